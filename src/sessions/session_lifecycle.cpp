/*
 * Keeps the canonical `sessions` row in step with its transcript, from creation to close. Creation
 * and rotation both run through create_with, which writes the transcript file once and then
 * repeats create_attempt while the database reports a lock; rotation hands in its work on the old
 * row as an extra step inside the same savepoint. Binding and closing are single UPDATEs of an
 * existing row. Rotation, binding and closing first read a seed through load_session_seed, so a
 * session without a row is refused before anything is written.
 */
#include "sessions/session_lifecycle.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "access/agent_queue.hpp"
#include "access/role_instance_writes.hpp"
#include "core/ids.hpp"
#include "core/sql.hpp"
#include "pi/session_writer.hpp"
#include "records/agents.hpp"
#include "records/row_columns.hpp"
#include "sessions/session_rows.hpp"
#include "sessions/session_visibility.hpp"

namespace tessellar::sessions {
namespace fs = std::filesystem;

namespace {

using Step = std::function<core::Outcome<void>(const pi::StoredSession&)>;

// Milliseconds slept between attempts. Eight waits allow nine attempts, with 13,350 ms of sleep in
// total before a lock is reported as a failure.
constexpr std::array<int, 8> lock_delays_ms = {100, 250, 500, 1000, 1500, 2000, 3000, 5000};

// One try at the row and its links under one savepoint. A failure returns before the release at
// the end, which undoes what was written so far, so create_with can call this again with the same
// `stored`.
core::Outcome<void> create_attempt(const Connection& db, const pi::StoredSession& stored,
                                   const SessionCreateContext& context, const Step& also) {
  auto savepoint = TESSELLAR_TRY(core::sqlite::Savepoint::begin(db, "session_record_create"));
  auto assignment = TESSELLAR_TRY(existing_assignment_id(db, context.assignment_id));
  SessionRowUpsert row;
  row.id = stored.record.id;
  row.session_path = stored.path;
  row.title = stored.record.title;
  row.created_at = stored.record.created_at;
  row.seen_at = stored.record.updated_at;
  row.session_kind = context.session_kind;
  row.lifecycle_state = "active";
  row.project_id = context.project_id;
  row.agent_id = context.agent_id;
  row.role_instance_id = context.role_instance_id;
  row.task_id = context.task_id;
  row.workflow_id = context.workflow_id;
  row.lane_id = context.lane_id;
  row.worker_type = context.worker_type;
  row.worker_id = context.worker_id;
  row.assignment_id = assignment;
  // The assignment's folder wins only when the context names both an assignment and a folder for
  // it. With one of the two missing, the row gets the general `runtime_cwd`.
  row.runtime_cwd =
      context.assignment_id && context.assignment_runtime_cwd ? context.assignment_runtime_cwd : context.runtime_cwd;
  TESSELLAR_TRY(upsert_session_row(db, row));
  // The agent's runtime state is pointed at the new session in the same unit, so it cannot be left
  // naming a session whose row was rolled back.
  if (const auto& runtime = context.agent_runtime) {
    TESSELLAR_TRY(access::update_agent_runtime_dispatch_state_for_project(
        db, runtime->project_id, runtime->agent_id, runtime->status.empty() ? "idle" : runtime->status,
        stored.record.id, runtime->runtime_cwd, runtime->queue_entry_id, runtime->last_error));
  }
  // Both the flag and the id are needed. An id without the flag is stored on the session row, but
  // the role instance's own link is left as it was.
  if (context.bind_role_instance_session && context.role_instance_id) {
    auto linked =
        access::role_instance_writes::set_session(db, *context.role_instance_id, stored.record.id, core::now_iso());
    if (!linked) {
      return core::with_context(linked.error(), fmt::format("Unable to update role instance {} to session {}",
                                                            *context.role_instance_id, stored.record.id));
    }
  }
  // `also` is empty for a plain creation. It runs after the upsert because the rotation step
  // updates the successor's row, which has to exist by then.
  if (also) TESSELLAR_TRY(also(stored));
  TESSELLAR_TRY(savepoint.release());
  return {};
}

core::Outcome<pi::StoredSession> create_with(const Connection& db, const fs::path& cwd, const fs::path& sessions_dir,
                                             const SessionCreateContext& context, const Step& also) {
  // Made before the loop, so the attempts share one file and one session id.
  auto stored = TESSELLAR_TRY(pi::create_session_file_internal(cwd, sessions_dir, context.title, false));
  for (std::size_t attempt = 0;; ++attempt) {
    auto done = create_attempt(db, stored, context, also);
    if (done) return stored;
    // Only a lock is retried, and the wait blocks the calling thread. Attempt 0 is followed by 100
    // ms and attempt 7 by 5000 ms; if attempt 8 still meets a lock, the test fails and the
    // clean-up below runs.
    if (core::failed_with(done.error(), core::FailureCode::locked) && attempt < lock_delays_ms.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(lock_delays_ms[attempt]));
      continue;
    }
    // The savepoint took the row and its links back; the row is deleted again in case an outer unit kept it.
    (void)core::sql::exec(db, "DELETE FROM sessions WHERE id = ?1", stored.record.id);
    // The error code overload keeps the removal from throwing, and its result is dropped so that
    // the caller gets the failure that ended the attempts.
    std::error_code ec;
    fs::remove(stored.path, ec);
    return std::unexpected(done.error());
  }
}

// The path, title and creation are read strictly; the project and the working folder as they come.
constexpr json::FieldList seed_row{
    records::column("COALESCE(NULLIF(session_path, ''), transcript_path)", &SessionSeed::session_path),
    records::column("title", &SessionSeed::title),
    records::column("created_at", &SessionSeed::created_at),
    records::own("project_id"),
    records::own("COALESCE(runtime_cwd, transcript_cwd)"),
};

// What a closed row keeps of its task binding, as its primary one.
struct SessionBinding {
  std::optional<std::string> task_id, workflow_id, lane_id, assignment_id;
};
// The current binding wins and the primary one fills in. On a second close the current columns are
// already NULL, so this reads the primary ids and the close writes them back unchanged.
constexpr json::FieldList binding_row{
    records::column("COALESCE(task_id, primary_task_id)", &SessionBinding::task_id),
    records::column("COALESCE(workflow_id, primary_workflow_id)", &SessionBinding::workflow_id),
    records::column("COALESCE(lane_id, primary_lane_id)", &SessionBinding::lane_id),
    records::column("COALESCE(assignment_id, primary_assignment_id)", &SessionBinding::assignment_id),
};

}  // namespace

// Reads what later writes must carry over from the row. A given `project_id` takes the place of
// the stored one, but the row itself is still required.
core::Outcome<SessionSeed> load_session_seed(const Connection& db, std::string_view session_id,
                                             const std::optional<std::string>& project_id) {
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to load canonical session seed for {}", session_id));
  };
  auto s = db.prepare(fmt::format("SELECT {} FROM sessions WHERE id = ?1 LIMIT 1", records::select_list<seed_row>));
  if (!s) return fail(s.error());
  if (auto b = s->bind(1, session_id); !b) return fail(b.error());
  auto step = s->step();
  if (!step) return fail(step.error());
  // A missing row gets the code `stale` and a message of its own; database errors keep theirs with
  // the session id added as context.
  if (!*step) {
    return core::failure(core::FailureCode::stale,
                         fmt::format("Session {} is missing its canonical session row; run explicit session "
                                     "reconciliation before retrying this operation",
                                     session_id));
  }
  SessionSeed seed;
  seed.session_id = std::string(session_id);
  if (auto read = records::read_checked_columns(*s, seed_row, seed); !read) return fail(read.error());
  seed.project_id = project_id ? project_id : s->column_optional_text(records::column_at(seed_row, "project_id"));
  // column_at finds the column by this text, so it has to stay the same as the expression in
  // seed_row.
  seed.runtime_cwd = s->column_optional_text(records::column_at(seed_row, "COALESCE(runtime_cwd, transcript_cwd)"));
  return seed;
}

core::Outcome<pi::StoredSession> create_session_record(const Connection& db, const fs::path& cwd,
                                                       const fs::path& sessions_dir,
                                                       const SessionCreateContext& context) {
  return create_with(db, cwd, sessions_dir, context, {});
}

core::Outcome<pi::StoredSession> rotate_session_record(const Connection& db, const fs::path& cwd,
                                                       const fs::path& sessions_dir, std::string_view old_session_id,
                                                       const SessionCreateContext& context) {
  // Read before the transcript is made, so an unknown old session fails with no file to remove.
  // The step below uses this one seed on each attempt.
  auto seed = TESSELLAR_TRY(load_session_seed(db, old_session_id, context.project_id));
  const Step supersede = [&](const pi::StoredSession& successor) -> core::Outcome<void> {
    // Taken anew on each attempt, so after waiting for a lock the stamps belong to the attempt
    // that succeeded.
    const std::string now = core::now_iso();
    // The link is kept in both directions: the successor names the old session here, and the old
    // row names the successor below.
    auto linked = core::sql::exec(db, "UPDATE sessions SET supersedes_session_id = ?2, updated_at = ?3 WHERE id = ?1",
                                  successor.record.id, old_session_id, now);
    if (!linked) {
      return core::with_context(linked.error(), fmt::format("Unable to link successor session {} to {}",
                                                            successor.record.id, old_session_id));
    }
    SessionRowUpsert old;
    old.id = old_session_id;
    old.session_path = seed.session_path;
    old.title = seed.title;
    old.created_at = seed.created_at;
    old.project_id = seed.project_id;
    old.runtime_cwd = seed.runtime_cwd;
    old.seen_at = now;
    old.session_kind = context.session_kind;
    old.lifecycle_state = "superseded";
    old.superseded_by_session_id = successor.record.id;
    old.closed_at = now;
    old.archived_at = now;
    TESSELLAR_TRY(upsert_session_row(db, old));
    // Still inside the savepoint: if hiding fails, the successor's row and both links go too, and
    // create_with removes the new transcript.
    return hide_session(db, old_session_id, "superseded");
  };
  return create_with(db, cwd, sessions_dir, context, supersede);
}

// Makes the session active under a new binding. An absent project, kind or folder keeps the stored
// value, but an absent agent, role instance, task, workflow, lane, assignment or worker clears it,
// so a caller passes the whole binding and not just what changed.
core::Outcome<void> bind_session_context(const Connection& db, std::string_view session_id,
                                         const SessionBindContext& context) {
  auto seed = TESSELLAR_TRY(load_session_seed(db, session_id, context.project_id));
  const std::string now = core::now_iso();
  auto assignment = TESSELLAR_TRY(existing_assignment_id(db, context.assignment_id));
  // A transcript that is not there does not stop the bind; it is recorded as transcript_exists =
  // 0.
  const TranscriptFileMetadata file = transcript_file_metadata(seed.session_path);
  std::optional<std::string> cwd;
  if (context.runtime_cwd) cwd = context.runtime_cwd->string();
  // The primary columns get the same ids as the current ones, for a later close to keep. Clearing
  // closed_at and archived_at reopens a closed row, yet a row with a hidden reason or a dismissal
  // stays 'hidden' in the list.
  auto done = core::sql::exec(
      db,
      "UPDATE sessions SET project_id = COALESCE(?2, project_id), session_path = ?3, transcript_path = ?3, title = "
      "?4, session_kind = COALESCE(?5, session_kind), session_status = 'active', list_visibility = CASE WHEN "
      "hidden_reason IS NOT NULL OR dismissed_at IS NOT NULL THEN 'hidden' ELSE 'active' END, lifecycle_state = "
      "'active', agent_id = ?6, role_instance_id = ?7, task_id = ?8, workflow_id = ?9, lane_id = ?10, assignment_id "
      "= ?11, primary_task_id = ?8, primary_workflow_id = ?9, primary_lane_id = ?10, primary_assignment_id = ?11, "
      "worker_type = ?12, worker_id = ?13, owner_worker_type = ?12, owner_worker_id = ?13, runtime_cwd = "
      "COALESCE(?14, runtime_cwd), transcript_cwd = COALESCE(?14, transcript_cwd), transcript_exists = ?15, "
      "file_size = ?16, file_mtime_ms = ?17, last_indexed_at = ?18, last_seen_at = ?18, updated_at = ?18, closed_at "
      "= NULL, archived_at = NULL WHERE id = ?1",
      session_id, seed.project_id, seed.session_path, seed.title, context.session_kind, context.agent_id,
      context.role_instance_id, context.task_id, context.workflow_id, context.lane_id, assignment, context.worker_type,
      context.worker_id, cwd, static_cast<std::int64_t>(file.exists ? 1 : 0), file.file_size, file.file_mtime_ms, now);
  if (!done)
    return core::with_context(done.error(), fmt::format("Unable to bind canonical session row {}", session_id));
  return {};
}

core::Outcome<void> close_active_assignment_session(const Connection& db, std::string_view session_id,
                                                    const std::optional<std::string>& project_id, bool archive) {
  const std::string lifecycle = archive ? "archived" : "closed";
  auto seed = TESSELLAR_TRY(load_session_seed(db, session_id, project_id));
  const std::string now = core::now_iso();
  // Has to be read before the UPDATE below sets the current ids to NULL.
  SessionBinding binding;
  {
    auto fail = [&](const auto& e) {
      return core::with_context(e, fmt::format("Unable to load canonical binding for {}", session_id));
    };
    auto s = db.prepare(fmt::format("SELECT {} FROM sessions WHERE id = ?1", records::select_list<binding_row>));
    if (!s) return fail(s.error());
    if (auto b = s->bind(1, session_id); !b) return fail(b.error());
    auto step = s->step();
    if (!step) return fail(step.error());
    if (*step) {
      records::read_columns(*s, binding_row, binding);
    }
  }
  const TranscriptFileMetadata file = transcript_file_metadata(seed.session_path);
  std::optional<std::string> archived_at;
  // Without `archive` this stays empty, and COALESCE(?14, archived_at) then keeps an earlier
  // archive time.
  if (archive) archived_at = now;
  // The ids move from the current columns to the primary ones: task_id T with no primary becomes
  // task_id NULL and primary_task_id T, from which the session list still finds the task. Closing
  // and archiving differ in lifecycle_state and archived_at; session_status is 'closed' for both.
  auto done = core::sql::exec(
      db,
      "UPDATE sessions SET project_id = COALESCE(?2, project_id), session_path = ?3, transcript_path = ?3, title = "
      "?4, task_id = NULL, workflow_id = NULL, lane_id = NULL, assignment_id = NULL, primary_task_id = ?5, "
      "primary_workflow_id = ?6, primary_lane_id = ?7, primary_assignment_id = ?8, session_status = 'closed', "
      "list_visibility = CASE WHEN hidden_reason IS NOT NULL OR dismissed_at IS NOT NULL THEN 'hidden' ELSE "
      "'closed' END, lifecycle_state = ?9, transcript_exists = ?10, file_size = ?11, file_mtime_ms = ?12, "
      "last_indexed_at = ?13, last_seen_at = ?13, updated_at = ?13, closed_at = ?13, archived_at = COALESCE(?14, "
      "archived_at) WHERE id = ?1",
      session_id, seed.project_id, seed.session_path, seed.title, binding.task_id, binding.workflow_id, binding.lane_id,
      binding.assignment_id, lifecycle, static_cast<std::int64_t>(file.exists ? 1 : 0), file.file_size,
      file.file_mtime_ms, now, archived_at);
  if (!done)
    return core::with_context(done.error(), fmt::format("Unable to close canonical session row {}", session_id));
  return {};
}

}  // namespace tessellar::sessions
