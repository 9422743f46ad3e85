#pragma once
// The administrative view of every session any store knows of: canonical rows, the catalogue, the legacy list
// entries, run origins and the transcript files, joined by session id with the live facts and every disagreement
// between the stores. Rebuilt on each call; nothing is cached.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "pi/session_contexts.hpp"
#include "records/row_columns.hpp"
#include "records/sessions.hpp"
#include "sessions/session_rows.hpp"

namespace tessellar::core {
class AppHandle;
}

namespace tessellar::sessions {

// One `session_catalog` row as the inventory reads it.
struct SessionCatalogRow {
  std::string session_id, project_slug, session_path, created_at, updated_at, title, status;
  std::int64_t file_size = 0;
  std::int64_t file_mtime_ms = 0;
  std::string last_indexed_at;
};

struct SessionListRow {
  std::string session_id;
  std::optional<std::string> dismissed_at, hidden_reason;
  std::string created_at, updated_at;
};

// Its columns of `session_list_entries`, which the sessions backfill reads too.
inline constexpr json::FieldList session_list_row{
    records::column("session_id", &SessionListRow::session_id),
    records::column("dismissed_at", &SessionListRow::dismissed_at),
    records::column("hidden_reason", &SessionListRow::hidden_reason),
    records::column("created_at", &SessionListRow::created_at),
    records::column("updated_at", &SessionListRow::updated_at),
};

struct SessionRunOriginRow {
  std::string run_id, session_id, source_type;
  std::optional<std::string> channel_id, channel_activity_id, project_id;
  std::string created_at;
};

struct TranscriptFileRecord {
  std::filesystem::path path;
  std::optional<std::string> derived_session_id;
  std::optional<std::string> header_session_id;
  std::optional<std::string> parse_error;
  std::optional<std::string> title;
  std::optional<std::string> status;  // "active" or "idle"
  std::int64_t file_size = 0;
  std::int64_t file_mtime_ms = 0;
};

struct RuntimeSnapshot {
  std::optional<std::string> run_id;
  bool active = false;
  bool running = false;
  bool subscribed = false;
  bool terminal_attached = false;
};

struct InventoryEntry {
  std::optional<records::SessionRecord> session_record;
  std::string session_id;
  std::vector<SessionRunOriginRow> run_origins;
  std::vector<std::string> issues;
  std::optional<std::string> project_id;
  std::optional<std::string> project_slug;
  std::optional<pi::SessionContext> session_context;
  std::optional<CanonicalSessionRow> canonical_row;
  std::optional<SessionCatalogRow> catalog_row;
  std::optional<SessionListRow> list_row;
  std::optional<TranscriptFileRecord> transcript;
  RuntimeSnapshot runtime;
};

std::optional<std::string> normalize_optional_string(const std::optional<std::string>& value);
// Texts trimmed (blank ones dropped); the free-text, status, task number and worker filters lower-cased.
void normalize_query(records::SessionManagementQuery& query);

// Only the project filters narrow what is read; every other filter is the caller's (entry_matches_query).
core::Outcome<std::vector<InventoryEntry>> build_inventory(const Connection& db, const core::AppHandle& app,
                                                           const records::SessionManagementQuery& query);
// The stores alone, for a caller with no live state: every runtime snapshot is empty, no session terminal-attached.
core::Outcome<std::vector<InventoryEntry>> build_stored_inventory(const Connection& db,
                                                                  const records::SessionManagementQuery& query);
RuntimeSnapshot runtime_snapshot(const core::AppHandle& app, std::string_view session_id);

// The id a transcript file's name gives: the stem when it is a UUID, else the part after its last "_".
std::optional<std::string> derived_session_id_from_file_name(const std::filesystem::path& path);

}  // namespace tessellar::sessions
