#include "lanes/auto_dispatch.hpp"

#include <fmt/format.h>

#include <functional>

#include "access/lane_source.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/task_status_sql.hpp"
#include "lanes/assignment_runs.hpp"
#include "lanes/lane_dispatch.hpp"
#include "mail/notifications.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/pi_setup.hpp"
#include "pi/session_contexts.hpp"
#include "projects/project_settings.hpp"
#include "projects/projects.hpp"
#include "records/projects.hpp"
#include "records/tasks.hpp"
#include "tasks/task_command_frame.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::lanes {
namespace {

using core::sqlite::Connection;
namespace fs = std::filesystem;

core::Outcome<bool> project_allows_auto_dispatch(const Connection& db, std::string_view project_id) {
  auto project = TESSELLAR_TRY(projects::find_project_summary(db, project_id));
  if (!project) return core::failure(core::FailureCode::not_found, fmt::format("Project {} was not found", project_id));
  auto settings = TESSELLAR_TRY(projects::get_task_automation_settings(project->slug));
  return settings.auto_dispatch_on_blocker_completion;
}

// The project's tasks that the board would show ready for dispatch standing in a lane a worker owns, in the board's
// order (newest first). Only such a task can be runnable for a worker, and most of a board waits in the user's lanes:
// the read goes from the worker lanes through the tasks' lane index, so an idle tick does not grow with the board.
core::Outcome<std::vector<std::string>> worker_lane_ready_tasks(const Connection& db, std::string_view project_id) {
  // CROSS JOIN keeps the lanes first: without statistics the planner would start from the project's tasks.
  static const std::string sql =
      "SELECT t.id FROM workflow_lanes l CROSS JOIN tasks t WHERE l.assigned_entity_type IN ('agent', 'role') AND "
      "EXISTS (SELECT 1 FROM workflows w WHERE w.id = l.workflow_id) AND t.workflow_id = l.workflow_id AND "
      "t.current_lane_id = l.id AND t.status IN " +
      core::task_status_sql::runnable_list() + " AND t.project_id = ?1 AND " +
      std::string(tasks::task_ready_for_dispatch_condition()) + " ORDER BY t.updated_at ASC, t.sequence_number ASC";
  auto stmt = db.prepare(sql);
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare worker lane task query");
  if (auto bound = stmt->bind(1, project_id); !bound)
    return core::with_context(bound.error(), "Unable to read worker lane tasks");
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return core::with_context(row.error(), "Unable to read worker lane tasks");
    if (!*row) break;
    out.push_back(stmt->column_text(0));
  }
  return out;
}

void report_held_lane(const core::AppHandle& app, const Connection& db, std::string_view task_id,
                      const std::string& reason) {
  app.state().log("warn", "task.runtime.auto_dispatch.held",
                  fmt::format("Held task {} for the user instead of dispatching it: {}", task_id, reason));
  if (auto task = tasks::get_task(db, task_id))
    (void)mail::publish_task_attention_notification(app, db, *task, "awaiting_user_intervention", reason);
  tasks::commands::emit_task_change(app, "task.runtime.auto_dispatch.held", {std::string(task_id)});
}

// Whether the task, as its caller read it, is one an automatic dispatch hands to its lane's worker now.
core::Outcome<bool> auto_dispatch_wanted(const Connection& db, const records::TaskSummary& task,
                                         const core::AppHandle& app, bool follow_on,
                                         bool ignore_latest_assignment_block) {
  if (!task.workflow_id || !task.current_lane_id) return false;
  auto runnable =
      TESSELLAR_TRY(access::task_lane_queue_source_is_valid(db, task.id, task.workflow_id, *task.current_lane_id));
  std::optional<LatestLaneAssignmentDispatchState> blocked;
  if (runnable && !ignore_latest_assignment_block && task.status == records::TaskStatus::ready) {
    auto latest = TESSELLAR_TRY(latest_lane_assignment_blocks_auto_dispatch(db, task.id, *task.current_lane_id));
    blocked = std::move(latest);
  }
  if (blocked && task.ready_for_dispatch && !follow_on)
    app.state().log("info", "task.runtime.auto_dispatch.skipped",
                    fmt::format("Skipped auto-dispatch for ready task {} in lane {} because the latest assignment "
                                "is canceled (pending_outcome={}, notes={})",
                                task.id, *task.current_lane_id, blocked->pending_outcome.value_or("<none>"),
                                blocked->completion_notes.value_or("<none>")));
  return runnable && !blocked;
}

// The dispatch of a task auto_dispatch_wanted passed. The follow-on dispatches of a transition dispatch from the
// stores.
core::Outcome<std::optional<records::TaskLaneAssignment>> auto_dispatch_now(const Connection& db,
                                                                            const ProjectPaths& paths,
                                                                            std::string_view task_id,
                                                                            const core::AppHandle& app,
                                                                            bool follow_on) {
  using None = std::optional<records::TaskLaneAssignment>;
  auto attempted = follow_on
                       ? dispatch_task_lane_from_stores(db, paths.runtime_root, paths.sessions_dir, task_id, app)
                       : dispatch_task_lane_in_transaction(db, paths.runtime_root, paths.sessions_dir, task_id, app);
  // A worker that could never complete the lane is not handed it again on every tick: the lane waits for the user
  // with the refusal.
  if (!attempted && core::failed_with(attempted.error(), core::FailureCode::forbidden)) {
    TESSELLAR_TRY(hold_lane_for_user(db, task_id, attempted.error().text));
    report_held_lane(app, db, task_id, attempted.error().text);
    return None{};
  }
  auto dispatched = TESSELLAR_TRY(std::move(attempted));
  // A lane already held (by a dispatch that raced this one) is the other dispatch's to start: one dispatch, one
  // delivery.
  if (!dispatched.created) return None{};
  return None{std::move(dispatched.assignment)};
}

// The follow-on dispatches of a transition log no skip.
core::Outcome<std::optional<records::TaskLaneAssignment>> auto_dispatch(
    const Connection& db, const fs::path& runtime_root, const fs::path& sessions_dir, std::string_view task_id,
    const core::AppHandle& app, bool follow_on, bool ignore_latest_assignment_block) {
  auto task = TESSELLAR_TRY(tasks::load_task_summary(db, task_id));
  auto wanted = TESSELLAR_TRY(auto_dispatch_wanted(db, task, app, follow_on, ignore_latest_assignment_block));
  if (!wanted) return std::optional<records::TaskLaneAssignment>{};
  return auto_dispatch_now(db, ProjectPaths{runtime_root, sessions_dir}, task_id, app, follow_on);
}

// The dependent or ancestor dispatched on its own project's paths, when it is one that may be.
core::Outcome<void> collect_one(const core::AppHandle& app, const Connection& db, const records::TaskSummary& task,
                                std::vector<AutoDispatchOutcome>& out) {
  if (task.archived || task.dependency_blocked || !task.ready_for_dispatch) return {};
  auto allowed = TESSELLAR_TRY(project_allows_auto_dispatch(db, task.project_id));
  if (!allowed) return {};
  auto context = TESSELLAR_TRY(pi::session_context_for_project_id(db, task.project_id));
  auto made =
      TESSELLAR_TRY(auto_dispatch(db, context.project_runtime_root, context.sessions_dir, task.id, app, true, false));
  if (made) out.push_back({task.id, context.sessions_dir, std::move(*made)});
  return {};
}

}  // namespace

core::Outcome<void> sync_pi_runtime_health(core::AppState& state) {
  auto health = state.dispatcher().sync_pi_runtime_health([]() -> core::Outcome<core::PiRuntimeLocation> {
    auto resolved = TESSELLAR_TRY(pi::resolve_pi_runtime());
    return core::PiRuntimeLocation{resolved.source, resolved.executable_path.string()};
  });
  if (!health) return core::with_context(health.error(), "Pi is unavailable");
  return {};
}

core::Outcome<void> pi_ready_for_work() {
  // Work handed to a worker that Pi cannot serve would fail its delivery and leave the task blocked.
  if (auto ready = pi::require_pi_setup_ready(); !ready)
    return core::with_context(ready.error(), "Pi has no model configured yet");
  return {};
}

core::Outcome<void> automatic_dispatch_allowed(core::AppState& state) {
  TESSELLAR_TRY(sync_pi_runtime_health(state));
  return pi_ready_for_work();
}

core::Outcome<std::optional<LatestLaneAssignmentDispatchState>> latest_lane_assignment_blocks_auto_dispatch(
    const Connection& db, std::string_view task_id, std::string_view lane_id) {
  auto fail = [&](const auto& e) {
    return core::with_context(
        e, fmt::format("Unable to query latest assignment state for task {} lane {}", task_id, lane_id));
  };
  auto stmt = db.prepare(
      "SELECT status, pending_outcome, completion_notes FROM task_lane_assignments WHERE task_id = ?1 AND lane_id = "
      "?2 ORDER BY COALESCE(completed_at, updated_at, created_at) DESC, created_at DESC, id DESC LIMIT 1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(task_id, lane_id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<LatestLaneAssignmentDispatchState>{};
  const auto status = records::lane_assignment_status_from_name(stmt->column_text(0));
  if (status != records::LaneAssignmentStatus::canceled) return std::optional<LatestLaneAssignmentDispatchState>{};
  LatestLaneAssignmentDispatchState state{*status, stmt->column_optional_text(1), stmt->column_optional_text(2)};
  if (state.pending_outcome == "runtime_cleanup") return std::optional<LatestLaneAssignmentDispatchState>{};
  return std::optional<LatestLaneAssignmentDispatchState>{std::move(state)};
}

core::Outcome<std::optional<records::TaskLaneAssignment>> maybe_auto_dispatch_task(
    const Connection& db, const fs::path& runtime_root, const fs::path& sessions_dir, std::string_view task_id,
    const core::AppHandle& app, bool ignore_latest_assignment_block) {
  return auto_dispatch(db, runtime_root, sessions_dir, task_id, app, false, ignore_latest_assignment_block);
}

core::Outcome<std::vector<AutoDispatchOutcome>> collect_post_completion_auto_dispatches(
    const core::AppHandle& app, const Connection& db, const records::TaskSummary& task) {
  std::vector<AutoDispatchOutcome> out;
  const std::string_view task_id = task.id;
  // The task's own next lane does not ask the project's switch; the project's directories are read only for a
  // dispatch.
  if (TESSELLAR_TRY(auto_dispatch_wanted(db, task, app, true, false))) {
    auto context = TESSELLAR_TRY(pi::session_context_for_project_id(db, task.project_id));
    auto own = TESSELLAR_TRY(
        auto_dispatch_now(db, ProjectPaths{context.project_runtime_root, context.sessions_dir}, task_id, app, true));
    if (own) out.push_back({task.id, context.sessions_dir, std::move(*own)});
  }

  std::vector<std::string> dependents;
  {
    auto stmt = db.prepare(
        "SELECT blocked_task_id FROM task_dependencies WHERE blocker_task_id = ?1 ORDER BY blocked_task_id ASC");
    if (!stmt) return core::with_context(stmt.error(), "Unable to prepare dependent task query");
    if (auto bound = stmt->bind(1, task_id); !bound)
      return core::with_context(bound.error(), fmt::format("Unable to query dependent tasks for {}", task_id));
    while (true) {
      auto row = stmt->step();
      if (!row) return core::with_context(row.error(), fmt::format("Unable to read dependent tasks for {}", task_id));
      if (!*row) break;
      dependents.push_back(stmt->column_text(0));
    }
  }
  for (const auto& id : dependents) {
    auto dependent = TESSELLAR_TRY(tasks::load_task_summary(db, id));
    TESSELLAR_TRY(collect_one(app, db, dependent, out));
  }
  // Nearest ancestor first; the task service refuses cyclic parent links, so the walk ends.
  auto parent = task.parent_task_id;
  while (parent) {
    auto ancestor = TESSELLAR_TRY(tasks::load_task_summary(db, *parent));
    TESSELLAR_TRY(collect_one(app, db, ancestor, out));
    parent = ancestor.parent_task_id;
  }
  return out;
}

namespace {

// Each project that allows automatic dispatch, with its ready tasks in worker lanes and the connection they were read
// on, in the project listing's order, until `each` answers false.
core::Outcome<void> each_auto_dispatch_project(
    const std::function<core::Outcome<bool>(const Connection&, const records::ProjectSummary&,
                                            const std::vector<std::string>&)>& each) {
  std::vector<records::ProjectSummary> projects;
  {
    auto db = TESSELLAR_TRY(core::open_connection());
    auto listed = TESSELLAR_TRY(projects::list_projects(db));
    projects = std::move(listed);
  }
  for (const auto& project : projects) {
    auto settings = TESSELLAR_TRY(projects::get_task_automation_settings(project.slug));
    if (!settings.auto_dispatch_on_blocker_completion) continue;
    auto db = TESSELLAR_TRY(core::open_connection());
    auto ready = TESSELLAR_TRY(worker_lane_ready_tasks(db, project.id));
    if (!TESSELLAR_TRY(each(db, project, ready))) break;
  }
  return {};
}

}  // namespace

core::Outcome<bool> work_ready_tasks_waiting() {
  bool found = false;
  TESSELLAR_TRY(each_auto_dispatch_project([&](const Connection&, const records::ProjectSummary&,
                                               const std::vector<std::string>& ready) -> core::Outcome<bool> {
    found = !ready.empty();
    return !found;
  }));
  return found;
}

core::Outcome<std::int64_t> auto_dispatch_work_ready_tasks(const core::AppHandle& app) {
  std::int64_t count = 0;
  TESSELLAR_TRY(each_auto_dispatch_project([&](const Connection& db, const records::ProjectSummary& project,
                                               const std::vector<std::string>& ready) -> core::Outcome<bool> {
    std::optional<pi::SessionContext> context;
    for (const auto& task_id : ready) {
      if (!context) {
        auto found = TESSELLAR_TRY(pi::session_context_for_project_id(db, project.id));
        context = std::move(found);
      }
      auto made =
          maybe_auto_dispatch_task(db, context->project_runtime_root, context->sessions_dir, task_id, app, false);
      if (!made) return std::unexpected(made.error());
      if (!*made) continue;
      TESSELLAR_TRY(start_assignment_run(app, context->sessions_dir, **made));
      if ((*made)->session_id)
        tasks::commands::emit_session_change(app, "task.runtime.auto_dispatch", *(*made)->session_id);
      tasks::commands::emit_task_change(app, "task.runtime.auto_dispatch", {(*made)->task_id});
      ++count;
    }
    return true;
  }));
  return count;
}

}  // namespace tessellar::lanes
