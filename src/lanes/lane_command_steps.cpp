/*
 * Carries out the steps around a lane command's change: loading its context, releasing and
 * dispatching lanes afterwards, ending worker sessions, recording events and working out which
 * tasks to refresh. Many failures after the change go into `Answer` as warnings, so they do not
 * undo or fail a change already stored. Who acts decides the timing: a session ends at once for
 * the user, but only after its current run when the worker itself made the call.
 * `follow_up_dispatch` returns the dispatched task ids, which `transition_change_ids` can merge
 * into the refresh list.
 */
#include "lanes/lane_command_steps.hpp"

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

// An absent value becomes an explicit JSON null, so the key stays in the payload.
nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// No actor at all counts as the user, so callers may pass an empty one for the user's own actions.
bool acts_for_user(const Actor& actor) {
  return !actor || actor->actor_type == "user";
}

// The `actor` object is left out both for an empty actor and for the desktop user, who are told by
// the flag alone. Another actor of type "user" gets the flag as true and the object as well.
void add_actor(nlohmann::json& payload, const Actor& actor) {
  payload["onBehalfOfUser"] = acts_for_user(actor);
  if (actor && *actor != records::AuthorizationContext::desktop_user())
    payload["actor"] = {{"actorType", actor->actor_type}, {"actorId", actor->actor_id}};
}

// The task comes first because its project id selects the session context.
Result<TaskContext> load_context(const Connection& db, std::string_view task_id) {
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
  auto session = TESSELLAR_TRY(pi::session_context_for_project_id(db, task.project_id));
  return TaskContext{std::move(task), std::move(session)};
}

LaneControlContext control_context(const core::AppHandle& app, const TaskContext& c) {
  return LaneControlContext{c.session.project_runtime_root, c.session.sessions_dir, app};
}

// The lookup is handed over as a callback, so a Pi that cannot be resolved reaches the dispatcher
// as a failed outcome instead of ending this function early.
Result<std::string> sync_pi_health(core::AppState& state) {
  return state.dispatcher().sync_pi_runtime_health([]() -> core::Outcome<core::PiRuntimeLocation> {
    auto resolved = TESSELLAR_TRY(pi::resolve_pi_runtime());
    return core::PiRuntimeLocation{resolved.source, resolved.executable_path.string()};
  });
}

// Moves the detail out of `after`, so the caller must not read it again afterwards.
Result<TaskLaneCommandResult> answer_with(Answer& answer, const Connection& db, core::Outcome<TaskDetail>& after) {
  if (after) return answer.finish(std::move(*after));
  return answer.finish(db);
}

// Walks up from the task to its topmost ancestor: a task C under B under A gives C, B, A. The task
// itself must stay first, as `follow_up_dispatch` drops it by position. A parent is listed before
// it is loaded, so one that cannot be read is still included and the walk ends there.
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

// The warning goes into the answer on each call for a ready task; only the comment on the task is
// held back when it would repeat. Failing to read or add comments becomes a further warning.
void note_dispatch_wait(const Connection& db, const TaskDetail& task, const std::string& reason, Answer& answer) {
  if (!task.ready_for_dispatch) return;
  answer.note(reason);
  const std::string message = "Waiting to start: " + reason;
  auto comments = tasks::load_task_comments(db, task.id);
  if (!comments) return answer.follow_on_failed("noting why the task waits", comments.error().text);
  // Only the last comment is compared, and both origin and text must match, so a different reason
  // is written as a new note. The empty check has to come first because `back()` needs an element.
  if (!comments->empty() && comments->back().origin_type == "system" && comments->back().message == message) return;
  records::TaskCommentInput comment;
  comment.author = "Tessellar";
  comment.origin_type = "system";
  comment.message = message;
  if (auto added = tasks::add_task_comment(db, task.id, comment, tasks::CommentWriter::app_note()); !added)
    answer.follow_on_failed("noting why the task waits", added.error().text);
}

// Claims of blocked tasks are released first, even when automatic dispatch turns out not to be
// allowed. Then come the permission check, the choice of next lanes and the start of their runs.
// No failure here fails the command: the function answers with an empty list and a warning or log
// entry.
std::vector<std::string> follow_up_dispatch(const core::AppHandle& app, const Connection& db, const TaskDetail& task,
                                            std::string_view skipped_text, std::string_view session_reason,
                                            Answer& answer, const Actor& actor, bool& touched) {
  auto& state = app.state();
  auto released = refresh_ids(db, task);
  // The task as read is not blocked: only its ancestors may hold a blocked lane.
  if (task.status != records::TaskStatus::blocked) released.erase(released.begin());
  // The cleanup answers with the ids it changed. When this task is among them, the detail the
  // caller holds is out of date.
  if (auto cleaned = cleanup_blocked_task_runtime_claims(app, db, released, "task.blocked.runtime_cleared"); !cleaned)
    answer.follow_on_failed("releasing the lane runtime of blocked tasks", cleaned.error().text);
  else if (std::find(cleaned->begin(), cleaned->end(), task.id) != cleaned->end())
    touched = true;
  // `skipped_text` must take the task id and then the reason. `touched` is set for a ready task
  // because the wait note may add a comment that the detail already read does not have.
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
  // The change is answered first and its next lanes' workers started after: a worker's start (its Pi, its prompt)
  // is no part of the move, and a worker calling from inside its turn would wait on its own session.
  if (!outcomes->empty()) {
    const std::string target =
        acts_for_user(actor) ? "task.transition.assignment_start" : "tool.bridge.assignment_start";
    // The job may run after this function has returned, so it owns copies of the app handle, the
    // outcomes and the log target, and does not use `db`. One start that fails is logged and the
    // loop goes on to the next.
    app.state().scheduler().post([app, outcomes = *outcomes, target] {
      for (const auto& o : outcomes)
        if (auto started = start_assignment_run(app, o.sessions_dir, o.assignment); !started)
          app.state().log("error", target,
                          fmt::format("Unable to start assignment {} for task {}: {}", o.assignment.id, o.task_id,
                                      started.error().text));
    });
    touched = true;
  }
  // Sessions are announced and ids returned without knowing whether the posted starts succeed.
  for (const auto& o : *outcomes) {
    if (o.assignment.session_id) frame::emit_session_change(app, session_reason, *o.assignment.session_id);
    dispatched.push_back(o.task_id);
  }
  return dispatched;
}

// The order of the tests matters: `acts_for_user` is true for an empty actor, so the ownership
// test is reached only with a real one. A lane held by the user has no worker, whoever calls.
bool worker_of(const std::optional<TaskLaneAssignment>& a, const Actor& actor) {
  return a && a->worker_type != "user" && !acts_for_user(actor) &&
         tasks::assignment_reads::assignment_owned_by_worker_authorization(*a, actor);
}

// `step` may be kept until the run ends, long after the caller has returned, so it must own what
// it uses and capture nothing by reference from the caller's frame.
void on_worker_session(const core::AppHandle& app, const std::optional<TaskLaneAssignment>& a,
                       const std::string& session_id, const Actor& actor, std::function<void()> step) {
  if (worker_of(a, actor)) {
    live::after_session_run_ends(app, session_id, std::move(step));
  } else {
    step();
  }
}

// Does nothing when the transition leaves no session to retire. The reason is copied into a string
// because the view may not outlive a delayed step.
void retire_session(const core::AppHandle& app, const std::optional<TaskLaneAssignment>& previous,
                    const TaskDetail& after, std::string_view reason, const Actor& actor) {
  auto session = transitioned_assignment_session_to_retire(previous, after);
  if (!session) return;
  on_worker_session(app, previous, *session, actor, [app, session = *session, reason = std::string(reason)] {
    live::schedule_session_retirement(app, session, std::chrono::milliseconds(0), reason);
  });
}

// The assignment must have a session id. An empty `retire_reason` means stop only, without
// scheduling a retirement. `on_worker_session` is not used because the two paths report
// differently: the immediate one can still add a warning, the delayed one runs when the answer may
// already be gone.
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
  // A failed stop is listed but does not hold back the retirement below.
  if (auto stopped = frame::stop_live_session_runtime_for_task_control(state, session); !stopped)
    answer.follow_on_failed("stopping the worker session", stopped.error().text);
  if (!retire_reason.empty())
    live::schedule_session_retirement(app, session, std::chrono::milliseconds(0), std::string(retire_reason));
}

Result<std::optional<TaskLaneAssignment>> current_assignment(const Connection& db, std::string_view task_id) {
  return core::as_failed(tasks::assignment_reads::get_current_lane_assignment(db, task_id));
}

// Without an assignment the assignment, lane and session keys are still written, as null, so
// readers find the same keys either way.
void record_control_event(const Connection& db, std::string_view topic, const TaskDetail& task,
                          const std::optional<TaskLaneAssignment>& a, std::string_view action, const Actor& actor,
                          nlohmann::json extra) {
  nlohmann::json payload = {{"taskId", task.id},
                            {"assignmentId", a ? nlohmann::json(a->id) : nlohmann::json(nullptr)},
                            {"laneId", a ? nlohmann::json(a->lane_id) : nlohmann::json(nullptr)},
                            {"sessionId", a ? optional_text(a->session_id) : nlohmann::json(nullptr)},
                            {"action", action}};
  add_actor(payload, actor);
  // Applied last, so a key in `extra` replaces a standard one of the same name: an `extra` with
  // "action" wins over the `action` argument.
  for (auto& [key, value] : extra.items()) payload[key] = value;
  frame::record_task_domain_event(db, topic, task, json::JsonValue(std::move(payload)));
}

// Combines two moments: `before` is the assignment as it stood ahead of the change, `task` carries
// the status after it. A user's lane or an assignment without a session gives nothing.
std::optional<std::string> session_to_archive(const std::optional<TaskLaneAssignment>& before, const TaskDetail& task) {
  if (!before || !before->session_id) return std::nullopt;
  if (before->worker_type != "agent" && before->worker_type != "role") return std::nullopt;
  if (!records::task_status_in(task.status, records::finished_task_statuses)) return std::nullopt;
  return before->session_id;
}

// The result is written as "success" outright, so this belongs after the action has gone through.
void audit(core::AppState& state, std::string_view action, const Actor& actor, std::string_view task_id) {
  state.log_authorized_action("auth.audit", action, actor, std::string_view("tasks.control"), task_id, "success");
}

// Sends by one of two routes, as a follow-up or as a continuation, and brings both to the same
// kind of result so that one failure path serves them. A failed delivery is an error to the caller
// even when the pause that follows succeeds.
Result<void> deliver_continuation_or_repause(const core::AppHandle& app, const Connection& db, const TaskContext& c,
                                             const TaskLaneAssignment& a, bool as_follow_up,
                                             std::string_view reviewer_words) {
  std::string message = lane_continuation_message();
  if (!reviewer_words.empty())
    message += fmt::format("\n\nThe reviewer's words (also a comment on the task):\n\n{}", reviewer_words);
  // No session hint: the operator is not the worker calling from inside its own turn, so an idle session takes the
  // text as a new prompt run and only a busy one queues it.
  auto delivered = as_follow_up ? start_assignment_follow_up(app, &db, c.session.sessions_dir, a, std::nullopt, message)
                                : [&]() -> Result<void> {
    // This route can succeed and still answer false, meaning that no session took the text. That
    // is turned into a failure here, so the lane is paused in that case too.
    auto sent = TESSELLAR_TRY(start_assignment_continuation_with_run_prefix(
        app, &db, c.session.sessions_dir, a, delivery_run_prefix, false, std::nullopt, message));
    if (!sent) return core::failure(fmt::format("Task lane assignment {} has no session that can take the work", a.id));
    return {};
  }();
  if (delivered) return {};
  // This begins its own immediate transaction, and SQLite does not nest those, so the caller must
  // have none open on `db`.
  auto repaused = in_transaction(db, [&] {
    return lanes::pause_task_lane(db, c.task.id, fmt::format("Delivery to the worker failed: {}", delivered.error()));
  });
  // Both errors go into one message, and no pause is announced, since the lane did not change.
  if (!repaused)
    return core::failure(
        fmt::format("{} (and the lane could not be paused again: {})", delivered.error(), repaused.error()));
  // The pause is committed by now, so views are told of it although the command itself answers
  // with a failure. The delivery's error code is kept for the caller.
  frame::emit_task_change(app, "task.control.paused", {c.task.id});
  return core::failure(
      delivered.error().code,
      fmt::format("{}. The lane was paused again so that it can be resumed once the worker can be reached",
                  delivered.error()));
}

std::vector<std::string> transition_change_ids(const Connection& db, const TaskDetail& task,
                                               const std::vector<std::string>& dispatched, Answer& answer) {
  auto ids =
      tasks::collect_task_refresh_ids_with_parent_overrides(db, task.id, task.parent_task_id, task.parent_task_id);
  // Besides warning, this puts a value back into `ids`, which the insert below dereferences.
  if (!ids) {
    answer.follow_on_failed("reading the tasks to refresh", ids.error().text);
    ids = std::vector<std::string>{task.id};
  }
  // A dispatched task may already be listed, for instance as the parent, so the joined list is
  // reduced to one entry per id.
  ids->insert(ids->end(), dispatched.begin(), dispatched.end());
  return tasks::unique_task_ids(*ids);
}

}  // namespace tessellar::lanes::commands
