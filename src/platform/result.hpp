#pragma once
// An expected value or an error of a given type. A result left unread is a failure lost, so it does not compile (the
// build makes -Wunused-result an error); where ignoring one is right, the call says so with `(void)` and a reason.
#include <expected>
#include <string>
#include <utility>

namespace tessellar::platform {

template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// A failure known only by its words.
template <class T>
using TextResult = Result<T, std::string>;

}  // namespace tessellar::platform
