// The Pi runtime and setup rows whose bodies change the managed setup or report its diagnostics, and the
// application information. A successful setup change writes one info line and tells the interface to reload.
#include <chrono>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/desktop_table.hpp"
#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "json/value.hpp"
#include "pi/pi_diagnostics.hpp"
#include "pi/pi_setup_changes.hpp"
#include "records/pi.hpp"
#include "records/remote.hpp"

namespace tessellar::commands {
namespace {

using SetupResult = core::Outcome<records::PiSetupState>;

// The credential removal, which also clears a finished sign-in flow, is a harness row.
SetupResult announced(CommandContext& c, SetupResult result, const std::string& reason, const std::string& message) {
  if (!result) return result;
  c.state.log("info", reason, message);
  nlohmann::json detail{{"reason", reason}};
  // The change is made; a window that misses the event reloads on its next read.
  core::announce_pi_setup_change(c.app, reason, json::JsonValue(std::move(detail)));
  return result;
}

}  // namespace

std::vector<DesktopCommand> pi_runtime_rows() {
  return {
      command("get_pi_runtime_diagnostics", [](CommandContext&) { return pi::get_pi_runtime_diagnostics(); }),
      command(
          "save_pi_models_json",
          [](CommandContext& c, std::string content) {
            return announced(c, pi::save_models_json(content), "pi.setup.models.saved",
                             "Saved Tessellar-managed Pi models.json");
          },
          Arg<std::string>{"content"}),
      command(
          "import_pi_legacy_config",
          [](CommandContext& c, std::optional<bool> replace) {
            return announced(c, pi::import_legacy_config(replace.value_or(false)), "pi.setup.legacy.imported",
                             "Imported legacy ~/.pi/agent config into Tessellar-managed Pi storage");
          },
          Arg<std::optional<bool>>{"replaceExisting"}),
      command("dismiss_pi_legacy_import",
              [](CommandContext& c) {
                return announced(c, pi::dismiss_legacy_import(), "pi.setup.legacy.dismissed",
                                 "Dismissed the legacy Pi import prompt for Tessellar-managed Pi setup");
              }),
      command(
          "import_legacy_pi_configuration",
          [](CommandContext&, bool import_auth, bool import_models) {
            return pi::import_legacy_pi_configuration(import_auth, import_models);
          },
          Arg<bool>{"importAuth"}, Arg<bool>{"importModels"}),
      command(
          "set_pi_provider_api_key",
          [](CommandContext& c, std::string provider_id, std::string api_key) {
            // The key itself is never logged.
            return announced(c, pi::set_provider_api_key(provider_id, api_key), "pi.setup.api_key.saved",
                             "Saved Tessellar-managed API key for provider " + provider_id);
          },
          Arg<std::string>{"providerId"}, Arg<std::string>{"apiKey"}),
      command("get_app_info",
              [](CommandContext&) -> core::Outcome<records::AppInfo> {
                // Timed on the standard-output log only: the window asks for it often.
                const auto started = std::chrono::steady_clock::now();
                auto info = pi::build_app_info();
                spdlog::info(
                    "[startup.timing.rpc] command=get_app_info duration_ms={:.1f}",
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
                return info;
              }),
  };
}

}  // namespace tessellar::commands
