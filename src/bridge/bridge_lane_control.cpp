// Moving a task through its workflow on a worker's word: dispatch, the three completions, a move to another lane,
// and pause, resume, stop, approval and "needs work". Each acts as the bound actor (the lane runtime checks that it
// owns what it completes; it may not approve its own lane), and once the lane logic has committed, the answer is
// that change: starting the next worker, retiring the previous session and the events run afterwards, and a step
// that fails is logged and listed under `followOnWarnings`. The worker that called is usually still in its turn, so
// its session is retired (or stopped) only once that run has ended.
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/bridge_arms.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "lanes/assignment_runs.hpp"
#include "lanes/assignment_runtime.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_completion.hpp"
#include "lanes/lane_controls.hpp"
#include "lanes/lane_dispatch.hpp"
#include "lanes/lane_relane.hpp"
#include "lanes/lane_transitions.hpp"
#include "live/session_runtime.hpp"
#include "live/timers.hpp"
#include "pi/session_contexts.hpp"
#include "records/lanes.hpp"
#include "records/tasks.hpp"
#include "tasks/task_command_frame.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::bridge {

namespace {

using Call = const BridgeCall&;
using namespace std::chrono_literals;

constexpr std::string_view start_target = "tool.bridge.assignment_start";
// A run that never ends must not keep a retirement waiting for ever.
constexpr auto retire_poll = 250ms;
constexpr int retire_max_polls = 4 * 60 * 30;

// What a worker is told when its paused or sent-back lane goes on.
constexpr std::string_view continue_text =
    "Your task lane was resumed. Continue the work of this lane from where you left off.";

std::expected<pi::SessionContext, std::string> session_context_for_task_id(std::string_view task_id) {
  auto db = core::open_connection();
  if (!db) return std::unexpected(db.error());
  auto task = tasks::get_task(*db, task_id);
  if (!task) return std::unexpected(task.error());
  return pi::session_context_for_project_id(task->project_id);
}

// `then` once the session has no run going (or has no runtime), checked every quarter second.
void after_run_ends(const core::AppHandle& app, std::string session_id, std::function<void()> then, int polls = 0) {
  live::run_after(retire_poll, [&app, session_id = std::move(session_id), then = std::move(then), polls]() mutable {
    auto runtime = live::maybe_runtime(app.state(), session_id);
    if (runtime && runtime->is_busy() && polls < retire_max_polls) {
      after_run_ends(app, std::move(session_id), std::move(then), polls + 1);
      return;
    }
    then();
  });
}

void retire_after_run(const core::AppHandle& app, const std::string& session_id, std::string reason) {
  after_run_ends(app, session_id, [&app, session_id, reason = std::move(reason)] {
    live::schedule_session_retirement(app, session_id, 0ms, reason);
  });
}

void retire_previous_session(const core::AppHandle* app, const std::optional<records::TaskLaneAssignment>& previous,
                             const records::TaskDetail& task, std::string_view reason) {
  if (!app) return;
  if (auto session = lanes::transitioned_assignment_session_to_retire(previous, task)) {
    retire_after_run(*app, *session, std::string(reason));
  }
}

// The lane's worker and the dependants the dispatcher looks at, on a thread of its own so the caller is answered
// first. Without the handle nothing can be started; that is the answer's warning.
void start_next_work(const core::AppHandle* app, const pi::SessionContext& context, const records::TaskDetail& task,
                     std::string_view reason, std::vector<std::string>& warnings) {
  // Only a task waiting in a worker's lane is dispatched: a user lane or a finished task is left as it is.
  const bool dispatch = task.status == "ready";
  if (!app) {
    if (dispatch) warnings.emplace_back("Bridge app handle is not attached");
    return;
  }
  std::thread([app, context, task_id = task.id, dispatch, reason = std::string(reason)] {
    auto& state = app->state();
    if (auto db = core::open_connection(); db && dispatch) {
      {
        auto dispatched =
            lanes::dispatch_and_start_task_lane(*db, *app, context.project_runtime_root, context.sessions_dir, task_id);
        if (!dispatched) {
          state.log("debug", start_target, fmt::format("No next assignment for task {}: {}", task_id, dispatched.error()));
        } else {
          for (const auto& warning : dispatched->warnings) {
            state.log("error", start_target,
                      fmt::format("Unable to start assignment {} for task {}: {}", dispatched->assignment.id, task_id,
                                  warning));
          }
          if (dispatched->created && dispatched->assignment.session_id) {
            (void)core::emit_session_change(*app, "task.transition.next_assignment",
                                            {*dispatched->assignment.session_id});
          }
        }
      }
    }
    tasks::commands::request_dispatcher_check_after_task_change(*app, state, reason, {task_id});
  }).detach();
}

struct LaneCall {
  std::string task_id;
  pi::SessionContext context;
  core::sqlite::Connection db;
  std::optional<records::TaskLaneAssignment> previous;
};

std::expected<LaneCall, std::string> lane_call(std::string task_id) {
  auto context = session_context_for_task_id(task_id);
  if (!context) return std::unexpected(context.error());
  auto db = core::open_connection();
  if (!db) return std::unexpected(db.error());
  auto previous = lanes::get_current_lane_assignment(*db, task_id);
  if (!previous) return std::unexpected(previous.error());
  return LaneCall{std::move(task_id), std::move(*context), std::move(*db), std::move(*previous)};
}

BridgeResult dispatch_task_lane(Call call) {
  auto task_id = require_string(call.payload, "taskId");
  if (!task_id) return std::unexpected(task_id.error());
  if (auto allowed = check_permission(call, "tasks.transition"); !allowed) return std::unexpected(allowed.error());
  auto lane = lane_call(*task_id);
  if (!lane) return std::unexpected(lane.error());
  auto dispatched = lanes::dispatch_task_lane_in_transaction(lane->db, lane->context.project_runtime_root,
                                                             lane->context.sessions_dir, *task_id, nullptr);
  if (!dispatched) return std::unexpected(dispatched.error());
  auto warnings = dispatched->warnings;
  if (dispatched->created) {
    if (auto started = call.bridge.start_assignment_async(lane->context.sessions_dir, dispatched->assignment);
        !started) {
      warnings.push_back(started.error());
    }
  }
  return answer_with_follow_ons(dispatched->assignment, warnings, "task dispatch assignment");
}

struct CompletionKind {
  std::string_view name;
  std::string_view outcome;
  std::optional<std::string_view> flag;
  std::string_view closed_words;
};

// The transition's domain event, topic the transition's reason, naming the acting worker.
void record_transition_event(const core::sqlite::Connection& db, std::string_view reason,
                             const records::TaskDetail& task, const std::optional<records::TaskLaneAssignment>& before,
                             std::string_view outcome, std::string_view summary,
                             const std::optional<std::string>& notes, const records::AuthorizationContext& actor) {
  nlohmann::json payload = {{"taskId", task.id},
                            {"status", task.status},
                            {"workflowId", task.workflow_id ? nlohmann::json(*task.workflow_id) : nlohmann::json()},
                            {"laneId", before ? nlohmann::json(before->lane_id) : nlohmann::json()},
                            {"outcome", outcome},
                            {"summary", summary},
                            {"notes", notes ? nlohmann::json(*notes) : nlohmann::json()}};
  payload["onBehalfOfUser"] = actor.actor_type == "user";
  if (actor.actor_type != "user") payload["actor"] = {{"actorType", actor.actor_type}, {"actorId", actor.actor_id}};
  tasks::commands::record_task_domain_event(db, reason, task, json::JsonValue(std::move(payload)));
}

BridgeCommand completion_command(CompletionKind kind) {
  return {kind.name, [kind](Call call) -> BridgeResult {
            auto task_id = require_string(call.payload, "taskId");
            if (!task_id) return std::unexpected(task_id.error());
            auto summary = require_string(call.payload, "summary");
            if (!summary) return std::unexpected(summary.error());
            std::optional<bool> actually;
            if (kind.flag) {
              auto flag = require_bool(call.payload, *kind.flag);
              if (!flag) return std::unexpected(flag.error());
              actually = *flag;
            }
            const auto notes = optional_string(call.payload, "notes");
            if (auto allowed = check_permission(call, "tasks.transition"); !allowed) {
              return std::unexpected(allowed.error());
            }
            auto lane = lane_call(*task_id);
            if (!lane) return std::unexpected(lane.error());
            const core::AppHandle* app = call.bridge.clone_app_handle();
            lanes::LaneCompletionRequest request{*task_id,        std::string(kind.outcome), *summary, actually, notes,
                                                 call.session_id, call.acting()};
            auto done = lanes::complete_lane(lane->db, lane->context.project_runtime_root, lane->context.sessions_dir,
                                             request, app);
            if (!done) return std::unexpected(done.error());
            auto warnings = done->warnings;
            if (!done->lane_closed) {
              if (app) (void)core::emit_task_change(*app, "task.transition.continue_working", {*task_id});
              return answer_with_follow_ons(done->task, warnings, "continue-working task lane");
            }
            const auto reason = lanes::task_transition_event_reason(kind.outcome, done->task);
            record_transition_event(lane->db, reason, done->task, lane->previous, kind.outcome, *summary, notes,
                                    call.actor);
            if (kind.outcome != "needs_user") start_next_work(app, lane->context, done->task, reason, warnings);
            retire_previous_session(app, lane->previous, done->task, fmt::format("tool.{}", kind.name));
            if (app) (void)core::emit_task_change(*app, reason, {*task_id});
            return answer_with_follow_ons(done->task, warnings, kind.closed_words);
          }};
}

BridgeResult reassign_task_to_lane(Call call) {
  auto task_id = require_string(call.payload, "taskId");
  if (!task_id) return std::unexpected(task_id.error());
  auto lane_id = require_string(call.payload, "laneId");
  if (!lane_id) return std::unexpected(lane_id.error());
  const auto notes = optional_string(call.payload, "notes");
  if (auto allowed = check_permission(call, "tasks.transition"); !allowed) return std::unexpected(allowed.error());
  auto lane = lane_call(*task_id);
  if (!lane) return std::unexpected(lane.error());
  const core::AppHandle* app = call.bridge.clone_app_handle();
  auto moved = lanes::reassign_task_to_lane_with_app(lane->db, lane->context.project_runtime_root,
                                                     lane->context.sessions_dir, app,
                                                     {*task_id, *lane_id, notes, call.acting()});
  if (!moved) return std::unexpected(moved.error());
  std::vector<std::string> warnings;
  start_next_work(app, lane->context, *moved, "task.relane", warnings);
  retire_previous_session(call.bridge.clone_app_handle(), lane->previous, *moved, "tool.reassign_task_to_lane");
  return answer_with_follow_ons(*moved, warnings, "re-laned task");
}

// The operator's controls, which need the live state: the handle is required.
struct ControlCall {
  const core::AppHandle& app;
  LaneCall lane;
  std::optional<std::string> notes;
  lanes::LaneControlContext control() { return {lane.context.project_runtime_root, lane.context.sessions_dir, &app.state()}; }
};

// Reads `taskId` (and `notes`), checks, requires the handle, and answers `body`'s task with its warnings.
template <class Body>
BridgeCommand control_command(std::string_view name, std::string_view permission, bool reads_notes,
                              std::string_view words, Body body) {
  return {name, [=](Call call) -> BridgeResult {
            auto task_id = require_string(call.payload, "taskId");
            if (!task_id) return std::unexpected(task_id.error());
            std::optional<std::string> notes;
            if (reads_notes) notes = optional_string(call.payload, "notes");
            if (auto allowed = check_permission(call, permission); !allowed) return std::unexpected(allowed.error());
            const core::AppHandle* app = call.bridge.clone_app_handle();
            if (!app) return std::unexpected(fmt::format("No app handle available for {}", name));
            auto lane = lane_call(*task_id);
            if (!lane) return std::unexpected(lane.error());
            ControlCall control{*app, std::move(*lane), notes};
            std::vector<std::string> warnings;
            auto task = body(call, control, warnings);
            if (!task) return std::unexpected(task.error());
            return answer_with_follow_ons(*task, warnings, words);
          }};
}

// Work goes on in the lane: the same assignment is told to continue, a new one gets its lane prompt.
void continue_lane_work(ControlCall& c, const records::TaskLaneAssignment& assignment) {
  const auto* app = &c.app;
  const bool same = c.lane.previous && c.lane.previous->id == assignment.id;
  std::thread([app, assignment, same, sessions_dir = c.lane.context.sessions_dir] {
    auto started = same ? lanes::continue_assignment_message(*app, sessions_dir, assignment, continue_text)
                        : lanes::start_assignment_run(*app, sessions_dir, assignment);
    if (!started) {
      app->state().log("error", start_target,
                       fmt::format("Unable to start assignment {} for task {}: {}", assignment.id, assignment.task_id,
                                   started.error()));
    }
  }).detach();
}

// The session of the work that ended: its run is stopped, the calling worker's own only after its turn.
void stop_previous_session(Call call, ControlCall& c) {
  if (!c.lane.previous || !c.lane.previous->session_id) return;
  const std::string session = *c.lane.previous->session_id;
  auto& state = c.app.state();
  auto stop = [&state, session] { (void)tasks::commands::stop_live_session_runtime_for_task_control(state, session); };
  if (call.session_id == session) {
    after_run_ends(c.app, session, stop);
  } else {
    stop();
  }
  (void)core::emit_session_change(c.app, "task.control.stopped", {session});
}

std::expected<records::TaskDetail, std::string> task_after(ControlCall& c) { return tasks::get_task(c.lane.db, c.lane.task_id); }

std::expected<records::TaskDetail, std::string> after_needs_work(Call, ControlCall& c, std::vector<std::string>&) {
  auto outcome = lanes::mark_task_needs_work(c.lane.db, c.control(), c.lane.task_id, c.notes);
  if (!outcome) return std::unexpected(outcome.error());
  if (const auto* assignment = std::get_if<records::TaskLaneAssignment>(&*outcome)) continue_lane_work(c, *assignment);
  (void)core::emit_task_change(c.app, "task.review.needs_work", {c.lane.task_id});
  if (const auto* moved = std::get_if<records::TaskDetail>(&*outcome)) return *moved;
  return task_after(c);
}

}  // namespace

std::vector<BridgeCommand> lane_control_commands() {
  using Warnings = std::vector<std::string>&;
  return {
      {"dispatch_task_lane", dispatch_task_lane},
      completion_command({"complete_lane_as_success", "success", std::nullopt, "completed task lane"}),
      completion_command({"complete_lane_as_failure", "failure", "actuallyFailed", "failed task lane"}),
      completion_command(
          {"request_user_intervention", "needs_user", "actuallyBlocked", "user-intervention task lane"}),
      {"reassign_task_to_lane", reassign_task_to_lane},
      control_command("pause_task_lane", "tasks.control", true, "paused task lane",
                      [](Call, ControlCall& c, Warnings) -> std::expected<records::TaskDetail, std::string> {
                        auto paused = lanes::pause_task_lane(c.lane.db, c.lane.task_id, c.notes);
                        if (paused) (void)core::emit_task_change(c.app, "task.control.paused", {c.lane.task_id});
                        return paused;
                      }),
      control_command("resume_task_lane", "tasks.control", true, "resumed task lane",
                      [](Call, ControlCall& c, Warnings) -> std::expected<records::TaskDetail, std::string> {
                        auto resumed = lanes::resume_task_lane(c.lane.db, c.control(), c.lane.task_id);
                        if (!resumed) return std::unexpected(resumed.error());
                        continue_lane_work(c, *resumed);
                        (void)core::emit_task_change(c.app, "task.control.resumed", {c.lane.task_id});
                        return task_after(c);
                      }),
      control_command("stop_task_activity", "tasks.control", true, "stopped task activity",
                      [](Call call, ControlCall& c, Warnings) -> std::expected<records::TaskDetail, std::string> {
                        auto stopped = lanes::stop_task_activity(c.lane.db, c.lane.task_id, c.notes);
                        if (!stopped) return stopped;
                        stop_previous_session(call, c);
                        (void)core::emit_task_change(c.app, "task.control.stopped", {c.lane.task_id});
                        return stopped;
                      }),
      control_command("approve_task_review", "tasks.review", false, "approved task review",
                      [](Call call, ControlCall& c, Warnings warnings) -> std::expected<records::TaskDetail, std::string> {
                        // A worker may not sign off its own lane's work.
                        if (c.lane.previous && c.lane.previous->worker_type != "user" &&
                            lanes::assignment_owned_by_worker_authorization(*c.lane.previous, call.acting())) {
                          return std::unexpected(fmt::format("{}:{} cannot approve the review of its own task lane",
                                                             call.actor.actor_type, call.actor.actor_id));
                        }
                        auto approved = lanes::approve_task_review(c.lane.db, c.control(), c.lane.task_id);
                        if (!approved) return approved;
                        start_next_work(&c.app, c.lane.context, *approved, "task.review.approved", warnings);
                        retire_previous_session(&c.app, c.lane.previous, *approved, "tool.approve_task_review");
                        (void)core::emit_task_change(c.app, "task.review.approved", {c.lane.task_id});
                        return approved;
                      }),
      control_command("mark_task_needs_work", "tasks.review", true, "review rework task", after_needs_work),
  };
}

std::expected<void, std::string> ToolBridgeConfig::start_assignment_async(const std::filesystem::path& sessions_dir,
                                                                          const records::TaskLaneAssignment& assignment) {
  const core::AppHandle* app = clone_app_handle();
  if (!app) return std::unexpected(std::string("Bridge app handle is not attached"));
  std::thread([app, sessions_dir, assignment] {
    if (assignment.status != "active" || !assignment.prompt) return;
    if (auto started = lanes::start_assignment_prompt(*app, sessions_dir, assignment, *assignment.prompt); !started) {
      app->state().log("error", start_target,
                       fmt::format("Unable to start assignment {} for task {}: {}", assignment.id, assignment.task_id,
                                   started.error()));
    }
  }).detach();
  return {};
}

}  // namespace tessellar::bridge
