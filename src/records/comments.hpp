#pragma once
// Task comments, their anchors (a file range, a page element, a pull-request diff range), read
// receipts, delete impacts, bulk results, file-mention candidates and the comment inputs.
//
// The anchors are also stored as JSON text in database columns and must read back exactly:
// `TaskCommentAnchor` (tag included) in `task_comments.anchor_payload_json`, `TaskDiffCommentAnchor`
// in `task_comments.diff_anchor_json`, and `TaskCommentDomAnchor` alone (no tag) in
// `task_browser_sessions.last_selected_anchor_json`. The helpers at the end read those columns.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "platform/result.hpp"

#include "json/api.hpp"
#include "json/fields.hpp"
#include "records/shared.hpp"

namespace tessellar::records {

// ---- anchors ------------------------------------------------------------------------------------

// A line and column range in a repository file.
struct TaskCommentFileAnchor {
  std::string repository_id;
  std::string relative_path;
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;
  std::optional<std::int64_t> column_start;
  std::optional<std::int64_t> column_end;
  std::optional<std::string> selected_text;
  std::optional<std::string> commit_hash;
  std::optional<bool> has_uncommitted_changes;

  friend bool operator==(const TaskCommentFileAnchor&, const TaskCommentFileAnchor&) = default;

  static constexpr std::string_view json_name = "TaskCommentFileAnchor";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("repositoryId", &TaskCommentFileAnchor::repository_id),
        json::field("relativePath", &TaskCommentFileAnchor::relative_path),
        json::field("lineStart", &TaskCommentFileAnchor::line_start),
        json::field("lineEnd", &TaskCommentFileAnchor::line_end),
        json::field("columnStart", &TaskCommentFileAnchor::column_start),
        json::field("columnEnd", &TaskCommentFileAnchor::column_end),
        json::field("selectedText", &TaskCommentFileAnchor::selected_text),
        json::field("commitHash", &TaskCommentFileAnchor::commit_hash),
        json::field("hasUncommittedChanges", &TaskCommentFileAnchor::has_uncommitted_changes),
    };
  }
};

// One step of an element's path from the document root.
struct TaskCommentDomAnchorOrdinalSegment {
  std::string tag;
  std::int64_t index = 0;

  friend bool operator==(const TaskCommentDomAnchorOrdinalSegment&,
                         const TaskCommentDomAnchorOrdinalSegment&) = default;

  static constexpr std::string_view json_name = "TaskCommentDomAnchorOrdinalSegment";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("tag", &TaskCommentDomAnchorOrdinalSegment::tag),
        json::field("index", &TaskCommentDomAnchorOrdinalSegment::index),
    };
  }
};

// Ways to find the element again; no key is required (an empty object is a locator).
struct TaskCommentDomAnchorLocator {
  std::optional<std::string> css_path;
  std::optional<std::string> xpath;
  std::optional<std::string> role;
  std::optional<std::string> accessible_name;
  std::optional<std::string> text_snippet;
  std::optional<std::string> test_id;
  std::vector<TaskCommentDomAnchorOrdinalSegment> ordinal_path;

  friend bool operator==(const TaskCommentDomAnchorLocator&, const TaskCommentDomAnchorLocator&) = default;

  static constexpr std::string_view json_name = "TaskCommentDomAnchorLocator";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("cssPath", &TaskCommentDomAnchorLocator::css_path),
        json::field("xpath", &TaskCommentDomAnchorLocator::xpath),
        json::field("role", &TaskCommentDomAnchorLocator::role),
        json::field("accessibleName", &TaskCommentDomAnchorLocator::accessible_name),
        json::field("textSnippet", &TaskCommentDomAnchorLocator::text_snippet),
        json::field("testId", &TaskCommentDomAnchorLocator::test_id),
        json::defaulted("ordinalPath", &TaskCommentDomAnchorLocator::ordinal_path),
    };
  }
};

// What the element looked like. `attributes` is kept in ascending name order; a name given twice
// keeps its last value.
struct TaskCommentDomAnchorSnapshot {
  std::string tag_name;
  std::optional<std::string> id;
  std::vector<std::string> class_list;
  std::optional<std::string> text_preview;
  std::map<std::string, std::string> attributes;
  std::optional<std::string> outer_html_snippet;

  friend bool operator==(const TaskCommentDomAnchorSnapshot&, const TaskCommentDomAnchorSnapshot&) = default;

  static constexpr std::string_view json_name = "TaskCommentDomAnchorSnapshot";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("tagName", &TaskCommentDomAnchorSnapshot::tag_name),
        json::field("id", &TaskCommentDomAnchorSnapshot::id),
        json::defaulted("classList", &TaskCommentDomAnchorSnapshot::class_list),
        json::field("textPreview", &TaskCommentDomAnchorSnapshot::text_preview),
        json::defaulted("attributes", &TaskCommentDomAnchorSnapshot::attributes),
        json::field("outerHtmlSnippet", &TaskCommentDomAnchorSnapshot::outer_html_snippet),
    };
  }
};

// An element of a page shown in a task browser window. Read alone it skips any `kind` key that the
// page script sends along.
struct TaskCommentDomAnchor {
  std::string browser_session_id;
  std::string url;
  std::optional<std::string> page_title;
  std::int64_t dom_revision = 0;
  TaskCommentDomAnchorLocator locator;
  TaskCommentDomAnchorSnapshot snapshot;

  friend bool operator==(const TaskCommentDomAnchor&, const TaskCommentDomAnchor&) = default;

  static constexpr std::string_view json_name = "TaskCommentDomAnchor";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("browserSessionId", &TaskCommentDomAnchor::browser_session_id),
        json::field("url", &TaskCommentDomAnchor::url),
        json::field("pageTitle", &TaskCommentDomAnchor::page_title),
        json::field("domRevision", &TaskCommentDomAnchor::dom_revision),
        json::field("locator", &TaskCommentDomAnchor::locator),
        json::field("snapshot", &TaskCommentDomAnchor::snapshot),
    };
  }
};

// The typed anchor of a comment: one flat object, `kind` ("file" or "dom") beside the body's keys.
struct TaskCommentAnchor {
  std::variant<TaskCommentFileAnchor, TaskCommentDomAnchor> value;

  friend bool operator==(const TaskCommentAnchor&, const TaskCommentAnchor&) = default;

  // The variant name, as stored in `task_comments.anchor_kind`.
  std::string_view kind() const { return json_variants[value.index()]; }

  static constexpr std::string_view json_name = "TaskCommentAnchor";
  static constexpr std::string_view json_tag = "kind";
  static constexpr std::array<std::string_view, 2> json_variants{"file", "dom"};
};

// A line range on one side of a file in a task's pull-request diff. `kind` is a plain text field
// (the task service accepts only "task_pr"), not a tag.
struct TaskDiffCommentAnchor {
  std::string kind;
  std::string repository_id;
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  std::string side;
  std::optional<std::int64_t> old_line_start;
  std::optional<std::int64_t> old_line_end;
  std::optional<std::int64_t> new_line_start;
  std::optional<std::int64_t> new_line_end;
  std::optional<std::string> base_commit_hash;
  std::optional<std::string> head_commit_hash;

  friend bool operator==(const TaskDiffCommentAnchor&, const TaskDiffCommentAnchor&) = default;

  static constexpr std::string_view json_name = "TaskDiffCommentAnchor";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("kind", &TaskDiffCommentAnchor::kind),
        json::field("repositoryId", &TaskDiffCommentAnchor::repository_id),
        json::field("oldPath", &TaskDiffCommentAnchor::old_path),
        json::field("newPath", &TaskDiffCommentAnchor::new_path),
        json::field("side", &TaskDiffCommentAnchor::side),
        json::field("oldLineStart", &TaskDiffCommentAnchor::old_line_start),
        json::field("oldLineEnd", &TaskDiffCommentAnchor::old_line_end),
        json::field("newLineStart", &TaskDiffCommentAnchor::new_line_start),
        json::field("newLineEnd", &TaskDiffCommentAnchor::new_line_end),
        json::field("baseCommitHash", &TaskDiffCommentAnchor::base_commit_hash),
        json::field("headCommitHash", &TaskDiffCommentAnchor::head_commit_hash),
    };
  }
};

// ---- the comment --------------------------------------------------------------------------------

// One comment (a row of `task_comments`). The nine flat file-range keys mirror the row's own
// columns; `anchor` is the typed anchor (see `task_comment_anchor_from_row`).
struct TaskComment {
  std::string id;
  std::string task_id;
  std::optional<std::string> parent_comment_id;
  std::string author;
  std::string origin_type;
  std::optional<std::string> origin_id;
  std::string message;
  bool interrupt_agent = false;
  std::optional<std::string> repository_id;
  std::optional<std::string> relative_path;
  std::optional<std::int64_t> line_start;
  std::optional<std::int64_t> line_end;
  std::optional<std::int64_t> column_start;
  std::optional<std::int64_t> column_end;
  std::optional<std::string> selected_text;
  std::optional<std::string> anchor_commit_hash;
  std::optional<bool> anchor_has_uncommitted_changes;
  std::optional<TaskCommentAnchor> anchor;
  std::optional<TaskDiffCommentAnchor> diff_anchor;
  std::optional<std::string> active_assignment_read_at;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const TaskComment&, const TaskComment&) = default;

  static constexpr std::string_view json_name = "TaskComment";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &TaskComment::id),
        json::field("taskId", &TaskComment::task_id),
        json::field("parentCommentId", &TaskComment::parent_comment_id),
        json::field("author", &TaskComment::author),
        json::field("originType", &TaskComment::origin_type),
        json::field("originId", &TaskComment::origin_id),
        json::field("message", &TaskComment::message),
        json::field("interruptAgent", &TaskComment::interrupt_agent),
        json::field("repositoryId", &TaskComment::repository_id),
        json::field("relativePath", &TaskComment::relative_path),
        json::field("lineStart", &TaskComment::line_start),
        json::field("lineEnd", &TaskComment::line_end),
        json::field("columnStart", &TaskComment::column_start),
        json::field("columnEnd", &TaskComment::column_end),
        json::field("selectedText", &TaskComment::selected_text),
        json::field("anchorCommitHash", &TaskComment::anchor_commit_hash),
        json::field("anchorHasUncommittedChanges", &TaskComment::anchor_has_uncommitted_changes),
        json::field("anchor", &TaskComment::anchor),
        json::field("diffAnchor", &TaskComment::diff_anchor),
        json::field("activeAssignmentReadAt", &TaskComment::active_assignment_read_at),
        json::field("createdAt", &TaskComment::created_at),
        json::field("updatedAt", &TaskComment::updated_at),
    };
  }
};

// ---- receipts, delete impact, bulk result, file mentions -------------------------------------

// One worker session's read mark on one comment (a row of `task_comment_receipts`).
struct TaskCommentReceipt {
  std::string comment_id;
  std::string task_id;
  std::string assignment_id;
  std::string worker_type;
  std::optional<std::string> worker_id;
  std::optional<std::string> role_instance_id;
  std::string session_id;
  std::string read_at;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const TaskCommentReceipt&, const TaskCommentReceipt&) = default;

  static constexpr std::string_view json_name = "TaskCommentReceipt";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("commentId", &TaskCommentReceipt::comment_id),
        json::field("taskId", &TaskCommentReceipt::task_id),
        json::field("assignmentId", &TaskCommentReceipt::assignment_id),
        json::field("workerType", &TaskCommentReceipt::worker_type),
        json::field("workerId", &TaskCommentReceipt::worker_id),
        json::field("roleInstanceId", &TaskCommentReceipt::role_instance_id),
        json::field("sessionId", &TaskCommentReceipt::session_id),
        json::field("readAt", &TaskCommentReceipt::read_at),
        json::field("createdAt", &TaskCommentReceipt::created_at),
        json::field("updatedAt", &TaskCommentReceipt::updated_at),
    };
  }
};

// What deleting a comment would remove. Attachments and file references never belong to a comment.
struct TaskCommentDeleteImpact {
  std::string comment_id;
  std::string task_id;
  std::int64_t reply_count = 0;
  std::int64_t attachment_count = 0;
  std::int64_t file_reference_count = 0;
  std::int64_t cascade_deleted_count = 0;

  friend bool operator==(const TaskCommentDeleteImpact&, const TaskCommentDeleteImpact&) = default;

  static constexpr std::string_view json_name = "TaskCommentDeleteImpact";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("commentId", &TaskCommentDeleteImpact::comment_id),
        json::field("taskId", &TaskCommentDeleteImpact::task_id),
        json::field("replyCount", &TaskCommentDeleteImpact::reply_count),
        json::field("attachmentCount", &TaskCommentDeleteImpact::attachment_count),
        json::field("fileReferenceCount", &TaskCommentDeleteImpact::file_reference_count),
        json::field("cascadeDeletedCount", &TaskCommentDeleteImpact::cascade_deleted_count),
    };
  }
};

// `reply_count` counts replies through every level; the comment itself is removed too.
TaskCommentDeleteImpact make_task_comment_delete_impact(std::string comment_id, std::string task_id,
                                                        std::int64_t reply_count);

// A stored comment of a bulk post whose follow-up (notifying the worker, reading its task) failed.
struct BulkTaskCommentFailure {
  std::string task_id;
  std::string comment_id;
  std::string error;

  friend bool operator==(const BulkTaskCommentFailure&, const BulkTaskCommentFailure&) = default;

  static constexpr std::string_view json_name = "BulkTaskCommentFailure";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("taskId", &BulkTaskCommentFailure::task_id),
        json::field("commentId", &BulkTaskCommentFailure::comment_id),
        json::field("error", &BulkTaskCommentFailure::error),
    };
  }
};

// One top-level comment posted on several tasks. Every comment is stored; `failures` lists those whose follow-up
// failed afterwards.
struct BulkTaskCommentResult {
  std::vector<std::string> task_ids;
  std::int64_t commented_count = 0;
  std::vector<TaskComment> comments;
  std::vector<BulkTaskCommentFailure> failures;

  friend bool operator==(const BulkTaskCommentResult&, const BulkTaskCommentResult&) = default;

  static constexpr std::string_view json_name = "BulkTaskCommentResult";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("taskIds", &BulkTaskCommentResult::task_ids),
        json::field("commentedCount", &BulkTaskCommentResult::commented_count),
        json::field("comments", &BulkTaskCommentResult::comments),
        json::defaulted("failures", &BulkTaskCommentResult::failures),
    };
  }
};

// A repository file offered for a file mention while a comment is written.
struct TaskCommentFileMentionCandidate {
  std::string repository_id;
  std::string repository_name;
  std::string repository_slug;
  std::string relative_path;
  std::string display_text;
  std::string insert_text;

  friend bool operator==(const TaskCommentFileMentionCandidate&, const TaskCommentFileMentionCandidate&) = default;

  static constexpr std::string_view json_name = "TaskCommentFileMentionCandidate";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("repositoryId", &TaskCommentFileMentionCandidate::repository_id),
        json::field("repositoryName", &TaskCommentFileMentionCandidate::repository_name),
        json::field("repositorySlug", &TaskCommentFileMentionCandidate::repository_slug),
        json::field("relativePath", &TaskCommentFileMentionCandidate::relative_path),
        json::field("displayText", &TaskCommentFileMentionCandidate::display_text),
        json::field("insertText", &TaskCommentFileMentionCandidate::insert_text),
    };
  }
};

// Pages of the tool bridge's comment lists; their JSON forms are instantiated with this group.
using TaskCommentPage = ToolPagedResult<TaskComment>;
using TaskCommentFileMentionCandidatePage = ToolPagedResult<TaskCommentFileMentionCandidate>;

// ---- inputs -------------------------------------------------------------------------------------

// A new comment or reply. The optional keys are defaulted so that the array form may stop after
// `interruptAgent`; absent and null still read alike. `interruptAgent` has no default.
struct TaskCommentInput {
  std::string author;
  std::optional<std::string> origin_type;
  std::optional<std::string> origin_id;
  std::string message;
  bool interrupt_agent = false;
  std::optional<std::string> parent_comment_id;
  std::optional<std::string> repository_id;
  std::optional<std::string> relative_path;
  std::optional<std::string> absolute_path;
  std::optional<std::int64_t> line_start;
  std::optional<std::int64_t> line_end;
  std::optional<std::int64_t> column_start;
  std::optional<std::int64_t> column_end;
  std::optional<std::string> selected_text;
  std::optional<TaskCommentAnchor> anchor;
  std::optional<TaskDiffCommentAnchor> diff_anchor;

  friend bool operator==(const TaskCommentInput&, const TaskCommentInput&) = default;

  static constexpr std::string_view json_name = "TaskCommentInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("author", &TaskCommentInput::author),
        json::defaulted("originType", &TaskCommentInput::origin_type),
        json::defaulted("originId", &TaskCommentInput::origin_id),
        json::field("message", &TaskCommentInput::message),
        json::field("interruptAgent", &TaskCommentInput::interrupt_agent),
        json::defaulted("parentCommentId", &TaskCommentInput::parent_comment_id),
        json::defaulted("repositoryId", &TaskCommentInput::repository_id),
        json::defaulted("relativePath", &TaskCommentInput::relative_path),
        json::defaulted("absolutePath", &TaskCommentInput::absolute_path),
        json::defaulted("lineStart", &TaskCommentInput::line_start),
        json::defaulted("lineEnd", &TaskCommentInput::line_end),
        json::defaulted("columnStart", &TaskCommentInput::column_start),
        json::defaulted("columnEnd", &TaskCommentInput::column_end),
        json::defaulted("selectedText", &TaskCommentInput::selected_text),
        json::defaulted("anchor", &TaskCommentInput::anchor),
        json::defaulted("diffAnchor", &TaskCommentInput::diff_anchor),
    };
  }
};

// An edit of a comment's text.
struct TaskCommentUpdateInput {
  std::string message;

  friend bool operator==(const TaskCommentUpdateInput&, const TaskCommentUpdateInput&) = default;

  static constexpr std::string_view json_name = "TaskCommentUpdateInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("message", &TaskCommentUpdateInput::message)};
  }
};

// One top-level comment posted on several tasks. The array form needs the first three values;
// `interruptAgent` absent is false, null is refused.
struct BulkTaskCommentInput {
  std::vector<std::string> task_ids;
  std::string author;
  std::string message;
  bool interrupt_agent = false;
  std::optional<std::string> origin_type;
  std::optional<std::string> origin_id;

  friend bool operator==(const BulkTaskCommentInput&, const BulkTaskCommentInput&) = default;

  static constexpr std::string_view json_name = "BulkTaskCommentInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("taskIds", &BulkTaskCommentInput::task_ids),
        json::field("author", &BulkTaskCommentInput::author),
        json::field("message", &BulkTaskCommentInput::message),
        json::defaulted("interruptAgent", &BulkTaskCommentInput::interrupt_agent),
        json::defaulted("originType", &BulkTaskCommentInput::origin_type),
        json::defaulted("originId", &BulkTaskCommentInput::origin_id),
    };
  }
};

// Which of a task's comments to mark read.
//
// Careful: none (`commentIds` absent or null) means EVERY comment of the task, while an empty list
// means no comment at all. Unknown keys are skipped like everywhere else, so a misspelt key (say
// `commentId`) reads as none: callers that act on "all" must take it from `selects_all()` and
// treat an empty list as "nothing to do", never as "all".
struct MarkTaskCommentsReadInput {
  std::optional<std::vector<std::string>> comment_ids;

  bool selects_all() const { return !comment_ids.has_value(); }

  friend bool operator==(const MarkTaskCommentsReadInput&, const MarkTaskCommentsReadInput&) = default;

  static constexpr std::string_view json_name = "MarkTaskCommentsReadInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("commentIds", &MarkTaskCommentsReadInput::comment_ids)};
  }
};

// ---- stored columns -----------------------------------------------------------------------------

// The typed anchor of a comment row: the stored `anchor_payload_json` when present (a text that does
// not read fails with the reader's error); else, when the flat columns hold a repository, a path and
// a first line, a "file" anchor made of them (a missing last line taken as the first); else none.
// `row` carries the flat columns; its own `anchor` is ignored.
platform::TextResult<std::optional<TaskCommentAnchor>> task_comment_anchor_from_row(
    const std::optional<std::string>& anchor_payload_json, const TaskComment& row);

// `task_comments.diff_anchor_json`: NULL or white space only is none; a text that does not read
// fails with "Unable to deserialize diff anchor metadata: " and the reader's error.
platform::TextResult<std::optional<TaskDiffCommentAnchor>> read_stored_diff_anchor(
    const std::optional<std::string>& diff_anchor_json);

// `task_browser_sessions.last_selected_anchor_json`: NULL is none; a text that does not read fails
// with "Unable to parse selected browser anchor: " and the reader's error.
platform::TextResult<std::optional<TaskCommentDomAnchor>> read_stored_selected_anchor(
    const std::optional<std::string>& last_selected_anchor_json);

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskCommentFileAnchor);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskCommentDomAnchorOrdinalSegment);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskCommentDomAnchorLocator);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskCommentDomAnchorSnapshot);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskCommentDomAnchor);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskCommentAnchor);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskDiffCommentAnchor);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskComment);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskCommentReceipt);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskCommentDeleteImpact);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::BulkTaskCommentFailure);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::BulkTaskCommentResult);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskCommentFileMentionCandidate);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskCommentInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskCommentUpdateInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::BulkTaskCommentInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::MarkTaskCommentsReadInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskCommentPage);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskCommentFileMentionCandidatePage);
