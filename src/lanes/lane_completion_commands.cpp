/*
 * Ends a task's lane for a caller, or for a worker whose run failed, and carries the result
 * outward. The completion is written first; the next dispatch, the domain event, the log line, the
 * change signals and the retirement of the old session then follow from what it answered. Event
 * topics and signal reasons are chosen from the task as it stands after the follow-up dispatch, so
 * the order of the steps matters. A failed run takes the same road as a worker's own report,
 * acting in the worker's name.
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

namespace {

// Success alone does not settle the topic: with the task now completed it is task.completed, with
// any other status task.transition_success. An outcome that is neither success nor failure falls
// through to the user intervention topic.
std::string completion_topic(std::string_view outcome, const TaskDetail& after) {
  if (outcome == "success")
    return after.status == records::TaskStatus::completed ? "task.completed" : "task.transition_success";
  if (outcome == "failure") return "task.failed";
  return "task.user_intervention_requested";
}

// Reads the assignment status after the completion, so a success that now waits for the user's
// approval is told apart from one that simply went through. Here needs_user is matched by name,
// and an unknown outcome gets the neutral task.transition.updated.
std::string completion_reason(std::string_view outcome, const TaskDetail& after) {
  const auto review = after.active_lane_assignment_status;
  if (outcome == "success")
    return review == records::LaneAssignmentStatus::awaiting_user_approval ? "task.transition.awaiting_user_approval"
                                                                           : "task.transition.success";
  if (outcome == "failure") return "task.transition.failure";
  if (outcome == "needs_user")
    return review == records::LaneAssignmentStatus::awaiting_user_intervention
               ? "task.transition.awaiting_user_intervention"
               : "task.transition.needs_user";
  return "task.transition.updated";
}

}  // namespace

Result<TaskLaneCommandResult> complete_lane_command(const core::AppHandle& app, std::string_view task_id,
                                                    const LaneCompletionArgs& args, const Actor& actor) {
  // The failure topic carries the outcome: needs_user gives task.transition.needs_user.failed. The
  // inner command builds the same topic again because it can also be called directly, as the
  // failed run does.
  return on_own_connection(
      app.state(), fmt::format("task.transition.{}.failed", args.outcome), task_id,
      [&](const Connection& db) { return complete_lane_command_on(app, db, task_id, args, actor); });
}

Result<TaskLaneCommandResult> complete_lane_command_on(const core::AppHandle& app, const Connection& db,
                                                       std::string_view task_id, const LaneCompletionArgs& args,
                                                       const Actor& actor) {
  auto& state = app.state();
  return logged(
      state, fmt::format("task.transition.{}.failed", args.outcome), task_id, [&]() -> Result<TaskLaneCommandResult> {
        // A report without its flag is refused once the task is known to exist, before anything changes.
        if (!args.actually && (args.outcome == "failure" || args.outcome == "needs_user")) {
          auto exists = TESSELLAR_TRY(tasks::task_exists(db, task_id));
          if (!exists)
            return core::failure(core::FailureCode::not_found, fmt::format("Task {} was not found", task_id));
          // Both outcomes share the one field, actually, so the text has to name the flag as the
          // caller's own tool knows it. Success does not need the flag and passes this check
          // without it.
          return core::failure(core::FailureCode::invalid,
                               args.outcome == "failure" ? "actuallyFailed is required for complete_lane_as_failure"
                                                         : "actuallyBlocked is required for request_user_intervention");
        }
        // Filled by position, so the order must follow the struct's fields; notes and
        // calling_session_id have the same type there, and swapping them would still compile. The
        // completion requires an actor, so a missing one becomes the desktop user.
        LaneCompletionRequest request{std::string(task_id),
                                      args.outcome,
                                      args.summary,
                                      args.actually,
                                      args.notes,
                                      args.calling_session_id,
                                      actor ? actor : Actor{records::AuthorizationContext::desktop_user()}};
        request.run_failed = args.run_failed;
        // The command's one unit of work: the completion reads the lane state once in its write unit and answers what
        // it found; the full detail is read once, at the end.
        auto done = TESSELLAR_TRY(complete_lane(db, request, app));
        // A reference into done that stays good to the end: the moves below take done.task only,
        // never this member.
        const auto& before = done.before;
        Answer answer(app, "complete_lane", task_id);
        for (const auto& w : done.warnings) answer.follow_on_failed("closing the worker session", w);
        // The worker goes on in the same lane, so this road returns before the dispatch, the
        // domain event and the retirement of a session that is still in use.
        if (!done.lane_closed) {
          state.log("info", "task.transition.continue_working",
                    fmt::format("Kept task lane {} in progress after {} requested continue-working guidance", task_id,
                                args.outcome));
          frame::emit_task_change(app, "task.transition.continue_working", {std::string(task_id)});
          return answer.finish(std::move(done.task));
        }
        bool touched = false;
        // Runs before the event and the signals are built, so that they describe the task with its
        // next assignment when one was made.
        auto ids =
            follow_up_dispatch(app, db, done.task, "Skipped auto-dispatch after transitioning task {} because {}",
                               "task.transition.next_assignment", answer, actor, touched);
        // The completion's read after its write stands for the answer unless a follow-on changed the task since.
        core::Outcome<TaskDetail> after = core::failure(std::string());
        // The failure that after starts with is a placeholder; one of these two branches always
        // replaces it.
        if (touched)
          after = tasks::get_task(db, task_id);
        else
          after = std::move(done.task);
        // If the second read failed, the event and signals fall back to the task as the completion
        // left it. done.task still holds its value then, because it is moved out only in the
        // branch that does not read again, and there after holds the task.
        const TaskDetail& shown = after ? *after : done.task;
        nlohmann::json payload = {{"taskId", shown.id},
                                  {"status", shown.status},
                                  {"workflowId", optional_text(shown.workflow_id)},
                                  {"laneId", optional_text(shown.current_lane_id)},
                                  {"outcome", args.outcome},
                                  {"summary", args.summary},
                                  {"notes", optional_text(args.notes)}};
        add_actor(payload, actor);
        frame::record_task_domain_event(db, completion_topic(args.outcome, shown), shown,
                                        json::JsonValue(std::move(payload)));
        state.log("info", "task.transition",
                  fmt::format("Completed task lane {} with outcome {}", task_id, args.outcome));
        const auto changed = transition_change_ids(db, shown, ids, answer);
        frame::emit_task_change(app, completion_reason(args.outcome, shown), changed);
        // Both this check and the retirement compare the assignment found before the completion
        // with the task as it stands now, since by this point the task may carry the next lane's
        // assignment and no longer name the old session.
        if (auto archived = session_to_archive(before, shown))
          frame::emit_session_change(app, fmt::format("task.transition.{}.archive", args.outcome), *archived);
        retire_session(app, before, shown, fmt::format("task.transition.{}", args.outcome), actor);
        return answer_with(answer, db, after);
      });
}

namespace {

// The lane summary of a failed run: the error, cut on a character boundary to fit a summary's 500 characters.
std::string failed_run_summary(std::string_view error) {
  // The prefix is 25 plain ASCII characters, so its byte size equals its character count and 475
  // characters remain for the error: one of 600 characters is cut to 475, one of 100 is kept
  // whole.
  std::string summary = "The worker's run failed: ";
  const std::string_view text = core::trim_white_space(error);
  summary += text.substr(0, platform::code_point_offset(text, 500 - summary.size()));
  return summary;
}

}  // namespace

// Returns nothing to its caller: a connection, lookup or completion that fails is only logged as a
// warning.
void fail_lane_of_failed_run(const core::AppHandle& app, std::string_view session_id, std::string_view error) {
  auto& state = app.state();
  std::optional<TaskLaneAssignment> active;
  auto db = core::open_connection();
  if (!db) return state.log("warn", "task.transition.run_failed", db.error().text);
  {
    auto found = tasks::assignment_reads::get_active_assignment_for_session(*db, session_id);
    if (!found) return state.log("warn", "task.transition.run_failed", found.error().text);
    // A session without an assignment is left alone, and so is one whose lane is paused or waiting
    // for the user: only a lane still being worked is failed by its run.
    if (!*found || (*found)->status != records::LaneAssignmentStatus::active) return;
    active = std::move(**found);
  }
  // The lane is closed in the worker's name, which it owns.
  Actor actor;
  // The agent is tried first, then the role instance. With neither there is no owner to act as,
  // and the lane is left as it is.
  if (active->worker_type == "agent" && active->worker_id)
    actor = records::AuthorizationContext{"agent", *active->worker_id};
  else if (active->role_instance_id)
    actor = records::AuthorizationContext{"role_instance", *active->role_instance_id};
  else
    return;
  // The first true is the flag a failure report must carry, without which the command would refuse
  // it; the last one marks the run as failed. The notes keep the whole error, which the summary
  // may have cut.
  LaneCompletionArgs args{"failure",          failed_run_summary(error), true,
                          std::string(error), std::string(session_id),   true};
  // The completion reads the lane state again in its own write unit, so a lane that changed since
  // the lookup above is judged by its newer state.
  auto done = complete_lane_command_on(app, *db, active->task_id, args, actor);
  if (!done)
    return state.log("warn", "task.transition.run_failed",
                     fmt::format("Unable to close task lane {} of task {} after its worker's run failed: {}",
                                 active->lane_id, active->task_id, done.error()));
  state.log("info", "task.transition.run_failed",
            fmt::format("Closed task lane {} of task {} as failed after its worker's run failed: {}", active->lane_id,
                        active->task_id, error));
}

}  // namespace tessellar::lanes::commands
