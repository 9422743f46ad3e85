#pragma once
// The command bodies of task records, todos, attachments, dependencies, file references, repositories and the
// pull-request view, shared by the desktop and remote doors. Each opens its own connection; a changing one writes,
// after the service has stored the change, its app log line, its audit line, its domain event and its change event,
// and asks the dispatcher to look when a task may have become ready. A step after the store that fails is logged and
// the command still answers with what it stored (see report_follow_on_failure). No body checks a permission: the
// door does.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/tasks.hpp"
#include "tasks/task_command_frame.hpp"

namespace tessellar::tasks {
struct TaskAttachmentUpload;
}

namespace tessellar::tasks::commands {

// ---- task records

// An empty list when no project is named and there is no default one.
Result<std::vector<records::TaskSummary>> list_tasks(
    const core::AppHandle& app, const std::optional<std::string>& project_id, std::optional<bool> include_archived,
    const std::optional<std::vector<std::string>>& tags, const std::optional<std::string>& tag_match,
    const std::optional<std::string>& sort_by, const std::optional<std::string>& sort_direction);
Result<records::TaskDetail> get_task_context(const std::string& task_id);
// `actor` is named in the audit line only.
Result<records::TaskDetail> create_task(const core::AppHandle& app, const std::optional<std::string>& project_id,
                                        const records::TaskUpsertInput& input, const AuditActor& actor = std::nullopt);
// `working_session`: the session of the worker that calls from inside its running turn (the tool bridge passes it).
// The parent the new child blocks keeps a lane running on that session until the run ends, so the worker that
// splits its own task goes on working.
Result<records::TaskDetail> create_subtask(const core::AppHandle& app, const std::string& parent_task_id,
                                           const records::TaskUpsertInput& input,
                                           const AuditActor& actor = std::nullopt,
                                           const std::optional<std::string>& working_session = std::nullopt);
Result<records::TaskDetail> update_task(const core::AppHandle& app, const std::string& task_id,
                                        const records::TaskUpsertInput& input, const AuditActor& actor = std::nullopt);
Result<records::BulkTaskUpdateResult> bulk_update_tasks(const core::AppHandle& app,
                                                        const records::BulkTaskUpdateInput& input,
                                                        const AuditActor& actor = std::nullopt);
// The task as it was before deletion.
Result<records::TaskDetail> delete_task(const core::AppHandle& app, const std::string& task_id);

struct TaskUpdateFollowUp {
  std::vector<std::string> refresh_ids;
  std::vector<std::string> failures;  // steps that failed, each "<step>: <error>"
};
// What an update means beyond its rows: the refresh ids (each task, the tasks it blocks, its parent chain, and a
// former parent's chain), the lane runtime of tasks that became blocked (the tasks it changed are read again in
// `updated`), one "task.updated" domain event per task, the change event and the dispatcher check. Never fails: a
// failed step is skipped, listed and logged.
TaskUpdateFollowUp apply_task_update_side_effects(const core::AppHandle& app, const core::sqlite::Connection& db,
                                                  std::vector<records::TaskDetail>& updated,
                                                  const std::vector<records::TaskDetail>& previous);
// The same for the tool bridge before an application handle is attached: only the refresh ids and the domain events.
TaskUpdateFollowUp record_task_update_events(const core::sqlite::Connection& db,
                                             const std::vector<records::TaskDetail>& updated,
                                             const std::vector<records::TaskDetail>& previous);

// ---- todos

Result<records::TaskTodo> add_task_todo(const core::AppHandle& app, const std::string& task_id,
                                        const records::TaskTodoInput& input);
Result<std::vector<records::TaskTodo>> list_task_todos(const std::string& task_id);
// Every lane's open todos when no lane is named.
Result<std::vector<records::TaskTodo>> list_unfinished_task_todos(const std::string& task_id,
                                                                  const std::optional<std::string>& lane_id);
Result<records::TaskTodo> mark_task_todo_finished(const core::AppHandle& app, const std::string& todo_id);
Result<records::TaskTodo> mark_task_todo_unfinished(const core::AppHandle& app, const std::string& todo_id);
Result<records::TaskTodo> delete_task_todo(const core::AppHandle& app, const std::string& todo_id);

// ---- attachments (at most max_task_attachment_bytes each)

Result<records::TaskAttachment> add_task_attachment(const core::AppHandle& app, const std::string& task_id,
                                                    const records::TaskAttachmentInput& input);
Result<records::TaskAttachment> add_task_attachment_bytes(const core::AppHandle& app, const std::string& task_id,
                                                          const TaskAttachmentUpload& upload);
// With their previews, oldest first.
Result<std::vector<records::TaskAttachment>> list_task_attachments(const std::string& task_id);
Result<records::TaskAttachment> remove_task_attachment(const core::AppHandle& app, const std::string& attachment_id);
Result<records::TaskAttachmentContentPayload> get_task_attachment_content(const std::string& attachment_id);

// Writes the attachment to a path on this machine, so only the desktop door calls it: no remote route or bridge tool
// may hand it a destination. Without a destination the shell's save-file dialog asks the operator; none when
// they cancel.
Result<std::optional<std::string>> download_task_attachment(core::AppState& state, const std::string& attachment_id,
                                                            const std::optional<std::string>& destination_path);
// The desktop shell's save-file dialog, in the state's services: the chosen path, none when cancelled. A shell without
// one (this build's) fails a download without a destination.
class SaveFileChooser {
 public:
  virtual ~SaveFileChooser() = default;
  virtual Result<std::optional<std::string>> choose_save_path(const std::string& proposed_file_name) = 0;
};

// ---- dependencies, file references, repositories, the pull-request view

Result<records::TaskDependency> add_task_dependency(const core::AppHandle& app, const std::string& blocker_task_id,
                                                    const std::string& blocked_task_id);
Result<records::TaskDependency> remove_task_dependency(const core::AppHandle& app, const std::string& dependency_id);
Result<records::TaskFileReference> add_task_file_reference(const core::AppHandle& app, const std::string& task_id,
                                                           const records::TaskFileReferenceInput& input);
Result<records::TaskFileReference> remove_task_file_reference(const core::AppHandle& app,
                                                              const std::string& reference_id);
// Resolved against the workspace of the task's active lane assignment first, the repository's checkout second.
Result<std::vector<records::TaskFileReference>> list_task_file_references(const std::string& task_id);
Result<records::TaskFileReference> set_default_task_file_reference(const std::string& reference_id);
Result<std::vector<records::TaskRepository>> list_task_repositories(const std::string& task_id);
Result<records::TaskPullRequestDetail> get_task_pull_request(const std::string& task_id);

// The text of a file inside a known checkout: a registered repository's checkout, or the "repos" folder of the
// workspace of a task with an open lane assignment; never inside a ".git". The file is opened first and its opened
// real path checked, so a path swapped for a link between the check and the read cannot escape. Anything else reads
// as missing: "File does not exist: {path}"; a read error: "Unable to read file: {}"; bytes that are not UTF-8 text:
// "Unable to read file: it is a binary file of {size} bytes, not UTF-8 text".
// With `max_bytes`, a larger file is refused before it is read: "Unable to read file: File is larger than {} bytes".
Result<std::string> get_task_file_content(const std::string& path,
                                          std::optional<std::uint64_t> max_bytes = std::nullopt);

}  // namespace tessellar::tasks::commands
