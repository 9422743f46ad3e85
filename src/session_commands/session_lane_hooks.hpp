#pragma once
// What the session commands need of the lane runtime, which sits above this folder and registers its implementation
// at start-up. Without it a lane session cannot be rotated (refused with a clear text), and a stopped or dismissed
// session releases its open lane assignment here so that no open lane is left on a dead or hidden session.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::records {
struct TaskLaneAssignment;
}

namespace tessellar::session_commands {

enum class SessionRelease { stopped, dismissed };

class SessionLaneHooks {
 public:
  virtual ~SessionLaneHooks() = default;
  // Starts a successor of the assignment's session for its worker, rebinds the assignment to it and supersedes the
  // source, in one transaction; the successor's id. Model and thinking defaults come after the commit.
  virtual std::expected<std::string, std::string> rotate_assignment_session(
      const core::sqlite::Connection& connection, const records::TaskLaneAssignment& assignment,
      std::string_view source_session_id);
  // A stop pauses the assignment as the operator's pause does; a dismissal also unbinds the session from it.
  virtual std::expected<void, std::string> release_assignment_session(const core::sqlite::Connection& connection,
                                                                      const records::TaskLaneAssignment& assignment,
                                                                      SessionRelease release);
};

// Process-wide; registering replaces the previous one (none restores the built-in behaviour).
void register_session_lane_hooks(std::shared_ptr<SessionLaneHooks> hooks);
std::shared_ptr<SessionLaneHooks> session_lane_hooks();

}  // namespace tessellar::session_commands
