#pragma once
// A task's passes through the lanes of its workflow: the assignment that binds a task's current
// lane to its worker, the runs that record what each lane concluded, and the latest summary per
// lane. No key of these records is ever left out.
#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/api.hpp"
#include "json/fields.hpp"

namespace tessellar::records {

// An assignment's life. At most one assignment of a task lane is open (the first five statuses); only an open one
// holds a worker, a queue entry or a session, and a closed one (the last three) never opens again. This drawing is
// the only one: tasks/assignment_writes is the one writer of the rows, one function per arrow (named on the left),
// and it refuses a move that is not drawn here (lane_assignment_arrows below, the same arrows as data). The lane
// runtime's steps that make each move are named on the right.
//
//   new ──insert──► queued, active          dispatch_task_lane_in_transaction (the worker took it at once, or its
//                                           agent is busy or its role has no free instance); a session rotation's copy
//   new ──insert──► awaiting_user_approval  a session rotation's copy of a lane waiting on its approval
//   new ──insert──► awaiting_user_intervention          hold_lane_for_user (its worker lacks a permission)
//   queued ──activate_role, activate_agent──► active    activate_queued_role_assignments,
//                                                       activate_queued_agent_assignment_for_queue_entry
//   open ──requeue──► queued                            reset_role_assignments_to_queue (its role was reset)
//   queued, active ──pause──► paused_by_user            pause_task_lane (the user's pause, or a capped model's)
//   open ──pause_open_of_task──► paused_by_user         pause_task_runtime_claims_for_manual_block
//   active ──hold_for_user──► awaiting_user_approval, awaiting_user_intervention
//                                                       complete_lane (success in a lane that wants the user's
//                                                       approval; the worker asked for its user)
//   paused_by_user, awaiting_user_intervention ──reactivate──► active          resume_task_lane
//   paused_by_user ──reactivate──► queued               resume_task_lane of a role's work its role never took
//   awaiting_user_approval ──reactivate──► active       mark_task_needs_work with no lane of its own to go to
//   active, awaiting_* ──close──► completed, failed     complete_lane, approve_task_review, mark_task_needs_work
//                                                       sending the task to its own lane,
//                                                       reassign_task_to_lane_with_app
//   open ──cancel──► canceled                           stop_task_activity; clear_task_runtime_claims_preserving_status
//                                                       (a stale or blocked claim let go); a re-lane of queued or
//                                                       paused work;
//                                                       cancel_duplicate_open_assignments_for_task_lane (and the role
//                                                       reset's); rotate_open_assignment_session (its copy takes its
//                                                       place); an agent lane paused before its agent took it,
//                                                       dispatched again on resume
//
// The stored texts are the enumerators' names (lane_assignment_status_name).
enum class LaneAssignmentStatus {
  queued,
  active,
  awaiting_user_approval,
  awaiting_user_intervention,
  paused_by_user,
  completed,
  failed,
  canceled,
};

// The stored texts, the JSON names too, in declaration order.
constexpr auto json_enum_names(LaneAssignmentStatus) {
  return std::array<std::string_view, 8>{
      "queued", "active",  "awaiting_user_approval", "awaiting_user_intervention", "paused_by_user", "completed",
      "failed", "canceled"};
}

// The stored text of a status.
constexpr std::string_view lane_assignment_status_name(LaneAssignmentStatus status) {
  return json_enum_names(status)[static_cast<std::size_t>(status)];
}

// The status a stored text names; none for a text that names no status.
std::optional<LaneAssignmentStatus> lane_assignment_status_from_name(std::string_view name);

// A status put into an nlohmann::json (an event payload, say) is its stored text, not its number.
void to_json(nlohmann::json& out, LaneAssignmentStatus status);

// Whatever looks for a task's open assignment uses exactly these five statuses.
inline constexpr std::array open_lane_assignment_statuses{
    LaneAssignmentStatus::queued, LaneAssignmentStatus::active, LaneAssignmentStatus::awaiting_user_approval,
    LaneAssignmentStatus::awaiting_user_intervention, LaneAssignmentStatus::paused_by_user};
// The open statuses of work that holds or waits for its worker, and of work that waits on its user.
inline constexpr std::array working_lane_assignment_statuses{LaneAssignmentStatus::queued,
                                                             LaneAssignmentStatus::active};
inline constexpr std::array waiting_lane_assignment_statuses{LaneAssignmentStatus::awaiting_user_approval,
                                                             LaneAssignmentStatus::awaiting_user_intervention,
                                                             LaneAssignmentStatus::paused_by_user};
inline constexpr std::array closed_lane_assignment_statuses{
    LaneAssignmentStatus::completed, LaneAssignmentStatus::failed, LaneAssignmentStatus::canceled};

template <std::size_t N>
constexpr bool lane_assignment_status_in(LaneAssignmentStatus status,
                                         const std::array<LaneAssignmentStatus, N>& statuses) {
  for (auto listed : statuses)
    if (listed == status) return true;
  return false;
}

// The arrows drawn above; `from` none for a new assignment.
struct LaneAssignmentArrow {
  std::optional<LaneAssignmentStatus> from;
  LaneAssignmentStatus to;
};
inline constexpr auto lane_assignment_arrows = [] {
  using enum LaneAssignmentStatus;
  using A = LaneAssignmentArrow;
  return std::array{A{std::nullopt, queued}, A{std::nullopt, active}, A{std::nullopt, awaiting_user_approval},
                    A{std::nullopt, awaiting_user_intervention}, A{queued, active},
                    // requeue
                    A{queued, queued}, A{active, queued}, A{awaiting_user_approval, queued},
                    A{awaiting_user_intervention, queued}, A{paused_by_user, queued},
                    // pause, and the manual block's pause of every open assignment
                    A{queued, paused_by_user}, A{active, paused_by_user}, A{awaiting_user_approval, paused_by_user},
                    A{awaiting_user_intervention, paused_by_user}, A{paused_by_user, paused_by_user},
                    A{active, awaiting_user_approval}, A{active, awaiting_user_intervention},
                    // reactivate
                    A{paused_by_user, active}, A{awaiting_user_intervention, active}, A{awaiting_user_approval, active},
                    // close
                    A{active, completed}, A{active, failed}, A{awaiting_user_approval, completed},
                    A{awaiting_user_approval, failed}, A{awaiting_user_intervention, completed},
                    A{awaiting_user_intervention, failed},
                    // cancel
                    A{queued, canceled}, A{active, canceled}, A{awaiting_user_approval, canceled},
                    A{awaiting_user_intervention, canceled}, A{paused_by_user, canceled}};
}();

constexpr bool lane_assignment_arrow_drawn(std::optional<LaneAssignmentStatus> from, LaneAssignmentStatus to) {
  for (const auto& arrow : lane_assignment_arrows)
    if (arrow.from == from && arrow.to == to) return true;
  return false;
}

// Which of several assignments of a task or session speaks for it: running work first, then work waiting on the
// user, queued work last; any other status after these.
inline constexpr std::array lane_assignment_preference{
    LaneAssignmentStatus::active, LaneAssignmentStatus::awaiting_user_approval,
    LaneAssignmentStatus::awaiting_user_intervention, LaneAssignmentStatus::paused_by_user,
    LaneAssignmentStatus::queued};
// The same while the task waits on its user's review: the work waiting on the user comes before running work.
inline constexpr std::array user_review_lane_assignment_preference{
    LaneAssignmentStatus::awaiting_user_approval, LaneAssignmentStatus::awaiting_user_intervention,
    LaneAssignmentStatus::paused_by_user, LaneAssignmentStatus::active, LaneAssignmentStatus::queued};

bool is_open_lane_assignment_status(LaneAssignmentStatus status);

// The place of a status in `lane_assignment_preference` (lower is preferred; an unlisted status ranks last).
int lane_assignment_status_rank(LaneAssignmentStatus status);

struct TaskLaneAssignment {
  std::string id;
  std::string task_id;
  std::string workflow_id;
  std::string lane_id;
  std::string worker_type;  // "agent", "role" or "user"
  std::optional<std::string> worker_id;
  LaneAssignmentStatus status = LaneAssignmentStatus::queued;
  std::optional<std::string> session_id;
  std::optional<std::string> runtime_cwd;
  std::optional<std::string> role_queue_entry_id;
  std::optional<std::string> role_instance_id;
  std::optional<std::string> prompt;
  // "success", "needs_user", "paused" or "runtime_cleanup" while an outcome waits.
  std::optional<std::string> pending_outcome;
  std::optional<std::string> completion_summary;
  std::optional<std::string> completion_notes;
  std::int64_t whip_count = 0;
  std::int64_t unanswered_whip_count = 0;
  std::optional<std::string> last_whip_at;
  std::string started_at;
  std::optional<std::string> completed_at;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const TaskLaneAssignment&, const TaskLaneAssignment&) = default;

  static constexpr std::string_view json_name = "TaskLaneAssignment";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &TaskLaneAssignment::id),
        json::field("taskId", &TaskLaneAssignment::task_id),
        json::field("workflowId", &TaskLaneAssignment::workflow_id),
        json::field("laneId", &TaskLaneAssignment::lane_id),
        json::field("workerType", &TaskLaneAssignment::worker_type),
        json::field("workerId", &TaskLaneAssignment::worker_id),
        json::field("status", &TaskLaneAssignment::status),
        json::field("sessionId", &TaskLaneAssignment::session_id),
        json::field("runtimeCwd", &TaskLaneAssignment::runtime_cwd),
        json::field("roleQueueEntryId", &TaskLaneAssignment::role_queue_entry_id),
        json::field("roleInstanceId", &TaskLaneAssignment::role_instance_id),
        json::field("prompt", &TaskLaneAssignment::prompt),
        json::field("pendingOutcome", &TaskLaneAssignment::pending_outcome),
        json::field("completionSummary", &TaskLaneAssignment::completion_summary),
        json::field("completionNotes", &TaskLaneAssignment::completion_notes),
        json::field("whipCount", &TaskLaneAssignment::whip_count),
        json::field("unansweredWhipCount", &TaskLaneAssignment::unanswered_whip_count),
        json::field("lastWhipAt", &TaskLaneAssignment::last_whip_at),
        json::field("startedAt", &TaskLaneAssignment::started_at),
        json::field("completedAt", &TaskLaneAssignment::completed_at),
        json::field("createdAt", &TaskLaneAssignment::created_at),
        json::field("updatedAt", &TaskLaneAssignment::updated_at),
    };
  }
};

struct TaskLaneRun {
  std::string id;
  std::string task_id;
  std::string lane_id;
  std::string session_id;
  // "success", "failure", "needs_user" or "canceled"; an open run already holds "needs_user".
  std::string result;
  std::optional<std::string> summary;
  std::optional<std::string> notes;
  std::string started_at;
  std::optional<std::string> completed_at;

  friend bool operator==(const TaskLaneRun&, const TaskLaneRun&) = default;

  static constexpr std::string_view json_name = "TaskLaneRun";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &TaskLaneRun::id),
        json::field("taskId", &TaskLaneRun::task_id),
        json::field("laneId", &TaskLaneRun::lane_id),
        json::field("sessionId", &TaskLaneRun::session_id),
        json::field("result", &TaskLaneRun::result),
        json::field("summary", &TaskLaneRun::summary),
        json::field("notes", &TaskLaneRun::notes),
        json::field("startedAt", &TaskLaneRun::started_at),
        json::field("completedAt", &TaskLaneRun::completed_at),
    };
  }
};

struct TaskLaneSummary {
  std::string lane_id;
  std::optional<std::string> lane_name;  // none when the lane is no longer part of the workflow
  std::string summary;
  std::optional<std::string> outcome;
  bool pending = false;
  std::optional<std::string> session_id;
  std::string updated_at;

  friend bool operator==(const TaskLaneSummary&, const TaskLaneSummary&) = default;

  static constexpr std::string_view json_name = "TaskLaneSummary";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("laneId", &TaskLaneSummary::lane_id),       json::field("laneName", &TaskLaneSummary::lane_name),
        json::field("summary", &TaskLaneSummary::summary),      json::field("outcome", &TaskLaneSummary::outcome),
        json::field("pending", &TaskLaneSummary::pending),      json::field("sessionId", &TaskLaneSummary::session_id),
        json::field("updatedAt", &TaskLaneSummary::updated_at),
    };
  }
};

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskLaneAssignment);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskLaneRun);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskLaneSummary);
