#pragma once
// What the session commands need of the lane runtime, which sits above this folder and puts its implementation in
// the state's services; tests that drive these commands alone pass a fake.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
}  // namespace tessellar::core
namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::records {
struct TaskLaneAssignment;
}

namespace tessellar::session_commands {

// What a rotation made: the successor, and the task and project of the assignment that moved onto it.
struct RotatedSession {
  std::string session_id;
  std::optional<std::string> task_id;
  std::optional<std::string> project_id;
};

class SessionLaneHooks {
 public:
  virtual ~SessionLaneHooks() = default;
  // Starts a successor of the assignment's session for its worker, rebinds the assignment to it and supersedes the
  // source, in one transaction. Model and thinking defaults come after the commit, so that no transaction stays open
  // while a Pi process runs.
  virtual core::Outcome<RotatedSession> rotate_assignment_session(const core::sqlite::Connection& connection,
                                                                  const records::TaskLaneAssignment& assignment,
                                                                  std::string_view source_session_id) = 0;
  // The same for the lane assignment of a role instance found through the instance's session (not the session's open
  // assignment): the successor runs in `cwd`, the instance's worktree or the project's runtime root.
  virtual core::Outcome<RotatedSession> rotate_role_instance_assignment_session(
      const core::sqlite::Connection& connection, const records::TaskLaneAssignment& assignment,
      std::string_view role_instance_id, const std::filesystem::path& cwd, std::string_view source_session_id) = 0;
  // Starts the assignment's stored prompt in its session, once the session's live runtime is up; busy when another
  // run holds the session.
  virtual core::Outcome<void> start_assignment_run(const core::AppHandle& app,
                                                   const records::TaskLaneAssignment& assignment) = 0;
  // The directory the assignment's work is done in.
  virtual core::Outcome<std::optional<std::string>> resolve_assignment_workspace_cwd(
      const core::sqlite::Connection& connection, const records::TaskLaneAssignment& assignment,
      std::string_view task_id, std::string_view project_id) = 0;
};

// The state's hooks. Start-up refuses to run without them; reached without them, the process ends naming them.
SessionLaneHooks& session_lane_hooks(core::AppState& state);

// Creates a successor's working directory with its missing parents.
core::Outcome<void> ensure_session_runtime_root(const std::filesystem::path& path);

// Runs the worker's model and thinking defaults on a successor whose rows are committed, so that no transaction waits
// on a Pi process. The successor works without them: a failure is logged, not returned.
void apply_successor_defaults(core::AppState& state, std::string_view session_id,
                              const std::function<core::Outcome<void>()>& apply);

}  // namespace tessellar::session_commands
