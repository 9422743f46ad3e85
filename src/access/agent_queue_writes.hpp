#pragma once
// The one writer of agent_queue_entries: one function per arrow of the lifecycle drawn in records/agents.hpp, each
// taking the statuses as the enum. A function moves only rows in the statuses its arrow leaves from (some are handed
// those statuses), and refuses with `wrong_state` a move the drawing does not have; a debug build stops there, as it
// is the caller's mistake. The agent queue here, the agent runtime and the lanes all write through it. Failures are
// the database's own, for the caller to put in its words.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/failure.hpp"
#include "records/agents.hpp"

namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::access::agent_queue_writes {

using core::sqlite::Connection;
using records::AgentQueueEntryStatus;

// new ──► queued: the row as given (its own status text is not read).
core::Outcome<void> insert(const Connection& db, const records::AgentQueueEntry& entry);

// queued ──► dispatched into the session, under the run. The rows changed (0 when it was no longer queued).
core::Outcome<std::int64_t> dispatch(const Connection& db, std::string_view entry_id, std::string_view session_id,
                                     std::string_view run_id, std::string_view time);
// dispatched, failed ──► dispatched: its lane's work goes on in its session (start-up resume).
core::Outcome<void> redispatch(const Connection& db, std::string_view entry_id, std::string_view time);
// No move: the lane's dispatched entry in the session takes the run that now carries its work.
core::Outcome<void> set_run(const Connection& db, std::string_view session_id, std::string_view task_id,
                            std::string_view lane_id, std::string_view run_id, std::string_view time);

// dispatched ──► queued: its session, run and dispatch time let go. For the entry, or for every dispatched entry that
// is not a lane's (start-up, whose runs were cut off).
core::Outcome<void> requeue(const Connection& db, std::string_view entry_id, std::string_view time);
core::Outcome<void> requeue_dispatched_outside_lanes(const Connection& db, std::string_view time);

// `from` ──► paused_by_user for every entry of the task's.
core::Outcome<std::int64_t> pause_of_task(const Connection& db, std::string_view task_id,
                                          std::span<const AgentQueueEntryStatus> from, std::string_view time);
// paused_by_user ──► dispatched for every entry of the task's: its lane goes on in its session.
core::Outcome<std::int64_t> reactivate_of_task(const Connection& db, std::string_view task_id, std::string_view time);

// queued, dispatched ──► canceled: the operator's cancel.
core::Outcome<void> cancel(const Connection& db, std::string_view entry_id, std::string_view time);
// `from` ──► canceled for every entry of the task's.
core::Outcome<std::int64_t> cancel_of_task(const Connection& db, std::string_view task_id,
                                           std::span<const AgentQueueEntryStatus> from, std::string_view time);

// any ──► completed or failed: the run that carried it ended; an unknown id changes nothing.
core::Outcome<void> settle(const Connection& db, std::string_view entry_id, AgentQueueEntryStatus to,
                           std::string_view time);
// open ──► completed for every entry of the task's (its activity stopped).
core::Outcome<std::int64_t> settle_open_of_task(const Connection& db, std::string_view task_id, std::string_view time);

// queued ──► no row. The rows removed (0 when it was no longer queued).
core::Outcome<std::int64_t> remove(const Connection& db, std::string_view entry_id);

}  // namespace tessellar::access::agent_queue_writes
