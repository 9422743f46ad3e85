#pragma once
// The live side of worker reminders: an agent's reminder goes to its main session in the reminder's project, a role
// instance's to its own session, and either is steered into the running turn, or prompted when the session is idle.
namespace tessellar::core {
class AppState;
}

namespace tessellar::agents_runtime {

// Registers the sessions side with the reminder pass. Called once at start-up; the state lives as long as the
// process.
void register_agent_reminder_sessions(core::AppState& state);

}  // namespace tessellar::agents_runtime
