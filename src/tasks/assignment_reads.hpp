#pragma once
// Reads of a task's lane assignments, and the checks of who may act for one. The lane runtime owns the rows, but it
// sits above the task service, which needs these reads for its own views and commands: both use these.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/agents.hpp"
#include "records/tasks.hpp"

namespace tessellar::tasks::assignment_reads {

// The 22 assignment columns in record order, qualified by the alias "a"; read back by read_lane_assignment_row, which
// fails on a stored status that names none.
extern const std::string_view lane_assignment_columns;
core::Outcome<records::TaskLaneAssignment> read_lane_assignment_row(const core::sqlite::Statement& row);

// The open assignment in the task's current lane by the lane runtime's precedence; none for closed tasks.
core::Outcome<std::optional<records::TaskLaneAssignment>> get_current_lane_assignment(
    const core::sqlite::Connection& db, std::string_view task_id);
// The queued or active assignment of the current lane, active first.
core::Outcome<std::optional<records::TaskLaneAssignment>> get_active_lane_assignment(const core::sqlite::Connection& db,
                                                                                     std::string_view task_id);
// The task's latest assignment of an agent or a role that had a working directory, whatever its status; none for
// closed tasks.
core::Outcome<std::optional<records::TaskLaneAssignment>> get_last_worker_lane_assignment(
    const core::sqlite::Connection& db, std::string_view task_id);
// The session's open assignment (open status, open task, the task's current lane): active first, then awaiting
// approval, awaiting intervention, paused, the rest; oldest first, then smallest id.
core::Outcome<std::optional<records::TaskLaneAssignment>> get_active_assignment_for_session(
    const core::sqlite::Connection& db, std::string_view session_id);
// Every session's open assignment as get_active_assignment_for_session gives it, read at once for a list of sessions,
// by session id.
core::Outcome<std::map<std::string, records::TaskLaneAssignment, std::less<>>> list_active_assignments_by_session(
    const core::sqlite::Connection& db);
// The assignment when it is open by the same rule.
core::Outcome<std::optional<records::TaskLaneAssignment>> get_open_assignment_by_id(const core::sqlite::Connection& db,
                                                                                    std::string_view assignment_id);
// The assignment with this id whatever its status; none when there is no such row.
core::Outcome<std::optional<records::TaskLaneAssignment>> get_assignment_by_id(const core::sqlite::Connection& db,
                                                                               std::string_view assignment_id);
// The role's open assignments (worker type "role", any of the five open statuses), most recently updated first, then
// most recently created.
core::Outcome<std::vector<records::TaskLaneAssignment>> list_current_role_assignments(
    const core::sqlite::Connection& db, std::string_view role_id);
inline constexpr std::string_view no_assignment_actor_error = "No actor was given for the task lane assignment";
// Whether the actor may act for the assignment: never without an actor, always for a user; an agent that is its agent
// worker; a role instance that is its role instance. Fails with "This agent does not own the active task lane
// assignment", "This role instance does not own the active task lane assignment" or "Unsupported actor type for task
// lane completion: {}".
core::Outcome<void> validate_assignment_authorization(const records::TaskLaneAssignment& assignment,
                                                      const std::optional<records::AuthorizationContext>& auth);
// The status the user's review shows: a user-assigned task in review shows the outcome its assignment waits with.
records::LaneAssignmentStatus effective_task_review_assignment_status(const records::TaskSummary& task,
                                                                      const records::TaskLaneAssignment& assignment);
bool assignment_owned_by_worker_authorization(const records::TaskLaneAssignment& assignment,
                                              const std::optional<records::AuthorizationContext>& auth);
// The assignment's stored working directory.
std::optional<std::string> resolve_assignment_workspace_cwd(const records::TaskLaneAssignment& assignment);

}  // namespace tessellar::tasks::assignment_reads
