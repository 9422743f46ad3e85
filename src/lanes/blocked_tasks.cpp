/*
 * Walks a list of task ids and, for each blocked task, changes its claims in the database, stops
 * the live sessions of the assignments that were changed, announces those sessions and logs the
 * result. Each task goes one of two ways: its claims are released, or its lane is paused. A task
 * whose active lane runs on the caller's own session is put off through a callback, which later
 * enters the same function again with no working session. Two sets kept for the length of one call
 * stop repeated task ids and repeated session events.
 */
#include "lanes/blocked_tasks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <unordered_set>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/sqlite.hpp"
#include "lanes/lane_claims.hpp"
#include "live/session_runtime.hpp"
#include "records/tasks.hpp"
#include "tasks/task_command_frame.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::lanes {
namespace {

using core::sqlite::Connection;

// Both absent counts as equal.
bool same_worker_and_lane(const records::TaskSummary& task, const records::TaskLaneAssignment& a) {
  // Matches only a lane the user has already paused. A lane that is active or queued gives false
  // even for the same worker and lane.
  return a.status == records::LaneAssignmentStatus::paused_by_user && a.worker_type == task.assignee_type &&
         a.worker_id == task.assignee_id && task.current_lane_id && *task.current_lane_id == a.lane_id;
}

// Answers true when claims were changed. No task state, or a status other than blocked, counts as
// nothing to do and not as a failure.
core::Outcome<bool> cleanup_one(const core::AppHandle& app, const Connection& db, const std::string& task_id,
                                std::string_view reason, std::unordered_set<std::string>& sessions_seen) {
  auto& state = app.state();
  auto task = tasks::get_task_lane_state(db, task_id);
  if (!task || task->status != records::TaskStatus::blocked) return false;
  const auto& active = task->active_lane_assignment;
  // Example: an active lane on a task that is not dependency-blocked gives false and is paused;
  // the same lane with dependency_blocked set gives true and is released.
  const bool release = !active || task->dependency_blocked || same_worker_and_lane(*task, *active);
  auto cleanup =
      TESSELLAR_TRY(release ? clear_task_runtime_claims_preserving_status(
                                  db, task_id, "Task is blocked and no longer holds worker runtime or queue capacity.")
                            : pause_task_runtime_claims_for_manual_block(
                                  db, task_id, "Task is blocked and the current lane is preserved in a paused state."));
  if (!cleanup.changed) return false;
  for (const auto& a : cleanup.assignments) {
    if (!a.session_id) continue;
    TESSELLAR_TRY(tasks::commands::stop_live_session_runtime_for_task_control(state, *a.session_id));
    // The set is shared by the tasks of one call, so two assignments on one session give one
    // event, though the stop above runs for both.
    if (sessions_seen.insert(*a.session_id).second)
      tasks::commands::emit_session_change(app, release ? reason : "task.blocked.runtime_paused", *a.session_id);
    // A paused lane keeps its session; a released role session has nobody left to work in it.
    if (release && a.worker_type == "role")
      live::schedule_session_retirement(app, *a.session_id, std::chrono::milliseconds(0), std::string(reason));
  }
  if (release)
    state.log("info", reason,
              fmt::format("Cleared blocked-task runtime claims for task {} ({} open assignment(s))", task_id,
                          cleanup.assignments.size()));
  else
    state.log("info", "task.blocked.runtime_paused",
              fmt::format("Paused blocked task {} in place for resume ({} open assignment(s))", task_id,
                          cleanup.assignments.size()));
  return true;
}

// Whether the task's active lane runs on the session.
bool lane_runs_on(const Connection& db, const std::string& task_id, std::string_view session_id) {
  // A paused or queued lane on this session gives false, as does an assignment without a session,
  // so such a task is cleaned up at once.
  auto task = tasks::get_task_lane_state(db, task_id);
  if (!task || !task->active_lane_assignment) return false;
  const auto& a = *task->active_lane_assignment;
  return a.status == records::LaneAssignmentStatus::active && a.session_id == session_id;
}

// The task's cleanup once the session's run has ended, on a connection of its own.
void defer_until_run_ends(const core::AppHandle& app, const std::string& task_id, std::string_view reason,
                          const std::string& session_id) {
  // The callback outlives this call, so it holds copies; reason is a view and has to become a
  // string of its own.
  live::after_session_run_ends(app, session_id, [app, task_id, reason = std::string(reason)] {
    auto db = core::open_connection();
    if (!db) {
      app.state().log("warn", "task.blocked.runtime_cleanup_failed",
                      fmt::format("Unable to clean up the runtime of blocked task {}: {}", task_id, db.error()));
      return;
    }
    // The status is read again in here, so a task unblocked in the meantime is left alone. The
    // change event is sent from the callback because the first call returned without this id.
    auto changed = cleanup_blocked_task_runtime_claims(app, *db, {task_id}, reason);
    if (changed && !changed->empty()) tasks::commands::emit_task_change(app, reason, *changed);
  });
}

}  // namespace

core::Outcome<std::vector<std::string>> cleanup_blocked_task_runtime_claims(
    const core::AppHandle& app, const Connection& db, const std::vector<std::string>& task_ids, std::string_view reason,
    const std::optional<std::string>& working_session) {
  auto& state = app.state();
  std::vector<std::string> changed;
  std::vector<std::string> failures;
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> sessions_seen;
  for (const auto& id : task_ids) {
    if (!seen.insert(id).second) continue;
    if (working_session && lane_runs_on(db, id, *working_session)) {
      defer_until_run_ends(app, id, reason, *working_session);
      // A deferred id appears neither among the changed ids nor among the failures.
      continue;
    }
    auto done = cleanup_one(app, db, id, reason, sessions_seen);
    if (!done) {
      state.log("warn", "task.blocked.runtime_cleanup_failed",
                fmt::format("Unable to clean up the runtime of blocked task {}: {}", id, done.error()));
      failures.push_back(fmt::format("task {}: {}", id, done.error()));
      continue;
    }
    if (*done) changed.push_back(id);
  }
  // Example: for ids A, B, C where B fails, the caller gets only B's error, although A and C may
  // have been changed.
  if (!failures.empty()) return core::failure(fmt::format("{}", fmt::join(failures, "; ")));
  return changed;
}

}  // namespace tessellar::lanes
