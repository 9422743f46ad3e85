#pragma once
// A failure with a small code beside its text: callers decide on the code, and the text crosses every door as it is.
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include "platform/result.hpp"

#include <fmt/format.h>

#include "core/fmt_engine.hpp"
#include "platform/system_failure.hpp"

namespace tessellar::core {

enum class FailureCode {
  failed,       // nothing to decide on: report the text
  busy,         // a run or control holds the session now; the caller may queue or wait
  locked,       // the database was locked; worth another attempt after a pause
  not_found,    // the record sought is missing (a session row not yet indexed: worth one more look)
  unsupported,  // the runtime does not know the request; the capability is marked as such
  invalid,      // the input was refused as given
  forbidden,    // the caller may not do this
  wrong_state,  // the record exists but its state refuses the step (a lane neither active nor queued is not paused)
  too_large,    // the input is larger than the place it must fit (a web push payload beyond its one record)
  conflict,     // the record already exists (a second secret of one key)
  stale,        // the record is there but out of step (a session row written or indexed while this looked): worth
                // one more look, refused as given otherwise
};

struct Failure {
  Failure() = default;
  // The code is named where a failure is made; a text met below becomes one through failure(text) or TESSELLAR_TRY.
  Failure(FailureCode code, std::string text) : code(code), text(std::move(text)) {}

  FailureCode code = FailureCode::failed;
  std::string text;
};

// An expected value or a Failure; left unread, it does not compile (see platform::Result).
template <class T>
using Outcome = platform::Result<T, Failure>;

inline std::unexpected<Failure> failure(FailureCode code, std::string text) {
  return std::unexpected(Failure{code, std::move(text)});
}

// A failure met below, known only by its text.
inline std::unexpected<Failure> failure(std::string text) {
  return failure(FailureCode::failed, std::move(text));
}

// The lower failure with what was being done said before its words ("<context>: <text>"), its code kept: a locked
// database stays locked and a missing record missing however many callers add what they were doing.
inline std::unexpected<Failure> with_context(const Failure& inner, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += inner.text;
  return failure(inner.code, std::move(text));
}

// A failure met below that carries no code (a text, or a platform failure written as its text) is `failed`.
template <class E>
requires(!std::is_same_v<E, Failure>) std::unexpected<Failure> with_context(const E& inner, std::string_view context) {
  return failure(fmt::format("{}: {}", context, inner));
}

inline bool failed_with(const Failure& failure, FailureCode code) {
  return failure.code == code;
}

// The text alone, for a door that carries only text.
template <class T>
platform::TextResult<T> as_text(Outcome<T>&& outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error().text));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*outcome);
}

// The same outcome with its failure as `failed`, the text kept: for a caller whose own callers must not decide on the
// code it met.
template <class T>
Outcome<T> as_failed(Outcome<T>&& outcome) {
  if (outcome) return std::move(outcome);
  return failure(std::move(outcome.error().text));
}

// What TESSELLAR_TRY returns: a failure that becomes the failure of the enclosing function, whether that function
// returns an Outcome or, while the code moves over, a plain text.
struct PassedFailure {
  Failure failure;
  template <class T>
  operator Outcome<T>() && {
    return std::unexpected(std::move(failure));
  }
  template <class T>
  operator std::expected<T, Failure>() && {
    return std::unexpected(std::move(failure));
  }
  template <class T>
  operator platform::TextResult<T>() && {
    return std::unexpected(std::move(failure.text));
  }
};

inline PassedFailure pass_failure(Failure&& failure) {
  return {std::move(failure)};
}
inline PassedFailure pass_failure(std::string&& text) {
  return {Failure(FailureCode::failed, std::move(text))};
}
inline PassedFailure pass_failure(platform::SystemFailure&& failure) {
  return {Failure(FailureCode::failed, failure.text())};
}

template <class T, class E>
T take_value(std::expected<T, E>&& outcome) {
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

}  // namespace tessellar::core

// A platform failure written into a message is its whole text.
template <>
struct fmt::formatter<tessellar::platform::SystemFailure> : fmt::formatter<std::string_view> {
  auto format(const tessellar::platform::SystemFailure& failure, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(failure.text(), context);
  }
};

// A failure written into a message is its text, as a text failure was.
template <>
struct fmt::formatter<tessellar::core::Failure> : fmt::formatter<std::string_view> {
  auto format(const tessellar::core::Failure& failure, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(failure.text, context);
  }
};

// `auto value = TESSELLAR_TRY(expr);` or `TESSELLAR_TRY(expr);` for a void one: the value of an Outcome (or of a
// text-failing expected), or the failure returned from the enclosing function. The value is moved out.
#define TESSELLAR_TRY(...)                                                                                          \
  ({                                                                                                                \
    auto&& tessellar_try_outcome_ = (__VA_ARGS__);                                                                  \
    if (!tessellar_try_outcome_) return ::tessellar::core::pass_failure(std::move(tessellar_try_outcome_).error()); \
    ::tessellar::core::take_value(std::move(tessellar_try_outcome_));                                               \
  })
