#pragma once
// The live side of worker reminders: an agent's reminder goes to its main session in the reminder's project, a role
// instance's to its own session, and either is steered into the running turn, or prompted when the session is idle.
#include <memory>

namespace tessellar::core {
class AppState;
}
namespace tessellar::workflows {
class ReminderSessions;
}

namespace tessellar::agents_runtime {

// The sessions side of the reminder pass, for the state's services; the state outlives it.
std::shared_ptr<workflows::ReminderSessions> live_reminder_sessions(core::AppState& state);

}  // namespace tessellar::agents_runtime
