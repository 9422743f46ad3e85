/*
 * Builds SQL over task_lane_assignments and turns the rows into assignment records, then answers
 * who may act for such a record and which status or directory it presents. One column table drives
 * both the SELECT lists and the row reader, so every query here starts with the same columns.
 * Reads that want a single row go through one shared helper: each query sorts its preferred row
 * first and the helper takes that row. The session reads and the open-assignment read by id share
 * one SQL rule for what counts as open, which keeps their answers in agreement. The functions at
 * the end work on records already loaded and touch no database.
 */
#include "tasks/assignment_reads.hpp"

#include <fmt/format.h>

#include "core/lane_status_sql.hpp"
#include "core/status_sql.hpp"
#include "core/task_status_sql.hpp"
#include "records/row_columns.hpp"
#include "tasks/task_repositories.hpp"

namespace tessellar::tasks::assignment_reads {

namespace {

using core::sqlite::Connection;
using core::sqlite::Statement;
using Assignment = records::TaskLaneAssignment;

// The order of entries fixes both the SELECT text and the position each field is read from. The
// status entry names no member because its text must first be turned into an enum, which
// read_lane_assignment_row does itself.
constexpr json::FieldList assignment_row{
    records::column("a.id", &Assignment::id),
    records::column("a.task_id", &Assignment::task_id),
    records::column("a.workflow_id", &Assignment::workflow_id),
    records::column("a.lane_id", &Assignment::lane_id),
    records::column("a.worker_type", &Assignment::worker_type),
    records::column("a.worker_id", &Assignment::worker_id),
    records::own("a.status"),
    records::column("a.session_id", &Assignment::session_id),
    records::column("a.runtime_cwd", &Assignment::runtime_cwd),
    records::column("a.role_queue_entry_id", &Assignment::role_queue_entry_id),
    records::column("a.role_instance_id", &Assignment::role_instance_id),
    records::column("a.prompt", &Assignment::prompt),
    records::column("a.pending_outcome", &Assignment::pending_outcome),
    records::column("a.completion_summary", &Assignment::completion_summary),
    records::column("a.completion_notes", &Assignment::completion_notes),
    records::column("a.whip_count", &Assignment::whip_count),
    records::column("a.unanswered_whip_count", &Assignment::unanswered_whip_count),
    records::column("a.last_whip_at", &Assignment::last_whip_at),
    records::column("a.started_at", &Assignment::started_at),
    records::column("a.completed_at", &Assignment::completed_at),
    records::column("a.created_at", &Assignment::created_at),
    records::column("a.updated_at", &Assignment::updated_at),
};

}  // namespace

// Generated from the table above, so a column added there reaches the queries and the reader
// together. The INSERT in assignment_writes spells out its own column list and has to be changed
// by hand.
const std::string_view lane_assignment_columns = records::select_list<assignment_row>;

// Expects a statement already stepped onto a row, whose SELECT begins with
// lane_assignment_columns: positions are counted from the first column. Extra columns may only
// follow them.
core::Outcome<records::TaskLaneAssignment> read_lane_assignment_row(const Statement& r) {
  records::TaskLaneAssignment a;
  records::read_columns(r, assignment_row, a);
  const std::string status = r.column_text(records::column_at(assignment_row, "a.status"));
  // A stored text outside the enum makes the whole read fail instead of falling back to a default.
  // For assignment a1 with status 'bogus' the caller gets "assignment a1 has an unknown status
  // 'bogus'".
  const auto named = records::lane_assignment_status_from_name(status);
  if (!named) return core::failure(fmt::format("assignment {} has an unknown status '{}'", a.id, status));
  a.status = *named;
  return a;
}

namespace {

// Runs a query with one key at ?1 and returns its first row. The key is whatever id the query
// compares, so session and assignment ids also come in as `task_id`. Rows after the first are
// never read, which is why the callers' ORDER BY decides the answer. `failure` is a format text
// with two places: the key, then the error.
core::Outcome<std::optional<records::TaskLaneAssignment>> one_assignment(const Connection& db, std::string_view sql,
                                                                         std::string_view task_id,
                                                                         std::string_view failure) {
  auto fail = [&](const auto& e) { return core::failure(fmt::format(fmt::runtime(failure), task_id, e)); };
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, task_id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // Finding nothing is a normal answer, an empty optional inside a successful outcome, so callers
  // must test both levels.
  if (!*row) return std::optional<records::TaskLaneAssignment>{};
  auto read = read_lane_assignment_row(*stmt);
  if (!read) return fail(read.error().text);
  return std::optional<records::TaskLaneAssignment>{std::move(*read)};
}

// The assignments of an unfinished task among `statuses`, in its current lane (any lane while it has none), by `rank`
// and then by age; the caller reads the first. The reads of one assignment in an order carry no LIMIT: without one
// the few rows are sorted in memory; with one, SQLite keeps the best row in a temporary b-tree of its own, a pager
// opened and closed for each read, its pages from the process-wide page allocator under one lock.
template <class Statuses>
std::string first_in_current_lane_sql(const Statuses& statuses, std::string_view rank) {
  // The join brings in the task's status and current lane, so a leftover assignment in an earlier
  // lane is not returned once the task has moved on. `rank` is spliced in as SQL and may refer to
  // both aliases, a and t. Creation time and then id settle equal ranks, so repeated reads pick
  // the same row.
  return fmt::format(
      "SELECT {} FROM task_lane_assignments a JOIN tasks t ON t.id = a.task_id WHERE a.task_id = ?1 AND NOT {} AND "
      "{} AND (t.current_lane_id IS NULL OR a.lane_id = t.current_lane_id) ORDER BY {} ASC, a.created_at ASC, "
      "a.id ASC",
      lane_assignment_columns, core::status_sql::among("t.status", records::finished_task_statuses),
      core::status_sql::among("a.status", statuses), rank);
}

}  // namespace

core::Outcome<std::optional<records::TaskLaneAssignment>> get_current_lane_assignment(const Connection& db,
                                                                                      std::string_view task_id) {
  // The ranking depends on the task: while it is in review and assigned to a user, the user-review
  // preference orders the open assignments, otherwise the default ranking does. The text is built
  // on the first call and reused, as nothing in it varies by task; the id is bound.
  static const std::string sql = first_in_current_lane_sql(
      records::open_lane_assignment_statuses,
      fmt::format("CASE WHEN t.status = {} AND t.assignee_type = 'user' THEN {} ELSE {} END",
                  core::task_status_sql::quoted(records::TaskStatus::in_review),
                  core::lane_status_sql::rank("a.status", records::user_review_lane_assignment_preference),
                  core::lane_status_sql::rank("a.status")));
  return one_assignment(db, sql, task_id, "Unable to query current assignment for task {}: {}");
}

core::Outcome<std::optional<records::TaskLaneAssignment>> get_active_lane_assignment(const Connection& db,
                                                                                     std::string_view task_id) {
  // The same status list filters and ranks, so no row passes the filter without a place in the
  // ranking. Assignments waiting for the user or paused are left out, unlike in
  // get_current_lane_assignment.
  static const std::string sql =
      first_in_current_lane_sql(records::working_lane_assignment_statuses,
                                core::lane_status_sql::rank("a.status", records::working_lane_assignment_statuses));
  return one_assignment(db, sql, task_id, "Unable to query active assignment for task {}: {}");
}

core::Outcome<std::optional<records::TaskLaneAssignment>> get_last_worker_lane_assignment(const Connection& db,
                                                                                          std::string_view task_id) {
  // This one ignores the current lane on purpose of its query: an assignment from an earlier lane
  // qualifies if it is the newest. A directory of NULL or only spaces does not count, so an older
  // row with a real path wins over a newer one without. When two rows share a creation time, the
  // higher rowid comes first.
  static const std::string sql = fmt::format(
      "SELECT {} FROM task_lane_assignments a JOIN tasks t ON t.id = a.task_id WHERE a.task_id = ?1 AND "
      "t.status NOT IN {} AND a.worker_type IN ('agent', 'role') AND a.runtime_cwd IS NOT NULL AND "
      "TRIM(a.runtime_cwd) <> '' ORDER BY a.created_at DESC, a.rowid DESC",
      lane_assignment_columns, core::task_status_sql::finished_list());
  return one_assignment(db, sql, task_id, "Unable to query last worker assignment for task {}: {}");
}

namespace {
// A WHERE fragment that needs task_lane_assignments as a and tasks as t in the query around it.
// Both the assignment and its task must be open, and a task without a current lane accepts any
// lane. Changing it changes three reads at once.
const std::string& open_assignment_rule() {
  static const std::string text = fmt::format(
      "a.status IN {} AND t.status NOT IN {} AND (t.current_lane_id IS NULL OR a.lane_id = t.current_lane_id)",
      core::lane_status_sql::open_list(), core::task_status_sql::finished_list());
  return text;
}
}  // namespace

core::Outcome<std::optional<records::TaskLaneAssignment>> get_active_assignment_for_session(
    const Connection& db, std::string_view session_id) {
  // A session may match several open assignments, so rank, age and id choose one.
  // list_active_assignments_by_session repeats this ordering after the session id; the two must
  // change together or the list and the single read could disagree.
  static const std::string sql = fmt::format(
      "SELECT {} FROM task_lane_assignments a JOIN tasks t ON t.id = a.task_id WHERE a.session_id = ?1 "
      "AND {} ORDER BY {} ASC, a.created_at ASC, a.id ASC",
      lane_assignment_columns, open_assignment_rule(), core::lane_status_sql::rank("a.status"));
  return one_assignment(db, sql, session_id, "Unable to query assignment for session {}: {}");
}

// Rows arrive grouped by session with the preferred one first, and only that first row is kept. If
// s1 has a paused and an active assignment, the active one sorts ahead and is stored, and the
// paused one is skipped. One failed row fails the whole list.
core::Outcome<std::map<std::string, records::TaskLaneAssignment, std::less<>>> list_active_assignments_by_session(
    const Connection& db) {
  // In the order of the one session's read, each session's first row the one it gives.
  static const std::string sql = fmt::format(
      "SELECT {} FROM task_lane_assignments a JOIN tasks t ON t.id = a.task_id WHERE a.session_id IS NOT NULL "
      "AND {} ORDER BY a.session_id, {} ASC, a.created_at ASC, a.id ASC",
      lane_assignment_columns, open_assignment_rule(), core::lane_status_sql::rank("a.status"));
  auto fail = [](const auto& e) { return core::with_context(e, "Unable to query the sessions' assignments"); };
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  std::map<std::string, records::TaskLaneAssignment, std::less<>> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::string session = stmt->column_text(records::column_at(assignment_row, "a.session_id"));
    // The check comes before the row is decoded, so the later rows of a session cost no record.
    if (out.contains(session)) continue;
    auto read = read_lane_assignment_row(*stmt);
    if (!read) return fail(read.error().text);
    out.emplace(std::move(session), std::move(*read));
  }
  return out;
}

core::Outcome<std::optional<records::TaskLaneAssignment>> get_open_assignment_by_id(const Connection& db,
                                                                                    std::string_view assignment_id) {
  // The id picks at most the one row, but the open rule still applies: an existing assignment that
  // is completed, or whose task is finished, comes back as none.
  return one_assignment(db,
                        fmt::format("SELECT {} FROM task_lane_assignments a JOIN tasks t ON t.id = a.task_id WHERE "
                                    "a.id = ?1 AND {} LIMIT 1",
                                    lane_assignment_columns, open_assignment_rule()),
                        assignment_id, "Unable to load assignment {}: {}");
}

core::Outcome<std::optional<records::TaskLaneAssignment>> get_assignment_by_id(const Connection& db,
                                                                               std::string_view assignment_id) {
  // There is no join to tasks here, so neither the task's state nor its current lane can hide the
  // row.
  return one_assignment(
      db, fmt::format("SELECT {} FROM task_lane_assignments a WHERE a.id = ?1 LIMIT 1", lane_assignment_columns),
      assignment_id, "Unable to load assignment {}: {}");
}

core::Outcome<std::vector<records::TaskLaneAssignment>> list_current_role_assignments(const Connection& db,
                                                                                      std::string_view role_id) {
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to query current assignments for role {}", role_id));
  };
  // Only the assignment's own status is tested. Without the join to tasks, an open assignment
  // outside its task's current lane is listed too, which the open rule used by the session reads
  // would drop.
  auto stmt = db.prepare(fmt::format(
      "SELECT {} FROM task_lane_assignments a WHERE a.worker_type = 'role' AND a.worker_id = ?1 AND a.status IN {} "
      "ORDER BY a.updated_at DESC, a.created_at DESC",
      lane_assignment_columns, core::lane_status_sql::open_list()));
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, role_id); !b) return fail(b.error());
  std::vector<records::TaskLaneAssignment> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto read = read_lane_assignment_row(*stmt);
    if (!read) return fail(read.error().text);
    out.push_back(std::move(*read));
  }
  return out;
}

core::Outcome<void> validate_assignment_authorization(const records::TaskLaneAssignment& assignment,
                                                      const std::optional<records::AuthorizationContext>& auth) {
  // Fails closed: a caller that names no actor gets no access; the desktop door passes its user.
  if (!auth) return core::failure(core::FailureCode::forbidden, std::string(no_assignment_actor_error));
  // A user passes without the assignment being looked at; the ownership test below would answer
  // false for one.
  if (auth->actor_type == "user") return {};
  if (auth->actor_type == "agent") {
    if (assignment_owned_by_worker_authorization(assignment, auth)) return {};
    return core::failure(core::FailureCode::forbidden, "This agent does not own the active task lane assignment");
  }
  if (auth->actor_type == "role_instance") {
    if (assignment_owned_by_worker_authorization(assignment, auth)) return {};
    return core::failure(core::FailureCode::forbidden,
                         "This role instance does not own the active task lane assignment");
  }
  // An actor type outside the three gets the code `invalid`, not `forbidden`, so callers can tell
  // a malformed request from a refused one.
  return core::failure(core::FailureCode::invalid,
                       "Unsupported actor type for task lane completion: " + auth->actor_type);
}

records::LaneAssignmentStatus effective_task_review_assignment_status(const records::TaskSummary& task,
                                                                      const records::TaskLaneAssignment& assignment) {
  using enum records::LaneAssignmentStatus;
  // The stored status gives way only when all four conditions hold. A task in review, assigned to
  // a user and with a current lane, whose assignment has the outcome "needs_user", shows
  // awaiting_user_intervention even if the row says active. The outcome words are those that
  // hold_for_user and pause store; any other word leaves the stored status.
  if (task.status == records::TaskStatus::in_review && task.assignee_type == "user" && task.current_lane_id &&
      assignment.pending_outcome) {
    if (*assignment.pending_outcome == "success") return awaiting_user_approval;
    if (*assignment.pending_outcome == "needs_user") return awaiting_user_intervention;
    if (*assignment.pending_outcome == "paused") return paused_by_user;
  }
  return assignment.status;
}

// Answers for workers only. A user gets false, so code that must also admit users has to call
// validate_assignment_authorization.
bool assignment_owned_by_worker_authorization(const records::TaskLaneAssignment& assignment,
                                              const std::optional<records::AuthorizationContext>& auth) {
  if (!auth) return false;
  // The worker type is compared as well as the id, because worker_id also holds role ids and an
  // equal id of another kind must not match.
  if (auth->actor_type == "agent")
    return assignment.worker_type == "agent" && assignment.worker_id && *assignment.worker_id == auth->actor_id;
  // A role worker is matched by its instance, not its role. requeue and a cancel with hand-over
  // clear role_instance_id, so after either the former instance no longer owns the assignment.
  if (auth->actor_type == "role_instance")
    return assignment.role_instance_id && *assignment.role_instance_id == auth->actor_id;
  return false;
}

std::optional<std::string> resolve_assignment_workspace_cwd(const records::TaskLaneAssignment& assignment) {
  // An agent working in a worktree of its own stores that worktree; its task's workspace is the root above it.
  if (assignment.runtime_cwd && assignment.worker_type == "agent")
    if (auto root = task_workspace_root_of_worktree(*assignment.runtime_cwd)) return root;
  // Reached for roles, for agents whose path yields no workspace root, and when no directory is
  // stored, in which case the result is empty.
  return assignment.runtime_cwd;
}

}  // namespace tessellar::tasks::assignment_reads
