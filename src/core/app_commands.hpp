#pragma once
// The command bodies of the application frame itself, shared by the desktop rows and the remote routes: the
// in-memory app log and the errors the interface reports about itself.
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "core/app_log.hpp"
#include "core/failure.hpp"
#include "records/diagnostics.hpp"

namespace tessellar::core {
class AppState;
}

namespace tessellar::core::commands {

// The in-memory app log, newest first, at most 200 entries.
Outcome<LogEntries> get_logs(AppState& state);
// Empties the in-memory app log and deletes the runtime log file; never fails.
Outcome<void> clear_logs(AppState& state);
inline constexpr std::size_t client_error_target_limit = 64;
inline constexpr std::size_t client_error_message_limit = 4000;

// One error line under "client." and the reported target (letters, digits, ".", "_" and "-" kept, anything else
// made "_", at most 64 characters; "client.unknown" for none); the message cut to 4000 characters with "…".
Outcome<void> report_client_error(AppState& state, const std::string& target, const std::string& message);

}  // namespace tessellar::core::commands
