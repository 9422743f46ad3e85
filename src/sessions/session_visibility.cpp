/*
 * Hides a session from the list and brings it back by rewriting the visibility columns of its row
 * in the sessions table. Hiding stores a reason and a dismissal time; restoring first reads the
 * reason back and goes on when there is none or it is user_dismissed. Neither update touches
 * lifecycle_state, which restoring reads to choose the new list state. Both treat an update that
 * changed no row as a missing session.
 */
#include "sessions/session_visibility.hpp"

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/sql.hpp"

namespace tessellar::sessions {

core::Outcome<void> hide_session(const core::sqlite::Connection& db, std::string_view session_id,
                                 std::string_view reason) {
  // One time value fills both dismissed_at and updated_at, since ?3 is used twice. Hiding a
  // session again overwrites its earlier reason and time.
  auto done =
      core::sql::exec(db,
                      "UPDATE sessions SET hidden_reason = ?2, dismissed_at = ?3, updated_at = ?3, list_visibility = "
                      "'hidden' WHERE id = ?1",
                      session_id, reason, core::now_iso());
  if (!done)
    return core::with_context(done.error(), fmt::format("Unable to update canonical hidden state for {}", session_id));
  // An UPDATE that matches nothing still succeeds in SQL, so the change count is what reveals an
  // unknown id.
  if (db.changes() == 0) {
    return core::failure(core::FailureCode::stale,
                         fmt::format("Session {} is missing its canonical session row; run reconcile_sessions before "
                                     "hiding it",
                                     session_id));
  }
  return {};
}

core::Outcome<std::optional<std::string>> load_hidden_session_reason(const core::sqlite::Connection& db,
                                                                     std::string_view session_id) {
  // A row with dismissed_at set and a null hidden_reason reads as user_dismissed, which lets the
  // restore below accept it.
  auto reason = core::sql::read_checked_text(db,
                                             "SELECT COALESCE(hidden_reason, CASE WHEN dismissed_at IS NOT NULL THEN "
                                             "'user_dismissed' END) FROM sessions WHERE id = ?1",
                                             session_id);
  if (!reason) {
    return core::with_context(reason.error(),
                              fmt::format("Unable to query canonical hidden session reason for {}", session_id));
  }
  return reason;
}

core::Outcome<void> restore_user_dismissed_session(const core::sqlite::Connection& db, std::string_view session_id) {
  auto reason = TESSELLAR_TRY(load_hidden_session_reason(db, session_id));
  if (reason && *reason != "user_dismissed") {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Session {} was auto-archived ({}) and cannot be resumed from the session list",
                                     session_id, *reason));
  }
  // A session that was not hidden also passes the check above and gets the same reset: list state
  // active for an active lifecycle, closed for any other.
  auto done =
      core::sql::exec(db,
                      "UPDATE sessions SET hidden_reason = NULL, dismissed_at = NULL, list_visibility = CASE WHEN "
                      "lifecycle_state = 'active' THEN 'active' ELSE 'closed' END, updated_at = ?2 WHERE id = ?1",
                      session_id, core::now_iso());
  if (!done)
    return core::with_context(done.error(),
                              fmt::format("Unable to restore canonical session visibility for {}", session_id));
  if (db.changes() == 0) {
    return core::failure(core::FailureCode::stale,
                         fmt::format("Session {} is missing its canonical session row; run reconcile_sessions before "
                                     "restoring it",
                                     session_id));
  }
  return {};
}

}  // namespace tessellar::sessions
