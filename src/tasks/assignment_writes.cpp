/*
 * Performs the writes that create lane assignments, move them between statuses and keep their whip
 * counters. Compile-time checks compare the status lists below with the drawn arrows, while
 * functions that receive a source status from the caller also check the move at run time. The
 * UPDATEs that change a status repeat a status condition in their WHERE, so a row that has
 * meanwhile left those statuses stays as it is. Most report only database errors; activate_agent
 * and the functions that return a count or ids also tell what was hit. No function opens a
 * transaction, so grouping several writes is up to the caller.
 */
#include "tasks/assignment_writes.hpp"

#include <fmt/format.h>

#include <cassert>

#include "core/lane_status_sql.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"

namespace tessellar::tasks::assignment_writes {

namespace {

using enum records::LaneAssignmentStatus;

// The statuses each arrow leaves from, checked against the drawing when this compiles.
constexpr std::array activate_from{queued};
// These match the working statuses that pause tests in its WHERE. An assignment already waiting
// for the user is paused through pause_open_of_task, which accepts every open status.
constexpr std::array pause_from{queued, active};
constexpr std::array hold_from{active};
// Queued and paused are absent: such an assignment has to become active again before it can be
// completed or failed. close builds its WHERE from this same list.
constexpr std::array close_from{active, awaiting_user_approval, awaiting_user_intervention};
constexpr std::array reactivate_from{paused_by_user, awaiting_user_intervention, awaiting_user_approval};
constexpr std::array held_to{awaiting_user_approval, awaiting_user_intervention};
constexpr std::array reactivated_to{active, queued};
constexpr std::array closed_to{completed, failed};
constexpr std::array paused_to{paused_by_user};

// Tells whether every status in `from` has an arrow to `to`. Being constexpr, it lets the checks
// below stop the build when the drawing loses an arrow that a writer relies on.
template <std::size_t N>
constexpr bool all_drawn(const std::array<LaneAssignmentStatus, N>& from, LaneAssignmentStatus to) {
  for (auto status : from)
    if (!records::lane_assignment_arrow_drawn(status, to)) return false;
  return true;
}
static_assert(all_drawn(activate_from, active));
// Backs requeue, which takes any open assignment back to queued, including one that is queued
// already.
static_assert(all_drawn(records::open_lane_assignment_statuses, queued));
static_assert(all_drawn(pause_from, paused_by_user));
// Backs pause_open_of_task. It starts from all open statuses, so this asks for more than the check
// for pause above it.
static_assert(all_drawn(records::open_lane_assignment_statuses, paused_by_user));
static_assert(all_drawn(hold_from, awaiting_user_approval) && all_drawn(hold_from, awaiting_user_intervention));
static_assert(all_drawn(close_from, completed) && all_drawn(close_from, failed));
// Backs the cancel functions, whose WHERE is the open list.
static_assert(all_drawn(records::open_lane_assignment_statuses, canceled));

// An absent source status means that the row does not exist yet, and messages call it "new".
std::string_view from_name(std::optional<LaneAssignmentStatus> from) {
  return from ? records::lane_assignment_status_name(*from) : std::string_view("new");
}

// A move that is not this function's arrow, or not drawn at all, is the caller's mistake: a debug build stops on
// it, a release one refuses it.
template <std::size_t N, std::size_t M>
core::Outcome<void> require_arrow(std::string_view assignment_id, std::optional<LaneAssignmentStatus> from,
                                  LaneAssignmentStatus to, const std::array<LaneAssignmentStatus, N>& own_from,
                                  const std::array<LaneAssignmentStatus, M>& own_to) {
  // Two tests are combined: the move must belong to the calling function, and it must be drawn. A
  // drawn arrow of another writer is refused, so close cannot be used to cancel. A missing `from`
  // passes the first test and is left to the drawing.
  const bool own =
      (!from || records::lane_assignment_status_in(*from, own_from)) && records::lane_assignment_status_in(to, own_to);
  if (own && records::lane_assignment_arrow_drawn(from, to)) return {};
  // The negated text is always false, so reaching this line stops a build with asserts on and
  // shows the text. With NDEBUG the line vanishes and the failure below is returned.
  assert(!"a lane assignment move that is not the writer's arrow");
  return core::failure(core::FailureCode::wrong_state,
                       fmt::format("Lane assignment {} cannot move from {} to {}", assignment_id, from_name(from),
                                   records::lane_assignment_status_name(to)));
}

// Built once from close_from, so the run-time check and the WHERE of close cannot list different
// statuses.
const std::string& sql_list_of_close_from() {
  static const std::string text = core::lane_status_sql::list(close_from);
  return text;
}

// One write, its failure as `text` (the subject, then the database's message); answers the rows changed.
template <class... Args>
core::Outcome<std::int64_t> write_rows(const Connection& db, std::string_view text, std::string_view subject,
                                       std::string_view query, const Args&... args) {
  // `text` is chosen at run time, so the compiler does not check its places: each caller must
  // supply exactly the subject and the error, in that order. The failure keeps the database's
  // code. Zero changed rows is a success here, and callers that care look at the count.
  auto done = core::sql::write(db, query, args...);
  if (!done) return core::failure(done.error().code, fmt::format(fmt::runtime(text), subject, done.error()));
  return *done;
}

// Fixes the parameter numbers for both cancel functions: ?1 is the row or task key, ?2 the
// outcome, ?3 the notes and ?4 the time. An earlier summary is dropped, since a canceled
// assignment has no result to show.
constexpr std::string_view cancel_set =
    "status = 'canceled', pending_outcome = ?2, completion_summary = NULL, completion_notes = ?3, completed_at = ?4, "
    "updated_at = ?4";
// Starts with a comma because it is appended straight after cancel_set. It uses no parameters, so
// the same arguments are bound with or without it. Clearing these columns detaches the old
// session, directory and role instance from the canceled row.
constexpr std::string_view hand_over_set = ", session_id = NULL, runtime_cwd = NULL, role_instance_id = NULL";

}  // namespace

core::Outcome<void> insert(const Connection& db, const records::TaskLaneAssignment& a) {
  // A new row must start in an open status that the drawing allows from nothing. The check comes
  // first, so a refused record never reaches the database.
  TESSELLAR_TRY(require_arrow(a.id, std::nullopt, a.status, records::open_lane_assignment_statuses,
                              records::open_lane_assignment_statuses));
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to insert task lane assignment {}", a.id));
  };
  // The 22 columns, the placeholders and the arguments of run_with are matched by position alone.
  // For example, the status is seventh in all three. A new column has to go in at the same place
  // in each.
  auto stmt = db.prepare(
      "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
      "session_id, runtime_cwd, role_queue_entry_id, role_instance_id, prompt, pending_outcome, completion_summary, "
      "completion_notes, whip_count, unanswered_whip_count, last_whip_at, started_at, completed_at, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
      "?21, ?22)");
  if (!stmt) return fail(stmt.error());
  auto done = stmt->run_with(a.id, a.task_id, a.workflow_id, a.lane_id, a.worker_type, a.worker_id,
                             records::lane_assignment_status_name(a.status), a.session_id, a.runtime_cwd,
                             a.role_queue_entry_id, a.role_instance_id, a.prompt, a.pending_outcome,
                             a.completion_summary, a.completion_notes, a.whip_count, a.unanswered_whip_count,
                             a.last_whip_at, a.started_at, a.completed_at, a.created_at, a.updated_at);
  if (!done) return fail(done.error());
  return {};
}

core::Outcome<void> activate_role(const Connection& db, std::string_view assignment_id,
                                  const std::optional<std::string>& session_id,
                                  const std::optional<std::string>& runtime_cwd, std::string_view role_instance_id,
                                  std::string_view time) {
  // The condition on 'queued' makes a repeated activation harmless to the row: the second call
  // matches nothing and leaves session and start time alone. It still returns success, so the
  // caller learns nothing about whether the row moved.
  TESSELLAR_TRY(write_rows(db, "Unable to activate queued role assignment {}: {}", assignment_id,
                           "UPDATE task_lane_assignments SET status = 'active', session_id = ?2, runtime_cwd = ?3, "
                           "role_instance_id = ?4, started_at = ?5, updated_at = ?5 WHERE id = ?1 AND status = "
                           "'queued'",
                           assignment_id, session_id, runtime_cwd, role_instance_id, time));
  return {};
}

core::Outcome<bool> activate_agent(const Connection& db, std::string_view task_id, std::string_view workflow_id,
                                   std::string_view lane_id, std::string_view agent_id, std::string_view session_id,
                                   std::string_view runtime_cwd, std::string_view time) {
  // Finds the row by task, workflow, lane and agent instead of by assignment id, so every queued
  // row with that combination is activated.
  auto changed = TESSELLAR_TRY(
      write_rows(db, "Unable to activate queued agent assignment for task {}: {}", task_id,
                 "UPDATE task_lane_assignments SET status = 'active', session_id = ?5, runtime_cwd = ?6, started_at = "
                 "?7, updated_at = ?7 WHERE task_id = ?1 AND workflow_id = ?2 AND lane_id = ?3 AND worker_type = "
                 "'agent' AND "
                 "worker_id = ?4 AND status = 'queued'",
                 task_id, workflow_id, lane_id, agent_id, session_id, runtime_cwd, time));
  // False means that no queued assignment matched, which is an answer and not a failure.
  return changed > 0;
}

core::Outcome<void> requeue(const Connection& db, std::string_view assignment_id, std::string_view time) {
  // Takes the assignment back to a state without worker, session or result, so the next activation
  // can fill these in. The started_at value and the whip counters are kept; activation overwrites
  // started_at later. Closed assignments are outside the WHERE and cannot be reopened this way.
  TESSELLAR_TRY(write_rows(
      db, "Unable to queue role assignment {} during reset: {}", assignment_id,
      fmt::format("UPDATE task_lane_assignments SET status = 'queued', session_id = NULL, runtime_cwd = NULL, "
                  "role_instance_id = NULL, pending_outcome = NULL, completion_summary = NULL, completion_notes = "
                  "NULL, completed_at = NULL, updated_at = ?2 WHERE id = ?1 AND status IN {}",
                  core::lane_status_sql::open_list()),
      assignment_id, time));
  return {};
}

core::Outcome<void> pause(const Connection& db, std::string_view assignment_id, LaneAssignmentStatus from,
                          const std::optional<std::string>& notes, std::string_view time) {
  // `from` is the status that the caller read, and it is checked before writing. The WHERE then
  // tests the status actually stored, so a row that was closed in between is not pulled back to
  // paused.
  TESSELLAR_TRY(require_arrow(assignment_id, from, paused_by_user, pause_from, paused_to));
  // The outcome 'paused' is what effective_task_review_assignment_status later turns into
  // paused_by_user. Session, directory and role instance stay on the row, and so does the start
  // time.
  TESSELLAR_TRY(write_rows(db, "Unable to pause lane assignment {}: {}", assignment_id,
                           fmt::format("UPDATE task_lane_assignments SET status = 'paused_by_user', pending_outcome = "
                                       "'paused', completion_summary = NULL, completion_notes = ?2, updated_at = ?3 "
                                       "WHERE id = ?1 AND status IN {}",
                                       core::lane_status_sql::working_list()),
                           assignment_id, notes, time));
  return {};
}

core::Outcome<std::int64_t> pause_open_of_task(const Connection& db, std::string_view task_id,
                                               const std::optional<std::string>& notes, std::string_view time) {
  // Takes no source status because the open list covers them all. An assignment that is already
  // paused matches too: its notes and update time are replaced and it is counted in the result.
  // Passing no notes clears the old ones.
  return write_rows(db, "Unable to pause open task lane assignments for blocked task {}: {}", task_id,
                    fmt::format("UPDATE task_lane_assignments SET status = 'paused_by_user', pending_outcome = "
                                "'paused', completion_summary = NULL, completion_notes = ?2, completed_at = NULL, "
                                "updated_at = ?3 WHERE task_id = ?1 AND status IN {}",
                                core::lane_status_sql::open_list()),
                    task_id, notes, time);
}

core::Outcome<void> hold_for_user(const Connection& db, std::string_view assignment_id, LaneAssignmentStatus from,
                                  LaneAssignmentStatus to, std::string_view summary,
                                  const std::optional<std::string>& notes, std::string_view time) {
  // Only an active assignment can be held, and only for approval or intervention. Any other target
  // is refused here, so the two-way choices below need no third case.
  TESSELLAR_TRY(require_arrow(assignment_id, from, to, hold_from, held_to));
  // The outcome is stored beside the status and says the same in another word: approval goes with
  // "success", intervention with "needs_user". Review code reads the word, so a change here must
  // be matched in effective_task_review_assignment_status.
  const std::string_view pending = to == awaiting_user_approval ? "success" : "needs_user";
  // Leaves completed_at alone, as the lane is still open until the user decides. The write goes
  // around write_rows because the failure names the kind of wait after the assignment's id.
  auto done = core::sql::write(db,
                               "UPDATE task_lane_assignments SET status = ?2, pending_outcome = ?3, completion_summary "
                               "= ?4, completion_notes = ?5, updated_at = ?6 WHERE id = ?1 AND status = 'active'",
                               assignment_id, records::lane_assignment_status_name(to), pending, summary, notes, time);
  if (!done)
    return core::with_context(done.error(),
                              fmt::format("Unable to mark task lane assignment {} awaiting user {}", assignment_id,
                                          to == awaiting_user_approval ? "approval" : "intervention"));
  return {};
}

core::Outcome<void> reactivate(const Connection& db, std::string_view assignment_id, LaneAssignmentStatus from,
                               LaneAssignmentStatus to, std::string_view time) {
  // Starting points are the two waiting statuses and paused; the target is active, or queued when
  // a worker has yet to pick it up.
  TESSELLAR_TRY(require_arrow(assignment_id, from, to, reactivate_from, reactivated_to));
  // A lane that goes on counts its whip grace from now; one the whips had handed to the user has its whips again.
  const bool goes_on = to == records::LaneAssignmentStatus::active;
  // Resuming from awaiting_user_intervention to active sets both counters to 0 and clears the last
  // whip time. With whip_count 3, a move from paused_by_user to active keeps the 3, and so does a
  // move from intervention to queued.
  const bool whips_again = goes_on && from == records::LaneAssignmentStatus::awaiting_user_intervention;
  // The CASE expressions let one statement serve each combination: ?4 decides whether started_at
  // restarts, ?5 whether the whip columns reset, and an untaken branch writes the old value back.
  // The previous outcome, summary and notes are removed either way, so the worker's next result
  // starts empty.
  TESSELLAR_TRY(write_rows(db, "Unable to reactivate lane assignment {}: {}", assignment_id,
                           fmt::format("UPDATE task_lane_assignments SET status = ?2, pending_outcome = NULL, "
                                       "completion_summary = NULL, completion_notes = NULL, started_at = CASE WHEN ?4 "
                                       "THEN ?3 ELSE started_at END, whip_count = CASE WHEN ?5 THEN 0 ELSE "
                                       "whip_count END, unanswered_whip_count = CASE WHEN ?5 THEN 0 ELSE "
                                       "unanswered_whip_count END, last_whip_at = CASE WHEN ?5 THEN NULL ELSE "
                                       "last_whip_at END, updated_at = ?3 WHERE id = ?1 AND status IN {}",
                                       core::lane_status_sql::open_list()),
                           assignment_id, records::lane_assignment_status_name(to), time, goes_on, whips_again));
  return {};
}

core::Outcome<void> close(const Connection& db, std::string_view assignment_id, LaneAssignmentStatus from,
                          LaneAssignmentStatus to, std::string_view time) {
  TESSELLAR_TRY(require_arrow(assignment_id, from, to, close_from, closed_to));
  // Clears the pending outcome because nothing waits on it any more, but keeps summary and notes
  // as the record of the finished work. One timestamp serves for completion and update, so the two
  // are equal.
  TESSELLAR_TRY(write_rows(db, "Unable to complete lane assignment {}: {}", assignment_id,
                           fmt::format("UPDATE task_lane_assignments SET status = ?2, pending_outcome = NULL, "
                                       "completed_at = ?3, updated_at = ?3 WHERE id = ?1 AND status IN {}",
                                       sql_list_of_close_from()),
                           assignment_id, records::lane_assignment_status_name(to), time));
  return {};
}

core::Outcome<std::int64_t> cancel(const Connection& db, std::string_view assignment_id, const Cancel& how,
                                   std::string_view time) {
  // Returns 1 when the assignment was open and 0 when it was closed already or does not exist, so
  // canceling twice does not overwrite the first outcome, notes or completion time.
  return write_rows(db, "Unable to cancel lane assignment {}: {}", assignment_id,
                    fmt::format("UPDATE task_lane_assignments SET {}{} WHERE id = ?1 AND status IN {}", cancel_set,
                                how.hand_over ? hand_over_set : "", core::lane_status_sql::open_list()),
                    assignment_id, how.pending_outcome, how.notes, time);
}

core::Outcome<std::int64_t> cancel_open_of_task(const Connection& db, std::string_view task_id, const Cancel& how,
                                                std::string_view time) {
  // Same SET text and parameters as cancel, with the task id as the key. The rows change in one
  // statement, so either all open assignments of the task are canceled or none is.
  return write_rows(db, "Unable to cancel the open lane assignments of task {}: {}", task_id,
                    fmt::format("UPDATE task_lane_assignments SET {}{} WHERE task_id = ?1 AND status IN {}", cancel_set,
                                how.hand_over ? hand_over_set : "", core::lane_status_sql::open_list()),
                    task_id, how.pending_outcome, how.notes, time);
}

// Keeps one assignment of a lane and cancels the other open ones, returning their ids from oldest
// to newest. The list is empty when there were none. `keep_id` is only excluded from the search;
// nothing here checks that it exists or is open.
core::Outcome<std::vector<std::string>> cancel_duplicates_of_task_lane(const Connection& db, std::string_view task_id,
                                                                       std::string_view lane_id,
                                                                       std::string_view keep_id, std::string_view notes,
                                                                       std::string_view time) {
  const std::string subject = fmt::format("task {} lane {}", task_id, lane_id);
  auto stmt = db.prepare(fmt::format(
      "SELECT id FROM task_lane_assignments WHERE task_id = ?1 AND lane_id = ?2 AND id <> ?3 AND status IN {} ORDER BY "
      "created_at ASC, id ASC",
      core::lane_status_sql::open_list()));
  if (!stmt)
    return core::with_context(stmt.error(),
                              fmt::format("Unable to prepare duplicate assignment query for {}", subject));
  if (auto b = stmt->bind_all(task_id, lane_id, keep_id); !b)
    return core::with_context(b.error(), fmt::format("Unable to query duplicate assignments for {}", subject));
  // The ids are collected before the first cancel. Canceling changes the status that the SELECT
  // filters on, and updating rows under a query still being stepped could alter what it returns.
  std::vector<std::string> ids;
  while (true) {
    auto more = stmt->step();
    if (!more)
      return core::with_context(more.error(), fmt::format("Unable to read duplicate assignments for {}", subject));
    if (!*more) break;
    ids.push_back(stmt->column_text(0));
  }
  const Cancel duplicate{std::string(notes), std::nullopt, true};
  // Each row is a separate write, and the first failure ends the loop. Cancels made before it stay
  // in place unless the caller's transaction is rolled back.
  for (const auto& id : ids) TESSELLAR_TRY(cancel(db, id, duplicate, time));
  return ids;
}

core::Outcome<void> set_role_queue_entry(const Connection& db, std::string_view assignment_id,
                                         std::string_view entry_id, std::string_view time) {
  // Changes only the link to the queue entry and the update time, leaving the status as it is. A
  // closed assignment keeps its old entry, since the WHERE admits open ones only.
  TESSELLAR_TRY(write_rows(db, "Unable to repoint task assignment {} to its role queue entry: {}", assignment_id,
                           fmt::format("UPDATE task_lane_assignments SET role_queue_entry_id = ?2, updated_at = ?3 "
                                       "WHERE id = ?1 AND status IN {}",
                                       core::lane_status_sql::open_list()),
                           assignment_id, entry_id, time));
  return {};
}

core::Outcome<void> record_whip(const Connection& db, std::string_view assignment_id, std::int64_t whip_count,
                                std::int64_t unanswered_whip_count, std::string_view time) {
  // Stores the totals it is given instead of adding to them, so the caller must have computed both
  // from the current row. The status is not tested. The whip time and the update time are the same
  // value.
  TESSELLAR_TRY(write_rows(db, "Unable to update whip state for assignment {}: {}", assignment_id,
                           "UPDATE task_lane_assignments SET whip_count = ?2, unanswered_whip_count = ?3, "
                           "last_whip_at = ?4, updated_at = ?4 WHERE id = ?1",
                           assignment_id, whip_count, unanswered_whip_count, time));
  return {};
}

core::Outcome<void> clear_unanswered_whips(const Connection& db, std::string_view assignment_id,
                                           std::string_view time) {
  // Zeroes only the unanswered count. The total and the time of the last whip stay, so the
  // assignment's history of whips is not lost when a worker answers.
  TESSELLAR_TRY(write_rows(db, "Unable to clear unanswered whip state for assignment {}: {}", assignment_id,
                           "UPDATE task_lane_assignments SET unanswered_whip_count = 0, updated_at = ?2 WHERE id = ?1",
                           assignment_id, time));
  return {};
}

core::Outcome<void> mark_resumed(const Connection& db, std::string_view assignment_id, std::string_view time) {
  // Moves the start time forward without a status change, for an assignment that is active
  // already. Other statuses match nothing; they get their new start time through reactivate or an
  // activation.
  TESSELLAR_TRY(write_rows(
      db, "Unable to record the resume of assignment {}: {}", assignment_id,
      "UPDATE task_lane_assignments SET started_at = ?2, updated_at = ?2 WHERE id = ?1 AND status = 'active'",
      assignment_id, time));
  return {};
}

core::Outcome<void> set_last_whip_at(const Connection& db, std::string_view assignment_id, std::string_view time) {
  // Overwrites the time from which the cooldown is measured, without counting a whip. The same
  // `time` becomes updated_at, so an earlier value given here sets that column back as well.
  TESSELLAR_TRY(write_rows(db, "Unable to expire whip cooldown for assignment {}: {}", assignment_id,
                           "UPDATE task_lane_assignments SET last_whip_at = ?2, updated_at = ?2 WHERE id = ?1",
                           assignment_id, time));
  return {};
}

}  // namespace tessellar::tasks::assignment_writes
