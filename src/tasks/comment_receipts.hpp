#pragma once
// Who has read which comment: a lane worker's session (worker receipts) and the operator (user
// receipts), and the unread state that task views show.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/comments.hpp"
#include "records/lanes.hpp"

namespace tessellar::tasks {

// The operator's fixed id in user receipts.
inline constexpr std::string_view comment_reader_user_id = "desktop-user";

// The refusal of receipts for comment ids of which some are not the task's.
inline constexpr std::string_view comment_ids_not_on_task_error =
    "One or more comment ids were not found on this task.";

// Subqueries for a task select over `tasks t`: all comments, and those written by others that the
// user has not read.
inline constexpr std::string_view task_comment_count_sql =
    "(SELECT COUNT(*) FROM task_comments c WHERE c.task_id = t.id)";
inline constexpr std::string_view task_unread_comment_count_sql =
    "(SELECT COUNT(*) FROM task_comments c WHERE c.task_id = t.id AND c.origin_type != 'user' AND NOT EXISTS "
    "(SELECT 1 FROM task_comment_user_receipts r WHERE r.comment_id = c.id AND r.user_id = 'desktop-user'))";

struct TaskCommentCounts {
  std::int64_t comment_count = 0;
  std::int64_t unread_comment_count = 0;  // for the user, as above

  friend bool operator==(const TaskCommentCounts&, const TaskCommentCounts&) = default;
};

// The counts of each listed task in one query; every listed id is in the result (unknown ones with
// zeros).
core::Outcome<std::map<std::string, TaskCommentCounts>> load_task_comment_counts(
    const core::sqlite::Connection& db, const std::vector<std::string>& task_ids);

// The task's comments to mark: all of them without ids or with an empty list, else the listed ones
// in the task's order ("One or more comment ids were not found on this task." when one is missing).
core::Outcome<std::vector<records::TaskComment>> load_comments_for_receipt_update(
    const core::sqlite::Connection& db, const std::string& task_id,
    const std::optional<std::vector<std::string>>& comment_ids);

// The worker session's receipts on the task, restricted to the listed comments unless the list is empty.
core::Outcome<std::vector<records::TaskCommentReceipt>> load_task_comment_receipts(
    const core::sqlite::Connection& db, const std::string& task_id, const std::string& session_id,
    const std::vector<records::TaskComment>& comments);

// Marks comments read for the assignment's session, row by row.
core::Outcome<std::vector<records::TaskCommentReceipt>> mark_task_comments_read(
    const core::sqlite::Connection& db, const std::string& task_id, const records::TaskLaneAssignment& assignment,
    const std::optional<std::vector<std::string>>& comment_ids);

// The comments that the assignment's session has not read, oldest first. The app's own notes (why a task waited) are
// the user's to read, never the worker's.
core::Outcome<std::vector<records::TaskComment>> list_unread_task_comments(
    const core::sqlite::Connection& db, const std::string& task_id, const records::TaskLaneAssignment& assignment);

// Marks comments of others read for the user; returns how many were marked.
core::Outcome<std::int64_t> mark_task_comments_read_for_user(
    const core::sqlite::Connection& db, const std::string& task_id,
    const std::optional<std::vector<std::string>>& comment_ids);

// All comments of the task; the user's own show when the current assignment's session read them.
core::Outcome<std::vector<records::TaskComment>> load_task_comments_with_active_assignment_read_state(
    const core::sqlite::Connection& db, const std::string& task_id,
    const std::optional<records::TaskLaneAssignment>& current_assignment);

// Comments oldest first (all, or the newest `limit`), each with the assignment's read time when one is given.
core::Outcome<std::vector<records::TaskComment>> load_task_comments_read_by_assignment(
    const core::sqlite::Connection& db, std::string_view task_id, const std::optional<std::string>& assignment_id,
    std::optional<std::int64_t> limit);

}  // namespace tessellar::tasks
