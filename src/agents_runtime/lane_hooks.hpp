#pragma once
// What agent and role dispatch need of the lane runtime, which sits above this folder: the lane runtime registers its
// implementation at start-up. Until then lane work is not activated here and no task worktrees are made, which keeps
// queued agent and role work (manual work above all) running without it.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::records {
struct AgentQueueEntry;
struct TaskDetail;
}  // namespace tessellar::records

namespace tessellar::agents_runtime {

class LaneHooks {
 public:
  virtual ~LaneHooks() = default;
  // Sets the queued lane assignment that waited for this agent entry active on the session and working directory,
  // and ensures its lane run. Nothing to do for an entry without task, workflow and lane.
  virtual std::expected<void, std::string> activate_queued_agent_assignment_for_queue_entry(
      const core::sqlite::Connection& connection, const records::AgentQueueEntry& entry, std::string_view session_id,
      std::string_view runtime_cwd) {
    (void)connection, (void)entry, (void)session_id, (void)runtime_cwd;
    return {};
  }
  // The task's per-repository git worktrees inside a task workspace.
  virtual std::expected<void, std::string> ensure_task_repository_workspaces(const records::TaskDetail& task,
                                                                             std::string_view workspace) {
    (void)task, (void)workspace;
    return {};
  }
};

// Process-wide; registering replaces the previous one (none is ignored).
void register_lane_hooks(std::shared_ptr<LaneHooks> hooks);
LaneHooks& lane_hooks();

}  // namespace tessellar::agents_runtime
