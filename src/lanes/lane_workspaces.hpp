#pragma once
// Where a lane's worker works: the task's workspace, under the project's shared task workspaces or, for a lane
// with a separate worktree, under the worker's own runtime directory; each of the task's repositories appears
// there as a detached git worktree of its managed checkout. An agent in a lane with a separate worktree runs in
// its task's one worktree (in the task workspace root when the task has several), and its assignment stores that
// folder as its runtime directory.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::records {
struct AgentTaskContext;
struct TaskLaneAssignment;
struct TaskRepository;
struct WorkflowLane;
}  // namespace tessellar::records

namespace tessellar::lanes {

// An agent or role lane whose `useSeparateWorktree` is set.
bool lane_uses_separate_worktree(const records::WorkflowLane& lane);

core::Outcome<std::string> resolve_lane_workspace_cwd(const core::sqlite::Connection& db,
                                                      const std::filesystem::path& workspace_path,
                                                      const records::AgentTaskContext& context,
                                                      const records::WorkflowLane& lane,
                                                      const std::optional<std::string>& runtime_dir);

// Where the worker of a lane with a separate worktree runs: the git worktree in the task workspace root of the task's
// one repository with a managed checkout; the root itself when there are none or several.
std::string lane_worktree_cwd(const records::AgentTaskContext& context, std::string_view workspace_root);
// Where a lane's worker runs, given the lane's task workspace root: the task's own worktree for a lane with a
// separate worktree, else the shared task workspace itself, the folder its lane prompt names.
std::string lane_runtime_cwd(const records::AgentTaskContext& context, const records::WorkflowLane& lane,
                             std::string_view workspace_root);

// Missing worktrees are added; an existing path is left as it is. The first failure ends it.
core::Outcome<void> ensure_task_repository_workspaces(const records::AgentTaskContext& context,
                                                      std::string_view workspace_root);
// The same for the task's repositories as a detail of it holds them.
core::Outcome<void> ensure_task_repository_workspaces(std::string_view task_id,
                                                      std::span<const records::TaskRepository> repositories,
                                                      std::string_view workspace_root);

core::Outcome<std::optional<std::string>> resolve_assignment_workspace_cwd(
    const core::sqlite::Connection& db, const records::TaskLaneAssignment& assignment, std::string_view task_id,
    std::string_view project_id);

core::Outcome<bool> git_ref_exists(const std::filesystem::path& repository, std::string_view ref_name);

}  // namespace tessellar::lanes
