#pragma once
// One-statement helpers of the lane runtime: the error is the database's own text, for the caller to wrap in its
// failure text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"

namespace tessellar::lanes {

// The assignment statuses of open lane work, as an SQL list.
inline constexpr std::string_view open_assignment_statuses =
    "('queued', 'active', 'awaiting_user_approval', 'awaiting_user_intervention', 'paused_by_user')";

}  // namespace tessellar::lanes

namespace tessellar::lanes::sql {

// Runs one write; answers the number of rows it changed.
template <class... Args>
std::expected<std::int64_t, std::string> write(const core::sqlite::Connection& db, std::string_view text,
                                               const Args&... args) {
  auto stmt = db.prepare(text);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto done = stmt->run_with(args...); !done) return std::unexpected(done.error());
  return db.changes();
}

// The first column of the first row; none without a row (or for NULL).
template <class... Args>
std::expected<std::optional<std::string>, std::string> read_text(const core::sqlite::Connection& db,
                                                                 std::string_view text, const Args&... args) {
  auto stmt = db.prepare(text);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  return stmt->column_optional_text(0);
}

// Whether a row exists.
template <class... Args>
std::expected<bool, std::string> has_row(const core::sqlite::Connection& db, std::string_view text,
                                         const Args&... args) {
  auto stmt = db.prepare(text);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
  return stmt->step();
}

}  // namespace tessellar::lanes::sql
