/*
 * Frees or freezes the rows through which agents and role instances hold a task. Both operations
 * read the open assignments before any write, then work through agent runtime states, assignments,
 * queue entries and role instances, adding up the written row counts to tell whether anything
 * changed. Clearing does its writes inside its own savepoint and leaves the task row alone;
 * pausing opens no unit and ends by writing the task row. In both, agent states are written before
 * the queue entries, and a shared SQL condition keeps an agent busy with another task out of the
 * update.
 */
#include "lanes/lane_claims.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "access/agent_queue_writes.hpp"
#include "access/agents.hpp"
#include "access/role_instance_writes.hpp"
#include "access/role_queue_writes.hpp"
#include "access/text.hpp"
#include "core/ids.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_transitions.hpp"
#include "records/tasks.hpp"
#include "sessions/session_lifecycle.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/assignment_writes.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::lanes {

namespace {

// `text` must hold two placeholders, the task id first and the cause second. As it is only known
// at run time, a wrong placeholder shows up as a thrown format error when the failure is reported,
// not at compile time.
template <class Cause>
std::unexpected<core::Failure> fail(std::string_view text, std::string_view task_id, const Cause& e) {
  return core::failure(fmt::format(fmt::runtime(text), task_id, e));
}

// Distinct values of one column of the task's rows, ascending, then `extra` not yet listed.
core::Outcome<std::vector<std::string>> distinct_ids(const core::sqlite::Connection& db, std::string_view query,
                                                     std::string_view task_id, std::string_view noun,
                                                     const std::vector<std::string>& extra) {
  auto stmt = db.prepare(query);
  // The doubled braces come out of this first format as plain `{}`. With the noun "role queue" the
  // text becomes "Unable to prepare blocked-task role queue query for {}: {}", which `fail` then
  // fills in.
  if (!stmt)
    return fail(fmt::format("Unable to prepare blocked-task {} query for {{}}: {{}}", noun), task_id, stmt.error());
  if (auto b = stmt->bind(1, task_id); !b)
    return fail(fmt::format("Unable to query blocked-task {} rows for {{}}: {{}}", noun), task_id, b.error());
  std::vector<std::string> ids;
  while (true) {
    auto more = stmt->step();
    if (!more)
      return fail(fmt::format("Unable to collect blocked-task {} rows for {{}}: {{}}", noun), task_id, more.error());
    if (!*more) break;
    ids.push_back(stmt->column_text(0));
  }
  // Each id is looked up in the growing list, so repeats inside `extra` are dropped too. Rows a, c
  // with extra c, b, b give a, c, b: the ids added here keep their own order and are not sorted
  // in.
  for (const auto& id : extra)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  return ids;
}

}  // namespace

// The number is the position at which the caller binds the task id: clearing passes 4 and gets
// `?4`, pausing passes 5. The outer parentheses are needed because callers append the text after
// an AND, and the OR would otherwise let rows of other agents match. NULL has its own test since
// `NULL IN (...)` is never true.
std::string agent_state_free_of_other_tasks(int task_parameter) {
  return fmt::format(
      "(current_queue_entry_id IS NULL OR current_queue_entry_id IN (SELECT id FROM agent_queue_entries WHERE "
      "source_task_id = ?{}))",
      task_parameter);
}

// Reads the task and hands over to the overload below, so a task that cannot be read ends the call
// before any write.
core::Outcome<TaskRuntimeClaimCleanup> clear_task_runtime_claims_preserving_status(
    const core::sqlite::Connection& db, std::string_view task_id, const std::optional<std::string>& reason_text) {
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
  return clear_task_runtime_claims_preserving_status(db, task, reason_text);
}

core::Outcome<TaskRuntimeClaimCleanup> clear_task_runtime_claims_preserving_status(
    const core::sqlite::Connection& db, const records::TaskSummary& task,
    const std::optional<std::string>& reason_text) {
  const std::string_view task_id = task.id;
  auto open = TESSELLAR_TRY(list_open_task_lane_assignments(db, task_id));
  // One timestamp for the whole operation, so the rows it touches carry the same time.
  const std::string now = core::now_iso();
  const auto reason = access::normalize_optional(reason_text);

  // Workers named by an assignment are gathered as well as those named by queue entries, since an
  // assignment can exist with no matching open entry. Assignments without a worker or instance id
  // add nothing.
  std::vector<std::string> assignment_agents, assignment_instances;
  for (const auto& a : open) {
    if (a.worker_type == "agent" && a.worker_id) assignment_agents.push_back(*a.worker_id);
    if (a.role_instance_id) assignment_instances.push_back(*a.role_instance_id);
  }
  // Both lists have to be read before the cancels below: the queries select by open status, so
  // canceled entries would no longer lead to their agents and instances.
  auto agents = TESSELLAR_TRY(
      distinct_ids(db,
                   "SELECT DISTINCT agent_id FROM agent_queue_entries WHERE source_task_id = ?1 AND status IN "
                   "('queued', 'dispatched', 'paused_by_user') ORDER BY agent_id ASC",
                   task_id, "agent queue", assignment_agents));
  auto instances = TESSELLAR_TRY(
      distinct_ids(db,
                   "SELECT DISTINCT assigned_instance_id FROM role_queue_entries WHERE source_task_id = ?1 "
                   "AND assigned_instance_id IS NOT NULL AND status IN ('queued', 'assigned', "
                   "'paused_by_user') ORDER BY assigned_instance_id ASC",
                   task_id, "role queue", assignment_instances));

  // `release` is reached only when each checked step before it has succeeded; a failing one
  // returns first.
  auto unit = core::sqlite::Savepoint::begin(db, "task_runtime_cleanup");
  if (!unit) return fail("Unable to start task runtime cleanup transaction for {}: {}", task_id, unit.error());
  // The lane run is closed as canceled before its session is closed. A run that cannot be updated
  // stops the cleanup, while the outcome of closing the session is ignored. Neither is counted in
  // `changes`.
  for (const auto& a : open) {
    if (!a.session_id) continue;
    TESSELLAR_TRY(
        update_open_lane_run_with_summary(db, task_id, a.lane_id, a.session_id, "canceled", std::nullopt, reason, now));
    (void)sessions::close_active_assignment_session(db, *a.session_id, task.project_id, false);
  }
  std::int64_t changes = 0;
  // Adds a write's row count to the total, or turns its error into a message naming the task. Zero
  // rows is a success that adds nothing.
  auto step = [&](core::Outcome<std::int64_t> done, std::string_view text) -> core::Outcome<void> {
    if (!done) return fail(text, task_id, done.error().text);
    changes += *done;
    return {};
  };
  // Agents are reset before their entries are canceled: the test for other tasks' work reads the entries.
  for (const auto& agent_id : agents) {
    // The project that keys the agent's state row is looked up, not assumed to be the task's own.
    auto state_project = agent_runtime_project_id(db, agent_id, task.project_id);
    if (!state_project)
      return core::with_context(state_project.error(),
                                fmt::format("Unable to load agent {} for blocked task {}", agent_id, task_id));
    TESSELLAR_TRY(
        step(core::sql::write(db,
                              "UPDATE agent_runtime_states SET status = 'idle', current_queue_entry_id = NULL, "
                              "last_error = NULL, updated_at = ?3 WHERE project_id = ?1 AND agent_id = ?2 AND " +
                                  agent_state_free_of_other_tasks(4),
                              *state_project, agent_id, now, task_id),
             "Unable to reset agent runtime state for blocked task {}: {}"));
  }
  // Marked as a claim let go, which the dispatcher does not take for the lane's own end.
  changes += TESSELLAR_TRY(tasks::assignment_writes::cancel_open_of_task(
      db, task_id, {reason, std::string_view("runtime_cleanup"), false}, now));
  TESSELLAR_TRY(
      step(access::agent_queue_writes::cancel_of_task(db, task_id, records::open_agent_queue_entry_statuses, now),
           "Unable to clear agent queue entries for blocked task {}: {}"));
  TESSELLAR_TRY(
      step(access::role_queue_writes::cancel_of_task(db, task_id, records::open_role_queue_entry_statuses, true, now),
           "Unable to clear role queue entries for blocked task {}: {}"));
  // Uses the instances collected before the queue entries were canceled.
  for (const auto& instance_id : instances) {
    TESSELLAR_TRY(step(access::role_instance_writes::cancel(db, instance_id, reason, now),
                       "Unable to reset role instance for blocked task {}: {}"));
  }
  if (auto committed = unit->release(); !committed)
    return fail("Unable to commit task runtime cleanup for {}: {}", task_id, committed.error());
  // A task that nothing held still passes through the savepoint and answers `changed` as false.
  // The returned assignments show the statuses they had before the cancel.
  return TaskRuntimeClaimCleanup{std::move(open), changes > 0};
}

// Writes go straight to the caller's connection with no savepoint, so a caller that needs all or
// nothing must hold the transaction itself: a step that fails returns with the earlier writes
// already made.
core::Outcome<TaskRuntimeClaimCleanup> pause_task_runtime_claims_for_manual_block(
    const core::sqlite::Connection& db, std::string_view task_id, const std::optional<std::string>& reason_text) {
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
  auto open = TESSELLAR_TRY(list_open_task_lane_assignments(db, task_id));
  auto current = TESSELLAR_TRY(tasks::assignment_reads::get_current_lane_assignment(db, task_id));
  TaskRuntimeClaimCleanup answer{open, false};
  // With no current assignment there is no lane to freeze the task in, and a dependency-blocked
  // task is left as it is. Neither case writes anything, not even the task's status.
  if (!current || task.dependency_blocked) return answer;
  const auto& cur = *current;
  // The task's assignee names its worker by slug, as the lane does.
  auto owner_slug = TESSELLAR_TRY(worker_slug(db, cur.worker_type, cur.worker_id));
  // An empty list counts as all paused.
  const bool all_paused = std::all_of(open.begin(), open.end(), [](const auto& a) {
    return a.status == records::LaneAssignmentStatus::paused_by_user;
  });
  // A repeated block ends here: the task is already blocked in this lane under this worker and its
  // open assignments are paused, so no row gets a new `updated_at`. One assignment still active is
  // enough to run the whole pass again.
  if (all_paused && task.status == records::TaskStatus::blocked && task.assignee_type == cur.worker_type &&
      task.assignee_id == owner_slug && task.current_lane_id == cur.lane_id)
    return answer;
  const std::string now = core::now_iso();
  const auto reason = access::normalize_optional(reason_text);
  std::int64_t changes = 0;
  auto step = [&](core::Outcome<std::int64_t> done, std::string_view text) -> core::Outcome<void> {
    if (!done) return fail(text, task_id, done.error().text);
    changes += *done;
    return {};
  };
  changes += TESSELLAR_TRY(tasks::assignment_writes::pause_open_of_task(db, task_id, reason, now));
  // Agents first: the test for other tasks' work reads the entries before they are paused.
  for (const auto& a : open) {
    // Unlike clearing, this keeps `current_queue_entry_id`, so the agent still points at the
    // paused work, and stores the reason in `last_error`. An agent busy with another task matches
    // no row.
    if (a.worker_type == "agent" && a.worker_id) {
      auto state_project = agent_runtime_project_id(db, *a.worker_id, task.project_id);
      if (!state_project)
        return core::with_context(state_project.error(),
                                  fmt::format("Unable to load agent {} for blocked task {}", *a.worker_id, task_id));
      TESSELLAR_TRY(
          step(core::sql::write(db,
                                "UPDATE agent_runtime_states SET status = 'waiting', last_error = ?3, updated_at "
                                "= ?4 WHERE project_id = ?1 AND agent_id = ?2 AND " +
                                    agent_state_free_of_other_tasks(5),
                                *state_project, *a.worker_id, reason, now, task_id),
               "Unable to pause agent runtime state for blocked task {}: {}"));
    } else if (a.worker_type != "agent" && a.role_instance_id) {
      // Handled without `step` because the message names the instance as well as the task.
      auto done = access::role_instance_writes::wait(db, *a.role_instance_id, now);
      if (!done)
        return core::with_context(done.error(), fmt::format("Unable to pause role instance {} for blocked task {}",
                                                            *a.role_instance_id, task_id));
      changes += *done;
    }
  }
  TESSELLAR_TRY(
      step(access::agent_queue_writes::pause_of_task(db, task_id, records::open_agent_queue_entry_statuses, now),
           "Unable to pause agent queue entries for blocked task {}: {}"));
  TESSELLAR_TRY(
      step(access::role_queue_writes::pause_of_task(db, task_id, records::open_role_queue_entry_statuses, now),
           "Unable to pause role queue entries for blocked task {}: {}"));
  // Values are bound in the order listed, so `?6` is the status although it comes first in the SET
  // list. `assignee_id` takes the slug, not the worker id, which is also what the early return
  // above compares.
  TESSELLAR_TRY(
      step(core::sql::write(db,
                            "UPDATE tasks SET status = ?6, current_lane_id = ?2, assignee_type = ?3, "
                            "assignee_id = ?4, updated_at = ?5 WHERE id = ?1",
                            task_id, cur.lane_id, cur.worker_type, owner_slug, now, records::TaskStatus::blocked),
           "Unable to preserve blocked task {} in its current lane assignment: {}"));
  answer.changed = changes > 0;
  return answer;
}

}  // namespace tessellar::lanes
