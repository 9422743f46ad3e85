/*
 * Answers session lookups from the database rows and hands those answers to the Pi lookup layer as
 * callbacks. Resolving turns a row into a transcript path, none or a stale failure, while repair
 * goes the other way and rebuilds rows from a transcript. The list and the single record both pass
 * through decorated_record, which may also store a better title. The functions that take a
 * Connection use the caller's; a callback given none opens one from the context's storage root for
 * that call.
 */
#include "sessions/session_lookup_canonical.hpp"

#include "core/database.hpp"
#include "core/sql.hpp"
#include "core/tessellar_paths.hpp"
#include "pi/session_files.hpp"
#include "pi/session_lookup.hpp"
#include "pi/transcript_reader.hpp"
#include "projects/projects.hpp"
#include "sessions/session_list_decoration.hpp"
#include "sessions/session_repair.hpp"

namespace tessellar::sessions {
namespace fs = std::filesystem;

namespace {

core::Outcome<core::sqlite::Connection> open_for(const pi::SessionContext& context) {
  return core::open_connection_at(core::database_file_path(context.storage_root));
}

// A listed record names its task and worker as the list shows them; without this an agent's main session reads as
// a standalone one.
core::Outcome<records::SessionRecord> decorated_record(const Connection& db, const CanonicalSessionRow& row,
                                                       bool subscribed, records::SessionRecordView view,
                                                       const SessionListAssignments* list = nullptr) {
  // Reads the row and, at times, the transcript, then adds the decoration; a null `list` makes the
  // session read its own open assignments.
  auto record = row.to_record(subscribed);
  // A row keeps the title it was created with ("Session <id>"); once the transcript has a title of its own (its
  // name, else its first message) the row takes it, so the list and the session's own record agree.
  CanonicalSessionRow untitled;
  // A blank row holding just the id yields the generated title to compare with. For id "abc" that
  // is "Session abc": a record still called that takes the transcript's "Fix login", while one
  // already called "Fix login" is left alone and its file is not parsed.
  untitled.id = row.id;
  if (record.title == untitled.effective_title() && row.transcript_exists &&
      !row.session_path.starts_with("missing://")) {
    // A transcript that can't be parsed leaves the generated title in place and is no failure.
    if (auto summary = pi::parse_session_file_summary(row.session_path, subscribed);
        summary && summary->record.title != record.title) {
      // The record takes the title before the row does, and the update's result is dropped, so a
      // failed write still shows the new title and the next read tries again. The update also
      // matches the title the row was loaded with, so one stored in the meantime is not
      // overwritten.
      record.title = summary->record.title;
      (void)core::sql::exec(db, "UPDATE sessions SET title = ?2 WHERE id = ?1 AND title = ?3", row.id, record.title,
                            row.title);
    }
  }
  apply_session_list_decoration(record, TESSELLAR_TRY(load_session_list_decoration(db, record.id, list)), view);
  return record;
}

}  // namespace

core::Outcome<std::optional<fs::path>> resolve_session_path_with_canonical(const Connection& db,
                                                                           const pi::SessionContext& context,
                                                                           std::string_view session_id) {
  auto row = TESSELLAR_TRY(load_session_row(db, session_id));
  if (!row) return std::optional<fs::path>();
  const auto& r = *row;
  // A row that gave its file up to another names no transcript.
  const std::string path = r.session_path.starts_with("missing://") ? std::string() : r.session_path;
  // Either the slug or the file's place is enough, so a row under another slug still resolves when
  // its transcript lies in this context's sessions folder. This test comes before the path checks:
  // a foreign row gives none, not a stale failure.
  const bool belongs =
      r.project_slug == context.project_slug || (!path.empty() && path_is_inside(path, context.sessions_dir));
  if (!belongs) return std::optional<fs::path>();
  if (path.empty()) {
    return core::failure(
        core::FailureCode::stale,
        "Session " + std::string(session_id) +
            " is missing a canonical transcript path; run explicit session reconciliation to repair it");
  }
  if (!pi::validate_catalog_session_path(path, session_id)) {
    return core::failure(core::FailureCode::stale, "Session " + std::string(session_id) +
                                                       " has a stale canonical transcript path " + path +
                                                       "; run explicit session reconciliation to repair it");
  }
  return std::optional<fs::path>(path);
}

core::Outcome<std::optional<CanonicalSessionRow>> repair_canonical_session_row_from_path(
    const Connection& db, std::string_view project_slug, std::string_view session_id, const fs::path& transcript_path) {
  // Checked before the first write, so a file of another session changes no row.
  if (!pi::validate_catalog_session_path(transcript_path, session_id)) return std::optional<CanonicalSessionRow>();
  // An unknown slug is not a failure: the repair goes on without a project id.
  auto project = TESSELLAR_TRY(projects::get_project_by_slug(db, project_slug));
  const std::optional<std::string> project_id = project ? std::optional<std::string>(project->id) : std::nullopt;
  // The canonical row is rebuilt first. If the summary or fingerprint below then fails, that
  // failure is returned and the catalogue row is not reached.
  auto repaired =
      TESSELLAR_TRY(repair_session_row_from_transcript_path(db, session_id, project_id, std::nullopt, transcript_path));
  auto summary = TESSELLAR_TRY(pi::summarize_session_for_catalog(transcript_path));
  auto fingerprint = TESSELLAR_TRY(pi::session_file_fingerprint(transcript_path));
  const auto& s = summary.record;
  TESSELLAR_TRY(
      pi::upsert_session_catalog_row(db, {s.id, std::string(project_slug), transcript_path, s.created_at, s.updated_at,
                                          s.title, s.status, fingerprint.size, fingerprint.mtime_ms}));
  return std::optional<CanonicalSessionRow>(std::move(repaired));
}

core::Outcome<std::vector<records::SessionRecord>> list_context_sessions(
    const Connection& db, const pi::SessionContext& context, const std::set<std::string, std::less<>>& subscribed_ids) {
  // Stays empty when the project is unknown or its lookup fails; the sessions folder is then what
  // is left to select rows by.
  std::optional<std::string> project_id;
  if (auto project = projects::get_project_by_slug(db, context.project_slug); project && *project) {
    project_id = (*project)->id;
  }
  auto rows = TESSELLAR_TRY(list_session_rows(db, project_id, context.sessions_dir));
  std::vector<records::SessionRecord> out;
  out.reserve(rows.size());
  // Read once before the loop. When it gives none, each session gets a null list and reads its own
  // assignments.
  const auto assignments = load_session_list_assignments(db, rows.size());
  for (const auto& row : rows) {
    // The first record that fails ends the listing with its failure; no partial list is returned.
    out.push_back(
        TESSELLAR_TRY(decorated_record(db, row, subscribed_ids.contains(row.id), records::SessionRecordView::list,
                                       assignments ? &*assignments : nullptr)));
  }
  return out;
}

void register_canonical_session_index() {
  pi::CanonicalSessionIndex index;
  index.resolve_path = [](const pi::SessionContext& context, std::string_view id,
                          const Connection* given) -> core::Outcome<std::optional<fs::path>> {
    // A connection the caller already holds is used as it is, so the lookup sees that connection's
    // uncommitted changes.
    if (given) return resolve_session_path_with_canonical(*given, context, id);
    auto db = TESSELLAR_TRY(open_for(context));
    return resolve_session_path_with_canonical(db, context, id);
  };
  index.repair = [](const pi::SessionContext& context, std::string_view id, const fs::path& path) {
    // Best effort: failing to open the database or to repair is dropped, and the caller is not
    // told.
    if (auto db = open_for(context)) (void)repair_canonical_session_row_from_path(*db, context.project_slug, id, path);
  };
  index.list =
      [](const pi::SessionContext& context,
         const std::set<std::string, std::less<>>& subscribed) -> core::Outcome<std::vector<records::SessionRecord>> {
    auto db = TESSELLAR_TRY(open_for(context));
    return list_context_sessions(db, context, subscribed);
  };
  index.record = [](const pi::SessionContext& context, std::string_view id,
                    bool subscribed) -> core::Outcome<std::optional<records::SessionRecord>> {
    auto db = TESSELLAR_TRY(open_for(context));
    auto row = TESSELLAR_TRY(load_session_row(db, id));
    if (!row) return std::optional<records::SessionRecord>();
    // One record takes the detail view and passes no shared assignments.
    return std::optional<records::SessionRecord>(
        TESSELLAR_TRY(decorated_record(db, *row, subscribed, records::SessionRecordView::detail)));
  };
  pi::set_canonical_session_index(std::move(index));
}

}  // namespace tessellar::sessions
