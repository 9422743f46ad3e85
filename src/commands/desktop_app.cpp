// The application frame's own commands. The bodies live in the core and diagnostics folders; these rows only read
// the arguments and call them.
#include <cstdint>
#include <optional>

#include "commands/desktop_table.hpp"
#include "core/app_commands.hpp"
#include "diagnostics/log_bundle.hpp"
#include "diagnostics/log_viewer.hpp"
#include "diagnostics/whip_scenario.hpp"

namespace tessellar::commands {

namespace {

using OptionalText = std::optional<std::string>;
using OptionalCount = std::optional<std::uint64_t>;

}  // namespace

std::vector<DesktopCommand> app_rows() {
  namespace body = core::commands;
  std::vector<DesktopCommand> rows{
      command("get_logs", [](CommandContext& c) { return body::get_logs(c.state); }),
      command("clear_logs", [](CommandContext& c) { return body::clear_logs(c.state); }),
      command(
          "report_client_error",
          [](CommandContext& c, std::string target, std::string message) {
            return body::report_client_error(c.state, target, message);
          },
          Arg<std::string>{"target"}, Arg<std::string>{"message"}),
      command("list_log_viewer_sources", [](CommandContext&) { return diagnostics::list_log_viewer_sources(); }),
      command(
          "query_log_viewer_entries",
          [](CommandContext&, std::string source_id, OptionalText minimum_level, OptionalText text_filter,
             OptionalCount offset, OptionalCount limit) {
            return diagnostics::query_log_viewer_entries(source_id, minimum_level, text_filter, {offset, limit});
          },
          Arg<std::string>{"sourceId"}, Arg<OptionalText>{"minimumLevel"}, Arg<OptionalText>{"textFilter"},
          Arg<OptionalCount>{"offset"}, Arg<OptionalCount>{"limit"}),
      command(
          "open_log_viewer_source_path",
          [](CommandContext&, std::string source_id, bool open_directory) {
            return diagnostics::open_log_viewer_source_path(source_id, open_directory);
          },
          Arg<std::string>{"sourceId"}, Arg<bool>{"openDirectory"}),
      command(
          "export_logs_bundle",
          [](CommandContext& c, std::optional<bool> include) {
            return diagnostics::export_logs_bundle(c.state, include.value_or(false));
          },
          Arg<std::optional<bool>>{"includeRelatedSessionSnapshot"}),
      // For a developer staging the whip; the embedded interface calls neither.
      command("debug_seed_idle_task_whip_scenario",
              [](CommandContext&) { return diagnostics::debug_seed_idle_task_whip_scenario(); }),
      command(
          "debug_expire_task_whip_cooldown",
          [](CommandContext&, std::string task_id) { return diagnostics::debug_expire_task_whip_cooldown(task_id); },
          Arg<std::string>{"taskId"}),
  };
  return rows;
}

}  // namespace tessellar::commands
