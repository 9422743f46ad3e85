// The application frame's own commands. The bodies live in the core folder; these rows only read the arguments and
// call them.
#include "commands/desktop_table.hpp"
#include "core/app_commands.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> app_rows() {
  namespace body = core::commands;
  return {
      command("get_logs", RunMode::plain, [](CommandContext& c) { return body::get_logs(c.state); }),
      command("clear_logs", RunMode::plain, [](CommandContext& c) { return body::clear_logs(c.state); }),
      command(
          "report_client_error", RunMode::plain,
          [](CommandContext& c, std::string target, std::string message) {
            return body::report_client_error(c.state, target, message);
          },
          Arg<std::string>{"target"}, Arg<std::string>{"message"}),
  };
}

}  // namespace tessellar::commands
