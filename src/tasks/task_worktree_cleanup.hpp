#pragma once
// A completed task keeps its workspaces for a day; then the dispatcher's tick removes them (the task's git worktrees
// in every repository of its project, and the workspace directories). A failed attempt is retried an hour later.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/tasks.hpp"

namespace tessellar::tasks {

inline constexpr std::chrono::seconds worktree_cleanup_delay{86'400};
inline constexpr std::chrono::seconds worktree_cleanup_retry_delay{3'600};

// Keeps the completion and clean-up columns in step with a status write; the caller's transaction holds it.
core::Outcome<void> sync_task_worktree_cleanup_state(const core::sqlite::Connection& db, std::string_view task_id,
                                                     std::optional<records::TaskStatus> previous_status,
                                                     records::TaskStatus new_status, std::string_view now);

// Called in the deletion's transaction, before the task's row and its assignments go: the workspaces its assignments
// worked in are due for clean-up at once, as nothing is kept for a task that no longer exists.
core::Outcome<void> schedule_deleted_task_workspace_cleanup(const core::sqlite::Connection& db,
                                                            std::string_view task_id, std::string_view project_id,
                                                            std::string_view now);

// The dispatcher tick's clean-up step: handles every due task and every due workspace of a deleted task, returns
// how many were due. A repository whose checkout is gone is logged and skipped, so it never holds up the rest of its
// project.
core::Outcome<std::int64_t> process_due_task_worktree_cleanups(const core::sqlite::Connection& db,
                                                               std::string_view now);

core::Outcome<std::string> shift_timestamp(std::string_view rfc3339, std::chrono::seconds by);

}  // namespace tessellar::tasks
