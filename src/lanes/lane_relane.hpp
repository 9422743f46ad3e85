#pragma once
// Moving a task into another lane of its workflow outside the workflow's transitions: the worker's claim ends (a
// queued or paused one is canceled), an optional note is kept as a comment, and the task lands in the lane as
// "ready" (or "in_review" for the user).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "records/agents.hpp"
#include "records/tasks.hpp"

namespace tessellar::core {
class AppHandle;
}
namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::records {
struct TaskLaneAssignment;
struct WorkflowLane;
}  // namespace tessellar::records

namespace tessellar::lanes {

struct RelaneRequest {
  std::string task_id;
  std::string target_lane_id;
  std::optional<std::string> note;
  // Required: the desktop door passes AuthorizationContext::desktop_user().
  std::optional<records::AuthorizationContext> actor;
};

// The task after the move (without the lists only a door's answer shows) and the current lane's assignment the move
// found, from the one read of the task's lane state in the move's write unit.
struct Relaned {
  records::TaskDetail task;
  std::optional<records::TaskLaneAssignment> before;
};

core::Outcome<Relaned> reassign_task_to_lane_with_app(const core::sqlite::Connection& db,
                                                      const std::filesystem::path& runtime_root,
                                                      const std::filesystem::path& sessions_dir,
                                                      const core::AppHandle& app, const RelaneRequest& request);
// A queued or paused assignment closed as canceled with its queued work; a paused agent's held work is canceled too.
core::Outcome<void> cancel_queued_assignment_for_relane(const core::sqlite::Connection& db,
                                                        const records::TaskSummary& task,
                                                        const records::TaskLaneAssignment& assignment,
                                                        const std::optional<std::string>& note, std::string_view time);
std::string format_relane_note_comment(const records::WorkflowLane& lane, std::string_view note);

}  // namespace tessellar::lanes
