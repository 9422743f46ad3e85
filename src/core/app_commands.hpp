#pragma once
// The command bodies of the application frame itself, shared by the desktop rows and the remote routes: the
// in-memory app log and the errors the interface reports about itself.
#include <expected>
#include <string>
#include <vector>

#include "records/diagnostics.hpp"

namespace tessellar::core {
class AppState;
}

namespace tessellar::core::commands {

// A copy of the in-memory app log, newest first, at most 200 entries.
std::expected<std::vector<records::LogEntry>, std::string> get_logs(AppState& state);
// Empties the in-memory app log and deletes the runtime log file; never fails.
std::expected<void, std::string> clear_logs(AppState& state);
// One error line under the interface's own target.
std::expected<void, std::string> report_client_error(AppState& state, const std::string& target,
                                                     const std::string& message);

}  // namespace tessellar::core::commands
