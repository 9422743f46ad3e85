/*
 * Resolves a role, agent or role instance id into one flat record of policy ids and permission
 * names. The resolvers gather both in ordered sets, which drop duplicates and sort the names, and
 * pass them to finish to build the result. Role grants come from role_grants for all three kinds
 * of actor, so the rule for archived roles sits in one place. A failed lookup on the way ends the
 * resolution with its error instead of a partial result.
 */
#include "access/authorization.hpp"

#include <algorithm>
#include <set>

#include "access/agents.hpp"
#include "access/policies.hpp"
#include "access/role_queue.hpp"
#include "access/roles.hpp"

namespace tessellar::access {

namespace {

using StringSet = std::set<std::string, std::less<>>;

// Strict about unknown ids: one policy that cannot be read fails the whole resolution. The set may
// then hold entries of earlier policies, so callers must drop it on error.
core::Outcome<void> add_policy_permissions(const core::sqlite::Connection& connection,
                                           const std::vector<std::string>& policy_ids, StringSet& permissions) {
  for (const auto& policy_id : policy_ids) {
    auto policy = TESSELLAR_TRY(get_policy(connection, policy_id));
    permissions.insert(policy.permissions.begin(), policy.permissions.end());
  }
  return {};
}

records::ResolvedPermissions finish(std::string actor_type, std::string actor_id,
                                    std::optional<std::string> inherited_role_id, const StringSet& policy_ids,
                                    const StringSet& permissions) {
  records::ResolvedPermissions out;
  out.actor_type = std::move(actor_type);
  out.actor_id = std::move(actor_id);
  out.inherited_role_id = std::move(inherited_role_id);
  out.policy_ids.assign(policy_ids.begin(), policy_ids.end());
  out.permissions.assign(permissions.begin(), permissions.end());
  // Full access is derived from the final set, so permissions have to be complete, or cleared,
  // before this call.
  out.grants_full_access = permissions.contains(records::full_access_permission);
  return out;
}

// The role's policies and permissions; an archived role keeps its policy ids but grants nothing.
core::Outcome<std::pair<StringSet, StringSet>> role_grants(const core::sqlite::Connection& connection,
                                                           std::string_view role_id) {
  auto role = TESSELLAR_TRY(get_role(connection, role_id));
  StringSet policy_ids(role.policy_ids.begin(), role.policy_ids.end());
  StringSet permissions;
  // Returns before any policy is read, so a missing policy cannot fail the resolution of an
  // archived role.
  if (role.archived) return std::pair{std::move(policy_ids), std::move(permissions)};
  TESSELLAR_TRY(add_policy_permissions(connection, role.policy_ids, permissions));
  permissions.insert(role.direct_permissions.begin(), role.direct_permissions.end());
  return std::pair{std::move(policy_ids), std::move(permissions)};
}

}  // namespace

core::Outcome<records::ResolvedPermissions> resolve_role_permissions(const core::sqlite::Connection& connection,
                                                                     std::string_view role_id) {
  auto grants = TESSELLAR_TRY(role_grants(connection, role_id));
  return finish("role", std::string(role_id), std::nullopt, grants.first, grants.second);
}

core::Outcome<records::ResolvedPermissions> resolve_agent_permissions(const core::sqlite::Connection& connection,
                                                                      std::string_view agent_id) {
  auto agent = TESSELLAR_TRY(get_agent(connection, agent_id));
  return resolve_agent_permissions(connection, agent_id, agent);
}

// The id is only copied into the result; the grants come from the row, so both must describe the
// same agent.
core::Outcome<records::ResolvedPermissions> resolve_agent_permissions(const core::sqlite::Connection& connection,
                                                                      std::string_view agent_id,
                                                                      const records::AgentDefinition& agent) {
  StringSet policy_ids;
  StringSet permissions;
  if (agent.role_id) {
    auto grants = TESSELLAR_TRY(role_grants(connection, *agent.role_id));
    policy_ids = std::move(grants.first);
    permissions = std::move(grants.second);
  }
  policy_ids.insert(agent.policy_ids.begin(), agent.policy_ids.end());
  // Adds to what the role gave: a role granting {a, b} and an agent policy granting {b, c} yield
  // {a, b, c}.
  TESSELLAR_TRY(add_policy_permissions(connection, agent.policy_ids, permissions));
  permissions.insert(agent.direct_permissions.begin(), agent.direct_permissions.end());
  // Clears last, so role grants go too, and before finish, so an archived agent that held "*" does
  // not report full access.
  if (agent.archived) permissions.clear();
  return finish("agent", std::string(agent_id), agent.role_id, policy_ids, permissions);
}

core::Outcome<records::ResolvedPermissions> resolve_role_instance_permissions(
    const core::sqlite::Connection& connection, std::string_view instance_id) {
  auto instance = TESSELLAR_TRY(get_role_instance(connection, instance_id));
  auto grants = TESSELLAR_TRY(role_grants(connection, instance.role_id));
  return finish("role_instance", std::string(instance_id), instance.role_id, grants.first, grants.second);
}

}  // namespace tessellar::access
