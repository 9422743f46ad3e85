#pragma once
// What happens when a lane ends: the worker's side is closed, the task follows the lane's transition for the
// outcome, and its dependants are re-evaluated; and the direct moves the user controls make.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::core {
class AppHandle;
}
namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::records {
struct TaskDetail;
struct TaskSummary;
struct TaskLaneAssignment;
struct WorkflowLane;
}  // namespace tessellar::records

namespace tessellar::lanes {

using core::sqlite::Connection;

// The project whose row holds the agent's runtime state: "tessellar" for a global agent, else the task's project.
core::Outcome<std::string> agent_runtime_project_id(const Connection& db, std::string_view agent_id,
                                                    std::string_view task_project_id);

// What a task's `assignee_id` holds for a worker: the agent's or role's slug, as the lane names it. The worker id
// itself when no agent or role has it; none without a worker id.
core::Outcome<std::optional<std::string>> worker_slug(const Connection& db, std::string_view worker_type,
                                                      const std::optional<std::string>& worker_id);

// "completed" for success and needs_user, "failed" for failure, "canceled" for anything else.
records::LaneAssignmentStatus assignment_status_for_outcome(std::string_view outcome);

core::Outcome<void> move_task_to_user_review(const Connection& db, std::string_view task_id, std::string_view lane_id,
                                             std::string_view time);
core::Outcome<void> move_task_to_specific_lane(const Connection& db, const records::TaskSummary& task,
                                               const records::WorkflowLane& lane, std::string_view time);
// A "lane" transition whose target is not set or not in the workflow fails and leaves the task as it was.
core::Outcome<void> transition_task_after_completion(const Connection& db, const records::TaskSummary& task_before,
                                                     const records::WorkflowLane& lane, std::string_view outcome,
                                                     std::string_view time);
core::Outcome<void> finalize_worker_assignment(const core::AppHandle& app, const Connection& db,
                                               const std::filesystem::path& runtime_root,
                                               const std::filesystem::path& sessions_dir, std::string_view project_id,
                                               const records::TaskLaneAssignment& assignment, std::string_view outcome,
                                               const std::optional<std::string>& notes, std::string_view time);

std::string task_transition_event_reason(std::string_view outcome, const records::TaskDetail& task_after);
std::optional<std::string> transitioned_assignment_session_to_retire(
    const std::optional<records::TaskLaneAssignment>& previous, const records::TaskDetail& task_after);

}  // namespace tessellar::lanes
