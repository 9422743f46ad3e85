#pragma once
// One row of the desktop command table: the command's name, its arguments in order with their kinds, and its body,
// which runs on the doors' executor (AppState::bodies). The row's reader takes each argument out of the call's
// argument object before the body runs; the body's outcome becomes the reply text. Rows are the only glue a command
// needs.
//
//   command("get_task", [](CommandContext& c, std::string task_id) { ... },
//           Arg<std::string>{"taskId"})
//
// Argument kinds come from the C++ type: std::string (text), bool (flag), std::uint16_t (small count),
// std::vector<std::string> (list of text), a record, a std::vector of records; std::optional of text, flag,
// std::uint64_t (count), std::int64_t (signed number), list of text or record for the optional kinds, which take an
// absent key and null as none.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>
#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include "core/failure.hpp"
#include "json/api.hpp"
#include "json/fields.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
}  // namespace tessellar::core

namespace tessellar::commands {

struct CommandContext {
  const core::AppHandle& app;
  core::AppState& state;
};

template <class T>
struct Arg {
  std::string_view key;
};

// The reply of one call: the result's JSON text, or the rejection text.
using Reply = platform::TextResult<std::string>;

struct DesktopCommand {
  std::string_view name;
  std::function<Reply(CommandContext&, const nlohmann::json& args)> run;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
concept ReadableRecord = json::Record<T> || json::TaggedChoice<T>;

// A result that is written as a list: a std::vector, or any other range of records (the app log's shared entries).
template <class T>
concept ResultList = is_vector<T>::value ||
    (std::ranges::forward_range<T>&& json::Record<std::ranges::range_value_t<T>>);

// The member `key` of an object; none when absent or when `args` is not an object.
const nlohmann::json* find_member(const nlohmann::json& args, std::string_view key);
bool is_null(const nlohmann::json& value);
std::string missing_key(std::string_view command, std::string_view key);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// Conversions of a present value; the error is the reason.
core::Outcome<std::string> read_text(const nlohmann::json& value);
core::Outcome<bool> read_flag(const nlohmann::json& value);
core::Outcome<std::uint64_t> read_count(const nlohmann::json& value);
core::Outcome<std::uint16_t> read_small_count(const nlohmann::json& value);
core::Outcome<std::int64_t> read_signed(const nlohmann::json& value);
core::Outcome<std::vector<std::string>> read_text_list(const nlohmann::json& value);
// Calls `element` on each element of an array, in order; fails with the sequence text for anything else.
core::Outcome<void> for_each_element(const nlohmann::json& value,
                                     const std::function<core::Outcome<void>(const nlohmann::json&)>& element);

template <class T>
core::Outcome<T> convert(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_text(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_flag(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_count(value);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return read_small_count(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_signed(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return read_text_list(value);
  } else if constexpr (is_vector<T>::value) {
    using Element = typename T::value_type;
    static_assert(ReadableRecord<Element>, "a list argument holds texts or records");
    T out;
    TESSELLAR_TRY(for_each_element(value, [&](const nlohmann::json& element) -> core::Outcome<void> {
      auto read = json::read_payload<Element>(element);
      if (!read) return core::failure(core::FailureCode::invalid, std::move(read.error().message));
      out.push_back(std::move(*read));
      return {};
    }));
    return out;
  } else {
    static_assert(ReadableRecord<T>, "no argument kind for this type");
    auto read = json::read_payload<T>(value);
    if (!read) return core::failure(core::FailureCode::invalid, std::move(read.error().message));
    return std::move(*read);
  }
}

// One argument by its kind; the error is the reason, without the invalid-args frame.
template <class T>
core::Outcome<T> read_argument(std::string_view command, std::string_view key, const nlohmann::json& args) {
  const nlohmann::json* value = find_member(args, key);
  if constexpr (is_optional<T>::value) {
    if (value == nullptr || is_null(*value)) return T{};
    return T{TESSELLAR_TRY(convert<typename T::value_type>(*value))};
  } else {
    if (value == nullptr) return core::failure(core::FailureCode::invalid, missing_key(command, key));
    return convert<T>(*value);
  }
}

void write_null(std::string& out);
void write_flag(std::string& out, bool value);
void write_text(std::string& out, std::string_view value);
void write_signed(std::string& out, std::int64_t value);
void write_unsigned(std::string& out, std::uint64_t value);

template <class T>
void write_result(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    write_flag(out, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_text(out, value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    write_signed(out, value);
  } else if constexpr (std::is_integral_v<T>) {
    write_unsigned(out, value);
  } else if constexpr (is_optional<T>::value) {
    if (value) {
      write_result(out, *value);
    } else {
      write_null(out);
    }
  } else if constexpr (ResultList<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      write_result(out, element);
    }
    out.push_back(']');
  } else if constexpr (json::NamedEnum<T>) {
    const auto names = json_enum_names(T{});
    write_text(out, names[static_cast<std::size_t>(value)]);
  } else {
    json::write_text(out, value);
  }
}

template <class R>
Reply reply_of(std::expected<R, std::string>&& outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  std::string out;
  if constexpr (requires { outcome->json_size_hint(); }) {
    out.reserve(outcome->json_size_hint());
  } else {
    out.reserve(128);
  }
  if constexpr (std::is_void_v<R>) {
    write_null(out);
  } else if constexpr (requires { outcome->write_json_releasing(out); }) {
    outcome->write_json_releasing(out);
  } else {
    write_result(out, *outcome);
  }
  return out;
}

// The desktop carries only the text of a failure.
template <class R>
Reply reply_of(core::Outcome<R>&& outcome) {
  return reply_of(core::as_text(std::move(outcome)));
}

template <class... A, class Body, std::size_t... I>
Reply run_row([[maybe_unused]] std::string_view name,
              [[maybe_unused]] const std::array<std::string_view, sizeof...(A)>& keys, const Body& body,
              CommandContext& context, [[maybe_unused]] const nlohmann::json& args, std::index_sequence<I...>) {
  std::tuple<std::optional<A>...> values;
  std::string rejection;
  // Read in order; the first argument that fails ends the call and nothing after it is read.
  const bool all_read = ([&] {
    auto read = read_argument<A>(name, keys[I], args);
    if (!read) {
      rejection = invalid_args(keys[I], name, read.error().text);
      return false;
    }
    std::get<I>(values).emplace(std::move(*read));
    return true;
  }() && ...);
  if (!all_read) return std::unexpected(std::move(rejection));
  return reply_of(body(context, std::move(*std::get<I>(values))...));
}

}  // namespace detail

template <class Body, class... A>
DesktopCommand command(std::string_view name, Body body, Arg<A>... args) {
  std::array<std::string_view, sizeof...(A)> keys{args.key...};
  return DesktopCommand{
      name, [name, keys, body = std::move(body)](CommandContext& context, const nlohmann::json& json_args) {
        return detail::run_row<A...>(name, keys, body, context, json_args, std::index_sequence_for<A...>{});
      }};
}

}  // namespace tessellar::commands
