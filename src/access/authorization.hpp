#pragma once
// The effective permissions of an agent, a role or a role instance, resolved afresh from the database on every call.
// An archived agent or role holds nothing: its configured policies still show, but no permission comes from them,
// and an agent gets nothing from an archived role.
#include <expected>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/agents.hpp"

namespace tessellar::access {

core::Outcome<records::ResolvedPermissions> resolve_role_permissions(const core::sqlite::Connection& connection,
                                                                     std::string_view role_id);
core::Outcome<records::ResolvedPermissions> resolve_agent_permissions(const core::sqlite::Connection& connection,
                                                                      std::string_view agent_id);
// The same from the agent's row as already read (in the caller's read transaction).
core::Outcome<records::ResolvedPermissions> resolve_agent_permissions(const core::sqlite::Connection& connection,
                                                                      std::string_view agent_id,
                                                                      const records::AgentDefinition& agent);
core::Outcome<records::ResolvedPermissions> resolve_role_instance_permissions(
    const core::sqlite::Connection& connection, std::string_view instance_id);

}  // namespace tessellar::access
