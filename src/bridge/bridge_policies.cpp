// Policies and resolved permissions: read only, all under policies.read.
#include "access/authorization.hpp"
#include "access/policies.hpp"
#include "bridge/bridge_arms.hpp"

namespace tessellar::bridge {

// Each entry joins a command name to one `access` call on the request's database handle,
// `call.db`. The lambdas capture nothing; what they need arrives with the call.
std::vector<BridgeCommand> policy_commands() {
  using Call = const BridgeCall&;
  // One constant for all five entries, so they cannot drift apart in the permission they ask for.
  constexpr std::string_view read = "policies.read";
  // The payload keys named here also stand in the rows of command_parameters(), so renaming one
  // means changing both places.
  return {
      paged_list_command("list_policies", read, "policies", [](Call call) { return access::list_policies(call.db); }),
      id_read_command("get_policy", "policyId", read, "policy",
                      [](Call call, const std::string& id) { return access::get_policy(call.db, id); }),
      id_read_command("get_agent_permissions", "agentId", read, "permissions",
                      [](Call call, const std::string& id) { return access::resolve_agent_permissions(call.db, id); }),
      id_read_command("get_role_permissions", "roleId", read, "permissions",
                      [](Call call, const std::string& id) { return access::resolve_role_permissions(call.db, id); }),
      id_read_command(
          "get_role_instance_permissions", "instanceId", read, "permissions",
          [](Call call, const std::string& id) { return access::resolve_role_instance_permissions(call.db, id); }),
  };
}

}  // namespace tessellar::bridge
