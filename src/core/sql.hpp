#pragma once
// One-statement helpers over core/sqlite.hpp: the arguments bind to ?1, ?2, ... and a failure is the database's own,
// text and code, for the caller to wrap in its failure text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/sqlite.hpp"
#include "core/time_text.hpp"

namespace tessellar::core::sql {

using sqlite::Connection;
using sqlite::Statement;

// Runs one statement.
template <class... Args>
Outcome<void> exec(const Connection& db, std::string_view text, const Args&... args) {
  auto statement = db.prepare(text);
  if (!statement) return std::unexpected(statement.error());
  return statement->run_with(args...);
}

// Runs one write; answers the number of rows it changed.
template <class... Args>
Outcome<std::int64_t> write(const Connection& db, std::string_view text, const Args&... args) {
  if (auto done = exec(db, text, args...); !done) return std::unexpected(done.error());
  return db.changes();
}

// Whether the statement gives a row.
template <class... Args>
Outcome<bool> has_row(const Connection& db, std::string_view text, const Args&... args) {
  auto statement = db.prepare(text);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(args...); !bound) return std::unexpected(bound.error());
  return statement->step();
}

// The statement stepped to its first row; none when it gives no row.
template <class... Args>
Outcome<std::optional<Statement>> first_row(const Connection& db, std::string_view text, const Args&... args) {
  auto statement = db.prepare(text);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(args...); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Statement>();
  return std::optional<Statement>(std::move(*statement));
}

// The first column of the first row as text, read leniently (a number becomes its text); none without a row or
// for NULL.
template <class... Args>
Outcome<std::optional<std::string>> read_text(const Connection& db, std::string_view text, const Args&... args) {
  auto row = first_row(db, text, args...);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return (*row)->column_optional_text(0);
}

// The first column of the first row as an RFC 3339 instant; none without a row, for NULL or for a text that does
// not read.
template <class... Args>
Outcome<std::optional<std::chrono::system_clock::time_point>> read_instant(const Connection& db, std::string_view text,
                                                                           const Args&... args) {
  auto value = read_text(db, text, args...);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::chrono::system_clock::time_point>();
  return rfc3339_instant(**value);
}

// As read_text, but a value that is neither text nor NULL is an error.
template <class... Args>
Outcome<std::optional<std::string>> read_checked_text(const Connection& db, std::string_view text,
                                                      const Args&... args) {
  auto row = first_row(db, text, args...);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return (*row)->get_optional_text(0);
}

// Runs a query and hands each row to `each`; the three messages (each with one "{}" for the error) name
// preparing, starting and reading.
template <class Each>
Outcome<void> for_rows(const Connection& db, std::string_view query, std::string_view prepare_message,
                       std::string_view query_message, std::string_view read_message, Each&& each) {
  auto s = db.prepare(query);
  if (!s) return failure(s.error().code, fmt::format(fmt::runtime(prepare_message), s.error()));
  bool first = true;
  while (true) {
    auto step = s->step();
    if (!step) {
      return failure(step.error().code, fmt::format(fmt::runtime(first ? query_message : read_message), step.error()));
    }
    first = false;
    if (!*step) return {};
    if (auto done = each(*s); !done) {
      return failure(done.error().code, fmt::format(fmt::runtime(read_message), done.error()));
    }
  }
}

// Moves a read value into `out`, or its error's text into `error`; for chains of column reads joined with &&.
template <class T>
bool take(Outcome<T>&& value, T& out, std::string& error) {
  if (!value) {
    error = std::move(value.error().text);
    return false;
  }
  out = std::move(*value);
  return true;
}

// Binds the arguments afresh to a statement kept for reuse and steps once: true when a row is ready.
template <class... Args>
Outcome<bool> bind_step(Statement& statement, const Args&... args) {
  statement.reset();
  if (auto bound = statement.bind_all(args...); !bound) return std::unexpected(bound.error());
  return statement.step();
}

template <class... Args>
Outcome<bool> bind_step(Outcome<Statement>& statement, const Args&... args) {
  if (!statement) return std::unexpected(statement.error());
  return bind_step(*statement, args...);
}

// Binds the arguments afresh to a statement kept for reuse and runs it to the end.
template <class... Args>
Outcome<void> bind_run(Outcome<Statement>& statement, const Args&... args) {
  if (!statement) return std::unexpected(statement.error());
  statement->reset();
  return statement->run_with(args...);
}

}  // namespace tessellar::core::sql
