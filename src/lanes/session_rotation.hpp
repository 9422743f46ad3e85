#pragma once
// The lane runtime's side of a fresh session for lane work: the session of an open agent or role lane assignment is
// succeeded, the assignment replaced by one bound to the successor, and the replacement's prompt started once the
// successor runs.
#include <memory>

namespace tessellar::core {
class AppState;
}
namespace tessellar::session_commands {
class SessionLaneHooks;
}

namespace tessellar::lanes {

// The rotation as the session commands' lane hooks, for the state's services; the state outlives it.
std::shared_ptr<session_commands::SessionLaneHooks> lane_session_rotation(core::AppState& state);

}  // namespace tessellar::lanes
