#pragma once
// Statement helpers of the session records: one-row reads and single statements with bound values. Only
// src/sessions includes this.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/sqlite.hpp"

namespace tessellar::sessions::sql {

using core::sqlite::Connection;
using core::sqlite::Statement;

// Runs one statement with the arguments bound to ?1, ?2, ...
template <class... Args>
std::expected<void, std::string> exec(const Connection& db, std::string_view text, const Args&... args) {
  auto statement = db.prepare(text);
  if (!statement) return std::unexpected(statement.error());
  return statement->run_with(args...);
}

// The first column of the first row as text; none when there is no row or the value is NULL.
template <class... Args>
std::expected<std::optional<std::string>, std::string> one_text(const Connection& db, std::string_view text,
                                                                const Args&... args) {
  auto statement = db.prepare(text);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(args...); !bound) return std::unexpected(bound.error());
  auto step = statement->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::optional<std::string>();
  return statement->get_optional_text(0);
}

// Whether the statement gives a row.
template <class... Args>
std::expected<bool, std::string> has_row(const Connection& db, std::string_view text, const Args&... args) {
  auto statement = db.prepare(text);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(args...); !bound) return std::unexpected(bound.error());
  return statement->step();
}

// Runs a query and hands each row to `each`; the three messages (each with one "{}" for the error) name
// preparing, starting and reading.
template <class Each>
std::expected<void, std::string> for_rows(const Connection& db, std::string_view query,
                                          std::string_view prepare_message, std::string_view query_message,
                                          std::string_view read_message, Each&& each) {
  auto s = db.prepare(query);
  if (!s) return std::unexpected(fmt::format(fmt::runtime(prepare_message), s.error()));
  bool first = true;
  while (true) {
    auto step = s->step();
    if (!step) return std::unexpected(fmt::format(fmt::runtime(first ? query_message : read_message), step.error()));
    first = false;
    if (!*step) return {};
    if (auto done = each(*s); !done) return std::unexpected(fmt::format(fmt::runtime(read_message), done.error()));
  }
}

inline bool is_locked_error(std::string_view error) {
  return error.find("database is locked") != std::string_view::npos ||
         error.find("database table is locked") != std::string_view::npos;
}

}  // namespace tessellar::sessions::sql
