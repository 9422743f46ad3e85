#pragma once
// A task's passes through the lanes of its workflow: the assignment that binds a task's current
// lane to its worker, the runs that record what each lane concluded, and the latest summary per
// lane. No key of these records is ever left out.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/api.hpp"
#include "json/fields.hpp"

namespace tessellar::records {

// An assignment's life, each move with the lane runtime's step that makes it. At most one assignment of a task lane
// is open (the first five statuses); only an open one holds a worker, a queue entry or a session, and a closed one
// (the last three) never opens again.
//
//   new ──dispatch_task_lane_in_transaction──► active            its worker took it at once
//   new ──dispatch_task_lane_in_transaction──► queued            its agent is busy, or its role has no free instance
//   queued ──activate_queued_agent_assignment_for_queue_entry,
//            activate_queued_role_assignments──► active           the worker took its queue entry
//   active ──reset_role_assignments_to_queue──► queued            its role was reset
//   queued, active ──pause_task_lane──► paused_by_user            the user's pause, or a capped model's
//   open ──pause_task_runtime_claims_for_manual_block──► paused_by_user      a block that keeps the lane in place
//   active ──complete_lane──► awaiting_user_intervention          the worker asked for its user
//   active ──complete_lane──► awaiting_user_approval              success in a lane that wants the user's approval
//   paused_by_user, awaiting_user_intervention ──resume_task_lane──► active
//   awaiting_user_approval ──mark_task_needs_work──► active       "Needs Work" with no lane of its own to go to
//   awaiting_user_approval ──approve_task_review──► completed
//   awaiting_user_approval ──mark_task_needs_work──► failed       "Needs Work" sending the task to its own lane
//   active ──complete_lane──► completed (success, needs_user) or failed (failure)
//   active, awaiting_* ──reassign_task_to_lane_with_app──► failed
//   open ──► canceled   stop_task_activity; clear_task_runtime_claims_preserving_status (a stale or blocked claim
//                       let go); a re-lane of queued work; cancel_duplicate_open_assignments_for_task_lane;
//                       rotate_open_assignment_session (a copy on the new session takes its place); an agent lane
//                       paused before its agent took it, dispatched again on resume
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

// Whatever looks for a task's open assignment uses exactly these five statuses.
inline constexpr std::array open_lane_assignment_statuses{
    LaneAssignmentStatus::queued, LaneAssignmentStatus::active, LaneAssignmentStatus::awaiting_user_approval,
    LaneAssignmentStatus::awaiting_user_intervention, LaneAssignmentStatus::paused_by_user};
// The open statuses of work that holds or waits for its worker, and of work that waits on its user.
inline constexpr std::array working_lane_assignment_statuses{LaneAssignmentStatus::queued, LaneAssignmentStatus::active};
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
