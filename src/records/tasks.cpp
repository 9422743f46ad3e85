#include "records/tasks.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace tessellar::records {

std::optional<TaskStatus> task_status_from_name(std::string_view name) {
  constexpr auto names = json_enum_names(TaskStatus{});
  const auto found = std::ranges::find(names, name);
  if (found == names.end()) return std::nullopt;
  return static_cast<TaskStatus>(found - names.begin());
}

void to_json(nlohmann::json& out, TaskStatus status) {
  out = task_status_name(status);
}

TaskAttachmentManifest attachment_manifest(const TaskAttachment& attachment) {
  return {attachment.id,        attachment.task_id,     attachment.file_name, attachment.media_type,
          attachment.byte_size, attachment.stored_path, attachment.caption,   attachment.created_at};
}

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD(tessellar::records::TaskSummary);
TESSELLAR_JSON_RECORD(tessellar::records::TaskTodo);
TESSELLAR_JSON_RECORD(tessellar::records::TaskTodoInput);
TESSELLAR_JSON_RECORD(tessellar::records::TaskDependency);
TESSELLAR_JSON_RECORD(tessellar::records::TaskAttachment);
TESSELLAR_JSON_RECORD(tessellar::records::TaskAttachmentManifest);
TESSELLAR_JSON_RECORD(tessellar::records::TaskAttachmentContentPayload);
TESSELLAR_JSON_RECORD(tessellar::records::TaskAttachmentInput);
TESSELLAR_JSON_RECORD(tessellar::records::TaskFileReference);
TESSELLAR_JSON_RECORD(tessellar::records::TaskFileReferenceInput);
TESSELLAR_JSON_RECORD(tessellar::records::TaskRepository);
TESSELLAR_JSON_RECORD(tessellar::records::TaskDetail);
TESSELLAR_JSON_RECORD(tessellar::records::TaskUpsertInput);
TESSELLAR_JSON_RECORD(tessellar::records::BulkTaskUpdatePatchInput);
TESSELLAR_JSON_RECORD(tessellar::records::BulkTaskUpdateInput);
TESSELLAR_JSON_RECORD(tessellar::records::BulkTaskUpdateResult);
TESSELLAR_JSON_RECORD(tessellar::records::AgentTaskContextBounds);
TESSELLAR_JSON_RECORD(tessellar::records::AgentTaskContext);
TESSELLAR_JSON_RECORD(tessellar::records::TaskBrowserSession);
TESSELLAR_JSON_RECORD(tessellar::records::TaskPullRequestFile);
TESSELLAR_JSON_RECORD(tessellar::records::TaskPullRequestGitSetting);
TESSELLAR_JSON_RECORD(tessellar::records::TaskPullRequestRepository);
TESSELLAR_JSON_RECORD(tessellar::records::TaskPullRequestDetail);
TESSELLAR_JSON_RECORD(tessellar::records::TaskSummaryPage);
TESSELLAR_JSON_RECORD(tessellar::records::TaskTodoPage);
TESSELLAR_JSON_RECORD(tessellar::records::TaskAttachmentManifestPage);
TESSELLAR_JSON_RECORD(tessellar::records::TaskFileReferencePage);
TESSELLAR_JSON_RECORD(tessellar::records::TaskRepositoryPage);
