/*
 * Puts active lane assignments back to work when their worker is gone, either after an application
 * restart or after a single session's Pi has exited. At start-up the active assignments are listed
 * first, Pi is then checked in scheduled steps, and each listed assignment is read again and
 * prompted in its own session. The worker-exit path starts from one session and goes straight to
 * its active assignment without checking Pi. Both paths end in resume_assignment_with, whose order
 * of queue entry, resumed mark and prompt therefore holds for both.
 */
#include "lanes/startup_resume.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "access/agent_queue.hpp"
#include "agents_runtime/agent_dispatch.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/domain_events.hpp"
#include "core/ids.hpp"
#include "core/record_lookups.hpp"
#include "json/value.hpp"
#include "lanes/assignment_runs.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_controls.hpp"
#include "lanes/model_holds.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/session_contexts.hpp"
#include "platform/scheduler.hpp"
#include "records/agents.hpp"
#include "records/workflows.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/assignment_writes.hpp"
#include "tasks/task_command_frame.hpp"
#include "tasks/task_views.hpp"
#include "workflows/workflow_store.hpp"

namespace tessellar::lanes {

// The oldest-update order decides which lane wins when two active assignments share a session,
// because resume_with_pi_health takes the first that can be resumed. The inner join drops an
// assignment whose task row is gone, and a session id made only of spaces counts as no session.
core::Outcome<std::vector<RestartResumeCandidate>> list_restart_resume_candidates(const core::sqlite::Connection& db) {
  auto stmt = db.prepare(
      "SELECT a.id, a.task_id, t.project_id, a.session_id FROM task_lane_assignments a JOIN tasks t ON t.id = "
      "a.task_id WHERE a.status = 'active' AND a.worker_type IN ('agent', 'role') AND a.session_id IS NOT NULL AND "
      "TRIM(a.session_id, ' ') <> '' ORDER BY a.updated_at ASC, a.created_at ASC");
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare restart resume candidate query");
  std::vector<RestartResumeCandidate> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return core::with_context(row.error(), "Unable to collect restart resume candidates");
    if (!*row) break;
    out.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3)});
  }
  return out;
}

core::Outcome<std::string> build_restart_resume_message(const core::sqlite::Connection& db,
                                                        const records::TaskLaneAssignment& a) {
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, a.task_id));
  if (!task.workflow_id) return core::failure(fmt::format("Task {} is missing a workflow", task.id));
  auto workflow = TESSELLAR_TRY(workflows::get_workflow(db, *task.workflow_id));
  // The lane id stands in for the name when the workflow no longer has that lane, so the worker is
  // still told which lane is meant.
  std::string lane = a.lane_id;
  for (const auto& l : workflow.lanes)
    if (l.id == a.lane_id) lane = l.name;
  // The task id fills both tool calls, so the worker can use them as they stand; the number and
  // title only tell it which task is meant.
  return fmt::format(
      "Tessellar restarted while you were actively working task {} ({}) in lane {}. Resume the active task now from "
      "the existing session context. Before continuing, call get_unread_task_comments({}) and get_unread_mail({}) so "
      "you pick up anything that arrived while Tessellar was offline, then continue the lane and use the "
      "appropriate completion tool when you are done.",
      task.number, task.title, lane, task.id, task.id);
}

namespace {

// The reconcile at start-up left the entry an agent's lane was dispatched under (an older version failed it) and the
// agent idle: the resumed run carries that work again, and its end settles the entry as the first run's would have.
core::Outcome<void> take_up_agent_lane_entry(const core::sqlite::Connection& db, const records::TaskLaneAssignment& a,
                                             std::string_view project_id) {
  // A role's assignment has no agent queue entry to take up, so it succeeds here without any work,
  // as does an agent's that lacks a worker or a session.
  if (a.worker_type != "agent" || !a.worker_id || !a.session_id) return {};
  auto state = TESSELLAR_TRY(access::ensure_agent_runtime_state_for_project(db, project_id, *a.worker_id));
  // The project comes from the runtime state and not from the argument: a global agent's state is
  // kept under 'tessellar' and not under the task's own project, as the join of the whip query in
  // task_whips.cpp shows.
  TESSELLAR_TRY(access::redispatch_lane_entry_for_resume(db, state.project_id, *a.worker_id, *a.session_id, a.task_id,
                                                         a.lane_id));
  return {};
}

}  // namespace

core::Outcome<void> resume_assignment_with(const core::AppHandle& app, const core::sqlite::Connection& db,
                                           const records::TaskLaneAssignment& a, std::string_view project_id,
                                           std::string_view message) {
  // The steps run inside a lambda so that an early return from any of them lands in `sent`, and
  // the clean-up below sees every failure. A failed step stops those after it, so no prompt starts
  // for an entry that could not be taken up.
  auto sent = [&]() -> core::Outcome<void> {
    auto context = TESSELLAR_TRY(pi::session_context_for_project_id(project_id));
    if (auto taken = take_up_agent_lane_entry(db, a, project_id); !taken) return taken;
    TESSELLAR_TRY(tasks::assignment_writes::mark_resumed(db, a.id, core::now_iso()));
    return start_assignment_prompt_message(app, context.sessions_dir, a, message);
  }();
  // The outcome of failing the run is dropped so that the caller gets the error that stopped the
  // resume. A role's failure is only returned, with no run failed here.
  if (!sent && a.worker_type == "agent" && a.session_id)
    (void)agents_runtime::fail_agent_run(*a.session_id, std::nullopt, sent.error().text);
  return sent;
}

// Works as best effort and returns nothing: without a database, an active assignment on the
// session or a project for its task, it ends before anything is logged or sent. A session that
// works no lane is thus left alone.
void resume_lane_after_worker_exit(const core::AppHandle& app, std::string_view session_id, std::string_view error) {
  auto& state = app.state();
  auto db = core::open_connection();
  if (!db) return;
  auto found = tasks::assignment_reads::get_active_assignment_for_session(*db, session_id);
  if (!found || !*found) return;
  const auto& a = **found;
  auto project = core::project_of_task(*db, a.task_id);
  if (!project || !*project) return;
  state.log("warn", "task.runtime.worker_exited",
            fmt::format("The Pi of session {} working task {} exited: {}. Restarting assignment {}", session_id,
                        a.task_id, error, a.id));
  // Recorded before the restart is tried, so the exit is put down whether or not the restart
  // works; a failure to record it does not hold the restart back.
  core::DomainEventInput event;
  event.project_id = **project;
  event.topic = "task.runtime.worker_exited";
  event.entity_type = "task";
  event.entity_id = a.task_id;
  event.payload = json::JsonValue(nlohmann::json{{"taskId", a.task_id},
                                                 {"assignmentId", a.id},
                                                 {"sessionId", std::string(session_id)},
                                                 {"laneId", a.lane_id},
                                                 {"error", std::string(error)}});
  (void)core::record_event(*db, event);
  tasks::commands::emit_task_change(app, "task.runtime.worker_exited", {a.task_id});
  // This text needs only the task id, so no task or workflow has to be loaded for it, unlike the
  // text of build_restart_resume_message, which fails for a task without a workflow.
  const std::string message = fmt::format(
      "Your Pi process ended unexpectedly while you were working this task's lane. Resume the active task now from "
      "the existing session context, then continue the lane and use the appropriate completion tool when you are "
      "done.\n\nCanonical task ID: {}",
      a.task_id);
  // The restarted notices below go out only after the prompt was started; a failure ends in the
  // log, and nothing here tries again.
  if (auto sent = resume_assignment_with(app, *db, a, **project, message); !sent) {
    state.log("error", "task.runtime.worker_exited",
              fmt::format("Unable to restart assignment {} for task {}: {}", a.id, a.task_id, sent.error()));
    return;
  }
  tasks::commands::emit_session_change(app, "task.runtime.assignment_restarted", std::string(session_id));
  tasks::commands::emit_task_change(app, "task.runtime.assignment_restarted", {a.task_id});
}

namespace {

// The lookup is handed over as a callback, so that a found Pi and a failed lookup both pass
// through the dispatcher's health sync. The outcome that comes back decides whether the resume
// goes on.
core::Outcome<std::string> check_pi_runtime(core::AppState& state) {
  return state.dispatcher().sync_pi_runtime_health([]() -> core::Outcome<core::PiRuntimeLocation> {
    auto resolved = TESSELLAR_TRY(pi::resolve_pi_runtime());
    return core::PiRuntimeLocation{resolved.source, resolved.executable_path.string()};
  });
}

using Candidates = core::Outcome<std::vector<RestartResumeCandidate>>;

// The connection closes on return, so none is held during the wait for Pi. A failure to open it
// becomes part of the result and is reported only once Pi has resolved.
Candidates list_candidates() {
  auto db = core::open_connection();
  if (!db) return std::unexpected(db.error());
  return list_restart_resume_candidates(*db);
}

// Pi's health is looked at before the list, so when both failed only the skip is logged. The
// result counts resumed assignments, not those handed to the user.
std::size_t resume_with_pi_health(const core::AppHandle& app, const core::Outcome<std::string>& health,
                                  const Candidates& listed) {
  auto& state = app.state();
  if (!health) {
    state.log("warn", "startup.resume.skipped",
              fmt::format("Skipping startup resume because PI is unavailable: {}", health.error()));
    return 0;
  }
  auto failed = [&](const core::Failure& error) {
    state.log("error", "startup.resume.failed",
              fmt::format("Unable to resume active session work on startup: {}", error));
  };
  // `failed` returns nothing, so the comma operator logs first and then yields the count to
  // return.
  if (!listed) return failed(listed.error()), 0;
  const std::vector<RestartResumeCandidate>& candidates = *listed;
  std::size_t resumed = 0;
  // One session works one lane: a second lane left active on a session (by an older version) is not resumed beside
  // the first, where nothing would drive it; it is handed to the user, who resumes it once the first is done.
  std::map<std::string, std::string> resumed_on;  // session id to the task resumed there
  for (const auto& c : candidates) {
    // The application is exiting: no new worker starts.
    if (state.scheduler().stopped()) break;
    // A database error ends the whole loop, while an assignment that cannot be resumed only skips
    // itself. If the third of five candidates meets one after two were resumed, the result is 2
    // and the closing log line is not written.
    auto db = core::open_connection();
    if (!db) return failed(db.error()), resumed;
    auto a = tasks::assignment_reads::get_assignment_by_id(*db, c.assignment_id);
    if (!a) return failed(core::Failure{core::FailureCode::failed, a.error().text}), resumed;
    // The list may be about a minute old by now, so the row is read again: an assignment that has
    // since ended, been paused or moved to another session is passed over.
    if (!*a || (*a)->status != records::LaneAssignmentStatus::active || (*a)->session_id != c.session_id) continue;
    // For example, with assignments A and B both active on session S and A updated first, A is
    // resumed and B is handed to the user with a text that names A's task.
    if (auto first = resumed_on.find(c.session_id); first != resumed_on.end()) {
      const auto& other = **a;
      const std::string text = fmt::format(
          "Not resumed after the restart: session {} resumed task {}'s lane, and one session works one lane at a "
          "time. Resume this task once that lane is done.",
          c.session_id, first->second);
      if (auto held = hand_lane_to_user(
              app, *db, HeldLane{other.id, other.task_id, other.lane_id, other.session_id, other.role_instance_id},
              text);
          !held)
        state.log("error", "startup.resume.assignment_failed",
                  fmt::format("Unable to hand assignment {} of task {} to the user on startup: {}", c.assignment_id,
                              c.task_id, held.error()));
      continue;
    }
    // One assignment that cannot be resumed is logged for itself; the others are still tried.
    auto message = build_restart_resume_message(*db, **a);
    // A message that could not be built is turned into the same kind of outcome as a failed send,
    // so one branch below logs both.
    auto sent = message ? resume_assignment_with(app, *db, **a, c.project_id, *message)
                        : core::Outcome<void>(std::unexpected(message.error()));
    if (!sent) {
      state.log("error", "startup.resume.assignment_failed",
                fmt::format("Unable to resume assignment {} for task {} on startup: {}", c.assignment_id, c.task_id,
                            sent.error()));
      continue;
    }
    // Only a resume that went out holds its session: a failed one leaves the next lane there free to be resumed.
    resumed_on.emplace(c.session_id, c.task_id);
    state.log("info", "startup.resume.assignment",
              fmt::format("Resumed active assignment {} for task {} on startup", c.assignment_id, c.task_id));
    tasks::commands::emit_task_change(app, "startup.resume.assignment", {c.task_id});
    tasks::commands::emit_session_change(app, "startup.resume.assignment", c.session_id);
    ++resumed;
  }
  // Also reached when the scheduler's stop broke the loop, so the assignments resumed before it
  // are still reported.
  if (resumed > 0)
    state.log("info", "startup.resume.completed", fmt::format("Resumed {} active task session(s) on startup", resumed));
  return resumed;
}

// Each check is a step of its own, so that the wait for Pi holds no thread and ends when the application exits.
void resume_when_pi_resolves(const core::AppHandle& app, int attempts_left, std::chrono::milliseconds pause,
                             std::shared_ptr<const Candidates> listed) {
  // Only the last check passes its failure on, so an absent Pi is logged as a skip once and not at
  // every check. With 30 checks and 2 s pauses there are 29 waits, and the skip comes after about
  // 58 s.
  auto health = check_pi_runtime(app.state());
  if (!health && attempts_left > 1) {
    // The step outlives this call, so it captures by value; the list is shared, which keeps the
    // one snapshot alive from step to step without copying it.
    app.state().scheduler().run_after(
        pause, [app, attempts_left, pause, listed] { resume_when_pi_resolves(app, attempts_left - 1, pause, listed); });
    return;
  }
  (void)resume_with_pi_health(app, health, *listed);
}

}  // namespace

// Checks and resumes on the caller's thread and lists the candidates at the time of the call, so
// there is no wait during which the list could age.
std::size_t resume_active_session_work(const core::AppHandle& app) {
  auto health = check_pi_runtime(app.state());
  return resume_with_pi_health(app, health, list_candidates());
}

void resume_active_session_work_on_startup(const core::AppHandle& app) {
  // The work to take up is what was active when this process started, listed before the dispatcher runs: a lane
  // dispatched while the wait for Pi goes on is this process's own run, which a second, "restarted" prompt would
  // only disturb.
  auto listed = std::make_shared<const Candidates>(list_candidates());
  // Comes after the listing, so an assignment that this call might make active cannot enter the
  // snapshot and be prompted as restarted work.
  take_up_model_holds(app);
  app.state().scheduler().post([app, listed] { resume_when_pi_resolves(app, 30, std::chrono::seconds(2), listed); });
}

}  // namespace tessellar::lanes
