#pragma once
// The lane runtime offered to the parts below it that cannot call it directly: agent and role dispatch (queued lane
// work, task worktrees, role reset), the task record commands (blocked-task cleanup, comment notices, the inline
// dispatcher tick), the live runtime's run owners (agent and role runs, the lane's whip state and the lane a failed
// run leaves), and the model limits' lane reads and pauses. Wired once at start-up, into the state's services.
namespace tessellar::core {
class AppState;
}

namespace tessellar::lanes {

void wire_lane_runtime(core::AppState& state);

}  // namespace tessellar::lanes
