/*
 * Moves a task to another lane of its workflow on request and closes whatever assignment the task
 * had in the lane it leaves. The move runs inside one write unit: checks first, then the optional
 * note comment, then the close of the old assignment, then the move and the commit. The close
 * takes one of two paths, depending on whether a worker holds the lane or the work is still queued
 * or paused. The reload of the task and the notification to the user come after the commit.
 */
#include "lanes/lane_relane.hpp"

#include <fmt/format.h>

#include "access/agent_queue_writes.hpp"
#include "access/role_queue_writes.hpp"
#include "access/text.hpp"
#include "core/app_state.hpp"
#include "core/ids.hpp"
#include "core/record_lookups.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "lanes/assignment_runtime.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_claims.hpp"
#include "lanes/lane_completion.hpp"
#include "lanes/lane_role_queue.hpp"
#include "lanes/lane_transitions.hpp"
#include "mail/notifications.hpp"
#include "records/comments.hpp"
#include "records/workflows.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/assignment_writes.hpp"
#include "tasks/comments.hpp"
#include "tasks/task_views.hpp"
#include "workflows/workflow_store.hpp"

namespace tessellar::lanes {

using core::sqlite::Connection;

namespace {

// The worker has the lane: running, or waiting on its user with the run it made.
bool worker_holds_lane(records::LaneAssignmentStatus status) {
  using enum records::LaneAssignmentStatus;
  // Any other status, such as paused_by_user, gives false. That answer refuses a re-lane asked for
  // by a worker, and sends one asked for by the user down the cancel path instead of the finalize
  // path.
  return status == active || status == awaiting_user_approval || status == awaiting_user_intervention;
}

}  // namespace

// A lane with id "qa" and an empty name gives "Re-lane note for move to qa:", a blank line, then
// the note.
std::string format_relane_note_comment(const records::WorkflowLane& lane, std::string_view note) {
  // People read the comment: the lane by its name, as the board shows it.
  return fmt::format("Re-lane note for move to {}:\n\n{}", lane.name.empty() ? lane.id : lane.name, note);
}

// Ends an assignment that no worker holds, along with the queue entries and worker state tied to
// it. It opens no transaction and returns at the first error with earlier steps already written,
// so it must run inside the caller's write unit.
core::Outcome<void> cancel_queued_assignment_for_relane(const Connection& db, const records::TaskSummary& task,
                                                        const records::TaskLaneAssignment& a,
                                                        const std::optional<std::string>& note, std::string_view time) {
  if (auto done = tasks::assignment_writes::cancel(db, a.id, {note, std::nullopt, false}, time); !done)
    return std::unexpected(done.error());
  if (const auto& entry = a.role_queue_entry_id) {
    // Read before the cancel below, so the instance is the one the entry had while it was still
    // open.
    auto assigned = core::instance_of_role_entry(db, *entry);
    if (!assigned)
      return core::with_context(assigned.error(),
                                fmt::format("Unable to inspect role queue entry {} for task {}", *entry, task.id));
    auto canceled = access::role_queue_writes::cancel(db, *entry, records::open_role_queue_entry_statuses, false, time);
    if (!canceled)
      return core::with_context(canceled.error(),
                                fmt::format("Unable to cancel role queue entry {} for task {}", *entry, task.id));
    if (*assigned)
      if (auto cleared = clear_role_instance_for_reset(db, **assigned, note, time); !cleared) return cleared;
  }
  // An assignment can name its role instance directly, with or without a queue entry, so this does
  // not depend on the branch above.
  if (a.role_instance_id)
    if (auto cleared = clear_role_instance_for_reset(db, *a.role_instance_id, note, time); !cleared) return cleared;
  if (a.worker_type == "agent" && a.worker_id) {
    // The state row's project comes from this lookup, not straight from the task. In the update,
    // the 5 passed to agent_state_free_of_other_tasks is the placeholder number of task.id, the
    // fifth bound value, so the two must change together. The note is stored as the state's
    // last_error.
    auto state_project = TESSELLAR_TRY(agent_runtime_project_id(db, *a.worker_id, task.project_id));
    // A queued assignment's agent may be busy with another task: that work keeps its agent.
    auto reset = core::sql::write(db,
                                  "UPDATE agent_runtime_states SET status = 'idle', current_queue_entry_id = NULL, "
                                  "last_error = ?3, updated_at = ?4 WHERE project_id = ?1 AND agent_id = ?2 AND " +
                                      agent_state_free_of_other_tasks(5),
                                  state_project, *a.worker_id, note, std::string(time), task.id);
    if (!reset)
      return core::with_context(reset.error(),
                                fmt::format("Unable to reset agent runtime state for task {} during re-lane", task.id));
  }
  // The status is tested on the caller's copy, read before the cancel at the top, so it still says
  // paused_by_user here. Reloading the assignment first would make this branch miss.
  if (a.worker_type == "agent" && a.status == records::LaneAssignmentStatus::paused_by_user) {
    // The work the pause held: no lane takes it up again once its assignment is closed.
    constexpr std::array paused{records::AgentQueueEntryStatus::paused_by_user};
    // Selected by task and status, not by worker: paused entries of this task are the target, and
    // entries in other statuses are left out.
    auto canceled = access::agent_queue_writes::cancel_of_task(db, task.id, paused, time);
    if (!canceled)
      return core::with_context(canceled.error(),
                                fmt::format("Unable to cancel paused agent work for task {} during re-lane", task.id));
  }
  return {};
}

core::Outcome<Relaned> reassign_task_to_lane_with_app(const Connection& db, const std::filesystem::path& runtime_root,
                                                      const std::filesystem::path& sessions_dir,
                                                      const core::AppHandle& app, const RelaneRequest& r) {
  // The checks, the old lane's close and the move land as one write, on the lane state read once in it.
  auto unit =
      TESSELLAR_TRY(core::sqlite::WriteUnit::begin(db, "lane_relane", core::sqlite::Transaction::Kind::immediate));
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, r.task_id));
  if (!task.workflow_id) return core::failure(fmt::format("Task {} is missing a workflow", r.task_id));
  auto workflow = TESSELLAR_TRY(workflows::get_workflow(db, *task.workflow_id));
  // Points into workflow.lanes, so workflow must stay alive and its lanes unchanged until the move
  // below has used it.
  const records::WorkflowLane* lane = nullptr;
  for (const auto& candidate : workflow.lanes)
    if (candidate.id == r.target_lane_id) lane = &candidate;
  if (!lane)
    return core::failure(core::FailureCode::not_found,
                         fmt::format("Workflow lane {} does not exist for task {}", r.target_lane_id, r.task_id));
  if (task.current_lane_id == lane->id)
    return core::failure(
        core::FailureCode::invalid,
        fmt::format("Task {} is already in lane {}. Use the lane's normal completion or rework actions instead.",
                    r.task_id, lane->id));
  // The assignment as it stood before the writes below. It picks the close path and is also
  // returned to the caller as the previous assignment.
  const auto current = tasks::stored_current_assignment(task);
  if (!r.actor) return core::failure(std::string(tasks::assignment_reads::no_assignment_actor_error));
  const auto& actor_type = r.actor->actor_type;
  // A worker may move only a task it currently holds: there must be an assignment, in a held
  // status, and the actor must pass the authorization check against it. A user skips all three, so
  // only a user can re-lane a task that is unassigned, queued or paused.
  if (actor_type == "agent" || actor_type == "role_instance") {
    if (!current)
      return core::failure(
          fmt::format("Task {} does not have an active worker-owned lane assignment to re-lane", r.task_id));
    if (!worker_holds_lane(current->status))
      return core::failure(
          fmt::format("Only the user can re-lane task {} while it has no active worker-owned assignment", r.task_id));
    TESSELLAR_TRY(tasks::assignment_reads::validate_assignment_authorization(*current, r.actor));
  } else if (actor_type != "user") {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unsupported actor type for task re-lane action: {}", actor_type));
  }
  // The comment, the run summary, the close and the notification all use this normalized note,
  // never r.note itself.
  const auto note = access::normalize_optional(r.note);
  if (note) {
    records::TaskCommentInput comment;
    comment.author = "Tessellar";
    comment.origin_type = "system";
    comment.message = format_relane_note_comment(*lane, *note);
    TESSELLAR_TRY(tasks::add_task_comment(db, r.task_id, comment, tasks::CommentWriter::system()));
  }
  const std::string now = core::now_iso();
  if (current) {
    const auto& a = *current;
    // Held work is recorded as "failure" and work that was not held as "canceled". In both cases
    // the open lane run is updated before the assignment is closed.
    if (worker_holds_lane(a.status)) {
      TESSELLAR_TRY(update_open_lane_run_with_summary(db, r.task_id, a.lane_id, a.session_id, "failure", std::nullopt,
                                                      note, now));
      TESSELLAR_TRY(
          finalize_worker_assignment(app, db, runtime_root, sessions_dir, task.project_id, a, "failure", note, now));
    } else {
      // Queued or paused work ends with the move: left open, it would hold its worker in a lane the task has left.
      TESSELLAR_TRY(update_open_lane_run_with_summary(db, r.task_id, a.lane_id, a.session_id, "canceled", std::nullopt,
                                                      note, now));
      TESSELLAR_TRY(cancel_queued_assignment_for_relane(db, task, a, note, now));
    }
  }
  TESSELLAR_TRY(move_task_to_specific_lane(db, task, *lane, now));
  TESSELLAR_TRY(unit.commit());
  // Without the lists only a door's answer shows: the command reads the full detail once, at its end.
  auto after = TESSELLAR_TRY(tasks::load_task_detail_base(db, r.task_id));
  // Pairs the assignee type from before the move with the task as reloaded after it, so a handoff
  // to the user can be told from a task that was already theirs. The publish result is dropped
  // because the move is already committed and a failed notification must not report it as failed.
  if (auto reason = task_attention_notification_reason_for_user_handoff(task.assignee_type, after))
    (void)mail::publish_task_attention_notification(app, db, after, *reason, note);
  return Relaned{std::move(after), current};
}

}  // namespace tessellar::lanes
