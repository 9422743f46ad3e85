#include "lanes/stale_recovery.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/lane_status_sql.hpp"
#include "core/task_status_sql.hpp"
#include "core/time_text.hpp"
#include "lanes/assignment_runs.hpp"
#include "lanes/auto_dispatch.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_claims.hpp"
#include "lanes/lane_stale.hpp"
#include "lanes/task_whips.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_contexts.hpp"
#include "records/lanes.hpp"
#include "records/tasks.hpp"
#include "sessions/session_lifecycle.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/assignment_writes.hpp"
#include "tasks/task_command_frame.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::lanes {
namespace {

using core::sqlite::Connection;
using records::TaskLaneAssignment;

// The assignment as a candidate when it is open and stale; none when it holds, is gone or its task is.
core::Outcome<std::optional<StaleTaskAssignmentCandidate>> stale_candidate(const Connection& db, std::string_view id) {
  auto a = TESSELLAR_TRY(tasks::assignment_reads::get_assignment_by_id(db, id));
  if (!a) return std::nullopt;
  auto task = tasks::get_task_lane_state(db, a->task_id);
  if (!task) return std::nullopt;
  auto reason = TESSELLAR_TRY(stale_assignment_reason_with_options(db, *a, false));
  if (!reason) return std::nullopt;
  return StaleTaskAssignmentCandidate{a->id, a->task_id, task->project_id, std::move(*reason), a->session_id};
}

// The open assignments, oldest change first, that the full stale test must look at: one statement passes those that
// surely hold, the open agent assignments the test would pass: an active or queued claim on a task still runnable in
// its lane (the queue-source test, and for an active one a session whose file is there), or one waiting for the user
// or paused on a task that is not blocked. Anything else, role work included, goes through the full test. Only open
// rows are read (by the status index), each once, and the task's open blockers and children come from the counts its
// row keeps, so finished history costs the tick nothing.
core::Outcome<std::vector<std::string>> open_assignments_for_the_full_test(const Connection& db) {
  static const std::string query = fmt::format(
      "SELECT a.id, a.status, COALESCE(NULLIF(s.session_path, ''), s.transcript_path), CASE WHEN "
      "a.worker_type = 'agent' AND a.worker_id IS NOT NULL AND ("
      "(a.status IN {waiting} AND t.status <> {blocked}) OR "
      "(a.status IN {working} AND t.status IN {runnable} AND t.archived = 0 AND "
      "t.current_lane_id = a.lane_id AND t.workflow_id = a.workflow_id AND t.open_blocker_count = 0 AND "
      "t.open_child_count = 0 AND "
      "EXISTS(SELECT 1 FROM workflow_lanes l JOIN workflows w ON w.id = l.workflow_id WHERE l.workflow_id = "
      "t.workflow_id AND l.id = a.lane_id AND l.assigned_entity_type IN ('agent', 'role')))) THEN 1 ELSE 0 END "
      "FROM task_lane_assignments a LEFT JOIN tasks t ON t.id = a.task_id LEFT JOIN sessions s ON s.id = "
      "a.session_id WHERE a.status IN {open} ORDER BY a.updated_at ASC, a.created_at ASC",
      fmt::arg("waiting", core::lane_status_sql::waiting_list()),
      fmt::arg("working", core::lane_status_sql::working_list()), fmt::arg("open", core::lane_status_sql::open_list()),
      fmt::arg("blocked", core::task_status_sql::quoted(records::TaskStatus::blocked)),
      fmt::arg("runnable", core::task_status_sql::runnable_list()));
  auto stmt = db.prepare(query);
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare stale assignment query");
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return core::with_context(row.error(), "Unable to collect stale assignment candidates");
    if (!*row) break;
    bool holds = stmt->column_int64(3) != 0;
    if (holds && stmt->column_text(1) == "active") {
      const auto path = stmt->column_optional_text(2);
      std::error_code ec;
      holds = path && !path->empty() && std::filesystem::exists(std::filesystem::symlink_status(*path, ec));
    }
    if (!holds) out.push_back(stmt->column_text(0));
  }
  return out;
}

// Whether the worker showed a sign of life within the age guard: its Pi's last event, else the assignment's making or
// start. The row's updated_at is not one: the app's own writes (a whip) refresh it while the worker is gone.
bool recently_alive(core::AppState& state, const TaskLaneAssignment& a, std::chrono::system_clock::time_point now) {
  std::optional<std::chrono::system_clock::time_point> last;
  for (const auto& text : {a.created_at, a.started_at})
    if (auto at = core::rfc3339_instant(text); at && (!last || *at > *last)) last = at;
  if (a.session_id)
    if (auto event = live::last_worker_event(state, *a.session_id); event && (!last || *event > *last)) last = event;
  return last && std::chrono::duration_cast<std::chrono::seconds>(now - *last) < stale_recovery_age_guard;
}

void retire_session(const core::AppHandle& app, const std::string& session_id, const std::string& reason) {
  tasks::commands::emit_session_change(app, reason, session_id);
  live::schedule_session_retirement(app, session_id, std::chrono::milliseconds(0), reason);
}

// A lane with two or more open assignments of which some are stale and some healthy keeps its best healthy one and
// cancels the rest, healthy or not; whether it pruned.
core::Outcome<bool> prune_stale_duplicates(const core::AppHandle& app, const Connection& db,
                                           const StaleTaskAssignmentCandidate& c,
                                           const std::vector<TaskLaneAssignment>& open) {
  const TaskLaneAssignment* survivor = nullptr;
  bool any_stale = false;
  for (const auto& a : open) {
    auto reason = TESSELLAR_TRY(stale_assignment_reason_with_options(db, a, false));
    if (reason) {
      any_stale = true;
      continue;
    }
    const auto rank = [](const TaskLaneAssignment& x) {
      return std::tuple(records::lane_assignment_status_rank(x.status), std::string_view(x.created_at),
                        std::string_view(x.id));
    };
    if (!survivor || rank(a) < rank(*survivor)) survivor = &a;
  }
  if (!any_stale || !survivor) return false;

  const std::string& lane_id = survivor->lane_id;
  const std::string now = core::now_iso();
  std::vector<std::string> sessions;
  for (const auto& a : open) {
    if (a.id == survivor->id || !a.session_id) continue;
    TESSELLAR_TRY(update_open_lane_run_with_summary(db, c.task_id, lane_id, a.session_id, "canceled", std::nullopt,
                                                    c.reason, now));
    if (a.session_id != survivor->session_id &&
        std::find(sessions.begin(), sessions.end(), *a.session_id) == sessions.end())
      sessions.push_back(*a.session_id);
  }
  auto canceled = TESSELLAR_TRY(tasks::assignment_writes::cancel_duplicates_of_task_lane(
      db, c.task_id, lane_id, survivor->id, c.reason, core::now_iso()));
  for (const auto& session : sessions)
    (void)sessions::close_active_assignment_session(db, session, c.project_id, false);
  std::vector<std::string> quoted;
  for (const auto& id : canceled) quoted.push_back(fmt::format("\"{}\"", id));
  app.state().log("warn", "task.runtime.stale_assignment_pruned",
                  fmt::format("Pruned stale duplicate assignment(s) [{}] while keeping {} for task {} lane {}: {}",
                              fmt::join(quoted, ", "), survivor->id, c.task_id, lane_id, c.reason));
  tasks::commands::emit_task_change(app, "task.runtime.stale_assignment_pruned", {c.task_id});
  for (const auto& session : sessions) retire_session(app, session, "task.runtime.stale_assignment_pruned");
  return true;
}

}  // namespace

core::Outcome<std::vector<StaleTaskAssignmentCandidate>> find_stale_task_assignment_candidates(const Connection& db) {
  auto ids = TESSELLAR_TRY(open_assignments_for_the_full_test(db));
  std::vector<StaleTaskAssignmentCandidate> out;
  for (const auto& id : ids) {
    auto candidate = TESSELLAR_TRY(stale_candidate(db, id));
    if (candidate) out.push_back(std::move(*candidate));
  }
  return out;
}

core::Outcome<std::int64_t> recover_stale_lane_assignments(const core::AppHandle& app) {
  auto& state = app.state();
  std::vector<StaleTaskAssignmentCandidate> listed;
  {
    auto db = TESSELLAR_TRY(core::open_connection());
    auto found = TESSELLAR_TRY(find_stale_task_assignment_candidates(db));
    listed = std::move(found);
  }
  std::int64_t recovered = 0;
  for (const auto& first : listed) {
    auto db = TESSELLAR_TRY(core::open_connection());
    auto a = TESSELLAR_TRY(tasks::assignment_reads::get_assignment_by_id(db, first.id));
    // Waiting for the user or paused: reported as stale, but the user's to settle.
    if (!a || !records::lane_assignment_status_in(a->status, records::working_lane_assignment_statuses)) continue;
    // A command may have mended it since the scan.
    auto fresh = TESSELLAR_TRY(stale_candidate(db, first.id));
    if (!fresh) continue;
    const StaleTaskAssignmentCandidate& c = *fresh;

    auto open = TESSELLAR_TRY(list_open_assignments_for_task_lane(db, c.task_id, a->lane_id));
    if (open.size() >= 2) {
      auto pruned = TESSELLAR_TRY(prune_stale_duplicates(app, db, c, open));
      if (pruned) {
        ++recovered;
        continue;
      }
    }
    // A fresh assignment may still be settling (its session being made, its queue entry being taken).
    if (recently_alive(state, *a, std::chrono::system_clock::now())) continue;

    TESSELLAR_TRY(clear_task_runtime_claims_preserving_status(db, c.task_id, c.reason));
    TESSELLAR_TRY(tasks::get_task_lane_state(db, c.task_id));
    state.log("warn", "task.runtime.stale_assignment_recovered",
              fmt::format("Recovered stale assignment {} for task {}: {}", c.id, c.task_id, c.reason));
    tasks::commands::emit_task_change(app, "task.runtime.stale_assignment_recovered", {c.task_id});
    if (c.session_id) retire_session(app, *c.session_id, "task.runtime.stale_assignment_recovered");

    // The lane is dispatched again here, whatever the project's automatic dispatch: the claim release leaves the
    // lane's latest assignment as a runtime clean-up, which does not hold the task back.
    auto context = TESSELLAR_TRY(pi::session_context_for_project_id(c.project_id));
    auto made = TESSELLAR_TRY(
        maybe_auto_dispatch_task(db, context.project_runtime_root, context.sessions_dir, c.task_id, app, false));
    if (made) {
      TESSELLAR_TRY(start_assignment_run(app, context.sessions_dir, *made));
      if (made->session_id)
        tasks::commands::emit_session_change(app, "task.runtime.assignment_restarted", *made->session_id);
      tasks::commands::emit_task_change(app, "task.runtime.assignment_restarted", {made->task_id});
    }
    ++recovered;
  }
  return recovered;
}

}  // namespace tessellar::lanes
