#pragma once
// A task's passes through its workflow's lanes: the assignment rows that bind a lane to its worker and the lane
// runs that record each session's pass. Every reader answers "none" (or an empty list) when no row matches and
// fails only on database errors.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/lanes.hpp"

namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::lanes {

using core::sqlite::Connection;
using records::TaskLaneAssignment;

// "task-assignment-" and a fresh UUID in simple form.
std::string new_assignment_id();

// A single assignment by id, a task's current or active one and a session's open one are read through
// tasks::assignment_reads, which the task service below shares.

// Whatever the task's own status is.
core::Outcome<std::vector<TaskLaneAssignment>> list_open_assignments_for_task_lane(const Connection& db,
                                                                                   std::string_view task_id,
                                                                                   std::string_view lane_id);
core::Outcome<std::optional<TaskLaneAssignment>> find_open_assignment_for_task_lane(const Connection& db,
                                                                                    std::string_view task_id,
                                                                                    std::string_view lane_id);
core::Outcome<std::vector<TaskLaneAssignment>> list_open_task_lane_assignments(const Connection& db,
                                                                               std::string_view task_id);

// At most one open run per task, lane and session. A run is open while it has no `completed_at`; its result, which
// takes no NULL, reads "needs_user" until the run is closed with its own.
core::Outcome<void> ensure_lane_run(const Connection& db, std::string_view task_id, std::string_view lane_id,
                                    std::string_view session_id, std::string_view time);
// Closes the session's newest open run in the lane; no session or no open run does nothing. A summary left out keeps
// the stored one; notes are always replaced.
core::Outcome<void> update_open_lane_run_with_summary(const Connection& db, std::string_view task_id,
                                                      std::string_view lane_id,
                                                      const std::optional<std::string>& session_id,
                                                      std::string_view result,
                                                      const std::optional<std::string>& summary,
                                                      const std::optional<std::string>& notes, std::string_view time);

// Trimmed; required and at most 500 characters.
core::Outcome<std::string> normalize_lane_summary(const std::optional<std::string>& summary);

}  // namespace tessellar::lanes
