#pragma once
// The live side of an assignment: its session made to exist and run in the assignment's working directory, the
// move of an open assignment onto a new session, and whether an actor owns an assignment.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::core {
class AppHandle;
}
namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::live {
class SessionRuntime;
}
namespace tessellar::records {
struct AuthorizationContext;
struct TaskLaneAssignment;
}  // namespace tessellar::records

namespace tessellar::lanes {

struct AssignmentRuntime {
  std::string session_id;
  std::shared_ptr<live::SessionRuntime> runtime;  // none while the session's Pi is busy in another context
};

// None when the assignment has no runtime directory. A missing session is recovered for the worker unless the
// assignment is stale. A session whose Pi is still busy with work in another folder, skills or tools answers no
// runtime: the assignment's work waits until that Pi is idle. The session's lookups read on `db` when one is given.
core::Outcome<std::optional<AssignmentRuntime>> ensure_assignment_runtime(const core::AppHandle& app,
                                                                          const std::filesystem::path& sessions_dir,
                                                                          const records::TaskLaneAssignment& assignment,
                                                                          const core::sqlite::Connection* db = nullptr);

// Cancels the old assignment and inserts its copy on the new session as one unit (a savepoint); the old one's unread
// mail goes to the copy.
core::Outcome<records::TaskLaneAssignment> rotate_open_assignment_session(
    const core::sqlite::Connection& db, const records::TaskLaneAssignment& assignment, std::string_view new_session_id,
    const std::optional<std::string>& new_assignment_id, std::string_view time);

}  // namespace tessellar::lanes
