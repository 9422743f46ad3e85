/*
 * Reads the open assignments of a task's lanes, and opens and closes the run rows that record a
 * session's pass through a lane. The assignment lists share one collecting routine, which differs
 * per caller only in its SQL and failure texts. Opening and closing a run both begin with the same
 * lookup of the newest open run: opening inserts only when there is none, closing completes just
 * the row found. All statements run on the caller's connection, and no transaction is started
 * here.
 */
#include "lanes/lane_assignments.hpp"

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/lane_status_sql.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "platform/utf8.hpp"
#include "tasks/assignment_reads.hpp"

namespace tessellar::lanes {

namespace {

// Prepares, binds and collects; `texts` are the prepare, query and collect failure formats ({} the subject, {} e).
template <class... Args>
core::Outcome<std::vector<TaskLaneAssignment>> collect(const Connection& db, const std::string& sql,
                                                       const std::string& subject,
                                                       std::array<std::string_view, 3> texts, const Args&... args) {
  // The database's failure code is kept at each stage and only the text is replaced, so callers
  // can still tell failures apart by code.
  auto stmt = db.prepare(sql);
  if (!stmt) return core::failure(stmt.error().code, fmt::format(fmt::runtime(texts[0]), subject, stmt.error()));
  if (auto b = stmt->bind_all(args...); !b)
    return core::failure(b.error().code, fmt::format(fmt::runtime(texts[1]), subject, b.error()));
  std::vector<TaskLaneAssignment> out;
  while (true) {
    auto more = stmt->step();
    // A failure before the first row is reported as a failed query, one after it as a failed
    // collection; `out` being empty tells the two apart.
    if (!more)
      return core::failure(more.error().code,
                           fmt::format(fmt::runtime(out.empty() ? texts[1] : texts[2]), subject, more.error()));
    if (!*more) break;
    auto read = tasks::assignment_reads::read_lane_assignment_row(*stmt);
    // One unreadable row fails the whole list. The rows read so far are dropped, so a caller never
    // takes a partial list for a complete one.
    if (!read) return core::failure(read.error().code, fmt::format(fmt::runtime(texts[2]), subject, read.error().text));
    out.push_back(std::move(*read));
  }
  return out;
}

}  // namespace

std::string new_assignment_id() {
  return core::generate_uuid_id("task-assignment");
}

core::Outcome<std::vector<TaskLaneAssignment>> list_open_assignments_for_task_lane(const Connection& db,
                                                                                   std::string_view task_id,
                                                                                   std::string_view lane_id) {
  // Fills the first placeholder of each failure text, giving for example "Unable to query open
  // assignment for task T1 lane L2: ...".
  const std::string subject = fmt::format("{} lane {}", task_id, lane_id);
  // Sorted by status rank, then age, then id. The id settles equal creation times, so the first
  // row, which `find_open_assignment_for_task_lane` picks, is the same on every read.
  return collect(
      db,
      fmt::format("SELECT {} FROM task_lane_assignments a WHERE a.task_id = ?1 AND a.lane_id = ?2 AND "
                  "a.status IN {} ORDER BY {} ASC, a.created_at ASC, a.id ASC",
                  tasks::assignment_reads::lane_assignment_columns, core::lane_status_sql::open_list(),
                  core::lane_status_sql::rank("a.status")),
      subject,
      {"Unable to prepare open assignment query for task {}: {}", "Unable to query open assignment for task {}: {}",
       "Unable to collect open assignments for task {}: {}"},
      task_id, lane_id);
}

core::Outcome<std::optional<TaskLaneAssignment>> find_open_assignment_for_task_lane(const Connection& db,
                                                                                    std::string_view task_id,
                                                                                    std::string_view lane_id) {
  // Takes its choice from the list's order, so changing that sort also changes which assignment
  // counts as the lane's open one.
  auto all = TESSELLAR_TRY(list_open_assignments_for_task_lane(db, task_id, lane_id));
  if (all.empty()) return std::optional<TaskLaneAssignment>{};
  return std::optional<TaskLaneAssignment>{std::move(all.front())};
}

core::Outcome<std::vector<TaskLaneAssignment>> list_open_task_lane_assignments(const Connection& db,
                                                                               std::string_view task_id) {
  // Covers all lanes of the task and sorts by age alone, without the status rank, so its first
  // entry need not be the one the single-lane lookup would choose.
  return collect(db,
                 fmt::format("SELECT {} FROM task_lane_assignments a WHERE a.task_id = ?1 AND a.status IN {} ORDER BY "
                             "a.created_at ASC, a.id ASC",
                             tasks::assignment_reads::lane_assignment_columns, core::lane_status_sql::open_list()),
                 std::string(task_id),
                 {"Unable to prepare open task lane assignment query for {}: {}",
                  "Unable to query open task lane assignments for {}: {}",
                  "Unable to collect open task lane assignments for {}: {}"},
                 task_id);
}

namespace {

// The newest open run of the session in the lane.
core::Outcome<std::optional<std::string>> newest_open_run(const Connection& db, std::string_view task_id,
                                                          std::string_view lane_id, std::string_view session_id) {
  // The id breaks ties between runs started at the same time, so opening and closing agree on the
  // same row.
  auto stmt = TESSELLAR_TRY(db.prepare(
      "SELECT id FROM task_lane_runs WHERE task_id = ?1 AND lane_id = ?2 AND session_id = ?3 AND completed_at IS NULL "
      "ORDER BY started_at DESC, id DESC LIMIT 1"));
  TESSELLAR_TRY(stmt.bind_all(task_id, lane_id, session_id));
  auto row = TESSELLAR_TRY(stmt.step());
  // No open run is an ordinary answer, kept apart from a database failure; both callers rely on
  // the difference.
  if (!row) return std::optional<std::string>{};
  return std::optional<std::string>{stmt.column_text(0)};
}

}  // namespace

core::Outcome<void> ensure_lane_run(const Connection& db, std::string_view task_id, std::string_view lane_id,
                                    std::string_view session_id, std::string_view time) {
  auto open = newest_open_run(db, task_id, lane_id, session_id);
  if (!open) return core::with_context(open.error(), "Unable to look up open lane run");
  // An open run is left as it is, including its start time, so calling this again for the same
  // pass adds no row.
  if (*open) return {};
  auto stmt = db.prepare(
      "INSERT INTO task_lane_runs (id, task_id, lane_id, session_id, result, summary, notes, started_at, "
      "completed_at) VALUES (?1, ?2, ?3, ?4, 'needs_user', NULL, NULL, ?5, NULL)");
  // A failed prepare is carried into `done`, so it gets the same task context as a failed insert.
  auto done = stmt ? stmt->run_with(core::generate_uuid_id("lane-run"), task_id, lane_id, session_id, time)
                   : core::Outcome<void>(std::unexpected(stmt.error()));
  if (!done) return core::with_context(done.error(), fmt::format("Unable to create lane run for task {}", task_id));
  return {};
}

core::Outcome<void> update_open_lane_run_with_summary(const Connection& db, std::string_view task_id,
                                                      std::string_view lane_id,
                                                      const std::optional<std::string>& session_id,
                                                      std::string_view result,
                                                      const std::optional<std::string>& summary,
                                                      const std::optional<std::string>& notes, std::string_view time) {
  // Without a session there is no run to look for, and this counts as success, as does finding no
  // open run below.
  if (!session_id) return {};
  auto open = newest_open_run(db, task_id, lane_id, *session_id);
  if (!open) return core::with_context(open.error(), "Unable to load open lane run");
  if (!*open) return {};
  // Setting `completed_at` is what closes the run, so a repeated call no longer finds this row and
  // cannot overwrite its result. A null summary falls back to the stored one through COALESCE,
  // while null notes clear the stored notes.
  auto stmt = db.prepare(
      "UPDATE task_lane_runs SET result = ?2, summary = COALESCE(?3, summary), notes = ?4, completed_at = ?5 WHERE id "
      "= ?1");
  auto done =
      stmt ? stmt->run_with(**open, result, summary, notes, time) : core::Outcome<void>(std::unexpected(stmt.error()));
  if (!done) return core::with_context(done.error(), fmt::format("Unable to update lane run {}", **open));
  return {};
}

core::Outcome<std::string> normalize_lane_summary(const std::optional<std::string>& summary) {
  // A missing summary becomes an empty view and meets the same failure as one made only of white
  // space. The view points into the caller's string, so the result is copied out at the end.
  const std::string_view trimmed = summary ? core::trim_white_space(*summary) : std::string_view{};
  if (trimmed.empty())
    return core::failure(core::FailureCode::invalid,
                         "summary: A lane summary is required when closing a lane transition.");
  // Counts code points after trimming, not bytes: 500 two-byte letters take 1000 bytes and pass, a
  // 501st character fails, and surrounding white space does not use up the limit.
  if (platform::code_point_count(trimmed) > 500)
    return core::failure(core::FailureCode::invalid, "summary: Lane summaries must be 500 characters or fewer.");
  return std::string(trimmed);
}

}  // namespace tessellar::lanes
