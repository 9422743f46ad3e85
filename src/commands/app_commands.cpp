// The application frame's own commands: the in-memory app log and the errors the interface reports about itself.
#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "records/diagnostics.hpp"

namespace tessellar::commands {
namespace {

constexpr std::size_t log_reply_limit = 200;

using Done = std::expected<void, std::string>;

}  // namespace

std::vector<DesktopCommand> app_commands() {
  return {
      command("get_logs", RunMode::plain,
              [](CommandContext& c) -> std::expected<std::vector<records::LogEntry>, std::string> {
                auto entries = c.state.log_entries();
                if (entries.size() > log_reply_limit) entries.resize(log_reply_limit);
                return entries;
              }),
      command("clear_logs", RunMode::plain,
              [](CommandContext& c) -> Done {
                c.state.clear_logs();
                return {};
              }),
      command(
          "report_client_error", RunMode::plain,
          [](CommandContext& c, std::string target, std::string message) -> Done {
            c.state.log("error", target, message);
            return {};
          },
          Arg<std::string>{"target"}, Arg<std::string>{"message"}),
  };
}

}  // namespace tessellar::commands
