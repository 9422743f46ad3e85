/*
 * Turns the outcome string of a lane into database writes, in two separate halves. One half
 * settles the worker: role instance, agent queue entry and runtime state, session, then the
 * assignment itself. The other picks the task's next lane, assignee and status and writes them in
 * one update, after which worktree clean-up and dependency blocks are brought in line. The halves
 * do not call each other, so the caller runs both and passes the task as it was read before the
 * move. Nothing here begins a transaction: a caller that needs the writes to stand or fall
 * together must hold one around them.
 */
#include "lanes/lane_transitions.hpp"

#include <fmt/format.h>

#include "access/agent_queue.hpp"
#include "access/agents.hpp"
#include "agents_runtime/role_dispatch.hpp"
#include "core/app_state.hpp"
#include "core/sql.hpp"
#include "records/agents.hpp"
#include "records/tasks.hpp"
#include "records/workflows.hpp"
#include "sessions/session_lifecycle.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/assignment_writes.hpp"
#include "tasks/task_dependencies.hpp"
#include "tasks/task_views.hpp"
#include "tasks/task_worktree_cleanup.hpp"
#include "workflows/workflow_store.hpp"

namespace tessellar::lanes {

namespace {

// Lane, assignee and status change in one statement, so no reader sees a task in its new lane with
// the old assignee. An absent lane or assignee id clears the column rather than keeping its old
// value.
core::Outcome<void> write_task_lane(const Connection& db, std::string_view task_id,
                                    const std::optional<std::string>& lane_id, std::string_view assignee_type,
                                    const std::optional<std::string>& assignee_id, records::TaskStatus status,
                                    std::string_view time) {
  auto done =
      core::sql::write(db,
                       "UPDATE tasks SET current_lane_id = ?2, assignee_type = ?3, assignee_id = ?4, status = ?5, "
                       "updated_at = ?6 WHERE id = ?1",
                       task_id, lane_id, assignee_type, assignee_id, status, time);
  if (!done) return std::unexpected(done.error());
  return {};
}

// After a task's move: its worktree clean-up follows its new status, and its dependency block is settled. A task with
// something open in front of it is blocked in whatever lane it lands; a finished one moved back blocks its
// dependents again.
core::Outcome<void> settle_moved_task(const Connection& db, const records::TaskSummary& task,
                                      records::TaskStatus status, std::string_view time) {
  // `task` must be the summary read before the move: its status is the "from" side here and
  // `status` the "to" side. A summary reloaded after the write would show no change.
  TESSELLAR_TRY(tasks::sync_task_worktree_cleanup_state(db, task.id, task.status, status, time));
  auto ids = TESSELLAR_TRY(tasks::collect_task_refresh_ids(db, task.id));
  // Runs after the task's row is written, because it works from the stored statuses and may
  // replace the one just set.
  TESSELLAR_TRY(tasks::reconcile_dependency_statuses(db, ids, time));
  return {};
}

// A task moved into a lane waits there for its owner: in review for the user, ready for a worker.
records::TaskStatus lane_arrival_status(const records::WorkflowLane& lane) {
  return lane.assigned_entity_type == "user" ? records::TaskStatus::in_review : records::TaskStatus::ready;
}

template <class Cause>
std::unexpected<core::Failure> wrap(std::string_view text, std::string_view subject, const Cause& e) {
  // The pattern arrives as a parameter, so fmt cannot check it at compile time. Each caller's text
  // needs two placeholders, the subject first and the cause second.
  return core::failure(fmt::format(fmt::runtime(text), subject, e));
}

}  // namespace

core::Outcome<std::string> agent_runtime_project_id(const Connection& db, std::string_view agent_id,
                                                    std::string_view task_project_id) {
  // An agent that cannot be read ends the call with its error; the task's project is not used as a
  // guess.
  auto agent = TESSELLAR_TRY(access::get_agent(db, agent_id));
  if (agent.scope == "global") return std::string(access::global_agent_runtime_project_id);
  return std::string(task_project_id);
}

core::Outcome<std::optional<std::string>> worker_slug(const Connection& db, std::string_view worker_type,
                                                      const std::optional<std::string>& worker_id) {
  if (!worker_id) return std::optional<std::string>{};
  std::string_view query;
  if (worker_type == "agent") query = "SELECT slug FROM agents WHERE id = ?1";
  if (worker_type == "role") query = "SELECT slug FROM roles WHERE id = ?1";
  // A worker type other than agent or role has no table to look in, so its id is passed through
  // unchanged.
  if (query.empty()) return worker_id;
  auto slug = core::sql::read_text(db, query, *worker_id);
  if (!slug)
    return core::with_context(slug.error(), fmt::format("Unable to read the slug of {} {}", worker_type, *worker_id));
  return *slug ? *slug : worker_id;
}

records::LaneAssignmentStatus assignment_status_for_outcome(std::string_view outcome) {
  using enum records::LaneAssignmentStatus;
  // needs_user counts as completed because the worker's part is over, even though the task itself
  // goes on to wait for the user.
  if (outcome == "success" || outcome == "needs_user") return completed;
  if (outcome == "failure") return failed;
  return canceled;
}

// Puts the task in the given lane in review, with the user as assignee and no assignee id. Only
// the task's row is written; clean-up state and dependencies are not touched here.
core::Outcome<void> move_task_to_user_review(const Connection& db, std::string_view task_id, std::string_view lane_id,
                                             std::string_view time) {
  auto done =
      write_task_lane(db, task_id, std::string(lane_id), "user", std::nullopt, records::TaskStatus::in_review, time);
  if (!done) return wrap("Unable to move task {} to user review: {}", task_id, done.error().text);
  return {};
}

core::Outcome<void> move_task_to_specific_lane(const Connection& db, const records::TaskSummary& task,
                                               const records::WorkflowLane& lane, std::string_view time) {
  const auto status = lane_arrival_status(lane);
  auto done = write_task_lane(db, task.id, lane.id, lane.assigned_entity_type, lane.assigned_entity_id, status, time);
  if (!done)
    return core::with_context(done.error(),
                              fmt::format("Unable to move task {} to workflow lane {}", task.id, lane.id));
  return settle_moved_task(db, task, status, time);
}

core::Outcome<void> transition_task_after_completion(const Connection& db, const records::TaskSummary& task,
                                                     const records::WorkflowLane& lane, std::string_view outcome,
                                                     std::string_view time) {
  // The task keeps its current lane and the lane's configured transitions are not consulted. This
  // returns before the settling step at the end.
  if (outcome == "needs_user") {
    auto done =
        write_task_lane(db, task.id, task.current_lane_id, "user", std::nullopt, records::TaskStatus::in_review, time);
    if (!done) return wrap("Unable to move task {} to user intervention: {}", task.id, done.error().text);
    return {};
  }
  // Stays empty unless a lane transition fills it, so a task that ends or goes to the user without
  // a target lane leaves its current lane.
  std::optional<std::string> lane_id;
  std::string assignee_type = task.assignee_type;
  std::optional<std::string> assignee_id = task.assignee_id;
  using enum records::TaskStatus;
  records::TaskStatus status = task.status;
  bool lane_transition = false;
  std::optional<std::string> target;
  if (outcome == "success" || outcome == "failure") {
    const bool success = outcome == "success";
    const std::string& type = success ? lane.success_transition_type : lane.failure_transition_type;
    if (type == "lane") {
      lane_transition = true;
      target = success ? lane.success_target_lane_id : lane.failure_target_lane_id;
      status = ready;
    } else if (success && type == "end") {
      // "end" counts only for success. A failure whose transition type is "end" takes the branch
      // below and leaves the task blocked with the user.
      status = completed;
      assignee_type = "unassigned";
    } else {
      status = success ? in_review : blocked;
      assignee_type = "user";
    }
  } else {
    // Any other outcome, such as a canceled run, sends the task into the same lane again. It takes
    // the lookup below like a real move, so the lane must still be in the workflow and the
    // assignee is reset to the lane's own.
    lane_transition = true;
    target = lane.id;
  }
  if (lane_transition) {
    // A transition into a lane that is not there would strand the task on a lane id nothing can dispatch.
    if (!target)
      return core::failure(
          fmt::format("Lane {} has a {} transition to another lane but names no target lane; task {} stays in its lane",
                      lane.name, outcome, task.id));
    if (!task.workflow_id) return core::failure(fmt::format("Task {} has no workflow", task.id));
    auto workflow = TESSELLAR_TRY(workflows::get_workflow(db, *task.workflow_id));
    // Points into `workflow.lanes`, so `workflow` must outlive the copies made from it below.
    const records::WorkflowLane* found = nullptr;
    for (const auto& candidate : workflow.lanes)
      if (candidate.id == *target) found = &candidate;
    if (!found)
      return core::failure(
          core::FailureCode::not_found,
          fmt::format("Transition target lane {} does not exist in workflow {}; task {} stays in its lane", *target,
                      *task.workflow_id, task.id));
    lane_id = found->id;
    assignee_type = found->assigned_entity_type;
    assignee_id = found->assigned_entity_id;
    // Replaces the ready set above. For example, success with a target lane assigned to the user
    // first gives ready, then in_review here; a role's lane stays ready.
    status = lane_arrival_status(*found);
  }
  if (auto done = write_task_lane(db, task.id, lane_id, assignee_type, assignee_id, status, time); !done)
    return wrap("Unable to update task {} after lane completion: {}", task.id, done.error().text);
  return settle_moved_task(db, task, status, time);
}

// Each step that returns an error stops the ones after it, so the assignment is closed last, once
// the worker's own records are settled.
core::Outcome<void> finalize_worker_assignment(const core::AppHandle& app, const Connection& db,
                                               const std::filesystem::path& runtime_root,
                                               const std::filesystem::path& sessions_dir, std::string_view project_id,
                                               const records::TaskLaneAssignment& assignment, std::string_view outcome,
                                               const std::optional<std::string>& notes, std::string_view time) {
  // Only "failure" counts against the worker. With a canceled outcome the role instance is
  // released as a success and the agent goes idle, while the assignment is still recorded as
  // canceled.
  const bool failed = outcome == "failure";
  if (assignment.role_instance_id) {
    TESSELLAR_TRY(agents_runtime::release_role_instance(app.state(), db, runtime_root, sessions_dir,
                                                        *assignment.role_instance_id, failed ? "failure" : "success",
                                                        failed ? notes : std::nullopt));
  }
  if (assignment.worker_type == "agent" && assignment.worker_id) {
    auto state_project = TESSELLAR_TRY(agent_runtime_project_id(db, *assignment.worker_id, project_id));
    auto state = TESSELLAR_TRY(access::get_agent_runtime_state_for_project(db, state_project, *assignment.worker_id));
    // An agent without a runtime state row for this project has no queue entry to settle and no
    // state to update, so the assignment is simply closed.
    if (state) {
      // The entry is taken from the state as read, before the update below rewrites that state.
      if (const auto& entry = state->current_queue_entry_id) {
        auto marked = failed ? access::mark_agent_queue_entry_failed(db, *entry)
                             : access::mark_agent_queue_entry_completed(db, *entry);
        if (!marked) return std::unexpected(std::move(marked.error()));
      }
      // The assignment's directory is the lane's (the task's workspace or worktree): the agent keeps its own.
      TESSELLAR_TRY(access::update_agent_runtime_dispatch_state_for_project(
          db, state_project, *assignment.worker_id, failed ? "needs_attention" : "idle", assignment.session_id,
          std::nullopt, std::nullopt, failed ? notes : std::nullopt));
    }
  }
  // Best effort: a session that fails to close does not keep the assignment open.
  if (assignment.session_id)
    (void)sessions::close_active_assignment_session(db, *assignment.session_id, std::string(project_id), false);
  const auto closed = assignment_status_for_outcome(outcome);
  // Cancelling has its own write, which takes the notes; completed and failed go through the close
  // below, which is also given the status the assignment was read with.
  if (closed == records::LaneAssignmentStatus::canceled) {
    TESSELLAR_TRY(tasks::assignment_writes::cancel(db, assignment.id, {notes, std::nullopt, false}, time));
    return {};
  }
  return tasks::assignment_writes::close(db, assignment.id, assignment.status, closed, time);
}

std::string task_transition_event_reason(std::string_view outcome, const records::TaskDetail& task_after) {
  // The awaiting reasons need both the status of the task's active assignment and the matching
  // outcome. An assignment awaiting approval after a failure still reports the plain failure
  // reason.
  if (const auto& active = task_after.active_lane_assignment) {
    if (active->status == records::LaneAssignmentStatus::awaiting_user_intervention && outcome == "needs_user")
      return "task.transition.awaiting_user_intervention";
    if (active->status == records::LaneAssignmentStatus::awaiting_user_approval && outcome == "success")
      return "task.transition.awaiting_user_approval";
  }
  if (outcome == "success") return "task.transition.success";
  if (outcome == "failure") return "task.transition.failure";
  if (outcome == "needs_user") return "task.transition.needs_user";
  return "task.transition.updated";
}

std::optional<std::string> transitioned_assignment_session_to_retire(
    const std::optional<records::TaskLaneAssignment>& previous, const records::TaskDetail& task_after) {
  // Only a role's session is offered for retiring; an agent's is left alone.
  if (!previous || previous->worker_type != "role" || !previous->session_id) return std::nullopt;
  // The session is kept while the task's active assignment uses the same one in a working status.
  // If that assignment has another session or is not in a working status, the previous session is
  // returned.
  if (const auto& active = task_after.active_lane_assignment)
    if (active->session_id == previous->session_id &&
        records::lane_assignment_status_in(active->status, records::working_lane_assignment_statuses))
      return std::nullopt;
  return previous->session_id;
}

}  // namespace tessellar::lanes
