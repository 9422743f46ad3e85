#pragma once
// Queued assignments becoming active when their worker frees up, and a role's open assignments going back to the
// queue when the operator resets the role.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/lanes.hpp"

namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::records {
struct AgentQueueEntry;
}

namespace tessellar::lanes {

// Queued role assignments whose queue entry an instance took; each as read back after activation.
core::Outcome<std::vector<records::TaskLaneAssignment>> activate_queued_role_assignments(
    const core::sqlite::Connection& db);
// Called by the agent queue when it delivers a "workflow_lane" entry to the agent's session from its directory
// `cwd`; answers the directory the entry's work runs in.
core::Outcome<std::string> activate_queued_agent_assignment_for_queue_entry(const core::sqlite::Connection& db,
                                                                            const records::AgentQueueEntry& entry,
                                                                            std::string_view session_id,
                                                                            std::string_view cwd);
// The role's open assignments as they were before the reset; one unit per assignment.
core::Outcome<std::vector<records::TaskLaneAssignment>> reset_role_assignments_to_queue(
    const core::sqlite::Connection& db, std::string_view role_id, const std::optional<std::string>& reason);
core::Outcome<std::vector<records::TaskLaneAssignment>> list_current_role_assignments(
    const core::sqlite::Connection& db, std::string_view role_id);
core::Outcome<void> clear_role_instance_for_reset(const core::sqlite::Connection& db, std::string_view instance_id,
                                                  const std::optional<std::string>& reason, std::string_view time);

}  // namespace tessellar::lanes
