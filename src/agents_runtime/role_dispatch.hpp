#pragma once
// Role work: queued entries given to fresh single-use role instances, each with a working directory and a Pi session
// of its own, and the ends of an instance's work (run completion and failure, release, disposal, reset).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"

namespace tessellar::records {
struct AgentDefinition;
struct RoleDefinition;
struct RoleOperationsDetail;
}  // namespace tessellar::records
namespace tessellar::core {
class AppHandle;
class AppState;
namespace sqlite {
class Connection;
}
}  // namespace tessellar::core

namespace tessellar::agents_runtime {

namespace fs = std::filesystem;

// The role step of one dispatcher tick: every unarchived role with queued work, with the default project's paths as
// the fallback, then the manual work instances hold and have not begun (start_manual_role_work). A role that fails is
// logged and the others go on. True when an entry was given to an instance or manual work was started.
bool run_role_queue_step(const core::AppHandle& app);

// Manual work an instance holds and has not begun: its session is prompted with what the user wrote (the entry's
// title, summary and entry prompt), which starts its Pi; the run's end settles the instance. A start that fails
// fails the instance with the error (and closes its entry), and the failures are answered: no instance reads
// "running" with no Pi behind it. Lane work is started by the lane runtime instead. All roles, or the one named.
core::Outcome<std::size_t> start_manual_role_work(const core::AppHandle& app,
                                                  const std::optional<std::string>& role_id);

// Fills the role's spare capacity, oldest entries first; the role's view afterwards. A provisioning that fails
// fails its entry once, removes what it created and is returned as the error.
core::Outcome<records::RoleOperationsDetail> dispatch_role_queue(core::AppState& state,
                                                                 const core::sqlite::Connection& connection,
                                                                 const fs::path& runtime_root,
                                                                 const fs::path& sessions_dir,
                                                                 std::string_view role_id);

// The role's model and thinking level on a new session, given by the session's first Pi (see
// `pi::apply_session_defaults`).
core::Outcome<void> apply_role_session_defaults(core::AppState& state, std::string_view session_id,
                                                const records::RoleDefinition& role);
// The same for an agent: its model when it names provider and model, and its thinking level.
core::Outcome<void> apply_agent_session_defaults(core::AppState& state, std::string_view session_id,
                                                 const records::AgentDefinition& agent);
// The worker's model and thinking level kept for the next Pi that opens the session, with no Pi started for them:
// a lane's prompt gives them to the Pi it runs on, wherever and whenever that starts.
void queue_agent_session_defaults(core::AppState& state, std::string_view session_id,
                                  const records::AgentDefinition& agent);
void queue_role_session_defaults(core::AppState& state, std::string_view session_id,
                                 const records::RoleDefinition& role);
core::Outcome<void> mark_role_instance_running(const core::sqlite::Connection& connection,
                                               std::string_view instance_id);

// Called when a run of a role instance's own session ends (not one bound to an open lane assignment).
core::Outcome<void> complete_role_run(std::string_view session_id);
core::Outcome<void> fail_role_run(std::string_view session_id, std::string_view error);
core::Outcome<void> complete_role_run_with_connection(const core::sqlite::Connection& connection,
                                                      std::string_view session_id);
core::Outcome<void> fail_role_run_with_connection(const core::sqlite::Connection& connection,
                                                  std::string_view session_id, std::string_view error);

// Ends the instance with an outcome (success, failure or canceled) and uses the freed capacity at once. A failing
// re-dispatch is logged and handed back beside the view: the release itself is done, and only the caller knows
// whether that failure is its own (the operator's release) or not (a lane's close).
struct RoleRelease {
  records::RoleOperationsDetail detail;
  std::optional<core::Failure> redispatch_failure;
};
core::Outcome<RoleRelease> release_role_instance(core::AppState& state, const core::sqlite::Connection& connection,
                                                 const fs::path& runtime_root, const fs::path& sessions_dir,
                                                 std::string_view instance_id, std::string_view outcome,
                                                 const std::optional<std::string>& reason);

// Marks an instance without work completed, removing its own role runtime folder; a shared task workspace stays.
core::Outcome<records::RoleOperationsDetail> dispose_role_instance(const core::sqlite::Connection& connection,
                                                                   const fs::path& runtime_root,
                                                                   std::string_view instance_id);

}  // namespace tessellar::agents_runtime
