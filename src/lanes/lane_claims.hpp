#pragma once
// The rows outside a task that hold on to it while it is worked (open assignments, queue entries, role instances,
// agent runtime states): released all at once, or frozen in place for a manual block.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/lanes.hpp"

namespace tessellar::records {
struct TaskSummary;
}
namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::lanes {

struct TaskRuntimeClaimCleanup {
  std::vector<records::TaskLaneAssignment> assignments;  // the open ones before the operation, oldest first
  bool changed = false;
};

// One unit (a savepoint, so it nests in the caller's transaction); the task row is left alone. An agent that is
// busy with another task's entry keeps its runtime state.
core::Outcome<TaskRuntimeClaimCleanup> clear_task_runtime_claims_preserving_status(
    const core::sqlite::Connection& db, std::string_view task_id, const std::optional<std::string>& reason);
// The same for a task its caller has read.
core::Outcome<TaskRuntimeClaimCleanup> clear_task_runtime_claims_preserving_status(
    const core::sqlite::Connection& db, const records::TaskSummary& task, const std::optional<std::string>& reason);
// The task becomes "blocked" in its current assignment's lane, owned by that worker.
core::Outcome<TaskRuntimeClaimCleanup> pause_task_runtime_claims_for_manual_block(
    const core::sqlite::Connection& db, std::string_view task_id, const std::optional<std::string>& reason);

// The SQL condition that an agent runtime state row is free of other tasks' work: its current entry is none or
// carries the task bound as `?{index}`.
std::string agent_state_free_of_other_tasks(int task_parameter);

}  // namespace tessellar::lanes
