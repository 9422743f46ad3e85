#pragma once
// The operator's commands over agent and role runtime work, shared by the desktop and remote doors, and the run
// owner the live runtime reports agent and role run ends to.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::live {
struct AgentMainSessions;
class RunOwner;
}  // namespace tessellar::live

namespace tessellar::core {
class AppHandle;
class AppState;
}  // namespace tessellar::core
namespace tessellar::records {
struct AgentRuntimeState;
struct RoleOperationsDetail;
struct SessionRecord;
}  // namespace tessellar::records

namespace tessellar::agents_runtime {

// The owner of agent and role runs among the live runtime's run owners: it ends the agent run or role instance run of
// the session that ran, and does nothing for a session that is neither.
std::shared_ptr<live::RunOwner> agent_role_run_owner();

// Lets an agent's terminal open on a main session that does not exist yet: the terminal ensures it first, as the
// main window does. Start-up puts it in the state's services.
std::shared_ptr<live::AgentMainSessions> agent_terminal_main_sessions();

namespace commands {

template <class T>
using Result = core::Outcome<T>;

// Role dispatch. No permission check of their own: they act for the desktop user. Dispatching a role's queue starts
// the manual work its instances take (start_manual_role_work); a start that failed is answered.
Result<records::RoleOperationsDetail> dispatch_role_queue(const core::AppHandle& app, const std::string& role_id);
Result<records::RoleOperationsDetail> release_role_instance(core::AppState& state, const std::string& instance_id,
                                                            const std::string& outcome,
                                                            const std::optional<std::string>& error_message);
Result<records::RoleOperationsDetail> dispose_role_instance(core::AppState& state, const std::string& instance_id);
// Resets the role, announces the tasks and sessions it touched, and for each session cut loose stops its live runtime
// before deleting its transcript, so that nothing writes the file again.
Result<records::RoleOperationsDetail> reset_role_assignments(const core::AppHandle& app, const std::string& role_id);

// Opens the agent's main session in the project (the most recently updated one when none is named) for the main
// window, unless a terminal holds it.
Result<records::SessionRecord> ensure_agent_session(const core::AppHandle& app, const std::string& agent_id,
                                                    const std::optional<std::string>& project_id);

}  // namespace commands
}  // namespace tessellar::agents_runtime
