#pragma once
// The agent work queue and the runtime state of each project and agent. A global agent has one runtime state for all
// projects, kept under the seeded project's id "tessellar"; its queue entries keep the project they were queued for.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/agents.hpp"

namespace tessellar::access {

// The project key of every global agent's runtime state.
inline constexpr std::string_view global_agent_runtime_project_id = "tessellar";

core::Outcome<records::AgentQueueEntry> enqueue_agent_work_for_project(const core::sqlite::Connection& connection,
                                                                       std::string_view project_id,
                                                                       const records::AgentQueueEntryInput& input);
core::Outcome<records::AgentQueueEntry> get_agent_queue_entry(const core::sqlite::Connection& connection,
                                                              std::string_view entry_id);
// Only a queued or dispatched entry; the entry as read afterwards.
core::Outcome<records::AgentQueueEntry> cancel_agent_queue_entry(const core::sqlite::Connection& connection,
                                                                 std::string_view entry_id);
// Only a queued entry; the entry as it was.
core::Outcome<records::AgentQueueEntry> delete_agent_queue_entry(const core::sqlite::Connection& connection,
                                                                 std::string_view entry_id);
// Absent when the entry was no longer queued.
core::Outcome<std::optional<records::AgentQueueEntry>> mark_agent_queue_entry_dispatched(
    const core::sqlite::Connection& connection, std::string_view entry_id, std::string_view session_id,
    std::string_view run_id);
// A lane's dispatched entry in `session_id` takes the id of the session run that now carries its work, so that the
// end of that run settles it. No such entry changes nothing.
core::Outcome<void> rebind_dispatched_lane_entry_run(const core::sqlite::Connection& connection,
                                                     std::string_view session_id, std::string_view task_id,
                                                     std::string_view lane_id, std::string_view run_id);
// A lane whose work starts again in `session_id` (start-up resume after a crash, whose reconcile failed the entry
// it was dispatched under): its newest entry there is dispatched again and the agent's current work, so that the
// resumed run settles it. None when the lane has no entry there.
core::Outcome<std::optional<std::string>> redispatch_lane_entry_for_resume(
    const core::sqlite::Connection& connection, std::string_view state_project_id, std::string_view agent_id,
    std::string_view session_id, std::string_view task_id, std::string_view lane_id);
// Whatever the entry's status was; an unknown id changes nothing.
core::Outcome<void> mark_agent_queue_entry_completed(const core::sqlite::Connection& connection,
                                                     std::string_view entry_id);
core::Outcome<void> mark_agent_queue_entry_failed(const core::sqlite::Connection& connection,
                                                  std::string_view entry_id);
// The project's entries, oldest first: of one agent or of all, open ones (queued, dispatched) unless finished ones
// are wanted as well.
core::Outcome<std::vector<records::AgentQueueEntry>> list_agent_queue_entries_for_project(
    const core::sqlite::Connection& connection, std::string_view project_id, const std::optional<std::string>& agent_id,
    bool include_finished = false);
// (project id, agent id) pairs with open work, each once, ascending.
core::Outcome<std::vector<std::pair<std::string, std::string>>> list_agent_queue_targets(
    const core::sqlite::Connection& connection);
core::Outcome<bool> queue_entry_counts_toward_live_metrics(const core::sqlite::Connection& connection,
                                                           const records::AgentQueueEntry& entry);

// Absent when there is no row with exactly this key.
core::Outcome<std::optional<records::AgentRuntimeState>> get_agent_runtime_state_for_project(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view agent_id);
core::Outcome<records::AgentRuntimeState> ensure_agent_runtime_state_for_project(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view agent_id);
core::Outcome<std::optional<std::string>> find_global_main_session_id(const core::sqlite::Connection& connection,
                                                                      std::string_view agent_id);
// The status is always written; main session and working directory are kept when not given; the current entry and
// the last error are cleared when not given; the last dispatch time moves only with a current entry.
core::Outcome<records::AgentRuntimeState> update_agent_runtime_dispatch_state_for_project(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view agent_id,
    std::string_view status, const std::optional<std::string>& main_session_id,
    const std::optional<std::string>& runtime_cwd, const std::optional<std::string>& current_queue_entry_id,
    const std::optional<std::string>& last_error);
// The state as the operations view shows it: a current entry that no longer counts is dropped, and "running" with it
// becomes "idle". Never writes.
core::Outcome<records::AgentRuntimeState> effective_runtime_state_for_operations(
    const core::sqlite::Connection& connection, records::AgentRuntimeState state);
core::Outcome<records::AgentOperationsSnapshot> build_agent_operations_snapshot(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view agent_id);
core::Outcome<records::AgentOperationsDetail> get_agent_operations_for_project(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view agent_id);

// At start-up, in one transaction: every runtime state left "running" becomes "idle" without a current entry, since
// no run outlives the process that started it. A lane's entry left "dispatched" stays so: the start-up resume
// prompts the lane's session again and takes the entry up. Any other entry left "dispatched" was cut off with its
// run and goes back to the queue, so the agent is given that work again.
core::Outcome<void> reconcile_agent_runtime_states(const core::sqlite::Connection& connection);

}  // namespace tessellar::access
