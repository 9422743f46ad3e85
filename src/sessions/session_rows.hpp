#pragma once
// The canonical `sessions` table: one row per Pi session, naming its transcript, owner, task binding, runtime
// status, list state and lifecycle. Plain functions over the caller's connection.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::records {
struct SessionRecord;
}

namespace tessellar::sessions {

using core::sqlite::Connection;

struct CanonicalSessionRow {
  std::string id;
  std::optional<std::string> project_id;
  std::optional<std::string> project_slug;
  std::string session_path;  // the transcript path, or "missing://<id>" once another row took it
  std::string title;
  std::string session_kind;
  std::string session_status;
  std::string list_visibility;
  std::optional<std::string> hidden_reason;
  std::optional<std::string> dismissed_at;
  std::optional<std::string> task_id, workflow_id, lane_id, assignment_id;
  std::optional<std::string> primary_task_id, primary_workflow_id, primary_lane_id, primary_assignment_id;
  std::optional<std::string> worker_type, worker_id, owner_worker_type, owner_worker_id;
  std::optional<std::string> agent_id, role_id, role_instance_id;
  std::optional<std::string> runtime_cwd;  // the runtime one, else the transcript's
  std::optional<std::string> transcript_cwd;
  bool transcript_exists = false;
  std::string lifecycle_state;
  std::string created_at;
  std::string updated_at;

  // The trimmed title, else "Session " and the first 8 characters of the id.
  std::string effective_title() const;
  records::SessionRecord to_record(bool subscribed) const;

  friend bool operator==(const CanonicalSessionRow&, const CanonicalSessionRow&) = default;
};

struct SessionRowUpsert {
  std::string_view id;
  std::filesystem::path session_path;
  std::string_view title;
  std::string_view session_kind;
  std::string_view lifecycle_state;
  std::string_view created_at;
  std::string_view seen_at;
  std::optional<std::string> project_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> role_instance_id;
  std::optional<std::string> task_id, workflow_id, lane_id, assignment_id;
  std::optional<std::string> worker_type, worker_id;
  std::optional<std::string> runtime_cwd;
  std::optional<std::string> supersedes_session_id, superseded_by_session_id;
  std::optional<std::string> closed_at, archived_at;
};

struct TranscriptFileMetadata {
  bool exists = false;
  std::optional<std::int64_t> file_size;
  std::optional<std::int64_t> file_mtime_ms;
};

core::Outcome<std::optional<CanonicalSessionRow>> load_session_row(const Connection& db, std::string_view session_id);
// Newest change first. The two filters work only together: a row of the project or one whose transcript lies in
// the directory.
core::Outcome<std::vector<CanonicalSessionRow>> list_session_rows(
    const Connection& db, const std::optional<std::string>& project_id,
    const std::optional<std::filesystem::path>& sessions_dir);

// Drops references that name no row; releases other rows' claims on the path and writes the row as one unit, so a
// failed write releases nothing. A user's dismissal, the stored owner and links and the primary task binding are
// kept when the new values are absent.
core::Outcome<void> upsert_session_row(const Connection& db, const SessionRowUpsert& row);

// The ids of the rows that gave up the path.
core::Outcome<std::vector<std::string>> clear_conflicting_session_path_claims(
    const Connection& db, std::string_view session_id, const std::filesystem::path& transcript_path);

core::Outcome<std::optional<std::string>> existing_assignment_id(const Connection& db,
                                                                 const std::optional<std::string>& assignment_id);
TranscriptFileMetadata transcript_file_metadata(const std::filesystem::path& path);
core::Outcome<std::optional<std::string>> project_id_for_slug(const Connection& db, std::string_view slug);
// "idle", "active" or "paused" on an active row (another status is `invalid`); true when the row changed.
core::Outcome<bool> update_session_runtime_status(const Connection& db, std::string_view session_id,
                                                  std::string_view status);

// A status a row may carry while its lifecycle is active: a transcript's "failed" (or anything else) reads "idle".
std::string_view runtime_status_for_row(std::string_view status);

// Whether `path` lies inside `dir`, by whole path components.
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace tessellar::sessions
