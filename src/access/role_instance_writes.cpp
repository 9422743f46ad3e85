/*
 * Holds the SQL that writes role_instances rows, with each status move tied to the drawing in
 * role_instance_arrows. Moves that are handed a status to check, such as finish, release and
 * dispose, go through require before they write. Moves that do not read the row first, such as
 * claim, wait and cancel, name the statuses they start from in the SQL, and the static_asserts
 * compare those with the drawing. The remaining functions change only the session or worktree
 * columns and leave the status alone. All of them run on the caller's connection and open no
 * transaction of their own.
 */
#include "access/role_instance_writes.hpp"

#include "access/status_writes.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/status_sql.hpp"

namespace tessellar::access::role_instance_writes {

namespace {

using enum records::RoleInstanceStatus;
using records::role_instance_arrows;

// Written out by hand, not derived from the enum, so a new status has to be added here as well.
constexpr std::array any_status{idle, running, waiting, completed, failed, canceled};
// The statuses finish may end in: idle without a failure, failed with one.
constexpr std::array finished_to{idle, failed};
// The statuses release may end in; idle is not among them, as going back to idle is the work of
// finish.
constexpr std::array released_to{completed, failed, canceled};
constexpr std::array disposed_to{completed};

// The statuses of the arrows that move rows without reading them, checked against the drawing when this compiles.
static_assert(records::all_drawn(role_instance_arrows, std::array{idle}, running));
// Belongs to fail_provisioning, whose SQL spells out the same two statuses; change both together.
static_assert(records::all_drawn(role_instance_arrows, std::array{idle, running}, failed));
// Belongs to wait, which takes its starting statuses from the same open list through open_list.
static_assert(records::all_drawn(role_instance_arrows, records::open_role_instance_statuses, waiting));
// Belongs to resume.
static_assert(records::all_drawn(role_instance_arrows, records::open_role_instance_statuses, running));
// Belongs to cancel and cancel_all_of_role.
static_assert(records::all_drawn(role_instance_arrows, records::open_role_instance_statuses, canceled));

// Built on first use and kept for the whole run, so the reference stays valid. The text is spliced
// into the statements with fmt, because an IN list cannot be bound as one parameter.
const std::string& open_list() {
  static const std::string text = core::status_sql::list<RoleInstanceStatus>(records::open_role_instance_statuses);
  return text;
}

// Passes the move on together with the statuses the calling function itself allows at either end.
// The two sizes are template parameters so that lists of different lengths fit without conversion.
// An absent from stands for a row that does not exist yet.
template <std::size_t F, std::size_t T>
core::Outcome<void> require(std::string_view instance_id, std::optional<RoleInstanceStatus> from, RoleInstanceStatus to,
                            const std::array<RoleInstanceStatus, F>& own_from,
                            const std::array<RoleInstanceStatus, T>& own_to) {
  return status_writes::require_arrow(role_instance_arrows, fmt::format("Role instance {}", instance_id), from, to,
                                      own_from, own_to);
}

}  // namespace

// The status stored is the argument, which is also the one checked. The values are bound by
// position, so the arguments must stay in the order of the eleven columns.
core::Outcome<void> insert(const Connection& db, const records::RoleInstance& i, RoleInstanceStatus status) {
  TESSELLAR_TRY(require(i.id, std::nullopt, status, any_status, any_status));
  return core::sql::exec(db,
                         "INSERT INTO role_instances (id, role_id, display_name, status, current_queue_entry_id, "
                         "session_id, worktree_path, last_heartbeat_at, last_error, created_at, updated_at) VALUES "
                         "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                         i.id, i.role_id, i.display_name, records::role_instance_status_name(status),
                         i.current_queue_entry_id, i.session_id, i.worktree_path, i.last_heartbeat_at, i.last_error,
                         i.created_at, i.updated_at);
}

// The status test sits in the UPDATE itself, so of two claims on one idle instance only the first
// changes the row; the second finds it running and leaves the first entry id in place.
core::Outcome<void> claim(const Connection& db, std::string_view instance_id, std::string_view entry_id,
                          std::string_view time) {
  return core::sql::exec(db,
                         "UPDATE role_instances SET status = 'running', current_queue_entry_id = ?2, updated_at = ?3 "
                         "WHERE id = ?1 AND status = 'idle'",
                         instance_id, entry_id, time);
}

// COALESCE keeps an error already recorded and puts in the fixed text only where last_error is
// NULL. The queue entry is let go, while the session and worktree columns stay as they are.
core::Outcome<void> fail_provisioning(const Connection& db, std::string_view instance_id, std::string_view time) {
  return core::sql::exec(
      db,
      "UPDATE role_instances SET status = 'failed', current_queue_entry_id = NULL, last_error = COALESCE(last_error, "
      "'Failed to provision single-use role runtime instance'), updated_at = ?2 WHERE id = ?1 AND status IN ('idle', "
      "'running')",
      instance_id, time);
}

// Returns the number from core::sql::write, where resume gives only success or failure. The queue
// entry stays on the row, so the instance keeps its work while it waits.
core::Outcome<std::int64_t> wait(const Connection& db, std::string_view instance_id, std::string_view time) {
  return core::sql::write(
      db,
      fmt::format("UPDATE role_instances SET status = 'waiting', updated_at = ?2 WHERE id = ?1 AND status IN {}",
                  open_list()),
      instance_id, time);
}

core::Outcome<void> resume(const Connection& db, std::string_view instance_id, std::string_view time) {
  return core::sql::exec(
      db,
      fmt::format("UPDATE role_instances SET status = 'running', updated_at = ?2 WHERE id = ?1 AND status IN {}",
                  open_list()),
      instance_id, time);
}

// The UPDATE matches on the id alone, so from must be the status the row has at that moment; it is
// checked here but not compared with the row. The session is kept in both outcomes.
core::Outcome<void> finish(const Connection& db, std::string_view instance_id, RoleInstanceStatus from,
                           const std::optional<std::string>& failure, std::string_view time) {
  TESSELLAR_TRY(require(instance_id, from, failure ? failed : idle, records::open_role_instance_statuses, finished_to));
  if (failure)
    return core::sql::exec(db,
                           "UPDATE role_instances SET status = 'failed', current_queue_entry_id = NULL, last_error = "
                           "?2, updated_at = ?3 WHERE id = ?1",
                           instance_id, *failure, time);
  // last_error is not touched on success, so an error from earlier work stays on the idle row.
  return core::sql::exec(
      db, "UPDATE role_instances SET status = 'idle', current_queue_entry_id = NULL, updated_at = ?2 WHERE id = ?1",
      instance_id, time);
}

// Unlike finish, this clears the session too and overwrites last_error with whatever is passed,
// absent included. As in finish, from must be the row's current status, because the UPDATE does
// not test it.
core::Outcome<void> release(const Connection& db, std::string_view instance_id, RoleInstanceStatus from,
                            RoleInstanceStatus to, const std::optional<std::string>& last_error,
                            std::string_view time) {
  TESSELLAR_TRY(require(instance_id, from, to, any_status, released_to));
  return core::sql::exec(db,
                         "UPDATE role_instances SET status = ?2, current_queue_entry_id = NULL, session_id = NULL, "
                         "last_error = ?3, updated_at = ?4 WHERE id = ?1",
                         instance_id, records::role_instance_status_name(to), last_error, time);
}

// Changes only the status and the time; the queue entry, session and worktree columns keep their
// values.
core::Outcome<void> dispose(const Connection& db, std::string_view instance_id, RoleInstanceStatus from,
                            std::string_view time) {
  TESSELLAR_TRY(require(instance_id, from, completed, any_status, disposed_to));
  return core::sql::exec(db, "UPDATE role_instances SET status = 'completed', updated_at = ?2 WHERE id = ?1",
                         instance_id, time);
}

// Only a row with an open status is changed, so a finished instance keeps its status and its
// error. The worktree path stays on the row, unlike in cancel_all_of_role.
core::Outcome<std::int64_t> cancel(const Connection& db, std::string_view instance_id,
                                   const std::optional<std::string>& reason, std::string_view time) {
  return core::sql::write(db,
                          fmt::format("UPDATE role_instances SET status = 'canceled', current_queue_entry_id = NULL, "
                                      "session_id = NULL, last_error = ?2, updated_at = ?3 WHERE id = ?1 AND status "
                                      "IN {}",
                                      open_list()),
                          instance_id, reason, time);
}

// Touches every row of the role, whatever its status. Both CASE tests see the status from before
// the update, since SQL works out all new values from the old row; so an open row gets canceled
// and the note, while any other keeps its status and error but still loses its entry, session and
// worktree.
core::Outcome<void> cancel_all_of_role(const Connection& db, std::string_view role_id, std::string_view note,
                                       std::string_view time) {
  return core::sql::exec(
      db,
      fmt::format("UPDATE role_instances SET status = CASE WHEN status IN {0} THEN 'canceled' ELSE status END, "
                  "current_queue_entry_id = NULL, session_id = NULL, worktree_path = NULL, last_error = CASE WHEN "
                  "status IN {0} THEN ?3 ELSE last_error END, updated_at = ?2 WHERE role_id = ?1",
                  open_list()),
      role_id, time, note);
}

core::Outcome<void> set_worktree(const Connection& db, std::string_view instance_id, std::string_view worktree_path,
                                 std::string_view time) {
  return core::sql::exec(db, "UPDATE role_instances SET worktree_path = ?2, updated_at = ?3 WHERE id = ?1", instance_id,
                         worktree_path, time);
}

core::Outcome<void> set_session(const Connection& db, std::string_view instance_id, std::string_view session_id,
                                std::string_view time) {
  return core::sql::exec(db, "UPDATE role_instances SET session_id = ?2, updated_at = ?3 WHERE id = ?1", instance_id,
                         session_id, time);
}

core::Outcome<void> set_session_and_worktree(const Connection& db, std::string_view instance_id,
                                             std::string_view session_id, std::string_view worktree_path,
                                             std::string_view time) {
  return core::sql::exec(db,
                         "UPDATE role_instances SET session_id = ?2, worktree_path = ?3, updated_at = ?4 WHERE id = ?1",
                         instance_id, session_id, worktree_path, time);
}

// Matches by session, not by instance, so every row holding that session lets go of it. The update
// time is not changed.
core::Outcome<void> let_go_of_session(const Connection& db, std::string_view session_id) {
  return core::sql::exec(db, "UPDATE role_instances SET session_id = NULL WHERE session_id = ?1", session_id);
}

core::Outcome<void> let_go_of_worktrees_under(const Connection& db, std::string_view root, std::string_view time) {
  std::string_view trimmed = root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  // The folder is matched as text: LIKE's own signs in it stand for themselves.
  std::string pattern;
  // The backslash is escaped along with the two wildcards because it is the ESCAPE sign itself.
  // The folder /w/a_b becomes /w/a\_b/%, which matches /w/a_b/x but not /w/aXb/x.
  for (char c : trimmed) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  // The slash before the wildcard keeps siblings out: /w/a does not match /w/ab. The folder itself
  // does not fit the pattern either, which is why the statement also compares for equality.
  pattern += "/%";
  return core::sql::exec(db,
                         "UPDATE role_instances SET worktree_path = NULL, updated_at = ?3 WHERE worktree_path = ?1 OR "
                         "worktree_path LIKE ?2 ESCAPE '\\'",
                         root, pattern, time);
}

}  // namespace tessellar::access::role_instance_writes
