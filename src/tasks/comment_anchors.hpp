#pragma once
// Comment anchors: a line range of a task's file reference, a line range of the task's pull-request
// diff, or an element of the task's browser page. Resolved once, when the comment is prepared.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/comments.hpp"
#include "records/tasks.hpp"

namespace tessellar::tasks {

// What a comment's anchor columns are filled from.
struct ResolvedCommentAnchor {
  std::optional<records::TaskCommentAnchor> anchor;
  std::optional<records::TaskDiffCommentAnchor> diff_anchor;
  std::optional<std::string> commit_hash;
  std::optional<bool> has_uncommitted_changes;
};

// The neighbouring services that comments lean on. An empty member keeps the built-in one: the task's file
// references judged against its current workspace, the task's pull-request view, the browser session id straight
// from `task_browser_sessions`, and the file-mention linking of the task files.
struct CommentSources {
  // The task's file references, judged against its current lane assignment's working directory.
  std::function<core::Outcome<std::vector<records::TaskFileReference>>(const core::sqlite::Connection&,
                                                                       const std::string& task_id)>
      file_references;
  std::function<core::Outcome<records::TaskPullRequestDetail>(const core::sqlite::Connection&,
                                                              const std::string& task_id)>
      pull_request;
  // The id of the task's browser session, none when it has none.
  std::function<core::Outcome<std::optional<std::string>>(const core::sqlite::Connection&, const std::string& task_id)>
      browser_session_id;
  // Links the repository files that a stored comment's message mentions; called after the commit,
  // and whatever it does, the comment stands.
  std::function<void(const core::sqlite::Connection&, const std::string& task_id, const std::string& message)>
      link_file_mentions;
};

// Replaces the process-wide sources (the services that own these views install theirs; tests too).
void set_comment_sources(CommentSources sources);
CommentSources comment_sources();

// The flat anchor fields of a comment input, already trimmed (blank as none) where the comment
// preparation trims them.
struct CommentAnchorRequest {
  std::optional<records::TaskCommentAnchor> anchor;
  std::optional<records::TaskDiffCommentAnchor> diff_anchor;
  std::optional<std::string> repository_id;
  std::optional<std::string> relative_path;
  std::optional<std::string> absolute_path;
  std::optional<std::int64_t> line_start;
  std::optional<std::int64_t> line_end;
  std::optional<std::int64_t> column_start;
  std::optional<std::int64_t> column_end;
  std::optional<std::string> selected_text;
};

// Picks the rule (both anchors, diff, file, DOM, flat fields, none) and applies it.
core::Outcome<ResolvedCommentAnchor> resolve_comment_anchor(const core::sqlite::Connection& db,
                                                            const std::string& task_id,
                                                            const CommentAnchorRequest& request);

core::Outcome<ResolvedCommentAnchor> resolve_file_comment_anchor(
    const core::sqlite::Connection& db, const std::string& task_id, const std::optional<std::string>& repository_id,
    const std::optional<std::string>& relative_path, const std::optional<std::string>& absolute_path,
    std::optional<std::int64_t> line_start, std::optional<std::int64_t> line_end,
    std::optional<std::int64_t> column_start, std::optional<std::int64_t> column_end,
    const std::optional<std::string>& selected_text);

core::Outcome<ResolvedCommentAnchor> resolve_pr_comment_anchor(const core::sqlite::Connection& db,
                                                               const std::string& task_id,
                                                               const records::TaskDiffCommentAnchor& diff_anchor,
                                                               std::optional<std::int64_t> column_start,
                                                               std::optional<std::int64_t> column_end,
                                                               const std::optional<std::string>& selected_text);

struct CommentAnchorGitState {
  std::optional<std::string> commit_hash;
  std::optional<bool> has_uncommitted_changes;
};

// HEAD of the file's repository and whether the file has uncommitted changes; git failing to run is
// an error, git running and failing leaves the value unknown.
core::Outcome<CommentAnchorGitState> resolve_comment_anchor_metadata(const std::string& absolute_path);

}  // namespace tessellar::tasks
