#include "sessions/session_rows.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "platform/utf8.hpp"
#include "records/row_columns.hpp"
#include "records/sessions.hpp"

namespace tessellar::sessions {
namespace fs = std::filesystem;

namespace {

using SessionRow = CanonicalSessionRow;

constexpr json::FieldList session_row{
    records::column("s.id", &SessionRow::id),
    records::column("s.project_id", &SessionRow::project_id),
    records::column("p.slug", &SessionRow::project_slug),
    records::column("COALESCE(NULLIF(s.session_path, ''), s.transcript_path)", &SessionRow::session_path),
    records::column("s.title", &SessionRow::title),
    records::column("s.session_kind", &SessionRow::session_kind),
    records::column("s.session_status", &SessionRow::session_status),
    records::column("s.list_visibility", &SessionRow::list_visibility),
    records::column("s.hidden_reason", &SessionRow::hidden_reason),
    records::column("s.dismissed_at", &SessionRow::dismissed_at),
    records::column("s.task_id", &SessionRow::task_id),
    records::column("s.workflow_id", &SessionRow::workflow_id),
    records::column("s.lane_id", &SessionRow::lane_id),
    records::column("s.assignment_id", &SessionRow::assignment_id),
    records::column("s.primary_task_id", &SessionRow::primary_task_id),
    records::column("s.primary_workflow_id", &SessionRow::primary_workflow_id),
    records::column("s.primary_lane_id", &SessionRow::primary_lane_id),
    records::column("s.primary_assignment_id", &SessionRow::primary_assignment_id),
    records::column("s.worker_type", &SessionRow::worker_type),
    records::column("s.worker_id", &SessionRow::worker_id),
    records::column("s.owner_worker_type", &SessionRow::owner_worker_type),
    records::column("s.owner_worker_id", &SessionRow::owner_worker_id),
    records::column("s.agent_id", &SessionRow::agent_id),
    records::column("s.role_id", &SessionRow::role_id),
    records::column("s.role_instance_id", &SessionRow::role_instance_id),
    records::column("COALESCE(s.runtime_cwd, s.transcript_cwd)", &SessionRow::runtime_cwd),
    records::column("s.transcript_cwd", &SessionRow::transcript_cwd),
    records::column("s.transcript_exists", &SessionRow::transcript_exists),
    records::column("s.lifecycle_state", &SessionRow::lifecycle_state),
    records::column("s.created_at", &SessionRow::created_at),
    records::column("s.updated_at", &SessionRow::updated_at),
};

// The session rows' query, then `rest`.
std::string row_select(std::string_view rest) {
  return fmt::format("SELECT {} FROM sessions s LEFT JOIN projects p ON p.id = s.project_id{}",
                     records::select_list<session_row>, rest);
}

core::Outcome<CanonicalSessionRow> map_row(const core::sqlite::Statement& s) {
  CanonicalSessionRow row;
  TESSELLAR_TRY(records::read_checked_columns(s, session_row, row));
  return row;
}

std::optional<std::string> checked(const Connection& db, const std::optional<std::string>& id, std::string_view query,
                                   std::string_view message, std::string& error) {
  if (!id) return std::nullopt;
  auto found = core::sql::has_row(db, query, *id);
  if (!found) {
    error = fmt::format(fmt::runtime(message), *id, found.error());
    return std::nullopt;
  }
  return *found ? id : std::nullopt;
}

}  // namespace

bool path_is_inside(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty() && std::next(d) == dir.end()) break;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

std::string CanonicalSessionRow::effective_title() const {
  const std::string_view trimmed = core::trim_white_space(title);
  if (!trimmed.empty()) return std::string(trimmed);
  return "Session " + id.substr(0, platform::code_point_offset(id, 8));
}

records::SessionRecord CanonicalSessionRow::to_record(bool subscribed) const {
  records::SessionRecord record;
  record.id = id;
  record.title = effective_title();
  record.status = lifecycle_state == "active" ? session_status : "closed";
  record.created_at = created_at;
  record.updated_at = updated_at;
  record.subscribed = subscribed;
  return record;
}

core::Outcome<std::optional<CanonicalSessionRow>> load_session_row(const Connection& db, std::string_view session_id) {
  auto fail = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to load canonical session row {}", session_id));
  };
  auto statement = db.prepare(row_select(" WHERE s.id = ?1 LIMIT 1"));
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, session_id); !bound) return fail(bound.error());
  auto step = statement->step();
  if (!step) return fail(step.error());
  if (!*step) return std::optional<CanonicalSessionRow>();
  auto row = map_row(*statement);
  if (!row) return fail(row.error().text);
  return std::optional<CanonicalSessionRow>(std::move(*row));
}

core::Outcome<std::vector<CanonicalSessionRow>> list_session_rows(const Connection& db,
                                                                  const std::optional<std::string>& project_id,
                                                                  const std::optional<fs::path>& sessions_dir) {
  auto statement = db.prepare(row_select(" ORDER BY s.updated_at DESC, s.id DESC"));
  if (!statement) return core::with_context(statement.error(), "Unable to prepare canonical session list query");
  std::vector<CanonicalSessionRow> rows;
  bool first = true;
  while (true) {
    auto step = statement->step();
    if (!step) {
      return core::failure(step.error().code, first ? "Unable to query canonical sessions: " + step.error().text
                                                    : "Unable to read canonical session rows: " + step.error().text);
    }
    first = false;
    if (!*step) break;
    auto row = map_row(*statement);
    if (!row) return core::with_context(row.error(), "Unable to read canonical session rows");
    if (project_id && sessions_dir && row->project_id != project_id &&
        !path_is_inside(fs::path(row->session_path), *sessions_dir)) {
      continue;
    }
    rows.push_back(std::move(*row));
  }
  return rows;
}

core::Outcome<std::vector<std::string>> clear_conflicting_session_path_claims(const Connection& db,
                                                                              std::string_view session_id,
                                                                              const fs::path& transcript_path) {
  const std::string path = transcript_path.string();
  auto statement = db.prepare(
      "SELECT id FROM sessions WHERE id != ?2 AND (session_path = ?1 OR transcript_path = ?1) ORDER BY id ASC");
  if (!statement) {
    return core::with_context(
        statement.error(), fmt::format("Unable to prepare canonical session path conflict query for {}", session_id));
  }
  if (auto bound = statement->bind_all(path, session_id); !bound) {
    return core::with_context(bound.error(),
                              fmt::format("Unable to inspect canonical session path conflicts for {}", session_id));
  }
  std::vector<std::string> claimants;
  bool first = true;
  while (true) {
    auto step = statement->step();
    if (!step) {
      return core::failure(
          step.error().code,
          fmt::format(fmt::runtime(first ? "Unable to inspect canonical session path conflicts for {}: {}"
                                         : "Unable to read canonical session path conflicts for {}: {}"),
                      session_id, step.error()));
    }
    first = false;
    if (!*step) break;
    auto id = statement->get_text(0);
    if (!id) {
      return core::with_context(id.error(),
                                fmt::format("Unable to read canonical session path conflicts for {}", session_id));
    }
    claimants.push_back(std::move(*id));
  }
  if (claimants.empty()) return claimants;
  const std::string now = core::now_iso();
  for (const auto& claimant : claimants) {
    auto done =
        core::sql::exec(db,
                        "UPDATE sessions SET session_path = ?2, transcript_path = NULL, transcript_exists = 0, "
                        "file_size = NULL, file_mtime_ms = NULL, last_indexed_at = NULL, updated_at = CASE WHEN "
                        "updated_at > ?3 THEN updated_at ELSE ?3 END WHERE id = ?1",
                        claimant, "missing://" + claimant, now);
    if (!done) {
      return core::with_context(
          done.error(), fmt::format("Unable to repair conflicting canonical session {} for transcript {} owned by {}",
                                    claimant, path, session_id));
    }
  }
  return claimants;
}

core::Outcome<std::optional<std::string>> existing_assignment_id(const Connection& db,
                                                                 const std::optional<std::string>& assignment_id) {
  if (!assignment_id) return std::optional<std::string>();
  auto found = core::sql::has_row(db, "SELECT 1 FROM task_lane_assignments WHERE id = ?1 LIMIT 1", *assignment_id);
  if (!found) {
    return core::with_context(found.error(), fmt::format("Unable to validate assignment binding {}", *assignment_id));
  }
  return *found ? assignment_id : std::nullopt;
}

TranscriptFileMetadata transcript_file_metadata(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  TranscriptFileMetadata metadata;
  metadata.exists = true;
  metadata.file_size = static_cast<std::int64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    metadata.file_mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  }
  return metadata;
}

core::Outcome<std::optional<std::string>> project_id_for_slug(const Connection& db, std::string_view slug) {
  auto id = core::sql::read_checked_text(db, "SELECT id FROM projects WHERE slug = ?1 LIMIT 1", slug);
  if (!id) return core::with_context(id.error(), fmt::format("Unable to resolve project id for slug {}", slug));
  return id;
}

std::string_view runtime_status_for_row(std::string_view status) {
  if (status == "active" || status == "idle" || status == "paused") return status;
  return "idle";
}

core::Outcome<void> upsert_session_row(const Connection& db, const SessionRowUpsert& row) {
  const std::string path = row.session_path.string();
  std::string error;
  auto project = checked(db, row.project_id, "SELECT 1 FROM projects WHERE id = ?1 LIMIT 1",
                         "Unable to validate project binding {}: {}", error);
  if (!error.empty()) return core::failure(error);
  auto task = checked(db, row.task_id, "SELECT 1 FROM tasks WHERE id = ?1 LIMIT 1",
                      "Unable to validate task binding {}: {}", error);
  if (!error.empty()) return core::failure(error);
  auto workflow = checked(db, row.workflow_id, "SELECT 1 FROM workflows WHERE id = ?1 LIMIT 1",
                          "Unable to validate workflow binding {}: {}", error);
  if (!error.empty()) return core::failure(error);
  std::optional<std::string> lane;
  if (workflow && row.lane_id) {
    auto found = core::sql::has_row(db, "SELECT 1 FROM workflow_lanes WHERE workflow_id = ?1 AND id = ?2 LIMIT 1",
                                    *workflow, *row.lane_id);
    if (!found) {
      return core::with_context(found.error(),
                                fmt::format("Unable to validate workflow lane binding {}/{}", *workflow, *row.lane_id));
    }
    if (*found) lane = row.lane_id;
  }
  auto assignment = TESSELLAR_TRY(existing_assignment_id(db, row.assignment_id));
  auto role_instance = checked(db, row.role_instance_id, "SELECT 1 FROM role_instances WHERE id = ?1 LIMIT 1",
                               "Unable to validate role instance binding {}: {}", error);
  if (!error.empty()) return core::failure(error);
  std::optional<std::string> role;
  if (role_instance) {
    auto found =
        core::sql::read_checked_text(db, "SELECT role_id FROM role_instances WHERE id = ?1 LIMIT 1", *role_instance);
    if (!found) {
      return core::with_context(found.error(),
                                fmt::format("Unable to resolve role binding for instance {}", *role_instance));
    }
    role = std::move(*found);
  }
  const TranscriptFileMetadata file = transcript_file_metadata(row.session_path);

  auto upsert_failed = [&](const auto& cause) {
    return core::with_context(cause, fmt::format("Unable to upsert canonical session row {}", row.id));
  };
  auto savepoint = core::sqlite::Savepoint::begin(db, "session_row_upsert");
  if (!savepoint) return upsert_failed(savepoint.error());
  TESSELLAR_TRY(clear_conflicting_session_path_claims(db, row.id, row.session_path));
  const std::string status = row.lifecycle_state == "active" ? "active" : "closed";
  std::optional<std::string> indexed;
  if (file.exists) indexed = std::string(row.seen_at);
  auto statement = db.prepare(
      "INSERT INTO sessions (id, project_id, session_path, transcript_path, title, session_kind, session_status, "
      "list_visibility, first_seen_at, created_at, last_seen_at, updated_at, agent_id, role_id, role_instance_id, "
      "task_id, workflow_id, lane_id, assignment_id, primary_task_id, primary_workflow_id, primary_lane_id, "
      "primary_assignment_id, worker_type, worker_id, owner_worker_type, owner_worker_id, runtime_cwd, "
      "transcript_cwd, transcript_exists, file_size, file_mtime_ms, last_indexed_at, lifecycle_state, "
      "supersedes_session_id, superseded_by_session_id, closed_at, archived_at) VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, "
      "?6, ?7, ?7, ?8, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?12, ?13, ?14, ?15, ?16, ?17, ?16, ?17, ?18, ?18, ?19, "
      "?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27) ON CONFLICT(id) DO UPDATE SET "
      "project_id = COALESCE(excluded.project_id, sessions.project_id), session_path = excluded.session_path, "
      "transcript_path = excluded.transcript_path, title = excluded.title, session_kind = excluded.session_kind, "
      "session_status = excluded.session_status, list_visibility = CASE WHEN sessions.hidden_reason IS NOT NULL OR "
      "sessions.dismissed_at IS NOT NULL THEN 'hidden' ELSE excluded.list_visibility END, "
      "last_seen_at = excluded.last_seen_at, updated_at = excluded.updated_at, "
      "agent_id = COALESCE(excluded.agent_id, sessions.agent_id), role_id = COALESCE(excluded.role_id, "
      "sessions.role_id), role_instance_id = COALESCE(excluded.role_instance_id, sessions.role_instance_id), "
      "task_id = excluded.task_id, workflow_id = excluded.workflow_id, lane_id = excluded.lane_id, "
      "assignment_id = excluded.assignment_id, "
      "primary_task_id = CASE WHEN excluded.task_id IS NULL AND excluded.assignment_id IS NULL THEN "
      "sessions.primary_task_id ELSE excluded.primary_task_id END, "
      "primary_workflow_id = CASE WHEN excluded.task_id IS NULL AND excluded.assignment_id IS NULL THEN "
      "sessions.primary_workflow_id ELSE excluded.primary_workflow_id END, "
      "primary_lane_id = CASE WHEN excluded.task_id IS NULL AND excluded.assignment_id IS NULL THEN "
      "sessions.primary_lane_id ELSE excluded.primary_lane_id END, "
      "primary_assignment_id = CASE WHEN excluded.task_id IS NULL AND excluded.assignment_id IS NULL THEN "
      "sessions.primary_assignment_id ELSE excluded.primary_assignment_id END, "
      "worker_type = COALESCE(excluded.worker_type, sessions.worker_type), worker_id = COALESCE(excluded.worker_id, "
      "sessions.worker_id), owner_worker_type = COALESCE(excluded.owner_worker_type, sessions.owner_worker_type), "
      "owner_worker_id = COALESCE(excluded.owner_worker_id, sessions.owner_worker_id), "
      "runtime_cwd = COALESCE(excluded.runtime_cwd, sessions.runtime_cwd), transcript_cwd = "
      "COALESCE(excluded.transcript_cwd, sessions.transcript_cwd), transcript_exists = excluded.transcript_exists, "
      "file_size = excluded.file_size, file_mtime_ms = excluded.file_mtime_ms, last_indexed_at = "
      "excluded.last_indexed_at, lifecycle_state = excluded.lifecycle_state, supersedes_session_id = "
      "COALESCE(excluded.supersedes_session_id, sessions.supersedes_session_id), superseded_by_session_id = "
      "COALESCE(excluded.superseded_by_session_id, sessions.superseded_by_session_id), closed_at = "
      "excluded.closed_at, archived_at = excluded.archived_at");
  if (!statement) return upsert_failed(statement.error());
  auto done = statement->run_with(
      row.id, project, path, row.title, row.session_kind, status, row.created_at, row.seen_at, row.agent_id, role,
      role_instance, task, workflow, lane, assignment, row.worker_type, row.worker_id, row.runtime_cwd,
      static_cast<std::int64_t>(file.exists ? 1 : 0), file.file_size, file.file_mtime_ms, indexed, row.lifecycle_state,
      row.supersedes_session_id, row.superseded_by_session_id, row.closed_at, row.archived_at);
  if (!done) return upsert_failed(done.error());
  if (auto released = savepoint->release(); !released) return upsert_failed(released.error());
  return {};
}

core::Outcome<bool> update_session_runtime_status(const Connection& db, std::string_view session_id,
                                                  std::string_view status) {
  if (status != "idle" && status != "active" && status != "paused") {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unsupported runtime session status {} for {}", status, session_id));
  }
  // Most calls change nothing; a read needs no write lock, so the write is taken only when there is one to make.
  auto due =
      core::sql::has_row(db, "SELECT 1 FROM sessions WHERE id = ?1 AND lifecycle_state = ?3 AND session_status != ?2",
                         session_id, status, "active");
  if (!due) {
    return core::with_context(due.error(),
                              fmt::format("Unable to update canonical runtime session status for {}", session_id));
  }
  if (!*due) return false;
  auto done =
      core::sql::exec(db,
                      "UPDATE sessions SET session_status = ?2, last_seen_at = CASE WHEN last_seen_at > ?3 THEN "
                      "last_seen_at ELSE ?3 END, updated_at = CASE WHEN updated_at > ?3 THEN updated_at ELSE ?3 END "
                      "WHERE id = ?1 AND lifecycle_state = ?4 AND session_status != ?2",
                      session_id, status, core::now_iso(), "active");
  if (!done) {
    return core::with_context(done.error(),
                              fmt::format("Unable to update canonical runtime session status for {}", session_id));
  }
  return db.changes() > 0;
}

}  // namespace tessellar::sessions
