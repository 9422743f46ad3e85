// The Pi runtime and setup: the runtime diagnostic, the model list, the setup state, the managed models.json and the
// legacy import preview. The bodies live in the Pi folder; these rows only call them.
#include "commands/desktop_table.hpp"
#include "pi/pi_agent_files.hpp"
#include "pi/pi_commands.hpp"
#include "pi/pi_setup.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> pi_rows() {
  return {
      command("get_pi_executable_diagnostic",
              [](CommandContext& c) { return pi::commands::get_pi_executable_diagnostic(c.state); }),
      command("list_pi_models", [](CommandContext& c) { return pi::commands::list_pi_models(c.state); }),
      command("get_pi_setup_state", [](CommandContext&) { return pi::get_pi_setup_state(); }),
      command("get_pi_models_json", [](CommandContext&) { return pi::get_models_json(); }),
      command("preview_pi_legacy_import", [](CommandContext&) { return pi::preview_legacy_import(); }),
  };
}

}  // namespace tessellar::commands
