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

// The answer's JSON is written here once, for every door.
TESSELLAR_JSON_RECORD(tessellar::lanes::commands::TaskLaneCommandResult);

namespace tessellar::lanes::commands {

std::string lane_continuation_message() {
  return "The user has requested more work be done on this lane.\n\nReload the latest task context, comments, and "
         "mail before continuing so you are working from current Tessellar state.\n\nContinue the lane using the "
         "same session and finish by calling the appropriate Tessellar completion tool when the work is actually "
         "done.";
}

std::string manual_whip_message(std::string_view task_id) {
  return task_whip_message(task_id);
}

namespace {

Result<TaskLaneCommandResult> dispatch_ready_task_lane(const core::AppHandle& app, const Connection& db,
                                                       std::string_view task_id, const Actor& actor);

// A dispatch is refused before anything is read while Pi cannot serve a worker.
Result<void> require_pi_serves(core::AppState& state) {
  if (auto health = sync_pi_health(state); !health)
    return core::with_context(health.error(), "Unable to dispatch task lane because PI is unavailable");
  if (auto setup = pi::require_pi_setup_ready(); !setup)
    return core::with_context(setup.error(), "Unable to dispatch task lane because Pi setup is incomplete");
  return {};
}

}  // namespace

Result<TaskLaneCommandResult> dispatch_task_lane(const core::AppHandle& app, std::string_view task_id,
                                                 const Actor& actor) {
  TESSELLAR_TRY(require_pi_serves(app.state()));
  auto db = TESSELLAR_TRY(core::open_connection());
  return dispatch_ready_task_lane(app, db, task_id, actor);
}

Result<TaskLaneCommandResult> dispatch_task_lane_on(const core::AppHandle& app, const Connection& db,
                                                    std::string_view task_id, const Actor& actor) {
  TESSELLAR_TRY(require_pi_serves(app.state()));
  return dispatch_ready_task_lane(app, db, task_id, actor);
}

namespace {

// The dispatch once Pi is known to serve.
Result<TaskLaneCommandResult> dispatch_ready_task_lane(const core::AppHandle& app, const Connection& db,
                                                       std::string_view task_id, const Actor& actor) {
  auto& state = app.state();
  // The dispatch reads the task's lane state and the project's directories once, in its own unit.
  auto dispatched = TESSELLAR_TRY(dispatch_task_lane_starting_pi(db, task_id, app));
  Answer answer(app, "dispatch_task_lane", task_id);
  for (const auto& w : dispatched.warnings) answer.follow_on_failed("preparing the worker session", w);
  const auto& a = dispatched.assignment;
  const bool queued = a.worker_type == "agent" && a.status == records::LaneAssignmentStatus::queued;
  if (queued) {
    (void)core::request_dispatcher_check(state, "task.dispatch.agent_busy_queued");
  } else if (!dispatched.created) {
    // The lane's work was handed out already (the dispatcher's own dispatch may have won the race): whoever made
    // the assignment started it, and a second prompt would run the lane twice.
    state.log(
        "info", "task.dispatch.already_running",
        fmt::format("Task {} already has lane assignment {}; its work was started when it was made.", task_id, a.id));
  } else if (auto started = start_assignment_run(app, db, dispatched.sessions_dir, a); !started) {
    // A worker that did not start is the dispatch's own failure, not a follow-on of it: the lane stays handed out
    // (the dispatcher and a retry find the assignment), and nothing announces a dispatch that did not happen.
    if (started.error().code != core::FailureCode::busy) return std::unexpected(started.error());
    state.log("info", "task.dispatch.already_running",
              fmt::format("Task {} worker session {} was already processing a message immediately after dispatch; "
                          "treating dispatch as successful.",
                          task_id, a.session_id.value_or("<none>")));
  }
  auto after = tasks::get_task(db, task_id);
  const auto session =
      after && after->active_lane_assignment ? after->active_lane_assignment->session_id : std::optional<std::string>{};
  if (session) frame::emit_session_change(app, "task.dispatch", *session);
  state.log("info", "task.dispatch",
            fmt::format("Dispatched task lane for task {}{}", task_id,
                        queued ? " (queued until agent session is free)" : ""));
  if (after) {
    nlohmann::json payload = {{"taskId", task_id},
                              {"assignmentId", a.id},
                              {"laneId", a.lane_id},
                              {"sessionId", optional_text(session)},
                              {"queuedUntilAgentFree", queued}};
    add_actor(payload, actor);
    frame::record_task_domain_event(db, "task.dispatched", *after, json::JsonValue(std::move(payload)));
  }
  frame::emit_task_change(app, "task.dispatch", {std::string(task_id)});
  return answer_with(answer, db, after);
}

}  // namespace

}  // namespace tessellar::lanes::commands
