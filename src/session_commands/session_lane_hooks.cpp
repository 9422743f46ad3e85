/*
 * Small helpers for code that starts or places lane sessions: one prepares a directory, one runs a
 * callback whose failure must not stop the caller, and one fetches the hooks from the state's
 * services.
 */
#include "session_commands/session_lane_hooks.hpp"

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/required_service.hpp"

namespace tessellar::session_commands {

core::Outcome<void> ensure_session_runtime_root(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The error code decides, not the return value: create_directories also returns false when the
  // directory already exists, which is a success here.
  if (ec)
    return core::failure(fmt::format("Unable to create session runtime root {}: {}", path.string(), ec.message()));
  return {};
}

void apply_successor_defaults(core::AppState& state, std::string_view session_id,
                              const std::function<core::Outcome<void>()>& apply) {
  if (auto applied = apply(); !applied) {
    state.log(
        "warn", "sessions.rotation.defaults_failed",
        fmt::format("Unable to apply the worker's model defaults to session {}: {}", session_id, applied.error()));
  }
}

SessionLaneHooks& session_lane_hooks(core::AppState& state) {
  return core::required_service(state.services().session_lane_hooks, "session lane hooks");
}

}  // namespace tessellar::session_commands
