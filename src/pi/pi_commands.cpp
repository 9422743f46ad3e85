/*
 * Turns runtime resolution and model loading into command answers, logging their failures on the
 * way.
 */
#include "pi/pi_commands.hpp"

#include "core/app_state.hpp"
#include "pi/pi_models.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/pi_setup.hpp"

namespace tessellar::pi::commands {

core::Outcome<records::PiRuntimeHealth> get_pi_executable_diagnostic(core::AppState& state) {
  auto resolved = resolve_pi_runtime_internal();
  // The resolver's error is itself a health record, so either outcome yields one and the caller
  // gets a value, not a failure.
  records::PiRuntimeHealth health = resolved ? resolved->health() : resolved.error();
  if (health.error_message) {
    state.log("error", "pi.runtime.resolve", "Unable to resolve Pi runtime: " + *health.error_message);
  }
  return health;
}

core::Outcome<std::vector<records::SessionModel>> list_pi_models(core::AppState& state) {
  auto models = managed_models_once_per_inputs();
  if (!models) state.log("error", "pi.models.load", "Unable to load PI models: " + models.error().text);
  return models;
}

}  // namespace tessellar::pi::commands
