#pragma once
// Creating, validating, updating and deleting tasks.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/tasks.hpp"
#include "tasks/task_lookup.hpp"
#include "tasks/task_tags.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::tasks {

core::Outcome<records::TaskDetail> create_task(const core::sqlite::Connection& db,
                                               const std::optional<std::string>& project_id,
                                               const records::TaskUpsertInput& input);
core::Outcome<records::TaskDetail> create_subtask(const core::sqlite::Connection& db, std::string_view parent_task_id,
                                                  records::TaskUpsertInput input);
// Runs inside the creation's transaction with the new task's id; its failure rolls the task back.
using TaskCreationStep = std::function<core::Outcome<void>(std::string_view task_id)>;
// The one insert path; schedules pass their source ids, and mark their occurrence in `within` so that a task and
// the record of having made it commit together.
core::Outcome<records::TaskDetail> create_task_from_blueprint(const core::sqlite::Connection& db,
                                                              std::string_view project_id,
                                                              const records::TaskUpsertInput& input,
                                                              const std::optional<std::string>& source_schedule_id,
                                                              const std::optional<std::string>& source_occurrence_id,
                                                              const TaskCreationStep& within = {});
// Normalises and validates; `existing_task_id` is the task being updated, none at creation.
core::Outcome<records::TaskUpsertInput> prepare_task_input_for_project(
    const core::sqlite::Connection& db, std::string_view project_id, const records::TaskUpsertInput& input,
    const std::optional<std::string>& existing_task_id);
core::Outcome<bool> would_create_parent_cycle(const core::sqlite::Connection& db, std::string_view task_id,
                                              std::string_view candidate_parent_id);

core::Outcome<void> sync_task_tags(const core::sqlite::Connection& db, std::string_view task_id,
                                   const std::vector<std::string>& tags, std::string_view now);
core::Outcome<void> sync_task_repository_links(const core::sqlite::Connection& db, std::string_view task_id,
                                               std::string_view project_id,
                                               const std::vector<std::string>& repository_ids, std::string_view now);

core::Outcome<records::TaskDetail> update_task(const core::sqlite::Connection& db, std::string_view task_id,
                                               const records::TaskUpsertInput& input);
core::Outcome<void> update_task_in_transaction(const core::sqlite::Connection& db, std::string_view task_id,
                                               const records::TaskDetail& current,
                                               const records::TaskUpsertInput& prepared,
                                               std::chrono::system_clock::time_point now);
core::Outcome<records::BulkTaskUpdateResult> bulk_update_tasks(const core::sqlite::Connection& db,
                                                               const records::BulkTaskUpdateInput& input);
// A stored status that names no task status (written by hand or by another build) makes the task unreadable: it is
// replaced by `status`, a known one, so that the task can be changed or deleted. Answers the status it replaced; none
// when there was nothing to replace.
core::Outcome<std::optional<std::string>> replace_unknown_task_status(const core::sqlite::Connection& db,
                                                                      std::string_view task_id,
                                                                      std::string_view status);
// The detail as it was just before deletion.
core::Outcome<records::TaskDetail> delete_task(const core::sqlite::Connection& db, std::string_view task_id);

}  // namespace tessellar::tasks
