#pragma once
// Statement helpers for the access-control services (this compiler's std::expected has no and_then).
#include <expected>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"

namespace tessellar::access {

// Binds the arguments afresh and steps once: true when a row is ready.
template <class... Args>
std::expected<bool, std::string> bind_step(core::sqlite::Statement& statement, const Args&... args) {
  statement.reset();
  if (auto bound = statement.bind_all(args...); !bound) return std::unexpected(bound.error());
  return statement.step();
}

template <class... Args>
std::expected<bool, std::string> bind_step(std::expected<core::sqlite::Statement, std::string>& statement,
                                           const Args&... args) {
  if (!statement) return std::unexpected(statement.error());
  return bind_step(*statement, args...);
}

// Binds the arguments afresh and runs to the end.
template <class... Args>
std::expected<void, std::string> bind_run(std::expected<core::sqlite::Statement, std::string>& statement,
                                          const Args&... args) {
  if (!statement) return std::unexpected(statement.error());
  statement->reset();
  return statement->run_with(args...);
}

}  // namespace tessellar::access
