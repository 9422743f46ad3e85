/*
 * Builds and runs the SQL that moves rows of role_queue_entries between statuses. Moves whose
 * statuses are fixed in the code run as plain UPDATEs, their arrows proved by the static_asserts
 * below; moves whose target or starting statuses come from the caller are also checked at run
 * time, before their SQL is sent. Updates and deletes test the status once more in WHERE, so a row
 * that has moved on since the caller read it is left alone. No transaction is opened here: a
 * caller that needs several writes to stand together must hold one around them.
 */
#include "access/role_queue_writes.hpp"

#include "access/status_writes.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/status_sql.hpp"

namespace tessellar::access::role_queue_writes {

namespace {

using enum records::RoleQueueEntryStatus;
using records::open_role_queue_entry_statuses;
using records::role_queue_entry_arrows;

// The targets a checked function may be asked for, passed on as `own_to`. A drawn arrow alone is
// not enough: a restore to completed is refused because restored_to does not hold it, whatever the
// drawing says.
constexpr std::array paused_to{paused_by_user};
constexpr std::array restored_to{queued, assigned};
constexpr std::array closed_to{completed, canceled};
constexpr std::array canceled_to{canceled};

// The statuses of the arrows that move rows without reading them, checked against the drawing when this compiles.
static_assert(records::all_drawn(role_queue_entry_arrows, std::array{queued}, assigned));
// Stands behind requeue and a restore to queued. Their WHERE takes a row in any open status, while
// restore checks only the arrow from paused_by_user at run time, so an open status without an
// arrow to queued has to stop the build here.
static_assert(records::all_drawn(role_queue_entry_arrows, open_role_queue_entry_statuses, queued));
static_assert(records::all_drawn(role_queue_entry_arrows, std::array{paused_by_user, assigned}, assigned));
// This and the next assertion do the same for close, which checks only the arrow from assigned at
// run time but updates a row in any open status.
static_assert(records::all_drawn(role_queue_entry_arrows, open_role_queue_entry_statuses, completed));
static_assert(records::all_drawn(role_queue_entry_arrows, open_role_queue_entry_statuses, canceled));

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The text comes from the enum alone, which is why it can be formatted into a statement while ids
// and times are bound.
const std::string& open_list() {
  static const std::string text = core::status_sql::list<RoleQueueEntryStatus>(open_role_queue_entry_statuses);
  return text;
}

// The key stays a view of the caller's id, so the Rows must not outlive it. The subject opens the
// refusal text, as in "Role queue entry e1 cannot move from ...".
status_writes::Rows entry_rows(std::string_view entry_id) {
  return {"role_queue_entries", "id", entry_id, fmt::format("Role queue entry {}", entry_id)};
}

status_writes::Rows task_rows(std::string_view task_id) {
  return {"role_queue_entries", "source_task_id", task_id, fmt::format("The role queue entries of task {}", task_id)};
}

// Each status in `from` is checked before the UPDATE runs, so a single one without a drawn arrow
// refuses the whole move and no row changes. `to` serves only that check: what gets written is the
// status text inside `set`, so the two must name the same status.
template <std::size_t T>
core::Outcome<std::int64_t> move_rows(const Connection& db, const status_writes::Rows& rows,
                                      std::span<const RoleQueueEntryStatus> from, RoleQueueEntryStatus to,
                                      const std::array<RoleQueueEntryStatus, T>& own_to, std::string_view set,
                                      std::string_view time) {
  return status_writes::move_rows(db, role_queue_entry_arrows, rows, from, to, open_role_queue_entry_statuses, own_to,
                                  set, time);
}

// ?1 is the row key and ?2 the time, as status_writes::move_rows binds them. The instance and
// start are left in place, so reactivate can hand the entry back to the same instance.
constexpr std::string_view pause_set = "status = 'paused_by_user', completed_at = NULL, updated_at = ?2";
constexpr std::string_view cancel_set = "status = 'canceled', completed_at = ?2, updated_at = ?2";
constexpr std::string_view cancel_let_go_set =
    "status = 'canceled', completed_at = ?2, updated_at = ?2, assigned_instance_id = NULL, started_at = NULL";

}  // namespace

// The status is a literal, so 15 columns take 14 parameters and the numbers run one behind from
// there on: source_type is the fourth column but ?3.
core::Outcome<void> insert(const Connection& db, const records::RoleQueueEntry& e) {
  return core::sql::exec(db,
                         "INSERT INTO role_queue_entries (id, role_id, status, source_type, source_task_id, "
                         "source_workflow_id, source_lane_id, title, summary, entry_prompt, assigned_instance_id, "
                         "created_at, updated_at, started_at, completed_at) VALUES (?1, ?2, 'queued', ?3, ?4, ?5, ?6, "
                         "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
                         e.id, e.role_id, e.source_type, e.source_task_id, e.source_workflow_id, e.source_lane_id,
                         e.title, e.summary, e.entry_prompt, e.assigned_instance_id, e.created_at, e.updated_at,
                         e.started_at, e.completed_at);
}

// Test and write are one UPDATE, so the second of two claims finds the entry assigned and changes
// 0 rows. COALESCE keeps an earlier start: an entry started at 09:00, paused and restored to
// queued still shows 09:00 when claimed at 10:00, but after requeue, which clears started_at, it
// shows 10:00.
core::Outcome<std::int64_t> claim(const Connection& db, std::string_view entry_id, std::string_view instance_id,
                                  std::string_view time) {
  return core::sql::write(db,
                          "UPDATE role_queue_entries SET status = 'assigned', assigned_instance_id = ?2, started_at = "
                          "COALESCE(started_at, ?3), updated_at = ?3 WHERE id = ?1 AND status = 'queued'",
                          entry_id, instance_id, time);
}

core::Outcome<void> requeue(const Connection& db, std::string_view entry_id, std::string_view time) {
  return core::sql::exec(db,
                         fmt::format("UPDATE role_queue_entries SET status = 'queued', assigned_instance_id = NULL, "
                                     "started_at = NULL, completed_at = NULL, updated_at = ?2 WHERE id = ?1 AND "
                                     "status IN {}",
                                     open_list()),
                         entry_id, time);
}

// Paused entries of the role do not match and keep both their status and their instance.
core::Outcome<void> requeue_assigned_of_role(const Connection& db, std::string_view role_id, std::string_view time) {
  return core::sql::exec(db,
                         "UPDATE role_queue_entries SET status = 'queued', assigned_instance_id = NULL, started_at = "
                         "NULL, completed_at = NULL, updated_at = ?2 WHERE role_id = ?1 AND status = 'assigned'",
                         role_id, time);
}

core::Outcome<std::int64_t> pause(const Connection& db, std::string_view entry_id,
                                  std::span<const RoleQueueEntryStatus> from, std::string_view time) {
  return move_rows(db, entry_rows(entry_id), from, paused_by_user, paused_to, pause_set, time);
}

core::Outcome<std::int64_t> pause_of_task(const Connection& db, std::string_view task_id,
                                          std::span<const RoleQueueEntryStatus> from, std::string_view time) {
  return move_rows(db, task_rows(task_id), from, paused_by_user, paused_to, pause_set, time);
}

// The instance and start are not written, so a restore to assigned gives the entry back to the
// instance already on the row.
core::Outcome<void> restore(const Connection& db, std::string_view entry_id, RoleQueueEntryStatus to,
                            std::string_view time) {
  TESSELLAR_TRY(status_writes::require_arrow(role_queue_entry_arrows, entry_rows(entry_id).subject,
                                             std::optional(paused_by_user), to, open_role_queue_entry_statuses,
                                             restored_to));
  return core::sql::exec(db,
                         fmt::format("UPDATE role_queue_entries SET status = ?2, completed_at = NULL, updated_at = ?3 "
                                     "WHERE id = ?1 AND status IN {}",
                                     open_list()),
                         entry_id, records::role_queue_entry_status_name(to), time);
}

// Both statuses are literals, so the compile-time assertion is check enough and no require_arrow
// is needed.
core::Outcome<void> reactivate(const Connection& db, std::string_view entry_id, std::string_view time) {
  return core::sql::exec(db,
                         "UPDATE role_queue_entries SET status = 'assigned', completed_at = NULL, updated_at = ?2 "
                         "WHERE id = ?1 AND status = 'paused_by_user'",
                         entry_id, time);
}

// completed_at is set for a canceled entry as well. A row outside the open statuses does not
// match, so a repeated close does not overwrite its completed_at.
core::Outcome<void> close(const Connection& db, std::string_view entry_id, RoleQueueEntryStatus to,
                          std::string_view time) {
  TESSELLAR_TRY(status_writes::require_arrow(role_queue_entry_arrows, entry_rows(entry_id).subject,
                                             std::optional(assigned), to, open_role_queue_entry_statuses, closed_to));
  return core::sql::exec(db,
                         fmt::format("UPDATE role_queue_entries SET status = ?2, completed_at = ?3, updated_at = ?3 "
                                     "WHERE id = ?1 AND status IN {}",
                                     open_list()),
                         entry_id, records::role_queue_entry_status_name(to), time);
}

// `let_go` only chooses the SET text; the arrow check is the same for both, and both texts write
// canceled.
core::Outcome<std::int64_t> cancel(const Connection& db, std::string_view entry_id,
                                   std::span<const RoleQueueEntryStatus> from, bool let_go, std::string_view time) {
  return move_rows(db, entry_rows(entry_id), from, canceled, canceled_to, let_go ? cancel_let_go_set : cancel_set,
                   time);
}

core::Outcome<std::int64_t> cancel_of_task(const Connection& db, std::string_view task_id,
                                           std::span<const RoleQueueEntryStatus> from, bool let_go,
                                           std::string_view time) {
  return move_rows(db, task_rows(task_id), from, canceled, canceled_to, let_go ? cancel_let_go_set : cancel_set, time);
}

// The status test guards against a claim that came first: the entry is then assigned, and 0 rows
// go.
core::Outcome<std::int64_t> remove(const Connection& db, std::string_view entry_id) {
  return core::sql::write(db, "DELETE FROM role_queue_entries WHERE id = ?1 AND status = 'queued'", entry_id);
}

// The status is compared as raw text and not checked against the enum here, so the caller must
// already know that it names no status. If the row was rewritten since it was read, the texts
// differ and it stays.
core::Outcome<std::int64_t> remove_unnamed(const Connection& db, std::string_view entry_id,
                                           std::string_view stored_status) {
  return core::sql::write(db, "DELETE FROM role_queue_entries WHERE id = ?1 AND status = ?2", entry_id, stored_status);
}

}  // namespace tessellar::access::role_queue_writes
