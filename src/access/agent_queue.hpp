#pragma once
// The agent work queue and the runtime state of each project and agent. A global agent has one runtime state for all
// projects, kept under the seeded project's id "tessellar"; its queue entries keep the project they were queued for.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite.hpp"
#include "records/agents.hpp"

namespace tessellar::access {

// The project key of every global agent's runtime state.
inline constexpr std::string_view global_agent_runtime_project_id = "tessellar";

std::expected<records::AgentQueueEntry, std::string> enqueue_agent_work_for_project(
    const core::sqlite::Connection& connection, std::string_view project_id,
    const records::AgentQueueEntryInput& input);
std::expected<records::AgentQueueEntry, std::string> get_agent_queue_entry(const core::sqlite::Connection& connection,
                                                                           std::string_view entry_id);
// Only a queued or dispatched entry; the entry as read afterwards.
std::expected<records::AgentQueueEntry, std::string> cancel_agent_queue_entry(
    const core::sqlite::Connection& connection, std::string_view entry_id);
// Only a queued entry; the entry as it was.
std::expected<records::AgentQueueEntry, std::string> delete_agent_queue_entry(
    const core::sqlite::Connection& connection, std::string_view entry_id);
// Absent when the entry was no longer queued.
std::expected<std::optional<records::AgentQueueEntry>, std::string> mark_agent_queue_entry_dispatched(
    const core::sqlite::Connection& connection, std::string_view entry_id, std::string_view session_id,
    std::string_view run_id);
// A lane's dispatched entry in `session_id` takes the id of the session run that now carries its work, so that the
// end of that run settles it. No such entry changes nothing.
std::expected<void, std::string> rebind_dispatched_lane_entry_run(const core::sqlite::Connection& connection,
                                                                  std::string_view session_id, std::string_view task_id,
                                                                  std::string_view lane_id, std::string_view run_id);
// A lane whose work starts again in `session_id` (start-up resume after a crash, whose reconcile failed the entry
// it was dispatched under): its newest entry there is dispatched again and the agent's current work, so that the
// resumed run settles it. None when the lane has no entry there.
std::expected<std::optional<std::string>, std::string> redispatch_lane_entry_for_resume(
    const core::sqlite::Connection& connection, std::string_view state_project_id, std::string_view agent_id,
    std::string_view session_id, std::string_view task_id, std::string_view lane_id);
// Whatever the entry's status was; an unknown id changes nothing.
std::expected<void, std::string> mark_agent_queue_entry_completed(const core::sqlite::Connection& connection,
                                                                  std::string_view entry_id);
std::expected<void, std::string> mark_agent_queue_entry_failed(const core::sqlite::Connection& connection,
                                                               std::string_view entry_id);
// The project's entries, oldest first: of one agent or of all, open ones (queued, dispatched) unless finished ones
// are wanted as well.
std::expected<std::vector<records::AgentQueueEntry>, std::string> list_agent_queue_entries_for_project(
    const core::sqlite::Connection& connection, std::string_view project_id, const std::optional<std::string>& agent_id,
    bool include_finished = false);
// (project id, agent id) pairs with open work, each once, ascending.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> list_agent_queue_targets(
    const core::sqlite::Connection& connection);
std::expected<bool, std::string> queue_entry_counts_toward_live_metrics(const core::sqlite::Connection& connection,
                                                                        const records::AgentQueueEntry& entry);

// Absent when there is no row with exactly this key.
std::expected<std::optional<records::AgentRuntimeState>, std::string> get_agent_runtime_state_for_project(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view agent_id);
std::expected<records::AgentRuntimeState, std::string> ensure_agent_runtime_state_for_project(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view agent_id);
std::expected<std::optional<std::string>, std::string> find_global_main_session_id(
    const core::sqlite::Connection& connection, std::string_view agent_id);
// The status is always written; main session and working directory are kept when not given; the current entry and
// the last error are cleared when not given; the last dispatch time moves only with a current entry.
std::expected<records::AgentRuntimeState, std::string> update_agent_runtime_dispatch_state_for_project(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view agent_id,
    std::string_view status, const std::optional<std::string>& main_session_id,
    const std::optional<std::string>& runtime_cwd, const std::optional<std::string>& current_queue_entry_id,
    const std::optional<std::string>& last_error);
// The state as the operations view shows it: a current entry that no longer counts is dropped, and "running" with it
// becomes "idle". Never writes.
std::expected<records::AgentRuntimeState, std::string> effective_runtime_state_for_operations(
    const core::sqlite::Connection& connection, records::AgentRuntimeState state);
std::expected<records::AgentOperationsSnapshot, std::string> build_agent_operations_snapshot(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view agent_id);
std::expected<records::AgentOperationsDetail, std::string> get_agent_operations_for_project(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view agent_id);

// At start-up, in one transaction: every runtime state left "running" becomes "idle" without a current entry, and
// every entry left "dispatched" is marked "failed", since no run outlives the process that started it (left as it
// was, such an entry would stay open and counted for ever).
std::expected<void, std::string> reconcile_agent_runtime_states(const core::sqlite::Connection& connection);

}  // namespace tessellar::access
