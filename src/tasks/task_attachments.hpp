#pragma once
// Files attached to a task: the bytes copied under
// `<storage root>/projects/<project id>/attachments/<task id>/<attachment id>-<name>` (the name without control or
// bidirectional characters, cut to fit) and one row in `task_attachments`, which keeps the name as given. Reads for
// display add a text preview or an image data URL; manifests never touch the file. Every stored file is read only when
// it lies inside its task's attachment directory, symbolic links resolved. Permissions, events and logging are the
// callers'.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/tasks.hpp"

namespace tessellar::tasks {

// Uploads above this many bytes are refused before anything is written.
inline constexpr std::int64_t max_task_attachment_bytes = 25 * 1024 * 1024;

struct TaskAttachmentUpload {
  std::string file_name;
  std::string media_type;
  std::string bytes;
  std::optional<std::string> caption;
};

struct TaskAttachmentBytes {
  records::TaskAttachment attachment;
  std::string bytes;
};

core::Outcome<records::TaskAttachment> add_task_attachment(const core::sqlite::Connection& db, std::string_view task_id,
                                                           const records::TaskAttachmentInput& input);
core::Outcome<records::TaskAttachment> add_task_attachment_bytes(const core::sqlite::Connection& db,
                                                                 std::string_view task_id,
                                                                 const TaskAttachmentUpload& upload);
core::Outcome<records::TaskAttachment> load_attachment(const core::sqlite::Connection& db,
                                                       std::string_view attachment_id);
core::Outcome<TaskAttachmentBytes> load_attachment_bytes(const core::sqlite::Connection& db,
                                                         std::string_view attachment_id);
// Writes the file to a path on this machine: for the desktop door only, never for remote or bridge callers.
core::Outcome<records::TaskAttachment> copy_attachment_to_path(const core::sqlite::Connection& db,
                                                               std::string_view attachment_id,
                                                               const std::string& destination);
// The file goes first; the row is deleted only once the file is gone, so a file that cannot be removed keeps its
// row (and the error says so).
core::Outcome<records::TaskAttachment> remove_task_attachment(const core::sqlite::Connection& db,
                                                              std::string_view attachment_id);
core::Outcome<std::vector<records::TaskAttachment>> load_task_attachments(const core::sqlite::Connection& db,
                                                                          std::string_view task_id);
core::Outcome<std::vector<records::TaskAttachmentManifest>> load_task_attachment_manifests(
    const core::sqlite::Connection& db, std::string_view task_id, std::optional<std::int64_t> limit = std::nullopt);
// The rows, oldest first; with a limit the newest `limit` of them.
core::Outcome<std::vector<records::TaskAttachmentManifest>> load_task_attachment_rows(
    const core::sqlite::Connection& db, std::string_view task_id, std::optional<std::int64_t> limit = std::nullopt);

// The row with its previews; a missing file (or one outside its directory) has none.
core::Outcome<records::TaskAttachment> build_attachment(const records::TaskAttachmentManifest& row);

std::string sanitize_file_name(std::string_view name);
std::string content_disposition_file_name(std::string_view name);

}  // namespace tessellar::tasks
