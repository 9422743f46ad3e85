// Agents, roles, their work queues and role instances, policies and resolved permissions. The bodies live in the
// access-control folder; these rows only read the arguments and call them.
#include "access/access_commands.hpp"

#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"

namespace tessellar::commands {
namespace {

namespace access_body = access::commands;
using Auth = std::optional<records::AuthorizationContext>;
using OptText = std::optional<std::string>;
using OptFlag = std::optional<bool>;

constexpr Arg<Auth> authorization{"authorization"};

}  // namespace

std::vector<DesktopCommand> access_rows() {
  return {
      // Agent definitions.
      command(
          "list_agents",
          [](CommandContext& c, OptFlag include_archived, OptText project_id, Auth auth) {
            return access_body::list_agents(c.state, include_archived, project_id, auth);
          },
          Arg<OptFlag>{"includeArchived"}, Arg<OptText>{"projectId"}, authorization),
      command(
          "get_agent",
          [](CommandContext& c, std::string agent_id, Auth auth) {
            return access_body::get_agent(c.state, agent_id, auth);
          },
          Arg<std::string>{"agentId"}, authorization),
      command(
          "create_agent",
          [](CommandContext& c, records::AgentUpsertInput input, Auth auth) {
            return access_body::create_agent(c.state, input, auth);
          },
          Arg<records::AgentUpsertInput>{"input"}, authorization),
      command(
          "update_agent",
          [](CommandContext& c, std::string agent_id, records::AgentUpsertInput input, Auth auth) {
            return access_body::update_agent(c.state, agent_id, input, auth);
          },
          Arg<std::string>{"agentId"}, Arg<records::AgentUpsertInput>{"input"}, authorization),
      command(
          "archive_agent",
          [](CommandContext& c, std::string agent_id, Auth auth) {
            return access_body::archive_agent(c.state, agent_id, auth);
          },
          Arg<std::string>{"agentId"}, authorization),
      command(
          "validate_agent",
          [](CommandContext& c, records::AgentUpsertInput input, Auth auth) {
            return access_body::validate_agent(c.state, input, auth);
          },
          Arg<records::AgentUpsertInput>{"input"}, authorization),
      command(
          "get_agent_memory_info",
          [](CommandContext& c, std::string agent_id, Auth auth) {
            return access_body::get_agent_memory_info(c.state, agent_id, auth);
          },
          Arg<std::string>{"agentId"}, authorization),

      // The agent work queue and operations.
      command(
          "list_agent_operations",
          [](CommandContext& c, OptFlag include_archived, OptText project_id) {
            return access_body::list_agent_operations(c.state, include_archived, project_id);
          },
          Arg<OptFlag>{"includeArchived"}, Arg<OptText>{"projectId"}),
      command(
          "get_agent_operations",
          [](CommandContext& c, std::string agent_id, OptText project_id) {
            return access_body::get_agent_operations(c.state, agent_id, project_id);
          },
          Arg<std::string>{"agentId"}, Arg<OptText>{"projectId"}),
      command(
          "enqueue_agent_work",
          [](CommandContext& c, records::AgentQueueEntryInput input, OptText project_id) {
            return access_body::enqueue_agent_work(c.state, input, project_id);
          },
          Arg<records::AgentQueueEntryInput>{"input"}, Arg<OptText>{"projectId"}),
      command(
          "delete_agent_queue_entry",
          [](CommandContext& c, std::string queue_entry_id) {
            return access_body::delete_agent_queue_entry(c.state, queue_entry_id);
          },
          Arg<std::string>{"queueEntryId"}),

      // Roles.
      command(
          "list_roles",
          [](CommandContext& c, OptFlag include_archived, Auth auth) {
            return access_body::list_roles(c.state, include_archived, auth);
          },
          Arg<OptFlag>{"includeArchived"}, authorization),
      command(
          "get_role",
          [](CommandContext& c, std::string role_id, Auth auth) {
            return access_body::get_role(c.state, role_id, auth);
          },
          Arg<std::string>{"roleId"}, authorization),
      command(
          "create_role",
          [](CommandContext& c, records::RoleUpsertInput input, Auth auth) {
            return access_body::create_role(c.state, input, auth);
          },
          Arg<records::RoleUpsertInput>{"input"}, authorization),
      command(
          "update_role",
          [](CommandContext& c, std::string role_id, records::RoleUpsertInput input, Auth auth) {
            return access_body::update_role(c.state, role_id, input, auth);
          },
          Arg<std::string>{"roleId"}, Arg<records::RoleUpsertInput>{"input"}, authorization),
      command(
          "archive_role",
          [](CommandContext& c, std::string role_id, Auth auth) {
            return access_body::archive_role(c.state, role_id, auth);
          },
          Arg<std::string>{"roleId"}, authorization),
      command(
          "validate_role",
          [](CommandContext& c, records::RoleUpsertInput input, Auth auth) {
            return access_body::validate_role(c.state, input, auth);
          },
          Arg<records::RoleUpsertInput>{"input"}, authorization),

      // Role work queues.
      command(
          "list_role_operations",
          [](CommandContext& c, OptFlag include_archived, Auth auth) {
            return access_body::list_role_operations(c.state, include_archived, auth);
          },
          Arg<OptFlag>{"includeArchived"}, authorization),
      command(
          "get_role_operations",
          [](CommandContext& c, std::string role_id, Auth auth) {
            return access_body::get_role_operations(c.state, role_id, auth);
          },
          Arg<std::string>{"roleId"}, authorization),
      command(
          "enqueue_role_work",
          [](CommandContext& c, records::RoleQueueEntryInput input, Auth auth) {
            return access_body::enqueue_role_work(c.state, input, auth);
          },
          Arg<records::RoleQueueEntryInput>{"input"}, authorization),
      command(
          "delete_role_queue_entry",
          [](CommandContext& c, std::string queue_entry_id, Auth auth) {
            return access_body::delete_role_queue_entry(c.state, queue_entry_id, auth);
          },
          Arg<std::string>{"queueEntryId"}, authorization),

      // Policies and permissions.
      command(
          "list_policies", [](CommandContext& c, Auth auth) { return access_body::list_policies(c.state, auth); },
          authorization),
      command(
          "get_policy",
          [](CommandContext& c, std::string policy_id, Auth auth) {
            return access_body::get_policy(c.state, policy_id, auth);
          },
          Arg<std::string>{"policyId"}, authorization),
      command(
          "get_agent_permissions",
          [](CommandContext& c, std::string agent_id, Auth auth) {
            return access_body::get_agent_permissions(c.state, agent_id, auth);
          },
          Arg<std::string>{"agentId"}, authorization),
      command(
          "get_role_permissions",
          [](CommandContext& c, std::string role_id, Auth auth) {
            return access_body::get_role_permissions(c.state, role_id, auth);
          },
          Arg<std::string>{"roleId"}, authorization),
      command(
          "get_role_instance_permissions",
          [](CommandContext& c, std::string instance_id, Auth auth) {
            return access_body::get_role_instance_permissions(c.state, instance_id, auth);
          },
          Arg<std::string>{"instanceId"}, authorization),
      command(
          "list_tessellar_tools",
          [](CommandContext& c, Auth auth) { return access_body::list_tessellar_tools(c.state, auth); }, authorization),
  };
}

}  // namespace tessellar::commands
