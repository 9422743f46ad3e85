// Reading desktop command arguments out of the call's argument object, and writing the pieces of a reply that are
// not records.
#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "commands/desktop_command.hpp"
#include "json/text_reader.hpp"
#include "json/traits.hpp"
#include "json/writer.hpp"

namespace tessellar::commands::detail {
namespace {

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json::describe_value(value), expected);
}

std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", json::describe_value(value), expected);
}

// A whole number within [min, max]; a whole number outside is an invalid value, anything else an invalid type.
template <class T>
std::expected<T, std::string> read_whole(const nlohmann::json& value) {
  constexpr auto expected = json::detail::whole_number_name<T>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(invalid_value(value, expected));
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (n < 0) return std::unexpected(invalid_value(value, expected));
    }
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return std::unexpected(invalid_value(value, expected));
    }
    return static_cast<T>(n);
  }
  return std::unexpected(invalid_type(value, expected));
}

}  // namespace

const nlohmann::json* find_member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

bool is_null(const nlohmann::json& value) {
  return value.is_null();
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::expected<std::string, std::string> read_text(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> read_flag(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::uint64_t, std::string> read_count(const nlohmann::json& value) {
  return read_whole<std::uint64_t>(value);
}

std::expected<std::uint16_t, std::string> read_small_count(const nlohmann::json& value) {
  return read_whole<std::uint16_t>(value);
}

std::expected<std::int64_t, std::string> read_signed(const nlohmann::json& value) {
  return read_whole<std::int64_t>(value);
}

std::expected<void, std::string> for_each_element(
    const nlohmann::json& value,
    const std::function<std::expected<void, std::string>(const nlohmann::json&)>& element) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  for (const auto& item : value) {
    if (auto done = element(item); !done) return done;
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> read_text_list(const nlohmann::json& value) {
  std::vector<std::string> out;
  auto each = for_each_element(value, [&](const nlohmann::json& item) -> std::expected<void, std::string> {
    auto text = read_text(item);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
    return {};
  });
  if (!each) return std::unexpected(std::move(each.error()));
  return out;
}

void write_null(std::string& out) {
  out += "null";
}

void write_flag(std::string& out, bool value) {
  out += value ? "true" : "false";
}

void write_text(std::string& out, std::string_view value) {
  json::append_quoted(out, value);
}

void write_signed(std::string& out, std::int64_t value) {
  out += std::to_string(value);
}

void write_unsigned(std::string& out, std::uint64_t value) {
  out += std::to_string(value);
}

}  // namespace tessellar::commands::detail
