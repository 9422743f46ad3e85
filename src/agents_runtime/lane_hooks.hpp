#pragma once
// What agent and role dispatch need of the lane runtime, which sits above this folder: start-up puts its
// implementation in the app state's services, and tests that drive dispatch alone pass a fake.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace tessellar::core {
class AppState;
namespace sqlite {
class Connection;
}
}  // namespace tessellar::core
namespace tessellar::records {
struct AgentQueueEntry;
struct TaskDetail;
struct TaskLaneAssignment;
}  // namespace tessellar::records

namespace tessellar::agents_runtime {

class LaneHooks {
 public:
  virtual ~LaneHooks() = default;
  // Sets the queued lane assignment that waited for this agent entry active on the session, and ensures its lane
  // run; answers the directory the entry's work runs in (the agent's `runtime_cwd`, or the task's own worktree when
  // the lane has one). An entry about a task outside its lanes runs where the agent last worked the task; nothing is
  // activated for an entry without task, workflow and lane.
  virtual core::Outcome<std::string> activate_queued_agent_assignment_for_queue_entry(
      const core::sqlite::Connection& connection, const records::AgentQueueEntry& entry, std::string_view session_id,
      std::string_view runtime_cwd) = 0;
  // The task's per-repository git worktrees inside a task workspace.
  virtual core::Outcome<void> ensure_task_repository_workspaces(const core::sqlite::Connection& connection,
                                                                const records::TaskDetail& task,
                                                                std::string_view workspace) = 0;
  // In one transaction: the role's open lane assignments back to their queue (session, working directory, instance,
  // outcome and completion cleared), their tasks ready in the same lane with the role as assignee, their queue
  // entries queued, the instances that held them cleared and their sessions closed; the requeued assignments.
  virtual core::Outcome<std::vector<records::TaskLaneAssignment>> reset_role_assignments_to_queue(
      const core::sqlite::Connection& connection, std::string_view role_id, std::string_view note) = 0;
};

// The hooks in the state's services. Start-up refuses to run without them; reached without them, the process ends
// naming them.
LaneHooks& lane_hooks(core::AppState& state);

}  // namespace tessellar::agents_runtime
