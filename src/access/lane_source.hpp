#pragma once
// Whether the task and lane that queued work came from can still be worked by an agent or a role: the test the agent
// and role work queues apply when work is queued, counted and dispatched.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/sqlite.hpp"

namespace tessellar::access {

// False when the task cannot be loaded. Otherwise true exactly when the task is neither archived nor blocked by open
// blockers or open subtasks, is ready or in progress, sits in the lane, belongs to the workflow (the task's own when
// none is given), and that workflow's lane is owned by an agent or a role.
core::Outcome<bool> task_lane_queue_source_is_valid(const core::sqlite::Connection& connection,
                                                    std::string_view task_id,
                                                    const std::optional<std::string>& workflow_id,
                                                    std::string_view lane_id);

}  // namespace tessellar::access
