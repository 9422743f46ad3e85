/*
 * Decides whether a task's lane assignment still holds, and if not, says why in words. The checks
 * run from the general to the particular and stop at the first reason: the task's blocked state,
 * its claim on the lane, the session, and for a role the queue entry and the instance behind it.
 * What the early checks establish decides which later ones apply. A failed database read comes
 * back as an error, never as a reason.
 */
#include "lanes/lane_stale.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "access/lane_source.hpp"
#include "core/sqlite.hpp"
#include "records/lanes.hpp"
#include "records/tasks.hpp"
#include "sessions/session_rows.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::lanes {

namespace {

using Reason = core::Outcome<std::optional<std::string>>;

// The result has three outcomes: a text means stale, an empty optional means the assignment holds,
// and an error means it could not be decided. Callers must test for the error before looking at
// the optional.
Reason reason(std::string text) {
  return std::optional<std::string>{std::move(text)};
}
Reason holds() {
  return std::optional<std::string>{};
}

// Two optional columns of one row by id; none when there is no row.
core::Outcome<std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>> two_columns(
    const core::sqlite::Connection& db, std::string_view query, std::string_view id) {
  auto stmt = TESSELLAR_TRY(db.prepare(query));
  TESSELLAR_TRY(stmt.bind(1, id));
  auto row = TESSELLAR_TRY(stmt.step());
  // No row and a row of NULLs stay apart: the first gives an empty outer optional, the second a
  // pair of two empty values. The callers word these as different reasons.
  if (!row) return std::nullopt;
  return std::make_pair(stmt.column_optional_text(0), stmt.column_optional_text(1));
}

}  // namespace

// A session counts as available only when its row exists, names a path, and something is at that
// path.
core::Outcome<bool> canonical_session_is_available(const core::sqlite::Connection& db, std::string_view session_id) {
  auto row = TESSELLAR_TRY(sessions::load_session_row(db, session_id));
  if (!row || row->session_path.empty()) return false;
  std::error_code ec;
  // symlink_status looks at the link itself, so a symlink whose target is gone still counts as
  // present.
  return std::filesystem::exists(std::filesystem::symlink_status(row->session_path, ec));
}

// Loads the task for callers that do not have it; a failed load is returned as an error, not as a
// stale assignment.
core::Outcome<std::optional<std::string>> stale_assignment_reason_with_options(const core::sqlite::Connection& db,
                                                                               const records::TaskLaneAssignment& a,
                                                                               bool skip_session_checks) {
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, a.task_id));
  return stale_assignment_reason_with_options(db, a, task, skip_session_checks);
}

core::Outcome<std::optional<std::string>> stale_assignment_reason_with_options(const core::sqlite::Connection& db,
                                                                               const records::TaskLaneAssignment& a,
                                                                               const records::TaskSummary& task,
                                                                               bool skip_session_checks) {
  using enum records::LaneAssignmentStatus;
  const auto s = a.status;
  const bool blocked = task.status == records::TaskStatus::blocked;
  // claim_passed opens the later worker checks, and run_claim_tests says whether the claim must be
  // tested first. A status outside the working ones skips the tests and leaves claim_passed false.
  bool claim_passed = false;
  bool run_claim_tests = records::lane_assignment_status_in(s, records::working_lane_assignment_statuses);
  if (blocked) {
    // On a blocked task, active work keeps its claim untested but still faces the worker checks
    // below. Work paused by the user is kept too, unless a dependency blocks the task. Anything
    // else, such as a queued assignment, is stale.
    if (s == active) {
      claim_passed = true;
      run_claim_tests = false;
    } else if (s == paused_by_user && !task.dependency_blocked) {
      run_claim_tests = false;
    } else {
      return reason("task is blocked and should not retain worker runtime");
    }
  }
  if (run_claim_tests) {
    auto valid = TESSELLAR_TRY(access::task_lane_queue_source_is_valid(db, a.task_id, a.workflow_id, a.lane_id));
    if (!valid) return reason("task is no longer runnable for the queued/active lane claim");
    // Only active work must have a session already. skip_session_checks leaves out both the test
    // for a session id and the one for its file.
    if (s == active && !skip_session_checks) {
      if (!a.session_id) return reason("active assignment is missing a session");
      auto available = TESSELLAR_TRY(canonical_session_is_available(db, *a.session_id));
      if (!available) return reason(fmt::format("assignment session {} is missing", *a.session_id));
    }
    claim_passed = true;
  }
  // Agents have no role queue entry or instance, so their checks end here.
  if (a.worker_type == "agent") {
    if (claim_passed && s == active && !a.worker_id) return reason("agent assignment is missing an agent id");
    return holds();
  }
  // A lane held for the user before a worker took it (hold_lane_for_user) has no worker runtime to go stale.
  if (!a.role_queue_entry_id && !a.session_id &&
      records::lane_assignment_status_in(s, records::waiting_lane_assignment_statuses))
    return holds();
  if (!a.role_queue_entry_id) return reason("role assignment is missing a queue entry");
  const std::string& entry_id = *a.role_queue_entry_id;
  auto entry = two_columns(db, "SELECT status, assigned_instance_id FROM role_queue_entries WHERE id = ?1", entry_id);
  if (!entry) return core::with_context(entry.error(), fmt::format("Unable to query role queue entry {}", entry_id));
  if (!*entry) return reason(fmt::format("role queue entry {} is missing", entry_id));
  // The entry must exist even without a passed claim, as for paused work on a blocked task, but
  // its instance is examined only with one.
  if (!claim_passed) return holds();
  constexpr std::string_view instance_query =
      "SELECT session_id, current_queue_entry_id FROM role_instances WHERE id = ?1";
  if (s == active) {
    if (!a.role_instance_id) return reason("active role assignment is missing a role instance");
    const std::string& instance_id = *a.role_instance_id;
    auto instance = two_columns(db, instance_query, instance_id);
    if (!instance)
      return core::with_context(instance.error(), fmt::format("Unable to query role instance {}", instance_id));
    if (!*instance) return reason(fmt::format("role instance {} is missing", instance_id));
    // The assignment's entry id is known to be set here, so an instance with no current entry
    // differs and is stale, as is one that has moved on from entry q1 to q2.
    if ((*instance)->second != a.role_queue_entry_id)
      return reason(fmt::format("role instance {} no longer owns queue entry {}", instance_id, entry_id));
    // Compares two optionals, so two missing sessions count as equal. That can happen when the
    // session checks were skipped or the task is blocked.
    if ((*instance)->first != a.session_id)
      return reason(fmt::format("role instance {} session no longer matches assignment {}", instance_id, a.id));
    return holds();
  }
  // A queued assignment whose entry is still waiting needs no instance yet and holds. Once the
  // entry is assigned, the instance must exist and have a session, ready for the activation.
  if (s == queued && (*entry)->first == "assigned") {
    if (!(*entry)->second)
      return reason(fmt::format("queued role assignment {} has an assigned queue entry without an instance", a.id));
    const std::string& instance_id = *(*entry)->second;
    auto instance = two_columns(db, instance_query, instance_id);
    if (!instance)
      return core::with_context(instance.error(), fmt::format("Unable to query role instance {}", instance_id));
    if (!*instance) return reason(fmt::format("assigned role instance {} is missing", instance_id));
    if (!(*instance)->first) return reason(fmt::format("assigned role instance {} is missing a session", instance_id));
    // The session id is required above in any case; only the look at its file is skipped.
    if (!skip_session_checks) {
      auto available = TESSELLAR_TRY(canonical_session_is_available(db, *(*instance)->first));
      if (!available) return reason(fmt::format("assigned role instance session {} is missing", *(*instance)->first));
    }
  }
  return holds();
}

}  // namespace tessellar::lanes
