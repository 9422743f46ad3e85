// Agent and role runtime work: dispatching, releasing, disposing of and resetting role work, and opening or
// repointing an agent's main session. The bodies live in the agents runtime folder.
#include "agents_runtime/runtime_commands.hpp"

#include "access/access_commands.hpp"
#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "records/agents.hpp"
#include "records/sessions.hpp"

namespace tessellar::commands {
namespace {

namespace agents_runtime_body = agents_runtime::commands;
using OptText = std::optional<std::string>;

}  // namespace

std::vector<DesktopCommand> agents_runtime_rows() {
  return {
      command(
          "dispatch_role_queue",
          [](CommandContext& c, std::string role_id) {
            return agents_runtime_body::dispatch_role_queue(c.app, role_id);
          },
          Arg<std::string>{"roleId"}),
      command(
          "release_role_instance",
          [](CommandContext& c, std::string instance_id, std::string outcome, OptText error_message) {
            return agents_runtime_body::release_role_instance(c.state, instance_id, outcome, error_message);
          },
          Arg<std::string>{"instanceId"}, Arg<std::string>{"outcome"}, Arg<OptText>{"errorMessage"}),
      command(
          "dispose_role_instance",
          [](CommandContext& c, std::string instance_id) {
            return agents_runtime_body::dispose_role_instance(c.state, instance_id);
          },
          Arg<std::string>{"instanceId"}),
      command(
          "reset_role_assignments",
          [](CommandContext& c, std::string role_id) {
            return agents_runtime_body::reset_role_assignments(c.app, role_id);
          },
          Arg<std::string>{"roleId"}),
      command(
          "ensure_agent_session",
          [](CommandContext& c, std::string agent_id, OptText project_id) {
            return agents_runtime_body::ensure_agent_session(c.app, agent_id, project_id);
          },
          Arg<std::string>{"agentId"}, Arg<OptText>{"projectId"}),
      command(
          "update_agent_main_session",
          [](CommandContext& c, std::string agent_id, OptText project_id, OptText main_session_id) {
            return access::commands::update_agent_main_session(c.state, agent_id, project_id, main_session_id);
          },
          Arg<std::string>{"agentId"}, Arg<OptText>{"projectId"}, Arg<OptText>{"mainSessionId"}),
  };
}

}  // namespace tessellar::commands
