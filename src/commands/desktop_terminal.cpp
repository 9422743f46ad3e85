// The rows of the agent terminal: opening an agent's main session in a terminal window and the calls of the
// terminal page. They act for the desktop user only and take no authorization.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/desktop_table.hpp"
#include "live/agent_terminal_commands.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> terminal_rows() {
  return {
      command(
          "open_agent_session_terminal",
          [](CommandContext& c, std::string agent_id, std::optional<std::string> project_id) {
            return live::open_agent_session_terminal(c.app, agent_id, project_id);
          },
          Arg<std::string>{"agentId"}, Arg<std::optional<std::string>>{"projectId"}),
      command(
          "resize_agent_terminal",
          [](CommandContext& c, std::string session_id, std::uint16_t cols, std::uint16_t rows) {
            return live::resize_agent_terminal(c.state, session_id, cols, rows);
          },
          Arg<std::string>{"sessionId"}, Arg<std::uint16_t>{"cols"}, Arg<std::uint16_t>{"rows"}),
      command(
          "get_agent_terminal_buffer",
          [](CommandContext& c, std::string session_id) {
            return live::get_agent_terminal_buffer(c.state, session_id);
          },
          Arg<std::string>{"sessionId"}),
      command(
          "write_agent_terminal_input",
          [](CommandContext& c, std::string session_id, std::string data) {
            return live::write_agent_terminal_input(c.state, session_id, data);
          },
          Arg<std::string>{"sessionId"}, Arg<std::string>{"data"}),
      command(
          "shutdown_agent_terminal_session",
          [](CommandContext& c, std::string session_id) {
            return live::shutdown_agent_terminal_session(c.state, session_id);
          },
          Arg<std::string>{"sessionId"}),
  };
}

}  // namespace tessellar::commands
