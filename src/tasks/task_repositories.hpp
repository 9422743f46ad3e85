#pragma once
// A task's linked repositories and the path rules of task workspaces: `<base>/tasks/<name>/repos/<slug>` holds the
// task's git worktree of one repository. The name is the task number, or the task id when the number is blank;
// numbers are never reused, so a new task never lands in an old task's workspace. Only
// resolve_task_workspace_root_from_bases looks at the file system; nothing here creates a directory.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/tasks.hpp"

namespace tessellar::tasks {

std::string task_workspace_root(std::string_view base, std::string_view dir_name);
std::string task_repositories_root(std::string_view workspace_root);
std::string task_repository_worktree_path(std::string_view workspace_root, std::string_view repository_dir);
std::string shared_task_workspaces_root(std::string_view base);
// A project's shared task workspaces: in the project's folder under the storage root, beside its sessions, never
// inside one of its checkouts (whose git would show them as untracked files). None when the project or the storage
// root cannot be read.
std::optional<std::string> project_shared_task_workspaces_root(const core::sqlite::Connection& db,
                                                               std::string_view project_id);
// Where an agent keeps the task workspaces of its lanes with a worktree of their own: a folder of its own in the
// shared task workspaces, so that one agent's tasks sit side by side and apart from every checkout.
std::string agent_task_workspaces_base(std::string_view shared_root, std::string_view agent_slug);
std::string preferred_task_workspace_dir_name(std::string_view task_number, std::string_view task_id);
// The preferred name, then the task id when it differs.
std::vector<std::string> task_workspace_dir_names(std::string_view task_number, std::string_view task_id);
// The task workspace root above a repository worktree path (`<base>/tasks/<name>/repos/<slug>`); none for any
// other path.
std::optional<std::string> task_workspace_root_of_worktree(std::string_view worktree_path);
std::vector<std::string> task_workspace_root_candidates(std::string_view base, std::string_view task_number,
                                                        std::string_view task_id);
// The first existing candidate over the bases in order; else the preferred one under the first base ("tasks/<name>"
// without bases).
std::string resolve_task_workspace_root_from_bases(const std::vector<std::string>& bases, std::string_view task_number,
                                                   std::string_view task_id);

// In link order, then by name; `taskWorktreePath` is set only when a workspace root is given.
core::Outcome<std::vector<records::TaskRepository>> load_task_repositories(
    const core::sqlite::Connection& db, std::string_view task_id, const std::optional<std::string>& workspace_root);

// ---- paths inside a root ----

// `relative` below `root` after symbolic links are resolved in both; none when it would leave the root.
std::optional<std::string> confined_path(const std::string& root, std::string_view relative);

}  // namespace tessellar::tasks
