#pragma once
// The one writer of task_lane_assignments: one function per arrow of the lifecycle drawn in records/lanes.hpp, each
// taking the statuses as the enum. A function is handed the status its caller read (or moves only rows in the statuses
// its arrow leaves from), and refuses with `wrong_state` a move the drawing does not have; a debug build stops there,
// as it is the caller's mistake. The lane runtime decides the moves, but it sits above the task service, and the role
// reset below it makes them too: both write here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/lanes.hpp"

namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::tasks::assignment_writes {

using core::sqlite::Connection;
using records::LaneAssignmentStatus;

// new ──► its status (queued, active, or waiting on the user for a lane held for it or a rotated copy).
core::Outcome<void> insert(const Connection& db, const records::TaskLaneAssignment& assignment);

// queued ──► active: the role instance holding the queue entry took it, on its session in its worktree.
core::Outcome<void> activate_role(const Connection& db, std::string_view assignment_id,
                                  const std::optional<std::string>& session_id,
                                  const std::optional<std::string>& runtime_cwd, std::string_view role_instance_id,
                                  std::string_view time);
// queued ──► active: the agent queue delivered the lane's entry to the agent's session; whether one was waiting.
core::Outcome<bool> activate_agent(const Connection& db, std::string_view task_id, std::string_view workflow_id,
                                   std::string_view lane_id, std::string_view agent_id, std::string_view session_id,
                                   std::string_view runtime_cwd, std::string_view time);

// open ──► queued: the role was reset; session, directory, instance, waiting outcome and completion let go.
core::Outcome<void> requeue(const Connection& db, std::string_view assignment_id, std::string_view time);

// queued, active ──► paused_by_user, the pause's notes as its completion notes.
core::Outcome<void> pause(const Connection& db, std::string_view assignment_id, LaneAssignmentStatus from,
                          const std::optional<std::string>& notes, std::string_view time);
// open ──► paused_by_user for every open assignment of the task (a manual block); the rows changed.
core::Outcome<std::int64_t> pause_open_of_task(const Connection& db, std::string_view task_id,
                                               const std::optional<std::string>& notes, std::string_view time);

// active ──► awaiting_user_approval ("success" waiting) or awaiting_user_intervention ("needs_user" waiting).
core::Outcome<void> hold_for_user(const Connection& db, std::string_view assignment_id, LaneAssignmentStatus from,
                                  LaneAssignmentStatus to, std::string_view summary,
                                  const std::optional<std::string>& notes, std::string_view time);

// paused_by_user, awaiting_* ──► active, or paused_by_user ──► queued: taken up again, the waiting outcome and the
// completion cleared. `from` is the status the caller decided on (the one the user's review shows).
core::Outcome<void> reactivate(const Connection& db, std::string_view assignment_id, LaneAssignmentStatus from,
                               LaneAssignmentStatus to, std::string_view time);

// active, awaiting_* ──► completed or failed: the lane's work is done with.
core::Outcome<void> close(const Connection& db, std::string_view assignment_id, LaneAssignmentStatus from,
                          LaneAssignmentStatus to, std::string_view time);

// open ──► canceled. The one form of a cancel: the waiting outcome (none, or "runtime_cleanup" for a claim let go, so
// the dispatcher does not take it for the lane's own end) and the completion summary go, the notes say why. The
// session, directory and role instance stay as the record of who worked it, unless `hand_over`: then another open
// assignment of the lane (the one kept of duplicates, a rotation's copy) holds that worker now, and this one lets go.
struct Cancel {
  std::optional<std::string> notes;
  std::optional<std::string_view> pending_outcome;
  bool hand_over = false;
};
// The rows changed (0 when the assignment is no longer open).
core::Outcome<std::int64_t> cancel(const Connection& db, std::string_view assignment_id, const Cancel& how,
                                   std::string_view time);
// Every open assignment of the task.
core::Outcome<std::int64_t> cancel_open_of_task(const Connection& db, std::string_view task_id, const Cancel& how,
                                                std::string_view time);
// The task lane's open assignments other than `keep_id`, handed over to it with the notes; their ids, oldest first.
core::Outcome<std::vector<std::string>> cancel_duplicates_of_task_lane(const Connection& db, std::string_view task_id,
                                                                       std::string_view lane_id,
                                                                       std::string_view keep_id, std::string_view notes,
                                                                       std::string_view time);

// No move: the open assignment's queue entry, its whip counts and the time of its last whip.
core::Outcome<void> set_role_queue_entry(const Connection& db, std::string_view assignment_id,
                                         std::string_view entry_id, std::string_view time);
core::Outcome<void> record_whip(const Connection& db, std::string_view assignment_id, std::int64_t whip_count,
                                std::int64_t unanswered_whip_count, std::string_view time);
core::Outcome<void> clear_unanswered_whips(const Connection& db, std::string_view assignment_id, std::string_view time);
// An active assignment's work taken up again (after a restart, or its Pi's early end) starts again: the whip's
// start-up grace and the stale test's age count from here.
core::Outcome<void> mark_resumed(const Connection& db, std::string_view assignment_id, std::string_view time);
core::Outcome<void> set_last_whip_at(const Connection& db, std::string_view assignment_id, std::string_view time);

}  // namespace tessellar::tasks::assignment_writes
