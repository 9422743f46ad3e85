#pragma once
// A saved task comment reaching whoever works the task now: the active worker's live session, the waiting
// worker's queue, or the user's inbox. The comment stays saved whatever happens here; failures are warnings.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "records/lanes.hpp"
#include "tasks/task_lane_steps.hpp"

namespace tessellar::core {
class AppHandle;
}
namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::records {
struct TaskComment;
struct TaskDetail;
}  // namespace tessellar::records

namespace tessellar::mail {
class LiveMailDelivery;
}

namespace tessellar::lanes {

// The task commands' own target, which these implement.
using tasks::commands::CommentNotificationTarget;

core::Outcome<CommentNotificationTarget> resolve_task_comment_notification_target(const core::sqlite::Connection& db,
                                                                                  const records::TaskDetail& task,
                                                                                  const records::TaskComment& comment);
// A warning text when the delivery degraded or failed; never fails.
std::optional<std::string> dispatch_task_comment_notification_target(const core::AppHandle& app,
                                                                     const core::sqlite::Connection& db,
                                                                     const records::TaskDetail& task,
                                                                     const records::TaskComment& comment,
                                                                     const CommentNotificationTarget& target);
core::Outcome<void> queue_comment_delivery(const core::sqlite::Connection& db,
                                           const records::TaskLaneAssignment& assignment,
                                           const records::TaskComment& comment);
// Nothing is sent to an assignment that is not active.
core::Outcome<void> notify_active_assignment_delivery(const core::AppHandle& app,
                                                      const std::filesystem::path& sessions_dir,
                                                      const records::TaskLaneAssignment& assignment,
                                                      std::string_view run_prefix, std::string_view message,
                                                      bool interrupt);
std::string task_comment_worker_message(std::string_view author, std::string_view task_id);

// The live delivery the mailbox uses for worker mail; start-up puts it in the services.
std::shared_ptr<mail::LiveMailDelivery> lane_live_mail_delivery();

}  // namespace tessellar::lanes
