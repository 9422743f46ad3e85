#pragma once
// The operator's controls over a task's lane: pause, resume, approve, "Needs Work", send back for work, and stop.
// They change stored state only; the callers act on live sessions and emit events.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/failure.hpp"
#include "records/lanes.hpp"
#include "records/tasks.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::core {
class AppHandle;
}
namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::tasks {
struct CommentWriter;
}

namespace tessellar::lanes {

// Where a control that may re-dispatch finds the project's runtime root and sessions directory, and the
// application for the dispatch's busy test and the role runtime.
struct LaneControlContext {
  std::filesystem::path runtime_root;
  std::filesystem::path sessions_dir;
  const core::AppHandle& app;
};

// The reactivated assignment, or the task after a move.
using ReactivatedOrMoved = std::variant<records::TaskLaneAssignment, records::TaskDetail>;

// Each control decides on the task's lane state, which a command reads once in its write unit and hands down; the
// forms taking a task id read it themselves. A control that answers the task answers it without the lists only a
// door's answer shows (the command reads the full detail once, at its end).
core::Outcome<void> pause_task_lane(const core::sqlite::Connection& db, const tasks::TaskLaneState& task,
                                    const std::optional<std::string>& reason);
core::Outcome<void> pause_task_lane(const core::sqlite::Connection& db, std::string_view task_id,
                                    const std::optional<std::string>& reason);
// A lane paused before its agent took it has no session: it is dispatched again instead of being written "active"
// without one, and the new dispatch's assignment is answered.
core::Outcome<records::TaskLaneAssignment> resume_task_lane(const core::sqlite::Connection& db,
                                                            const LaneControlContext& context,
                                                            const tasks::TaskLaneState& task);
core::Outcome<records::TaskLaneAssignment> resume_task_lane(const core::sqlite::Connection& db,
                                                            const LaneControlContext& context,
                                                            std::string_view task_id);
core::Outcome<records::TaskLaneAssignment> reactivate_task_lane_assignment(
    const core::sqlite::Connection& db, const LaneControlContext& context, const tasks::TaskLaneState& task,
    std::span<const records::LaneAssignmentStatus> allowed, std::string_view no_assignment_text,
    std::string_view wrong_state_text);
core::Outcome<void> stop_task_activity(const core::sqlite::Connection& db, const tasks::TaskLaneState& task,
                                       const std::optional<std::string>& reason);
core::Outcome<void> stop_task_activity(const core::sqlite::Connection& db, std::string_view task_id,
                                       const std::optional<std::string>& reason);
core::Outcome<records::TaskDetail> approve_task_review(const core::sqlite::Connection& db,
                                                       const LaneControlContext& context,
                                                       const tasks::TaskLaneState& task);
core::Outcome<records::TaskDetail> approve_task_review(const core::sqlite::Connection& db,
                                                       const LaneControlContext& context, std::string_view task_id);
// The reason, when there is one, is the reviewer's comment on the task (record_send_back_comment).
core::Outcome<ReactivatedOrMoved> mark_task_needs_work(const core::sqlite::Connection& db,
                                                       const LaneControlContext& context,
                                                       const tasks::TaskLaneState& task,
                                                       const std::optional<std::string>& reason,
                                                       const tasks::CommentWriter& reviewer);
core::Outcome<ReactivatedOrMoved> mark_task_needs_work(const core::sqlite::Connection& db,
                                                       const LaneControlContext& context, std::string_view task_id,
                                                       const std::optional<std::string>& reason,
                                                       const tasks::CommentWriter& reviewer);
// The ids of an active lane that is handed to the user.
struct HeldLane {
  std::string assignment_id, task_id, lane_id;
  std::optional<std::string> session_id, role_instance_id;
};
// An active lane handed to the user with `text` as its summary and notes, as a worker's request for intervention
// hands it: its session's lane run closed as needing the user, a role's instance waiting, the task in the user's
// review. In a transaction of its own. False (nothing written) when the lane is no longer active.
core::Outcome<bool> hold_active_lane_for_user(const core::sqlite::Connection& db, const HeldLane& lane,
                                              std::string_view text);
// The same, then logged, notified (the Inbox lists the task in review) and announced.
core::Outcome<bool> hand_lane_to_user(const core::AppHandle& app, const core::sqlite::Connection& db,
                                      const HeldLane& lane, std::string_view text);
// An active lane that nothing drives any more (its work could not be delivered to its worker): held for the user
// with the reason, which the task's review and the Inbox show and Resume tries again; logged and notified. Runs on
// the application's scheduler, after the caller's unit of work.
void hold_stalled_lane_for_user(const core::AppHandle& app, const records::TaskLaneAssignment& assignment,
                                std::string reason);

core::Outcome<ReactivatedOrMoved> send_lane_back_for_work(const core::sqlite::Connection& db,
                                                          const LaneControlContext& context, std::string_view task_id);

}  // namespace tessellar::lanes
