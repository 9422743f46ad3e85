#pragma once
// The application's own windows besides the main one: the logs window, opened through the desktop shell's native
// windows in the state's services.
#include <expected>
#include <string>

#include "core/failure.hpp"
#include "platform/desktop_windows.hpp"

namespace tessellar::core {
class AppState;
}

namespace tessellar::core::commands {

// "logs", "Tessellar Logs", 980 by 760, the interface's entry page, which shows its logs view in that window.
platform::WindowSpec logs_window_spec();

// Shows and focuses the logs window when it exists, else creates it (not focused explicitly).
Outcome<void> open_logs_window(core::AppState& state);

}  // namespace tessellar::core::commands
