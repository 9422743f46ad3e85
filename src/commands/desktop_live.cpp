// The rows that read a session's live runtime: its details and where its project's sessions are stored.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "commands/desktop_table.hpp"
#include "live/runtime_details.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> live_rows() {
  return {
      command(
          "get_session_storage_info",
          [](CommandContext&, std::optional<std::string> project_slug) {
            return live::get_session_storage_info(project_slug);
          },
          Arg<std::optional<std::string>>{"projectSlug"}),
      command(
          "get_session_runtime_details",
          [](CommandContext& c, std::string session_id) {
            return live::get_session_runtime_details(c.app, session_id);
          },
          Arg<std::string>{"sessionId"}),
  };
}

}  // namespace tessellar::commands
