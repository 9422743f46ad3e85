// Task attachments.
#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "platform/encoding.hpp"
#include "tasks/task_attachments.hpp"
#include "tasks/task_command_frame.hpp"
#include "tasks/task_commands.hpp"
#include "tasks/task_lookup.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::tasks::commands {

namespace {

using core::sqlite::Connection;

// After an attachment was stored or removed: log, audit, the domain event when the task still reads, the change.
void announce_attachment(const core::AppHandle& app, const Connection& db, const records::TaskAttachment& attachment,
                         std::string_view action, std::string_view topic, std::string_view reason,
                         std::string_view object, const std::string& message) {
  // The attachment is already stored or removed when this runs, so nothing here reports a failure
  // to the caller. If the task no longer reads, the domain event is skipped, while the log line,
  // the audit entry and the change notice still go out.
  app.state().log("info", reason, message);
  audit_task_action(app.state(), action, object);
  if (auto task = get_task(db, attachment.task_id)) {
    record_task_domain_event(
        db, topic, *task,
        task_part_payload(attachment.task_id, {{"attachmentId", attachment.id}, {"fileName", attachment.file_name}}));
  }
  commands::emit_task_change(app, reason, {attachment.task_id});
}

// Takes the outcome of either add function unopened, so both commands share one failure path: a
// failed add returns its error here before anything is logged, audited or emitted.
Result<records::TaskAttachment> announce_added(const core::AppHandle& app, const Connection& db,
                                               const std::string& task_id, Result<records::TaskAttachment> added) {
  auto attachment = TESSELLAR_TRY(std::move(added));
  announce_attachment(app, db, attachment, "add_task_attachment", "task.attachment_added", "task.attachment.added",
                      attachment.id, fmt::format("Added attachment {} to task {}", attachment.id, task_id));
  return attachment;
}

}  // namespace

Result<records::TaskAttachment> add_task_attachment(const core::AppHandle& app, const std::string& task_id,
                                                    const records::TaskAttachmentInput& input) {
  auto db = TESSELLAR_TRY(core::open_connection());
  // The tasks:: prefix picks the storage function. The plain name would find the command of the
  // same name in this namespace first.
  return announce_added(app, db, task_id, tasks::add_task_attachment(db, task_id, input));
}

Result<records::TaskAttachment> add_task_attachment_bytes(const core::AppHandle& app, const std::string& task_id,
                                                          const TaskAttachmentUpload& upload) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return announce_added(app, db, task_id, tasks::add_task_attachment_bytes(db, task_id, upload));
}

Result<std::vector<records::TaskAttachment>> list_task_attachments(const std::string& task_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  // The load gives an empty list for a task id without rows, so without this check an unknown task
  // would look like a task with no attachments.
  TESSELLAR_TRY(require_task(db, task_id));
  return load_task_attachments(db, task_id);
}

Result<records::TaskAttachment> remove_task_attachment(const core::AppHandle& app, const std::string& attachment_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto removed = TESSELLAR_TRY(tasks::remove_task_attachment(db, attachment_id));
  // The removal hands back the attachment as it was before the delete, which is where the event
  // gets its task id and file name now that the row is gone.
  announce_attachment(app, db, removed, "remove_task_attachment", "task.attachment_removed", "task.attachment.removed",
                      attachment_id, fmt::format("Removed attachment {}", attachment_id));
  return removed;
}

Result<records::TaskAttachmentContentPayload> get_task_attachment_content(const std::string& attachment_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto loaded = TESSELLAR_TRY(load_attachment_bytes(db, attachment_id));
  return records::TaskAttachmentContentPayload{loaded.attachment.file_name, loaded.attachment.media_type,
                                               platform::base64_encode(loaded.bytes)};
}

// Returns the path written to. An empty optional means the user closed the dialog, which is a
// normal result and not a failure.
Result<std::optional<std::string>> download_task_attachment(core::AppState& state, const std::string& attachment_id,
                                                            const std::optional<std::string>& destination_path) {
  auto db = TESSELLAR_TRY(core::open_connection());
  // Loaded before any dialog opens: an unknown id fails at once, and the file name is needed as
  // the dialog's suggestion.
  auto attachment = TESSELLAR_TRY(load_attachment(db, attachment_id));
  std::optional<std::string> destination = destination_path;
  if (!destination) {
    const auto& chooser = state.services().save_file_chooser;
    // A missing chooser matters only when no destination was given; with a path the download works
    // without a dialog.
    if (!chooser) {
      return core::failure(
          fmt::format("No save-file dialog is available to choose where attachment {} goes", attachment_id));
    }
    auto chosen = TESSELLAR_TRY(chooser->choose_save_path(attachment.file_name));
    if (!chosen) {
      state.log("info", "task.attachment.download.cancelled",
                fmt::format("Download cancelled for attachment {}", attachment_id));
      return std::optional<std::string>();
    }
    destination = std::move(chosen);
  }
  // The copy looks the row up again by id instead of using the attachment loaded above, so one
  // that was removed while the dialog stood open fails here with not found.
  TESSELLAR_TRY(copy_attachment_to_path(db, attachment_id, *destination));
  state.log("info", "task.attachment.downloaded",
            fmt::format("Downloaded attachment {} to {}", attachment_id, *destination));
  return destination;
}

}  // namespace tessellar::tasks::commands
