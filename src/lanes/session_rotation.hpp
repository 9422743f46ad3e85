#pragma once
// The lane runtime's side of a fresh session for lane work: the session of an open agent or role lane assignment is
// succeeded, the assignment replaced by one bound to the successor, and the replacement's prompt started once the
// successor runs.
namespace tessellar::core {
class AppState;
}

namespace tessellar::lanes {

// Registers the rotation with the session commands. Called once at start-up; the state lives as long as the process.
void register_lane_session_rotation(core::AppState& state);

}  // namespace tessellar::lanes
