#include "session_commands/session_lane_hooks.hpp"


#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/ids.hpp"
#include "core/sqlite.hpp"
#include "records/lanes.hpp"

namespace tessellar::session_commands {

std::expected<RotatedSession, std::string> SessionLaneHooks::rotate_assignment_session(
    const core::sqlite::Connection& connection, const records::TaskLaneAssignment& assignment,
    std::string_view source_session_id) {
  (void)connection, (void)source_session_id;
  return std::unexpected(fmt::format(
      "Unable to rotate the session of lane assignment {}: the lane runtime is not running", assignment.id));
}

std::expected<RotatedSession, std::string> SessionLaneHooks::rotate_role_instance_assignment_session(
    const core::sqlite::Connection& connection, const records::TaskLaneAssignment& assignment,
    std::string_view role_instance_id, const std::filesystem::path& cwd, std::string_view source_session_id) {
  (void)role_instance_id, (void)cwd;
  return rotate_assignment_session(connection, assignment, source_session_id);
}

core::Outcome<void> SessionLaneHooks::start_assignment_run(const core::AppHandle& app,
                                                           const records::TaskLaneAssignment& assignment) {
  (void)app;
  return core::failure(
      fmt::format("Unable to start lane assignment {}: the lane runtime is not running", assignment.id));
}

std::expected<std::optional<std::string>, std::string> SessionLaneHooks::resolve_assignment_workspace_cwd(
    const core::sqlite::Connection& connection, const records::TaskLaneAssignment& assignment,
    std::string_view task_id, std::string_view project_id) {
  (void)connection, (void)task_id, (void)project_id;
  return assignment.runtime_cwd;
}

std::expected<void, std::string> ensure_session_runtime_root(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(fmt::format("Unable to create session runtime root {}: {}", path.string(), ec.message()));
  return {};
}

void apply_successor_defaults(core::AppState& state, std::string_view session_id,
                              const std::function<std::expected<void, std::string>()>& apply) {
  if (auto applied = apply(); !applied) {
    state.log("warn", "sessions.rotation.defaults_failed",
              fmt::format("Unable to apply the worker's model defaults to session {}: {}", session_id,
                          applied.error()));
  }
}

SessionLaneHooks& session_lane_hooks(core::AppState& state) {
  static SessionLaneHooks built_in;
  auto& hooks = state.services().session_lane_hooks;
  return hooks ? *hooks : built_in;
}

}  // namespace tessellar::session_commands
