#include "access/access_commands.hpp"


#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "access/agent_queue.hpp"
#include "access/agents.hpp"
#include "access/authorization.hpp"
#include "access/command_authorization.hpp"
#include "access/policies.hpp"
#include "access/role_queue.hpp"
#include "access/roles.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/domain_events.hpp"
#include "core/ids.hpp"
#include "projects/projects.hpp"

namespace tessellar::access::commands {

namespace {

using core::sqlite::Connection;

// The connection and the permission check every body begins with. A create names no object yet.
Result<Connection> open_checked(core::AppState& state, const Authorization& authorization, std::string_view permission,
                                std::string_view action, std::string_view object) {
  auto connection = core::open_connection();
  if (!connection) return std::unexpected(connection.error());
  if (auto allowed = require_permission_audited(state, *connection, authorization, permission, action, object);
      !allowed) {
    return std::unexpected(allowed.error());
  }
  return connection;
}

void audit_success(core::AppState& state, std::string_view action, const Authorization& authorization,
                   std::string_view permission, std::string_view object) {
  state.log_authorized_action("auth.audit", action, authorization, permission, object, "success");
}

void record(const Connection& connection, std::optional<std::string> project_id, std::string topic,
            std::string entity_type, std::string entity_id, nlohmann::json payload) {
  core::record_change_event(connection, {std::move(project_id), std::move(topic), std::move(entity_type),
                                         std::move(entity_id), json::JsonValue(std::move(payload))});
}

void record_role_event(const Connection& connection, std::string topic, const records::RoleDefinition& role) {
  record(connection, std::nullopt, std::move(topic), "role", role.id,
         {{"roleId", role.id}, {"name", role.name}, {"slug", role.slug}});
}

void record_agent_event(const Connection& connection, std::string topic, const records::AgentDefinition& agent) {
  nlohmann::json payload = {{"agentId", agent.id}, {"name", agent.name}, {"scope", agent.scope}};
  payload["projectId"] = agent.project_id ? nlohmann::json(*agent.project_id) : nlohmann::json(nullptr);
  record(connection, agent.project_id, std::move(topic), "agent", agent.id, std::move(payload));
}

// What a role or agent definition grants, before and after a write, for the grant limit of non-operator actors.
Result<std::vector<std::string>> grants_of(const Connection& connection, const std::vector<std::string>& policy_ids,
                                           const std::vector<std::string>& direct,
                                           const std::optional<std::string>& role_id) {
  return permissions_granted_by(connection, normalize_string_list(policy_ids), normalize_string_list(direct), role_id);
}

Result<void> check_grant(const Connection& connection, const Authorization& authorization,
                         const Result<std::vector<std::string>>& before,
                         const Result<std::vector<std::string>>& after) {
  if (!authorization) return {};
  if (!before) return std::unexpected(before.error());
  if (!after) return std::unexpected(after.error());
  return require_can_grant(connection, authorization, *before, *after);
}

}  // namespace

// ---- roles ----------------------------------------------------------------------------------------------------

Result<std::vector<records::RoleSummary>> list_roles(core::AppState& state, std::optional<bool> include_archived,
                                                     const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "roles.read", "list_roles", "none");
  if (!connection) return std::unexpected(connection.error());
  return access::list_roles(*connection, include_archived.value_or(false));
}

Result<records::RoleDefinition> get_role(core::AppState& state, const std::string& role_id,
                                         const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "roles.read", "get_role", role_id);
  if (!connection) return std::unexpected(connection.error());
  return access::get_role(*connection, role_id);
}

Result<records::RoleValidationResult> validate_role(core::AppState& state, const records::RoleUpsertInput& input,
                                                    const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "roles.read", "validate_role", "none");
  if (!connection) return std::unexpected(connection.error());
  return access::validate_role(*connection, input);
}

Result<records::RoleDefinition> create_role(core::AppState& state, const records::RoleUpsertInput& input,
                                            const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "roles.create", "create_role", "none");
  if (!connection) return std::unexpected(connection.error());
  if (auto granted = check_grant(*connection, authorization, std::vector<std::string>{},
                                 grants_of(*connection, input.policy_ids, input.direct_permissions, std::nullopt));
      !granted) {
    return std::unexpected(granted.error());
  }
  auto role = access::create_role(*connection, input);
  if (!role) return std::unexpected(role.error());
  state.log("info", "role.created", fmt::format("Created role {}", role->id));
  record_role_event(*connection, "role.created", *role);
  return role;
}

Result<records::RoleDefinition> update_role(core::AppState& state, const std::string& role_id,
                                            const records::RoleUpsertInput& input, const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "roles.update", "update_role", role_id);
  if (!connection) return std::unexpected(connection.error());
  if (authorization) {
    auto existing = access::get_role(*connection, role_id);
    if (!existing) return std::unexpected(existing.error());
    if (auto granted =
            check_grant(*connection, authorization,
                        grants_of(*connection, existing->policy_ids, existing->direct_permissions, std::nullopt),
                        grants_of(*connection, input.policy_ids, input.direct_permissions, std::nullopt));
        !granted) {
      return std::unexpected(granted.error());
    }
  }
  auto role = access::update_role(*connection, role_id, input);
  if (!role) return std::unexpected(role.error());
  state.log("info", "role.updated", fmt::format("Updated role {}", role_id));
  record_role_event(*connection, "role.updated", *role);
  return role;
}

Result<records::RoleDefinition> archive_role(core::AppState& state, const std::string& role_id,
                                             const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "roles.archive", "archive_role", role_id);
  if (!connection) return std::unexpected(connection.error());
  auto role = access::archive_role(*connection, role_id);
  if (!role) return std::unexpected(role.error());
  state.log("info", "role.archived", fmt::format("Archived role {}", role_id));
  audit_success(state, "archive_role", authorization, "roles.archive", role_id);
  record_role_event(*connection, "role.archived", *role);
  return role;
}

// ---- agents ---------------------------------------------------------------------------------------------------

Result<std::vector<records::AgentSummary>> list_agents(core::AppState& state, std::optional<bool> include_archived,
                                                       const std::optional<std::string>& project_id,
                                                       const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "agents.read", "list_agents", "none");
  if (!connection) return std::unexpected(connection.error());
  return access::list_agents_for_project(*connection, include_archived.value_or(false), project_id);
}

Result<records::AgentDefinition> get_agent(core::AppState& state, const std::string& agent_id,
                                           const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "agents.read", "get_agent", agent_id);
  if (!connection) return std::unexpected(connection.error());
  return access::get_agent(*connection, agent_id);
}

Result<records::AgentValidationResult> validate_agent(core::AppState& state, const records::AgentUpsertInput& input,
                                                      const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "agents.read", "validate_agent", "none");
  if (!connection) return std::unexpected(connection.error());
  return access::validate_agent(*connection, input);
}

Result<records::AgentMemoryInfo> get_agent_memory_info(core::AppState& state, const std::string& agent_id,
                                                       const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "agents.read", "get_agent_memory_info", agent_id);
  if (!connection) return std::unexpected(connection.error());
  return access::get_agent_memory_info(*connection, agent_id);
}

Result<records::AgentDefinition> create_agent(core::AppState& state, const records::AgentUpsertInput& input,
                                              const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "agents.create", "create_agent", "none");
  if (!connection) return std::unexpected(connection.error());
  const auto normalized = normalize_agent_input(input);
  if (auto granted =
          check_grant(*connection, authorization, std::vector<std::string>{},
                      grants_of(*connection, normalized.policy_ids, normalized.direct_permissions, normalized.role_id));
      !granted) {
    return std::unexpected(granted.error());
  }
  auto agent = access::create_agent(*connection, input);
  if (!agent) return std::unexpected(agent.error());
  audit_success(state, "create_agent", authorization, "agents.create", agent->id);
  record_agent_event(*connection, "agent.created", *agent);
  return agent;
}

Result<records::AgentDefinition> update_agent(core::AppState& state, const std::string& agent_id,
                                              const records::AgentUpsertInput& input,
                                              const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "agents.update", "update_agent", agent_id);
  if (!connection) return std::unexpected(connection.error());
  if (authorization) {
    auto existing = access::get_agent(*connection, agent_id);
    if (!existing) return std::unexpected(existing.error());
    // A protected agent's update leaves its permissions alone.
    if (!existing->system && !existing->immutable) {
      const auto normalized = normalize_agent_input(input);
      if (auto granted = check_grant(
              *connection, authorization,
              grants_of(*connection, existing->policy_ids, existing->direct_permissions, existing->role_id),
              grants_of(*connection, normalized.policy_ids, normalized.direct_permissions, normalized.role_id));
          !granted) {
        return std::unexpected(granted.error());
      }
    }
  }
  auto agent = access::update_agent(*connection, agent_id, input);
  if (!agent) return std::unexpected(agent.error());
  audit_success(state, "update_agent", authorization, "agents.update", agent_id);
  record_agent_event(*connection, "agent.updated", *agent);
  return agent;
}

Result<records::AgentDefinition> archive_agent(core::AppState& state, const std::string& agent_id,
                                               const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "agents.archive", "archive_agent", agent_id);
  if (!connection) return std::unexpected(connection.error());
  auto agent = access::archive_agent(*connection, agent_id);
  if (!agent) return std::unexpected(agent.error());
  audit_success(state, "archive_agent", authorization, "agents.archive", agent_id);
  record_agent_event(*connection, "agent.archived", *agent);
  return agent;
}

// ---- the role work queue --------------------------------------------------------------------------------------

Result<records::RoleQueueEntry> enqueue_role_work(core::AppState& state, const records::RoleQueueEntryInput& input,
                                                  const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "roles.enqueue", "enqueue_role_work", input.role_id);
  if (!connection) return std::unexpected(connection.error());
  auto entry = access::enqueue_role_work(*connection, input);
  if (!entry) return std::unexpected(entry.error());
  state.log("info", "role.queue.updated", fmt::format("Queued runtime work {} for role {}", entry->id, entry->role_id));
  audit_success(state, "enqueue_role_work", authorization, "roles.enqueue", entry->id);
  return entry;
}

Result<records::RoleQueueEntry> delete_role_queue_entry(core::AppState& state, const std::string& queue_entry_id,
                                                        const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "roles.enqueue", "delete_role_queue_entry", queue_entry_id);
  if (!connection) return std::unexpected(connection.error());
  auto entry = access::delete_role_queue_entry(*connection, queue_entry_id);
  if (!entry) return std::unexpected(entry.error());
  state.log("info", "role.queue.updated", fmt::format("Deleted queued runtime work {}", queue_entry_id));
  audit_success(state, "delete_role_queue_entry", authorization, "roles.enqueue", queue_entry_id);
  return entry;
}

Result<records::RoleOperationsDetail> get_role_operations(core::AppState& state, const std::string& role_id,
                                                          const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "roles.read", "get_role_operations", role_id);
  if (!connection) return std::unexpected(connection.error());
  return access::get_role_operations(*connection, role_id);
}

Result<std::vector<records::RoleOperationsSnapshot>> list_role_operations(core::AppState& state,
                                                                          std::optional<bool> include_archived,
                                                                          const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "roles.read", "list_role_operations", "none");
  if (!connection) return std::unexpected(connection.error());
  return access::list_role_operations(*connection, include_archived.value_or(false));
}

// ---- the agent work queue -------------------------------------------------------------------------------------

namespace {

Result<void> decorate(core::AppState& state, records::AgentRuntimeState& runtime_state) {
  runtime_state.terminal_attached = false;
  if (!runtime_state.main_session_id) return {};
  auto attached = session_has_terminal_attachment(state, *runtime_state.main_session_id);
  if (!attached) return std::unexpected(attached.error());
  runtime_state.terminal_attached = *attached;
  return {};
}

std::string project_or_default(const std::optional<std::string>& project_id) {
  return project_id.value_or(std::string(global_agent_runtime_project_id));
}

}  // namespace

Result<bool> session_has_terminal_attachment(core::AppState& state, const std::string& session_id) {
  auto label = state.get_terminal_window_label(session_id);
  if (!label) return std::unexpected(label.error());
  if (label->has_value()) return true;
  const auto& probe = state.services().terminal_attachment_probe;
  if (!probe) return false;
  return probe->session_attached(session_id);
}

Result<records::AgentQueueEntry> enqueue_agent_work(core::AppState& state, const records::AgentQueueEntryInput& input,
                                                    const std::optional<std::string>& project_id) {
  auto connection = core::open_connection();
  if (!connection) return std::unexpected(connection.error());
  const std::string project = project_or_default(project_id);
  if (project_id) {
    if (auto exists = projects::ensure_project_exists(*connection, project); !exists)
      return std::unexpected(exists.error().text);
  }
  auto entry = enqueue_agent_work_for_project(*connection, project, input);
  if (!entry) return std::unexpected(entry.error());
  state.log("info", "agent.queue.updated", fmt::format("Queued agent work {}", entry->id));
  return entry;
}

Result<records::AgentRuntimeState> update_agent_main_session(core::AppState&, const std::string& agent_id,
                                                             const std::optional<std::string>& project_id,
                                                             const std::optional<std::string>& main_session_id) {
  auto connection = core::open_connection();
  if (!connection) return std::unexpected(connection.error());
  std::string project;
  if (project_id) {
    project = *project_id;
  } else {
    auto latest = projects::resolve_default_project_id(*connection);
    if (!latest) return std::unexpected(latest.error().text);
    if (!*latest) return std::unexpected("Create a project first before managing agent sessions.");
    project = std::move(**latest);
  }
  auto current = ensure_agent_runtime_state_for_project(*connection, project, agent_id);
  if (!current) return std::unexpected(current.error());
  // Only the main session and the update time change; the dispatch update would move the last dispatch time.
  auto update = connection->prepare(
      "UPDATE agent_runtime_states SET main_session_id = COALESCE(?3, main_session_id), updated_at = ?4 "
      "WHERE project_id = ?1 AND agent_id = ?2");
  if (!update) {
    return std::unexpected(fmt::format("Unable to update agent runtime state for {} in project {}: {}", agent_id,
                                       current->project_id, update.error()));
  }
  if (auto ran = update->run_with(current->project_id, agent_id, main_session_id, core::now_iso()); !ran) {
    return std::unexpected(fmt::format("Unable to update agent runtime state for {} in project {}: {}", agent_id,
                                       current->project_id, ran.error()));
  }
  auto stored = get_agent_runtime_state_for_project(*connection, current->project_id, agent_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(fmt::format("Agent runtime state for {} was not found after update", agent_id));
  return std::move(**stored);
}

Result<records::AgentQueueEntry> delete_agent_queue_entry(core::AppState& state, const std::string& queue_entry_id) {
  auto connection = core::open_connection();
  if (!connection) return std::unexpected(connection.error());
  auto entry = access::delete_agent_queue_entry(*connection, queue_entry_id);
  if (!entry) return std::unexpected(entry.error());
  state.log("info", "agent.queue.updated", fmt::format("Deleted queued agent work {}", queue_entry_id));
  return entry;
}

Result<records::AgentOperationsDetail> get_agent_operations(core::AppState& state, const std::string& agent_id,
                                                            const std::optional<std::string>& project_id) {
  auto connection = core::open_connection();
  if (!connection) return std::unexpected(connection.error());
  auto detail = get_agent_operations_for_project(*connection, project_or_default(project_id), agent_id);
  if (!detail) return std::unexpected(detail.error());
  if (auto decorated = decorate(state, detail->runtime_state); !decorated) return std::unexpected(decorated.error());
  return detail;
}

Result<std::vector<records::AgentOperationsSnapshot>> list_agent_operations(
    core::AppState& state, std::optional<bool> include_archived, const std::optional<std::string>& project_id) {
  auto connection = core::open_connection();
  if (!connection) return std::unexpected(connection.error());
  const std::string project = project_or_default(project_id);
  auto agents = list_agents_for_project(*connection, include_archived.value_or(false), project);
  if (!agents) return std::unexpected(agents.error());
  std::vector<records::AgentOperationsSnapshot> out;
  out.reserve(agents->size());
  for (const auto& agent : *agents) {
    auto snapshot = build_agent_operations_snapshot(*connection, project, agent.id);
    if (!snapshot) return std::unexpected(snapshot.error());
    if (auto decorated = decorate(state, snapshot->runtime_state); !decorated) {
      return std::unexpected(decorated.error());
    }
    out.push_back(std::move(*snapshot));
  }
  return out;
}

// ---- policies and permissions ---------------------------------------------------------------------------------

Result<records::PolicyDefinition> get_policy(core::AppState& state, const std::string& policy_id,
                                             const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "policies.read", "get_policy", policy_id);
  if (!connection) return std::unexpected(connection.error());
  return access::get_policy(*connection, policy_id);
}

Result<std::vector<records::PolicySummary>> list_policies(core::AppState& state, const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "policies.read", "list_policies", "none");
  if (!connection) return std::unexpected(connection.error());
  return access::list_policies(*connection);
}

Result<records::ResolvedPermissions> get_role_permissions(core::AppState& state, const std::string& role_id,
                                                          const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "policies.read", "get_role_permissions", role_id);
  if (!connection) return std::unexpected(connection.error());
  return resolve_role_permissions(*connection, role_id);
}

Result<records::ResolvedPermissions> get_agent_permissions(core::AppState& state, const std::string& agent_id,
                                                           const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "policies.read", "get_agent_permissions", agent_id);
  if (!connection) return std::unexpected(connection.error());
  return resolve_agent_permissions(*connection, agent_id);
}

Result<records::ResolvedPermissions> get_role_instance_permissions(core::AppState& state,
                                                                   const std::string& instance_id,
                                                                   const Authorization& authorization) {
  auto connection = open_checked(state, authorization, "policies.read", "get_role_instance_permissions", instance_id);
  if (!connection) return std::unexpected(connection.error());
  return resolve_role_instance_permissions(*connection, instance_id);
}

Result<std::vector<records::TessellarToolDefinition>> list_tessellar_tools(core::AppState&,
                                                                           const Authorization& authorization) {
  auto connection = core::open_connection();
  if (!connection) return std::unexpected(connection.error());
  return list_allowed_tools(*connection, authorization);
}

}  // namespace tessellar::access::commands
