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
core::Outcome<T> read_whole(const nlohmann::json& value) {
  constexpr auto expected = json::detail::whole_number_name<T>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return core::failure(core::FailureCode::invalid, invalid_value(value, expected));
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (n < 0) return core::failure(core::FailureCode::invalid, invalid_value(value, expected));
    }
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return core::failure(core::FailureCode::invalid, invalid_value(value, expected));
    }
    return static_cast<T>(n);
  }
  return core::failure(core::FailureCode::invalid, invalid_type(value, expected));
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

core::Outcome<std::string> read_text(const nlohmann::json& value) {
  if (!value.is_string()) return core::failure(core::FailureCode::invalid, invalid_type(value, "a string"));
  return value.get<std::string>();
}

core::Outcome<bool> read_flag(const nlohmann::json& value) {
  if (!value.is_boolean()) return core::failure(core::FailureCode::invalid, invalid_type(value, "a boolean"));
  return value.get<bool>();
}

core::Outcome<std::uint64_t> read_count(const nlohmann::json& value) {
  return read_whole<std::uint64_t>(value);
}

core::Outcome<std::uint16_t> read_small_count(const nlohmann::json& value) {
  return read_whole<std::uint16_t>(value);
}

core::Outcome<std::int64_t> read_signed(const nlohmann::json& value) {
  return read_whole<std::int64_t>(value);
}

core::Outcome<void> for_each_element(const nlohmann::json& value,
                                     const std::function<core::Outcome<void>(const nlohmann::json&)>& element) {
  if (!value.is_array()) return core::failure(core::FailureCode::invalid, invalid_type(value, "a sequence"));
  for (const auto& item : value) {
    TESSELLAR_TRY(element(item));
  }
  return {};
}

core::Outcome<std::vector<std::string>> read_text_list(const nlohmann::json& value) {
  std::vector<std::string> out;
  TESSELLAR_TRY(for_each_element(value, [&](const nlohmann::json& item) -> core::Outcome<void> {
    out.push_back(TESSELLAR_TRY(read_text(item)));
    return {};
  }));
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
