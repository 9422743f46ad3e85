#pragma once
// The role work queue and the single-use role instances that work it, with each role's operations view.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/agents.hpp"

namespace tessellar::access {

// A request to create a role instance; built inside the system, never read from JSON.
struct RoleInstanceInput {
  std::string role_id;
  std::optional<std::string> display_name;
  std::optional<std::string> status;
  std::optional<std::string> current_queue_entry_id;
  std::optional<std::string> session_id;
  std::optional<std::string> worktree_path;
  std::optional<std::string> last_heartbeat_at;
  std::optional<std::string> last_error;
};

struct RoleOperationsCounts {
  std::int64_t queued = 0;
  std::int64_t assigned = 0;
  std::int64_t active_instances = 0;
  std::int64_t idle_instances = 0;
};

// Queues work, or returns the open entry of the same workflow-lane work (role, task and lane) and cancels any other.
core::Outcome<records::RoleQueueEntry> enqueue_role_work(const core::sqlite::Connection& connection,
                                                         const records::RoleQueueEntryInput& input);
// Cancels the role's other open workflow-lane entries of the task and lane; the ids it selected.
core::Outcome<std::vector<std::string>> cancel_duplicate_open_workflow_lane_queue_entries(
    const core::sqlite::Connection& connection, std::string_view role_id, std::string_view task_id,
    std::string_view lane_id, std::string_view keep_entry_id);
core::Outcome<records::RoleQueueEntry> get_role_queue_entry(const core::sqlite::Connection& connection,
                                                            std::string_view entry_id);
// Oldest first; every role's when none is given.
core::Outcome<std::vector<records::RoleQueueEntry>> list_role_queue_entries(const core::sqlite::Connection& connection,
                                                                            const std::optional<std::string>& role_id);
// Only a queued entry; returns it as it was.
core::Outcome<records::RoleQueueEntry> delete_role_queue_entry(const core::sqlite::Connection& connection,
                                                               std::string_view entry_id);

core::Outcome<records::RoleInstance> create_role_instance(const core::sqlite::Connection& connection,
                                                          const RoleInstanceInput& input);
core::Outcome<records::RoleInstance> get_role_instance(const core::sqlite::Connection& connection,
                                                       std::string_view instance_id);
// Most recently updated first.
core::Outcome<std::vector<records::RoleInstance>> list_role_instances(const core::sqlite::Connection& connection,
                                                                      std::string_view role_id);

core::Outcome<bool> queue_entry_counts_toward_live_metrics(const core::sqlite::Connection& connection,
                                                           const records::RoleQueueEntry& entry);
core::Outcome<RoleOperationsCounts> build_role_operations_counts(const core::sqlite::Connection& connection,
                                                                 const std::vector<records::RoleQueueEntry>& entries,
                                                                 const std::vector<records::RoleInstance>& instances);
core::Outcome<records::RoleOperationsDetail> get_role_operations(const core::sqlite::Connection& connection,
                                                                 std::string_view role_id);
core::Outcome<records::RoleOperationsSnapshot> build_role_operations_snapshot(
    const core::sqlite::Connection& connection, const records::RoleSummary& role);
core::Outcome<std::vector<records::RoleOperationsSnapshot>> list_role_operations(
    const core::sqlite::Connection& connection, bool include_archived);

}  // namespace tessellar::access
