/*
 * Moves a task's current lane between working, waiting for the user, and ended, whether the user
 * asks for it or the lane's work cannot be delivered. Each control reads the task's lane state,
 * checks the status of the current assignment, and then brings the records that mirror that status
 * into line: assignment, lane run, queue entries, role instance, agent runtime state and the task
 * itself. Overloads that take a task id load the state and pass it to the overload that takes the
 * state. Resume and a "Needs Work" without a target lane meet in reactivate_task_lane_assignment,
 * which undoes a pause or dispatches the lane anew. Stop opens its own savepoint and
 * hold_active_lane_for_user its own transaction; the other controls write directly on the
 * connection, so their writes are one unit only inside a transaction of the caller.
 */
#include "lanes/lane_controls.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "access/agent_queue_writes.hpp"
#include "access/role_instance_writes.hpp"
#include "access/role_queue_writes.hpp"
#include "access/text.hpp"
#include "agents_runtime/agent_dispatch.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/record_lookups.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/task_status_sql.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_claims.hpp"
#include "lanes/lane_completion.hpp"
#include "lanes/lane_dispatch.hpp"
#include "lanes/lane_role_queue.hpp"
#include "lanes/lane_transitions.hpp"
#include "mail/notifications.hpp"
#include "platform/scheduler.hpp"
#include "records/workflows.hpp"
#include "sessions/session_lifecycle.hpp"
#include "sessions/session_list_decoration.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/assignment_writes.hpp"
#include "tasks/comment_receipts.hpp"
#include "tasks/comments.hpp"
#include "tasks/task_command_frame.hpp"
#include "tasks/task_views.hpp"
#include "workflows/workflow_store.hpp"

namespace tessellar::lanes {

using core::sqlite::Connection;

namespace {

// What a resume and a "Needs Work" that stays in its lane take up again.
constexpr std::array resumable{records::LaneAssignmentStatus::awaiting_user_intervention,
                               records::LaneAssignmentStatus::paused_by_user};
// The one status a "Needs Work" may reactivate from; lanes paused by the user or waiting for an
// intervention go through resume instead.
constexpr std::array awaiting_approval{records::LaneAssignmentStatus::awaiting_user_approval};

// Leaves the failure code to core::failure. Used where records are missing or a write fails;
// requests that do not fit the lane's status pass `invalid` or `wrong_state` explicitly.
std::unexpected<core::Failure> fail(std::string text) {
  return core::failure(std::move(text));
}

// Writes one statement and wraps its error as `text` (task or entry id first, then the database's message).
template <class T>
core::Outcome<void> wrapped(const core::Outcome<T>& done, std::string_view text, std::string_view subject) {
  // The text is a parameter and not a literal, so fmt can check it only at run time. It gets two
  // arguments, the subject and the error; a third placeholder would throw. The code of the
  // original error is kept, so callers can still tell failures apart.
  if (!done) return core::failure(done.error().code, fmt::format(fmt::runtime(text), subject, done.error()));
  return {};
}
// The arguments bind to ?1, ?2 and so on in the order given, whatever order the statement names
// them in.
template <class... Args>
core::Outcome<void> write(const Connection& db, std::string_view text, std::string_view subject, std::string_view query,
                          const Args&... args) {
  return wrapped(core::sql::write(db, query, args...), text, subject);
}

// The task stands in its assignment's lane again, owned by the assignment's worker, with the given status.
core::Outcome<void> hand_task_back_to_worker(const Connection& db, std::string_view task_id,
                                             const records::TaskLaneAssignment& a, records::TaskStatus status,
                                             const std::string& now) {
  // The task stores the result of worker_slug as its assignee_id, not the assignment's own
  // worker_id, so the lookup has to succeed before the task is touched.
  auto owner = TESSELLAR_TRY(worker_slug(db, a.worker_type, a.worker_id));
  return write(db, "Unable to reactivate task {} for work: {}", task_id,
               "UPDATE tasks SET current_lane_id = ?2, assignee_type = ?3, assignee_id = ?4, status = ?5, "
               "updated_at = ?6 WHERE id = ?1",
               task_id, a.lane_id, a.worker_type, owner, status, now);
}

// The current lane's open assignment of the state handed down, as stored.
core::Outcome<records::TaskLaneAssignment> require_current(const tasks::TaskLaneState& task,
                                                           std::string_view missing_text) {
  // This is the row's stored status. The state's active_lane_assignment carries the status the
  // user's review shows, and the two can differ, so callers that judge a review ask for the
  // effective status as well.
  auto current = tasks::stored_current_assignment(task);
  if (!current) return core::failure(core::FailureCode::invalid, std::string(missing_text));
  return std::move(*current);
}

// A lane that is not found is a success holding a null pointer, so callers test `*lane` and not
// the outcome. The pointer leads into `workflow.lanes` and is valid only while the caller keeps
// that workflow alive and unchanged.
core::Outcome<const records::WorkflowLane*> find_lane(const records::WorkflowDefinition& workflow,
                                                      std::string_view lane_id) {
  // Iterates by reference: the address returned must be that of the workflow's element, not of a
  // loop copy.
  for (const auto& lane : workflow.lanes)
    if (lane.id == lane_id) return &lane;
  return nullptr;
}

}  // namespace

core::Outcome<void> pause_task_lane(const Connection& db, std::string_view task_id,
                                    const std::optional<std::string>& reason) {
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
  return pause_task_lane(db, task, reason);
}

// Works outwards from the assignment to its queue entry, its worker and finally the task, which
// ends in the user's review. No call here closes the session, so a resume can go on in it if the
// assignment has one.
core::Outcome<void> pause_task_lane(const Connection& db, const tasks::TaskLaneState& task,
                                    const std::optional<std::string>& reason_text) {
  const std::string_view task_id = task.id;
  auto current = TESSELLAR_TRY(require_current(task, fmt::format("Task {} has no lane assignment to pause", task_id)));
  const auto& a = current;
  // Tested on the stored status: a lane that already waits for the user is refused with
  // `wrong_state` before anything is written.
  if (!records::lane_assignment_status_in(a.status, records::working_lane_assignment_statuses))
    return core::failure(core::FailureCode::wrong_state,
                         fmt::format("Task {} is not active or queued and cannot be paused", task_id));
  // One timestamp serves every write below, so the records of one pause carry the same time.
  const std::string now = core::now_iso();
  const auto reason = access::normalize_optional(reason_text);
  TESSELLAR_TRY(tasks::assignment_writes::pause(db, a.id, a.status, reason, now));
  if (a.role_queue_entry_id) {
    // An entry is paused from either of these two states. Which one it had is not noted here; the
    // resume works it out again from whether the entry has an instance.
    constexpr std::array working{records::RoleQueueEntryStatus::queued, records::RoleQueueEntryStatus::assigned};
    auto done = access::role_queue_writes::pause(db, *a.role_queue_entry_id, working, now);
    if (!done)
      return fail(fmt::format("Unable to pause role queue entry {} for task {}: {}", *a.role_queue_entry_id, task_id,
                              done.error()));
  }
  if (a.role_instance_id) {
    auto done = access::role_instance_writes::wait(db, *a.role_instance_id, now);
    if (!done)
      return fail(
          fmt::format("Unable to pause role instance {} for task {}: {}", *a.role_instance_id, task_id, done.error()));
  }
  if (a.worker_type == "agent") {
    if (a.worker_id) {
      // Runtime states are keyed by project and agent, and the project to use comes from this
      // lookup, not straight from the task. The 5 passed to agent_state_free_of_other_tasks below
      // is the number of the placeholder ?5, bound to task_id; adding or moving an argument must
      // keep them in step.
      auto state_project = TESSELLAR_TRY(agent_runtime_project_id(db, *a.worker_id, task.project_id));
      // An agent busy with another task's work is not this lane's to put waiting.
      TESSELLAR_TRY(write(db, "Unable to pause agent runtime state for task {}: {}", task_id,
                          "UPDATE agent_runtime_states SET status = 'waiting', last_error = ?3, updated_at = ?4 "
                          "WHERE project_id = ?1 AND agent_id = ?2 AND " +
                              agent_state_free_of_other_tasks(5),
                          state_project, *a.worker_id, reason, now, task_id));
    }
    // Stands outside the worker_id test because the entries are found by task: a lane without a
    // named agent still has its queued work paused.
    constexpr std::array working{records::AgentQueueEntryStatus::queued, records::AgentQueueEntryStatus::dispatched};
    TESSELLAR_TRY(wrapped(access::agent_queue_writes::pause_of_task(db, task_id, working, now),
                          "Unable to pause queued agent work for task {}: {}", task_id));
  }
  // Comes last, once the assignment and its worker are paused, so an earlier failure returns
  // before the task is shown as waiting for review.
  TESSELLAR_TRY(move_task_to_user_review(db, task_id, a.lane_id, now));
  return {};
}

// Takes a waiting lane up again in one of two ways. If its session can go on, or its role entry
// can wait in the queue, the same assignment is restored; otherwise it is cancelled and the lane
// dispatched again. The caller supplies the statuses it accepts and the texts for refusals, which
// is how resume and "Needs Work" share it.
core::Outcome<records::TaskLaneAssignment> reactivate_task_lane_assignment(
    const Connection& db, const LaneControlContext& context, const tasks::TaskLaneState& task,
    std::span<const records::LaneAssignmentStatus> allowed, std::string_view no_assignment_text,
    std::string_view wrong_state_text) {
  const std::string_view task_id = task.id;
  auto current = TESSELLAR_TRY(require_current(task, no_assignment_text));
  const auto a = current;
  // The effective status decides whether the caller may reactivate and is also handed to the write
  // below. The test for queued work further down reads the stored status instead.
  const auto effective = tasks::assignment_reads::effective_task_review_assignment_status(task, a);
  if (std::find(allowed.begin(), allowed.end(), effective) == allowed.end())
    return core::failure(core::FailureCode::invalid, std::string(wrong_state_text));
  const std::string now = core::now_iso();

  // A lane paused or held before its worker took it: it has no session to go on in, so it is dispatched again. (A
  // role's queued work, which has its queue entry, waits in the role's queue instead.) So is an agent's lane whose
  // session works another task's lane meanwhile: the dispatch queues it behind that one.
  const bool session_taken =
      a.session_id && a.worker_type == "agent" &&
      TESSELLAR_TRY(agents_runtime::session_holds_another_lane(db, *a.session_id, a.task_id, a.lane_id));
  // For example, a role lane with a queue entry but no session gives false on both sides and is
  // restored below. Without the entry it is dispatched again, as is an agent lane with no session.
  // An agent lane with a session is dispatched again only if that session holds another lane.
  if ((!a.session_id && (a.worker_type == "agent" || !a.role_queue_entry_id)) || session_taken) {
    // The old assignment is closed before the dispatch, so it does not stay open beside the one
    // the dispatch returns.
    TESSELLAR_TRY(tasks::assignment_writes::cancel(db, a.id, {"Dispatched again on resume", std::nullopt, false}, now));
    // Only entries set aside by a pause are cancelled here; the dispatch provides for the lane's
    // work from now on.
    constexpr std::array paused{records::AgentQueueEntryStatus::paused_by_user};
    TESSELLAR_TRY(wrapped(access::agent_queue_writes::cancel_of_task(db, task_id, paused, now),
                          "Unable to reactivate queued agent work for task {}: {}", task_id));
    // The task leaves the user's review for its lane first: only a runnable task may carry agent work.
    TESSELLAR_TRY(hand_task_back_to_worker(db, task_id, a, records::TaskStatus::ready, now));
    auto dispatched =
        dispatch_task_lane_in_transaction(db, context.runtime_root, context.sessions_dir, task_id, context.app);
    if (!dispatched) return std::unexpected(dispatched.error());
    // This is the dispatch's assignment, not the cancelled one. Callers must go on with the
    // returned record, since the state they passed in still describes the old one.
    return dispatched->assignment;
  }

  // A role's work that was paused before it had a session goes back to waiting. The branch above
  // has already taken the role lanes without a queue entry, so `queued` implies that an entry
  // exists.
  const bool queued =
      a.status == records::LaneAssignmentStatus::paused_by_user && a.worker_type == "role" && !a.session_id;
  TESSELLAR_TRY(tasks::assignment_writes::reactivate(
      db, a.id, effective, queued ? records::LaneAssignmentStatus::queued : records::LaneAssignmentStatus::active,
      now));
  if (const auto& entry = a.role_queue_entry_id) {
    if (queued) {
      // An entry that already has an instance returns to `assigned`, one without returns to
      // `queued`. Restoring the first as `queued` would offer work that already has its instance.
      auto assigned = core::instance_of_role_entry(db, *entry);
      if (!assigned)
        return fail(
            fmt::format("Unable to inspect role queue entry {} for task {}: {}", *entry, task_id, assigned.error()));
      auto done = access::role_queue_writes::restore(
          db, *entry, *assigned ? records::RoleQueueEntryStatus::assigned : records::RoleQueueEntryStatus::queued, now);
      if (!done)
        return fail(
            fmt::format("Unable to restore role queue entry {} for task {}: {}", *entry, task_id, done.error()));
    } else {
      // The lane is going on actively, so its entry does too, without passing through the queue
      // again.
      auto done = access::role_queue_writes::reactivate(db, *entry, now);
      if (!done)
        return fail(
            fmt::format("Unable to reactivate role queue entry {} for task {}: {}", *entry, task_id, done.error()));
    }
  }
  if (a.role_instance_id) {
    auto done = access::role_instance_writes::resume(db, *a.role_instance_id, now);
    if (!done)
      return fail(fmt::format("Unable to reactivate role instance {} for task {}: {}", *a.role_instance_id, task_id,
                              done.error()));
  }
  if (a.worker_type == "agent") {
    if (a.worker_id) {
      auto state_project = TESSELLAR_TRY(agent_runtime_project_id(db, *a.worker_id, task.project_id));
      // Running while it carries the lane's queued work; a lane whose entry was settled already (a run that ended
      // before the lane was handed to the user) goes on as its whips find it, with an idle agent: "running" with no
      // entry would never be settled, and its whips would never come.
      TESSELLAR_TRY(write(db, "Unable to reactivate agent runtime state for task {}: {}", task_id,
                          "UPDATE agent_runtime_states SET status = CASE WHEN current_queue_entry_id IS NULL THEN "
                          "'idle' ELSE 'running' END, updated_at = ?3 WHERE project_id = ?1 AND agent_id = ?2",
                          state_project, *a.worker_id, now));
    }
    // Found by task, as in the pause, so this also runs for a lane without a named agent.
    TESSELLAR_TRY(wrapped(access::agent_queue_writes::reactivate_of_task(db, task_id, now),
                          "Unable to reactivate queued agent work for task {}: {}", task_id));
  }
  // The existing assignment carries on, so the task goes straight to `in_progress`; the dispatch
  // path above sets `ready` and leaves the rest to the dispatch.
  TESSELLAR_TRY(hand_task_back_to_worker(db, task_id, a, records::TaskStatus::in_progress, now));
  // A run belongs to a session. A role lane still waiting in the queue has none, so no run is
  // opened for it here.
  if (a.session_id) TESSELLAR_TRY(ensure_lane_run(db, task_id, a.lane_id, *a.session_id, now));
  // Has to follow the restoring of the entry, the instance and the task, since the activation
  // works from what the database holds. It may change this very assignment, which is why the
  // record is read again below and the copy is not returned.
  if (queued) TESSELLAR_TRY(activate_queued_role_assignments(db));
  auto reloaded = TESSELLAR_TRY(tasks::assignment_reads::get_current_lane_assignment(db, task_id));
  if (!reloaded) return fail(fmt::format("Unable to reload reactivated lane assignment for task {}", task_id));
  return std::move(*reloaded);
}

core::Outcome<records::TaskLaneAssignment> resume_task_lane(const Connection& db, const LaneControlContext& context,
                                                            std::string_view task_id) {
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
  return resume_task_lane(db, context, task);
}

// The dependency test belongs to resume alone: a "Needs Work" that stays in its lane calls
// reactivate_task_lane_assignment directly and does not pass through it.
core::Outcome<records::TaskLaneAssignment> resume_task_lane(const Connection& db, const LaneControlContext& context,
                                                            const tasks::TaskLaneState& task) {
  const std::string_view task_id = task.id;
  if (task.dependency_blocked)
    return core::failure(
        core::FailureCode::invalid,
        fmt::format("Task {} is blocked by unresolved dependencies or unfinished subtasks and cannot resume "
                    "until those blockers are resolved",
                    task_id));
  return reactivate_task_lane_assignment(
      db, context, task, resumable, fmt::format("Task {} has no paused lane assignment to resume", task_id),
      fmt::format("Task {} is not paused for user intervention or user-directed pause", task_id));
}

core::Outcome<void> stop_task_activity(const Connection& db, std::string_view task_id,
                                       const std::optional<std::string>& reason) {
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
  return stop_task_activity(db, task, reason);
}

// Unlike a pause, this leaves nothing to resume: open assignments are cancelled, the session is
// closed and queue entries are settled or cancelled. It also works for a task without a current
// assignment, in which case the steps that need one are skipped and those that go by task still
// run.
core::Outcome<void> stop_task_activity(const Connection& db, const tasks::TaskLaneState& task,
                                       const std::optional<std::string>& reason_text) {
  const std::string_view task_id = task.id;
  const auto current = tasks::stored_current_assignment(task);
  const std::string now = core::now_iso();
  const auto reason = access::normalize_optional(reason_text);
  {
    // A savepoint and not a transaction, because SQLite lets it nest inside one the caller has
    // open. Each early return inside this block leaves before the release at its end.
    auto unit = core::sqlite::Savepoint::begin(db, "task_stop");
    if (!unit) return fail("Unable to start task stop transaction: " + unit.error().text);
    // Failing to update the run aborts the stop, while the result of closing the session is
    // ignored: a session that cannot be closed does not keep the task's work from being stopped.
    if (current && current->session_id) {
      const auto& a = *current;
      TESSELLAR_TRY(update_open_lane_run_with_summary(db, task_id, a.lane_id, a.session_id, "canceled", std::nullopt,
                                                      reason, now));
      (void)sessions::close_active_assignment_session(db, *a.session_id, task.project_id, false);
    }
    TESSELLAR_TRY(tasks::assignment_writes::cancel_open_of_task(db, task_id, {reason, std::nullopt, false}, now));
    // Only a task that is underway falls back to `ready`. A status outside that list, such as a
    // finished one, stays as it is.
    TESSELLAR_TRY(write(db, "Unable to reset task status for {}: {}", task_id,
                        "UPDATE tasks SET status = ?3, updated_at = ?2 WHERE id = ?1 AND status IN " +
                            core::task_status_sql::underway_list(),
                        task_id, now, records::TaskStatus::ready));
    // The agent of the current assignment is reset while the test for other tasks' work can still read its entry.
    if (current && current->worker_type == "agent" && current->worker_id) {
      auto state_project = TESSELLAR_TRY(agent_runtime_project_id(db, *current->worker_id, task.project_id));
      // The entry is cleared together with the status, because a reactivation takes an agent with
      // a current entry for running and one without for idle.
      TESSELLAR_TRY(write(db, "Unable to reset agent runtime state for task {}: {}", task_id,
                          "UPDATE agent_runtime_states SET status = 'idle', current_queue_entry_id = NULL, "
                          "last_error = ?3, updated_at = ?4 WHERE project_id = ?1 AND agent_id = ?2 AND " +
                              agent_state_free_of_other_tasks(5),
                          state_project, *current->worker_id, reason, now, task_id));
    }
    // Agent and role entries are both cleared by task and not by the current worker, so entries
    // left by other workers on this task are closed too.
    TESSELLAR_TRY(wrapped(access::agent_queue_writes::settle_open_of_task(db, task_id, now),
                          "Unable to clear agent queue entries for {}: {}", task_id));
    TESSELLAR_TRY(wrapped(
        access::role_queue_writes::cancel_of_task(db, task_id, records::open_role_queue_entry_statuses, false, now),
        "Unable to clear role queue entries for {}: {}", task_id));
    if (current && current->role_instance_id)
      TESSELLAR_TRY(wrapped(access::role_instance_writes::cancel(db, *current->role_instance_id, reason, now),
                            "Unable to reset role instance for task {}: {}", task_id));
    // The release is what makes the stop stand, so it is checked; its failure is reported like
    // that of any step before it.
    if (auto committed = unit->release(); !committed)
      return fail("Unable to commit task stop transaction: " + committed.error().text);
  }
  return {};
}

core::Outcome<records::TaskDetail> approve_task_review(const Connection& db, const LaneControlContext& context,
                                                       std::string_view task_id) {
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
  return approve_task_review(db, context, task);
}

// Ends the run and the worker's part as a success, then moves the task on by its workflow. The
// detail returned describes the task after that move, so it may already stand in another lane or
// be finished.
core::Outcome<records::TaskDetail> approve_task_review(const Connection& db, const LaneControlContext& context,
                                                       const tasks::TaskLaneState& task) {
  const std::string_view task_id = task.id;
  auto current =
      TESSELLAR_TRY(require_current(task, fmt::format("Task {} has no lane assignment awaiting approval", task_id)));
  const auto& a = current;
  // Judged by the effective status, as in mark_task_needs_work, so both answers to a review accept
  // the same lanes.
  if (tasks::assignment_reads::effective_task_review_assignment_status(task, a) !=
      records::LaneAssignmentStatus::awaiting_user_approval)
    return core::failure(core::FailureCode::invalid, fmt::format("Task {} is not awaiting user approval", task_id));
  if (!task.workflow_id) return fail(fmt::format("Task {} is missing a workflow", task_id));
  auto workflow = TESSELLAR_TRY(workflows::get_workflow(db, *task.workflow_id));
  auto lane = find_lane(workflow, a.lane_id);
  if (!*lane) return fail(fmt::format("Unable to resolve current lane for task {}", task_id));
  const std::string now = core::now_iso();
  // The run is closed with the summary and notes the worker left on completion. It is addressed by
  // the assignment's lane and session, and this happens before the transition moves the task
  // elsewhere.
  TESSELLAR_TRY(update_open_lane_run_with_summary(db, task_id, a.lane_id, a.session_id, "success", a.completion_summary,
                                                  a.completion_notes, now));
  TESSELLAR_TRY(finalize_worker_assignment(context.app, db, context.runtime_root, context.sessions_dir, task.project_id,
                                           a, "success", a.completion_notes, now));
  TESSELLAR_TRY(transition_task_after_completion(db, task, **lane, "success", now));
  // The state passed in is out of date after the transition; the tests below need the new status.
  auto after = TESSELLAR_TRY(tasks::load_task_detail_base(db, task_id));
  // An approval that finishes the task ends all of its work: whatever else still holds on to it (a lane left open
  // beside the approved one, work queued for its workers) is released with it.
  if (records::task_status_in(after.status, records::finished_task_statuses)) {
    auto released = TESSELLAR_TRY(
        clear_task_runtime_claims_preserving_status(db, task_id, std::string("The task's review was approved")));
    // Read again only if the release changed something; otherwise the detail loaded above still
    // holds.
    if (released.changed) after = TESSELLAR_TRY(tasks::load_task_detail_base(db, task_id));
  }
  // Pairs the approved assignment with the task's new status: the session to archive is that of
  // the lane just approved, not of a lane the task may have moved to.
  TESSELLAR_TRY(sessions::auto_archive_session_for_task_status(db, a, after.status));
  return after;
}

core::Outcome<ReactivatedOrMoved> mark_task_needs_work(const Connection& db, const LaneControlContext& context,
                                                       std::string_view task_id,
                                                       const std::optional<std::string>& reason,
                                                       const tasks::CommentWriter& reviewer) {
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
  return mark_task_needs_work(db, context, task, reason, reviewer);
}

// Has two outcomes, told apart by the lane's needs_work_target_lane_id. Without a target the same
// lane goes on and the assignment is returned. With one, say a review lane that points back to a
// build lane, the run and assignment end as a failure, the task moves to the target and its detail
// is returned.
core::Outcome<ReactivatedOrMoved> mark_task_needs_work(const Connection& db, const LaneControlContext& context,
                                                       const tasks::TaskLaneState& task,
                                                       const std::optional<std::string>& reason_text,
                                                       const tasks::CommentWriter& reviewer) {
  const std::string_view task_id = task.id;
  // Both texts are built up front because the checks here and those inside
  // reactivate_task_lane_assignment report with the same words.
  const std::string no_assignment = fmt::format("Task {} has no review-paused lane assignment to resume", task_id);
  const std::string not_awaiting = fmt::format("Task {} is not awaiting user approval", task_id);
  auto current = TESSELLAR_TRY(require_current(task, no_assignment));
  const auto a = current;
  if (tasks::assignment_reads::effective_task_review_assignment_status(task, a) !=
      records::LaneAssignmentStatus::awaiting_user_approval)
    return core::failure(core::FailureCode::invalid, not_awaiting);
  if (!task.workflow_id) return fail(fmt::format("Task {} is missing a workflow", task_id));
  auto workflow = TESSELLAR_TRY(workflows::get_workflow(db, *task.workflow_id));
  auto lane = TESSELLAR_TRY(resolve_task_lane(workflow, task));
  // Recorded before the lane goes on or the task moves, so the comment is there for whoever takes
  // the work up next. The result may be empty, which is why `words` is tested before its id is
  // used.
  const auto words = TESSELLAR_TRY(record_send_back_comment(db, task_id, lane, std::nullopt, reason_text, reviewer));
  if (!lane.needs_work_target_lane_id) {
    auto reactivated =
        reactivate_task_lane_assignment(db, context, task, awaiting_approval, no_assignment, not_awaiting);
    if (!reactivated) return std::unexpected(reactivated.error());
    // The lane's continuation carries the words in full: its session has read them.
    if (words && reactivated->session_id)
      TESSELLAR_TRY(
          tasks::mark_task_comments_read(db, std::string(task_id), *reactivated, std::vector<std::string>{words->id}));
    // If the reactivated lane has no session yet, nothing was marked above and the comment stays
    // unread for the worker that comes to it.
    return ReactivatedOrMoved{std::move(*reactivated)};
  }
  // Resolved before the run and the assignment are closed: a target id that the workflow does not
  // contain fails here and leaves both open.
  auto target = find_lane(workflow, *lane.needs_work_target_lane_id);
  if (!*target)
    return fail(
        fmt::format("Needs Work target lane {} does not exist for task {}", *lane.needs_work_target_lane_id, task_id));
  const std::string now = core::now_iso();
  const auto reason = access::normalize_optional(reason_text);
  // The reviewer's reason goes in as the run's notes and the summary stays empty, whereas an
  // approval keeps the worker's own summary.
  TESSELLAR_TRY(
      update_open_lane_run_with_summary(db, task_id, a.lane_id, a.session_id, "failure", std::nullopt, reason, now));
  TESSELLAR_TRY(finalize_worker_assignment(context.app, db, context.runtime_root, context.sessions_dir, task.project_id,
                                           a, "failure", reason, now));
  // The target is named by the lane itself, so the task is moved there directly and does not go
  // through transition_task_after_completion.
  TESSELLAR_TRY(move_task_to_specific_lane(db, task, **target, now));
  auto after = TESSELLAR_TRY(tasks::load_task_detail_base(db, task_id));
  return ReactivatedOrMoved{std::move(after)};
}

// Chooses between resume and "Needs Work" by what the lane waits for. A lane the user paused is
// refused here, although resume_task_lane itself would accept it. No reason is passed on, and the
// user counts as the reviewer.
core::Outcome<ReactivatedOrMoved> send_lane_back_for_work(const Connection& db, const LaneControlContext& context,
                                                          std::string_view task_id) {
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
  // The state's assignment carries the status the user's review shows.
  if (!task.active_lane_assignment)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Task {} has no paused lane assignment to resume", task_id));
  const auto effective = task.active_lane_assignment->status;
  if (effective == records::LaneAssignmentStatus::awaiting_user_intervention) {
    auto resumed = TESSELLAR_TRY(resume_task_lane(db, context, task));
    return ReactivatedOrMoved{std::move(resumed)};
  }
  if (effective == records::LaneAssignmentStatus::awaiting_user_approval)
    return mark_task_needs_work(db, context, task, std::nullopt, tasks::CommentWriter::user());
  return core::failure(core::FailureCode::invalid, fmt::format("Task {} is not paused for user review", task_id));
}

// Returns true if the lane was held, false if it was no longer active, and a failure only if
// something went wrong. It begins its own transaction, so the connection must not already be
// inside one.
core::Outcome<bool> hold_active_lane_for_user(const Connection& db, const HeldLane& lane, std::string_view text) {
  const std::string now = core::now_iso();
  // Immediate takes SQLite's write lock before the status is read, so no other connection can
  // change the assignment between the test and the writes.
  auto unit = TESSELLAR_TRY(core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Kind::immediate));
  auto current = TESSELLAR_TRY(tasks::assignment_reads::get_assignment_by_id(db, lane.assignment_id));
  // The HeldLane was filled earlier, and the lane may have been finished, paused or cancelled
  // since. That is no error: nothing has been written yet and the transaction ends without a
  // commit.
  if (!current || current->status != records::LaneAssignmentStatus::active) return false;
  const std::string note(text);
  TESSELLAR_TRY(update_open_lane_run_with_summary(db, lane.task_id, lane.lane_id, lane.session_id, "needs_user", note,
                                                  note, now));
  TESSELLAR_TRY(tasks::assignment_writes::hold_for_user(db, lane.assignment_id, records::LaneAssignmentStatus::active,
                                                        records::LaneAssignmentStatus::awaiting_user_intervention, note,
                                                        note, now));
  // Only the role instance is set waiting here; queue entries and the agent's runtime state are
  // not touched, unlike in a pause.
  if (lane.role_instance_id) {
    auto waiting = access::role_instance_writes::wait(db, *lane.role_instance_id, now);
    if (!waiting)
      return core::with_context(
          waiting.error(),
          fmt::format("Unable to mark role instance {} waiting for user response", *lane.role_instance_id));
  }
  TESSELLAR_TRY(move_task_to_user_review(db, lane.task_id, lane.lane_id, now));
  TESSELLAR_TRY(unit.commit());
  return true;
}

// Announces a hold after it is committed, so listeners that read the task find it already held. If
// the lane was not active, it returns false without a log line, notification or event.
core::Outcome<bool> hand_lane_to_user(const core::AppHandle& app, const Connection& db, const HeldLane& lane,
                                      std::string_view text) {
  auto held = TESSELLAR_TRY(hold_active_lane_for_user(db, lane, text));
  if (!held) return false;
  app.state().log("warn", "task.runtime.lane_held", fmt::format("Held task {} for the user: {}", lane.task_id, text));
  // The notification is an extra: if the task cannot be read or publishing fails, the hold stands
  // and the events below are still sent.
  if (auto task = tasks::get_task(db, lane.task_id))
    (void)mail::publish_task_attention_notification(app, db, *task, "awaiting_user_intervention", std::string(text));
  tasks::commands::emit_task_change(app, "task.runtime.lane_held", {lane.task_id});
  if (lane.session_id) tasks::commands::emit_session_change(app, "task.runtime.lane_held", *lane.session_id);
  return true;
}

// Returns at once and reports nothing to the caller; the hold runs later as a scheduler job. That
// keeps the hold's own transaction off the caller's connection, which may be in the middle of one.
void hold_stalled_lane_for_user(const core::AppHandle& app, const records::TaskLaneAssignment& assignment,
                                std::string reason) {
  // Filled by position: assignment, task, lane, session, role instance. Swapping two ids could
  // still compile, so the order must follow the fields of HeldLane.
  HeldLane lane{assignment.id, assignment.task_id, assignment.lane_id, assignment.session_id,
                assignment.role_instance_id};
  // The job holds its own copies of the handle, the lane's ids and the reason, so the caller's
  // assignment may be gone by the time it runs.
  app.state().scheduler().post([app, lane = std::move(lane), reason = std::move(reason)] {
    const std::string text = fmt::format("The lane's work could not be delivered to its worker: {}", reason);
    auto db = core::open_connection();
    // A connection that fails to open becomes the same kind of outcome as a failed hold, so one
    // branch logs both. A result of false, meaning the lane was no longer active, is not logged as
    // an error.
    auto held = db ? hand_lane_to_user(app, *db, lane, text) : core::Outcome<bool>(std::unexpected(db.error()));
    if (!held)
      app.state().log("error", "task.runtime.lane_held",
                      fmt::format("Unable to hand task {} to the user after its lane's work could not be delivered: {}",
                                  lane.task_id, held.error()));
  });
}

}  // namespace tessellar::lanes
