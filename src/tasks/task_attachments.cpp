/*
 * Keeps the bytes of attachments on disk and their metadata in SQLite, and holds the two together
 * by the order of steps: an add writes the file before it inserts the row, a removal deletes the
 * file before the row. Base64 uploads are decoded and then take the same path as raw bytes, which
 * ends by loading the new row back. Reads start from a row, and stored_path is only text from the
 * database, so reading, copying or deleting a stored file goes through readable_stored_file first.
 * build_attachment adds the previews, while the manifest functions stop at the row.
 */
#include "tasks/task_attachments.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "projects/git.hpp"
#include "tasks/task_lookup.hpp"
#include "tasks/task_repositories.hpp"

namespace tessellar::tasks {

namespace fs = std::filesystem;
using core::sqlite::Connection;

namespace {

// read_attachment_row reads these by position, so a column added or moved here needs the same
// change there.
constexpr std::string_view attachment_columns =
    "id, task_id, file_name, media_type, byte_size, stored_path, caption, created_at";

// The values fill the manifest's fields in declaration order, so the order of the fields counts as
// much as that of the columns. Only column 6, the caption, is read as one that may be NULL.
records::TaskAttachmentManifest read_attachment_row(const core::sqlite::Statement& r) {
  return {r.column_text(0),  r.column_text(1), r.column_text(2),          r.column_text(3),
          r.column_int64(4), r.column_text(5), r.column_optional_text(6), r.column_text(7)};
}

// The stored file, when it lies in an attachment directory of its task under the storage root (links resolved).
std::optional<fs::path> readable_stored_file(const records::TaskAttachmentManifest& row) {
  auto root = core::default_tessellar_root();
  if (!root) return std::nullopt;
  std::error_code ec;
  // Resolves links and ".." first, so the checks below judge the real target and not the spelling
  // of the path. The weak form also accepts a file that does not exist; a caller then finds out
  // when it opens the file.
  const fs::path file = fs::weakly_canonical(row.stored_path, ec);
  if (ec || !platform::resolved_path_lies_within(file, *root / "projects")) return std::nullopt;
  const fs::path task_dir = file.parent_path();
  // The row carries no project id, so only the last part of the directory is compared and the "x"
  // given as project drops out. For task t1, projects/p1/attachments/t1/f passes, while
  // projects/p1/attachments/t2/f and projects/p1/attachments/t1/sub/f do not.
  const auto expected_name = core::task_attachments_dir(*root, "x", row.task_id).filename();
  if (task_dir.filename() != expected_name || task_dir.parent_path().filename() != "attachments") return std::nullopt;
  return file;
}

// The file is opened by its resolved path, but the error names `shown`, the path as the row has
// it.
core::Outcome<std::string> read_whole(const fs::path& path, const std::string& shown) {
  auto bytes = platform::read_file(path);
  if (!bytes) return core::with_context(bytes.error(), fmt::format("Unable to read task attachment {}", shown));
  return *bytes;
}

}  // namespace

// Makes the name a single path component by swapping separators, colons and NUL for "-": " a/b:c "
// becomes "a-b-c". The fallback name is used only when trimming leaves nothing; a name of just "/"
// becomes "-".
std::string sanitize_file_name(std::string_view name) {
  std::string out(core::trim_white_space(name));
  for (auto& c : out)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') c = '-';
  return out.empty() ? std::string("attachment.bin") : out;
}

namespace {

// Control characters (C0, DEL, C1, the line and paragraph separators) and the bidirectional marks, embeddings,
// overrides and isolates: in a name they break a listing over lines or show it reordered (U+202E).
bool hidden_character(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The name with each hidden character as "-"; ill-formed UTF-8 becomes U+FFFD first.
std::string without_hidden_characters(std::string_view name) {
  // The decoding below takes the length of each sequence from its boundaries and does not check
  // it, so the text must be well-formed by then.
  const std::string text = platform::utf8_lossy(name);
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t next = platform::code_point_boundary_after(text, at + 1);
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = next - at;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For E2 80 AE the lead gives 0x2, the next byte makes it 0x80 and the last 0x202E,
    // which is hidden and becomes one "-".
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = at + 1; i < next; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    if (hidden_character(c))
      out.push_back('-');
    else
      out.append(text, at, length);
    at = next;
  }
  return out;
}

// A file name has at most 255 bytes: beside the id the name keeps 200, its extension (when short) kept whole.
constexpr std::size_t disk_name_bytes = 200;
// The dot counts toward this, so an extension of up to 15 bytes after the dot is kept.
constexpr std::size_t kept_extension_bytes = 16;

// The hidden characters go first because that step can change the byte length (a bad byte grows to
// the three of U+FFFD), and the limit must hold for the final form.
std::string disk_file_name(std::string_view sanitized) {
  std::string name = without_hidden_characters(sanitized);
  if (name.size() <= disk_name_bytes) return name;
  // A dot at the very start does not begin an extension, so a long name such as ".aaa…" is simply
  // cut at the end.
  const auto dot = name.rfind('.');
  const std::string extension =
      dot != std::string::npos && dot > 0 && name.size() - dot <= kept_extension_bytes ? name.substr(dot) : "";
  // Cuts at a code point boundary, so no character is split; the result may therefore fall a few
  // bytes short of the limit. A 300-byte ASCII name ending in ".pdf" keeps its first 196 bytes and
  // gets the 4 of the extension back, 200 in all.
  name.resize(platform::code_point_boundary_before(name, disk_name_bytes - extension.size()));
  return name + extension;
}

}  // namespace

// A double quote would end a quoted header value early and a line break would end the header line,
// so these become "_". This has to come before the last step, which would turn CR and LF into "-"
// instead.
std::string content_disposition_file_name(std::string_view name) {
  std::string out = sanitize_file_name(name);
  for (auto& c : out)
    if (c == '"' || c == '\r' || c == '\n') c = '_';
  // A save dialog shows the name as it is: no other control character, nothing reordered.
  return without_hidden_characters(out);
}

// A preview is optional: a missing file, one outside its directory, another media type or too
// large a size gives the plain metadata and no error. Only a read that fails after those checks is
// an error, and load_task_attachments passes it on for the whole list.
core::Outcome<records::TaskAttachment> build_attachment(const records::TaskAttachmentManifest& row) {
  records::TaskAttachment a{row.id,          row.task_id, row.file_name, row.media_type, row.byte_size,
                            row.stored_path, row.caption, std::nullopt,  std::nullopt,   row.created_at};
  std::error_code ec;
  (void)fs::status(row.stored_path, ec);
  if (ec || !fs::exists(row.stored_path, ec)) return a;
  const auto file = readable_stored_file(row);
  if (!file) return a;
  const std::string_view type = row.media_type;
  // The comparison is exact and case-sensitive: "text/plain; charset=utf-8" counts as text by its
  // prefix, but "application/json" must match in full.
  const bool text = type.starts_with("text/") || type == "application/json";
  const bool image = type.starts_with("image/");
  if (!text && !image) return a;
  // A file too large for a preview is not read at all.
  const auto size = fs::file_size(*file, ec);
  const auto cap =
      text ? records::TaskAttachment::preview_text_max_bytes : records::TaskAttachment::image_data_url_max_bytes;
  if (!ec && size > static_cast<std::uintmax_t>(cap)) return a;
  auto bytes = TESSELLAR_TRY(read_whole(*file, row.stored_path));
  // Checked again on the bytes read, since the size lookup may have failed or the file may have
  // grown in between.
  if (bytes.size() > static_cast<std::size_t>(cap)) return a;
  if (text) {
    // Text is converted lossily, so a file in another encoding still gives a valid UTF-8 preview,
    // with U+FFFD where bytes did not fit.
    a.preview_text = platform::utf8_lossy(bytes);
  } else {
    a.image_data_url = fmt::format("data:{};base64,{}", row.media_type, platform::base64_encode(bytes));
  }
  return a;
}

core::Outcome<std::vector<records::TaskAttachmentManifest>> load_task_attachment_rows(
    const Connection& db, std::string_view task_id, std::optional<std::int64_t> limit) {
  // The inner query picks the newest rows, the outer one puts them back in oldest-first order: of
  // five rows with limit 2 it picks 5 and 4 and returns 4, 5. The id settles equal timestamps, so
  // the cut is the same on each call. SQLite reads a negative LIMIT as no limit.
  static const std::string limited = fmt::format(
      "SELECT {0} FROM (SELECT {0} FROM task_attachments WHERE task_id = ?1 ORDER BY created_at DESC, id DESC LIMIT "
      "?2) ORDER BY created_at ASC, id ASC",
      attachment_columns);
  static const std::string all = fmt::format(
      "SELECT {} FROM task_attachments WHERE task_id = ?1 ORDER BY created_at ASC, id ASC", attachment_columns);
  const std::string& sql = limit ? limited : all;
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to load task attachments for {}", task_id));
  };
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  // The number of values must match the query chosen above: ?2 exists only in the limited form.
  auto bound = limit ? stmt->bind_all(task_id, *limit) : stmt->bind_all(task_id);
  if (!bound) return fail(bound.error());
  std::vector<records::TaskAttachmentManifest> out;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    out.push_back(read_attachment_row(*stmt));
  }
  return out;
}

core::Outcome<std::vector<records::TaskAttachmentManifest>> load_task_attachment_manifests(
    const Connection& db, std::string_view task_id, std::optional<std::int64_t> limit) {
  // Stops at the rows, so a listing costs no file access and also works when the files are gone.
  return load_task_attachment_rows(db, task_id, limit);
}

core::Outcome<std::vector<records::TaskAttachment>> load_task_attachments(const Connection& db,
                                                                          std::string_view task_id) {
  // Reads all rows before the first file is opened. Previews are then held in memory together, so
  // a caller that needs only metadata is better served by the manifests.
  auto rows = TESSELLAR_TRY(load_task_attachment_rows(db, task_id, std::nullopt));
  std::vector<records::TaskAttachment> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto built = TESSELLAR_TRY(build_attachment(row));
    out.push_back(std::move(built));
  }
  return out;
}

namespace {

// Shared start of the load, copy and remove functions. A query that fails keeps its own error with
// context added, while an id without a row gives the not_found code, so callers can tell the two
// apart.
core::Outcome<records::TaskAttachmentManifest> load_attachment_row(const Connection& db,
                                                                   std::string_view attachment_id) {
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to load task attachment {}", attachment_id));
  };
  auto stmt = db.prepare(fmt::format("SELECT {} FROM task_attachments WHERE id = ?1", attachment_columns));
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, attachment_id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row)
    return core::failure(core::FailureCode::not_found, fmt::format("Task attachment {} was not found", attachment_id));
  return read_attachment_row(*stmt);
}

}  // namespace

core::Outcome<records::TaskAttachment> load_attachment(const Connection& db, std::string_view attachment_id) {
  auto row = TESSELLAR_TRY(load_attachment_row(db, attachment_id));
  return build_attachment(row);
}

core::Outcome<TaskAttachmentBytes> load_attachment_bytes(const Connection& db, std::string_view attachment_id) {
  auto row = TESSELLAR_TRY(load_attachment_row(db, attachment_id));
  auto attachment = TESSELLAR_TRY(build_attachment(row));
  // build_attachment lets an outside file pass without a preview, so its success proves nothing
  // about the bytes. Here the bytes are what was asked for, and an outside or unreadable file is a
  // failure.
  const auto file = readable_stored_file(row);
  if (!file)
    return core::failure(
        fmt::format("Unable to read task attachment {}: the file lies outside its task's "
                    "attachment directory",
                    row.stored_path));
  auto bytes = TESSELLAR_TRY(read_whole(*file, row.stored_path));
  return TaskAttachmentBytes{std::move(attachment), std::move(bytes)};
}

core::Outcome<records::TaskAttachment> copy_attachment_to_path(const Connection& db, std::string_view attachment_id,
                                                               const std::string& destination) {
  auto row = TESSELLAR_TRY(load_attachment_row(db, attachment_id));
  auto attachment = TESSELLAR_TRY(build_attachment(row));
  const fs::path target(destination);
  std::error_code ec;
  // A bare file name such as "a.txt" has an empty parent and needs no directory. Directories that
  // exist already are not an error.
  if (const auto parent = target.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec)
      return core::failure(
          fmt::format("Unable to create attachment download directory {}: {}", parent.string(), ec.message()));
  }
  const auto file = readable_stored_file(row);
  if (!file)
    return core::failure(
        fmt::format("Unable to copy task attachment {} to {}: the file lies outside its task's "
                    "attachment directory",
                    row.stored_path, destination));
  // Copies from the resolved path that was just checked, not from stored_path, and replaces a file
  // already at the destination.
  fs::copy_file(*file, target, fs::copy_options::overwrite_existing, ec);
  if (ec)
    return core::failure(
        fmt::format("Unable to copy task attachment {} to {}: {}", row.stored_path, destination, ec.message()));
  // Describes the stored attachment: its stored_path is still the original and not the
  // destination.
  return attachment;
}

core::Outcome<records::TaskAttachment> add_task_attachment_bytes(const Connection& db, std::string_view task_id,
                                                                 const TaskAttachmentUpload& upload) {
  // Comes first because the project id is needed for both the directory and the row, and a failure
  // here leaves the disk untouched.
  auto project_id = TESSELLAR_TRY(resolve_task_project_id(db, task_id));
  if (static_cast<std::int64_t>(upload.bytes.size()) > max_task_attachment_bytes)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unable to store task attachment: {} bytes are above the limit of {} bytes",
                                     upload.bytes.size(), max_task_attachment_bytes));
  // Made here and not by the database, because the same id goes into the file name before the row
  // exists.
  const std::string id = core::generate_uuid_id("task-attachment");
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  const fs::path directory = core::task_attachments_dir(root, project_id, task_id);
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec)
    return core::failure(
        fmt::format("Unable to create task attachment directory {}: {}", directory.string(), ec.message()));
  const std::string name = sanitize_file_name(upload.file_name);
  const auto trimmed_type = core::trim_white_space(upload.media_type);
  // A blank type falls back to the generic binary one, for which build_attachment gives no
  // preview.
  const std::string media_type = trimmed_type.empty() ? "application/octet-stream" : std::string(trimmed_type);
  // The row keeps the name as given; the file on disk is named from a form that shows as it is in any listing.
  const fs::path stored = directory / (id + "-" + disk_file_name(name));
  {
    // Binary mode keeps line endings as they are. The stream is closed before it is tested because
    // buffered bytes may reach the disk only then, and a full disk would otherwise go unnoticed.
    std::ofstream out(stored, std::ios::binary | std::ios::trunc);
    out.write(upload.bytes.data(), static_cast<std::streamsize>(upload.bytes.size()));
    out.close();
    if (!out)
      return core::failure(fmt::format("Unable to write attachment {}: {}", stored.string(),
                                       std::error_code(errno, std::generic_category()).message()));
  }
  const std::string created_at = core::now_iso();
  {
    // Begins only after the bytes are written, so the transaction is not held open during the file
    // write and no row is inserted for a file that failed to write.
    auto tx = core::sqlite::Transaction::begin(db);
    if (!tx) return core::with_context(tx.error(), "Unable to start attachment transaction");
    auto stmt = db.prepare(
        "INSERT INTO task_attachments (id, project_id, task_id, file_name, media_type, byte_size, stored_path, "
        "caption, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!stmt) return core::with_context(stmt.error(), "Unable to record task attachment");
    if (auto done =
            stmt->run_with(id, project_id, task_id, name, media_type, static_cast<std::int64_t>(upload.bytes.size()),
                           stored.string(), normalized_optional_string(upload.caption), created_at);
        !done)
      return core::with_context(done.error(), "Unable to record task attachment");
    if (auto committed = tx->commit(); !committed)
      return core::with_context(committed.error(), "Unable to commit task attachment");
  }
  // Reads the row back after the commit, so the caller gets the same fields and previews as any
  // later load.
  return load_attachment(db, id);
}

// The length is checked before decoding so that an oversized payload is not decoded at all. The
// limit of 26214400 bytes allows 34952536 characters. Those can still decode to 26214402 bytes,
// two too many, so the exact check is left to add_task_attachment_bytes. The size in this error is
// likewise an estimate from the encoded length.
core::Outcome<records::TaskAttachment> add_task_attachment(const Connection& db, std::string_view task_id,
                                                           const records::TaskAttachmentInput& input) {
  // Four characters carry three bytes: anything longer than this cannot fit under the limit.
  if (static_cast<std::int64_t>(input.base64_data.size()) > (max_task_attachment_bytes + 2) / 3 * 4)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unable to store task attachment: {} bytes are above the limit of {} bytes",
                                     input.base64_data.size() / 4 * 3, max_task_attachment_bytes));
  auto bytes = platform::base64_decode_strict(input.base64_data);
  if (!bytes)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unable to decode attachment payload: {}", bytes.error()));
  return add_task_attachment_bytes(db, task_id, {input.file_name, input.media_type, std::move(*bytes), input.caption});
}

core::Outcome<records::TaskAttachment> remove_task_attachment(const Connection& db, std::string_view attachment_id) {
  auto row = TESSELLAR_TRY(load_attachment_row(db, attachment_id));
  // Built while the file still exists, so the attachment returned after the removal still carries
  // its preview.
  auto attachment = TESSELLAR_TRY(build_attachment(row));
  // Only a file inside its task's directory is ours to delete; a row pointing elsewhere loses just the row.
  if (const auto file = readable_stored_file(row)) {
    std::error_code ec;
    // fs::remove gives false without an error when the file vanished after the exists check. That
    // counts as removed; false with an error stops here, before the row is touched.
    if (fs::exists(*file, ec) && !fs::remove(*file, ec) && ec)
      return core::failure(fmt::format("Unable to remove task attachment file {}: {}; the attachment was kept",
                                       row.stored_path, ec.message()));
  }
  auto stmt = db.prepare("DELETE FROM task_attachments WHERE id = ?1");
  if (!stmt) return core::with_context(stmt.error(), fmt::format("Unable to delete task attachment {}", attachment_id));
  if (auto done = stmt->run_with(attachment_id); !done)
    return core::with_context(done.error(), fmt::format("Unable to delete task attachment {}", attachment_id));
  // The row was there at the load, so zero changes means that another connection deleted it in
  // between. That caller gets not_found and no second removal is announced. The count belongs to
  // the latest statement, so it must be read before another one runs.
  if (db.changes() == 0)
    return core::failure(core::FailureCode::not_found, fmt::format("Task attachment {} was not found", attachment_id));
  return attachment;
}

}  // namespace tessellar::tasks
