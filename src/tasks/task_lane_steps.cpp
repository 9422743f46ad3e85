/*
 * Gives task commands the lane steps held in the app state's services, through the
 * required-service lookup.
 */
#include "tasks/task_lane_steps.hpp"

#include "core/app_state.hpp"
#include "core/required_service.hpp"

namespace tessellar::tasks::commands {

TaskLaneSteps& task_lane_steps(core::AppState& state) {
  return core::required_service(state.services().task_lane_steps, "task lane steps");
}

}  // namespace tessellar::tasks::commands
