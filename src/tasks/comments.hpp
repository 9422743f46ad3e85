#pragma once
// Task comments: one level of replies, editing the text, deleting a comment with its replies,
// reading them back, searching them, one comment on several tasks, and the short view that agents
// get. Every operation runs on the caller's connection; permissions, events and notifications are
// the callers' business.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/agents.hpp"
#include "records/comments.hpp"

namespace tessellar::tasks {

// The 22 columns that every comment query selects, in row-reading order.
inline constexpr std::string_view task_comment_columns =
    "id, task_id, parent_comment_id, author, origin_type, origin_id, message, interrupt_agent, repository_id, "
    "relative_path, line_start, line_end, column_start, column_end, selected_text, anchor_commit_hash, "
    "anchor_has_uncommitted_changes, anchor_kind, anchor_payload_json, diff_anchor_json, created_at, updated_at";

// The refusal of a reply to a comment of another task.
inline constexpr std::string_view reply_target_of_other_task_error =
    "parentCommentId: Reply target must belong to the same task.";

// Who writes a comment. The stored origin, and for workers the author, come from here: a caller's
// input may not claim to be the user, the system or another worker.
struct CommentWriter {
  std::string origin_type;               // "user", "agent", "role" or "system"
  std::optional<std::string> origin_id;  // none keeps the input's origin id
  std::optional<std::string> author;     // none keeps the input's author

  // The operator, at the desktop or on a paired device.
  static CommentWriter user() { return {"user", std::nullopt, std::nullopt}; }
  // The system's own services (the lane runtime when it moves a task).
  static CommentWriter system() { return {"system", std::nullopt, std::nullopt}; }
  // The application's own notes on a task's state, for the user (why it waits): no worker has to read them.
  static CommentWriter app_note() { return {"system", std::string(app_note_origin_id), std::nullopt}; }
  static constexpr std::string_view app_note_origin_id = "tessellar-app-note";
};

// The writer an acting party is: none or a "user" actor is the user; an agent writes as "agent" with
// its id and name; a role as "role" with its id and name; a role instance as "role" with the
// instance's id and display name. Fails with "Agent {} was not found", "Role {} was not found",
// "Role instance {} was not found" or "Unsupported authorization actor type: {}".
core::Outcome<CommentWriter> comment_writer_for_actor(const core::sqlite::Connection& db,
                                                      const std::optional<records::AuthorizationContext>& actor);

// A comment from a row of the 22 columns, starting at column `first`.
core::Outcome<records::TaskComment> read_task_comment_from_row(const core::sqlite::Statement& row, int first = 0);

// Validates the input and resolves its anchor; writes nothing.
core::Outcome<records::TaskComment> prepare_task_comment(const core::sqlite::Connection& db, const std::string& task_id,
                                                         const records::TaskCommentInput& input,
                                                         const CommentWriter& writer);
// One insert; the caller holds the transaction.
core::Outcome<void> insert_task_comment_in_transaction(const core::sqlite::Connection& db,
                                                       const records::TaskComment& comment);
core::Outcome<records::TaskComment> add_task_comment(const core::sqlite::Connection& db, const std::string& task_id,
                                                     const records::TaskCommentInput& input,
                                                     const CommentWriter& writer);
// Changes the message only. A comment that is gone by the time of the update fails with
// "Task comment {} was not found".
core::Outcome<records::TaskComment> update_task_comment(const core::sqlite::Connection& db,
                                                        const std::string& comment_id,
                                                        const records::TaskCommentUpdateInput& input);
// Deletes the comment and every reply below it; returns the comment as it was.
core::Outcome<records::TaskComment> delete_task_comment(const core::sqlite::Connection& db,
                                                        const std::string& comment_id);
core::Outcome<records::TaskCommentDeleteImpact> get_task_comment_delete_impact(const core::sqlite::Connection& db,
                                                                               const std::string& comment_id);

core::Outcome<records::TaskComment> load_task_comment(const core::sqlite::Connection& db,
                                                      const std::string& comment_id);
// Oldest first; an unknown task has none.
core::Outcome<std::vector<records::TaskComment>> load_task_comments(const core::sqlite::Connection& db,
                                                                    const std::string& task_id);
// load_task_comments of a task that must exist.
core::Outcome<std::vector<records::TaskComment>> list_task_comments(const core::sqlite::Connection& db,
                                                                    const std::string& task_id);
// The id first, then its replies depth first.
core::Outcome<std::vector<std::string>> collect_comment_ids_descendants(const core::sqlite::Connection& db,
                                                                        const std::string& comment_id);
core::Outcome<std::int64_t> count_descendants(const core::sqlite::Connection& db, const std::string& comment_id);

// Comments whose message, author, anchored path or selected text hold the query, ignoring case
// (full Unicode case folding); "%" and "_" keep their pattern meaning. Newest first.
core::Outcome<std::vector<records::TaskComment>> search_task_comments_with_limit(const core::sqlite::Connection& db,
                                                                                 const std::string& task_id,
                                                                                 std::string_view query,
                                                                                 std::optional<std::uint64_t> limit);

// One top-level comment on each of the distinct tasks, all or none.
core::Outcome<records::BulkTaskCommentResult> bulk_comment_on_tasks(const core::sqlite::Connection& db,
                                                                    const records::BulkTaskCommentInput& input,
                                                                    const CommentWriter& writer);

// The recent view of the agent context: at most this many of the newest comments, oldest first.
inline constexpr std::int64_t recent_task_comment_limit = 8;
inline constexpr std::size_t agent_comment_message_chars = 500;
inline constexpr std::size_t agent_comment_selected_text_chars = 200;

core::Outcome<std::vector<records::TaskComment>> load_recent_task_comments(const core::sqlite::Connection& db,
                                                                           const std::string& task_id);
records::TaskComment truncate_comment_for_agent_context(records::TaskComment comment);

}  // namespace tessellar::tasks
