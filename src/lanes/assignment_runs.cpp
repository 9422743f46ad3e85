/*
 * Turns an assignment's text into work in its worker's session. The start and continue functions
 * choose the connection, run prefix and fallback mode, then meet in deliver, which gets the
 * session's runtime and either begins a prompt run or adds the text to the turn already running.
 * That choice rests on two sources that may disagree: the run registered in session tracking and
 * what the live runtime reports. When the Pi is busy in another context, hold_until_idle parks the
 * text and calls deliver again later. Prompt starts queue the worker's defaults first;
 * continuations do not.
 */
#include "lanes/assignment_runs.hpp"

#include <fmt/format.h>

#include "access/agent_queue.hpp"
#include "access/agents.hpp"
#include "access/roles.hpp"
#include "agents_runtime/role_dispatch.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/session_tracking.hpp"
#include "lanes/assignment_runtime.hpp"
#include "lanes/lane_controls.hpp"
#include "live/session_runtime.hpp"
#include "records/agents.hpp"
#include "records/lanes.hpp"
#include "tasks/assignment_reads.hpp"

namespace tessellar::lanes {

namespace {

// What a delivery reads on: the caller's connection, else one of its own opened at its first read (a delivery
// started on a thread of its own has none handed to it).
class DeliveryConnection {
 public:
  explicit DeliveryConnection(const core::sqlite::Connection* given) : given_(given) {}
  // The pointer is good only while this object lives, so it must outlast the delivery. A failed
  // open leaves own_ empty and the next call tries again; a successful one is kept, so
  // queue_worker_defaults and deliver share one connection.
  core::Outcome<const core::sqlite::Connection*> get() {
    if (given_) return given_;
    if (!own_) own_.emplace(TESSELLAR_TRY(core::open_connection()));
    return &*own_;
  }

 private:
  const core::sqlite::Connection* given_;
  std::optional<core::sqlite::Connection> own_;
};

// Every lane prompt runs on its worker's model and thinking level, given to whichever Pi the prompt runs on (the
// one it starts, or the live one it reuses), so that no Pi of their own is started for them.
void queue_worker_defaults(core::AppState& state, DeliveryConnection& connection,
                           const records::TaskLaneAssignment& assignment) {
  if (!assignment.session_id || !assignment.worker_id) return;
  // Failing to open the database or to find the worker only skips the defaults; the delivery
  // itself still goes ahead.
  auto db = connection.get();
  if (!db) return;
  if (assignment.worker_type == "agent") {
    if (auto agent = access::get_agent(**db, *assignment.worker_id))
      agents_runtime::queue_agent_session_defaults(state, *assignment.session_id, *agent);
  } else if (assignment.worker_type == "role") {
    if (auto role = access::get_role(**db, *assignment.worker_id))
      agents_runtime::queue_role_session_defaults(state, *assignment.session_id, *role);
  }
}

bool runtime_busy(const live::SessionRuntime& runtime) {
  return runtime.has_active_prompt() || runtime.has_active_control_operation();
}

// Declared ahead because the two call each other: deliver hands the text to hold_until_idle, whose
// callback delivers it again.
core::Outcome<std::optional<ContinuationDelivery>> deliver(const core::AppHandle& app, DeliveryConnection& connection,
                                                           const std::filesystem::path& sessions_dir,
                                                           const records::TaskLaneAssignment& assignment,
                                                           std::string_view run_prefix, std::string_view busy_mode,
                                                           const std::optional<std::string>& session_hint,
                                                           std::string_view text);

// The delivery again once the session's Pi, busy in another context, has ended its run; dropped when the assignment
// no longer holds the session as active work by then.
void hold_until_idle(const core::AppHandle& app, const std::filesystem::path& sessions_dir,
                     const records::TaskLaneAssignment& assignment, const std::string& session_id,
                     std::string_view run_prefix, std::string_view busy_mode, std::string_view text) {
  app.state().log("info", "sessions.message.waiting",
                  fmt::format("Holding delivery for assignment {} of task {} until session {} is idle", assignment.id,
                              assignment.task_id, session_id));
  // The callback may run long after this call has returned, so it owns copies of the texts the
  // string views point at and does not capture the caller's connection. Of the assignment it keeps
  // only the id, since the record may have changed by then and is read afresh.
  live::after_session_run_ends(
      app, session_id,
      [app, sessions_dir, id = assignment.id, session_id, prefix = std::string(run_prefix),
       mode = std::string(busy_mode), message = std::string(text)] {
        auto db = core::open_connection();
        if (!db) return;
        auto current = tasks::assignment_reads::get_assignment_by_id(*db, id);
        if (!current || !*current) return;
        const auto& a = **current;
        // After a rotation, for example, the old assignment is canceled and its copy works another
        // session, so a text held under the old id ends here.
        if (a.status != records::LaneAssignmentStatus::active || a.session_id != session_id) {
          app.state().log("info", "sessions.message.waiting",
                          fmt::format("Dropped held delivery for assignment {}: it no longer "
                                      "works session {}",
                                      id, session_id));
          return;
        }
        DeliveryConnection own(&*db);
        // There is no session hint, as this call does not come from inside the worker's turn. If
        // the Pi is busy elsewhere again, deliver sets up another hold and answers "waiting",
        // which is no error here.
        auto sent = deliver(app, own, sessions_dir, a, prefix, mode, std::nullopt, message);
        if (!sent)
          app.state().log("error", "sessions.message.waiting",
                          fmt::format("Held delivery for assignment {} failed: {}", id, sent.error().text));
      });
}

// Busy when the session took the run but another one holds it.
core::Outcome<std::optional<ContinuationDelivery>> deliver(const core::AppHandle& app, DeliveryConnection& connection,
                                                           const std::filesystem::path& sessions_dir,
                                                           const records::TaskLaneAssignment& assignment,
                                                           std::string_view run_prefix, std::string_view busy_mode,
                                                           const std::optional<std::string>& session_hint,
                                                           std::string_view text) {
  // The session's lookups read where the delivery reads.
  auto lookups = connection.get();
  // A connection that cannot be opened is not fatal yet: given a null db,
  // ensure_assignment_runtime does its lookups without the caller's connection.
  const core::sqlite::Connection* db = lookups ? *lookups : nullptr;
  auto prepared = TESSELLAR_TRY(ensure_assignment_runtime(app, sessions_dir, assignment, db));
  if (!prepared) return std::optional<ContinuationDelivery>{};
  const std::string& session_id = prepared->session_id;
  // Only a busy Pi gives a null runtime; other failures have returned above. No run is registered
  // yet, so there is nothing to undo.
  if (!prepared->runtime) {
    hold_until_idle(app, sessions_dir, assignment, session_id, run_prefix, busy_mode, text);
    return std::optional<ContinuationDelivery>{ContinuationDelivery{session_id, "waiting"}};
  }
  auto& runtime = *prepared->runtime;
  auto& tracking = app.state().sessions();
  // One id serves the registration, the agent's lane entry and the delivery, so a failure path can
  // end exactly the run that was begun.
  const std::string run_id = core::generate_id(run_prefix);
  auto answer = [&](std::string_view mode) {
    return std::optional<ContinuationDelivery>{ContinuationDelivery{session_id, std::string(mode)}};
  };
  // Sends under busy_mode and does not touch the registration, so a caller that holds one ends it
  // first. assume_busy is true only for the worker's own call, where its turn is known to be
  // running.
  auto send_busy = [&](bool assume_busy) -> core::Outcome<std::optional<ContinuationDelivery>> {
    TESSELLAR_TRY(runtime.start_delivery_with_hint(run_id, busy_mode, text, assume_busy, std::nullopt, db));
    return answer(busy_mode);
  };
  // Expects run_id to be registered already. Its failure paths end that registration, as otherwise
  // a later delivery would find the session taken by a run that never started.
  auto send_prompt = [&]() -> core::Outcome<std::optional<ContinuationDelivery>> {
    // The agent's lane entry was dispatched under a run id of its own; the end of this run is what settles it.
    if (assignment.worker_type == "agent") {
      // Rebinding comes before the send, so the entry already carries run_id by the time the run
      // can end.
      auto on = connection.get();
      auto rebound = on ? access::rebind_dispatched_lane_entry_run(**on, session_id, assignment.task_id,
                                                                   assignment.lane_id, run_id)
                        : core::Outcome<void>(std::unexpected(on.error()));
      if (!rebound) {
        (void)tracking.end_session_run(session_id, run_id);
        return std::unexpected(rebound.error());
      }
    }
    if (auto sent = runtime.start_delivery_with_hint(run_id, "prompt", text, false, std::nullopt, db); !sent) {
      (void)tracking.end_session_run(session_id, run_id);
      // A turn of the worker's began since the check (Pi going on with a queued follow-up): this one follows it.
      if (sent.error().code == core::FailureCode::busy) return send_busy(false);
      return std::unexpected(sent.error());
    }
    return answer("prompt");
  };
  // The worker itself, calling from inside its running turn.
  if (session_hint && *session_hint == session_id) return send_busy(true);
  // Tracking and runtime give four cases. Free and idle: a prompt run. Free but busy: the new
  // registration is given up and the busy mode used. Taken and busy: the busy mode. Taken but
  // idle: the old registration is cleared and replaced, then a prompt run follows.
  auto begun = tracking.begin_session_run(session_id, run_id);
  if (begun) {
    if (runtime_busy(runtime)) {
      (void)tracking.end_session_run(session_id, run_id);
      return send_busy(false);
    }
    return send_prompt();
  }
  // A failure other than a taken session says nothing about whether the worker is running, so it
  // goes back to the caller.
  if (begun.error().code != core::FailureCode::busy) return std::unexpected(begun.error());
  if (runtime_busy(runtime)) return send_busy(false);
  // A registration left behind by a run that is over.
  TESSELLAR_TRY(tracking.clear_active_session_run(session_id));
  TESSELLAR_TRY(tracking.begin_session_run(session_id, run_id));
  return send_prompt();
}

}  // namespace

namespace {

// The shared path of the prompt starts. Success does not mean that a new run began: the text may
// have been queued behind a running turn or held until the Pi is idle, and the delivery's mode is
// dropped here.
core::Outcome<void> start_prompt_on(const core::AppHandle& app, const core::sqlite::Connection* db,
                                    const std::filesystem::path& sessions_dir,
                                    const records::TaskLaneAssignment& assignment, std::string_view text) {
  DeliveryConnection connection(db);
  // Must come before deliver, which may start the Pi and send the prompt at once; defaults queued
  // later could miss this run.
  queue_worker_defaults(app.state(), connection, assignment);
  auto delivered =
      deliver(app, connection, sessions_dir, assignment, prompt_run_prefix, "follow_up", std::nullopt, text);
  if (!delivered) {
    // Nothing runs the lane now, and nothing would start it again: the user is shown why and may try again. (A
    // session found busy is the caller's to retry.)
    if (delivered.error().code != core::FailureCode::busy)
      hold_stalled_lane_for_user(app, assignment, delivered.error().text);
    return std::unexpected(delivered.error());
  }
  return {};
}

}  // namespace

core::Outcome<void> start_assignment_run(const core::AppHandle& app, const std::filesystem::path& sessions_dir,
                                         const records::TaskLaneAssignment& assignment) {
  // A queued assignment, say, returns success with nothing sent, so callers need not check the
  // status or the prompt first.
  if (assignment.status != records::LaneAssignmentStatus::active || !assignment.prompt) return {};
  return start_prompt_on(app, nullptr, sessions_dir, assignment, *assignment.prompt);
}

// A held delivery does not keep this connection; it opens its own when it resumes.
core::Outcome<void> start_assignment_run(const core::AppHandle& app, const core::sqlite::Connection& db,
                                         const std::filesystem::path& sessions_dir,
                                         const records::TaskLaneAssignment& assignment) {
  if (assignment.status != records::LaneAssignmentStatus::active || !assignment.prompt) return {};
  return start_prompt_on(app, &db, sessions_dir, assignment, *assignment.prompt);
}

core::Outcome<void> start_assignment_prompt(const core::AppHandle& app, const std::filesystem::path& sessions_dir,
                                            const records::TaskLaneAssignment& assignment, std::string_view text) {
  return start_prompt_on(app, nullptr, sessions_dir, assignment, text);
}

core::Outcome<void> start_assignment_prompt_message(const core::AppHandle& app,
                                                    const std::filesystem::path& sessions_dir,
                                                    const records::TaskLaneAssignment& assignment,
                                                    std::string_view text) {
  // An inactive assignment is an error here, while start_assignment_run passes over it and
  // start_assignment_prompt does not look at the status at all. The caller brought a message and
  // has to learn that it was not sent.
  if (assignment.status != records::LaneAssignmentStatus::active)
    return core::failure(
        fmt::format("Task lane assignment {} is not active and cannot accept prompt work", assignment.id));
  return core::as_failed(start_assignment_prompt(app, sessions_dir, assignment, text));
}

// Goes straight to deliver, so a failure is returned without holding the lane for the user. steer
// matters only for a busy session; an idle one gets a prompt run either way.
core::Outcome<std::optional<ContinuationDelivery>> start_assignment_continuation_with_run_prefix(
    const core::AppHandle& app, const core::sqlite::Connection* db, const std::filesystem::path& sessions_dir,
    const records::TaskLaneAssignment& assignment, std::string_view run_prefix, bool steer,
    const std::optional<std::string>& session_hint, std::string_view text) {
  if (assignment.status != records::LaneAssignmentStatus::active)
    return core::failure(
        fmt::format("Task lane assignment {} is not active and cannot accept continued work", assignment.id));
  DeliveryConnection connection(db);
  return core::as_failed(deliver(app, connection, sessions_dir, assignment, run_prefix, steer ? "steer" : "follow_up",
                                 session_hint, text));
}

core::Outcome<void> start_assignment_follow_up(const core::AppHandle& app, const core::sqlite::Connection* db,
                                               const std::filesystem::path& sessions_dir,
                                               const records::TaskLaneAssignment& assignment,
                                               const std::optional<std::string>& session_hint, std::string_view text) {
  TESSELLAR_TRY(start_assignment_continuation_with_run_prefix(app, db, sessions_dir, assignment, delivery_run_prefix,
                                                              false, session_hint, text));
  return {};
}

// Without a hint, tracking and the runtime decide whether the session is busy. A worker writing to
// its own session from inside its turn is served by start_assignment_follow_up, whose hint skips
// those checks.
core::Outcome<void> continue_assignment_message(const core::AppHandle& app, const std::filesystem::path& sessions_dir,
                                                const records::TaskLaneAssignment& assignment, std::string_view text) {
  return start_assignment_follow_up(app, nullptr, sessions_dir, assignment, std::nullopt, text);
}

}  // namespace tessellar::lanes
