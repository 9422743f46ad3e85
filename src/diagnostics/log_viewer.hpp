#pragma once
// The log viewer: the runtime log and the sessions' diagnostic files as sources that the logs window lists, pages
// through by level and text, and opens in the system's file browser. Reads only; nothing here writes a file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/diagnostics.hpp"

namespace tessellar::diagnostics {

inline constexpr std::string_view runtime_source_id = "runtime";
inline constexpr std::string_view audit_source_id = "audit";
inline constexpr std::string_view session_aggregate_source_id = "session-diagnostics";
inline constexpr std::string_view session_source_prefix = "session-diagnostic:";
inline constexpr std::size_t recent_session_file_limit = 12;
inline constexpr std::size_t details_text_limit = 16384;
inline constexpr std::size_t details_preview_limit = 240;
inline constexpr std::uint64_t default_page_size = 100;
inline constexpr std::uint64_t max_page_size = 200;

// 10, 20, 30, 40 for debug, info, warn, error (the level normalised first).
int level_rank(std::string_view level);
// The first `max` characters (Unicode scalar values) followed by "…" when the text is longer; unchanged otherwise.
std::string truncate_chars(std::string_view text, std::size_t max);

struct SessionDiagnosticFile {
  std::string session_id;
  std::filesystem::path path;
  std::optional<std::string> updated_at;
};
// The `.jsonl` files of the diagnostics folder (extension in any case), most recently changed first; `limit` of
// them when given. A missing folder gives none.
core::Outcome<std::vector<SessionDiagnosticFile>> session_diagnostic_files(const std::filesystem::path& root,
                                                                           std::optional<std::size_t> limit);

struct PageRequest {
  std::optional<std::uint64_t> offset, limit;
};
// Newest timestamp first (stable), then the page: offset clamped to the total, limit 100 by default, 1 to 200.
records::LogViewerQueryResult slice_entries(records::LogViewerSource source,
                                            std::vector<records::LogViewerEntry> entries, PageRequest page);

core::Outcome<std::vector<records::LogViewerSource>> list_log_viewer_sources();
core::Outcome<records::LogViewerQueryResult> query_log_viewer_entries(std::string_view source_id,
                                                                      const std::optional<std::string>& minimum_level,
                                                                      const std::optional<std::string>& text_filter,
                                                                      PageRequest page);
// The file (or with `open_directory` its folder) behind a source. A single session's file is found by its id among
// the files of the diagnostics folder, so no id ever names a path of its own. An unknown source or a file gone from
// disk is `not_found`; the aggregate source names no single file (`invalid`).
core::Outcome<std::filesystem::path> resolve_log_viewer_source_path(std::string_view source_id, bool open_directory);
// Resolves the path and hands it to the system's opener; the path as text.
core::Outcome<std::string> open_log_viewer_source_path(std::string_view source_id, bool open_directory);

// Opens a local file or folder with the system's default application.
core::Outcome<void> open_local_path(const std::filesystem::path& path);

}  // namespace tessellar::diagnostics
