#pragma once
// The command bodies of agents, roles, the role work queue and policies, shared by the desktop and remote doors.
// Each opens its own connection, checks the acting party's permission first (none given: the operator, allowed),
// does its work, and after success writes its log and audit lines and its domain event. A refused check is audited
// too. An actor other than the operator can only hand out permissions it holds itself, and handing a worker a new
// definition or queued work counts as handing it the worker's permissions; it moves no agent to another scope or
// project and changes no protected agent. Refusals of these rules are audited as refused checks are.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "records/agents.hpp"
#include "records/shared.hpp"

namespace tessellar::core {
class AppState;
}

namespace tessellar::access::commands {

using Authorization = std::optional<records::AuthorizationContext>;
template <class T>
using Result = core::Outcome<T>;

// Roles.
Result<std::vector<records::RoleSummary>> list_roles(core::AppState& state, std::optional<bool> include_archived,
                                                     const Authorization& authorization);
Result<records::RoleDefinition> get_role(core::AppState& state, const std::string& role_id,
                                         const Authorization& authorization);
Result<records::RoleValidationResult> validate_role(core::AppState& state, const records::RoleUpsertInput& input,
                                                    const Authorization& authorization);
Result<records::RoleDefinition> create_role(core::AppState& state, const records::RoleUpsertInput& input,
                                            const Authorization& authorization);
Result<records::RoleDefinition> update_role(core::AppState& state, const std::string& role_id,
                                            const records::RoleUpsertInput& input, const Authorization& authorization);
Result<records::RoleDefinition> archive_role(core::AppState& state, const std::string& role_id,
                                             const Authorization& authorization);

// Agents.
Result<std::vector<records::AgentSummary>> list_agents(core::AppState& state, std::optional<bool> include_archived,
                                                       const std::optional<std::string>& project_id,
                                                       const Authorization& authorization);
Result<records::AgentDefinition> get_agent(core::AppState& state, const std::string& agent_id,
                                           const Authorization& authorization);
Result<records::AgentValidationResult> validate_agent(core::AppState& state, const records::AgentUpsertInput& input,
                                                      const Authorization& authorization);
Result<records::AgentMemoryInfo> get_agent_memory_info(core::AppState& state, const std::string& agent_id,
                                                       const Authorization& authorization);
Result<records::AgentDefinition> create_agent(core::AppState& state, const records::AgentUpsertInput& input,
                                              const Authorization& authorization);
Result<records::AgentDefinition> update_agent(core::AppState& state, const std::string& agent_id,
                                              const records::AgentUpsertInput& input,
                                              const Authorization& authorization);
Result<records::AgentDefinition> archive_agent(core::AppState& state, const std::string& agent_id,
                                               const Authorization& authorization);

// The role work queue.
Result<records::RoleQueueEntry> enqueue_role_work(core::AppState& state, const records::RoleQueueEntryInput& input,
                                                  const Authorization& authorization);
Result<records::RoleQueueEntry> delete_role_queue_entry(core::AppState& state, const std::string& queue_entry_id,
                                                        const Authorization& authorization);
Result<records::RoleOperationsDetail> get_role_operations(core::AppState& state, const std::string& role_id,
                                                          const Authorization& authorization);
Result<std::vector<records::RoleOperationsSnapshot>> list_role_operations(core::AppState& state,
                                                                          std::optional<bool> include_archived,
                                                                          const Authorization& authorization);

// The agent work queue and operations views; no permission check. The project defaults to the seeded "tessellar";
// work is queued in the project the caller names, which must exist.
Result<records::AgentQueueEntry> enqueue_agent_work(core::AppState& state, const records::AgentQueueEntryInput& input,
                                                    const std::optional<std::string>& project_id);
Result<records::AgentQueueEntry> delete_agent_queue_entry(core::AppState& state, const std::string& queue_entry_id);
Result<records::AgentOperationsDetail> get_agent_operations(core::AppState& state, const std::string& agent_id,
                                                            const std::optional<std::string>& project_id);
Result<std::vector<records::AgentOperationsSnapshot>> list_agent_operations(
    core::AppState& state, std::optional<bool> include_archived, const std::optional<std::string>& project_id);
// Points the agent at a main session in a project (the most recently updated one when none is named); every other
// field of its runtime state keeps its value, and an absent session changes only the update time. No permission
// check.
Result<records::AgentRuntimeState> update_agent_main_session(core::AppState& state, const std::string& agent_id,
                                                             const std::optional<std::string>& project_id,
                                                             const std::optional<std::string>& main_session_id);
// Whether a live attachment marker of any process names the session. The session records, above this folder, put
// theirs in the state's services.
class TerminalAttachmentProbe {
 public:
  virtual ~TerminalAttachmentProbe() = default;
  virtual Result<bool> session_attached(const std::string& session_id) = 0;
};
// Whether the session is open in an agent terminal window: one of this process, else a live attachment marker of
// any process (through the services' probe; without one, only this process's windows count).
Result<bool> session_has_terminal_attachment(core::AppState& state, const std::string& session_id);

// Policies and permissions.
Result<records::PolicyDefinition> get_policy(core::AppState& state, const std::string& policy_id,
                                             const Authorization& authorization);
Result<std::vector<records::PolicySummary>> list_policies(core::AppState& state, const Authorization& authorization);
Result<records::ResolvedPermissions> get_role_permissions(core::AppState& state, const std::string& role_id,
                                                          const Authorization& authorization);
Result<records::ResolvedPermissions> get_agent_permissions(core::AppState& state, const std::string& agent_id,
                                                           const Authorization& authorization);
Result<records::ResolvedPermissions> get_role_instance_permissions(core::AppState& state,
                                                                   const std::string& instance_id,
                                                                   const Authorization& authorization);
// No permission of its own: the catalogue rows the actor may call.
Result<std::vector<records::TessellarToolDefinition>> list_tessellar_tools(core::AppState& state,
                                                                           const Authorization& authorization);

}  // namespace tessellar::access::commands
