#include "tasks/task_worktree_cleanup.hpp"

#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "access/role_instance_writes.hpp"
#include "core/time_text.hpp"
#include "platform/files.hpp"
#include "projects/git.hpp"
#include "projects/git_worktrees.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/task_repositories.hpp"

namespace tessellar::tasks {

namespace fs = std::filesystem;
using core::sqlite::Connection;

namespace {

struct DueTask {
  std::string id;
  std::string project_id;
};

template <class Row>
core::Outcome<std::vector<Row>> collect(core::sqlite::Statement& stmt, Row (*read)(const core::sqlite::Statement&),
                                        std::string_view query_failure, std::string_view row_failure) {
  std::vector<Row> rows;
  bool first = true;
  while (true) {
    auto more = stmt.step();
    if (!more)
      return core::failure(more.error().code,
                           fmt::format(fmt::runtime(first ? query_failure : row_failure), more.error()));
    first = false;
    if (!*more) break;
    rows.push_back(read(stmt));
  }
  return rows;
}

DueTask read_due(const core::sqlite::Statement& s) {
  return {s.column_text(0), s.column_text(1)};
}
std::string read_text0(const core::sqlite::Statement& s) {
  return s.column_text(0);
}
// What the workspace of an assignment is made from: its worker type and its runtime directory.
records::TaskLaneAssignment read_worker_cwd(const core::sqlite::Statement& s) {
  records::TaskLaneAssignment assignment;
  assignment.worker_type = s.column_text(0);
  assignment.runtime_cwd = s.column_text(1);
  return assignment;
}

// The workspace roots of the task: its assignments' working directories that end in tasks/<one of its names>.
core::Outcome<std::set<std::string>> workspace_roots(const Connection& db, const std::string& task_id) {
  auto read_number = [&]() -> core::Outcome<std::string> {
    auto stmt = db.prepare("SELECT number FROM tasks WHERE id = ?1");
    if (!stmt || !stmt->bind(1, task_id))
      return core::failure(fmt::format("Unable to load task number for cleanup task {}: {}", task_id, db.last_error()));
    auto row = stmt->step();
    if (!row || !*row)
      return core::failure(row ? core::FailureCode::failed : row.error().code,
                           fmt::format("Unable to load task number for cleanup task {}: {}", task_id,
                                       row ? std::string("Query returned no rows") : row.error().text));
    return stmt->column_text(0);
  };
  auto number = TESSELLAR_TRY(read_number());
  const auto names = task_workspace_dir_names(number, task_id);
  auto stmt = db.prepare(
      "SELECT worker_type, runtime_cwd FROM task_lane_assignments WHERE task_id = ?1 AND runtime_cwd IS NOT NULL AND "
      "trim(runtime_cwd) != '' ORDER BY created_at ASC, id ASC");
  if (!stmt)
    return core::with_context(
        stmt.error(), fmt::format("Unable to prepare task assignment history query for cleanup task {}", task_id));
  if (auto b = stmt->bind(1, task_id); !b)
    return core::with_context(b.error(),
                              fmt::format("Unable to query task assignment history for cleanup task {}", task_id));
  auto assignments = TESSELLAR_TRY(collect<records::TaskLaneAssignment>(
      *stmt, read_worker_cwd, fmt::format("Unable to query task assignment history for cleanup task {}: {{}}", task_id),
      fmt::format("Unable to collect task assignment history for cleanup task {}: {{}}", task_id)));
  std::set<std::string> roots;
  for (const auto& assignment : assignments) {
    // An agent in a worktree of its own stored that worktree: the workspace root is above it.
    fs::path p = fs::path(assignment_reads::resolve_assignment_workspace_cwd(assignment).value_or(std::string()));
    while (!p.empty() && p.filename().empty()) p = p.parent_path();  // trailing separators
    for (const auto& name : names) {
      if (p.filename() == name && p.parent_path().filename() == "tasks") roots.insert(p.string());
    }
  }
  return roots;
}

// Every repository of the project with a local path takes part, linked to the task or not.
core::Outcome<std::set<std::string>> project_repository_paths(const Connection& db, const std::string& project_id) {
  auto stmt = db.prepare(
      "SELECT local_path FROM repositories WHERE project_id = ?1 AND local_path IS NOT NULL AND trim(local_path) != "
      "'' ORDER BY created_at ASC, id ASC");
  if (!stmt)
    return core::with_context(stmt.error(),
                              fmt::format("Unable to prepare managed repository query for project {}", project_id));
  if (auto b = stmt->bind(1, project_id); !b)
    return core::with_context(b.error(),
                              fmt::format("Unable to query managed repositories for project {}", project_id));
  auto paths = TESSELLAR_TRY(collect<std::string>(
      *stmt, read_text0, fmt::format("Unable to query managed repositories for project {}: {{}}", project_id),
      fmt::format("Unable to read managed repository path for project {}: {{}}", project_id)));
  return std::set<std::string>(paths.begin(), paths.end());
}

// Removes the worktrees under one workspace root from every repository, then the root itself, and forgets it in the
// role instances that pointed into it.
core::Outcome<void> clean_workspace_root(const Connection& db, const std::string& project_id,
                                         const std::set<std::string>& repositories, const std::string& root,
                                         std::string_view now) {
  for (const auto& repository : repositories) {
    std::error_code ec;
    if (!fs::is_directory(repository, ec)) {
      spdlog::warn("[task.worktree_cleanup] Skipping repository {} of project {}: its checkout is missing", repository,
                   project_id);
      continue;
    }
    auto listed = TESSELLAR_TRY(projects::list_worktree_paths(repository));
    // The task's lanes made its worktrees in repos/ of the root. Another worktree below it (another task's, nested
    // in one of these by an older layout) is not this task's to remove: the root waits until it is gone.
    const fs::path own = fs::path(task_repositories_root(root)).lexically_normal();
    std::string foreign;
    for (const auto& path : listed) {
      if (!platform::path_lies_within(path, root)) continue;
      const fs::path normal = fs::path(path).lexically_normal();
      if (normal.parent_path() == own || normal == own.parent_path()) continue;
      if (!foreign.empty()) foreign += ", ";
      foreign += path;
    }
    if (!foreign.empty())
      return core::failure(core::FailureCode::wrong_state,
                           fmt::format("Task workspace {} holds worktrees of other work: {}; it is kept until they are "
                                       "removed",
                                       root, foreign));
    for (const auto& path : listed) {
      if (!platform::path_lies_within(path, root) || !fs::exists(path, ec)) continue;
      TESSELLAR_TRY(projects::dispose_worktree(repository, path));
    }
    TESSELLAR_TRY(projects::prune_worktrees(repository));
    auto again = TESSELLAR_TRY(projects::list_worktree_paths(repository));
    std::string remaining;
    for (const auto& path : again) {
      if (!platform::path_lies_within(path, root)) continue;
      if (!remaining.empty()) remaining += ", ";
      remaining += path;
    }
    if (!remaining.empty())
      return core::failure(fmt::format("Repository {} still reports task worktrees under {} after cleanup: {}",
                                       repository, root, remaining));
  }
  std::error_code ec;
  if (fs::exists(root, ec)) {
    fs::remove_all(root, ec);
    if (ec) return core::failure(fmt::format("Unable to remove completed task workspace {}: {}", root, ec.message()));
  }
  auto done = access::role_instance_writes::let_go_of_worktrees_under(db, root, now);
  if (!done)
    return core::with_context(done.error(),
                              fmt::format("Unable to clear stale role instance worktree paths under {}", root));
  return {};
}

core::Outcome<void> clean_task(const Connection& db, const DueTask& task, std::string_view now) {
  {
    auto stmt =
        db.prepare("SELECT COUNT(*) FROM task_lane_assignments WHERE task_id = ?1 AND status IN (?2, ?3, ?4, ?5, ?6)");
    auto fail = [&](const auto& e) {
      return core::with_context(
          e, fmt::format("Unable to inspect open assignments for task {} during worktree cleanup", task.id));
    };
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind_all(task.id, "queued", "active", "awaiting_user_approval", "awaiting_user_intervention",
                                "paused_by_user");
        !b)
      return fail(b.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (stmt->column_int64(0) > 0)
      return core::failure(
          core::FailureCode::wrong_state,
          fmt::format("Task {} still has non-terminal lane assignments and is not eligible for worktree cleanup",
                      task.id));
  }
  auto roots = TESSELLAR_TRY(workspace_roots(db, task.id));
  if (!roots.empty()) {
    auto repositories = TESSELLAR_TRY(project_repository_paths(db, task.project_id));
    for (const auto& root : roots) {
      TESSELLAR_TRY(clean_workspace_root(db, task.project_id, repositories, root, now));
    }
  }
  auto stmt = db.prepare(
      "UPDATE tasks SET worktree_cleanup_due_at = NULL, worktree_cleanup_completed_at = ?2, "
      "worktree_cleanup_last_error = NULL WHERE id = ?1");
  auto done = stmt ? stmt->run_with(task.id, now) : core::Outcome<void>(std::unexpected(stmt.error()));
  if (!done)
    return core::with_context(done.error(),
                              fmt::format("Unable to mark delayed worktree cleanup complete for task {}", task.id));
  return {};
}

struct DeletedWorkspace {
  std::string task_id;
  std::string workspace_root;
  std::string project_id;
};

DeletedWorkspace read_deleted(const core::sqlite::Statement& s) {
  return {s.column_text(0), s.column_text(1), s.column_text(2)};
}

// The workspaces of deleted tasks whose clean-up is due; each is removed on its own and retried an hour after a
// failure, and its row goes once it is clean.
core::Outcome<std::int64_t> process_due_deleted_task_workspaces(const Connection& db, std::string_view now) {
  auto stmt = db.prepare(
      "SELECT task_id, workspace_root, project_id FROM deleted_task_workspace_cleanups WHERE julianday(due_at) <= "
      "julianday(?1) ORDER BY due_at ASC, created_at ASC, task_id ASC, workspace_root ASC");
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare due deleted task workspace query");
  if (auto b = stmt->bind(1, now); !b)
    return core::with_context(b.error(), "Unable to query due deleted task workspaces");
  auto due =
      TESSELLAR_TRY(collect<DeletedWorkspace>(*stmt, read_deleted, "Unable to query due deleted task workspaces: {}",
                                              "Unable to collect due deleted task workspaces: {}"));
  for (const auto& workspace : due) {
    auto repositories = project_repository_paths(db, workspace.project_id);
    core::Outcome<void> cleaned =
        repositories ? clean_workspace_root(db, workspace.project_id, *repositories, workspace.workspace_root, now)
                     : std::unexpected(repositories.error());
    core::Outcome<void> recorded;
    if (cleaned) {
      auto forget =
          db.prepare("DELETE FROM deleted_task_workspace_cleanups WHERE task_id = ?1 AND workspace_root = ?2");
      recorded = forget ? forget->run_with(workspace.task_id, workspace.workspace_root)
                        : core::Outcome<void>(std::unexpected(forget.error()));
    } else {
      auto retry = TESSELLAR_TRY(shift_timestamp(now, worktree_cleanup_retry_delay));
      auto record = db.prepare(
          "UPDATE deleted_task_workspace_cleanups SET due_at = ?3, last_error = ?4 WHERE task_id = ?1 AND "
          "workspace_root = ?2");
      recorded = record ? record->run_with(workspace.task_id, workspace.workspace_root, retry, cleaned.error().text)
                        : core::Outcome<void>(std::unexpected(record.error()));
    }
    if (!recorded)
      return core::with_context(
          recorded.error(), fmt::format("Unable to record workspace cleanup of deleted task {}", workspace.task_id));
  }
  return static_cast<std::int64_t>(due.size());
}

}  // namespace

core::Outcome<void> schedule_deleted_task_workspace_cleanup(const Connection& db, std::string_view task_id,
                                                            std::string_view project_id, std::string_view now) {
  const std::string id(task_id);
  auto roots = TESSELLAR_TRY(workspace_roots(db, id));
  for (const auto& root : roots) {
    auto stmt = db.prepare(
        "INSERT INTO deleted_task_workspace_cleanups (task_id, workspace_root, project_id, due_at, last_error, "
        "created_at) VALUES (?1, ?2, ?3, ?4, NULL, ?4) ON CONFLICT(task_id, workspace_root) DO UPDATE SET due_at = "
        "excluded.due_at, last_error = NULL");
    auto done =
        stmt ? stmt->run_with(task_id, root, project_id, now) : core::Outcome<void>(std::unexpected(stmt.error()));
    if (!done)
      return core::with_context(done.error(),
                                fmt::format("Unable to schedule workspace cleanup of deleted task {}", task_id));
  }
  return {};
}

core::Outcome<std::string> shift_timestamp(std::string_view rfc3339, std::chrono::seconds by) {
  const auto parsed = core::parse_rfc3339(rfc3339);
  if (!parsed)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unable to parse RFC3339 timestamp {}: {}", rfc3339, "input is not RFC 3339"));
  return core::shifted_by(*parsed, by);
}

core::Outcome<void> sync_task_worktree_cleanup_state(const Connection& db, std::string_view task_id,
                                                     std::optional<records::TaskStatus> previous_status,
                                                     records::TaskStatus new_status, std::string_view now) {
  using enum records::TaskStatus;
  if (new_status == completed) {
    if (previous_status == completed) return {};
    auto due = TESSELLAR_TRY(shift_timestamp(now, worktree_cleanup_delay));
    auto stmt = db.prepare(
        "UPDATE tasks SET completed_at = ?2, worktree_cleanup_due_at = ?3, worktree_cleanup_completed_at = NULL, "
        "worktree_cleanup_last_error = NULL WHERE id = ?1");
    auto done = stmt ? stmt->run_with(task_id, now, due) : core::Outcome<void>(std::unexpected(stmt.error()));
    if (!done)
      return core::with_context(done.error(),
                                fmt::format("Unable to schedule delayed worktree cleanup for task {}", task_id));
    return {};
  }
  if (previous_status && *previous_status != completed) return {};
  auto stmt = db.prepare(
      "UPDATE tasks SET completed_at = NULL, worktree_cleanup_due_at = NULL, worktree_cleanup_completed_at = NULL, "
      "worktree_cleanup_last_error = NULL WHERE id = ?1");
  auto done = stmt ? stmt->run_with(task_id) : core::Outcome<void>(std::unexpected(stmt.error()));
  if (!done)
    return core::with_context(done.error(),
                              fmt::format("Unable to clear delayed worktree cleanup state for task {}", task_id));
  return {};
}

core::Outcome<std::int64_t> process_due_task_worktree_cleanups(const Connection& db, std::string_view now) {
  auto stmt = db.prepare(
      "SELECT id, project_id FROM tasks WHERE status = ?2 AND worktree_cleanup_completed_at IS NULL AND "
      "worktree_cleanup_due_at IS NOT NULL AND julianday(worktree_cleanup_due_at) <= julianday(?1) ORDER BY "
      "worktree_cleanup_due_at ASC, updated_at ASC, created_at ASC");
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare due task worktree cleanup query");
  if (auto b = stmt->bind_all(now, records::TaskStatus::completed); !b)
    return core::with_context(b.error(), "Unable to query due task worktree cleanups");
  auto due = TESSELLAR_TRY(collect<DueTask>(*stmt, read_due, "Unable to query due task worktree cleanups: {}",
                                            "Unable to collect due task worktree cleanups: {}"));
  for (const auto& task : due) {
    auto cleaned = clean_task(db, task, now);
    if (cleaned) continue;
    auto retry = TESSELLAR_TRY(shift_timestamp(now, worktree_cleanup_retry_delay));
    auto record =
        db.prepare("UPDATE tasks SET worktree_cleanup_due_at = ?2, worktree_cleanup_last_error = ?3 WHERE id = ?1");
    auto done = record ? record->run_with(task.id, retry, cleaned.error().text)
                       : core::Outcome<void>(std::unexpected(record.error()));
    if (!done)
      return core::with_context(done.error(),
                                fmt::format("Unable to record delayed worktree cleanup failure for task {}", task.id));
  }
  auto deleted = TESSELLAR_TRY(process_due_deleted_task_workspaces(db, now));
  return static_cast<std::int64_t>(due.size()) + deleted;
}

}  // namespace tessellar::tasks
