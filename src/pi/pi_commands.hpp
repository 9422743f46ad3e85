#pragma once
// The command bodies of the Pi runtime that do more than one service call, shared by the desktop rows and the remote
// routes. The setup state, the managed models.json and the legacy import preview are their services' own calls
// (pi_setup.hpp, pi_agent_files.hpp).
#include <expected>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "records/pi.hpp"

namespace tessellar::core {
class AppState;
}

namespace tessellar::pi::commands {

// The runtime's health; a failure to resolve it is still the answer (the settings screen shows it) and is logged.
core::Outcome<records::PiRuntimeHealth> get_pi_executable_diagnostic(core::AppState& state);

// The models the runtime offers with the storage root's agent folder; a failure is logged.
core::Outcome<std::vector<records::SessionModel>> list_pi_models(core::AppState& state);

}  // namespace tessellar::pi::commands
