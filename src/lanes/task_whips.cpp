/*
 * Prods workers that sit idle on an active lane, and goes further when prodding does not help.
 * Each tick lists the candidates, reads each one again just before acting, and takes two
 * decisions: the first, on time and unanswered whips, may reset the session; the second, taken
 * once the session is found idle, may wait, whip or hand the lane to the user. The counts and
 * times behind both are kept on the assignment row, where a sent whip raises them and
 * clear_unanswered_task_whips_for_session clears the unanswered ones. task_whip_due_at works out
 * the same time limits for planning the next look, so it has to change together with the
 * decisions.
 */
#include "lanes/task_whips.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "access/agent_queue.hpp"
#include "access/role_instance_writes.hpp"
#include "agents_runtime/agent_dispatch.hpp"
#include "agents_runtime/role_dispatch.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/domain_events.hpp"
#include "core/ids.hpp"
#include "core/session_handles.hpp"
#include "core/session_tracking.hpp"
#include "core/sql.hpp"
#include "core/task_status_sql.hpp"
#include "core/time_text.hpp"
#include "lanes/assignment_runs.hpp"
#include "lanes/auto_dispatch.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_completion.hpp"
#include "lanes/lane_controls.hpp"
#include "lanes/lane_transitions.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_contexts.hpp"
#include "records/agents.hpp"
#include "records/row_columns.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/assignment_writes.hpp"
#include "tasks/task_command_frame.hpp"

namespace tessellar::lanes {
namespace {

using core::sqlite::Connection;
using SysClock = std::chrono::system_clock;
namespace fs = std::filesystem;

// Missing text and text that does not parse both give none, so a damaged time is treated like one
// that was never set.
std::optional<SysClock::time_point> parse_time(const std::optional<std::string>& text) {
  return text ? core::rfc3339_instant(*text) : std::nullopt;
}

using WhipCandidate = TaskWhipCandidate;

// Both the select list and the row reader are made from this list, so a column cannot slip against
// its member. The prefixes are the table aliases of the FROM clause below and have to match it.
constexpr json::FieldList candidate_row{
    records::column("a.id", &WhipCandidate::id),
    records::column("a.task_id", &WhipCandidate::task_id),
    records::column("t.project_id", &WhipCandidate::project_id),
    records::column("a.workflow_id", &WhipCandidate::workflow_id),
    records::column("a.lane_id", &WhipCandidate::lane_id),
    records::column("a.worker_type", &WhipCandidate::worker_type),
    records::column("a.worker_id", &WhipCandidate::worker_id),
    records::column("a.role_instance_id", &WhipCandidate::role_instance_id),
    records::column("a.session_id", &WhipCandidate::session_id),
    records::column("a.runtime_cwd", &WhipCandidate::runtime_cwd),
    records::column("t.number", &WhipCandidate::number),
    records::column("t.title", &WhipCandidate::title),
    records::column("a.whip_count", &WhipCandidate::whip_count),
    records::column("a.unanswered_whip_count", &WhipCandidate::unanswered_whip_count),
    records::column("a.last_whip_at", &WhipCandidate::last_whip_at),
    records::column("a.started_at", &WhipCandidate::started_at),
    records::column("t.whip_max_attempts", &WhipCandidate::whip_max_attempts),
    records::column("s.session_status", &WhipCandidate::session_status),
};

// From the active assignments (by their status index) to their sessions first: only an idle session is a candidate,
// so the tick reads no task row of a worker still at work.
constexpr std::string_view candidate_query_rest =
    "FROM task_lane_assignments a JOIN sessions s ON s.id = a.session_id JOIN tasks t ON t.id = a.task_id "
    "LEFT JOIN agents ag ON a.worker_type = 'agent' AND ag.id = a.worker_id "
    "LEFT JOIN agent_runtime_states rs ON a.worker_type = 'agent' AND rs.agent_id = a.worker_id AND rs.project_id = "
    "CASE WHEN ag.scope = 'global' THEN 'tessellar' ELSE t.project_id END "
    "LEFT JOIN role_instances ri ON ri.id = a.role_instance_id "
    "WHERE a.status = 'active' AND a.worker_type IN ('agent', 'role') AND a.worker_id IS NOT NULL AND a.session_id "
    "IS NOT NULL AND s.session_status = 'idle' AND t.archived = 0 AND t.status IN {} "
    "AND (?1 IS NULL OR a.id = ?1) AND ("
    "(a.worker_type = 'agent' AND rs.status = 'idle' AND rs.current_queue_entry_id IS NULL AND NOT EXISTS (SELECT 1 "
    "FROM agent_queue_entries q WHERE q.project_id = t.project_id AND q.agent_id = a.worker_id AND q.status IN "
    "('queued', 'dispatched') AND q.source_type = 'task_whip' AND q.source_task_id = a.task_id AND "
    "q.source_workflow_id = a.workflow_id AND q.source_lane_id = a.lane_id)) OR "
    "(a.worker_type = 'role' AND a.role_instance_id IS NOT NULL AND a.runtime_cwd IS NOT NULL AND ri.status IN "
    "('running', 'idle'))) "
    "ORDER BY a.updated_at ASC, a.created_at ASC, a.id ASC";

// Built once, at the first call. The rest of the query is itself a format string whose one
// placeholder takes the runnable statuses, so a literal brace added to it would have to be
// doubled. A null ?1 selects all candidates, an id only that assignment. An agent with a whip
// still queued or dispatched for the same task, workflow and lane is left out, so whips do not
// pile up behind one that was not yet taken.
const std::string& candidate_query() {
  static const std::string text =
      fmt::format("SELECT {} {}", records::select_list<candidate_row>,
                  fmt::format(fmt::runtime(candidate_query_rest), core::task_status_sql::runnable_list()));
  return text;
}

TaskWhipCandidate read_candidate(const core::sqlite::Statement& r) {
  TaskWhipCandidate c;
  records::read_columns(r, candidate_row, c);
  // An allowance below 1 is replaced by the default. With 0, the test `whip_count >=
  // whip_max_attempts` would hold at a count of 0, and the lane would go to the user before its
  // first whip.
  if (c.whip_max_attempts < 1) c.whip_max_attempts = whip_default_allowance;
  return c;
}

// A failed write is returned and not dropped: each caller passes it on, and it ends the tick.
core::Outcome<void> record_event(const Connection& db, const TaskWhipCandidate& c, std::string_view topic,
                                 nlohmann::json payload) {
  core::DomainEventInput input;
  input.project_id = c.project_id;
  input.topic = std::string(topic);
  input.entity_type = "task";
  input.entity_id = c.task_id;
  input.payload = json::JsonValue(std::move(payload));
  TESSELLAR_TRY(core::record_event(db, input));
  return {};
}

// The count is the one read before the action. The sent event overwrites it with the raised count,
// while the reset and escalated events keep it.
nlohmann::json base_payload(const TaskWhipCandidate& c) {
  return {{"taskId", c.task_id}, {"assignmentId", c.id},        {"sessionId", c.session_id},
          {"laneId", c.lane_id}, {"workerType", c.worker_type}, {"whipCount", c.whip_count}};
}

// A skip leaves only this log line: no event is recorded and no count changes, so the next tick
// judges the assignment afresh.
void skip(core::AppState& state, const TaskWhipCandidate& c, std::string_view why) {
  state.log("info", "task.whip.skipped", fmt::format("Skipped whip for task {} because {}", c.task_id, why));
}

// Why the session is not idle enough for a whip; none when it is.
core::Outcome<std::optional<std::string>> not_idle_reason(core::AppState& state, const TaskWhipCandidate& c) {
  if (c.session_status != "idle")
    return fmt::format("session {} is not clearly idle (canonical status: {})", c.session_id,
                       c.session_status.value_or("missing"));
  // The stored status alone does not settle it, since work may be under way that the row does not
  // show. The session tracking is asked next, then the live runtime for control operations and
  // prompts; a session with no runtime loaded has nothing more to ask and counts as idle.
  auto running = TESSELLAR_TRY(state.sessions().is_session_running(c.session_id));
  if (running) return fmt::format("session {} is still actively running", c.session_id);
  if (auto runtime = live::maybe_runtime(state, c.session_id)) {
    if (runtime->has_active_control_operation())
      return fmt::format("session {} is still compacting or reloading", c.session_id);
    if (runtime->has_active_prompt()) return fmt::format("session {} still has prompt work in progress", c.session_id);
  }
  return std::optional<std::string>{};
}

// An agent gets its whip through its work queue, a role's session gets it directly. The returned
// text is the delivery mode for the event: for an agent the mode asked of the queue, for a role
// the one the delivery reported.
core::Outcome<std::string> send_whip(const core::AppHandle& app, const pi::SessionContext& context,
                                     const Connection& db, const TaskWhipCandidate& c) {
  auto& state = app.state();
  const std::string message = task_whip_message(c.task_id);
  if (c.worker_type == "agent") {
    records::AgentQueueEntryInput input;
    input.agent_id = c.worker_id;
    // The source type, task, workflow and lane set here are what the candidate query looks for to
    // find a whip still pending. If one of them changed on one side only, the query would no
    // longer see the pending whip and the next tick could add another.
    input.source_type = "task_whip";
    input.source_task_id = c.task_id;
    input.source_workflow_id = c.workflow_id;
    input.source_lane_id = c.lane_id;
    input.delivery_mode = "follow_up";
    input.title = fmt::format("{} \u00b7 {} \u00b7 keep working", c.number, c.title);
    input.message = message;
    TESSELLAR_TRY(access::enqueue_agent_work_for_project(db, c.project_id, input));
    TESSELLAR_TRY(agents_runtime::dispatch_agent_queue(app, context.project_runtime_root, context.sessions_dir,
                                                       c.project_id, c.worker_id));
    return std::string("follow_up");
  }
  // The candidate query already demands both values for a role; these checks keep the dereferences
  // below valid should that condition change.
  if (!c.role_instance_id) return core::failure(fmt::format("Role whip candidate {} is missing a role instance", c.id));
  if (!c.runtime_cwd) return core::failure(fmt::format("Role whip candidate {} is missing a runtime cwd", c.id));
  TESSELLAR_TRY(agents_runtime::mark_role_instance_running(db, *c.role_instance_id));
  auto runtime = TESSELLAR_TRY(live::ensure_runtime(app, *c.runtime_cwd, context.sessions_dir, c.session_id));
  runtime->set_subscribed(true);
  // The microsecond clock goes into the run id, so that a later whip to the same session gets an
  // id of its own.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(SysClock::now().time_since_epoch()).count();
  auto mode = live::dispatch_session_delivery(state, c.session_id, runtime, fmt::format("task-whip-run-{}", micros),
                                              message, "follow_up");
  // The role's run is failed because its instance was marked running above. The outcome of that is
  // dropped, so the caller sees the delivery error itself.
  if (!mode) {
    (void)agents_runtime::fail_role_run(c.session_id, mode.error().text);
    return std::unexpected(mode.error());
  }
  return *mode;
}

// Kills the worker's Pi process: the runtime is dropped from the state, its run aborted and its process torn down.
core::Outcome<void> drop_session_runtime(core::AppState& state, std::string_view session_id) {
  // The runtime leaves the state before it is stopped, so a lookup made meanwhile does not find
  // one that is going down. A session without a runtime is no error, and its active run is cleared
  // all the same.
  auto removed = TESSELLAR_TRY(state.remove_session_runtime(session_id));
  if (removed) {
    removed->abort_active_run();
    removed->teardown_process();
  }
  return state.sessions().clear_active_session_run(session_id);
}

// The order matters: the old Pi is stopped first, so it cannot go on working the lane while the
// task is released and dispatched again. The new assignment's run is started last, when one was
// made. An error at any step returns at once and leaves the later steps undone.
core::Outcome<void> reset(const core::AppHandle& app, const pi::SessionContext& context, const Connection& db,
                          const TaskWhipCandidate& c) {
  auto& state = app.state();
  const std::string note =
      fmt::format("Reset session after {} unanswered whip attempts without worker output.", c.unanswered_whip_count);
  if (auto dropped = drop_session_runtime(state, c.session_id); !dropped) return dropped;
  TESSELLAR_TRY(stop_task_activity(db, c.task_id, note));
  tasks::commands::emit_session_change(app, "task.whip.reset", c.session_id);
  // Only a role's session is retired here; an agent's gets the change notice alone.
  if (c.worker_type == "role")
    live::schedule_session_retirement(app, c.session_id, std::chrono::milliseconds(0), "task.whip.reset");
  auto replacement =
      maybe_auto_dispatch_task(db, context.project_runtime_root, context.sessions_dir, c.task_id, app, true);
  if (!replacement) return std::unexpected(replacement.error());
  std::optional<std::string> new_session;
  // No replacement is a valid outcome and not a failure: the task stays released, the event
  // carries null for both replacement ids, and the reset still counts as an action.
  if (*replacement) {
    TESSELLAR_TRY(start_assignment_run(app, context.sessions_dir, **replacement));
    new_session = (*replacement)->session_id;
    if (new_session) tasks::commands::emit_session_change(app, "task.whip.reset", *new_session);
  }
  // The counts describe the assignment that was given up, as read before the reset, and not its
  // replacement.
  auto payload = base_payload(c);
  payload["unansweredWhipCount"] = c.unanswered_whip_count;
  payload["threshold"] = whip_unanswered_threshold;
  payload["replacementAssignmentId"] = *replacement ? nlohmann::json((*replacement)->id) : nlohmann::json(nullptr);
  payload["replacementSessionId"] = new_session ? nlohmann::json(*new_session) : nlohmann::json(nullptr);
  payload["note"] = note;
  if (auto recorded = record_event(db, c, "task.whip.reset", std::move(payload)); !recorded) return recorded;
  state.log("warn", "task.whip.reset",
            fmt::format("Reset task {} after {} unanswered whip attempts", c.task_id, c.unanswered_whip_count));
  tasks::commands::emit_task_change(app, "task.whip.reset", {c.task_id});
  return {};
}

// Straight to the user: the guarded completion would refuse while a comment or mail is unread, and a worker that
// ignores its whips is exactly one that may leave those unread. Otherwise the lane is held as the completion holds
// it: its run closed as needing the user, a role's instance waiting.
core::Outcome<void> escalate(const core::AppHandle& app, const Connection& db, const TaskWhipCandidate& c) {
  auto& state = app.state();
  const std::string text = fmt::format(
      "Automatic user intervention requested after {} whip attempts without lane completion.", c.whip_count);
  auto held = TESSELLAR_TRY(
      hold_active_lane_for_user(db, HeldLane{c.id, c.task_id, c.lane_id, c.session_id, c.role_instance_id}, text));
  // When nothing was held, no event, log line or notice goes out, so none of them reports a
  // hand-over that did not take place. The caller counts the attempt as an action all the same.
  if (!held) return {};
  auto payload = base_payload(c);
  payload["whipMaxAttempts"] = c.whip_max_attempts;
  payload["bypassedAttentionGuards"] = true;
  if (auto recorded = record_event(db, c, "task.whip.escalated", std::move(payload)); !recorded) return recorded;
  state.log("warn", "task.whip.escalated",
            fmt::format("Escalated task {} after {} whip attempts (unread comment, mail and todo guards bypassed)",
                        c.task_id, c.whip_count));
  tasks::commands::emit_task_change(app, "task.whip.escalated", {c.task_id});
  tasks::commands::emit_session_change(app, "task.whip.escalated", c.session_id);
  return {};
}

}  // namespace

// A missing or unreadable time is outside every window, so an assignment that was never whipped is
// not held back by it. The end is exclusive: for a window of 60 s, an age of 59.9 s is cut to 59
// and lies within, while 60 s does not. A time ahead of `now` gives a negative age and lies
// within.
bool within_whole_seconds(const std::optional<std::string>& then, SysClock::time_point now,
                          std::chrono::seconds window) {
  auto at = parse_time(then);
  if (!at) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *at) < window;
}

std::string task_whip_message(std::string_view task_id) {
  return fmt::format("{}\n\nCanonical task ID: {}", task_whip_text, task_id);
}

// The order is the rule. The startup grace comes first, so a fresh assignment is left alone
// whatever its counts, and the recent-whip test comes before the reset, so the last whip gets some
// time to be answered. The comparison is strict: were the threshold 3, three unanswered whips
// would still lead on to the idle check and the fourth to a reset.
WhipDecision decide_task_whip(const TaskWhipCandidate& c, SysClock::time_point now) {
  if (within_whole_seconds(c.started_at, now, whip_startup_grace)) return WhipDecision::skip_startup_grace;
  if (within_whole_seconds(c.last_whip_at, now, whip_too_recent)) return WhipDecision::skip_too_recent;
  if (c.unanswered_whip_count > whip_unanswered_threshold) return WhipDecision::reset;
  return WhipDecision::check_idle_then_whip;
}

// The cooldown is tested before the allowance, so the last allowed whip also gets its full
// cooldown before the user is called in. With an allowance of 5, whips go out at counts 0 to 4,
// and at 5 the lane is escalated. The total count decides here, not the unanswered one.
WhipAction decide_task_whip_action(const TaskWhipCandidate& c, SysClock::time_point now) {
  if (within_whole_seconds(c.last_whip_at, now, whip_cooldown)) return WhipAction::cooldown;
  if (c.whip_count >= c.whip_max_attempts) return WhipAction::escalate;
  return WhipAction::whip;
}

// The later of the two limits wins: if the grace ends at 10:05 and the wait after the last whip at
// 10:12, the result is 10:12. None means that neither time is known and nothing holds the
// assignment back.
std::optional<SysClock::time_point> task_whip_due_at(const TaskWhipCandidate& c) {
  std::optional<SysClock::time_point> due;
  if (auto started = parse_time(c.started_at)) due = *started + whip_startup_grace;
  if (auto last = parse_time(c.last_whip_at)) {
    // Past the threshold only the shorter test of decide_task_whip applies, because a reset is
    // decided before the cooldown is looked at; otherwise the full cooldown has to pass.
    const auto until = *last + (c.unanswered_whip_count > whip_unanswered_threshold ? whip_too_recent : whip_cooldown);
    due = due ? std::max(*due, until) : until;
  }
  return due;
}

// Gives the earliest due time strictly after `after`. Candidates already due, or with no known
// time, are left out, as they are work for a tick now and not a reason to wake later. Workers that
// are still busy are no candidates, so one that goes idle afterwards is not foreseen here.
core::Outcome<std::optional<SysClock::time_point>> next_task_whip_due_after(const Connection& db,
                                                                            SysClock::time_point after) {
  auto candidates = TESSELLAR_TRY(load_task_whip_candidates(db, std::nullopt));
  std::optional<SysClock::time_point> next;
  for (const auto& c : candidates)
    if (auto due = task_whip_due_at(c); due && *due > after && (!next || *due < *next)) next = due;
  return next;
}

// An empty id binds as null and loads every candidate. The scan and the later look at one
// assignment thus share the same conditions, and an empty result for an id means that it no longer
// qualifies. Rows are copied out, so the caller may close the connection before acting on them.
core::Outcome<std::vector<TaskWhipCandidate>> load_task_whip_candidates(
    const Connection& db, const std::optional<std::string>& assignment_id) {
  auto stmt = db.prepare(candidate_query());
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare task whip candidate query");
  if (auto bound = stmt->bind_all(assignment_id); !bound)
    return core::with_context(bound.error(), "Unable to query task whip candidates");
  std::vector<TaskWhipCandidate> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return core::with_context(row.error(), "Unable to collect task whip candidates");
    if (!*row) break;
    out.push_back(read_candidate(*stmt));
  }
  return out;
}

// Writes counts worked out from the arguments and does not add to what the row holds, so the
// caller has to pass counts it has just read. Given 2 sent and 1 unanswered, it stores and returns
// 3 and 2.
core::Outcome<std::pair<std::int64_t, std::int64_t>> record_task_whip_sent(const Connection& db,
                                                                           std::string_view assignment_id,
                                                                           std::int64_t whip_count,
                                                                           std::int64_t unanswered) {
  TESSELLAR_TRY(
      tasks::assignment_writes::record_whip(db, assignment_id, whip_count + 1, unanswered + 1, core::now_iso()));
  return std::pair{whip_count + 1, unanswered + 1};
}

// True only when a count was really cleared. Without an active assignment, or with the count
// already at zero, nothing is written, so repeated calls for a busy session cost a read each.
core::Outcome<bool> clear_unanswered_task_whips_for_session(const Connection& db, std::string_view session_id) {
  auto open = TESSELLAR_TRY(tasks::assignment_reads::get_active_assignment_for_session(db, session_id));
  if (!open || open->unanswered_whip_count == 0) return false;
  TESSELLAR_TRY(tasks::assignment_writes::clear_unanswered_whips(db, open->id, core::now_iso()));
  return true;
}

// One `now` serves the whole tick, so each candidate is judged at the same instant however long
// the earlier ones took. An error returns at once: actions already taken stand, but their number
// is not reported and the remaining candidates wait for another tick.
core::Outcome<std::int64_t> process_task_whips(const core::AppHandle& app, SysClock::time_point now) {
  auto& state = app.state();
  std::vector<TaskWhipCandidate> candidates;
  {
    // The inner scope closes the scan's connection before the loop, where each candidate opens its
    // own.
    auto db = TESSELLAR_TRY(core::open_connection());
    auto loaded = TESSELLAR_TRY(load_task_whip_candidates(db, std::nullopt));
    candidates = std::move(loaded);
  }
  std::int64_t actions = 0;
  for (const auto& listed : candidates) {
    auto context = TESSELLAR_TRY(pi::session_context_for_project_id(listed.project_id));
    auto db = TESSELLAR_TRY(core::open_connection());
    // Earlier candidates take time, and a reset or a message may have changed this one since the
    // scan. From here on the fresh row is used, so the counts are current when they are raised
    // below.
    auto again = TESSELLAR_TRY(load_task_whip_candidates(db, listed.id));
    if (again.empty()) {
      skip(state, listed, fmt::format("assignment {} is no longer eligible", listed.id));
      continue;
    }
    const auto& c = again.front();
    // Inside the switch, `continue` goes on to the next candidate, while `break` leads to the idle
    // check below. A reset is therefore carried out without asking whether the session is idle.
    switch (decide_task_whip(c, now)) {
      case WhipDecision::skip_startup_grace:
        skip(state, c, fmt::format("assignment {} is still within the startup grace window", c.id));
        continue;
      case WhipDecision::skip_too_recent:
        skip(state, c, fmt::format("assignment {} was whipped too recently", c.id));
        continue;
      case WhipDecision::reset:
        TESSELLAR_TRY(reset(app, context, db, c));
        ++actions;
        continue;
      case WhipDecision::check_idle_then_whip:
        break;
    }
    auto busy = TESSELLAR_TRY(not_idle_reason(state, c));
    if (busy) {
      skip(state, c, *busy);
      continue;
    }
    switch (decide_task_whip_action(c, now)) {
      case WhipAction::cooldown:
        state.log("info", "task.whip.cooldown",
                  fmt::format("Skipped whip for task {} because assignment {} is still inside the {}s cooldown window",
                              c.task_id, c.id, whip_cooldown.count()));
        continue;
      case WhipAction::escalate:
        TESSELLAR_TRY(escalate(app, db, c));
        ++actions;
        continue;
      case WhipAction::whip:
        break;
    }
    // The whip is counted only after it was handed over. A failed delivery returns here, so
    // neither the count nor the cooldown moves for a whip that did not go out.
    auto mode = TESSELLAR_TRY(send_whip(app, context, db, c));
    auto counts = TESSELLAR_TRY(record_task_whip_sent(db, c.id, c.whip_count, c.unanswered_whip_count));
    auto payload = base_payload(c);
    // Replaces the count from before the whip: a candidate read with 2 reports 3, in line with
    // what the row now holds.
    payload["whipCount"] = counts.first;
    payload["unansweredWhipCount"] = counts.second;
    payload["whipMaxAttempts"] = c.whip_max_attempts;
    payload["deliveryMode"] = mode;
    TESSELLAR_TRY(record_event(db, c, "task.whip.sent", std::move(payload)));
    state.log("info", "task.whip.sent",
              fmt::format("Sent whip {} of {} for task {} via {} delivery", counts.first, c.whip_max_attempts,
                          c.task_id, mode));
    tasks::commands::emit_task_change(app, "task.whip.sent", {c.task_id});
    tasks::commands::emit_session_change(app, "task.whip.sent", c.session_id);
    ++actions;
  }
  return actions;
}

// Reads the clock once for the whole tick; the other overload takes the instant from its caller.
core::Outcome<std::int64_t> process_task_whips(const core::AppHandle& app) {
  return process_task_whips(app, SysClock::now());
}

}  // namespace tessellar::lanes
