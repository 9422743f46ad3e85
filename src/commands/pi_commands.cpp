// The Pi runtime and setup commands whose bodies live in src/pi: the runtime diagnostic, the model list, the setup
// state, the managed models.json and the legacy import preview.
#include <string>
#include <utility>
#include <vector>

#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "core/tessellar_paths.hpp"
#include "pi/pi_agent_files.hpp"
#include "pi/pi_models.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/pi_setup.hpp"
#include "records/pi.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> pi_commands() {
  return {
      command("get_pi_executable_diagnostic", RunMode::async_no_args,
              [](CommandContext& c) -> std::expected<records::PiRuntimeHealth, std::string> {
                auto resolved = pi::resolve_pi_runtime_internal();
                records::PiRuntimeHealth health = resolved ? resolved->health() : resolved.error();
                // The failure is still the answer: the settings screen shows it.
                if (health.error_message) {
                  c.state.log("error", "pi.runtime.resolve", "Unable to resolve Pi runtime: " + *health.error_message);
                }
                return health;
              }),
      command("list_pi_models", RunMode::async_no_args,
              [](CommandContext& c) -> std::expected<std::vector<records::SessionModel>, std::string> {
                auto root = core::default_tessellar_root();
                auto models = root ? pi::list_available_models_with_executable_and_agent_dir(core::pi_agent_dir(*root))
                                   : std::unexpected(root.error());
                if (!models) c.state.log("error", "pi.models.load", "Unable to load PI models: " + models.error());
                return models;
              }),
      command("get_pi_setup_state", RunMode::async_no_args, [](CommandContext&) { return pi::get_pi_setup_state(); }),
      command("get_pi_models_json", RunMode::async_no_args, [](CommandContext&) { return pi::get_models_json(); }),
      command("preview_pi_legacy_import", RunMode::async_no_args,
              [](CommandContext&) { return pi::preview_legacy_import(); }),
  };
}

}  // namespace tessellar::commands
