#include "lanes/lane_workspaces.hpp"

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "projects/git.hpp"
#include "projects/managed_checkouts.hpp"
#include "records/lanes.hpp"
#include "records/tasks.hpp"
#include "records/workflows.hpp"
#include "tasks/task_repositories.hpp"
#include "workflows/workflow_store.hpp"

namespace tessellar::lanes {

namespace fs = std::filesystem;

namespace {

bool worker_owned(std::string_view owner_type) {
  return owner_type == "role" || owner_type == "agent";
}

std::string root_among(const std::vector<std::string>& bases, std::string_view number, std::string_view id) {
  return tasks::resolve_task_workspace_root_from_bases(bases, number, id);
}

// The project's shared task workspaces, or `fallback` when the project's folder cannot be read.
std::string shared_base(const core::sqlite::Connection& db, std::string_view project_id, const std::string& fallback) {
  return tasks::project_shared_task_workspaces_root(db, project_id).value_or(fallback);
}

// The branch a checkout is on, read from its HEAD file as `git symbolic-ref --short HEAD` prints it. Nothing where
// git is to be asked: a detached HEAD, a `.git` file pointing elsewhere, a ref store whose HEAD is a placeholder.
std::optional<std::string> checked_out_branch(const fs::path& checkout) {
  std::ifstream head(checkout / ".git" / "HEAD");
  std::string line;
  if (!head || !std::getline(head, line)) return std::nullopt;
  constexpr std::string_view prefix = "ref: refs/heads/";
  const std::string_view ref = core::trim_white_space(line);
  if (!ref.starts_with(prefix) || ref.size() == prefix.size() || ref == "ref: refs/heads/.invalid") return std::nullopt;
  return std::string(ref.substr(prefix.size()));
}

}  // namespace

bool lane_uses_separate_worktree(const records::WorkflowLane& lane) {
  return worker_owned(lane.assigned_entity_type) && lane.use_separate_worktree;
}

core::Outcome<bool> git_ref_exists(const fs::path& repository, std::string_view ref_name) {
  return projects::git_has_ref(repository, ref_name);
}

core::Outcome<std::string> resolve_lane_workspace_cwd(const core::sqlite::Connection& db,
                                                      const fs::path& workspace_path,
                                                      const records::AgentTaskContext& context,
                                                      const records::WorkflowLane& lane,
                                                      const std::optional<std::string>& runtime_dir) {
  const bool separate = lane_uses_separate_worktree(lane);
  if (separate && !runtime_dir)
    return core::failure(
        fmt::format("Lane {} requires a separate worktree but no runtime cwd was available", lane.name));
  if (separate && (lane.assigned_entity_type != "agent" || !lane.assigned_entity_id))
    return root_among({*runtime_dir}, context.number, context.id);
  const std::string shared =
      shared_base(db, context.project_id, tasks::shared_task_workspaces_root(workspace_path.string()));
  if (!separate) return root_among({shared}, context.number, context.id);
  // An agent's runtime directory may be a checkout, and the worktree of a task would hold the next one's: an
  // agent's own task workspaces are a folder apart. A workspace made in the runtime directory before is still found.
  return root_among({tasks::agent_task_workspaces_base(shared, *lane.assigned_entity_id), *runtime_dir}, context.number,
                    context.id);
}

std::string lane_worktree_cwd(const records::AgentTaskContext& context, std::string_view workspace_root) {
  const records::TaskRepository* chosen = nullptr;
  std::size_t worktrees = 0;
  for (const auto& repository : context.task_repositories) {
    if (!repository.managed_repository_path) continue;
    ++worktrees;
    if (!chosen || (context.repository_id && repository.repository_id == *context.repository_id)) chosen = &repository;
  }
  // With several repositories the worker needs all of them: it works in the root that holds their worktrees.
  if (!chosen || worktrees > 1) return std::string(workspace_root);
  return tasks::task_repository_worktree_path(workspace_root, chosen->repository_slug);
}

std::string lane_runtime_cwd(const records::AgentTaskContext& context, const records::WorkflowLane& lane,
                             std::string_view workspace_root) {
  return lane_uses_separate_worktree(lane) ? lane_worktree_cwd(context, workspace_root) : std::string(workspace_root);
}

core::Outcome<void> ensure_task_repository_workspaces(const records::AgentTaskContext& context,
                                                      std::string_view workspace_root) {
  return ensure_task_repository_workspaces(context.id, context.task_repositories, workspace_root);
}

core::Outcome<void> ensure_task_repository_workspaces(std::string_view task_id,
                                                      std::span<const records::TaskRepository> repositories,
                                                      std::string_view workspace_root) {
  if (repositories.empty()) return {};
  std::error_code ec;
  fs::create_directories(tasks::task_repositories_root(workspace_root), ec);
  if (ec)
    return core::failure(
        fmt::format("Unable to create task repository workspace root for task {}: {}", task_id, ec.message()));
  for (const auto& repository : repositories) {
    if (!repository.managed_repository_path) continue;
    const fs::path managed = *repository.managed_repository_path;
    std::string branch(repository.default_branch ? core::trim_white_space(*repository.default_branch) : "");
    if (branch.empty()) branch = "main";
    // A checkout on another branch (its working branch, as it mostly is) is left as it is: that is seen from its HEAD
    // without starting git.
    if (const auto on = checked_out_branch(managed); !on || *on == branch)
      TESSELLAR_TRY(projects::normalize_managed_checkout_branch(managed, branch, false));
    const fs::path target = tasks::task_repository_worktree_path(workspace_root, repository.repository_slug);
    const bool present = fs::exists(fs::symlink_status(target, ec));
    const auto add_worktree = [&](const std::string& start_point) -> core::Outcome<bool> {
      fs::create_directories(target.parent_path(), ec);
      if (ec)
        return core::failure(fmt::format("Unable to create task repository worktree parent {}: {}",
                                         target.parent_path().string(), ec.message()));
      auto added = projects::run_git(
          {"-C", managed.string(), "worktree", "add", "--detach", "--", target.string(), start_point});
      if (!added)
        return core::with_context(
            added.error(), fmt::format("Unable to create task worktree for repository {}", repository.repository_slug));
      return added->succeeded();
    };
    // The local branch is tried first without looking it up: git refuses a missing one before it writes anything,
    // and the lookup below then tells why.
    std::string start_point = "refs/heads/" + branch;
    if (!present && TESSELLAR_TRY(add_worktree(start_point))) continue;
    const bool local = TESSELLAR_TRY(git_ref_exists(managed, start_point));
    if (!local) {
      start_point = "refs/remotes/origin/" + branch;
      auto remote = TESSELLAR_TRY(git_ref_exists(managed, start_point));
      if (!remote)
        return core::failure(
            fmt::format("Unable to resolve default branch {} for repository {}", branch, repository.repository_slug));
    }
    if (present) continue;
    if (local || !TESSELLAR_TRY(add_worktree(start_point)))
      return core::failure(fmt::format("Unable to create task worktree for repository {} at {}",
                                       repository.repository_slug, target.string()));
  }
  return {};
}

core::Outcome<std::optional<std::string>> resolve_assignment_workspace_cwd(
    const core::sqlite::Connection& db, const records::TaskLaneAssignment& assignment, std::string_view task_id,
    std::string_view project_id) {
  if (!assignment.runtime_cwd) return std::optional<std::string>{};
  if (assignment.worker_type != "agent") return assignment.runtime_cwd;
  const std::string& runtime_dir = *assignment.runtime_cwd;
  // The number column is never NULL, so no value means no row.
  auto stored = core::sql::read_text(db, "SELECT number FROM tasks WHERE id = ?1", task_id);
  if (!stored || !*stored)
    return core::failure(stored ? core::FailureCode::failed : stored.error().code,
                         fmt::format("Unable to load task number for {}: {}", task_id,
                                     stored ? std::string("Query returned no rows") : stored.error().text));
  const std::string number = **stored;
  auto workflow = TESSELLAR_TRY(workflows::get_workflow(db, assignment.workflow_id));
  const records::WorkflowLane* lane = nullptr;
  for (const auto& candidate : workflow.lanes)
    if (candidate.id == assignment.lane_id) lane = &candidate;
  if (!lane)
    return core::failure(
        fmt::format("Unable to resolve workflow lane {} for assignment {}", assignment.lane_id, assignment.id));
  if (lane_uses_separate_worktree(*lane)) {
    // The stored directory is the task's worktree (its workspace root two levels up), the root itself for a task of
    // several repositories or, in assignments made before agents ran there, the worker's base directory.
    for (const auto& root : {tasks::task_workspace_root_of_worktree(runtime_dir), std::optional(runtime_dir)}) {
      if (!root) continue;
      for (const auto& candidate :
           tasks::task_workspace_root_candidates(fs::path(*root).parent_path().parent_path().string(), number, task_id))
        if (candidate == *root) return root;
    }
    return std::optional<std::string>{root_among({runtime_dir}, number, task_id)};
  }
  std::error_code ec;
  for (const auto& candidate : tasks::task_workspace_root_candidates(runtime_dir, number, task_id))
    if (fs::exists(candidate, ec)) return std::optional<std::string>{candidate};
  std::vector<std::string> bases{shared_base(db, project_id, runtime_dir)};
  if (bases.front() != runtime_dir) bases.push_back(runtime_dir);
  return std::optional<std::string>{root_among(bases, number, task_id)};
}

}  // namespace tessellar::lanes
