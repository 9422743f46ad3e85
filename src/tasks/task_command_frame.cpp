/*
 * Turns a stored task change into its reports: payloads, domain events, audit and log lines,
 * window events and the dispatcher check. Failures met on the way are logged or dropped here, so a
 * caller can run these steps in sequence without checking each one. The exception is stopping a
 * live session, which hands its failure back. The steps share the app state and the connection the
 * caller passes in; none opens its own.
 */
#include "tasks/task_command_frame.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher_state.hpp"
#include "core/domain_events.hpp"
#include "core/session_handles.hpp"
#include "core/session_tracking.hpp"
#include "core/sqlite.hpp"
#include "records/agents.hpp"
#include "records/tasks.hpp"
#include "tasks/task_lane_steps.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::tasks::commands {

namespace {

// Absent text becomes JSON null, so the payload keeps the key and a reader can tell "no lane" from
// a field that was never sent.
nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Whether the walk found a ready task; the first task that cannot be loaded ends it.
Result<bool> any_ready_for_dispatch(const core::sqlite::Connection& db, const std::vector<std::string>& task_ids) {
  std::unordered_set<std::string> seen;
  for (const auto& id : task_ids) {
    // For the ids a, a, b with only b ready, a is loaded once, the second a is skipped, and b ends
    // the walk with true.
    if (!seen.insert(id).second) continue;
    auto task = TESSELLAR_TRY(load_task_summary(db, id));
    if (task.ready_for_dispatch) return true;
  }
  return false;
}

// Decides in three steps: no ready task means nothing to do, a registered dispatcher thread is
// woken, and otherwise a tick runs here if the lane steps support one. Doing nothing counts as
// success, so the caller hears only of real failures.
Result<void> request_or_run_dispatcher_check(const core::AppHandle& app, const core::sqlite::Connection& db,
                                             std::string_view reason, const std::vector<std::string>& task_ids) {
  core::AppState& state = app.state();
  auto ready = TESSELLAR_TRY(any_ready_for_dispatch(db, task_ids));
  if (!ready) return {};
  auto registered = TESSELLAR_TRY(state.dispatcher().dispatcher_thread_registered());
  if (registered) {
    TESSELLAR_TRY(core::request_dispatcher_check(state, reason));
    return {};
  }
  auto& steps = task_lane_steps(state);
  // Asked before the log line is written, so the log never announces an inline tick that is not
  // run.
  if (!steps.runs_dispatcher_ticks()) return {};
  state.log("info", "dispatcher.tick.inline",
            fmt::format("Running dispatcher tick inline after {} because no dispatcher loop is registered for "
                        "tasks [{}]",
                        reason, join_ids(task_ids)));
  steps.run_dispatcher_tick(app);
  return {};
}

}  // namespace

// An empty list gives an empty string.
std::string join_ids(const std::vector<std::string>& ids, std::string_view separator) {
  return fmt::format("{}", fmt::join(ids, separator));
}

void emit_task_change(const core::AppHandle& app, std::string_view reason, std::vector<std::string> task_ids) {
  (void)core::emit_task_change(app, reason, std::move(task_ids));
}

void emit_session_change(const core::AppHandle& app, std::string_view reason, std::string session_id) {
  (void)core::emit_session_change(app, reason, {std::move(session_id)});
}

json::JsonValue task_event_payload(const records::TaskDetail& task, bool with_parent) {
  nlohmann::json payload = {{"taskId", task.id},
                            {"taskNumber", task.number},
                            {"status", task.status},
                            {"workflowId", optional_text(task.workflow_id)},
                            {"laneId", optional_text(task.current_lane_id)}};
  // When asked for, the key is present for a task without a parent too, with null as its value.
  if (with_parent) payload["parentTaskId"] = optional_text(task.parent_task_id);
  return json::JsonValue(std::move(payload));
}

json::JsonValue task_part_payload(std::string_view task_id,
                                  std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  nlohmann::json payload = {{"taskId", task_id}};
  // Assigned by key, so of two fields with the same name the later wins, and a field called
  // "taskId" would replace the id set above.
  for (const auto& [key, value] : fields) payload[std::string(key)] = value;
  return json::JsonValue(std::move(payload));
}

void record_task_domain_event(const core::sqlite::Connection& db, std::string_view topic,
                              const records::TaskDetail& task, json::JsonValue payload) {
  core::record_change_event(db, {task.project_id, std::string(topic), "task", task.id, std::move(payload)});
}

void audit_task_action(core::AppState& state, std::string_view action, std::string_view object,
                       const AuditActor& actor) {
  state.log_authorized_action("auth.audit", action, actor, std::nullopt, object, "success");
}

void report_follow_on_failure(core::AppState& state, std::string_view command, std::string_view object,
                              std::string_view step, std::string_view error) {
  state.log("warn", "task.follow_on_failed",
            fmt::format("{} stored {}, but {} failed afterwards: {}", command, object, step, error));
}

std::vector<std::string> cleanup_blocked_tasks(const core::AppHandle& app, const core::sqlite::Connection& db,
                                               std::string_view command, std::string_view object,
                                               const std::vector<std::string>& task_ids, std::string_view reason,
                                               const std::optional<std::string>& working_session) {
  auto changed =
      task_lane_steps(app.state()).cleanup_blocked_task_runtime_claims(app, db, task_ids, reason, working_session);
  // Moved out explicitly, because returning the dereferenced outcome would copy the list.
  if (changed) return std::move(*changed);
  report_follow_on_failure(app.state(), command, object, "releasing the lane runtime of blocked tasks",
                           changed.error().text);
  // An empty list therefore means either that nothing changed or that the cleanup failed; only the
  // log tells the two apart.
  return {};
}

void request_dispatcher_check_after_task_change(const core::AppHandle& app, const core::sqlite::Connection& db,
                                                std::string_view reason, const std::vector<std::string>& task_ids) {
  // The failure ends here: the function returns nothing, so the caller goes on as if the check had
  // been requested.
  if (auto checked = request_or_run_dispatcher_check(app, db, reason, task_ids); !checked) {
    app.state().log("warn", "dispatcher.tick.request_failed",
                    fmt::format("Failed to trigger dispatcher after {} for tasks [{}]: {}", reason, join_ids(task_ids),
                                checked.error()));
  }
}

void request_dispatcher_check_after_task_create(const core::AppHandle& app, const core::sqlite::Connection& db,
                                                const std::string& task_id) {
  request_dispatcher_check_after_task_change(app, db, "task.created", {task_id});
}

// The runtime is taken out of the state first, then aborted and released, and only then is the
// active run cleared. An error from the removal returns before anything is aborted.
Result<bool> stop_live_session_runtime_for_task_control(core::AppState& state, std::string_view session_id) {
  auto runtime = TESSELLAR_TRY(state.remove_session_runtime(session_id));
  // Noted before the reset below empties the pointer, since it is the answer at the end.
  const bool present = runtime != nullptr;
  if (present) {
    runtime->abort_active_run();
    runtime.reset();
  }
  // Runs even when no runtime was found, so a run still marked active without one is cleared too.
  // If this step fails the caller gets the error, although the runtime is already gone.
  TESSELLAR_TRY(state.sessions().clear_active_session_run(session_id));
  return present;
}

}  // namespace tessellar::tasks::commands
