#pragma once
// A value behind its own mutex: how every field of the application state is kept.
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/failure.hpp"

namespace tessellar::core {

// A value behind its own mutex. A body that leaves by an exception while holding the lock breaks it: the
// exception goes on, and every later use fails with the lock's failure text, which begins "Unable to access ".
template <class T>
class Guarded {
 public:
  explicit Guarded(std::string_view failure_text) : failure_text_(failure_text) {}
  Guarded(std::string_view failure_text, T initial) : failure_text_(failure_text), value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `body(value)` under the lock. The result is a copy: nothing a body returns may point into the value.
  template <class F>
  auto with(F&& body) -> Outcome<std::invoke_result_t<F, T&>> {
    return with(failure_text_, std::forward<F>(body));
  }

  // The same, failing with a caller's own text (a neighbour that reaches the field under its own name).
  template <class F>
  auto with(std::string_view failure_text, F&& body) -> Outcome<std::invoke_result_t<F, T&>> {
    using R = std::invoke_result_t<F, T&>;
    static_assert(!std::is_reference_v<R>, "a guarded body returns copies, never references into the state");
    std::lock_guard lock(mutex_);
    if (broken_) return core::failure(std::string(failure_text));
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(body)(value_);
        return {};
      } else {
        return std::forward<F>(body)(value_);
      }
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  bool is_broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }
  std::string_view failure_text() const { return failure_text_; }

 private:
  std::string_view failure_text_;
  mutable std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

// The result of a body that can fail on its own: the lock's failure, else the body's.
inline Outcome<void> flatten(Outcome<Outcome<void>> result) {
  return TESSELLAR_TRY(std::move(result));
}

}  // namespace tessellar::core
