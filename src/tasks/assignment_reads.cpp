#include "tasks/assignment_reads.hpp"

#include <fmt/format.h>

#include "core/lane_status_sql.hpp"
#include "tasks/task_repositories.hpp"

namespace tessellar::tasks::assignment_reads {

namespace {

using core::sqlite::Connection;
using core::sqlite::Statement;

}  // namespace

const std::string_view lane_assignment_columns =
    "a.id, a.task_id, a.workflow_id, a.lane_id, a.worker_type, a.worker_id, a.status, a.session_id, a.runtime_cwd, "
    "a.role_queue_entry_id, a.role_instance_id, a.prompt, a.pending_outcome, a.completion_summary, "
    "a.completion_notes, a.whip_count, a.unanswered_whip_count, a.last_whip_at, a.started_at, a.completed_at, "
    "a.created_at, a.updated_at";

core::Outcome<records::TaskLaneAssignment> read_lane_assignment_row(const Statement& r) {
  records::TaskLaneAssignment a;
  a.id = r.column_text(0);
  a.task_id = r.column_text(1);
  a.workflow_id = r.column_text(2);
  a.lane_id = r.column_text(3);
  a.worker_type = r.column_text(4);
  a.worker_id = r.column_optional_text(5);
  const std::string status = r.column_text(6);
  const auto named = records::lane_assignment_status_from_name(status);
  if (!named) return std::unexpected(fmt::format("assignment {} has an unknown status '{}'", r.column_text(0), status));
  a.status = *named;
  a.session_id = r.column_optional_text(7);
  a.runtime_cwd = r.column_optional_text(8);
  a.role_queue_entry_id = r.column_optional_text(9);
  a.role_instance_id = r.column_optional_text(10);
  a.prompt = r.column_optional_text(11);
  a.pending_outcome = r.column_optional_text(12);
  a.completion_summary = r.column_optional_text(13);
  a.completion_notes = r.column_optional_text(14);
  a.whip_count = r.column_int64(15);
  a.unanswered_whip_count = r.column_int64(16);
  a.last_whip_at = r.column_optional_text(17);
  a.started_at = r.column_text(18);
  a.completed_at = r.column_optional_text(19);
  a.created_at = r.column_text(20);
  a.updated_at = r.column_text(21);
  return a;
}

namespace {

core::Outcome<std::optional<records::TaskLaneAssignment>> one_assignment(const Connection& db, std::string_view sql,
                                                                         std::string_view task_id,
                                                                         std::string_view failure) {
  auto fail = [&](const std::string& e) { return std::unexpected(fmt::format(fmt::runtime(failure), task_id, e)); };
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, task_id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<records::TaskLaneAssignment>{};
  auto read = read_lane_assignment_row(*stmt);
  if (!read) return fail(read.error().text);
  return std::optional<records::TaskLaneAssignment>{std::move(*read)};
}

}  // namespace

core::Outcome<std::optional<records::TaskLaneAssignment>> get_current_lane_assignment(const Connection& db,
                                                                                      std::string_view task_id) {
  return one_assignment(
      db,
      fmt::format(
          "SELECT {} FROM task_lane_assignments a JOIN tasks t ON t.id = a.task_id WHERE a.task_id = ?1 AND t.status "
          "NOT IN ('completed', 'canceled') AND a.status IN {} AND (t.current_lane_id IS NULL OR a.lane_id = "
          "t.current_lane_id) ORDER BY CASE WHEN t.status = 'in_review' AND t.assignee_type = 'user' THEN {} ELSE {} "
          "END ASC, a.created_at ASC, a.id ASC LIMIT 1",
          lane_assignment_columns, core::lane_status_sql::open_list(),
          core::lane_status_sql::rank("a.status", records::user_review_lane_assignment_preference),
          core::lane_status_sql::rank("a.status")),
      task_id, "Unable to query current assignment for task {}: {}");
}

core::Outcome<std::optional<records::TaskLaneAssignment>> get_active_lane_assignment(const Connection& db,
                                                                                     std::string_view task_id) {
  return one_assignment(
      db,
      fmt::format("SELECT {} FROM task_lane_assignments a JOIN tasks t ON t.id = a.task_id WHERE a.task_id = ?1 AND "
                  "t.status NOT IN ('completed', 'canceled') AND a.status IN {} AND "
                  "(t.current_lane_id IS NULL OR a.lane_id = t.current_lane_id) ORDER BY {} ASC, a.created_at ASC, "
                  "a.id ASC LIMIT 1",
                  lane_assignment_columns, core::lane_status_sql::working_list(),
                  core::lane_status_sql::rank("a.status", records::working_lane_assignment_statuses)),
      task_id, "Unable to query active assignment for task {}: {}");
}

namespace {
const std::string& open_assignment_rule() {
  static const std::string text = fmt::format(
      "a.status IN {} AND t.status NOT IN ('completed', 'canceled') AND (t.current_lane_id IS NULL OR a.lane_id = "
      "t.current_lane_id)",
      core::lane_status_sql::open_list());
  return text;
}
}  // namespace

core::Outcome<std::optional<records::TaskLaneAssignment>> get_active_assignment_for_session(
    const Connection& db, std::string_view session_id) {
  return one_assignment(
      db,
      fmt::format("SELECT {} FROM task_lane_assignments a JOIN tasks t ON t.id = a.task_id WHERE a.session_id = ?1 "
                  "AND {} ORDER BY {} ASC, a.created_at ASC, a.id ASC LIMIT 1",
                  lane_assignment_columns, open_assignment_rule(), core::lane_status_sql::rank("a.status")),
      session_id, "Unable to query assignment for session {}: {}");
}

core::Outcome<std::optional<records::TaskLaneAssignment>> get_open_assignment_by_id(const Connection& db,
                                                                                    std::string_view assignment_id) {
  return one_assignment(db,
                        fmt::format("SELECT {} FROM task_lane_assignments a JOIN tasks t ON t.id = a.task_id WHERE "
                                    "a.id = ?1 AND {} LIMIT 1",
                                    lane_assignment_columns, open_assignment_rule()),
                        assignment_id, "Unable to load assignment {}: {}");
}

core::Outcome<std::optional<records::TaskLaneAssignment>> get_assignment_by_id(const Connection& db,
                                                                               std::string_view assignment_id) {
  return one_assignment(
      db, fmt::format("SELECT {} FROM task_lane_assignments a WHERE a.id = ?1 LIMIT 1", lane_assignment_columns),
      assignment_id, "Unable to load assignment {}: {}");
}

core::Outcome<std::vector<records::TaskLaneAssignment>> list_current_role_assignments(const Connection& db,
                                                                                      std::string_view role_id) {
  auto fail = [&](const std::string& e) {
    return std::unexpected(fmt::format("Unable to query current assignments for role {}: {}", role_id, e));
  };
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
  return core::failure(core::FailureCode::invalid,
                       "Unsupported actor type for task lane completion: " + auth->actor_type);
}

records::LaneAssignmentStatus effective_task_review_assignment_status(const records::TaskSummary& task,
                                                                      const records::TaskLaneAssignment& assignment) {
  using enum records::LaneAssignmentStatus;
  if (task.status == "in_review" && task.assignee_type == "user" && task.current_lane_id &&
      assignment.pending_outcome) {
    if (*assignment.pending_outcome == "success") return awaiting_user_approval;
    if (*assignment.pending_outcome == "needs_user") return awaiting_user_intervention;
    if (*assignment.pending_outcome == "paused") return paused_by_user;
  }
  return assignment.status;
}

bool assignment_owned_by_worker_authorization(const records::TaskLaneAssignment& assignment,
                                              const std::optional<records::AuthorizationContext>& auth) {
  if (!auth) return false;
  if (auth->actor_type == "agent")
    return assignment.worker_type == "agent" && assignment.worker_id && *assignment.worker_id == auth->actor_id;
  if (auth->actor_type == "role_instance")
    return assignment.role_instance_id && *assignment.role_instance_id == auth->actor_id;
  return false;
}

std::optional<std::string> resolve_assignment_workspace_cwd(const records::TaskLaneAssignment& assignment) {
  // An agent working in a worktree of its own stores that worktree; its task's workspace is the root above it.
  if (assignment.runtime_cwd && assignment.worker_type == "agent")
    if (auto root = task_workspace_root_of_worktree(*assignment.runtime_cwd)) return root;
  return assignment.runtime_cwd;
}

}  // namespace tessellar::tasks::assignment_reads
