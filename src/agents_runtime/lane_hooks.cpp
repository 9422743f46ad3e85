/*
 * Hands agent and role dispatch the lane runtime's hooks, taken from the app state's services.
 */
#include "agents_runtime/lane_hooks.hpp"

#include "core/app_state.hpp"
#include "core/required_service.hpp"

namespace tessellar::agents_runtime {

LaneHooks& lane_hooks(core::AppState& state) {
  return core::required_service(state.services().lane_hooks, "agent dispatch lane hooks");
}

}  // namespace tessellar::agents_runtime
