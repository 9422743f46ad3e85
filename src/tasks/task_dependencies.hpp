/*
 * Declares the edge operations, which report problems through Outcome, and the reconcile step that
 * adding and removing an edge both run after their write.
 */
#pragma once
// Dependencies between tasks of one project, and the automatic blocking they and open subtasks cause.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/tasks.hpp"

namespace tessellar::tasks {

// Fails as invalid for a task on itself, tasks of two projects or a cycle, as conflict for an edge
// already stored, and as not_found for an unknown task.
core::Outcome<records::TaskDependency> add_task_dependency(const core::sqlite::Connection& db,
                                                           std::string_view blocker_task_id,
                                                           std::string_view blocked_task_id);
// Returns the edge as loaded before its deletion.
core::Outcome<records::TaskDependency> remove_task_dependency(const core::sqlite::Connection& db,
                                                              std::string_view dependency_id);
core::Outcome<records::TaskDependency> load_dependency(const core::sqlite::Connection& db,
                                                       std::string_view dependency_id);
core::Outcome<bool> dependency_exists(const core::sqlite::Connection& db, std::string_view blocker_task_id,
                                      std::string_view blocked_task_id);
// Reads only; also true when both ids are equal. It must run before the edge is inserted to be of
// use as a check.
core::Outcome<bool> would_create_dependency_cycle(const core::sqlite::Connection& db, std::string_view blocker_task_id,
                                                  std::string_view blocked_task_id);
// Runs in the caller's transaction, if any; returns the ids whose rows changed.
core::Outcome<std::vector<std::string>> reconcile_dependency_statuses(const core::sqlite::Connection& db,
                                                                      const std::vector<std::string>& ids,
                                                                      std::string_view now);

}  // namespace tessellar::tasks
