/*
 * Rebuilds the canonical sessions table from the places that know about a session: transcript
 * files, the catalogue, list entries, task assignments, lane runs, agent runtimes and role
 * instances. Each source adds to one in-memory Seed per session id, and each seed is then turned
 * into one row and upserted, or skipped when no known project can be found. The id sets and the
 * slug map are loaded first because the later steps check against them, and folders are read
 * before the catalogue so that the merge rules see the file's own facts first. A mutex keeps two
 * runs in one process from overlapping.
 */
#include "sessions/sessions_backfill.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/lane_status_sql.hpp"
#include "core/migrations.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "pi/session_files.hpp"
#include "pi/transcript_reader.hpp"
#include "projects/projects.hpp"
#include "records/tasks.hpp"
#include "sessions/session_inventory.hpp"
#include "sessions/session_rows.hpp"
#include "sessions/shaped_rows.hpp"

namespace tessellar::sessions {
namespace fs = std::filesystem;

namespace {

using Opt = std::optional<std::string>;
using BackfillResult = core::Outcome<void>;
using core::sql::for_rows;
using core::sqlite::Connection;
using core::sqlite::Statement;

// What is known of a session's transcript, taken from the file or, failing that, from its
// catalogue row. transcript_exists also sets the merge rule in Seed: data for a present file
// replaces, data for a missing one fills gaps.
struct TranscriptMetadata {
  std::optional<std::int64_t> file_size, file_mtime_ms;
  Opt project_id, transcript_path, transcript_cwd, last_indexed_at, title, status, created_at, updated_at;
  bool transcript_exists = false;
};
// The part of an assignment that a seed keeps. The row type read from the database derives from it
// and adds the session id and dates, so one slice moves the binding into the seed. project_id and
// task_status come through a left join and are empty when the task row is gone.
struct AssignmentBinding {
  std::string id, status;
  Opt task_id, project_id, workflow_id, lane_id, worker_type, worker_id, role_instance_id, task_status;
};
// Carries no id or status of its own run. Apart from task_id and lane_id, its fields come from the
// joined task, including workflow_id, which an assignment takes from its own row instead.
struct LaneRunBinding {
  Opt task_id, project_id, workflow_id, lane_id, task_status;
};
struct AgentRuntimeBinding {
  std::string project_id, agent_id, status;
};
// project_id is not a selected column: seed_from_bindings works it out from the worktree path, and
// it stays empty when that gives no known project.
struct RoleInstanceBinding {
  std::string id, role_id, status;
  Opt project_id;
};

// The rows the seeds are read from, each with the columns that only date the seed.
struct CatalogRow {
  std::string session_id, path, created_at, updated_at, title, status, last_indexed_at;
  // Empty when the catalogue row's slug matches no project, because the query uses a left join.
  Opt project_id;
  std::int64_t size = 0, mtime = 0;
};
// The column names carry the aliases sc and p, so they must match the FROM clause in
// seed_from_catalog.
constexpr json::FieldList catalog_seed_row{
    records::column("sc.session_id", &CatalogRow::session_id),
    records::column("p.id", &CatalogRow::project_id),
    records::column("sc.session_path", &CatalogRow::path),
    records::column("sc.created_at", &CatalogRow::created_at),
    records::column("sc.updated_at", &CatalogRow::updated_at),
    records::column("sc.title", &CatalogRow::title),
    records::column("sc.status", &CatalogRow::status),
    records::column("sc.file_size", &CatalogRow::size),
    records::column("sc.file_mtime_ms", &CatalogRow::mtime),
    records::column("sc.last_indexed_at", &CatalogRow::last_indexed_at),
};

struct AssignmentRow : AssignmentBinding {
  std::string session, started, updated, created;
  Opt completed;
};
// Relies on the aliases tla and t of the assignment query in seed_from_bindings. Note the two
// status columns: t.status is the task's, tla.status the assignment's own.
constexpr json::FieldList assignment_row{
    records::column("tla.session_id", &AssignmentRow::session),
    records::column("tla.id", &AssignmentRow::id),
    records::column("tla.task_id", &AssignmentRow::task_id),
    records::column("t.project_id", &AssignmentRow::project_id),
    records::column("tla.workflow_id", &AssignmentRow::workflow_id),
    records::column("tla.lane_id", &AssignmentRow::lane_id),
    records::column("tla.worker_type", &AssignmentRow::worker_type),
    records::column("tla.worker_id", &AssignmentRow::worker_id),
    records::column("tla.role_instance_id", &AssignmentRow::role_instance_id),
    records::column("t.status", &AssignmentRow::task_status),
    records::column("tla.status", &AssignmentRow::status),
    records::column("tla.started_at", &AssignmentRow::started),
    records::column("tla.completed_at", &AssignmentRow::completed),
    records::column("tla.updated_at", &AssignmentRow::updated),
    records::column("tla.created_at", &AssignmentRow::created),
};

struct LaneRunRow : LaneRunBinding {
  std::string session, started;
  Opt completed;
};
constexpr json::FieldList lane_run_row{
    records::column("lr.session_id", &LaneRunRow::session),
    records::column("lr.task_id", &LaneRunRow::task_id),
    records::column("t.project_id", &LaneRunRow::project_id),
    records::column("t.workflow_id", &LaneRunRow::workflow_id),
    records::column("lr.lane_id", &LaneRunRow::lane_id),
    records::column("t.status", &LaneRunRow::task_status),
    records::column("lr.started_at", &LaneRunRow::started),
    records::column("lr.completed_at", &LaneRunRow::completed),
};

struct AgentRuntimeRow : AgentRuntimeBinding {
  std::string session, created, updated;
};
constexpr json::FieldList agent_runtime_row{
    records::column("main_session_id", &AgentRuntimeRow::session),
    records::column("project_id", &AgentRuntimeRow::project_id),
    records::column("agent_id", &AgentRuntimeRow::agent_id),
    records::column("status", &AgentRuntimeRow::status),
    records::column("created_at", &AgentRuntimeRow::created),
    records::column("updated_at", &AgentRuntimeRow::updated),
};

struct RoleInstanceRow : RoleInstanceBinding {
  std::string session, created, updated;
  Opt worktree;
};
constexpr json::FieldList role_instance_row{
    records::column("session_id", &RoleInstanceRow::session),
    records::column("id", &RoleInstanceRow::id),
    records::column("role_id", &RoleInstanceRow::role_id),
    records::column("status", &RoleInstanceRow::status),
    records::column("worktree_path", &RoleInstanceRow::worktree),
    records::column("created_at", &RoleInstanceRow::created),
    records::column("updated_at", &RoleInstanceRow::updated),
};

// Gathers what the sources say about one session id before its row is derived. Each part is
// optional because a session may be known from a single source, and build_canonical_session_row
// settles which source wins for each column.
struct Seed {
  std::optional<TranscriptMetadata> transcript;
  std::optional<SessionListRow> list_entry;
  std::optional<AssignmentBinding> assignment;
  std::optional<LaneRunBinding> lane_run;
  std::optional<AgentRuntimeBinding> agent_runtime;
  std::optional<RoleInstanceBinding> role_instance;
  std::string first_seen_at, last_seen_at;

  // Widens the range from first_seen_at to last_seen_at so that it covers the value. Times are
  // compared as text, which gives the right order only while they share one sortable format.
  // Missing and blank values are ignored, since a blank would sort before any real time and become
  // the first one.
  void note_timestamp(const Opt& value) {
    if (!value || core::trim_white_space(*value).empty()) return;
    if (first_seen_at.empty() || first_seen_at > *value) first_seen_at = *value;
    if (last_seen_at.empty() || last_seen_at < *value) last_seen_at = *value;
  }
  // Dates are noted before the merge, so they count even when the rest of the new data loses. The
  // first transcript is taken whole; after that, one whose file exists replaces the old, and one
  // whose file is missing may only fill empty fields.
  void merge_transcript(TranscriptMetadata next) {
    note_timestamp(next.created_at);
    note_timestamp(next.updated_at);
    if (!transcript) {
      transcript = std::move(next);
    } else if (next.transcript_exists) {
      // Folder scans know no index time, so the replacement keeps the older one rather than losing
      // it.
      if (!next.last_indexed_at) next.last_indexed_at = transcript->last_indexed_at;
      transcript = std::move(next);
    } else {
      TranscriptMetadata& old = *transcript;
      // Copies a value only into an empty field. With an old size of 100 and a new one of 80, the
      // size stays 100; with no old title, the new title is taken. transcript_exists keeps its old
      // value in this branch.
      auto fill = [](auto& a, auto& b) {
        if (!a) a = std::move(b);
      };
      fill(old.file_size, next.file_size);
      fill(old.file_mtime_ms, next.file_mtime_ms);
      fill(old.project_id, next.project_id);
      fill(old.transcript_path, next.transcript_path);
      fill(old.transcript_cwd, next.transcript_cwd);
      fill(old.last_indexed_at, next.last_indexed_at);
      fill(old.title, next.title);
      fill(old.status, next.status);
      fill(old.created_at, next.created_at);
      fill(old.updated_at, next.updated_at);
    }
  }
};

// Narrows a status to idle, active or closed. Unknown text becomes closed, which later gives the
// row a closed lifecycle as well.
std::string canonicalize_transcript_status(std::string_view status) {
  if (status == "idle" || status == "active") return std::string(status);
  return "closed";
}

// The ids present when the run starts. References found in the seeds are checked against these
// sets, so that a row does not point at something already deleted. Lanes are stored as workflow
// and lane pairs because a lane is accepted only inside its own workflow.
struct Lookup {
  std::set<std::string> projects, agents, roles, role_instances, tasks, workflows, assignments;
  std::set<std::pair<std::string, std::string>> lanes;
};

// The table name is formatted straight into the SQL, so it must be a fixed name such as those
// load_lookup passes. The doubled braces survive the first formatting as {}, leaving a slot for
// the error text.
BackfillResult load_id_set(const Connection& db, std::string_view table, std::set<std::string>& out) {
  return for_rows(
      db, fmt::format("SELECT id FROM {}", table), fmt::format("Unable to prepare {} id lookup query: {{}}", table),
      fmt::format("Unable to query {} id lookup rows: {{}}", table),
      fmt::format("Unable to read {} id lookup rows: {{}}", table), [&](const Statement& s) -> BackfillResult {
        auto id = s.get_text(0);
        if (!id) return std::unexpected(id.error());
        out.insert(std::move(*id));
        return {};
      });
}

// Returns the first candidate that has a value and is in the id set, so the order of the list is
// the order of preference. With candidates empty, a, b and a set holding only b, the result is b.
// The pointers must refer to live objects for the length of the call.
Opt first_existing(std::initializer_list<const Opt*> candidates, const std::set<std::string>& ids) {
  for (const Opt* c : candidates) {
    if (*c && ids.contains(**c)) return *c;
  }
  return std::nullopt;
}

// The values for one sessions row, already checked and defaulted. Optional fields may be stored as
// null; the plain strings are always filled in by build_canonical_session_row.
struct DerivedRow {
  std::string id, project_id, session_kind, title, session_status, lifecycle_state, list_visibility, first_seen_at,
      last_seen_at, created_at, updated_at;
  Opt owner_worker_type, owner_worker_id, agent_id, role_id, role_instance_id, primary_task_id, primary_workflow_id,
      primary_lane_id, primary_assignment_id, transcript_path, transcript_cwd, last_indexed_at, hidden_reason,
      dismissed_at;
  std::optional<std::int64_t> file_size, file_mtime_ms;
  bool transcript_exists = false;
};

// Tells whether an assignment still needs its session. Waiting, paused and queued count as open
// just as active does; any status not named here counts as finished.
bool is_open_status(std::string_view status) {
  return status == "active" || status == "awaiting_user_approval" || status == "awaiting_user_intervention" ||
         status == "paused_by_user" || status == "queued";
}

// Derives a full row from one seed without touching the database. The result is empty when none of
// the sources names a known project, and write_seeds counts that as skipped. Where sources
// disagree, each column has its own order of preference.
std::optional<DerivedRow> build_canonical_session_row(const std::string& id, const Seed& seed, const Lookup& lookup) {
  const AssignmentBinding* assignment = seed.assignment ? &*seed.assignment : nullptr;
  const LaneRunBinding* lane_run = seed.lane_run ? &*seed.lane_run : nullptr;
  // Stands in for a source the seed lacks, so the candidate lists below keep their fixed order.
  const Opt none;
  // Set only when the assignment is still open. It affects the project choice, the session status
  // and the list state, while the plain pointer serves wherever a finished assignment is good
  // enough.
  const AssignmentBinding* open = assignment && is_open_status(assignment->status) ? assignment : nullptr;
  DerivedRow row;
  row.id = id;
  row.primary_task_id =
      first_existing({assignment ? &assignment->task_id : &none, lane_run ? &lane_run->task_id : &none}, lookup.tasks);
  row.primary_workflow_id = first_existing(
      {assignment ? &assignment->workflow_id : &none, lane_run ? &lane_run->workflow_id : &none}, lookup.workflows);
  // A lane is looked up only together with the workflow chosen above. If that is w1, and the
  // assignment names lane l9, which is not in w1, while the lane run names l2, which is, the row
  // gets l2. Without a known workflow the lane stays empty.
  if (row.primary_workflow_id) {
    for (const Opt* lane : {assignment ? &assignment->lane_id : &none, lane_run ? &lane_run->lane_id : &none}) {
      if (*lane && lookup.lanes.contains({*row.primary_workflow_id, **lane})) {
        row.primary_lane_id = *lane;
        break;
      }
    }
  }
  const Opt agent_project = seed.agent_runtime ? Opt(seed.agent_runtime->project_id) : Opt();
  // An open assignment outranks the agent's project, but a finished one comes after it. With an
  // assignment in project A and an agent runtime in project B, the row goes to A while the
  // assignment is open and to B once it is not.
  auto project =
      first_existing({open ? &open->project_id : &none, &agent_project, assignment ? &assignment->project_id : &none,
                      lane_run ? &lane_run->project_id : &none, seed.transcript ? &seed.transcript->project_id : &none,
                      seed.role_instance ? &seed.role_instance->project_id : &none},
                     lookup.projects);
  if (!project) return std::nullopt;
  row.project_id = *project;
  // Follows which sources exist, not whether their ids are still known: a runtime whose agent was
  // deleted still gives agent_main, though agent_id stays empty.
  row.session_kind = seed.agent_runtime         ? "agent_main"
                     : seed.role_instance       ? "role_instance"
                     : (assignment || lane_run) ? "task_assignment"
                                                : "user_created";
  if (seed.agent_runtime && lookup.agents.contains(seed.agent_runtime->agent_id)) {
    row.agent_id = seed.agent_runtime->agent_id;
  }
  const Opt instance_role = seed.role_instance ? Opt(seed.role_instance->role_id) : Opt();
  // worker_id names a role only when worker_type is role; otherwise it must not be looked up among
  // the roles.
  const Opt assignment_role = assignment && assignment->worker_type == "role" ? assignment->worker_id : Opt();
  row.role_id = first_existing({&instance_role, &assignment_role}, lookup.roles);
  const Opt instance_id = seed.role_instance ? Opt(seed.role_instance->id) : Opt();
  row.role_instance_id =
      first_existing({&instance_id, assignment ? &assignment->role_instance_id : &none}, lookup.role_instances);
  // A known agent or role becomes the owner first. The assignment's worker is the last resort and
  // is copied as stored, without a check against the id sets.
  if (row.agent_id) {
    row.owner_worker_type = "agent";
    row.owner_worker_id = row.agent_id;
  } else if (row.role_id) {
    row.owner_worker_type = "role";
    row.owner_worker_id = row.role_id;
  } else if (assignment) {
    row.owner_worker_type = assignment->worker_type;
    row.owner_worker_id = assignment->worker_id;
  }
  // The assignment's task status is used when there is one; otherwise the lane run's, which also
  // covers an assignment whose task row is gone.
  const Opt stored_task_status = assignment && assignment->task_status ? assignment->task_status
                                 : lane_run                            ? lane_run->task_status
                                                                       : Opt();
  const auto task_status =
      stored_task_status ? records::task_status_from_name(*stored_task_status) : std::optional<records::TaskStatus>();
  // A transcript's status wins even over an open assignment. Both makers of TranscriptMetadata set
  // a status, so the open and running checks decide for sessions without transcript data.
  if (seed.transcript && seed.transcript->status) {
    row.session_status = *seed.transcript->status;
  } else if (open || (seed.agent_runtime && seed.agent_runtime->status == "running") ||
             (seed.role_instance && seed.role_instance->status == "running")) {
    row.session_status = "active";
  } else {
    row.session_status = "closed";
  }
  // Idle counts as an active lifecycle: the session can still go on.
  row.lifecycle_state = row.session_status == "closed" ? "closed" : "active";
  // The first matching rule wins. A list entry hides the session even if it has neither reason nor
  // dismissal time, in which case the reason stays null. An open assignment comes before the task
  // checks, so a session still in use is listed although its task is marked completed.
  if (const auto& entry = seed.list_entry) {
    row.list_visibility = "hidden";
    if (entry->hidden_reason) {
      row.hidden_reason = entry->hidden_reason;
      row.dismissed_at = entry->dismissed_at;
    } else if (entry->dismissed_at) {
      row.hidden_reason = "user_dismissed";
      row.dismissed_at = entry->dismissed_at;
    }
  } else if (open) {
    row.list_visibility = "active";
  } else if (task_status == records::TaskStatus::completed) {
    row.list_visibility = "hidden";
    row.hidden_reason = "task_completed";
  } else if (task_status == records::TaskStatus::canceled) {
    row.list_visibility = "hidden";
    // Must come before the status check below, or an idle role session without a known task would
    // be listed as active.
    row.hidden_reason = "task_canceled";
  } else if (row.role_id && !row.primary_task_id) {
    row.list_visibility = "hidden";
    row.hidden_reason = "stale_role_session";
  } else if (row.session_status == "idle" || row.session_status == "active") {
    row.list_visibility = "active";
  } else {
    row.list_visibility = "closed";
  }
  // With no usable date from any source, the current time is used for both ends of the range,
  // because last_seen_at falls back to first_seen_at.
  row.first_seen_at = seed.first_seen_at.empty() ? core::now_iso() : seed.first_seen_at;
  row.last_seen_at = seed.last_seen_at.empty() ? row.first_seen_at : seed.last_seen_at;
  // The transcript's own dates are preferred; the seen range, which spans the other sources too,
  // fills in for a missing one.
  row.created_at = seed.transcript && seed.transcript->created_at ? *seed.transcript->created_at : row.first_seen_at;
  row.updated_at = seed.transcript && seed.transcript->updated_at ? *seed.transcript->updated_at : row.last_seen_at;
  // A blank title counts as none. The fallbacks use the ids as the sources gave them, so a session
  // of a deleted task can still be named after it. With no source to name it, the id abcdefghijkl
  // gives Session abcdefgh.
  if (seed.transcript && seed.transcript->title && !core::trim_white_space(*seed.transcript->title).empty()) {
    row.title = *seed.transcript->title;
  } else if (assignment && assignment->task_id) {
    row.title = "Task session " + *assignment->task_id;
  } else if (lane_run && lane_run->task_id) {
    row.title = "Task session " + *lane_run->task_id;
  } else if (seed.agent_runtime) {
    row.title = "Agent session " + seed.agent_runtime->agent_id;
  } else if (seed.role_instance) {
    row.title = "Role session " + seed.role_instance->role_id;
  } else {
    row.title = "Session " + core::first_code_points(id, 8);
  }
  // An assignment id that is not in the loaded set is left out, though the assignment still shaped
  // the columns above.
  if (assignment && lookup.assignments.contains(assignment->id)) row.primary_assignment_id = assignment->id;
  if (const auto& t = seed.transcript) {
    row.transcript_path = t->transcript_path;
    row.transcript_cwd = t->transcript_cwd;
    row.file_size = t->file_size;
    row.file_mtime_ms = t->file_mtime_ms;
    row.last_indexed_at = t->last_indexed_at;
    row.transcript_exists = t->transcript_exists;
  }
  return row;
}

BackfillResult upsert_canonical_session_row(const Connection& db, const DerivedRow& row) {
  const std::string session_path = row.transcript_path ? *row.transcript_path : "missing://" + row.id;
  // Must come before the insert, which writes this same path for this id. The placeholder path
  // needs no such step, because it is built from the id.
  if (row.transcript_path) {
    TESSELLAR_TRY(clear_conflicting_session_path_claims(db, row.id, *row.transcript_path));
  }
  // An existing row keeps its lifecycle, status and list state: its own writers set them since it was made.
  auto done = core::sql::exec(
      db,
      "INSERT INTO sessions (id, project_id, session_path, session_kind, owner_worker_type, owner_worker_id, "
      "agent_id, role_id, role_instance_id, primary_task_id, primary_workflow_id, primary_lane_id, "
      "primary_assignment_id, transcript_path, transcript_cwd, transcript_exists, file_size, file_mtime_ms, "
      "last_indexed_at, title, session_status, lifecycle_state, list_visibility, hidden_reason, dismissed_at, "
      "first_seen_at, last_seen_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
      "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29) ON CONFLICT(id) DO "
      "UPDATE SET project_id = excluded.project_id, session_path = excluded.session_path, session_kind = "
      "excluded.session_kind, owner_worker_type = excluded.owner_worker_type, owner_worker_id = "
      "excluded.owner_worker_id, agent_id = excluded.agent_id, role_id = excluded.role_id, role_instance_id = "
      "excluded.role_instance_id, primary_task_id = excluded.primary_task_id, primary_workflow_id = "
      "excluded.primary_workflow_id, primary_lane_id = excluded.primary_lane_id, primary_assignment_id = "
      "excluded.primary_assignment_id, transcript_path = excluded.transcript_path, transcript_cwd = "
      "excluded.transcript_cwd, transcript_exists = excluded.transcript_exists, file_size = excluded.file_size, "
      "file_mtime_ms = excluded.file_mtime_ms, last_indexed_at = excluded.last_indexed_at, title = excluded.title, "
      "first_seen_at = excluded.first_seen_at, last_seen_at = excluded.last_seen_at, created_at = "
      "excluded.created_at, updated_at = excluded.updated_at",
      row.id, row.project_id, session_path, row.session_kind, row.owner_worker_type, row.owner_worker_id, row.agent_id,
      row.role_id, row.role_instance_id, row.primary_task_id, row.primary_workflow_id, row.primary_lane_id,
      row.primary_assignment_id, row.transcript_path, row.transcript_cwd,
      static_cast<std::int64_t>(row.transcript_exists ? 1 : 0), row.file_size, row.file_mtime_ms, row.last_indexed_at,
      row.title, row.session_status, row.lifecycle_state, row.list_visibility, row.hidden_reason, row.dismissed_at,
      row.first_seen_at, row.last_seen_at, row.created_at, row.updated_at);
  if (!done) return core::with_context(done.error(), fmt::format("Unable to upsert canonical session {}", row.id));
  return {};
}

// Any failure of stat reads as absent, including a denied permission. Links are followed, so a
// link whose target is gone is absent too, and a directory counts as present.
bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct FileFacts {
  pi::SessionFileFingerprint fingerprint;
  Opt cwd;
};
// If either read fails, the whole call fails, and both callers pass that on and end the backfill.
// That is stricter than a failed summary, which they tolerate.
core::Outcome<FileFacts> file_facts(const fs::path& path) {
  auto fingerprint = TESSELLAR_TRY(pi::session_file_fingerprint(path));
  auto cwd = TESSELLAR_TRY(pi::session_file_header_cwd(path));
  return FileFacts{fingerprint, cwd};
}

// Combines the summary's title, status and dates with the size, time and folder read from the
// file. It marks the transcript as existing, so merging the result replaces earlier data. The
// caller passes the project, path and index time, because the two sources know these differently.
TranscriptMetadata from_summary(const pi::StoredSession& summary, const FileFacts& facts, Opt project, Opt path,
                                Opt indexed) {
  TranscriptMetadata m;
  m.file_size = static_cast<std::int64_t>(facts.fingerprint.size);
  m.file_mtime_ms = facts.fingerprint.mtime_ms;
  m.project_id = std::move(project);
  m.transcript_path = std::move(path);
  m.transcript_cwd = facts.cwd;
  m.last_indexed_at = std::move(indexed);
  m.title = summary.record.title;
  m.status = canonicalize_transcript_status(summary.record.status);
  m.created_at = summary.record.created_at;
  m.updated_at = summary.record.updated_at;
  m.transcript_exists = true;
  return m;
}

// Being local to the function, the mutex is created on first use, and the language makes that
// creation thread-safe. It orders runs within this process only.
std::mutex& run_mutex() {
  static std::mutex mutex;
  return mutex;
}

using Seeds = std::map<std::string, Seed>;

// The ids of the canonical rows already there.
core::Outcome<std::set<std::string>> existing_session_ids(const Connection& db) {
  // Read before anything is written, so that write_seeds can tell an update from an insert
  // afterwards.
  std::set<std::string> existing;
  TESSELLAR_TRY(for_rows(db, "SELECT id FROM sessions", "Unable to prepare canonical session id query: {}",
                         "Unable to query canonical session ids: {}", "Unable to read canonical session ids: {}",
                         [&](const Statement& s) -> BackfillResult {
                           auto id = s.get_text(0);
                           if (!id) return std::unexpected(id.error());
                           existing.insert(std::move(*id));
                           return {};
                         }));
  return existing;
}

// Project ids by slug.
core::Outcome<std::map<std::string, std::string>> project_ids_by_slug(const Connection& db) {
  std::map<std::string, std::string> project_map;  // slug to id
  TESSELLAR_TRY(for_rows(db, "SELECT slug, id FROM projects", "Unable to prepare project lookup query: {}",
                         "Unable to query project lookup rows: {}", "Unable to read project lookup rows: {}",
                         [&](const Statement& s) -> BackfillResult {
                           auto slug = s.get_text(0);
                           auto id = s.get_text(1);
                           if (!slug) return std::unexpected(slug.error());
                           if (!id) return std::unexpected(id.error());
                           // Should two rows share a slug, the one read later stays.
                           project_map[*slug] = *id;
                           return {};
                         }));
  return project_map;
}

// The ids a canonical row may point at.
core::Outcome<Lookup> load_lookup(const Connection& db) {
  Lookup lookup;
  TESSELLAR_TRY(for_rows(db, "SELECT workflow_id, id FROM workflow_lanes",
                         "Unable to prepare workflow lane lookup query: {}",
                         "Unable to query workflow lane lookup rows: {}",
                         "Unable to read workflow lane lookup rows: {}", [&](const Statement& s) -> BackfillResult {
                           auto workflow = s.get_text(0);
                           auto lane = s.get_text(1);
                           if (!workflow) return std::unexpected(workflow.error());
                           if (!lane) return std::unexpected(lane.error());
                           lookup.lanes.emplace(*workflow, *lane);
                           return {};
                         }));
  // Pairs each table with the set it fills. The names are literals, as load_id_set needs, and the
  // first failing table ends the load.
  for (auto [table, set] : {std::pair{"projects", &lookup.projects},
                            {"agents", &lookup.agents},
                            {"roles", &lookup.roles},
                            {"role_instances", &lookup.role_instances},
                            {"tasks", &lookup.tasks},
                            {"workflows", &lookup.workflows},
                            {"task_lane_assignments", &lookup.assignments}}) {
    TESSELLAR_TRY(load_id_set(db, table, *set));
  }
  return lookup;
}

// Every transcript in the projects' session folders.
BackfillResult seed_from_session_folders(const Connection& db, const std::map<std::string, std::string>& project_map,
                                         const BackfillLog& log, Seeds& seeds) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());

  for (const auto& [slug, project_id] : project_map) {
    // One project whose folder cannot be made must not stop the sessions of every other.
    if (auto runtime = projects::resolve_project_runtime_root(db, slug); !runtime) {
      if (log) log("sessions.backfill", fmt::format("Skipped the sessions of project {}: {}", slug, runtime.error()));
      continue;
    }
    const fs::path dir = core::project_session_dir(root, slug);
    // A project without a session folder is normal and is passed over without a log line.
    if (!has_metadata(dir)) continue;
    std::error_code ec;
    // The error code overload reports a failed open through ec instead of throwing.
    fs::directory_iterator it(dir, ec);
    if (ec) {
      // One unreadable folder must not stop every later migration; its sessions are picked up once it reads again.
      if (log)
        log("sessions.backfill", fmt::format("Unable to read session directory {}: {}", dir.string(), ec.message()));
      continue;
    }
    // The loop advances by hand because a range-based for would throw on a read error. A failed
    // step sets ec and ends the loop; sessions found until then are kept, and the error is logged
    // below.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      if (path.extension() != ".jsonl") continue;
      auto summary = pi::summarize_session_for_catalog(path);
      // A file that cannot be summarised is left out here; a catalogue row for the same path may
      // still bring its session in.
      if (!summary) continue;
      auto facts = TESSELLAR_TRY(file_facts(path));
      // The key is the id inside the file, not the file name. Two files with one id therefore
      // share a seed, and the one read later replaces the other's data.
      Seed& seed = seeds[summary->record.id];
      seed.merge_transcript(from_summary(*summary, facts, project_id, path.string(), std::nullopt));
    }
    if (ec && log) {
      log("sessions.backfill", fmt::format("Unable to inspect session directory entry: {}", ec.message()));
    }
  }
  return {};
}

// The catalogue, whose rows either name their transcript's own session or are stale.
BackfillResult seed_from_catalog(const Connection& db, Seeds& seeds) {
  // The catalogue is read in full before the loop, which deletes from the same table as it goes.
  auto catalog = TESSELLAR_TRY(read_shaped_rows<CatalogRow>(
      db, catalog_seed_row,
      fmt::format("SELECT {} FROM session_catalog sc LEFT JOIN projects p ON p.slug = sc.project_slug",
                  records::select_list<catalog_seed_row>),
      "Unable to prepare session catalog backfill query: {}", "Unable to query session catalog rows: {}",
      "Unable to read session catalog rows: {}"));
  // The owner appears only in the error message; the row is deleted by its own session id.
  auto delete_stale = [&](const CatalogRow& r, const std::string& owner) -> BackfillResult {
    if (auto done = core::sql::exec(db, "DELETE FROM session_catalog WHERE session_id = ?1", r.session_id); !done) {
      return core::with_context(
          done.error(), fmt::format("Unable to delete stale session catalog row {} for transcript {} owned by {}",
                                    r.session_id, r.path, owner));
    }
    return {};
  };
  for (const CatalogRow& r : catalog) {
    // Asks which canonical row already claims this path. Ordering by id makes the answer stable if
    // several do. The answer matters below only when the file itself cannot name its session.
    auto owner = core::sql::read_checked_text(
        db, "SELECT id FROM sessions WHERE session_path = ?1 OR transcript_path = ?1 ORDER BY id ASC LIMIT 1", r.path);
    if (!owner) {
      return core::with_context(owner.error(),
                                fmt::format("Unable to inspect existing canonical owner for transcript {}", r.path));
    }
    const fs::path path(r.path);
    const bool present = has_metadata(path);
    // A missing file gets an empty failure in place of a summary, so the fallback below handles
    // missing and unreadable files alike.
    auto summary = present ? pi::summarize_session_for_catalog(path) : core::failure(std::string());
    if (present && summary) {
      auto facts = TESSELLAR_TRY(file_facts(path));
      // The file's own id outweighs the catalogue. If row s1 points to a file that says s2, row s1
      // is deleted and seeds nothing here.
      if (summary->record.id != r.session_id) {
        TESSELLAR_TRY(delete_stale(r, summary->record.id));
        continue;
      }
      seeds[summary->record.id].merge_transcript(
          from_summary(*summary, facts, r.project_id, r.path, r.last_indexed_at));
      continue;
    }
    // With no readable file, the canonical table decides. A row for s1 is stale if the path
    // already belongs to s2; if nobody owns it, or s1 does, the row goes on to seed its session.
    if (*owner && **owner != r.session_id) {
      TESSELLAR_TRY(delete_stale(r, **owner));
      continue;
    }
    // The catalogue's stored values stand in for the file's. transcript_exists can still be true,
    // for a file that is there but could not be summarised, and the folder stays unset because the
    // catalogue has no such column.
    TranscriptMetadata m;
    m.file_size = r.size;
    m.file_mtime_ms = r.mtime;
    m.project_id = r.project_id;
    m.transcript_path = r.path;
    m.last_indexed_at = r.last_indexed_at;
    m.title = r.title;
    m.status = canonicalize_transcript_status(r.status);
    m.created_at = r.created_at;
    m.updated_at = r.updated_at;
    m.transcript_exists = present;
    Seed& seed = seeds[r.session_id];
    seed.merge_transcript(std::move(m));
  }
  return {};
}

// The list entries and the rows that bind a session to a task, lane run, agent or role instance.
BackfillResult seed_from_bindings(const Connection& db, const std::map<std::string, std::string>& project_map,
                                  Seeds& seeds) {
  auto entries = TESSELLAR_TRY(read_shaped_rows<SessionListRow>(
      db, session_list_row, fmt::format("SELECT {} FROM session_list_entries", records::select_list<session_list_row>),
      "Unable to prepare session list backfill query: {}", "Unable to query session list rows: {}",
      "Unable to read session list row: {}"));
  for (auto& entry : entries) {
    // The seed is found and the dates are noted before the entry is moved, since the move may
    // empty its strings. Indexing creates a seed when no transcript source knew the session.
    Seed& seed = seeds[entry.session_id];
    seed.note_timestamp(entry.created_at);
    seed.note_timestamp(entry.updated_at);
    seed.list_entry = std::move(entry);
  }
  // The sort order picks the winner, because the loop below keeps the first row of each session:
  // first by lane status rank, then by the latest completion, update or creation time, then by the
  // highest id.
  auto assignments = TESSELLAR_TRY(read_shaped_rows<AssignmentRow>(
      db, assignment_row,
      fmt::format("SELECT {} FROM task_lane_assignments tla LEFT JOIN tasks t ON t.id = tla.task_id WHERE "
                  "tla.session_id IS NOT NULL AND TRIM(tla.session_id) != '' ORDER BY tla.session_id ASC, {} ASC, "
                  "COALESCE(tla.completed_at, tla.updated_at, tla.created_at) DESC, tla.id DESC",
                  records::select_list<assignment_row>, core::lane_status_sql::rank("tla.status")),
      "Unable to prepare task assignment backfill query: {}", "Unable to query task assignment rows: {}",
      "Unable to read task assignment row: {}"));
  for (auto& r : assignments) {
    Seed& seed = seeds[r.session];
    // Each assignment widens the seen range, including those that lose to an earlier row.
    for (const Opt& t : {Opt(r.created), Opt(r.started), Opt(r.updated), r.completed}) seed.note_timestamp(t);
    // The cast moves just the binding part of the row; its session id and dates have served their
    // purpose by now.
    if (!seed.assignment) seed.assignment = std::move(static_cast<AssignmentBinding&>(r));
  }
  // As with assignments, the first row of each session is kept, so the order puts the latest run
  // on top. An unfinished run is dated by its start. Status plays no part in this order.
  auto lane_runs = TESSELLAR_TRY(read_shaped_rows<LaneRunRow>(
      db, lane_run_row,
      fmt::format("SELECT {} FROM task_lane_runs lr LEFT JOIN tasks t ON t.id = lr.task_id ORDER BY lr.session_id "
                  "ASC, COALESCE(lr.completed_at, lr.started_at) DESC, lr.id DESC",
                  records::select_list<lane_run_row>),
      "Unable to prepare lane-run backfill query: {}", "Unable to query lane-run rows: {}",
      "Unable to read lane-run row: {}"));
  for (auto& r : lane_runs) {
    Seed& seed = seeds[r.session];
    seed.note_timestamp(r.started);
    seed.note_timestamp(r.completed);
    if (!seed.lane_run) seed.lane_run = std::move(static_cast<LaneRunBinding&>(r));
  }
  auto agent_runtimes = TESSELLAR_TRY(read_shaped_rows<AgentRuntimeRow>(
      db, agent_runtime_row,
      fmt::format("SELECT {} FROM agent_runtime_states WHERE main_session_id IS NOT NULL AND TRIM(main_session_id) "
                  "!= ''",
                  records::select_list<agent_runtime_row>),
      "Unable to prepare agent runtime backfill query: {}", "Unable to query agent runtime rows: {}",
      "Unable to read agent runtime row: {}"));
  for (auto& r : agent_runtimes) {
    Seed& seed = seeds[r.session];
    seed.note_timestamp(r.created);
    seed.note_timestamp(r.updated);
    // Assigned without a check, so if two rows name the same session, the one read last stays.
    seed.agent_runtime = std::move(static_cast<AgentRuntimeBinding&>(r));
  }
  auto role_instances = TESSELLAR_TRY(read_shaped_rows<RoleInstanceRow>(
      db, role_instance_row,
      fmt::format("SELECT {} FROM role_instances WHERE session_id IS NOT NULL AND TRIM(session_id) != ''",
                  records::select_list<role_instance_row>),
      "Unable to prepare role instance backfill query: {}", "Unable to query role instance rows: {}",
      "Unable to read role instance row: {}"));
  for (auto& r : role_instances) {
    // A role instance has no project column here, so its project is inferred from the worktree
    // path through the slug. If that gives no known project, the field stays empty and the other
    // sources must supply one.
    if (r.worktree) {
      auto found = project_map.find(core::infer_project_slug(*r.worktree));
      if (found != project_map.end()) r.project_id = found->second;
    }
    Seed& seed = seeds[r.session];
    seed.note_timestamp(r.created);
    seed.note_timestamp(r.updated);
    seed.role_instance = std::move(static_cast<RoleInstanceBinding&>(r));
  }
  return {};
}

// One canonical row per seed, inserted or updated.
core::Outcome<BackfillCounts> write_seeds(const Connection& db, const Seeds& seeds, const Lookup& lookup,
                                          const std::set<std::string>& existing) {
  BackfillCounts counts;
  // Seeds are visited in id order, since the map is sorted. With a already in the table and seeds
  // a, b and c, where c has no known project, the counts are one updated, one inserted and one
  // skipped.
  for (const auto& [id, seed] : seeds) {
    auto row = build_canonical_session_row(id, seed, lookup);
    if (!row) {
      ++counts.skipped;
      continue;
    }
    // The first failed write ends the run with an error; whether earlier writes remain depends on
    // any transaction the caller holds.
    TESSELLAR_TRY(upsert_canonical_session_row(db, *row));
    ++(existing.contains(id) ? counts.updated : counts.inserted);
    // Counted on top of inserted or updated, not instead of them, and skipped seeds are not
    // included.
    if (!row->transcript_exists) ++counts.without_transcript;
  }
  return counts;
}

}  // namespace

// The lock is held to the end, so a second caller waits and then sees the rows the first one
// wrote. Bindings are added last, but build_canonical_session_row reads the finished seeds, so
// they may still outrank the transcript.
core::Outcome<BackfillCounts> backfill_sessions_table(const Connection& db, const BackfillLog& log) {
  std::lock_guard guard(run_mutex());
  auto existing = TESSELLAR_TRY(existing_session_ids(db));
  auto project_map = TESSELLAR_TRY(project_ids_by_slug(db));
  auto lookup = TESSELLAR_TRY(load_lookup(db));
  Seeds seeds;
  TESSELLAR_TRY(seed_from_session_folders(db, project_map, log, seeds));
  TESSELLAR_TRY(seed_from_catalog(db, seeds));
  TESSELLAR_TRY(seed_from_bindings(db, project_map, seeds));
  return write_seeds(db, seeds, lookup, existing);
}

void register_sessions_backfill(BackfillLog log) {
  // The callback owns its copy of the log function, because it runs after this call has returned.
  // The hook reports success or failure only, so the counts are dropped.
  core::set_sessions_backfill([log = std::move(log)](core::sqlite::Connection& connection) -> core::Outcome<void> {
    TESSELLAR_TRY(backfill_sessions_table(connection, log));
    return {};
  });
}

}  // namespace tessellar::sessions
