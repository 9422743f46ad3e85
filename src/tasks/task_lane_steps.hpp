#pragma once
// The lane-runtime steps that the task record commands call after a change is stored: releasing or pausing the lane
// of a task that became blocked, telling a task's worker (or the operator) about a new comment, and a dispatcher tick
// on the calling thread. The lane runtime sits above the task service: start-up puts its steps in the app state's
// services.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/lanes.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
namespace sqlite {
class Connection;
}
}  // namespace tessellar::core
namespace tessellar::records {
struct TaskComment;
struct TaskDetail;
}  // namespace tessellar::records

namespace tessellar::tasks::commands {

// Who must hear about a new comment.
struct CommentNotificationTarget {
  enum class Kind { nobody, active_assignment, queued_assignment, user };
  Kind kind = Kind::nobody;
  std::optional<records::TaskLaneAssignment> assignment;  // for the two assignment kinds
};

class TaskLaneSteps {
 public:
  virtual ~TaskLaneSteps() = default;

  // Pauses in place, or releases, the lane runtime of each listed task that is now blocked; the ids of the tasks it
  // changed, in the order handled. A task whose active lane runs on `working_session` (the session of the worker whose
  // own call made the change) is left to the end of that session's run.
  virtual core::Outcome<std::vector<std::string>> cleanup_blocked_task_runtime_claims(
      const core::AppHandle& app, const core::sqlite::Connection& db, const std::vector<std::string>& task_ids,
      std::string_view reason, const std::optional<std::string>& working_session) = 0;

  virtual core::Outcome<CommentNotificationTarget> resolve_comment_notification_target(
      const core::sqlite::Connection& db, const records::TaskDetail& task, const records::TaskComment& comment) = 0;

  // Delivers the notice; a text when delivery degraded (never a failure: the comment is stored already).
  virtual std::optional<std::string> dispatch_comment_notification_target(const core::AppHandle& app,
                                                                          const core::sqlite::Connection& db,
                                                                          const records::TaskDetail& task,
                                                                          const records::TaskComment& comment,
                                                                          const CommentNotificationTarget& target) = 0;

  // Whether run_dispatcher_tick does anything: a dispatcher check with no dispatcher thread registered runs one
  // tick inline only when there is a tick to run.
  virtual bool runs_dispatcher_ticks() const = 0;
  virtual void run_dispatcher_tick(const core::AppHandle& app) = 0;
};

// The steps in the state's services. Start-up refuses to run without them; reached without them (a test that wired
// neither a fake nor the lanes), the process ends naming them.
TaskLaneSteps& task_lane_steps(core::AppState& state);

}  // namespace tessellar::tasks::commands
