/*
 * Stores, edits, deletes and reads task comments through the comment services, and tells the rest
 * of the program what changed. A new comment goes through follow_up_stored_comment, which reads
 * its task back and hands both to apply_task_comment_side_effects; there notify_comment chooses a
 * read receipt, a notice or nothing, and the domain event and change event follow. An edited or
 * deleted comment goes through announce_comment_change instead, which resolves no notification
 * target. Storing has to come first, because the later steps work from the stored comment's id and
 * task id. The listing and searching commands pass the service's result straight back.
 */
#include "tasks/task_comment_commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "records/tasks.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/comment_receipts.hpp"
#include "tasks/comments.hpp"
#include "tasks/task_command_frame.hpp"
#include "tasks/task_comment_file_mentions.hpp"
#include "tasks/task_lane_steps.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::tasks::commands {

namespace {

using core::sqlite::Connection;

// These two caps bound what one call may ask for, but they are applied differently: the comment
// search leaves a missing limit open, while the file mention search fills it with the cap.
constexpr std::uint64_t max_comment_search_rows = 25;
constexpr std::uint64_t max_file_mention_candidates = 20;

// The returned function holds the state by reference, so it must not outlive the state. The caller
// here builds it as a temporary for the length of one call.
CommentLogSink app_log_sink(core::AppState& state) {
  return [&state](std::string_view level, std::string_view target, std::string_view message) {
    state.log(level, target, message);
  };
}

// Receipt or notice, by who must hear of the comment.
Result<void> notify_comment(const core::AppHandle& app, const Connection& db, const records::TaskDetail& task,
                            const records::TaskComment& comment,
                            const std::optional<records::AuthorizationContext>& authorization,
                            const CommentLogSink& log) {
  auto& steps = task_lane_steps(app.state());
  // An error here leaves at once, before any receipt or notice; the caller still records the event
  // and the change.
  auto target = TESSELLAR_TRY(steps.resolve_comment_notification_target(db, task, comment));
  using Kind = CommentNotificationTarget::Kind;
  // The kind alone is not enough for a receipt: the target must also carry the assignment, and
  // that assignment must belong to the worker named in the authorization. If one of these does not
  // hold, an active assignment goes on to the ordinary dispatch below.
  if (target.kind == Kind::active_assignment && target.assignment &&
      assignment_reads::assignment_owned_by_worker_authorization(*target.assignment, authorization)) {
    // An agent's own comment on the lane it works never comes back to it as unread.
    TESSELLAR_TRY(mark_task_comments_read(db, task.id, *target.assignment, std::vector<std::string>{comment.id}));
    // Returning here keeps the author from also getting a notice of the comment just marked as
    // read.
    return {};
  }
  if (target.kind == Kind::nobody) return {};
  // Dispatch reports trouble as optional text, not as an error, so a degraded delivery ends in a
  // warning and the function still succeeds. The sink may be empty, hence the test before the
  // call.
  if (auto degraded = steps.dispatch_comment_notification_target(app, db, task, comment, target)) {
    if (log) {
      log("warn", "task.comment.notification_failed",
          fmt::format("Comment {} on task {} was saved, but unread notification delivery degraded: {}", comment.id,
                      task.id, *degraded));
    }
  }
  return {};
}

// The follow-up of one stored comment at a desktop or remote door: the task read back, then the shared step. The
// error of whichever failed; the comment stays stored.
Result<void> follow_up_stored_comment(const core::AppHandle& app, const Connection& db,
                                      const records::TaskComment& comment) {
  auto task = get_task(db, comment.task_id);
  if (!task) {
    // The change still goes out, so the window shows the stored comment.
    commands::emit_task_change(app, comment.interrupt_agent ? "task.comment.interrupt_requested" : "task.commented",
                               {comment.task_id});
    return std::unexpected(std::move(task.error()));
  }
  // The doors pass no worker authorization, as the comment was written by the user and not by a
  // worker on its lane.
  return apply_task_comment_side_effects(app, db, *task, comment, std::nullopt, app_log_sink(app.state()));
}

// The log and audit lines, the domain event when the task still reads, and the change of an edited or deleted
// comment.
void announce_comment_change(const core::AppHandle& app, const Connection& db, const records::TaskComment& comment,
                             std::string_view action, std::string_view verb, std::string_view topic,
                             std::string_view reason) {
  app.state().log("info", reason, fmt::format("{} comment {} on task {}", verb, comment.id, comment.task_id));
  audit_task_action(app.state(), action, comment.id);
  // The domain event needs the whole task, so it is left out when the task cannot be read. The
  // change event needs just the id and goes out either way.
  if (auto task = get_task(db, comment.task_id)) {
    record_task_domain_event(db, topic, *task, task_part_payload(comment.task_id, {{"commentId", comment.id}}));
  }
  commands::emit_task_change(app, reason, {comment.task_id});
}

// The interrupt flag travels in the payload beside the comment id, so a reader of the event can
// tell an interrupting comment from a plain one without loading the comment.
void record_comment_added(const Connection& db, const records::TaskDetail& task, const records::TaskComment& comment) {
  json::JsonValue payload = task_part_payload(task.id, {{"commentId", comment.id}});
  payload.get_mut()["interrupt"] = comment.interrupt_agent;
  record_task_domain_event(db, "task.comment_added", task, std::move(payload));
}

}  // namespace

Result<void> apply_task_comment_side_effects(const core::AppHandle& app, const Connection& db,
                                             const records::TaskDetail& task, const records::TaskComment& comment,
                                             const std::optional<records::AuthorizationContext>& authorization,
                                             const CommentLogSink& log) {
  // The result is held and not unwrapped with TESSELLAR_TRY, whose early return would skip the
  // event and the change below.
  auto notified = notify_comment(app, db, task, comment, authorization, log);
  record_comment_added(db, task, comment);
  commands::emit_task_change(app, comment.interrupt_agent ? "task.comment.interrupt_requested" : "task.commented",
                             {task.id});
  return notified;
}

Result<records::TaskComment> comment_on_task(const core::AppHandle& app, const std::string& task_id,
                                             const records::TaskCommentInput& input) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto comment = TESSELLAR_TRY(add_task_comment(db, task_id, input, CommentWriter::user()));
  core::AppState& state = app.state();
  // From here on the comment is stored, so an error is reported and not returned. Returning it
  // could lead the caller to post the same comment again.
  if (auto followed = follow_up_stored_comment(app, db, comment); !followed) {
    report_follow_on_failure(state, "comment_on_task", comment.id, "notifying about the comment",
                             followed.error().text);
  }
  state.log("info", "task.commented", fmt::format("Added comment {} to task {}", comment.id, task_id));
  audit_task_action(state, "comment_on_task", comment.id);
  return comment;
}

Result<records::BulkTaskCommentResult> bulk_comment_on_tasks(const core::AppHandle& app,
                                                             const records::BulkTaskCommentInput& input) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto result = TESSELLAR_TRY(tasks::bulk_comment_on_tasks(db, input, CommentWriter::user()));
  core::AppState& state = app.state();
  // All comments are stored: one task that cannot be told about its comment does not keep the others from theirs.
  for (const auto& comment : result.comments) {
    if (auto followed = follow_up_stored_comment(app, db, comment); !followed) {
      report_follow_on_failure(state, "bulk_comment_on_tasks", comment.id, "notifying about the comment",
                               followed.error().text);
      // The failure names both task and comment, while the comment itself stays in the result's
      // list. With three comments stored and the second follow-up failing, the result holds three
      // comments and one added failure.
      result.failures.push_back({comment.task_id, comment.id, followed.error().text});
    }
  }
  state.log("info", "task.bulk_commented", fmt::format("Added a bulk comment to {} tasks", result.commented_count));
  audit_task_action(state, "bulk_comment_on_tasks", join_ids(result.task_ids, ","));
  return result;
}

Result<std::vector<records::TaskComment>> list_task_comments(const std::string& task_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  // The namespace is spelled out because the bare name would find this command itself, which takes
  // no connection.
  return tasks::list_task_comments(db, task_id);
}

Result<records::TaskComment> update_task_comment(const core::AppHandle& app, const std::string& comment_id,
                                                 const records::TaskCommentUpdateInput& input) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto comment = TESSELLAR_TRY(tasks::update_task_comment(db, comment_id, input));
  // The last three texts are separate names: the verb opens the log sentence, the topic belongs to
  // the domain event, and the reason serves both as log target and as change reason. Topic and
  // reason differ in spelling, so they must not be swapped.
  announce_comment_change(app, db, comment, "update_task_comment", "Updated", "task.comment_updated",
                          "task.comment.updated");
  return comment;
}

Result<records::TaskComment> delete_task_comment(const core::AppHandle& app, const std::string& comment_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto comment = TESSELLAR_TRY(tasks::delete_task_comment(db, comment_id));
  // The record handed back by the delete supplies the comment and task ids, since the comment can
  // no longer be looked up.
  announce_comment_change(app, db, comment, "delete_task_comment", "Deleted", "task.comment_deleted",
                          "task.comment.deleted");
  return comment;
}

Result<records::TaskCommentDeleteImpact> get_task_comment_delete_impact(core::AppState& state,
                                                                        const std::string& comment_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto impact = tasks::get_task_comment_delete_impact(db, comment_id);
  // Looking up the impact changes nothing, so there is an audit line on success but no change
  // event, and the plain state is enough in place of the app handle.
  if (impact) audit_task_action(state, "get_task_comment_delete_impact", comment_id);
  return impact;
}

Result<std::vector<records::TaskComment>> search_task_comments(const std::string& task_id, const std::string& query,
                                                               std::optional<std::uint64_t> limit) {
  auto db = TESSELLAR_TRY(core::open_connection());
  // A limit of 0 becomes 1 and 500 becomes 25. A missing limit is passed on as missing and does
  // not turn into 25.
  if (limit) limit = std::clamp<std::uint64_t>(*limit, 1, max_comment_search_rows);
  return search_task_comments_with_limit(db, task_id, query, limit);
}

Result<std::vector<records::TaskCommentFileMentionCandidate>> search_task_comment_file_mentions(
    const std::string& task_id, const std::string& query, std::optional<std::uint64_t> limit) {
  auto db = TESSELLAR_TRY(core::open_connection());
  // A missing limit and a limit of 50 both give 20. A limit of 0 stays 0 and yields an empty list,
  // unlike in the comment search, where it is raised to 1.
  const auto capped = std::min(limit.value_or(max_file_mention_candidates), max_file_mention_candidates);
  return search_task_comment_file_mentions_with_limit(db, task_id, query, static_cast<std::size_t>(capped));
}

Result<records::TaskDetail> mark_task_comments_read_for_user(const core::AppHandle& app, const std::string& task_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  TESSELLAR_TRY(tasks::mark_task_comments_read_for_user(db, task_id, std::nullopt));
  // The task is read after the marking, so the answer reflects the new read state.
  auto task = TESSELLAR_TRY(get_task(db, task_id));
  app.state().log("info", "task.comment.user_read",
                  fmt::format("Marked non-user task comments read for user on task {}", task_id));
  audit_task_action(app.state(), "mark_task_comments_read_for_user", task_id);
  commands::emit_task_change(app, "task.comment.user_read", {task_id});
  return task;
}

}  // namespace tessellar::tasks::commands
