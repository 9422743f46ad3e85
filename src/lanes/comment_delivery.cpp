/*
 * Decides who should hear of a saved task comment and gets the notice to them: the user's mailbox,
 * the live session of an active lane, or the queue of a role or agent. The resolver picks a target
 * from the task's current assignment, and the dispatcher acts on it. For an active lane the
 * dispatcher tries the live session first and falls back to the queue when that fails. Since the
 * comment is already stored by then, delivery trouble comes back as warning text and not as an
 * error. The live path is also offered to the mail code through a small adapter.
 */
#include "lanes/comment_delivery.hpp"

#include <fmt/format.h>

#include "access/agent_queue.hpp"
#include "access/role_queue.hpp"
#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/record_lookups.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "lanes/assignment_runs.hpp"
#include "lanes/lane_assignments.hpp"
#include "mail/inbox.hpp"
#include "mail/live_delivery.hpp"
#include "mail/notifications.hpp"
#include "pi/session_contexts.hpp"
#include "records/agents.hpp"
#include "records/comments.hpp"
#include "records/mail.hpp"
#include "records/tasks.hpp"
#include "tasks/assignment_reads.hpp"

namespace tessellar::lanes {

using core::sqlite::Connection;
using Kind = CommentNotificationTarget::Kind;

// The text carries the author and the task id but not the comment itself; the worker fetches that
// through the calls named here.
std::string task_comment_worker_message(std::string_view author, std::string_view task_id) {
  return fmt::format(
      "New task comment from {} on task {}. Call get_unread_task_comments for this task now, read and incorporate any "
      "unread comments, then call mark_task_comments_read for the same task before you continue or complete the lane.",
      author, task_id);
}

// The order of the checks matters: a user worker is settled before the status is looked at, and
// only then do active, queued and waiting lanes part ways. Example: a user's own comment on a
// role's waiting lane reaches the inbox target, whose kind is then nobody, so nothing is sent.
core::Outcome<CommentNotificationTarget> resolve_task_comment_notification_target(const Connection& db,
                                                                                  const records::TaskDetail& task,
                                                                                  const records::TaskComment& comment) {
  auto current = TESSELLAR_TRY(tasks::assignment_reads::get_current_lane_assignment(db, task.id));
  using Target = CommentNotificationTarget;
  // The user is not told of their own comment.
  const Target inbox{comment.origin_type == "user" ? Kind::nobody : Kind::user, std::nullopt};
  // With no current assignment, the assignee decides: only a task assigned to the user can lead to
  // the inbox.
  if (!current) return task.assignee_type == "user" ? inbox : Target{};
  const auto& a = *current;
  if (a.worker_type == "user") return inbox;
  if (a.status == records::LaneAssignmentStatus::active) return Target{Kind::active_assignment, a};
  if (a.status == records::LaneAssignmentStatus::queued) return Target{Kind::queued_assignment, a};
  if (records::lane_assignment_status_in(a.status, records::waiting_lane_assignment_statuses)) return inbox;
  return Target{};
}

// Stores the notice as queue work for the assignment's worker. It wakes nothing; the dispatcher
// check is requested by the caller.
core::Outcome<void> queue_comment_delivery(const Connection& db, const records::TaskLaneAssignment& a,
                                           const records::TaskComment& comment) {
  const std::string message = task_comment_worker_message(comment.author, a.task_id);
  const std::string title = fmt::format("Comment for task {}", a.task_id);
  if (a.worker_type == "role") {
    if (!a.worker_id) return core::failure(std::string("Role assignment is missing a role id"));
    // The role entry is written on a connection opened here, so it is not part of any transaction
    // open on db. The agent entry below does use db.
    auto own = TESSELLAR_TRY(core::open_connection());
    records::RoleQueueEntryInput input{*a.worker_id, "task_comment", a.task_id,      a.workflow_id,
                                       a.lane_id,    title,          comment.author, message};
    TESSELLAR_TRY(access::enqueue_role_work(own, input));
    return {};
  }
  if (a.worker_type == "agent") {
    if (!a.worker_id) return core::failure(std::string("Agent assignment is missing an agent id"));
    auto project = core::project_of_task(db, a.task_id);
    if (!project)
      return core::with_context(project.error(), fmt::format("Unable to resolve task project {}", a.task_id));
    // The interrupt flag becomes the entry's mode: "steer" when set, "follow_up" otherwise. The
    // role entry above has no such mode and carries the comment's author instead.
    records::AgentQueueEntryInput input{*a.worker_id,  "task_comment", a.task_id,
                                        a.workflow_id, a.lane_id,      comment.interrupt_agent ? "steer" : "follow_up",
                                        title,         message};
    // A lookup that succeeds without finding a project falls back to "tessellar"; a lookup that
    // fails has already returned above.
    TESSELLAR_TRY(access::enqueue_agent_work_for_project(db, project->value_or("tessellar"), input));
  }
  // A worker type other than role or agent queues nothing and still reports success.
  return {};
}

// Sends a message into the assignment's live session. An assignment that is not active is skipped
// and reported as success, so success alone does not prove that something was sent.
core::Outcome<void> notify_active_assignment_delivery(const core::AppHandle& app,
                                                      const std::filesystem::path& sessions_dir,
                                                      const records::TaskLaneAssignment& a, std::string_view run_prefix,
                                                      std::string_view message, bool interrupt) {
  if (a.status != records::LaneAssignmentStatus::active) return {};
  auto delivered = start_assignment_continuation_with_run_prefix(app, nullptr, sessions_dir, a, run_prefix, interrupt,
                                                                 std::nullopt, message);
  if (!delivered) return std::unexpected(delivered.error());
  // An empty result is also success, so the comment dispatcher queues no fallback for it.
  if (!*delivered) return {};
  const auto& [session_id, mode] = **delivered;
  // The mode only selects the log line; a mode not listed here goes by without one.
  if (mode == "follow_up")
    app.state().log(
        "info", "sessions.message.follow_up",
        fmt::format("Queued follow-up message for active assignment {} on live pi RPC session {} for task {}", a.id,
                    session_id, a.task_id));
  else if (mode == "steer")
    app.state().log("info", "sessions.message.steer",
                    fmt::format("Queued interrupt steer message for active assignment {} on live pi RPC session {} for "
                                "task {}",
                                a.id, session_id, a.task_id));
  else if (mode == "prompt")
    app.state().log("info", "sessions.message.start",
                    fmt::format("Sent prompt to active assignment {} on live pi RPC session {} for task {}", a.id,
                                session_id, a.task_id));
  return {};
}

// Returns nothing when there is nothing to warn of, otherwise a text for the caller to pass on. A
// target of the queued or active kind must carry its assignment, as it is dereferenced without a
// check; the resolver above fills it in for both.
std::optional<std::string> dispatch_task_comment_notification_target(const core::AppHandle& app, const Connection& db,
                                                                     const records::TaskDetail& task,
                                                                     const records::TaskComment& comment,
                                                                     const CommentNotificationTarget& target) {
  if (target.kind == Kind::nobody) return std::nullopt;
  // Work queued for the worker goes out at once, not at the dispatcher's next tick.
  auto queue_and_wake = [&](const records::TaskLaneAssignment& a) -> core::Outcome<void> {
    // The check is requested only once the entry is stored, so a failed enqueue wakes nobody.
    TESSELLAR_TRY(queue_comment_delivery(db, a, comment));
    (void)core::request_dispatcher_check(app.state(), "task.comment.queued");
    return {};
  };
  if (target.kind == Kind::queued_assignment) {
    if (auto queued = queue_and_wake(*target.assignment); !queued)
      return "Queued comment delivery failed after the comment was already saved: " + queued.error().text;
    return std::nullopt;
  }
  if (target.kind == Kind::user) {
    auto message = mail::create_user_mailbox_message_for_task_comment(db, task, comment);
    // Only a failure to create the message gives a warning. The results of the events and of the
    // notification after it are dropped, as the message exists by then.
    if (!message)
      return "User mailbox comment delivery failed after the comment was already saved: " + message.error().text;
    (void)core::emit_inbox_change(app, "mailbox.sent", {message->delivery_id});
    if (message->task_id) (void)core::emit_task_change(app, "mailbox.sent", {*message->task_id});
    (void)mail::publish_mailbox_notification(app, db, *message);
    return std::nullopt;
  }
  const auto& a = *target.assignment;
  std::optional<std::string> warning;
  // Takes both possible warnings: the first is returned when queueing works, the second, with the
  // queue's error added, when it fails too. A successful fallback therefore still yields a
  // warning.
  auto fallback = [&](const std::string& degraded, const std::string& failed_both) {
    if (auto queued = queue_and_wake(a); !queued) return failed_both + queued.error().text;
    return degraded;
  };
  auto context = pi::session_context_for_project_id(db, task.project_id);
  if (!context) {
    warning = fallback(
        "Live comment delivery context was unavailable and Tessellar queued a fallback delivery instead: " +
            context.error().text,
        "Live comment delivery context was unavailable after the comment was already saved: " + context.error().text +
            ". Fallback queueing also failed: ");
  } else if (auto delivered = notify_active_assignment_delivery(app, context->sessions_dir, a, comment_run_prefix,
                                                                task_comment_worker_message(comment.author, a.task_id),
                                                                comment.interrupt_agent);
             !delivered) {
    warning = fallback(
        "Live comment delivery failed and Tessellar queued a fallback delivery instead: " + delivered.error().text,
        "Live comment delivery failed after the comment was already saved: " + delivered.error().text +
            ". Fallback queueing also failed: ");
  }
  // Sent whether the live delivery worked, was queued instead or failed altogether, because the
  // comment is saved in each case.
  if (a.session_id) (void)core::emit_session_change(app, "task.comment.unread", {*a.session_id});
  return warning;
}

namespace {

// Lets the mail code reach live sessions through its own interface. It holds no state and takes
// only the sessions directory from the project context; the source serves as the run prefix.
class LaneLiveMailDelivery final : public mail::LiveMailDelivery {
 public:
  core::Outcome<void> deliver(const core::AppHandle& app, const pi::SessionContext& project_context,
                              const records::TaskLaneAssignment& assignment, std::string_view source,
                              std::string_view notice, bool interrupt) override {
    return notify_active_assignment_delivery(app, project_context.sessions_dir, assignment, source, notice, interrupt);
  }
};

}  // namespace

// The class is local to this unit, so callers get it through the interface, with a new instance
// for each call.
std::shared_ptr<mail::LiveMailDelivery> lane_live_mail_delivery() {
  return std::make_shared<LaneLiveMailDelivery>();
}

}  // namespace tessellar::lanes
