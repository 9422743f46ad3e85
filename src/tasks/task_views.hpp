#pragma once
// Reading tasks back: the one summary select list, the full detail, refresh ids.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/tasks.hpp"

namespace tessellar::tasks {

// The 31 summary columns for a task row aliased `t`.
const std::string& task_summary_columns();
// The summary's `readyForDispatch` as a condition on a task row aliased `t`.
std::string_view task_ready_for_dispatch_condition();
core::Outcome<records::TaskSummary> map_task_summary_row(const core::sqlite::Statement& row);

core::Outcome<records::TaskSummary> load_task_summary(const core::sqlite::Connection& db, std::string_view task_id);
// What the lane runtime decides on: the task's row as listed, its own repository, and its open assignment in the
// current lane with the status the detail shows. The full detail (its lineage, repositories, children,
// dependencies, attachments, file references, comments, todos, lane runs and events) is for the doors' answers.
struct TaskLaneState : records::TaskSummary {
  std::optional<std::string> repository_id;
  std::optional<records::TaskLaneAssignment> active_lane_assignment;
  // That assignment's status as stored, for the lane runtime's moves (the one above is the status the user's review
  // shows).
  std::optional<records::LaneAssignmentStatus> stored_assignment_status;
};
// Two reads; fails as get_task does ("Task {} was not found" when there is no such task).
core::Outcome<TaskLaneState> get_task_lane_state(const core::sqlite::Connection& db, std::string_view task_id);
// The state's current-lane assignment with its status as stored (get_current_lane_assignment's answer).
inline std::optional<records::TaskLaneAssignment> stored_current_assignment(const TaskLaneState& state) {
  auto current = state.active_lane_assignment;
  if (current && state.stored_assignment_status) current->status = *state.stored_assignment_status;
  return current;
}
// Row, parent, lineage, current lane assignment, task repositories; other lists empty.
core::Outcome<records::TaskDetail> load_task_detail_base(const core::sqlite::Connection& db, std::string_view task_id);
// The same around a lane state its caller read: the row is not read again.
core::Outcome<records::TaskDetail> load_task_detail_base(const core::sqlite::Connection& db,
                                                         const TaskLaneState& state);
core::Outcome<records::TaskDetail> get_task(const core::sqlite::Connection& db, std::string_view task_id);

core::Outcome<std::vector<std::string>> collect_task_refresh_ids(const core::sqlite::Connection& db,
                                                                 std::string_view task_id);
core::Outcome<std::vector<std::string>> collect_task_refresh_ids_with_parent_overrides(
    const core::sqlite::Connection& db, std::string_view task_id, const std::optional<std::string>& previous_parent,
    const std::optional<std::string>& next_parent);
core::Outcome<std::vector<std::string>> collect_parent_chain_task_ids(const core::sqlite::Connection& db,
                                                                      const std::optional<std::string>& task_id);
std::vector<std::string> unique_task_ids(const std::vector<std::string>& ids);

// Cut to `max_chars` Unicode scalar values with "…" appended when longer.
std::string truncate_string_chars(std::string_view text, std::size_t max_chars);

// Reads the summary rows of a prepared, bound statement whose first 31 columns are the summary columns.
core::Outcome<std::vector<records::TaskSummary>> collect_summary_rows(core::sqlite::Statement& stmt);
// A task row whose stored status names no task status.
struct UnreadableTaskRow {
  std::string id;
  std::string status;
};
// The same, keeping the rows whose status names none: each is answered flagged (its `unknown_status`) and listed in
// `unreadable`.
core::Outcome<std::vector<records::TaskSummary>> collect_readable_summary_rows(
    core::sqlite::Statement& stmt, std::vector<UnreadableTaskRow>& unreadable);

// The four dependency columns (id, blocker_task_id, blocked_task_id, created_at), read back by map_dependency_row,
// which leaves the two task summaries empty for load_dependency_tasks.
extern const std::string_view task_dependency_columns;
records::TaskDependency map_dependency_row(const core::sqlite::Statement& row);
core::Outcome<std::vector<records::TaskDependency>> collect_dependency_rows(core::sqlite::Statement& stmt);
// The summaries of the dependency's blocker and blocked tasks, in that order.
core::Outcome<void> load_dependency_tasks(const core::sqlite::Connection& db, records::TaskDependency& dependency);

}  // namespace tessellar::tasks
