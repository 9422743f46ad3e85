#pragma once
// Where the Pi runtime comes from, whether Pi has credentials and which extra extensions packaged mode refuses, for
// the settings screen and the application information; and the explicit copy of an older Pi setup's credentials.
#include <expected>
#include <string>
#include <utility>

#include "core/failure.hpp"
#include "records/pi.hpp"

namespace tessellar::records {
struct AppInfo;
}  // namespace tessellar::records

namespace tessellar::pi {

core::Outcome<records::PiRuntimeDiagnostics> get_pi_runtime_diagnostics();
// Copies are owner-only (0600 in a 0700 directory) whatever the source's mode.
core::Outcome<records::PiImportLegacyResult> import_legacy_pi_configuration(bool import_auth, bool import_models);

// The application information of the shell: name, version, and whether agent work is blocked and why. Never fails:
// diagnostics that cannot be read block dispatch with their error.
records::AppInfo build_app_info();
// The same without what only Pi can tell (no runtime diagnostics, dispatch not reported blocked): nothing is started.
records::AppInfo build_app_info_without_pi();

// Whether Pi processes started with the confinement switch at `confine` run confined: "confined", "off" (the switch)
// or "unavailable" (the system), with what the user is told when they are not.
std::pair<std::string, std::optional<std::string>> agent_confinement_state(bool confine);

}  // namespace tessellar::pi
