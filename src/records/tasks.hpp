#pragma once
// Task records: the list row and the full view of a task, the task input (also a schedule's stored
// blueprint), bulk updates, todos and dependencies, attachments, file references and linked
// repositories, the bounded context an agent reads, the task browser window's state and the
// pull-request view. No key of these records is ever left out.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/api.hpp"
#include "json/fields.hpp"
#include "records/comments.hpp"
#include "records/diagnostics.hpp"
#include "records/lanes.hpp"
#include "records/shared.hpp"

namespace tessellar::records {

// ---- task status ---------------------------------------------------------------------------------

// Where a task stands on the board. The stored texts are the enumerators' names (task_status_name).
enum class TaskStatus {
  draft,
  ready,
  in_progress,
  blocked,
  in_review,
  completed,
  canceled,
};

// The stored texts, the JSON names too, in declaration order.
constexpr auto json_enum_names(TaskStatus) {
  return std::array<std::string_view, 7>{"draft",     "ready",     "in_progress", "blocked",
                                         "in_review", "completed", "canceled"};
}

// The stored text of a status.
constexpr std::string_view task_status_name(TaskStatus status) {
  return json_enum_names(status)[static_cast<std::size_t>(status)];
}

// The status a stored text names; none for a text that names no status.
std::optional<TaskStatus> task_status_from_name(std::string_view name);

// A status put into an nlohmann::json (an event payload, say) is its stored text, not its number.
void to_json(nlohmann::json& out, TaskStatus status);

// A finished task holds nothing back: it blocks no other task, counts as no open subtask and keeps no open work.
inline constexpr std::array finished_task_statuses{TaskStatus::completed, TaskStatus::canceled};
// A worker may take a task of these statuses in its current lane.
inline constexpr std::array runnable_task_statuses{TaskStatus::ready, TaskStatus::in_progress};
// A task whose work is under way; stopping it sends it back to ready.
inline constexpr std::array underway_task_statuses{TaskStatus::in_progress, TaskStatus::in_review, TaskStatus::blocked};
// A task an unfinished blocker or subtask turns blocked.
inline constexpr std::array blockable_task_statuses{TaskStatus::ready, TaskStatus::in_progress, TaskStatus::in_review};

template <std::size_t N>
constexpr bool task_status_in(TaskStatus status, const std::array<TaskStatus, N>& statuses) {
  for (auto listed : statuses)
    if (listed == status) return true;
  return false;
}

// ---- task views ---------------------------------------------------------------------------------

// One task as listed. The full view and the agent context extend it with the same keys, so their
// field lists are put together from the pieces below.
struct TaskSummary {
  std::string id;
  std::string project_id;
  std::string number;
  std::string title;
  std::optional<std::string> description;
  std::string type;
  std::vector<std::string> tags;
  TaskStatus status = TaskStatus::draft;
  std::string priority;
  std::optional<std::string> workflow_id;
  std::optional<std::string> current_lane_id;
  std::string assignee_type;
  std::optional<std::string> assignee_id;
  std::optional<std::string> parent_task_id;
  std::int64_t whip_max_attempts = 1;
  bool archived = false;
  std::int64_t comment_count = 0;
  std::int64_t unread_comment_count = 0;
  std::int64_t lane_run_count = 0;
  std::int64_t child_count = 0;
  std::int64_t completed_child_count = 0;
  std::int64_t in_progress_child_count = 0;
  std::int64_t blocked_child_count = 0;
  std::int64_t blocked_by_count = 0;
  std::int64_t blocking_count = 0;
  std::int64_t attachment_count = 0;
  bool dependency_blocked = false;
  std::optional<LaneAssignmentStatus> active_lane_assignment_status;
  bool ready_for_dispatch = false;
  std::string created_at;
  std::string updated_at;
  // The stored status as it stands when it names no task status (written by hand or by another build): the list shows
  // such a task, `status` then holding "draft", so that it can be given a status or deleted. None otherwise.
  std::optional<std::string> unknown_status;

  friend bool operator==(const TaskSummary&, const TaskSummary&) = default;

  static constexpr std::string_view json_name = "TaskSummary";
  static constexpr auto json_fields();
};

namespace detail {

// `id` to `assigneeId`.
template <class R>
constexpr auto task_identity_fields() {
  return json::FieldList{
      json::field("id", &R::id),
      json::field("projectId", &R::project_id),
      json::field("number", &R::number),
      json::field("title", &R::title),
      json::field("description", &R::description),
      json::field("type", &R::type),
      json::field("tags", &R::tags),
      json::field("status", &R::status),
      json::field("priority", &R::priority),
      json::field("workflowId", &R::workflow_id),
      json::field("currentLaneId", &R::current_lane_id),
      json::field("assigneeType", &R::assignee_type),
      json::field("assigneeId", &R::assignee_id),
  };
}

// `parentTaskId` to `readyForDispatch`.
template <class R>
constexpr auto task_state_fields() {
  return json::FieldList{
      json::field("parentTaskId", &R::parent_task_id),
      json::field("whipMaxAttempts", &R::whip_max_attempts),
      json::field("archived", &R::archived),
      json::field("commentCount", &R::comment_count),
      json::field("unreadCommentCount", &R::unread_comment_count),
      json::field("laneRunCount", &R::lane_run_count),
      json::field("childCount", &R::child_count),
      json::field("completedChildCount", &R::completed_child_count),
      json::field("inProgressChildCount", &R::in_progress_child_count),
      json::field("blockedChildCount", &R::blocked_child_count),
      json::field("blockedByCount", &R::blocked_by_count),
      json::field("blockingCount", &R::blocking_count),
      json::field("attachmentCount", &R::attachment_count),
      json::field("dependencyBlocked", &R::dependency_blocked),
      json::field("activeLaneAssignmentStatus", &R::active_lane_assignment_status),
      json::field("readyForDispatch", &R::ready_for_dispatch),
  };
}

template <class R>
constexpr auto task_time_fields() {
  return json::FieldList{
      json::field("createdAt", &R::created_at),
      json::field("updatedAt", &R::updated_at),
  };
}

// `repositoryId` and `repositoryIds`, which the full view and the agent context put after `assigneeId`.
template <class R>
constexpr auto task_repository_fields() {
  return json::FieldList{
      json::field("repositoryId", &R::repository_id),
      json::field("repositoryIds", &R::repository_ids),
  };
}

}  // namespace detail

constexpr auto TaskSummary::json_fields() {
  return json::concat(detail::task_identity_fields<TaskSummary>(), detail::task_state_fields<TaskSummary>(),
                      detail::task_time_fields<TaskSummary>(),
                      json::FieldList{json::defaulted("unknownStatus", &TaskSummary::unknown_status).omit_when_none()});
}

// ---- todos and dependencies ---------------------------------------------------------------------

struct TaskTodo {
  std::string id;
  std::string task_id;
  std::string lane_id;
  std::string description;
  bool completed = false;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const TaskTodo&, const TaskTodo&) = default;

  static constexpr std::string_view json_name = "TaskTodo";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &TaskTodo::id),
        json::field("taskId", &TaskTodo::task_id),
        json::field("laneId", &TaskTodo::lane_id),
        json::field("description", &TaskTodo::description),
        json::field("completed", &TaskTodo::completed),
        json::field("createdAt", &TaskTodo::created_at),
        json::field("updatedAt", &TaskTodo::updated_at),
    };
  }
};

// Create a todo. An absent lane is the task service's rule.
struct TaskTodoInput {
  std::string description;
  std::optional<std::string> lane_id;

  friend bool operator==(const TaskTodoInput&, const TaskTodoInput&) = default;

  static constexpr std::string_view json_name = "TaskTodoInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::defaulted("laneId", &TaskTodoInput::lane_id),
        json::field("description", &TaskTodoInput::description),
    };
  }
};

// Holds the blocked task back until the blocker is finished.
struct TaskDependency {
  std::string id;
  std::string blocker_task_id;
  std::string blocked_task_id;
  TaskSummary blocker;
  TaskSummary blocked;
  std::string created_at;

  friend bool operator==(const TaskDependency&, const TaskDependency&) = default;

  static constexpr std::string_view json_name = "TaskDependency";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &TaskDependency::id),
        json::field("blockerTaskId", &TaskDependency::blocker_task_id),
        json::field("blockedTaskId", &TaskDependency::blocked_task_id),
        json::field("blocker", &TaskDependency::blocker),
        json::field("blocked", &TaskDependency::blocked),
        json::field("createdAt", &TaskDependency::created_at),
    };
  }
};

// ---- attachments, file references and repositories ----------------------------------------------

// One attached file with its previews (see the limits below).
struct TaskAttachment {
  // `previewText` is given for "text/*" and "application/json" files of at most this many bytes.
  static constexpr std::int64_t preview_text_max_bytes = 65'536;
  // `imageDataUrl` is given for "image/*" files of at most this many bytes.
  static constexpr std::int64_t image_data_url_max_bytes = 524'288;

  std::string id;
  std::string task_id;
  std::string file_name;
  std::string media_type;
  std::int64_t byte_size = 0;
  std::string stored_path;
  std::optional<std::string> caption;
  std::optional<std::string> preview_text;
  std::optional<std::string> image_data_url;
  std::string created_at;

  friend bool operator==(const TaskAttachment&, const TaskAttachment&) = default;

  static constexpr std::string_view json_name = "TaskAttachment";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &TaskAttachment::id),
        json::field("taskId", &TaskAttachment::task_id),
        json::field("fileName", &TaskAttachment::file_name),
        json::field("mediaType", &TaskAttachment::media_type),
        json::field("byteSize", &TaskAttachment::byte_size),
        json::field("storedPath", &TaskAttachment::stored_path),
        json::field("caption", &TaskAttachment::caption),
        json::field("previewText", &TaskAttachment::preview_text),
        json::field("imageDataUrl", &TaskAttachment::image_data_url),
        json::field("createdAt", &TaskAttachment::created_at),
    };
  }
};

// The same attachment without previews.
struct TaskAttachmentManifest {
  std::string id;
  std::string task_id;
  std::string file_name;
  std::string media_type;
  std::int64_t byte_size = 0;
  std::string stored_path;
  std::optional<std::string> caption;
  std::string created_at;

  friend bool operator==(const TaskAttachmentManifest&, const TaskAttachmentManifest&) = default;

  static constexpr std::string_view json_name = "TaskAttachmentManifest";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &TaskAttachmentManifest::id),
        json::field("taskId", &TaskAttachmentManifest::task_id),
        json::field("fileName", &TaskAttachmentManifest::file_name),
        json::field("mediaType", &TaskAttachmentManifest::media_type),
        json::field("byteSize", &TaskAttachmentManifest::byte_size),
        json::field("storedPath", &TaskAttachmentManifest::stored_path),
        json::field("caption", &TaskAttachmentManifest::caption),
        json::field("createdAt", &TaskAttachmentManifest::created_at),
    };
  }
};

TaskAttachmentManifest attachment_manifest(const TaskAttachment& attachment);

// An attachment's stored bytes for display, in standard Base64 with padding.
struct TaskAttachmentContentPayload {
  std::string file_name;
  std::string media_type;
  std::string base64_data;

  friend bool operator==(const TaskAttachmentContentPayload&, const TaskAttachmentContentPayload&) = default;

  static constexpr std::string_view json_name = "TaskAttachmentContentPayload";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("fileName", &TaskAttachmentContentPayload::file_name),
        json::field("mediaType", &TaskAttachmentContentPayload::media_type),
        json::field("base64Data", &TaskAttachmentContentPayload::base64_data),
    };
  }
};

// Upload an attachment. `base64Data` stays undecoded; the attachment service decodes it. `caption`
// has no default, so the array form needs all four values.
struct TaskAttachmentInput {
  std::string file_name;
  std::string media_type;
  std::string base64_data;
  std::optional<std::string> caption;

  friend bool operator==(const TaskAttachmentInput&, const TaskAttachmentInput&) = default;

  static constexpr std::string_view json_name = "TaskAttachmentInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("fileName", &TaskAttachmentInput::file_name),
        json::field("mediaType", &TaskAttachmentInput::media_type),
        json::field("base64Data", &TaskAttachmentInput::base64_data),
        json::field("caption", &TaskAttachmentInput::caption),
    };
  }
};

struct TaskFileReference {
  std::string id;
  std::string task_id;
  std::string repository_id;
  std::string repository_name;
  std::string repository_slug;
  std::string relative_path;
  std::optional<std::string> absolute_path;
  bool exists = false;
  bool is_default = false;
  std::string created_at;

  friend bool operator==(const TaskFileReference&, const TaskFileReference&) = default;

  static constexpr std::string_view json_name = "TaskFileReference";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &TaskFileReference::id),
        json::field("taskId", &TaskFileReference::task_id),
        json::field("repositoryId", &TaskFileReference::repository_id),
        json::field("repositoryName", &TaskFileReference::repository_name),
        json::field("repositorySlug", &TaskFileReference::repository_slug),
        json::field("relativePath", &TaskFileReference::relative_path),
        json::field("absolutePath", &TaskFileReference::absolute_path),
        json::field("exists", &TaskFileReference::exists),
        json::field("isDefault", &TaskFileReference::is_default),
        json::field("createdAt", &TaskFileReference::created_at),
    };
  }
};

struct TaskFileReferenceInput {
  std::string repository_id;
  std::string relative_path;

  friend bool operator==(const TaskFileReferenceInput&, const TaskFileReferenceInput&) = default;

  static constexpr std::string_view json_name = "TaskFileReferenceInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("repositoryId", &TaskFileReferenceInput::repository_id),
        json::field("relativePath", &TaskFileReferenceInput::relative_path),
    };
  }
};

// A repository linked to a task, with the paths a worker uses.
struct TaskRepository {
  std::string task_id;
  std::string repository_id;
  std::string repository_name;
  std::string repository_slug;
  std::optional<std::string> managed_repository_path;
  std::optional<std::string> default_branch;
  std::optional<std::string> source_path;
  std::optional<std::string> source_kind;
  std::optional<std::string> task_worktree_path;
  std::string created_at;

  friend bool operator==(const TaskRepository&, const TaskRepository&) = default;

  static constexpr std::string_view json_name = "TaskRepository";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("taskId", &TaskRepository::task_id),
        json::field("repositoryId", &TaskRepository::repository_id),
        json::field("repositoryName", &TaskRepository::repository_name),
        json::field("repositorySlug", &TaskRepository::repository_slug),
        json::field("managedRepositoryPath", &TaskRepository::managed_repository_path),
        json::field("defaultBranch", &TaskRepository::default_branch),
        json::field("sourcePath", &TaskRepository::source_path),
        json::field("sourceKind", &TaskRepository::source_kind),
        json::field("taskWorktreePath", &TaskRepository::task_worktree_path),
        json::field("createdAt", &TaskRepository::created_at),
    };
  }
};

// ---- the full view ------------------------------------------------------------------------------

// Every key of `TaskSummary` in the same order, the repository keys after `assigneeId` and the
// nested collections after `readyForDispatch`.
struct TaskDetail : TaskSummary {
  std::optional<std::string> repository_id;
  std::vector<std::string> repository_ids;
  std::optional<TaskSummary> parent;
  std::vector<TaskSummary> lineage;
  std::vector<TaskSummary> children;
  std::vector<TaskDependency> blocked_by;
  std::vector<TaskDependency> blocking;
  std::vector<TaskAttachment> attachments;
  std::vector<TaskRepository> task_repositories;
  std::vector<TaskFileReference> file_references;
  std::vector<TaskComment> comments;
  std::vector<TaskTodo> todos;
  std::vector<TaskLaneRun> lane_runs;
  std::vector<TaskLaneSummary> lane_summaries;
  std::vector<DomainEvent> domain_events;
  std::optional<TaskLaneAssignment> active_lane_assignment;

  friend bool operator==(const TaskDetail&, const TaskDetail&) = default;

  static constexpr std::string_view json_name = "TaskDetail";
  static constexpr auto json_fields() {
    return json::concat(
        detail::task_identity_fields<TaskDetail>(), detail::task_repository_fields<TaskDetail>(),
        detail::task_state_fields<TaskDetail>(),
        json::FieldList{
            json::field("parent", &TaskDetail::parent),
            json::field("lineage", &TaskDetail::lineage),
            json::field("children", &TaskDetail::children),
            json::field("blockedBy", &TaskDetail::blocked_by),
            json::field("blocking", &TaskDetail::blocking),
            json::field("attachments", &TaskDetail::attachments),
            json::field("taskRepositories", &TaskDetail::task_repositories),
            json::field("fileReferences", &TaskDetail::file_references),
            json::field("comments", &TaskDetail::comments),
            json::field("todos", &TaskDetail::todos),
            json::field("laneRuns", &TaskDetail::lane_runs),
            json::field("laneSummaries", &TaskDetail::lane_summaries),
            json::field("domainEvents", &TaskDetail::domain_events),
            json::field("activeLaneAssignment", &TaskDetail::active_lane_assignment),
        },
        detail::task_time_fields<TaskDetail>(),
        json::FieldList{json::defaulted("unknownStatus", &TaskDetail::unknown_status).omit_when_none()});
  }
};

// ---- task input and bulk update -----------------------------------------------------------------

// Create or update a task; also stored as a schedule's blueprint. Written, every key is present.
struct TaskUpsertInput {
  std::string title;
  std::optional<std::string> description;
  std::string type;
  std::vector<std::string> tags;
  std::string status;
  std::string priority;
  std::optional<std::string> workflow_id;
  std::optional<std::string> current_lane_id;
  std::string assignee_type;
  std::optional<std::string> assignee_id;
  std::optional<std::string> repository_id;
  std::vector<std::string> repository_ids;
  std::optional<std::string> parent_task_id;
  std::optional<std::int64_t> whip_max_attempts;
  std::optional<bool> archived;

  friend bool operator==(const TaskUpsertInput&, const TaskUpsertInput&) = default;

  static constexpr std::string_view json_name = "TaskUpsertInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("title", &TaskUpsertInput::title),
        json::field("description", &TaskUpsertInput::description),
        json::field("type", &TaskUpsertInput::type),
        json::defaulted("tags", &TaskUpsertInput::tags),
        json::field("status", &TaskUpsertInput::status),
        json::field("priority", &TaskUpsertInput::priority),
        json::field("workflowId", &TaskUpsertInput::workflow_id),
        json::field("currentLaneId", &TaskUpsertInput::current_lane_id),
        json::field("assigneeType", &TaskUpsertInput::assignee_type),
        json::field("assigneeId", &TaskUpsertInput::assignee_id),
        json::field("repositoryId", &TaskUpsertInput::repository_id),
        json::defaulted("repositoryIds", &TaskUpsertInput::repository_ids),
        json::field("parentTaskId", &TaskUpsertInput::parent_task_id),
        json::field("whipMaxAttempts", &TaskUpsertInput::whip_max_attempts),
        json::field("archived", &TaskUpsertInput::archived),
    };
  }
};

// The fields a bulk update sets; none leaves a field as it is, and absent and null read alike. An
// empty `tags` list is a value (clear every tag), not none.
//
// There is no explicit clear: the one field a bulk caller ever needs emptied is `assigneeId`, and
// the bulk update empties it itself whenever the patch moves the tasks to a "user" or "unassigned"
// assignee (the only assignee types that take no id). A null `assigneeId` must keep meaning "leave
// it", or a patch such as {"assigneeType":"agent","assigneeId":null} would stop keeping the agent.
struct BulkTaskUpdatePatchInput {
  std::optional<std::string> status;
  std::optional<std::string> priority;
  std::optional<bool> archived;
  std::optional<std::string> assignee_type;
  std::optional<std::string> assignee_id;
  std::optional<std::vector<std::string>> tags;

  // False for a patch that sets nothing (the task service refuses it).
  bool sets_any_field() const { return status || priority || archived || assignee_type || assignee_id || tags; }

  friend bool operator==(const BulkTaskUpdatePatchInput&, const BulkTaskUpdatePatchInput&) = default;

  static constexpr std::string_view json_name = "BulkTaskUpdatePatchInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::defaulted("status", &BulkTaskUpdatePatchInput::status),
        json::defaulted("priority", &BulkTaskUpdatePatchInput::priority),
        json::defaulted("archived", &BulkTaskUpdatePatchInput::archived),
        json::defaulted("assigneeType", &BulkTaskUpdatePatchInput::assignee_type),
        json::defaulted("assigneeId", &BulkTaskUpdatePatchInput::assignee_id),
        json::defaulted("tags", &BulkTaskUpdatePatchInput::tags),
    };
  }
};

struct BulkTaskUpdateInput {
  std::vector<std::string> task_ids;
  BulkTaskUpdatePatchInput input;

  friend bool operator==(const BulkTaskUpdateInput&, const BulkTaskUpdateInput&) = default;

  static constexpr std::string_view json_name = "BulkTaskUpdateInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("taskIds", &BulkTaskUpdateInput::task_ids),
        json::field("input", &BulkTaskUpdateInput::input),
    };
  }
};

struct BulkTaskUpdateResult {
  std::vector<std::string> task_ids;
  std::int64_t updated_count = 0;
  std::vector<TaskDetail> tasks;

  friend bool operator==(const BulkTaskUpdateResult&, const BulkTaskUpdateResult&) = default;

  static constexpr std::string_view json_name = "BulkTaskUpdateResult";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("taskIds", &BulkTaskUpdateResult::task_ids),
        json::field("updatedCount", &BulkTaskUpdateResult::updated_count),
        json::field("tasks", &BulkTaskUpdateResult::tasks),
    };
  }
};

// ---- agent task context -------------------------------------------------------------------------

// How much of each cut collection an agent's task context holds; the counts describe the whole
// collection. The limits stand beside their keys.
struct AgentTaskContextBounds {
  static constexpr std::int64_t comments_limit = 8;
  static constexpr std::int64_t attachments_limit = 10;
  static constexpr std::int64_t file_references_limit = 20;
  static constexpr std::int64_t children_limit = 25;
  static constexpr std::int64_t blocked_by_limit = 25;
  static constexpr std::int64_t blocking_limit = 25;
  static constexpr std::int64_t todos_limit = 25;
  static constexpr std::int64_t lane_runs_limit = 10;

  BoundedCollectionInfo comments;
  BoundedCollectionInfo attachments;
  BoundedCollectionInfo file_references;
  BoundedCollectionInfo children;
  BoundedCollectionInfo blocked_by;
  BoundedCollectionInfo blocking;
  BoundedCollectionInfo todos;
  BoundedCollectionInfo lane_runs;

  friend bool operator==(const AgentTaskContextBounds&, const AgentTaskContextBounds&) = default;

  static constexpr std::string_view json_name = "AgentTaskContextBounds";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("comments", &AgentTaskContextBounds::comments),
        json::field("attachments", &AgentTaskContextBounds::attachments),
        json::field("fileReferences", &AgentTaskContextBounds::file_references),
        json::field("children", &AgentTaskContextBounds::children),
        json::field("blockedBy", &AgentTaskContextBounds::blocked_by),
        json::field("blocking", &AgentTaskContextBounds::blocking),
        json::field("todos", &AgentTaskContextBounds::todos),
        json::field("laneRuns", &AgentTaskContextBounds::lane_runs),
    };
  }
};

// What an agent reads about its task: the keys of `TaskDetail` except `domainEvents`, with the
// attachments as manifests, then `contextBounded`, `bounds` and `additionalDataHints`.
struct AgentTaskContext : TaskSummary {
  std::optional<std::string> repository_id;
  std::vector<std::string> repository_ids;
  std::optional<TaskSummary> parent;
  std::vector<TaskSummary> lineage;
  std::vector<TaskSummary> children;
  std::vector<TaskDependency> blocked_by;
  std::vector<TaskDependency> blocking;
  std::vector<TaskAttachmentManifest> attachments;
  std::vector<TaskRepository> task_repositories;
  std::vector<TaskFileReference> file_references;
  std::vector<TaskComment> comments;
  std::vector<TaskTodo> todos;
  std::vector<TaskLaneRun> lane_runs;
  std::vector<TaskLaneSummary> lane_summaries;
  std::optional<TaskLaneAssignment> active_lane_assignment;
  bool context_bounded = true;
  AgentTaskContextBounds bounds;
  std::vector<std::string> additional_data_hints;

  friend bool operator==(const AgentTaskContext&, const AgentTaskContext&) = default;

  static constexpr std::string_view json_name = "AgentTaskContext";
  static constexpr auto json_fields() {
    return json::concat(detail::task_identity_fields<AgentTaskContext>(),
                        detail::task_repository_fields<AgentTaskContext>(),
                        detail::task_state_fields<AgentTaskContext>(),
                        json::FieldList{
                            json::field("parent", &AgentTaskContext::parent),
                            json::field("lineage", &AgentTaskContext::lineage),
                            json::field("children", &AgentTaskContext::children),
                            json::field("blockedBy", &AgentTaskContext::blocked_by),
                            json::field("blocking", &AgentTaskContext::blocking),
                            json::field("attachments", &AgentTaskContext::attachments),
                            json::field("taskRepositories", &AgentTaskContext::task_repositories),
                            json::field("fileReferences", &AgentTaskContext::file_references),
                            json::field("comments", &AgentTaskContext::comments),
                            json::field("todos", &AgentTaskContext::todos),
                            json::field("laneRuns", &AgentTaskContext::lane_runs),
                            json::field("laneSummaries", &AgentTaskContext::lane_summaries),
                            json::field("activeLaneAssignment", &AgentTaskContext::active_lane_assignment),
                        },
                        detail::task_time_fields<AgentTaskContext>(),
                        json::FieldList{
                            json::field("contextBounded", &AgentTaskContext::context_bounded),
                            json::field("bounds", &AgentTaskContext::bounds),
                            json::field("additionalDataHints", &AgentTaskContext::additional_data_hints),
                        });
  }
};

// ---- task browser -------------------------------------------------------------------------------

// The state of a browser window that shows a page for a task.
struct TaskBrowserSession {
  std::string id;
  std::string task_id;
  std::string window_label;
  std::optional<std::string> current_url;
  std::optional<std::string> page_title;
  bool inspect_mode = false;
  std::int64_t dom_revision = 0;
  std::optional<std::string> last_mutation_at;
  std::optional<std::string> last_ready_state;
  std::optional<TaskCommentDomAnchor> last_selected_anchor;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const TaskBrowserSession&, const TaskBrowserSession&) = default;

  static constexpr std::string_view json_name = "TaskBrowserSession";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &TaskBrowserSession::id),
        json::field("taskId", &TaskBrowserSession::task_id),
        json::field("windowLabel", &TaskBrowserSession::window_label),
        json::field("currentUrl", &TaskBrowserSession::current_url),
        json::field("pageTitle", &TaskBrowserSession::page_title),
        json::field("inspectMode", &TaskBrowserSession::inspect_mode),
        json::field("domRevision", &TaskBrowserSession::dom_revision),
        json::field("lastMutationAt", &TaskBrowserSession::last_mutation_at),
        json::field("lastReadyState", &TaskBrowserSession::last_ready_state),
        json::field("lastSelectedAnchor", &TaskBrowserSession::last_selected_anchor),
        json::field("createdAt", &TaskBrowserSession::created_at),
        json::field("updatedAt", &TaskBrowserSession::updated_at),
    };
  }
};

// ---- pull-request view (computed from git, never stored) ----------------------------------------

struct TaskPullRequestFile {
  std::string repository_id;
  std::string repository_name;
  std::string repository_slug;
  std::string change_type;
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  std::string display_path;
  std::string origin;
  std::int64_t additions = 0;
  std::int64_t deletions = 0;
  bool is_binary = false;
  std::optional<std::string> patch;
  // Why the patch is left out when it is (the file is too large to show), for the reader.
  std::optional<std::string> patch_omitted_reason;

  friend bool operator==(const TaskPullRequestFile&, const TaskPullRequestFile&) = default;

  static constexpr std::string_view json_name = "TaskPullRequestFile";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("repositoryId", &TaskPullRequestFile::repository_id),
        json::field("repositoryName", &TaskPullRequestFile::repository_name),
        json::field("repositorySlug", &TaskPullRequestFile::repository_slug),
        json::field("changeType", &TaskPullRequestFile::change_type),
        json::field("oldPath", &TaskPullRequestFile::old_path),
        json::field("newPath", &TaskPullRequestFile::new_path),
        json::field("displayPath", &TaskPullRequestFile::display_path),
        json::field("origin", &TaskPullRequestFile::origin),
        json::field("additions", &TaskPullRequestFile::additions),
        json::field("deletions", &TaskPullRequestFile::deletions),
        json::field("isBinary", &TaskPullRequestFile::is_binary),
        json::field("patch", &TaskPullRequestFile::patch),
        json::field("patchOmittedReason", &TaskPullRequestFile::patch_omitted_reason),
    };
  }
};

// A setting of the repository's own git configuration that names a program to start, which the review ran with
// disabled: what an agent may have planted there, shown as part of what it changed.
struct TaskPullRequestGitSetting {
  std::string file;
  std::string key;
  std::string value;

  friend bool operator==(const TaskPullRequestGitSetting&, const TaskPullRequestGitSetting&) = default;

  static constexpr std::string_view json_name = "TaskPullRequestGitSetting";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("file", &TaskPullRequestGitSetting::file),
        json::field("key", &TaskPullRequestGitSetting::key),
        json::field("value", &TaskPullRequestGitSetting::value),
    };
  }
};

struct TaskPullRequestRepository {
  std::string repository_id;
  std::string repository_name;
  std::string repository_slug;
  std::string status;
  std::optional<std::string> review_root_path;
  std::optional<std::string> review_root_kind;
  std::optional<std::string> unavailable_reason;
  std::optional<std::string> default_branch;
  std::optional<std::string> base_commit_hash;
  std::optional<std::string> head_commit_hash;
  bool worktree_only = false;
  bool has_uncommitted_changes = false;
  std::int64_t committed_file_count = 0;
  std::int64_t uncommitted_file_count = 0;
  std::int64_t mixed_file_count = 0;
  std::vector<TaskPullRequestFile> files;
  std::vector<TaskPullRequestGitSetting> planted_git_settings;

  friend bool operator==(const TaskPullRequestRepository&, const TaskPullRequestRepository&) = default;

  static constexpr std::string_view json_name = "TaskPullRequestRepository";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("repositoryId", &TaskPullRequestRepository::repository_id),
        json::field("repositoryName", &TaskPullRequestRepository::repository_name),
        json::field("repositorySlug", &TaskPullRequestRepository::repository_slug),
        json::field("status", &TaskPullRequestRepository::status),
        json::field("reviewRootPath", &TaskPullRequestRepository::review_root_path),
        json::field("reviewRootKind", &TaskPullRequestRepository::review_root_kind),
        json::field("unavailableReason", &TaskPullRequestRepository::unavailable_reason),
        json::field("defaultBranch", &TaskPullRequestRepository::default_branch),
        json::field("baseCommitHash", &TaskPullRequestRepository::base_commit_hash),
        json::field("headCommitHash", &TaskPullRequestRepository::head_commit_hash),
        json::field("worktreeOnly", &TaskPullRequestRepository::worktree_only),
        json::field("hasUncommittedChanges", &TaskPullRequestRepository::has_uncommitted_changes),
        json::field("committedFileCount", &TaskPullRequestRepository::committed_file_count),
        json::field("uncommittedFileCount", &TaskPullRequestRepository::uncommitted_file_count),
        json::field("mixedFileCount", &TaskPullRequestRepository::mixed_file_count),
        json::field("files", &TaskPullRequestRepository::files),
        json::field("plantedGitSettings", &TaskPullRequestRepository::planted_git_settings),
    };
  }
};

struct TaskPullRequestDetail {
  std::string task_id;
  std::string generated_at;
  std::vector<TaskPullRequestRepository> repositories;

  friend bool operator==(const TaskPullRequestDetail&, const TaskPullRequestDetail&) = default;

  // Room enough for the detail's JSON text as a rule (its patches twice over, for their escapes, and the rest of each
  // file): a text of tens of megabytes written into room reserved at once is never copied to grow, and the pages of
  // the room it does not fill are never touched.
  std::size_t json_size_hint() const {
    std::size_t bytes = 4096;
    for (const auto& repository : repositories)
      for (const auto& file : repository.files) bytes += 2 * (file.patch ? file.patch->size() : 0) + 1024;
    return bytes;
  }
  // The detail's JSON text as json::write_text writes it, appended to `out`, each file freed once it is written, so
  // that the files' texts are not held twice over, in the rows and in the answer. The detail is left without
  // repositories.
  void write_json_releasing(std::string& out);

  static constexpr std::string_view json_name = "TaskPullRequestDetail";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("taskId", &TaskPullRequestDetail::task_id),
        json::field("generatedAt", &TaskPullRequestDetail::generated_at),
        json::field("repositories", &TaskPullRequestDetail::repositories),
    };
  }
};

// ---- tool bridge pages (JSON forms instantiated with this group) --------------------------------

using TaskSummaryPage = ToolPagedResult<TaskSummary>;
using TaskTodoPage = ToolPagedResult<TaskTodo>;
using TaskAttachmentManifestPage = ToolPagedResult<TaskAttachmentManifest>;
using TaskFileReferencePage = ToolPagedResult<TaskFileReference>;
using TaskRepositoryPage = ToolPagedResult<TaskRepository>;

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskTodo);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskTodoInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskDependency);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskAttachment);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskAttachmentManifest);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskAttachmentContentPayload);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskAttachmentInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskFileReference);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskFileReferenceInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskRepository);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskDetail);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskUpsertInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::BulkTaskUpdatePatchInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::BulkTaskUpdateInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::BulkTaskUpdateResult);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::AgentTaskContextBounds);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::AgentTaskContext);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskBrowserSession);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskPullRequestFile);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskPullRequestRepository);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskPullRequestDetail);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskSummaryPage);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskTodoPage);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskAttachmentManifestPage);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskFileReferencePage);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskRepositoryPage);
