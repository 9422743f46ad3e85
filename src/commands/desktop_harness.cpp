// The harness settings screen: the Pi runtime settings and the model limit policies. The bodies live in the harness
// folder; these rows only call them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/desktop_table.hpp"
#include "harness/harness_commands.hpp"
#include "harness/model_limits.hpp"
#include "harness/pi_runtime_settings.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> harness_rows() {
  return {
      command("get_pi_runtime_settings", RunMode::async_no_args,
              [](CommandContext&) { return harness::get_pi_runtime_settings(); }),
      command(
          "update_pi_runtime_settings", RunMode::plain,
          [](CommandContext&, std::optional<bool> subagents, std::optional<bool> processes,
             std::vector<std::string> extensions, std::optional<std::string> window) {
            return harness::commands::update_pi_runtime_settings(subagents, processes, extensions, window);
          },
          Arg<std::optional<bool>>{"enableBundledSubagents"}, Arg<std::optional<bool>>{"enableBundledProcesses"},
          Arg<std::vector<std::string>>{"extraExtensions"}, Arg<std::optional<std::string>>{"defaultCompactionWindow"}),
      command("get_harness_model_limits_snapshot", RunMode::async_no_args,
              [](CommandContext&) { return harness::get_harness_model_limits_snapshot(); }),
      command(
          "save_harness_model_limit_policy", RunMode::plain,
          [](CommandContext& c, records::HarnessModelRef ref, std::optional<std::int64_t> rolling_5h,
             std::optional<std::int64_t> weekly) {
            return harness::commands::save_harness_model_limit_policy(c.app, ref, rolling_5h, weekly);
          },
          Arg<records::HarnessModelRef>{"modelRef"}, Arg<std::optional<std::int64_t>>{"rolling5hPercent"},
          Arg<std::optional<std::int64_t>>{"weeklyPercent"}),
  };
}

}  // namespace tessellar::commands
