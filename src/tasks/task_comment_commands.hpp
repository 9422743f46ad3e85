#pragma once
// The command bodies of task comments, shared by the desktop and remote doors, and the step that follows every
// stored comment whoever posted it (the tool bridge included). A comment is stored first; what follows (telling the
// worker or the operator, the domain event, the change event) never turns a stored comment into a failure: the
// command answers with the comment and the failure goes to the log.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/agents.hpp"
#include "records/comments.hpp"
#include "tasks/task_command_frame.hpp"

namespace tessellar::tasks::commands {

// Where the one warning of the shared step goes: the app log at the desktop and remote doors, the bridge's own log.
using CommentLogSink = std::function<void(std::string_view level, std::string_view target, std::string_view message)>;

// After a comment is stored: the worker that works the task's active assignment and wrote the comment itself gets
// a read receipt instead of a notice; anyone else due to hear of it is notified (a degraded delivery is a warning
// through `log`, never a failure); then the "task.comment_added" domain event and the task change. Resolving the
// target or recording the receipt can fail; the event and the change still follow, and the failure is returned so
// the caller can report it.
Result<void> apply_task_comment_side_effects(const core::AppHandle& app, const core::sqlite::Connection& db,
                                             const records::TaskDetail& task, const records::TaskComment& comment,
                                             const std::optional<records::AuthorizationContext>& authorization,
                                             const CommentLogSink& log);

Result<records::TaskComment> comment_on_task(const core::AppHandle& app, const std::string& task_id,
                                             const records::TaskCommentInput& input);
// Every comment is stored in one transaction; the follow-up of each runs even when an earlier one failed, and each
// failure is in the result's `failures`.
Result<records::BulkTaskCommentResult> bulk_comment_on_tasks(const core::AppHandle& app,
                                                             const records::BulkTaskCommentInput& input);
Result<std::vector<records::TaskComment>> list_task_comments(const std::string& task_id);
Result<records::TaskComment> update_task_comment(const core::AppHandle& app, const std::string& comment_id,
                                                 const records::TaskCommentUpdateInput& input);
// The comment as it was; its replies go with it.
Result<records::TaskComment> delete_task_comment(const core::AppHandle& app, const std::string& comment_id);
Result<records::TaskCommentDeleteImpact> get_task_comment_delete_impact(core::AppState& state,
                                                                        const std::string& comment_id);
// With a limit, 1 to 25 rows; without, every match. Newest first.
Result<std::vector<records::TaskComment>> search_task_comments(const std::string& task_id, const std::string& query,
                                                               std::optional<std::uint64_t> limit);
// At most 20 candidates.
Result<std::vector<records::TaskCommentFileMentionCandidate>> search_task_comment_file_mentions(
    const std::string& task_id, const std::string& query, std::optional<std::uint64_t> limit);
// Every comment of others read for the desktop user; the task afterwards.
Result<records::TaskDetail> mark_task_comments_read_for_user(const core::AppHandle& app, const std::string& task_id);

}  // namespace tessellar::tasks::commands
