#pragma once
// The steps session creation shares with the other session commands.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pi/session_contexts.hpp"
#include "records/sessions.hpp"
#include "session_commands/session_commands.hpp"
#include "sessions/session_rows.hpp"

namespace tessellar::core {
class AppState;
class AppHandle;
namespace sqlite {
class Connection;
}
}  // namespace tessellar::core
namespace tessellar::live {
class SessionRuntime;
}

namespace tessellar::session_commands::steps {

namespace fs = std::filesystem;
using Runtime = std::shared_ptr<live::SessionRuntime>;

// Where a session's Pi runs: the first existing of the directory its owner works in, the session's own working
// directory and its project's folder, else the transcript's, else the project's runtime root whether it exists or
// not. The owner's directory comes first: an agent's main session keeps the header of where it was created, and a
// runtime asked for there would be restarted outside the lane's worktree.
struct SessionPaths {
  pi::SessionContext context;
  fs::path cwd;
  std::optional<sessions::CanonicalSessionRow> row;
  std::optional<records::SessionDebugInfo> debug;
};

std::string or_text(const std::optional<std::string>& value, std::string_view none);
// "Unable to {action} because PI is unavailable: {}", then the same for an incomplete Pi setup.
Result<void> pi_gate(core::AppState& state, std::string_view action);
Result<SessionPaths> resolve_session_paths(core::AppState& state, std::string_view session_id);
// The record of a session the window follows, with the live runtime's interface state and control metadata.
Result<records::SessionRecord> followed_record(core::AppState& state, const SessionPaths& paths,
                                               std::string_view session_id, bool detail);
std::optional<std::string> session_project_id(const core::sqlite::Connection& db, std::string_view session_id);
// Best effort, on a connection of its own: the change it reports is already made.
void record_session_domain_event(std::string_view topic, std::string_view session_id,
                                 const std::optional<std::string>& project_id, nlohmann::json payload,
                                 bool look_up_project = false);
Result<void> retire_runtime(core::AppState& state, std::string_view session_id);
// The runtime of a session that replaces `replaced` (retired first), followed by the desktop.
Result<Runtime> activate_session_runtime(const core::AppHandle& app, const SessionPaths& paths,
                                         std::string_view session_id, const std::optional<std::string>& replaced);

}  // namespace tessellar::session_commands::steps
