/*
 * Inserts, moves and deletes rows of `agent_queue_entries`, with each status change tied to the
 * drawn arrows in `agent_queue_entry_arrows`. Where the old and new statuses are fixed, the SQL
 * spells them out and the static assertions check the same pairs at compile time. Where the caller
 * chooses a status, the arrow goes to `status_writes` at run time. Times come from the caller, and
 * no function here opens a transaction, so a caller that needs several writes to stand together
 * must hold one.
 */
#include "access/agent_queue_writes.hpp"

#include "access/status_writes.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/status_sql.hpp"

namespace tessellar::access::agent_queue_writes {

namespace {

using enum records::AgentQueueEntryStatus;
using records::agent_queue_entry_arrows;
using records::open_agent_queue_entry_statuses;

// Passed by `settle` as the statuses an entry may be in, since its update does not look at the
// row's status.
constexpr std::array any_status{queued, dispatched, paused_by_user, completed, failed, canceled};
constexpr std::array paused_to{paused_by_user};
constexpr std::array canceled_to{canceled};
// The two ends `settle` may write; cancelling has its own functions and its own list.
constexpr std::array settled_to{completed, failed};

// The statuses of the arrows that move rows without reading them, checked against the drawing when this compiles.
static_assert(records::all_drawn(agent_queue_entry_arrows, std::array{queued}, dispatched));
// For `redispatch`. The pair dispatched to dispatched must be drawn too, because its WHERE also
// takes an entry that is still dispatched. The SQL repeats these names as text, so a status added
// there has to be added here by hand.
static_assert(records::all_drawn(agent_queue_entry_arrows, std::array{dispatched, failed}, dispatched));
// Covers both `requeue` and `requeue_dispatched_outside_lanes`.
static_assert(records::all_drawn(agent_queue_entry_arrows, std::array{dispatched}, queued));
static_assert(records::all_drawn(agent_queue_entry_arrows, std::array{paused_by_user}, dispatched));
static_assert(records::all_drawn(agent_queue_entry_arrows, std::array{queued, dispatched}, canceled));
// Uses the same constant from which `settle_open_of_task` builds its SQL, so a change to the open
// statuses reaches the check and the query together.
static_assert(records::all_drawn(agent_queue_entry_arrows, open_agent_queue_entry_statuses, completed));

// Shared by the task-wide moves whose starting statuses the caller picks. The target is given
// twice, as `to` for the arrows and as a literal inside `set`, and the two must name the same
// status. `set` refers to the time as ?2.
template <std::size_t T>
core::Outcome<std::int64_t> move_of_task(const Connection& db, std::string_view task_id,
                                         std::span<const AgentQueueEntryStatus> from, AgentQueueEntryStatus to,
                                         const std::array<AgentQueueEntryStatus, T>& own_to, std::string_view set,
                                         std::string_view time) {
  const status_writes::Rows rows{"agent_queue_entries", "source_task_id", task_id,
                                 fmt::format("The agent queue entries of task {}", task_id)};
  return status_writes::move_rows(db, agent_queue_entry_arrows, rows, from, to, open_agent_queue_entry_statuses, own_to,
                                  set, time);
}

}  // namespace

// The status is the literal 'queued' and `e.status` is not read, so an entry cannot be inserted in
// a later state. That literal has no placeholder, which is why 17 columns take 16 parameters and
// `source_type`, the fifth column, is ?4.
core::Outcome<void> insert(const Connection& db, const records::AgentQueueEntry& e) {
  return core::sql::exec(db,
                         "INSERT INTO agent_queue_entries (id, project_id, agent_id, status, source_type, "
                         "source_task_id, source_workflow_id, source_lane_id, delivery_mode, title, message, "
                         "session_id, run_id, dispatched_at, completed_at, created_at, updated_at) VALUES (?1, ?2, ?3, "
                         "'queued', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
                         e.id, e.project_id, e.agent_id, e.source_type, e.source_task_id, e.source_workflow_id,
                         e.source_lane_id, e.delivery_mode, e.title, e.message, e.session_id, e.run_id, e.dispatched_at,
                         e.completed_at, e.created_at, e.updated_at);
}

// The status test and the change are one statement, so of two attempts on the same entry the
// second finds it dispatched and changes no row. The returned count tells the caller which case it
// was.
core::Outcome<std::int64_t> dispatch(const Connection& db, std::string_view entry_id, std::string_view session_id,
                                     std::string_view run_id, std::string_view time) {
  return core::sql::write(db,
                          "UPDATE agent_queue_entries SET status = 'dispatched', session_id = ?2, run_id = ?3, "
                          "dispatched_at = ?4, updated_at = ?4 WHERE id = ?1 AND status = 'queued'",
                          entry_id, session_id, run_id, time);
}

// Session, run and `dispatched_at` stay as they were; only the finish time is cleared, since a
// failed entry carries one. On an entry still dispatched it does little more than renew
// `updated_at`.
core::Outcome<void> redispatch(const Connection& db, std::string_view entry_id, std::string_view time) {
  return core::sql::exec(db,
                         "UPDATE agent_queue_entries SET status = 'dispatched', completed_at = NULL, updated_at = ?2 "
                         "WHERE id = ?1 AND status IN ('dispatched', 'failed')",
                         entry_id, time);
}

// The status does not change, so no arrow is involved. The entry is found by session, task and
// lane instead of its id, and the dispatched condition keeps finished entries of the same lane on
// their old run.
core::Outcome<void> set_run(const Connection& db, std::string_view session_id, std::string_view task_id,
                            std::string_view lane_id, std::string_view run_id, std::string_view time) {
  return core::sql::exec(db,
                         "UPDATE agent_queue_entries SET run_id = ?4, updated_at = ?5 WHERE status = 'dispatched' AND "
                         "session_id = ?1 AND source_type = 'workflow_lane' AND source_task_id = ?2 AND "
                         "source_lane_id = ?3",
                         session_id, task_id, lane_id, run_id, time);
}

// Session, run and dispatch time are cleared together, so a queued entry does not point at a run
// that no longer carries it.
core::Outcome<void> requeue(const Connection& db, std::string_view entry_id, std::string_view time) {
  return core::sql::exec(db,
                         "UPDATE agent_queue_entries SET status = 'queued', session_id = NULL, run_id = NULL, "
                         "dispatched_at = NULL, updated_at = ?2 WHERE id = ?1 AND status = 'dispatched'",
                         entry_id, time);
}

// A lane entry is spared only if it has both its task id and its lane id. One with a NULL in
// either is requeued like other work, because the lane lookup in `set_run` compares with `=` and
// could never match it.
core::Outcome<void> requeue_dispatched_outside_lanes(const Connection& db, std::string_view time) {
  return core::sql::exec(db,
                         "UPDATE agent_queue_entries SET status = 'queued', session_id = NULL, run_id = NULL, "
                         "dispatched_at = NULL, updated_at = ?1 WHERE status = 'dispatched' AND NOT (source_type = "
                         "'workflow_lane' AND source_task_id IS NOT NULL AND source_lane_id IS NOT NULL)",
                         time);
}

// Clears `completed_at`, so an entry paused from a finished status no longer shows a finish time.
core::Outcome<std::int64_t> pause_of_task(const Connection& db, std::string_view task_id,
                                          std::span<const AgentQueueEntryStatus> from, std::string_view time) {
  return move_of_task(db, task_id, from, paused_by_user, paused_to,
                      "status = 'paused_by_user', completed_at = NULL, updated_at = ?2", time);
}

// Takes up every paused entry of the task at once, with the session and run it already had.
core::Outcome<std::int64_t> reactivate_of_task(const Connection& db, std::string_view task_id, std::string_view time) {
  return core::sql::write(db,
                          "UPDATE agent_queue_entries SET status = 'dispatched', completed_at = NULL, updated_at = ?2 "
                          "WHERE source_task_id = ?1 AND status = 'paused_by_user'",
                          task_id, time);
}

// An entry that is neither queued nor dispatched is left alone without an error, and no count is
// returned, so a caller has to read the entry to see the outcome. Session and run are kept.
core::Outcome<void> cancel(const Connection& db, std::string_view entry_id, std::string_view time) {
  return core::sql::exec(db,
                         "UPDATE agent_queue_entries SET status = 'canceled', completed_at = ?2, updated_at = ?2 WHERE "
                         "id = ?1 AND status IN ('queued', 'dispatched')",
                         entry_id, time);
}

core::Outcome<std::int64_t> cancel_of_task(const Connection& db, std::string_view task_id,
                                           std::span<const AgentQueueEntryStatus> from, std::string_view time) {
  return move_of_task(db, task_id, from, canceled, canceled_to,
                      "status = 'canceled', completed_at = ?2, updated_at = ?2", time);
}

// The check runs first, with dispatched as the assumed starting status; the row itself is not
// read. The WHERE then names just the id, so a paused entry, for example, is settled as well, and
// an unknown id changes nothing.
core::Outcome<void> settle(const Connection& db, std::string_view entry_id, AgentQueueEntryStatus to,
                           std::string_view time) {
  TESSELLAR_TRY(status_writes::require_arrow(agent_queue_entry_arrows, fmt::format("Agent queue entry {}", entry_id),
                                             std::optional(dispatched), to, any_status, settled_to));
  return core::sql::exec(db,
                         "UPDATE agent_queue_entries SET status = ?2, completed_at = ?3, updated_at = ?3 WHERE id = ?1",
                         entry_id, records::agent_queue_entry_status_name(to), time);
}

core::Outcome<std::int64_t> settle_open_of_task(const Connection& db, std::string_view task_id, std::string_view time) {
  // Built once, on the first call. The list is put into the text because a placeholder binds a
  // single value; it comes from a constant, not from input.
  static const std::string open = core::status_sql::list<AgentQueueEntryStatus>(open_agent_queue_entry_statuses);
  return core::sql::write(db,
                          fmt::format("UPDATE agent_queue_entries SET status = 'completed', completed_at = ?2, "
                                      "updated_at = ?2 WHERE source_task_id = ?1 AND status IN {}",
                                      open),
                          task_id, time);
}

// Once dispatched, an entry may have a run that refers to it, so the row stays and the count is 0.
core::Outcome<std::int64_t> remove(const Connection& db, std::string_view entry_id) {
  return core::sql::write(db, "DELETE FROM agent_queue_entries WHERE id = ?1 AND status = 'queued'", entry_id);
}

}  // namespace tessellar::access::agent_queue_writes
