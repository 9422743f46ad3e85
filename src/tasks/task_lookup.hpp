#pragma once
// Small reads of the task row that other parts of the task service (comments, files, lanes) share.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/sqlite.hpp"

namespace tessellar::tasks {

// Whether a task row exists. Failure: "Unable to look up task {id}: {error}".
core::Outcome<bool> task_exists(const core::sqlite::Connection& db, std::string_view task_id);

// The same lookup with a missing task as a failure: "Task {id} was not found".
core::Outcome<void> require_task(const core::sqlite::Connection& db, std::string_view task_id);

// The task's project id; a missing task is a failure too: "Unable to read project for task {id}: {error}".
core::Outcome<std::string> task_project_id(const core::sqlite::Connection& db, std::string_view task_id);
// The same read for the task's files: "Unable to resolve project for task {id}: {error}".
core::Outcome<std::string> resolve_task_project_id(const core::sqlite::Connection& db, std::string_view task_id);

// Whether the lane belongs to the workflow. Failure: "Unable to look up workflow lane {lane id}: {error}".
core::Outcome<bool> lane_exists_for_workflow(const core::sqlite::Connection& db, std::string_view workflow_id,
                                             std::string_view lane_id);

// Trimmed of ASCII white space, or none when absent or blank.
std::optional<std::string> normalized_optional_string(const std::optional<std::string>& value);

}  // namespace tessellar::tasks
