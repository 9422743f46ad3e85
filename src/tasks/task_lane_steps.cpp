#include "tasks/task_lane_steps.hpp"

#include "core/app_state.hpp"

namespace tessellar::tasks::commands {

std::expected<TaskLaneSteps*, std::string> task_lane_steps(core::AppState* state) {
  if (!state) return std::unexpected(std::string("The lane runtime's task steps need the application state"));
  if (!state->services().task_lane_steps)
    return std::unexpected(std::string("The lane runtime's task steps are not wired"));
  return state->services().task_lane_steps.get();
}

}  // namespace tessellar::tasks::commands
