#pragma once
// Low-level readers of Pi transcript files and the session catalogue, the database index of transcripts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "json/value.hpp"

namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::pi {

struct SessionHeaderMetadata {
  std::string id;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> title;
  std::int64_t updated_sort_key = 0;
};

struct SessionFileFingerprint {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};

// Every line's value in file order. A last line that the writer has not finished (cut off inside a value,
// no line feed after it) is left out; any other line that is no JSON fails the read.
core::Outcome<std::vector<json::JsonValue>> read_jsonl(const std::filesystem::path& path);

// Pi reopens a transcript with its default model and thinking level, whatever the transcript's last changes of them
// say: the start-up arguments that give them again (none for a transcript without them, or none at all).
std::vector<std::string> transcript_model_launch_args(const std::filesystem::path& path);

// The first non-blank line, read without reading the rest of the file.
core::Outcome<json::JsonValue> parse_session_header(const std::filesystem::path& path);
core::Outcome<std::string> parse_session_header_id(const std::filesystem::path& path);
core::Outcome<std::optional<std::string>> session_file_header_cwd(const std::filesystem::path& path);
// Pi works in the header's directory when it reopens a transcript, whatever its own: a session launched elsewhere
// has the header follow it. No file, or a header already there, is left as it is.
core::Outcome<void> move_session_file_header_cwd(const std::filesystem::path& path, const std::filesystem::path& cwd);

// A header time that is missing or no time reads as the file's modification time, so that it is the same
// on every read (the epoch when even that cannot be had).
core::Outcome<SessionHeaderMetadata> parse_session_header_metadata(const std::filesystem::path& path,
                                                                   const json::JsonValue& header);

core::Outcome<SessionFileFingerprint> session_file_fingerprint(const std::filesystem::path& path);

// True only when the file's header id is exactly `session_id`; every failure reads as false.
bool validate_catalog_session_path(const std::filesystem::path& path, std::string_view session_id);

struct SessionCatalogRow {
  std::string session_id;
  std::string project_slug;
  std::filesystem::path session_path;
  std::string created_at;
  std::string updated_at;
  std::string title;
  std::string status;
  std::uint64_t file_size = 0;
  std::int64_t file_mtime_ms = 0;
};

// Inserts or updates the session's row; another session that held the same path loses its row first.
core::Outcome<void> upsert_session_catalog_row(const core::sqlite::Connection& db, const SessionCatalogRow& row);

}  // namespace tessellar::pi
