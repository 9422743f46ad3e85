/*
 * Carries out the controls over a lane that is already assigned: pause, resume, stop, reset,
 * return for rework and the manual whip. Those that change the lane's state read it and write it
 * in one transaction, and only after the commit touch the worker's session, record events and send
 * change signals. What was found before the write is kept aside, because the later steps need the
 * session it names. Sending a lane back chooses between rework and resume by the assignment's
 * status, and a door value carried along changes only the names and scope of the signals.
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

// Runs the pause on a connection of its own; the form below is for a caller that already holds
// one.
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
    // Declared outside the transaction because the session it names is stopped only after the
    // commit.
    std::optional<TaskLaneAssignment> before;
    auto paused = in_transaction(db, [&]() -> Result<void> {
      // The lane state the pause decides on, read once in its unit.
      auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
      // Taken before the pause is applied, so it shows the assignment as it was found.
      before = tasks::stored_current_assignment(task);
      return lanes::pause_task_lane(db, task, notes);
    });
    if (!paused) return std::unexpected(paused.error());
    // The pause is committed first: a delivery that reads the lane from here on finds it paused.
    Answer answer(app, "pause_task_lane", task_id);
    // Without an assignment, or with one that has no session, there is no worker to stop and no
    // session change to announce.
    if (before && before->session_id) {
      stop_worker_session(app, *before, actor, "", answer);
      frame::emit_session_change(app, "task.control.paused", *before->session_id);
    }
    auto after = tasks::get_task(db, task_id);
    // The pause is already committed, so a failed read does not take it back. The event needs the
    // detail and is left out, while the audit, the log line and the signal still go out, and the
    // failed read is passed on to the answer.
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
  // Both are filled inside the transaction and used after it: the context for the session
  // directory and the delivery, the earlier assignment to tell whether the resume made a new one.
  std::optional<TaskContext> c;
  std::optional<TaskLaneAssignment> before;
  auto resumed = in_transaction(db, [&]() -> Result<TaskLaneAssignment> {
    c = TESSELLAR_TRY(load_context(db, task_id));
    // Must come before the resume: the id comparison below works only with the assignment that was
    // there first.
    before = tasks::stored_current_assignment(c->task);
    return lanes::resume_task_lane(db, control_context(app, *c), c->task);
  });
  if (!resumed) return std::unexpected(resumed.error());
  // An assignment without a session, or one that is not active, has no worker to start or
  // continue, yet the resume is still recorded below. For example, if assignment A was found and B
  // came back, B starts on its lane prompt; if A came back, or none was found before, the worker
  // is told to continue.
  if (resumed->session_id && resumed->status == records::LaneAssignmentStatus::active) {
    // A lane dispatched again (it had no session to go on in) starts on its lane prompt; one that goes on in its
    // session is told to continue.
    if (before && before->id != resumed->id)
      TESSELLAR_TRY(start_assignment_run(app, db, c->session.sessions_dir, *resumed));
    else
      TESSELLAR_TRY(deliver_continuation_or_repause(app, db, *c, *resumed, false));
    // Reached only when the worker was started or told to continue. A failure of either returns
    // from the command at that point, before any signal, event or audit entry.
    frame::emit_session_change(app, telegram ? "task.transition.rework" : "task.control.resumed", *resumed->session_id);
  }
  Answer answer(app, "resume_task_lane", task_id);
  auto after = tasks::get_task(db, task_id);
  // The event carries the assignment now at work, which may be a new one; pause, stop and needs
  // work record the one they found.
  if (after)
    record_control_event(db, "task.control_resumed", *after, *resumed, "resume_task_lane", actor,
                         {{"notes", optional_text(notes)}});
  audit(state, "resume_task_lane", actor, task_id);
  state.log("info", "task.control.resumed", fmt::format("Resumed paused task lane for task {}", task_id));
  // The door changes the two signals only. Through Telegram they are task.transition.rework for
  // the session and task.transition.needs_work for the task, while the event, the audit entry and
  // the log line keep the names of a resume.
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

// Leaves the door at its default, so a resume asked for here announces itself under the app's
// names.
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
  // A task that was in any other status is not dispatched from here, even if it is ready now. An
  // unset earlier status also compares unequal and ends here.
  if (status_before != records::TaskStatus::blocked || !after.ready_for_dispatch) return;
  // While Pi cannot serve a worker, the restored task waits ready in its lane.
  if (auto allowed = automatic_dispatch_allowed(app.state()); !allowed)
    return note_dispatch_wait(db, after, allowed.error().text, answer);
  // The stop is already committed when this runs, so each failure from here on is noted in the
  // answer as a follow-on that failed and does not turn the stop itself into a failure.
  auto session = pi::session_context_for_project_id(db, after.project_id);
  if (!session) return answer.follow_on_failed("dispatching the restored task", session.error().text);
  auto made = maybe_auto_dispatch_task(db, session->project_runtime_root, session->sessions_dir, after.id, app, true);
  if (!made) return answer.follow_on_failed("dispatching the restored task", made.error().text);
  // Getting no assignment is not an error: there is just no worker to start and nothing to
  // announce.
  if (!*made) return;
  // A failed start is noted but does not return, because the assignment exists by now and the
  // signals below must still tell of it.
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
    // Kept from before the stop, because the stop may change the status and the redispatch depends
    // on the task having been blocked.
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
    // Recorded before the redispatch, with the detail read right after the stop, so the event
    // describes the stopped task and not a later assignment.
    record_control_event(db, "task.control_stopped", result, before, "stop_task_activity", actor,
                         {{"notes", optional_text(notes)}});
    audit(state, "stop_task_activity", actor, task_id);
    // Comes after the old worker's session was told to stop, so that a restored task does not get
    // its new worker while the old one has not yet been dealt with.
    maybe_auto_redispatch_blocked_ready_restore(app, db, status_before, result, answer);
    state.log("info", "task.control.stopped", fmt::format("Stopped task activity for task {}", task_id));
    frame::emit_task_change(app, "task.control.stopped", {std::string(task_id)});
    // Asked for after the redispatch, so a check made from here on can already see the assignment
    // it made.
    frame::request_dispatcher_check_after_task_change(app, db, "task.control.stopped", {std::string(task_id)});
    return answer.finish(std::move(result));
  });
}

// Shares the stop's write but is a narrower command: it takes no actor or notes, and itself
// records no domain event or audit entry and makes no call to stop a worker session. With
// follow_up false the task stays as the stop left it; with true a restored task is dispatched
// again and the dispatcher is asked to check.
Result<TaskLaneCommandResult> reset_task_runtime(const core::AppHandle& app, std::string_view task_id, bool follow_up) {
  auto& state = app.state();
  auto db = TESSELLAR_TRY(core::open_connection());
  std::optional<records::TaskStatus> status_before;
  std::optional<TaskLaneAssignment> active;
  auto stopped = in_transaction(db, [&]() -> Result<void> {
    auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
    status_before = task.status;
    // Copied before the stop, for the session signal sent after the commit.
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
  // Filled in the transaction and read after it: the context serves the delivery to a reactivated
  // worker, the earlier assignment serves the retirement of its session and the event.
  std::optional<TaskContext> c;
  std::optional<TaskLaneAssignment> before;
  // The result has two shapes: the assignment when the same lane was reactivated, or the task's
  // detail when it moved to another lane. Which one it holds decides below between continuing the
  // worker and dispatching the next.
  auto marked = in_transaction(db, [&]() -> Result<ReactivatedOrMoved> {
    c = TESSELLAR_TRY(load_context(db, task_id));
    before = tasks::stored_current_assignment(c->task);
    // The notes are the worker's next prompt, in the lane the task goes back to (this one when none is named).
    if (!access::acts_as_operator(actor) && c->task.workflow_id && c->task.current_lane_id) {
      // The right is checked for the lane that will receive the notes. If the current lane is
      // review and its target is build, the caller needs the right for build; with no target
      // named, for review itself.
      auto target = TESSELLAR_TRY(core::sql::read_text(
          db, "SELECT needs_work_target_lane_id FROM workflow_lanes WHERE workflow_id = ?1 AND id = ?2",
          *c->task.workflow_id, *c->task.current_lane_id));
      // Checked inside the transaction and ahead of the write, so a refused caller leaves the task
      // and its comments unchanged. Operators skip this check.
      TESSELLAR_TRY(access::require_can_put_task_in_lane(state, db, actor, c->task.workflow_id,
                                                         target.value_or(*c->task.current_lane_id),
                                                         "mark_task_needs_work", task_id));
    }
    // Resolved before the mark because the notes are kept as this reviewer's comment; if no writer
    // can be made for the actor, the task is not marked.
    const auto reviewer = TESSELLAR_TRY(tasks::comment_writer_for_actor(db, actor));
    return lanes::mark_task_needs_work(db, control_context(app, *c), c->task, notes, reviewer);
  });
  if (!marked) return std::unexpected(marked.error());
  Answer answer(app, "mark_task_needs_work", task_id);
  std::vector<std::string> ids{std::string(task_id)};
  if (auto* same = std::get_if<TaskLaneAssignment>(&*marked)) {
    // A reactivated assignment without a session has nobody to deliver to, but the review is still
    // recorded below.
    if (same->session_id) {
      // The notes go straight into the continuation, with no summary because this command takes
      // none. A delivery that fails returns its error here, before the event and the task signal.
      TESSELLAR_TRY(deliver_continuation_or_repause(app, db, *c, *same, true, send_back_words(std::nullopt, notes)));
      frame::emit_session_change(app, telegram ? "task.transition.rework" : "task.review.needs_work",
                                 *same->session_id);
    }
  } else {
    const auto& moved = std::get<TaskDetail>(*marked);
    // The session of the lane left behind is dealt with before the next lane is dispatched, and is
    // judged against the task as the move left it, not against an assignment the dispatch may add.
    retire_session(app, before, moved, "task.review.needs_work", actor);
    // Required by the dispatch but not consulted afterwards, since the task is read again below in
    // either case.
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
  // Through Telegram the signal names this task alone; through the app it also names the ids that
  // the dispatch returned.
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

// The app's way in; the form below lets another door, such as Telegram, have its own signal names.
Result<TaskLaneCommandResult> send_lane_back_for_work(const core::AppHandle& app, std::string_view task_id,
                                                      const Actor& actor) {
  return send_lane_back_for_work_through(app, task_id, actor, ReviewDoor::app);
}

// The status read here only picks the road. The chosen one reads the lane again inside its own
// transaction, so a change in between is judged there. Neither road is given notes.
Result<TaskLaneCommandResult> send_lane_back_for_work_through(const core::AppHandle& app, std::string_view task_id,
                                                              const Actor& actor, ReviewDoor door) {
  auto db = TESSELLAR_TRY(core::open_connection());
  // The state's assignment carries the status the user's review shows.
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
  if (!task.active_lane_assignment)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Task {} has no paused lane assignment to resume", task_id));
  const auto status = task.active_lane_assignment->status;
  // Waiting for approval means the work was handed in, so it goes back as rework; waiting for
  // intervention means the worker was held up, so it resumes. The log wrapper sits around each
  // road because the failure topic depends on which one was taken, and the refusals in this
  // function are returned without it.
  if (status == records::LaneAssignmentStatus::awaiting_user_approval)
    return logged(app.state(), "task.review.needs_work.failed", task_id,
                  [&] { return needs_work(app, db, task_id, std::nullopt, actor, door); });
  if (status == records::LaneAssignmentStatus::awaiting_user_intervention)
    return logged(app.state(), "task.control.resume.failed", task_id,
                  [&] { return resume(app, db, task_id, std::nullopt, actor, door); });
  return core::failure(core::FailureCode::invalid, fmt::format("Task {} is not paused for user review", task_id));
}

Result<TaskLaneCommandResult> manual_task_whip(const core::AppHandle& app, std::string_view task_id,
                                               const Actor& actor) {
  auto& state = app.state();
  auto db = TESSELLAR_TRY(core::open_connection());
  auto c = TESSELLAR_TRY(load_context(db, task_id));
  // A reference into the loaded context: it keeps showing the assignment as found before the whip,
  // including the old counts.
  const auto& a = c.task.active_lane_assignment;
  if (!a)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Task {} does not have an active lane assignment to whip", task_id));
  if (a->status != records::LaneAssignmentStatus::active)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Task {} is not active and cannot be whipped right now", task_id));
  // Sent before it is counted, so a message that fails to go out ends the command with the counts
  // untouched. With counts of 2 and 1 found, a delivered whip records 3 and 2, and the event below
  // shows those new numbers.
  TESSELLAR_TRY(continue_assignment_message(app, c.session.sessions_dir, *a, manual_whip_message(task_id)));
  // A manual whip counts like the worker's own: both counts go up by one.
  auto counts = TESSELLAR_TRY(record_task_whip_sent(db, a->id, a->whip_count, a->unanswered_whip_count));
  Answer answer(app, "manual_task_whip", task_id);
  if (a->session_id) frame::emit_session_change(app, "task.whip.sent", *a->session_id);
  auto after = tasks::get_task(db, task_id);
  if (after) {
    // The lane, worker and session are those the message went to, even if the task has changed
    // since. The maximum comes from the fresh detail and is only reported: this command does not
    // compare the counts with it.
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
    // Must come before the list is loaded again below, or the answer would lack this whip. If that
    // load fails, the detail keeps the events it was read with.
    frame::record_task_domain_event(db, "task.whip.sent", *after, json::JsonValue(std::move(payload)));
    // The detail lists the task's whip events: this one joins them.
    if (auto events = tasks::load_task_domain_events(db, task_id)) after->domain_events = std::move(*events);
  }
  state.log("info", "task.whip.sent", fmt::format("Sent manual whip for task {}", task_id));
  frame::emit_task_change(app, "task.whip.sent", {std::string(task_id)});
  return answer_with(answer, db, after);
}

}  // namespace tessellar::lanes::commands
