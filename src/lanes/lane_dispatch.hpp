#pragma once
// Handing a task's current lane to its worker: the task is checked, the lane resolved, a healthy open assignment
// reused or a new one made for the lane's agent or role, and the task pointed at the lane. Starting the work on the
// worker's session is the caller's next step (start_assignment_run).
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/lanes.hpp"

namespace tessellar::core {
class AppHandle;
}  // namespace tessellar::core
namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::live {
class EarlyLaunch;
}
namespace tessellar::records {
struct AgentDefinition;
struct TaskSummary;
struct WorkflowDefinition;
struct WorkflowLane;
}  // namespace tessellar::records

namespace tessellar::lanes {

// Where a project's workers run and keep their sessions.
struct ProjectPaths {
  std::filesystem::path runtime_root, sessions_dir;
};

struct LaneDispatch {
  records::TaskLaneAssignment assignment;
  bool created = false;  // false when an open assignment of the lane was reused
  // Steps after the dispatch committed that did not succeed (the agent's session defaults); the dispatch stands.
  std::vector<std::string> warnings;
  // The worker's Pi, started inside the dispatch for the run's start to take (dispatch_task_lane_starting_pi);
  // dropped untaken, it ends the process.
  std::shared_ptr<live::EarlyLaunch> early_pi;
  // The project's sessions directory the dispatch worked with, for the run's start.
  std::filesystem::path sessions_dir;
};

// The one entry point. Runs as one unit under the database's write lock (an immediate transaction, or a savepoint
// inside the caller's), so two dispatches of one lane make one assignment and a failure leaves nothing written.
// An agent is busy while its runtime state or its live main session says so; a role's queue is run at once.
core::Outcome<LaneDispatch> dispatch_task_lane_in_transaction(const core::sqlite::Connection& db,
                                                              const std::filesystem::path& workspace_path,
                                                              const std::filesystem::path& sessions_dir,
                                                              std::string_view task_id, const core::AppHandle& app);
// The same for a caller that starts the assignment's run while it holds the result: where the dispatch has a unit of
// its own and hands the lane to an idle agent, the agent's Pi is spawned inside it, once its worktree and session
// exist, and starts while the dispatch commits; the run's start takes it over. The project's directories are read in
// the dispatch's unit with the task.
core::Outcome<LaneDispatch> dispatch_task_lane_starting_pi(const core::sqlite::Connection& db, std::string_view task_id,
                                                           const core::AppHandle& app);
// The same as the follow-on dispatches of a transition make it (often a worker's call through the tool bridge, from
// inside the turn that closed its lane): an agent's busy test reads only its runtime state. A role's queue is run at
// once as in every dispatch, so its instance starts with the move.
core::Outcome<LaneDispatch> dispatch_task_lane_from_stores(const core::sqlite::Connection& db,
                                                           const std::filesystem::path& workspace_path,
                                                           const std::filesystem::path& sessions_dir,
                                                           std::string_view task_id, const core::AppHandle& app);

// A dispatch refuses with FailureCode::forbidden when the lane's worker lacks a permission the lane's completion
// tools need. An automatic dispatch so refused holds the lane for the user instead: an assignment of the lane's worker
// waiting for the user's intervention, without session or queued work, the refusal as its summary and notes, and
// the task in the user's review. Nothing dispatches it again until the user resumes, moves or stops it.
core::Outcome<records::TaskLaneAssignment> hold_lane_for_user(const core::sqlite::Connection& db,
                                                              std::string_view task_id, std::string_view reason);

core::Outcome<records::WorkflowLane> resolve_task_lane(const records::WorkflowDefinition& workflow,
                                                       const records::TaskSummary& task);
// The task in the lane, in progress, its assignee the lane's owner as the lane names it (the slug).
core::Outcome<void> sync_task_lane_owner(const core::sqlite::Connection& db, const records::TaskSummary& task,
                                         const records::WorkflowLane& lane);

}  // namespace tessellar::lanes
