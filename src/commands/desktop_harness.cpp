// The harness settings screen: the Pi runtime settings, the model limit policies, provider sign-in and the removal
// of a provider's credential. The bodies live in the harness folder; these rows only call them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/desktop_table.hpp"
#include "harness/harness_commands.hpp"
#include "harness/model_limits.hpp"
#include "harness/pi_runtime_settings.hpp"
#include "harness/sign_in_flows.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> harness_rows() {
  return {
      command("get_pi_runtime_settings", [](CommandContext&) { return harness::get_pi_runtime_settings(); }),
      command(
          "update_pi_runtime_settings",
          [](CommandContext&, std::optional<bool> subagents, std::optional<bool> processes,
             std::vector<std::string> extensions, std::optional<std::string> window, std::optional<bool> confine,
             std::optional<std::vector<std::string>> lane_folders) {
            return harness::commands::update_pi_runtime_settings(subagents, processes, extensions, window, confine,
                                                                 lane_folders);
          },
          Arg<std::optional<bool>>{"enableBundledSubagents"}, Arg<std::optional<bool>>{"enableBundledProcesses"},
          Arg<std::vector<std::string>>{"extraExtensions"}, Arg<std::optional<std::string>>{"defaultCompactionWindow"},
          Arg<std::optional<bool>>{"confineAgents"},
          Arg<std::optional<std::vector<std::string>>>{"laneReadableFolders"}),
      command("get_harness_model_limits_snapshot",
              [](CommandContext&) { return harness::get_harness_model_limits_snapshot(); }),
      command(
          "save_harness_model_limit_policy",
          [](CommandContext& c, records::HarnessModelRef ref, std::optional<std::int64_t> rolling_5h,
             std::optional<std::int64_t> weekly) {
            return harness::commands::save_harness_model_limit_policy(c.app, ref, rolling_5h, weekly);
          },
          Arg<records::HarnessModelRef>{"modelRef"}, Arg<std::optional<std::int64_t>>{"rolling5hPercent"},
          Arg<std::optional<std::int64_t>>{"weeklyPercent"}),
      command(
          "remove_pi_provider_credential",
          [](CommandContext& c, std::string provider_id) {
            return harness::commands::remove_pi_provider_credential(c.app, provider_id);
          },
          Arg<std::string>{"providerId"}),
      // The desktop opens each sign-in page on this computer.
      command(
          "start_pi_oauth_flow",
          [](CommandContext& c, std::string provider_id, std::optional<std::string> method_id) {
            return harness::start_flow(c.app, provider_id, method_id, harness::PiOAuthBrowserLaunchMode::ServerManaged);
          },
          Arg<std::string>{"providerId"}, Arg<std::optional<std::string>>{"methodId"}),
      command(
          "submit_pi_oauth_flow_input",
          [](CommandContext& c, std::string value) { return harness::submit_flow_input(c.app, value); },
          Arg<std::string>{"value"}),
      command("cancel_pi_oauth_flow", [](CommandContext& c) { return harness::cancel_flow(c.app); }),
      command("dismiss_pi_oauth_flow", [](CommandContext& c) { return harness::dismiss_flow(c.app); }),
      command("get_pi_oauth_flow_state",
              [](CommandContext& c) -> core::Outcome<std::optional<records::PiOAuthFlowState>> {
                return harness::get_flow_state(c.app);
              }),
  };
}

}  // namespace tessellar::commands
