#pragma once
// Start-up and shutdown: the command line and the storage root, the back end (database, supervisor, first-run
// catalogue, agent runtime reset), the application state, the desktop shell, the setup step and the exit step.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/agents.hpp"

namespace tessellar::bridge {
class ToolBridgeConfig;
}
namespace tessellar::core {
class AppState;
}
namespace tessellar::platform {
class WindowShell;
}

namespace tessellar::app {

enum class StorageRootSource { command_line, environment, development_default, none };

struct PreparedStartup {
  StorageRootSource source = StorageRootSource::none;
  std::optional<std::string> storage_root;
  // The arguments not consumed, the program path first.
  std::vector<std::string> remaining_args;
};

// Reads `--tessellar-home` from the arguments (the program path first) and exports the root it names as
// TESSELLAR_STORAGE_ROOT; with the development flag, $HOME/.tessellar-dev is the fallback.
core::Outcome<PreparedStartup> prepare_process_startup(bool development_build, const std::vector<std::string>& args);

struct BackendBootstrap {
  std::filesystem::path database_path;
  records::PolicyDefinition supervisor_policy;
  records::AgentDefinition supervisor_agent;
  std::shared_ptr<bridge::ToolBridgeConfig> tool_bridge;
  // What the authorization bootstrap had to change besides the supervisor, logged once the app log exists.
  std::vector<std::string> authorization_notices;
  // The storage paths whose permissions start-up had to tighten, logged likewise.
  std::vector<std::string> storage_notices;
};

// The back-end stages in order, each timed on the standard-output log; the first failure's text.
core::Outcome<BackendBootstrap> initialize_backend();

// What start-up does for the whole process before the back end: a closed pipe does not end it, SQLite is configured
// for many threads, the session index's hooks are registered. Whether the system made the process the reaper of its
// orphaned descendants.
bool prepare_process();

// The application state on the back end, as start-up makes it: every service wired (the native shell's windows when
// one is given), the database's log lines in the state's log. A required service left empty ends the process,
// naming it. Lives until the process ends. Benchmarks build their state here too, so that a service start-up comes
// to need reaches them.
core::AppState& make_app_state(const BackendBootstrap& backend,
                               const std::shared_ptr<platform::WindowShell>& window_shell);

// Installs the standard-output log's line layout (time, level, target, message) once per process.
void init_logging();

// "stage={} duration_ms={}" at info under `startup.timing.backend` on the standard-output log.
void log_startup_timing(std::string_view stage, std::chrono::steady_clock::time_point start);

// Milliseconds since `start` with one digit after the decimal point.
std::string elapsed_ms_text(std::chrono::steady_clock::time_point start);

// The whole process: never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace tessellar::app
