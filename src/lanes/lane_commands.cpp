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
namespace {

using core::sqlite::Connection;
using core::sqlite::Transaction;
using records::TaskDetail;
using records::TaskLaneAssignment;
namespace frame = tasks::commands;

nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

bool acts_for_user(const Actor& actor) {
  return !actor || actor->actor_type == "user";
}

// The actor of an event: the user's own flag, and the agent or role it was done for, or the paired device that
// acted as the user (so a phone's actions read apart from the desktop's).
void add_actor(nlohmann::json& payload, const Actor& actor) {
  payload["onBehalfOfUser"] = acts_for_user(actor);
  if (actor && *actor != records::AuthorizationContext::desktop_user())
    payload["actor"] = {{"actorType", actor->actor_type}, {"actorId", actor->actor_id}};
}

struct TaskContext {
  tasks::TaskLaneState task;
  pi::SessionContext session;
};

Result<TaskContext> load_context(const Connection& db, std::string_view task_id) {
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
  auto session = TESSELLAR_TRY(pi::session_context_for_project_id(db, task.project_id));
  return TaskContext{std::move(task), std::move(session)};
}

LaneControlContext control_context(const core::AppHandle& app, const TaskContext& c) {
  return LaneControlContext{c.session.project_runtime_root, c.session.sessions_dir, app};
}

Result<std::string> sync_pi_health(core::AppState& state) {
  return state.dispatcher().sync_pi_runtime_health([]() -> core::Outcome<core::PiRuntimeLocation> {
    auto resolved = TESSELLAR_TRY(pi::resolve_pi_runtime());
    return core::PiRuntimeLocation{resolved.source, resolved.executable_path.string()};
  });
}

// What a command gathers after its change committed.
class Answer {
 public:
  Answer(const core::AppHandle& app, std::string_view command, std::string_view task_id)
      : app_(app), command_(command), task_id_(task_id) {}
  void follow_on_failed(std::string_view step, std::string_view error) {
    frame::report_follow_on_failure(app_.state(), command_, task_id_, step, error);
    warnings_.push_back(fmt::format("{}: {}", step, error));
  }
  // Nothing failed, but the task does not start now: the answer says why.
  void note(std::string text) { warnings_.push_back(std::move(text)); }
  Result<TaskLaneCommandResult> finish(const Connection& db) {
    TaskLaneCommandResult out;
    auto task = tasks::get_task(db, task_id_);
    if (task) {
      static_cast<TaskDetail&>(out) = std::move(*task);
    } else {
      // The change is stored; only the read-back failed.
      follow_on_failed("reading the task back", task.error().text);
      out.id = task_id_;
    }
    out.follow_on_warnings = std::move(warnings_);
    return out;
  }
  Result<TaskLaneCommandResult> finish(TaskDetail task) {
    TaskLaneCommandResult out;
    static_cast<TaskDetail&>(out) = std::move(task);
    out.follow_on_warnings = std::move(warnings_);
    return out;
  }

 private:
  const core::AppHandle& app_;
  std::string command_;
  std::string task_id_;
  std::vector<std::string> warnings_;
};

// The answer is the full detail the command read once at its end; only when that read failed is it tried again.
Result<TaskLaneCommandResult> answer_with(Answer& answer, const Connection& db, core::Outcome<TaskDetail>& after) {
  if (after) return answer.finish(std::move(*after));
  return answer.finish(db);
}

// A failing body logs "Task {} failed: {}" under its command's target.
template <class F>
Result<TaskLaneCommandResult> logged(core::AppState& state, std::string_view target, std::string_view task_id,
                                     F&& body) {
  auto done = body();
  if (!done) state.log("error", target, fmt::format("Task {} failed: {}", task_id, done.error()));
  return done;
}

// A door's entrance to a command that runs on the caller's connection: the command on one of its own. One that does
// not open fails the command, logged as its body's failures are.
template <class F>
Result<TaskLaneCommandResult> on_own_connection(core::AppState& state, std::string_view target,
                                                std::string_view task_id, F&& command) {
  auto db = core::open_connection();
  if (!db) {
    state.log("error", target, fmt::format("Task {} failed: {}", task_id, db.error()));
    return std::unexpected(db.error());
  }
  return command(*db);
}

// Runs `change` in one immediate transaction.
template <class F>
auto in_transaction(const Connection& db, F&& change) -> decltype(change()) {
  auto unit = TESSELLAR_TRY(Transaction::begin(db, Transaction::Kind::immediate));
  auto done = change();
  if (!done) return done;
  TESSELLAR_TRY(unit.commit());
  return done;
}

std::vector<std::string> refresh_ids(const Connection& db, const TaskDetail& task) {
  std::vector<std::string> ids{task.id};
  auto parent = task.parent_task_id;
  while (parent) {
    ids.push_back(*parent);
    auto summary = tasks::load_task_summary(db, *parent);
    if (!summary) break;
    parent = summary->parent_task_id;
  }
  return ids;
}

// A task that would start now but waits for Pi says so in the answer and on itself, in a comment of the system's
// (once while the reason stands: moving the task again adds no second one).
void note_dispatch_wait(const Connection& db, const TaskDetail& task, const std::string& reason, Answer& answer) {
  if (!task.ready_for_dispatch) return;
  answer.note(reason);
  const std::string message = "Waiting to start: " + reason;
  auto comments = tasks::load_task_comments(db, task.id);
  if (!comments) return answer.follow_on_failed("noting why the task waits", comments.error().text);
  if (!comments->empty() && comments->back().origin_type == "system" && comments->back().message == message) return;
  records::TaskCommentInput comment;
  comment.author = "Tessellar";
  comment.origin_type = "system";
  comment.message = message;
  if (auto added = tasks::add_task_comment(db, task.id, comment, tasks::CommentWriter::system()); !added)
    answer.follow_on_failed("noting why the task waits", added.error().text);
}

// The dispatches a transition leads to (the task's next lane, its dependents and ancestors), started; the ids of
// the tasks dispatched. A worker's call (through the tool bridge) answers without waiting for the next workers'
// Pi to come up: their runs start on the state's scheduler, and a start that fails is logged, not answered.
// `touched` is set when they changed the task after `task` was read.
std::vector<std::string> follow_up_dispatch(const core::AppHandle& app, const Connection& db, const TaskDetail& task,
                                            std::string_view skipped_text, std::string_view session_reason,
                                            Answer& answer, const Actor& actor, bool& touched) {
  auto& state = app.state();
  auto released = refresh_ids(db, task);
  // The task as read is not blocked: only its ancestors may hold a blocked lane.
  if (task.status != records::TaskStatus::blocked) released.erase(released.begin());
  if (auto cleaned = cleanup_blocked_task_runtime_claims(app, db, released, "task.blocked.runtime_cleared"); !cleaned)
    answer.follow_on_failed("releasing the lane runtime of blocked tasks", cleaned.error().text);
  else if (std::find(cleaned->begin(), cleaned->end(), task.id) != cleaned->end())
    touched = true;
  if (auto allowed = automatic_dispatch_allowed(state); !allowed) {
    state.log("warn", "task.transition.auto_dispatch.blocked",
              fmt::format(fmt::runtime(skipped_text), task.id, allowed.error().text));
    if (task.ready_for_dispatch) touched = true;
    note_dispatch_wait(db, task, allowed.error().text, answer);
    return {};
  }
  auto outcomes = collect_post_completion_auto_dispatches(app, db, task);
  if (!outcomes) {
    answer.follow_on_failed("dispatching the next lanes", outcomes.error().text);
    return {};
  }
  std::vector<std::string> dispatched;
  if (!acts_for_user(actor) && !outcomes->empty()) {
    app.state().scheduler().post([app, outcomes = *outcomes] {
      for (const auto& o : outcomes)
        if (auto started = start_assignment_run(app, o.sessions_dir, o.assignment); !started)
          app.state().log("warn", "tool.bridge.assignment_start",
                          fmt::format("Unable to start the next lane of task {}: {}", o.task_id, started.error().text));
    });
  }
  if (!outcomes->empty()) touched = true;
  for (const auto& o : *outcomes) {
    if (acts_for_user(actor))
      if (auto started = start_assignment_run(app, db, o.sessions_dir, o.assignment); !started)
        answer.follow_on_failed(fmt::format("starting the next lane of task {}", o.task_id), started.error().text);
    if (o.assignment.session_id) frame::emit_session_change(app, session_reason, *o.assignment.session_id);
    dispatched.push_back(o.task_id);
  }
  return dispatched;
}

// A worker acting on its own lane calls from inside its running turn: what ends its session waits for that turn,
// so its Pi is not torn down while it still handles the tool's result.
bool worker_of(const std::optional<TaskLaneAssignment>& a, const Actor& actor) {
  return a && a->worker_type != "user" && !acts_for_user(actor) &&
         tasks::assignment_reads::assignment_owned_by_worker_authorization(*a, actor);
}

void on_worker_session(const core::AppHandle& app, const std::optional<TaskLaneAssignment>& a,
                       const std::string& session_id, const Actor& actor, std::function<void()> step) {
  if (worker_of(a, actor)) {
    live::after_session_run_ends(app, session_id, std::move(step));
  } else {
    step();
  }
}

void retire_session(const core::AppHandle& app, const std::optional<TaskLaneAssignment>& previous,
                    const TaskDetail& after, std::string_view reason, const Actor& actor) {
  auto session = transitioned_assignment_session_to_retire(previous, after);
  if (!session) return;
  on_worker_session(app, previous, *session, actor, [app, session = *session, reason = std::string(reason)] {
    live::schedule_session_retirement(app, session, std::chrono::milliseconds(0), reason);
  });
}

// Stops the session's process (the worker's own once its turn is over); a failure to stop at once is listed.
void stop_worker_session(const core::AppHandle& app, const TaskLaneAssignment& a, const Actor& actor,
                         std::string_view retire_reason, Answer& answer) {
  const std::string session = *a.session_id;
  auto& state = app.state();
  if (worker_of(a, actor)) {
    live::after_session_run_ends(app, session, [app, session, reason = std::string(retire_reason)] {
      (void)frame::stop_live_session_runtime_for_task_control(app.state(), session);
      if (!reason.empty()) live::schedule_session_retirement(app, session, std::chrono::milliseconds(0), reason);
    });
    return;
  }
  if (auto stopped = frame::stop_live_session_runtime_for_task_control(state, session); !stopped)
    answer.follow_on_failed("stopping the worker session", stopped.error().text);
  if (!retire_reason.empty())
    live::schedule_session_retirement(app, session, std::chrono::milliseconds(0), std::string(retire_reason));
}

Result<std::optional<TaskLaneAssignment>> current_assignment(const Connection& db, std::string_view task_id) {
  return core::as_failed(tasks::assignment_reads::get_current_lane_assignment(db, task_id));
}

void record_control_event(const Connection& db, std::string_view topic, const TaskDetail& task,
                          const std::optional<TaskLaneAssignment>& a, std::string_view action, const Actor& actor,
                          nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json payload = {{"taskId", task.id},
                            {"assignmentId", a ? nlohmann::json(a->id) : nlohmann::json(nullptr)},
                            {"laneId", a ? nlohmann::json(a->lane_id) : nlohmann::json(nullptr)},
                            {"sessionId", a ? optional_text(a->session_id) : nlohmann::json(nullptr)},
                            {"action", action}};
  add_actor(payload, actor);
  for (auto& [key, value] : extra.items()) payload[key] = value;
  frame::record_task_domain_event(db, topic, task, json::JsonValue(std::move(payload)));
}

// The worker's session that a finished task archives: an agent's or a role's, once the task is completed or canceled.
std::optional<std::string> session_to_archive(const std::optional<TaskLaneAssignment>& before, const TaskDetail& task) {
  if (!before || !before->session_id) return std::nullopt;
  if (before->worker_type != "agent" && before->worker_type != "role") return std::nullopt;
  if (!records::task_status_in(task.status, records::finished_task_statuses)) return std::nullopt;
  return before->session_id;
}

void audit(core::AppState& state, std::string_view action, const Actor& actor, std::string_view task_id) {
  state.log_authorized_action("auth.audit", action, actor, std::string_view("tasks.control"), task_id, "success");
}

// Delivers the continuation into the lane's session; on failure the lane is paused again, so it never stands
// active with nobody working, and the failure is answered.
Result<void> deliver_continuation_or_repause(const core::AppHandle& app, const Connection& db, const TaskContext& c,
                                             const TaskLaneAssignment& a, bool as_follow_up) {
  // No session hint: the operator is not the worker calling from inside its own turn, so an idle session takes the
  // text as a new prompt run and only a busy one queues it.
  auto delivered = as_follow_up ? start_assignment_follow_up(app, &db, c.session.sessions_dir, a, std::nullopt,
                                                             lane_continuation_message())
                                : [&]() -> Result<void> {
    auto sent = TESSELLAR_TRY(start_assignment_continuation_with_run_prefix(
        app, &db, c.session.sessions_dir, a, delivery_run_prefix, false, std::nullopt, lane_continuation_message()));
    if (!sent) return core::failure(fmt::format("Task lane assignment {} has no session that can take the work", a.id));
    return {};
  }();
  if (delivered) return {};
  auto repaused = in_transaction(db, [&] {
    return lanes::pause_task_lane(db, c.task.id, fmt::format("Delivery to the worker failed: {}", delivered.error()));
  });
  if (!repaused)
    return core::failure(
        fmt::format("{} (and the lane could not be paused again: {})", delivered.error(), repaused.error()));
  frame::emit_task_change(app, "task.control.paused", {c.task.id});
  return core::failure(
      delivered.error().code,
      fmt::format("{}. The lane was paused again so that it can be resumed once the worker can be reached",
                  delivered.error()));
}

}  // namespace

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

Result<TaskLaneCommandResult> pause_task_lane(const core::AppHandle& app, std::string_view task_id,
                                              const std::optional<std::string>& notes, const Actor& actor) {
  return on_own_connection(app.state(), "task.control.pause.failed", task_id,
                           [&](const Connection& db) { return pause_task_lane_on(app, db, task_id, notes, actor); });
}

Result<TaskLaneCommandResult> pause_task_lane_on(const core::AppHandle& app, const Connection& db,
                                                 std::string_view task_id, const std::optional<std::string>& notes,
                                                 const Actor& actor) {
  auto& state = app.state();
  return logged(state, "task.control.pause.failed", task_id, [&]() -> Result<TaskLaneCommandResult> {
    std::optional<TaskLaneAssignment> before;
    auto paused = in_transaction(db, [&]() -> Result<void> {
      // The lane state the pause decides on, read once in its unit.
      auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
      before = tasks::stored_current_assignment(task);
      return lanes::pause_task_lane(db, task, notes);
    });
    if (!paused) return std::unexpected(paused.error());
    // The pause is committed first: a delivery that reads the lane from here on finds it paused.
    Answer answer(app, "pause_task_lane", task_id);
    if (before && before->session_id) {
      stop_worker_session(app, *before, actor, "", answer);
      frame::emit_session_change(app, "task.control.paused", *before->session_id);
    }
    auto after = tasks::get_task(db, task_id);
    if (after)
      record_control_event(db, "task.control_paused", *after, before, "pause_task_lane", actor,
                           {{"notes", optional_text(notes)}});
    audit(state, "pause_task_lane", actor, task_id);
    state.log("info", "task.control.paused", fmt::format("Paused task lane for task {}", task_id));
    frame::emit_task_change(app, "task.control.paused", {std::string(task_id)});
    return answer_with(answer, db, after);
  });
}

namespace {

// The resume on a command's connection (send back for work decides for it on the same one).
Result<TaskLaneCommandResult> resume(const core::AppHandle& app, const Connection& db, std::string_view task_id,
                                     const std::optional<std::string>& notes, const Actor& actor,
                                     ReviewDoor door = ReviewDoor::app) {
  // A Telegram send-back announces the resumed lane as rework, whichever pause it ends.
  const bool telegram = door == ReviewDoor::telegram;
  auto& state = app.state();
  std::optional<TaskContext> c;
  std::optional<TaskLaneAssignment> before;
  auto resumed = in_transaction(db, [&]() -> Result<TaskLaneAssignment> {
    c = TESSELLAR_TRY(load_context(db, task_id));
    before = tasks::stored_current_assignment(c->task);
    return lanes::resume_task_lane(db, control_context(app, *c), c->task);
  });
  if (!resumed) return std::unexpected(resumed.error());
  if (resumed->session_id && resumed->status == records::LaneAssignmentStatus::active) {
    // A lane dispatched again (it had no session to go on in) starts on its lane prompt; one that goes on in its
    // session is told to continue.
    if (before && before->id != resumed->id)
      TESSELLAR_TRY(start_assignment_run(app, db, c->session.sessions_dir, *resumed));
    else
      TESSELLAR_TRY(deliver_continuation_or_repause(app, db, *c, *resumed, false));
    frame::emit_session_change(app, telegram ? "task.transition.rework" : "task.control.resumed", *resumed->session_id);
  }
  Answer answer(app, "resume_task_lane", task_id);
  auto after = tasks::get_task(db, task_id);
  if (after)
    record_control_event(db, "task.control_resumed", *after, *resumed, "resume_task_lane", actor,
                         {{"notes", optional_text(notes)}});
  audit(state, "resume_task_lane", actor, task_id);
  state.log("info", "task.control.resumed", fmt::format("Resumed paused task lane for task {}", task_id));
  frame::emit_task_change(app, telegram ? "task.transition.needs_work" : "task.control.resumed",
                          {std::string(task_id)});
  return answer_with(answer, db, after);
}

}  // namespace

Result<TaskLaneCommandResult> resume_task_lane(const core::AppHandle& app, std::string_view task_id,
                                               const std::optional<std::string>& notes, const Actor& actor) {
  return on_own_connection(app.state(), "task.control.resume.failed", task_id,
                           [&](const Connection& db) { return resume_task_lane_on(app, db, task_id, notes, actor); });
}

Result<TaskLaneCommandResult> resume_task_lane_on(const core::AppHandle& app, const Connection& db,
                                                  std::string_view task_id, const std::optional<std::string>& notes,
                                                  const Actor& actor) {
  return logged(app.state(), "task.control.resume.failed", task_id,
                [&] { return resume(app, db, task_id, notes, actor); });
}

namespace {

// A stop or reset that turned a blocked task ready dispatches it again at once.
void maybe_auto_redispatch_blocked_ready_restore(const core::AppHandle& app, const Connection& db,
                                                 std::optional<records::TaskStatus> status_before,
                                                 const TaskDetail& after, Answer& answer) {
  if (status_before != records::TaskStatus::blocked || !after.ready_for_dispatch) return;
  // While Pi cannot serve a worker, the restored task waits ready in its lane.
  if (auto allowed = automatic_dispatch_allowed(app.state()); !allowed)
    return note_dispatch_wait(db, after, allowed.error().text, answer);
  auto session = pi::session_context_for_project_id(db, after.project_id);
  if (!session) return answer.follow_on_failed("dispatching the restored task", session.error().text);
  auto made = maybe_auto_dispatch_task(db, session->project_runtime_root, session->sessions_dir, after.id, app, true);
  if (!made) return answer.follow_on_failed("dispatching the restored task", made.error().text);
  if (!*made) return;
  if (auto started = start_assignment_run(app, db, session->sessions_dir, **made); !started)
    answer.follow_on_failed("starting the restored task's worker", started.error().text);
  if ((*made)->session_id) frame::emit_session_change(app, "task.runtime.auto_dispatch", *(*made)->session_id);
  frame::emit_task_change(app, "task.runtime.auto_dispatch", {(*made)->task_id});
}

}  // namespace

Result<TaskLaneCommandResult> stop_task_activity(const core::AppHandle& app, std::string_view task_id,
                                                 const std::optional<std::string>& notes, const Actor& actor) {
  return on_own_connection(app.state(), "task.control.stop.failed", task_id,
                           [&](const Connection& db) { return stop_task_activity_on(app, db, task_id, notes, actor); });
}

Result<TaskLaneCommandResult> stop_task_activity_on(const core::AppHandle& app, const Connection& db,
                                                    std::string_view task_id, const std::optional<std::string>& notes,
                                                    const Actor& actor) {
  auto& state = app.state();
  return logged(state, "task.control.stop.failed", task_id, [&]() -> Result<TaskLaneCommandResult> {
    std::optional<records::TaskStatus> status_before;
    std::optional<TaskLaneAssignment> before;
    auto stopped = in_transaction(db, [&]() -> Result<void> {
      auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
      status_before = task.status;
      before = tasks::stored_current_assignment(task);
      return lanes::stop_task_activity(db, task, notes);
    });
    if (!stopped) return std::unexpected(stopped.error());
    auto result = TESSELLAR_TRY(tasks::get_task(db, task_id));
    // After the commit: a delivery racing the stop finds no open assignment to restart a process for.
    Answer answer(app, "stop_task_activity", task_id);
    if (before && before->session_id) {
      stop_worker_session(app, *before, actor, "task.control.stopped", answer);
      frame::emit_session_change(app, "task.control.stopped", *before->session_id);
    }
    record_control_event(db, "task.control_stopped", result, before, "stop_task_activity", actor,
                         {{"notes", optional_text(notes)}});
    audit(state, "stop_task_activity", actor, task_id);
    maybe_auto_redispatch_blocked_ready_restore(app, db, status_before, result, answer);
    state.log("info", "task.control.stopped", fmt::format("Stopped task activity for task {}", task_id));
    frame::emit_task_change(app, "task.control.stopped", {std::string(task_id)});
    frame::request_dispatcher_check_after_task_change(app, db, "task.control.stopped", {std::string(task_id)});
    return answer.finish(std::move(result));
  });
}

Result<TaskLaneCommandResult> reset_task_runtime(const core::AppHandle& app, std::string_view task_id, bool follow_up) {
  auto& state = app.state();
  auto db = TESSELLAR_TRY(core::open_connection());
  std::optional<records::TaskStatus> status_before;
  std::optional<TaskLaneAssignment> active;
  auto stopped = in_transaction(db, [&]() -> Result<void> {
    auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
    status_before = task.status;
    active = task.active_lane_assignment;
    return lanes::stop_task_activity(db, task, std::nullopt);
  });
  if (!stopped) return std::unexpected(stopped.error());
  auto result = TESSELLAR_TRY(tasks::get_task(db, task_id));
  Answer answer(app, "reset_task_runtime", task_id);
  state.log("info", "task.runtime.reset", fmt::format("Reset task runtime for task {}", task_id));
  frame::emit_task_change(app, "task.runtime.reset", {std::string(task_id)});
  if (active && active->session_id) frame::emit_session_change(app, "task.runtime.reset", *active->session_id);
  if (follow_up) {
    maybe_auto_redispatch_blocked_ready_restore(app, db, status_before, result, answer);
    frame::request_dispatcher_check_after_task_change(app, db, "task.runtime.reset", {std::string(task_id)});
  }
  return answer.finish(std::move(result));
}

namespace {

// Needs work on a command's connection (send back for work decides for it on the same one).
Result<TaskLaneCommandResult> needs_work(const core::AppHandle& app, const Connection& db, std::string_view task_id,
                                         const std::optional<std::string>& notes, const Actor& actor,
                                         ReviewDoor door = ReviewDoor::app) {
  auto& state = app.state();
  const bool telegram = door == ReviewDoor::telegram;
  std::optional<TaskContext> c;
  std::optional<TaskLaneAssignment> before;
  auto marked = in_transaction(db, [&]() -> Result<ReactivatedOrMoved> {
    c = TESSELLAR_TRY(load_context(db, task_id));
    before = tasks::stored_current_assignment(c->task);
    // The notes are the worker's next prompt, in the lane the task goes back to (this one when none is named).
    if (!access::acts_as_operator(actor) && c->task.workflow_id && c->task.current_lane_id) {
      auto target = TESSELLAR_TRY(core::sql::read_text(
          db, "SELECT needs_work_target_lane_id FROM workflow_lanes WHERE workflow_id = ?1 AND id = ?2",
          *c->task.workflow_id, *c->task.current_lane_id));
      TESSELLAR_TRY(access::require_can_put_task_in_lane(state, db, actor, c->task.workflow_id,
                                                         target.value_or(*c->task.current_lane_id),
                                                         "mark_task_needs_work", task_id));
    }
    return lanes::mark_task_needs_work(db, control_context(app, *c), c->task, notes);
  });
  if (!marked) return std::unexpected(marked.error());
  Answer answer(app, "mark_task_needs_work", task_id);
  std::vector<std::string> ids{std::string(task_id)};
  if (auto* same = std::get_if<TaskLaneAssignment>(&*marked)) {
    if (same->session_id) {
      TESSELLAR_TRY(deliver_continuation_or_repause(app, db, *c, *same, true));
      frame::emit_session_change(app, telegram ? "task.transition.rework" : "task.review.needs_work",
                                 *same->session_id);
    }
  } else {
    const auto& moved = std::get<TaskDetail>(*marked);
    retire_session(app, before, moved, "task.review.needs_work", actor);
    bool touched = false;
    auto dispatched = follow_up_dispatch(
        app, db, moved, "Skipped auto-dispatch after Needs Work re-lane for task {} because {}",
        telegram ? "task.transition.rework" : "task.transition.next_assignment", answer, actor, touched);
    ids.insert(ids.end(), dispatched.begin(), dispatched.end());
  }
  // The lane the task stands in now: the same one when reactivated, the target when re-laned.
  auto after = tasks::get_task(db, task_id);
  if (after)
    record_control_event(db, "task.review_needs_work", *after, before, "mark_task_needs_work", actor,
                         {{"targetLaneId", optional_text(after->current_lane_id)}, {"notes", optional_text(notes)}});
  audit(state, "mark_task_needs_work", actor, task_id);
  state.log("info", "task.review.needs_work", fmt::format("Marked task {} as needs work after review", task_id));
  if (telegram)
    frame::emit_task_change(app, "task.transition.needs_work", {std::string(task_id)});
  else
    frame::emit_task_change(app, "task.review.needs_work", ids);
  return answer_with(answer, db, after);
}

}  // namespace

Result<TaskLaneCommandResult> mark_task_needs_work(const core::AppHandle& app, std::string_view task_id,
                                                   const std::optional<std::string>& notes, const Actor& actor) {
  return on_own_connection(app.state(), "task.review.needs_work.failed", task_id, [&](const Connection& db) {
    return mark_task_needs_work_on(app, db, task_id, notes, actor);
  });
}

Result<TaskLaneCommandResult> mark_task_needs_work_on(const core::AppHandle& app, const Connection& db,
                                                      std::string_view task_id, const std::optional<std::string>& notes,
                                                      const Actor& actor) {
  return logged(app.state(), "task.review.needs_work.failed", task_id,
                [&] { return needs_work(app, db, task_id, notes, actor); });
}

Result<TaskLaneCommandResult> send_lane_back_for_work(const core::AppHandle& app, std::string_view task_id,
                                                      const Actor& actor) {
  return send_lane_back_for_work_through(app, task_id, actor, ReviewDoor::app);
}

Result<TaskLaneCommandResult> send_lane_back_for_work_through(const core::AppHandle& app, std::string_view task_id,
                                                              const Actor& actor, ReviewDoor door) {
  auto db = TESSELLAR_TRY(core::open_connection());
  // The state's assignment carries the status the user's review shows.
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
  if (!task.active_lane_assignment)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Task {} has no paused lane assignment to resume", task_id));
  const auto status = task.active_lane_assignment->status;
  if (status == records::LaneAssignmentStatus::awaiting_user_approval)
    return logged(app.state(), "task.review.needs_work.failed", task_id,
                  [&] { return needs_work(app, db, task_id, std::nullopt, actor, door); });
  if (status == records::LaneAssignmentStatus::awaiting_user_intervention)
    return logged(app.state(), "task.control.resume.failed", task_id,
                  [&] { return resume(app, db, task_id, std::nullopt, actor, door); });
  return core::failure(core::FailureCode::invalid, fmt::format("Task {} is not paused for user review", task_id));
}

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
    if (!project_id) return core::failure(core::FailureCode::not_found, fmt::format("Task {} was not found", task_id));
    if (!access::acts_as_operator(actor)) {
      auto workflow =
          TESSELLAR_TRY(core::sql::read_text(db, "SELECT workflow_id FROM tasks WHERE id = ?1", std::string(task_id)));
      TESSELLAR_TRY(access::require_can_put_task_in_lane(state, db, actor, workflow, std::string(lane_id),
                                                         "reassign_task_to_lane", task_id));
    }
    auto project = TESSELLAR_TRY(pi::session_context_for_project_id(db, *project_id));
    auto relaned = reassign_task_to_lane_with_app(
        db, project.project_runtime_root, project.sessions_dir, app,
        RelaneRequest{std::string(task_id), std::string(lane_id), notes,
                      actor ? actor : Actor{records::AuthorizationContext::desktop_user()}});
    if (!relaned) return std::unexpected(relaned.error());
    const auto& before = relaned->before;
    const TaskDetail& moved = relaned->task;
    Answer answer(app, "reassign_task_to_lane", task_id);
    bool touched = false;
    auto ids = follow_up_dispatch(app, db, moved, "Skipped auto-dispatch after re-laning task {} because {}",
                                  "task.transition.relane", answer, actor, touched);
    ids.insert(ids.begin(), std::string(task_id));
    frame::record_task_domain_event(db, "task.relaned", moved,
                                    json::JsonValue(nlohmann::json{{"taskId", moved.id},
                                                                   {"status", moved.status},
                                                                   {"workflowId", optional_text(moved.workflow_id)},
                                                                   {"laneId", optional_text(moved.current_lane_id)},
                                                                   {"targetLaneId", lane_id}}));
    audit(state, "reassign_task_to_lane", actor, task_id);
    state.log("info", "task.transition.relane", fmt::format("Re-laned task {} to lane {}", task_id, lane_id));
    frame::emit_task_change(app, "task.transition.relane", ids);
    retire_session(app, before, moved, "task.transition.relane", actor);
    return answer.finish(db);
  });
}

Result<TaskLaneCommandResult> manual_task_whip(const core::AppHandle& app, std::string_view task_id,
                                               const Actor& actor) {
  auto& state = app.state();
  auto db = TESSELLAR_TRY(core::open_connection());
  auto c = TESSELLAR_TRY(load_context(db, task_id));
  const auto& a = c.task.active_lane_assignment;
  if (!a)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Task {} does not have an active lane assignment to whip", task_id));
  if (a->status != records::LaneAssignmentStatus::active)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Task {} is not active and cannot be whipped right now", task_id));
  TESSELLAR_TRY(continue_assignment_message(app, c.session.sessions_dir, *a, manual_whip_message(task_id)));
  // A manual whip counts like the worker's own: both counts go up by one.
  auto counts = TESSELLAR_TRY(record_task_whip_sent(db, a->id, a->whip_count, a->unanswered_whip_count));
  Answer answer(app, "manual_task_whip", task_id);
  if (a->session_id) frame::emit_session_change(app, "task.whip.sent", *a->session_id);
  auto after = tasks::get_task(db, task_id);
  if (after) {
    nlohmann::json payload = {{"taskId", task_id},
                              {"assignmentId", a->id},
                              {"sessionId", optional_text(a->session_id)},
                              {"laneId", a->lane_id},
                              {"workerType", a->worker_type},
                              {"whipCount", counts.first},
                              {"unansweredWhipCount", counts.second},
                              {"whipMaxAttempts", after->whip_max_attempts},
                              {"manual", true}};
    add_actor(payload, actor);
    frame::record_task_domain_event(db, "task.whip.sent", *after, json::JsonValue(std::move(payload)));
    // The detail lists the task's whip events: this one joins them.
    if (auto events = tasks::load_task_domain_events(db, task_id)) after->domain_events = std::move(*events);
  }
  state.log("info", "task.whip.sent", fmt::format("Sent manual whip for task {}", task_id));
  frame::emit_task_change(app, "task.whip.sent", {std::string(task_id)});
  return answer_with(answer, db, after);
}

namespace {

std::string completion_topic(std::string_view outcome, const TaskDetail& after) {
  if (outcome == "success")
    return after.status == records::TaskStatus::completed ? "task.completed" : "task.transition_success";
  if (outcome == "failure") return "task.failed";
  return "task.user_intervention_requested";
}

// What a transition makes stale: the task, the tasks it blocks and its parents, then the tasks dispatched after it,
// each once. When the first read fails, the task stands for them.
std::vector<std::string> transition_change_ids(const Connection& db, const TaskDetail& task,
                                               const std::vector<std::string>& dispatched, Answer& answer) {
  auto ids =
      tasks::collect_task_refresh_ids_with_parent_overrides(db, task.id, task.parent_task_id, task.parent_task_id);
  if (!ids) {
    answer.follow_on_failed("reading the tasks to refresh", ids.error().text);
    ids = std::vector<std::string>{task.id};
  }
  ids->insert(ids->end(), dispatched.begin(), dispatched.end());
  return tasks::unique_task_ids(*ids);
}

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
          return core::failure(core::FailureCode::invalid,
                               args.outcome == "failure" ? "actuallyFailed is required for complete_lane_as_failure"
                                                         : "actuallyBlocked is required for request_user_intervention");
        }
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
        const auto& before = done.before;
        Answer answer(app, "complete_lane", task_id);
        for (const auto& w : done.warnings) answer.follow_on_failed("closing the worker session", w);
        if (!done.lane_closed) {
          state.log("info", "task.transition.continue_working",
                    fmt::format("Kept task lane {} in progress after {} requested continue-working guidance", task_id,
                                args.outcome));
          frame::emit_task_change(app, "task.transition.continue_working", {std::string(task_id)});
          return answer.finish(std::move(done.task));
        }
        bool touched = false;
        auto ids =
            follow_up_dispatch(app, db, done.task, "Skipped auto-dispatch after transitioning task {} because {}",
                               "task.transition.next_assignment", answer, actor, touched);
        // The completion's read after its write stands for the answer unless a follow-on changed the task since.
        core::Outcome<TaskDetail> after = core::failure(std::string());
        if (touched)
          after = tasks::get_task(db, task_id);
        else
          after = std::move(done.task);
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
        if (auto archived = session_to_archive(before, shown))
          frame::emit_session_change(app, fmt::format("task.transition.{}.archive", args.outcome), *archived);
        retire_session(app, before, shown, fmt::format("task.transition.{}", args.outcome), actor);
        return answer_with(answer, db, after);
      });
}

namespace {

// The lane summary of a failed run: the error, cut on a character boundary to fit a summary's 500 characters.
std::string failed_run_summary(std::string_view error) {
  std::string summary = "The worker's run failed: ";
  const std::string_view text = core::trim_white_space(error);
  summary += text.substr(0, platform::code_point_offset(text, 500 - summary.size()));
  return summary;
}

}  // namespace

void fail_lane_of_failed_run(const core::AppHandle& app, std::string_view session_id, std::string_view error) {
  auto& state = app.state();
  std::optional<TaskLaneAssignment> active;
  auto db = core::open_connection();
  if (!db) return state.log("warn", "task.transition.run_failed", db.error().text);
  {
    auto found = tasks::assignment_reads::get_active_assignment_for_session(*db, session_id);
    if (!found) return state.log("warn", "task.transition.run_failed", found.error().text);
    if (!*found || (*found)->status != records::LaneAssignmentStatus::active) return;
    active = std::move(**found);
  }
  // The lane is closed in the worker's name, which it owns.
  Actor actor;
  if (active->worker_type == "agent" && active->worker_id)
    actor = records::AuthorizationContext{"agent", *active->worker_id};
  else if (active->role_instance_id)
    actor = records::AuthorizationContext{"role_instance", *active->role_instance_id};
  else
    return;
  LaneCompletionArgs args{"failure",          failed_run_summary(error), true,
                          std::string(error), std::string(session_id),   true};
  auto done = complete_lane_command_on(app, *db, active->task_id, args, actor);
  if (!done)
    return state.log("warn", "task.transition.run_failed",
                     fmt::format("Unable to close task lane {} of task {} after its worker's run failed: {}",
                                 active->lane_id, active->task_id, done.error()));
  state.log("info", "task.transition.run_failed",
            fmt::format("Closed task lane {} of task {} as failed after its worker's run failed: {}", active->lane_id,
                        active->task_id, error));
}

namespace {

// Review is someone else's: the worker that did the lane does not sign it off.
Result<void> own_lane_refusal(std::string_view task_id, const std::optional<TaskLaneAssignment>& current,
                              const Actor& actor) {
  if (worker_of(current, actor))
    return core::failure(core::FailureCode::invalid, fmt::format("Task {} lane {} cannot be approved by its own worker",
                                                                 task_id, current->lane_id));
  return {};
}

}  // namespace

Result<void> refuse_own_lane_approval(const Connection& db, std::string_view task_id, const Actor& actor) {
  auto current = TESSELLAR_TRY(current_assignment(db, task_id));
  return own_lane_refusal(task_id, current, actor);
}

namespace {

Result<TaskLaneCommandResult> approve(const core::AppHandle& app, const Connection& db, std::string_view task_id,
                                      const Actor& actor, ReviewDoor door) {
  auto& state = app.state();
  const bool telegram = door == ReviewDoor::telegram;
  std::optional<TaskLaneAssignment> before;
  auto approved = in_transaction(db, [&]() -> Result<TaskDetail> {
    auto c = TESSELLAR_TRY(load_context(db, task_id));
    before = tasks::stored_current_assignment(c.task);
    TESSELLAR_TRY(own_lane_refusal(task_id, before, actor));
    return lanes::approve_task_review(db, control_context(app, c), c.task);
  });
  if (!approved) return std::unexpected(approved.error());
  Answer answer(app, "approve_task_review", task_id);
  bool touched = false;
  auto dispatched = follow_up_dispatch(app, db, *approved,
                                       telegram ? "Skipped auto-dispatch after Telegram approval for task {} because {}"
                                                : "Skipped auto-dispatch after approving task {} because {}",
                                       "task.transition.next_assignment", answer, actor, touched);
  // Both changes name the same rows, so a client that reads again on either misses none.
  const auto changed = transition_change_ids(db, *approved, dispatched, answer);
  if (!dispatched.empty()) frame::emit_task_change(app, "task.transition.auto_dispatch", changed);
  auto after = tasks::get_task(db, task_id);
  if (after) record_control_event(db, "task.review_approved", *after, before, "approve_task_review", actor);
  audit(state, "approve_task_review", actor, task_id);
  state.log("info", "task.review.approved", fmt::format("Approved task review for task {}", task_id));
  frame::emit_task_change(app, telegram ? "task.transition.approved_success" : "task.review.approved", changed);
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

Result<TaskLaneCommandResult> approve_task_review_on(const core::AppHandle& app, const Connection& db,
                                                     std::string_view task_id, const Actor& actor) {
  return approve(app, db, task_id, actor, ReviewDoor::app);
}

Result<TaskLaneCommandResult> approve_task_review_through(const core::AppHandle& app, std::string_view task_id,
                                                          const Actor& actor, ReviewDoor door) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return approve(app, db, task_id, actor, door);
}

}  // namespace tessellar::lanes::commands
