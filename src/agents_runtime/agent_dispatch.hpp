#pragma once
// Agent work: queued entries delivered to each agent's main session, the end of their runs, the main sessions
// themselves and the briefing a direct agent session starts with.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/failure.hpp"
#include "pi/session_transcript.hpp"

#include "sessions/session_lifecycle.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
namespace sqlite {
class Connection;
}
}  // namespace tessellar::core
namespace tessellar::records {
struct AgentDefinition;
struct AgentRuntimeState;
}  // namespace tessellar::records

namespace tessellar::agents_runtime {

namespace fs = std::filesystem;

// The agent step of one dispatcher tick: every (project, agent) pair with open work. A pair that fails is logged and
// its entries are failed when the pair can no longer work at all; the other pairs go on. True when something was
// delivered, so that an idle dispatcher can back off.
bool run_agent_queue_step(const core::AppHandle& app);

// The same walk, counting the pairs for which something was delivered.
std::size_t dispatch_all_agent_queues(const core::AppHandle& app);

// One pair. True when something was delivered.
core::Outcome<bool> dispatch_agent_queue(const core::AppHandle& app, const fs::path& runtime_root,
                                         const fs::path& sessions_dir, std::string_view project_id,
                                         std::string_view agent_id);

// Whether the session holds the active lane of another task (or of another lane of the task). One session works one
// lane at a time: every way work enters an agent's lane asks this, and the lane waits queued while it holds (after a
// restart, or while the worker rests between turns, the agent looks idle although its lane is still open).
core::Outcome<bool> session_holds_another_lane(const core::sqlite::Connection& db, std::string_view session_id,
                                               std::string_view task_id, std::string_view lane_id);

// Whether the runtime state's main session is running or about to run something.
core::Outcome<bool> agent_session_has_active_prompt(core::AppState& state,
                                                    const records::AgentRuntimeState& runtime_state);

// Called by the live runtime when a run of a session ends; an unrelated session or a stale run changes nothing.
core::Outcome<void> complete_agent_run(std::string_view session_id, const std::optional<std::string>& run_id);
core::Outcome<void> fail_agent_run(std::string_view session_id, const std::optional<std::string>& run_id,
                                   std::string_view error);

// The (project id, agent id) that the session's owner context names.
core::Outcome<std::optional<std::pair<std::string, std::string>>> agent_for_session(
    const core::sqlite::Connection& connection, std::string_view session_id);

// How an agent's main session is bound when it is looked up or opened: to the lane it is working (its open
// assignment's task, workflow, lane and folder), else to the agent in the project, working in `runtime_root`. A
// session working a lane keeps that binding, so that its skills and folder, and with them its Pi, stay as they are.
sessions::SessionBindContext main_session_binding(const core::sqlite::Connection& connection,
                                                  std::string_view session_id, std::string_view project_id,
                                                  std::string_view agent_id, const fs::path& runtime_root);

// The briefing text of a session the agent holds outside any task lane.
core::Outcome<std::string> build_direct_agent_session_context(const core::sqlite::Connection& connection,
                                                              const records::AgentDefinition& agent,
                                                              const std::optional<std::string>& project_id);
// Writes the briefing into the transcript as a note the agent reads (Pi keeps plain system messages from the model).
core::Outcome<void> seed_direct_agent_session_context(const core::sqlite::Connection& connection,
                                                      const fs::path& sessions_dir, std::string_view session_id,
                                                      const records::AgentDefinition& agent,
                                                      const std::optional<std::string>& project_id);

struct ResolvedAgentMainSession {
  pi::StoredSession session;
  fs::path runtime_root;
  fs::path sessions_dir;
};

// The agent's runtime state for the project with its main session: the bound one when it still resolves, else the
// agent's newest main session elsewhere, else a new one. The working directory is always the given project's, so a
// global agent works in the project its work came from.
core::Outcome<records::AgentRuntimeState> ensure_main_session(core::AppState& state, const fs::path& runtime_root,
                                                              const fs::path& sessions_dir, std::string_view project_id,
                                                              std::string_view agent_id);
// Finds the session where it lives or in the given place and binds its row to the agent's main-session context;
// none when neither works.
std::optional<ResolvedAgentMainSession> resolve_bound_agent_main_session(
    const core::sqlite::Connection& connection, const fs::path& runtime_root, const fs::path& sessions_dir,
    std::string_view project_id, std::string_view agent_id, std::string_view session_id);

}  // namespace tessellar::agents_runtime
