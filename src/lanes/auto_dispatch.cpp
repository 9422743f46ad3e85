#include "lanes/auto_dispatch.hpp"

#include <fmt/format.h>

#include "access/lane_source.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "lanes/assignment_runs.hpp"
#include "lanes/lane_dispatch.hpp"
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

std::expected<bool, std::string> project_allows_auto_dispatch(const Connection& db, std::string_view project_id) {
  auto project = projects::find_project_summary(db, project_id);
  if (!project) return std::unexpected(project.error().text);
  if (!*project) return std::unexpected(fmt::format("Project {} was not found", project_id));
  auto settings = projects::get_task_automation_settings((*project)->slug);
  if (!settings) return std::unexpected(settings.error().text);
  return settings->auto_dispatch_on_blocker_completion;
}

// The project's tasks that the board would show ready for dispatch standing in a lane a worker owns, in the board's
// order (newest first). Only such a task can be runnable for a worker, and most of a board waits in the user's lanes:
// the read goes from the worker lanes through the tasks' lane index, so an idle tick does not grow with the board.
std::expected<std::vector<std::string>, std::string> worker_lane_ready_tasks(const Connection& db,
                                                                             std::string_view project_id) {
  // CROSS JOIN keeps the lanes first: without statistics the planner would start from the project's tasks.
  static const std::string sql =
      "SELECT t.id FROM workflow_lanes l CROSS JOIN tasks t WHERE l.assigned_entity_type IN ('agent', 'role') AND "
      "EXISTS (SELECT 1 FROM workflows w WHERE w.id = l.workflow_id) AND t.workflow_id = l.workflow_id AND "
      "t.current_lane_id = l.id AND t.status IN ('ready', 'in_progress') AND t.project_id = ?1 AND " +
      std::string(tasks::task_ready_for_dispatch_condition()) + " ORDER BY t.updated_at DESC, t.sequence_number DESC";
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(fmt::format("Unable to prepare worker lane task query: {}", stmt.error()));
  if (auto bound = stmt->bind(1, project_id); !bound)
    return std::unexpected(fmt::format("Unable to read worker lane tasks: {}", bound.error()));
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("Unable to read worker lane tasks: {}", row.error()));
    if (!*row) break;
    out.push_back(stmt->column_text(0));
  }
  return out;
}

// The dependent or ancestor dispatched on its own project's paths, when it is one that may be.
std::expected<void, std::string> collect_one(Connection& db, const records::TaskSummary& task,
                                             std::vector<AutoDispatchOutcome>& out) {
  if (task.archived || task.dependency_blocked || !task.ready_for_dispatch) return {};
  auto allowed = project_allows_auto_dispatch(db, task.project_id);
  if (!allowed) return std::unexpected(allowed.error());
  if (!*allowed) return {};
  auto context = pi::session_context_for_project_id(task.project_id);
  if (!context) return std::unexpected(context.error());
  auto made = maybe_auto_dispatch_task(db, context->project_runtime_root, context->sessions_dir, task.id, nullptr,
                                       false);
  if (!made) return std::unexpected(made.error());
  if (*made) out.push_back({task.id, context->sessions_dir, std::move(**made)});
  return {};
}

}  // namespace

std::expected<std::optional<LatestLaneAssignmentDispatchState>, std::string> latest_lane_assignment_blocks_auto_dispatch(
    const Connection& db, std::string_view task_id, std::string_view lane_id) {
  auto fail = [&](const std::string& e) {
    return std::unexpected(
        fmt::format("Unable to query latest assignment state for task {} lane {}: {}", task_id, lane_id, e));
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

std::expected<std::optional<records::TaskLaneAssignment>, std::string> maybe_auto_dispatch_task(
    Connection& db, const fs::path& runtime_root, const fs::path& sessions_dir, std::string_view task_id,
    core::AppState* state, bool ignore_latest_assignment_block) {
  using None = std::optional<records::TaskLaneAssignment>;
  auto task = tasks::load_task_summary(db, task_id);
  if (!task) return std::unexpected(task.error());
  if (!task->workflow_id || !task->current_lane_id) return None{};
  auto runnable = access::task_lane_queue_source_is_valid(db, task_id, task->workflow_id, *task->current_lane_id);
  if (!runnable) return std::unexpected(runnable.error());
  std::optional<LatestLaneAssignmentDispatchState> blocked;
  if (*runnable && !ignore_latest_assignment_block && task->status == "ready") {
    auto latest = latest_lane_assignment_blocks_auto_dispatch(db, task_id, *task->current_lane_id);
    if (!latest) return std::unexpected(latest.error());
    blocked = std::move(*latest);
  }
  if (!*runnable || blocked) {
    if (blocked && task->ready_for_dispatch && state)
      state->log("info", "task.runtime.auto_dispatch.skipped",
                 fmt::format("Skipped auto-dispatch for ready task {} in lane {} because the latest assignment is "
                             "canceled (pending_outcome={}, notes={})",
                             task_id, *task->current_lane_id, blocked->pending_outcome.value_or("<none>"),
                             blocked->completion_notes.value_or("<none>")));
    return None{};
  }
  auto dispatched = dispatch_task_lane_in_transaction(db, runtime_root, sessions_dir, task_id, state);
  if (!dispatched) return std::unexpected(dispatched.error());
  // A lane already held (by a dispatch that raced this one) is the other dispatch's to start: one dispatch, one
  // delivery.
  if (!dispatched->created) return None{};
  return None{std::move(dispatched->assignment)};
}

std::expected<std::vector<AutoDispatchOutcome>, std::string> collect_post_completion_auto_dispatches(
    Connection& db, std::string_view task_id) {
  std::vector<AutoDispatchOutcome> out;
  auto task = tasks::load_task_summary(db, task_id);
  if (!task) return std::unexpected(task.error());
  // The task's own next lane does not ask the project's switch.
  auto context = pi::session_context_for_project_id(task->project_id);
  if (!context) return std::unexpected(context.error());
  auto own = maybe_auto_dispatch_task(db, context->project_runtime_root, context->sessions_dir, task_id, nullptr,
                                      false);
  if (!own) return std::unexpected(own.error());
  if (*own) out.push_back({task->id, context->sessions_dir, std::move(**own)});

  std::vector<std::string> dependents;
  {
    auto stmt = db.prepare(
        "SELECT blocked_task_id FROM task_dependencies WHERE blocker_task_id = ?1 ORDER BY blocked_task_id ASC");
    if (!stmt) return std::unexpected("Unable to prepare dependent task query: " + stmt.error());
    if (auto bound = stmt->bind(1, task_id); !bound)
      return std::unexpected(fmt::format("Unable to query dependent tasks for {}: {}", task_id, bound.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(fmt::format("Unable to read dependent tasks for {}: {}", task_id, row.error()));
      if (!*row) break;
      dependents.push_back(stmt->column_text(0));
    }
  }
  for (const auto& id : dependents) {
    auto dependent = tasks::load_task_summary(db, id);
    if (!dependent) return std::unexpected(dependent.error());
    if (auto done = collect_one(db, *dependent, out); !done) return std::unexpected(done.error());
  }
  // Nearest ancestor first; the task service refuses cyclic parent links, so the walk ends.
  auto parent = task->parent_task_id;
  while (parent) {
    auto ancestor = tasks::load_task_summary(db, *parent);
    if (!ancestor) return std::unexpected(ancestor.error());
    if (auto done = collect_one(db, *ancestor, out); !done) return std::unexpected(done.error());
    parent = ancestor->parent_task_id;
  }
  return out;
}

std::expected<std::int64_t, std::string> auto_dispatch_work_ready_tasks(const core::AppHandle& app) {
  auto& state = app.state();
  std::vector<records::ProjectSummary> projects;
  {
    auto db = core::open_connection();
    if (!db) return std::unexpected(db.error());
    auto listed = projects::list_projects(*db);
    if (!listed) return std::unexpected(listed.error().text);
    projects = std::move(*listed);
  }
  std::int64_t count = 0;
  for (const auto& project : projects) {
    auto settings = projects::get_task_automation_settings(project.slug);
    if (!settings) return std::unexpected(settings.error().text);
    if (!settings->auto_dispatch_on_blocker_completion) continue;
    auto db = core::open_connection();
    if (!db) return std::unexpected(db.error());
    auto ready = worker_lane_ready_tasks(*db, project.id);
    if (!ready) return std::unexpected(ready.error());
    std::optional<pi::SessionContext> context;
    for (const auto& task_id : *ready) {
      if (!context) {
        auto found = pi::session_context_for_project_id(project.id);
        if (!found) return std::unexpected(found.error());
        context = std::move(*found);
      }
      auto made =
          maybe_auto_dispatch_task(*db, context->project_runtime_root, context->sessions_dir, task_id, &state, false);
      if (!made) return std::unexpected(made.error());
      if (!*made) continue;
      if (auto started = start_assignment_run(app, context->sessions_dir, **made); !started)
        return std::unexpected(started.error().text);
      if ((*made)->session_id)
        tasks::commands::emit_session_change(app, "task.runtime.auto_dispatch", *(*made)->session_id);
      tasks::commands::emit_task_change(app, "task.runtime.auto_dispatch", {(*made)->task_id});
      ++count;
    }
  }
  return count;
}

}  // namespace tessellar::lanes
