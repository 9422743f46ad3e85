#pragma once
// The lane runtime offered to the parts below it that cannot call it directly: agent and role dispatch (queued lane
// work, task worktrees, role reset), the task record commands (blocked-task cleanup, comment notices, the inline
// dispatcher tick), the live runtime's run owners (agent and role runs, the lane's whip state and the lane a failed
// run leaves), the model limits' lane reads and pauses, and the lane runtime's own view of the agent and role
// runtime. Wired once at start-up, into the state's services.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessellar::core {
class AppHandle;
class AppState;
namespace sqlite {
class Connection;
}
}  // namespace tessellar::core

namespace tessellar::lanes {

void wire_lane_runtime(core::AppState& state);

// Pauses in place, or releases, the runtime claims of each listed task that is blocked; the ids it changed. Goes on
// past a task that fails: every failure is logged under "task.blocked.runtime_cleanup_failed", and when any failed
// the answer is the failures joined by "; " (the tasks handled before and after stay as handled).
std::expected<std::vector<std::string>, std::string> cleanup_blocked_task_runtime_claims(
    const core::AppHandle& app, core::AppState& state, const core::sqlite::Connection& db,
    const std::vector<std::string>& task_ids, std::string_view reason);

}  // namespace tessellar::lanes
