#pragma once
// A failure with a small code beside its text: callers decide on the code, and the text crosses every door as it is.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace tessellar::core {

enum class FailureCode { failed, busy, locked, not_found, unsupported, invalid, forbidden };

struct Failure {
  FailureCode code = FailureCode::failed;
  std::string text;
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> failure(FailureCode code, std::string text) {
  return std::unexpected(Failure{code, std::move(text)});
}

// A failure met below, known only by its text.
inline std::unexpected<Failure> failure(std::string text) {
  return failure(FailureCode::failed, std::move(text));
}

inline bool failed_with(const Failure& failure, FailureCode code) {
  return failure.code == code;
}

// The text alone, for a door that carries only text.
template <class T>
std::expected<T, std::string> as_text(Outcome<T>&& outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error().text));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*outcome);
}

}  // namespace tessellar::core
