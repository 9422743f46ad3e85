/*
 * Moves a task into a chosen lane or approves its review, then carries the result through one
 * shared chain. The change comes first, and a failed one returns before anything is announced.
 * After it follow_up_dispatch may start the next work, the control event, audit entry and log line
 * are written, clients are told which tasks changed, and the session of the earlier assignment is
 * retired. The assignment found before the change is carried along for that last step. An Answer
 * collects what the caller gets back.
 */
#include "lanes/lane_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "access/command_authorization.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/ids.hpp"
#include "core/record_lookups.hpp"
#include "core/sql.hpp"
#include "core/text.hpp"
#include "json/record.hpp"
#include "lanes/assignment_runs.hpp"
#include "lanes/assignment_runtime.hpp"
#include "lanes/auto_dispatch.hpp"
#include "lanes/blocked_tasks.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_command_steps.hpp"
#include "lanes/lane_completion.hpp"
#include "lanes/lane_controls.hpp"
#include "lanes/lane_dispatch.hpp"
#include "lanes/lane_relane.hpp"
#include "lanes/lane_transitions.hpp"
#include "lanes/task_whips.hpp"
#include "live/session_runtime.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/pi_setup.hpp"
#include "pi/session_contexts.hpp"
#include "platform/scheduler.hpp"
#include "platform/utf8.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/comments.hpp"
#include "tasks/task_command_frame.hpp"
#include "tasks/task_lane_history.hpp"
#include "tasks/task_lookup.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::lanes::commands {

// Opens a connection for this one call and hands over to reassign_task_to_lane_on. A caller that
// already holds a connection uses that variant directly.
Result<TaskLaneCommandResult> reassign_task_to_lane(const core::AppHandle& app, std::string_view task_id,
                                                    std::string_view lane_id, const std::optional<std::string>& notes,
                                                    const Actor& actor) {
  return on_own_connection(app.state(), "task.transition.relane.failed", task_id, [&](const Connection& db) {
    return reassign_task_to_lane_on(app, db, task_id, lane_id, notes, actor);
  });
}

Result<TaskLaneCommandResult> reassign_task_to_lane_on(const core::AppHandle& app, const Connection& db,
                                                       std::string_view task_id, std::string_view lane_id,
                                                       const std::optional<std::string>& notes, const Actor& actor) {
  auto& state = app.state();
  return logged(state, "task.transition.relane.failed", task_id, [&]() -> Result<TaskLaneCommandResult> {
    // The move reads the task's lane state in its own unit: only the project's directories are needed before it.
    auto project_id = TESSELLAR_TRY(core::project_of_task(db, task_id));
    // A task without a project ends here, before any permission check or directory lookup.
    if (!project_id) return core::failure(core::FailureCode::not_found, fmt::format("Task {} was not found", task_id));
    // An operator may use any lane. Every other actor must be allowed to put tasks into this lane
    // of the task's present workflow, and that is settled before the move, so a refused actor
    // changes nothing.
    if (!access::acts_as_operator(actor)) {
      auto workflow =
          TESSELLAR_TRY(core::sql::read_text(db, "SELECT workflow_id FROM tasks WHERE id = ?1", std::string(task_id)));
      TESSELLAR_TRY(access::require_can_put_task_in_lane(state, db, actor, workflow, std::string(lane_id),
                                                         "reassign_task_to_lane", task_id));
    }
    auto project = TESSELLAR_TRY(pi::session_context_for_project_id(db, *project_id));
    // The request must carry an actor, so a call without one goes through as the desktop user.
    // Note that the later steps still receive the actor exactly as it was passed in.
    auto relaned = reassign_task_to_lane_with_app(
        db, project.project_runtime_root, project.sessions_dir, app,
        RelaneRequest{std::string(task_id), std::string(lane_id), notes,
                      actor ? actor : Actor{records::AuthorizationContext::desktop_user()}});
    // Returning here keeps a failed move out of the domain events, the audit and the change
    // notices.
    if (!relaned) return std::unexpected(relaned.error());
    // Both references point into relaned, which lives until the lambda returns. The earlier
    // assignment comes from the move's own read, so it cannot differ from what the move acted on.
    const auto& before = relaned->before;
    const TaskDetail& moved = relaned->task;
    Answer answer(app, "reassign_task_to_lane", task_id);
    bool touched = false;
    auto ids = follow_up_dispatch(app, db, moved, "Skipped auto-dispatch after re-laning task {} because {}",
                                  "task.transition.relane", answer, actor, touched);
    // The moved task goes in front, so the change notice names it even when no dispatch followed:
    // an empty list becomes {task}, and {b} becomes {task, b}.
    ids.insert(ids.begin(), std::string(task_id));
    // laneId is the lane the task has after the move, while targetLaneId is the lane that was
    // asked for. The remaining fields also describe the moved task, not the one found before.
    frame::record_task_domain_event(db, "task.relaned", moved,
                                    json::JsonValue(nlohmann::json{{"taskId", moved.id},
                                                                   {"status", moved.status},
                                                                   {"workflowId", optional_text(moved.workflow_id)},
                                                                   {"laneId", optional_text(moved.current_lane_id)},
                                                                   {"targetLaneId", lane_id}}));
    audit(state, "reassign_task_to_lane", actor, task_id);
    state.log("info", "task.transition.relane", fmt::format("Re-laned task {} to lane {}", task_id, lane_id));
    frame::emit_task_change(app, "task.transition.relane", ids);
    // Needs both sides of the move: the assignment that held the task before and the task as it
    // stands now.
    retire_session(app, before, moved, "task.transition.relane", actor);
    return answer.finish(db);
  });
}

namespace {

// Review is someone else's: the worker that did the lane does not sign it off.
Result<void> own_lane_refusal(std::string_view task_id, const std::optional<TaskLaneAssignment>& current,
                              const Actor& actor) {
  // The message reads current->lane_id, so this relies on worker_of being true only when there is
  // a current assignment.
  if (worker_of(current, actor))
    return core::failure(core::FailureCode::invalid, fmt::format("Task {} lane {} cannot be approved by its own worker",
                                                                 task_id, current->lane_id));
  return {};
}

}  // namespace

// The same refusal for callers that have not loaded the task. approve does not use it, because it
// already has the assignment from the context loaded in its transaction.
Result<void> refuse_own_lane_approval(const Connection& db, std::string_view task_id, const Actor& actor) {
  auto current = TESSELLAR_TRY(current_assignment(db, task_id));
  return own_lane_refusal(task_id, current, actor);
}

namespace {

// Shared by the app and Telegram doors. The door changes only the skip message and the name of the
// final change notice; the rules and the order of steps are the same.
Result<TaskLaneCommandResult> approve(const core::AppHandle& app, const Connection& db, std::string_view task_id,
                                      const Actor& actor, ReviewDoor door) {
  auto& state = app.state();
  const bool telegram = door == ReviewDoor::telegram;
  // Declared outside the transaction because the event, the archive notice and the retiring of the
  // session need it after the approval.
  std::optional<TaskLaneAssignment> before;
  // The load, the own-worker check and the approval share one transaction, so the check is made on
  // the same assignment the approval then acts on. A refusal returns before approve_task_review is
  // called.
  auto approved = in_transaction(db, [&]() -> Result<TaskDetail> {
    auto c = TESSELLAR_TRY(load_context(db, task_id));
    before = tasks::stored_current_assignment(c.task);
    TESSELLAR_TRY(own_lane_refusal(task_id, before, actor));
    return lanes::approve_task_review(db, control_context(app, c), c.task);
  });
  if (!approved) return std::unexpected(approved.error());
  Answer answer(app, "approve_task_review", task_id);
  bool touched = false;
  // Runs after the approval's transaction has ended, so its result does not decide whether the
  // approval stands.
  auto dispatched = follow_up_dispatch(app, db, *approved,
                                       telegram ? "Skipped auto-dispatch after Telegram approval for task {} because {}"
                                                : "Skipped auto-dispatch after approving task {} because {}",
                                       "task.transition.next_assignment", answer, actor, touched);
  // Both changes name the same rows, so a client that reads again on either misses none.
  const auto changed = transition_change_ids(db, *approved, dispatched, answer);
  // Sent only when the dispatch reported tasks; the approval notice further down is sent either
  // way.
  if (!dispatched.empty()) frame::emit_task_change(app, "task.transition.auto_dispatch", changed);
  // Read again after the dispatch, so the event and the answer show the task with its follow-up
  // work. If this read fails, the event is left out but the audit, log and notices still go ahead,
  // and the failed read is passed to answer_with.
  auto after = tasks::get_task(db, task_id);
  if (after) record_control_event(db, "task.review_approved", *after, before, "approve_task_review", actor);
  audit(state, "approve_task_review", actor, task_id);
  state.log("info", "task.review.approved", fmt::format("Approved task review for task {}", task_id));
  frame::emit_task_change(app, telegram ? "task.transition.approved_success" : "task.review.approved", changed);
  // Compares the assignment from before with the approved task; without a session to archive, no
  // session notice is sent.
  if (auto archived = session_to_archive(before, *approved))
    frame::emit_session_change(app, "task.review.approved.archive", *archived);
  retire_session(app, before, *approved, "task.review.approved", actor);
  return answer_with(answer, db, after);
}

}  // namespace

Result<TaskLaneCommandResult> approve_task_review(const core::AppHandle& app, std::string_view task_id,
                                                  const Actor& actor) {
  return approve_task_review_through(app, task_id, actor, ReviewDoor::app);
}

// Works on the caller's connection, on which approve begins its own transaction.
Result<TaskLaneCommandResult> approve_task_review_on(const core::AppHandle& app, const Connection& db,
                                                     std::string_view task_id, const Actor& actor) {
  return approve(app, db, task_id, actor, ReviewDoor::app);
}

// The connection is opened here and lasts for the whole call. If it cannot be opened, the error
// returns before the task is read.
Result<TaskLaneCommandResult> approve_task_review_through(const core::AppHandle& app, std::string_view task_id,
                                                          const Actor& actor, ReviewDoor door) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return approve(app, db, task_id, actor, door);
}

}  // namespace tessellar::lanes::commands
