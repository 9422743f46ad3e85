#pragma once
// What the lifecycle tables of this folder share: the check that a move is one the drawing has, the move of many
// rows, and the read of a stored status.
#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/failure.hpp"
#include "core/sql.hpp"
#include "core/status_sql.hpp"
#include "records/status_arrows.hpp"

namespace tessellar::access::status_writes {

// A move that is not the writer's own arrow (from one of `own_from`, or new, to one of `own_to`), or not drawn at
// all, is the caller's mistake: a debug build stops on it, a release one refuses it with `wrong_state`.
template <class E, std::size_t N, std::size_t F, std::size_t T>
core::Outcome<void> require_arrow(const std::array<records::StatusArrow<E>, N>& arrows, std::string_view subject,
                                  std::optional<E> from, E to, const std::array<E, F>& own_from,
                                  const std::array<E, T>& own_to) {
  const bool own = (!from || records::status_in(*from, own_from)) && records::status_in(to, own_to);
  if (own && records::arrow_drawn(arrows, from, to)) return {};
  assert(!"a status move that is not the writer's arrow");
  return core::failure(
      core::FailureCode::wrong_state,
      fmt::format("{} cannot move from {} to {}", subject, from ? records::status_text(*from) : std::string_view("new"),
                  records::status_text(to)));
}

// The same for a move of every row in one of the statuses `from`.
template <class E, std::size_t N, std::size_t F, std::size_t T>
core::Outcome<void> require_arrows(const std::array<records::StatusArrow<E>, N>& arrows, std::string_view subject,
                                   std::span<const E> from, E to, const std::array<E, F>& own_from,
                                   const std::array<E, T>& own_to) {
  for (const auto status : from)
    TESSELLAR_TRY(require_arrow(arrows, subject, std::optional<E>(status), to, own_from, own_to));
  return {};
}

// The rows a move of many takes: one row by its id, or every row of a task's.
struct Rows {
  std::string_view table;
  std::string_view column;
  std::string_view key;
  std::string subject;
};

// `from` ──► `to` for the rows in one of the statuses `from`, `set` writing the move (with ?2 the time). The rows
// changed.
template <class E, std::size_t N, std::size_t F, std::size_t T>
core::Outcome<std::int64_t> move_rows(const core::sqlite::Connection& db,
                                      const std::array<records::StatusArrow<E>, N>& arrows, const Rows& rows,
                                      std::span<const E> from, E to, const std::array<E, F>& own_from,
                                      const std::array<E, T>& own_to, std::string_view set, std::string_view time) {
  TESSELLAR_TRY(require_arrows(arrows, rows.subject, from, to, own_from, own_to));
  return core::sql::write(db,
                          fmt::format("UPDATE {} SET {} WHERE {} = ?1 AND status IN {}", rows.table, set, rows.column,
                                      core::status_sql::list(from)),
                          rows.key, time);
}

// Moves a stored status text read from a row into `out`, or into `error` the read's failure or a text that names no
// status; for chains of column reads joined with &&. Given `unknown`, a text that names no status reads as canceled
// and is kept there instead: one such row must not make a whole view unreadable, nor keep its queue busy.
template <json::NamedEnum E>
bool take_status(core::Outcome<std::string>&& text, E& out, std::string& error,
                 std::optional<std::string>* unknown = nullptr) {
  if (!text) {
    error = std::move(text.error().text);
    return false;
  }
  if (auto status = records::status_from_text<E>(*text)) {
    out = *status;
    return true;
  }
  if (unknown) {
    out = E::canceled;
    *unknown = std::move(*text);
    return true;
  }
  error = fmt::format("unknown status '{}'", *text);
  return false;
}

}  // namespace tessellar::access::status_writes
