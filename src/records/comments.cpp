#include "records/comments.hpp"
#include "platform/result.hpp"

#include <utility>

#include "json/record.hpp"

namespace tessellar::records {

TaskCommentDeleteImpact make_task_comment_delete_impact(std::string comment_id, std::string task_id,
                                                        std::int64_t reply_count) {
  TaskCommentDeleteImpact impact;
  impact.comment_id = std::move(comment_id);
  impact.task_id = std::move(task_id);
  impact.reply_count = reply_count;
  impact.cascade_deleted_count = reply_count + 1;
  return impact;
}

platform::TextResult<std::optional<TaskCommentAnchor>> task_comment_anchor_from_row(
    const std::optional<std::string>& anchor_payload_json, const TaskComment& row) {
  if (anchor_payload_json) {
    auto anchor = json::read_text<TaskCommentAnchor>(*anchor_payload_json);
    if (!anchor) return std::unexpected(std::move(anchor.error().message));
    return std::optional<TaskCommentAnchor>(std::move(*anchor));
  }
  if (!row.repository_id || !row.relative_path || !row.line_start) return std::optional<TaskCommentAnchor>();
  TaskCommentFileAnchor file;
  file.repository_id = *row.repository_id;
  file.relative_path = *row.relative_path;
  file.line_start = *row.line_start;
  file.line_end = row.line_end.value_or(*row.line_start);
  file.column_start = row.column_start;
  file.column_end = row.column_end;
  file.selected_text = row.selected_text;
  file.commit_hash = row.anchor_commit_hash;
  file.has_uncommitted_changes = row.anchor_has_uncommitted_changes;
  return std::optional<TaskCommentAnchor>(TaskCommentAnchor{std::move(file)});
}

namespace {
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}
}  // namespace

platform::TextResult<std::optional<TaskDiffCommentAnchor>> read_stored_diff_anchor(
    const std::optional<std::string>& diff_anchor_json) {
  if (!diff_anchor_json || blank(*diff_anchor_json)) return std::optional<TaskDiffCommentAnchor>();
  auto anchor = json::read_text<TaskDiffCommentAnchor>(*diff_anchor_json);
  if (!anchor) return std::unexpected("Unable to deserialize diff anchor metadata: " + anchor.error().message);
  return std::optional<TaskDiffCommentAnchor>(std::move(*anchor));
}

platform::TextResult<std::optional<TaskCommentDomAnchor>> read_stored_selected_anchor(
    const std::optional<std::string>& last_selected_anchor_json) {
  if (!last_selected_anchor_json) return std::optional<TaskCommentDomAnchor>();
  auto anchor = json::read_text<TaskCommentDomAnchor>(*last_selected_anchor_json);
  if (!anchor) return std::unexpected("Unable to parse selected browser anchor: " + anchor.error().message);
  return std::optional<TaskCommentDomAnchor>(std::move(*anchor));
}

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD(tessellar::records::TaskCommentFileAnchor);
TESSELLAR_JSON_RECORD(tessellar::records::TaskCommentDomAnchorOrdinalSegment);
TESSELLAR_JSON_RECORD(tessellar::records::TaskCommentDomAnchorLocator);
TESSELLAR_JSON_RECORD(tessellar::records::TaskCommentDomAnchorSnapshot);
TESSELLAR_JSON_RECORD(tessellar::records::TaskCommentDomAnchor);
TESSELLAR_JSON_RECORD(tessellar::records::TaskCommentAnchor);
TESSELLAR_JSON_RECORD(tessellar::records::TaskDiffCommentAnchor);
TESSELLAR_JSON_RECORD(tessellar::records::TaskComment);
TESSELLAR_JSON_RECORD(tessellar::records::TaskCommentReceipt);
TESSELLAR_JSON_RECORD(tessellar::records::TaskCommentDeleteImpact);
TESSELLAR_JSON_RECORD(tessellar::records::BulkTaskCommentFailure);
TESSELLAR_JSON_RECORD(tessellar::records::BulkTaskCommentResult);
TESSELLAR_JSON_RECORD(tessellar::records::TaskCommentFileMentionCandidate);
TESSELLAR_JSON_RECORD(tessellar::records::TaskCommentInput);
TESSELLAR_JSON_RECORD(tessellar::records::TaskCommentUpdateInput);
TESSELLAR_JSON_RECORD(tessellar::records::BulkTaskCommentInput);
TESSELLAR_JSON_RECORD(tessellar::records::MarkTaskCommentsReadInput);
TESSELLAR_JSON_RECORD(tessellar::records::TaskCommentPage);
TESSELLAR_JSON_RECORD(tessellar::records::TaskCommentFileMentionCandidatePage);
