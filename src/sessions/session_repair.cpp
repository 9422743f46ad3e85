/*
 * Brings a session's database row in line with its transcript file, or creates the row when there
 * is none. An existing row gets its path, title, status and file data refreshed. For a missing
 * one, a BindingSeed gathers project, task and worker from the assignments, lane runs, agent
 * runtime states and role instances in turn, each filling just what is still empty. The seed then
 * goes through upsert_session_row, and a further UPDATE sets what that call was not given. Both
 * ways end by reading the row back.
 */
#include "sessions/session_repair.hpp"

#include <fmt/format.h>

#include "core/lane_status_sql.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "pi/session_files.hpp"
#include "pi/transcript_reader.hpp"
#include "records/row_columns.hpp"

namespace tessellar::sessions {
namespace fs = std::filesystem;

namespace {

using Opt = std::optional<std::string>;

struct BindingSeed {
  Opt project_id, session_kind, agent_id, role_instance_id, task_id, workflow_id, lane_id, assignment_id, worker_type,
      worker_id, runtime_cwd;
};

// The first value wins, so the order in which the sources are read is their precedence. An empty
// string counts as a value and is not replaced.
void fill(Opt& member, const Opt& value) {
  if (!member) member = value;
}

constexpr json::FieldList assignment_seed_row{
    records::column("t.project_id", &BindingSeed::project_id),
    records::column("tla.task_id", &BindingSeed::task_id),
    records::column("tla.workflow_id", &BindingSeed::workflow_id),
    records::column("tla.lane_id", &BindingSeed::lane_id),
    records::column("tla.id", &BindingSeed::assignment_id),
    records::column("tla.worker_type", &BindingSeed::worker_type),
    records::column("tla.worker_id", &BindingSeed::worker_id),
    records::column("tla.role_instance_id", &BindingSeed::role_instance_id),
    records::column("tla.runtime_cwd", &BindingSeed::runtime_cwd),
};

// The workflow is taken from the task, not from the run. The left join leaves project and workflow
// empty when the task no longer exists.
constexpr json::FieldList lane_run_seed_row{
    records::column("lr.task_id", &BindingSeed::task_id),
    records::column("t.project_id", &BindingSeed::project_id),
    records::column("t.workflow_id", &BindingSeed::workflow_id),
    records::column("lr.lane_id", &BindingSeed::lane_id),
};

// Fills the members of `seed` still empty from the row's columns.
template <class... C>
void fill_columns(BindingSeed& seed, const core::sqlite::Statement& row, const json::FieldList<C...>& columns) {
  // Read into an empty seed first: reading straight into `seed` would overwrite members that an
  // earlier source has filled.
  BindingSeed found;
  records::read_columns(row, columns, found);
  json::apply([&](const auto&... c) { (fill(seed.*c.member, found.*c.member), ...); }, columns);
}

// One row of a source, or none; the columns go to `take`.
template <class Take>
core::Outcome<void> source(const Connection& db, std::string_view query, std::string_view session_id,
                           std::string_view message, Take&& take) {
  // `message` takes the session id and then the error. It is checked at run time, so a caller's
  // text may hold no more than these two placeholders.
  auto fail = [&](const auto& e) { return core::failure(fmt::format(fmt::runtime(message), session_id, e)); };
  auto s = db.prepare(query);
  if (!s) return fail(s.error());
  if (auto b = s->bind(1, session_id); !b) return fail(b.error());
  auto step = s->step();
  if (!step) return fail(step.error());
  // A source without a row is a success that leaves the seed as it was; a failure of `take` is
  // passed on.
  if (*step) return take(*s);
  return {};
}

}  // namespace

// An existing row keeps its agent, task and assignment columns, and `session_kind` has no effect
// on it. For a missing row, `project_id` and `session_kind` are put into the seed first and so go
// before anything the tables say.
core::Outcome<CanonicalSessionRow> repair_session_row_from_transcript_path(const Connection& db,
                                                                           std::string_view session_id,
                                                                           const Opt& project_id,
                                                                           const Opt& session_kind,
                                                                           const fs::path& transcript_path) {
  auto summary = TESSELLAR_TRY(pi::summarize_session_for_catalog(transcript_path));
  // Checked before the first write, so that another session's transcript can't overwrite this row.
  if (summary.record.id != session_id) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Transcript {} belongs to {} instead of {}", transcript_path.string(),
                                     summary.record.id, session_id));
  }
  auto existing = TESSELLAR_TRY(load_session_row(db, session_id));
  // A transcript's "failed" is no status a row may carry.
  const std::string summary_status(runtime_status_for_row(summary.record.status));
  if (existing) {
    const CanonicalSessionRow& row = *existing;
    auto header_cwd = TESSELLAR_TRY(pi::session_file_header_cwd(transcript_path));
    // The directory in the file's header goes first; the row's own values serve when the header
    // has none.
    const Opt cwd = header_cwd ? header_cwd : row.runtime_cwd ? row.runtime_cwd : row.transcript_cwd;
    const TranscriptFileMetadata file = transcript_file_metadata(transcript_path);
    const std::string_view trimmed = core::trim_white_space(summary.record.title);
    const std::string title = trimmed.empty() ? row.effective_title() : std::string(trimmed);
    // The transcript's status counts for an active row alone. Any other lifecycle state gives
    // "closed", even if the transcript looks as if it were still running.
    const std::string status = row.lifecycle_state == "active" ? summary_status : "closed";
    TESSELLAR_TRY(clear_conflicting_session_path_claims(db, row.id, transcript_path));
    // A given project replaces the row's, a missing one keeps it. updated_at moves forward only:
    // with 200 in the row, a transcript time of 150 leaves 200 and one of 250 gives 250.
    // last_indexed_at takes the transcript's time, not that of this run.
    auto done = core::sql::exec(
        db,
        "UPDATE sessions SET project_id = COALESCE(?2, project_id), session_path = ?3, transcript_path = ?3, title = "
        "?4, session_status = ?5, transcript_cwd = COALESCE(?6, transcript_cwd), transcript_exists = ?7, file_size = "
        "?8, file_mtime_ms = ?9, last_indexed_at = ?10, updated_at = CASE WHEN updated_at > ?10 THEN updated_at ELSE "
        "?10 END WHERE id = ?1",
        row.id, project_id, transcript_path.string(), title, status, cwd,
        static_cast<std::int64_t>(file.exists ? 1 : 0), file.file_size, file.file_mtime_ms, summary.record.updated_at);
    if (!done) {
      return core::with_context(done.error(),
                                fmt::format("Unable to refresh canonical session row {} from transcript", row.id));
    }
    auto reloaded = TESSELLAR_TRY(load_session_row(db, session_id));
    if (!reloaded) return core::failure(fmt::format("Canonical session row {} disappeared after refresh", session_id));
    return std::move(*reloaded);
  }

  BindingSeed seed;
  seed.project_id = project_id;
  seed.session_kind = session_kind;
  // Read first, so its task, lane and worker go before those of the later sources. Of several
  // assignments the status rank picks one, then the latest time, then the highest id.
  auto assignment = source(
      db,
      fmt::format("SELECT {} FROM task_lane_assignments tla LEFT JOIN tasks t ON t.id = tla.task_id WHERE "
                  "tla.session_id = ?1 ORDER BY {}, COALESCE(tla.completed_at, tla.updated_at, tla.created_at) DESC, "
                  "tla.id DESC LIMIT 1",
                  records::select_list<assignment_seed_row>, core::lane_status_sql::rank("tla.status")),
      session_id, "Unable to load assignment repair seed for {}: {}",
      [&](const core::sqlite::Statement& s) -> core::Outcome<void> {
        fill_columns(seed, s, assignment_seed_row);
        fill(seed.session_kind, std::string("task_assignment"));
        return {};
      });
  TESSELLAR_TRY(assignment);
  // Fills the gaps the assignment left, but sets neither kind nor worker. With no kind from the
  // caller, a session known from a lane run alone gets its task and lane and still ends as
  // "standalone".
  auto lane_run = source(db,
                         fmt::format("SELECT {} FROM task_lane_runs lr LEFT JOIN tasks t ON t.id = lr.task_id WHERE "
                                     "lr.session_id = ?1 ORDER BY COALESCE(lr.completed_at, lr.started_at) DESC, "
                                     "lr.id DESC LIMIT 1",
                                     records::select_list<lane_run_seed_row>),
                         session_id, "Unable to load lane-run repair seed for {}: {}",
                         [&](const core::sqlite::Statement& s) -> core::Outcome<void> {
                           fill_columns(seed, s, lane_run_seed_row);
                           return {};
                         });
  TESSELLAR_TRY(lane_run);
  // A session that is both an agent's main session and a role instance's is treated as the
  // agent's, because this source is read before role_instances.
  auto agent = source(
      db, "SELECT project_id, agent_id, runtime_cwd FROM agent_runtime_states WHERE main_session_id = ?1 LIMIT 1",
      session_id, "Unable to load agent runtime repair seed for {}: {}",
      [&](const core::sqlite::Statement& s) -> core::Outcome<void> {
        fill(seed.project_id, s.column_optional_text(0));
        const Opt agent_id = s.column_optional_text(1);
        fill(seed.agent_id, agent_id);
        if (!seed.assignment_id) fill(seed.session_kind, std::string("agent_main"));
        if (agent_id) {
          fill(seed.worker_type, std::string("agent"));
          fill(seed.worker_id, agent_id);
        }
        fill(seed.runtime_cwd, s.column_optional_text(2));
        return {};
      });
  TESSELLAR_TRY(agent);
  Opt worktree;
  auto instance = source(db, "SELECT id, role_id, worktree_path FROM role_instances WHERE session_id = ?1 LIMIT 1",
                         session_id, "Unable to load role-instance repair seed for {}: {}",
                         [&](const core::sqlite::Statement& s) -> core::Outcome<void> {
                           fill(seed.role_instance_id, s.column_optional_text(0));
                           if (!seed.assignment_id) fill(seed.session_kind, std::string("role_instance"));
                           const Opt role = s.column_optional_text(1);
                           if (role) {
                             fill(seed.worker_type, std::string("role"));
                             fill(seed.worker_id, role);
                           }
                           worktree = s.column_optional_text(2);
                           fill(seed.runtime_cwd, worktree);
                           return {};
                         });
  TESSELLAR_TRY(instance);
  // The last resort for the project, tried when neither the caller nor a source named one: the
  // slug is inferred from the role instance's worktree path. Without a worktree the project stays
  // empty.
  if (!seed.project_id && worktree) {
    seed.project_id = TESSELLAR_TRY(project_id_for_slug(db, core::infer_project_slug(*worktree)));
  }
  fill(seed.session_kind, std::string("standalone"));
  auto header_cwd = TESSELLAR_TRY(pi::session_file_header_cwd(transcript_path));
  const Opt cwd = header_cwd ? header_cwd : seed.runtime_cwd;
  auto assignment_id = TESSELLAR_TRY(existing_assignment_id(db, seed.assignment_id));

  SessionRowUpsert row;
  row.id = session_id;
  row.session_path = transcript_path;
  row.title = summary.record.title;
  row.session_kind = *seed.session_kind;
  row.lifecycle_state = "active";
  row.created_at = summary.record.created_at;
  // The transcript's own time is used, so repairing an old session doesn't make it look recently
  // used.
  row.seen_at = summary.record.updated_at;
  row.project_id = seed.project_id;
  row.agent_id = seed.agent_id;
  row.role_instance_id = seed.role_instance_id;
  row.task_id = seed.task_id;
  row.workflow_id = seed.workflow_id;
  row.lane_id = seed.lane_id;
  row.assignment_id = assignment_id;
  row.worker_type = seed.worker_type;
  row.worker_id = seed.worker_id;
  row.runtime_cwd = cwd;
  TESSELLAR_TRY(upsert_session_row(db, row));
  // The upsert was handed neither the session status nor a separate transcript directory, so both
  // are set here. It has to come second, as a new row doesn't exist before the upsert. Without a
  // directory, COALESCE keeps what the row holds.
  if (auto done = core::sql::exec(
          db, "UPDATE sessions SET session_status = ?2, transcript_cwd = COALESCE(?3, transcript_cwd) WHERE id = ?1",
          session_id, summary_status, cwd);
      !done) {
    return core::with_context(done.error(), fmt::format("Unable to finalize repaired session row {}", session_id));
  }
  auto reloaded = TESSELLAR_TRY(load_session_row(db, session_id));
  if (!reloaded) return core::failure(fmt::format("Unable to reload repaired canonical session row {}", session_id));
  return std::move(*reloaded);
}

}  // namespace tessellar::sessions
