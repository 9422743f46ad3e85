#pragma once
// The one writer of role_queue_entries: one function per arrow of the lifecycle drawn in records/agents.hpp, each
// taking the statuses as the enum. A function moves only rows in the statuses its arrow leaves from (some are handed
// those statuses), and refuses with `wrong_state` a move the drawing does not have; a debug build stops there, as it
// is the caller's mistake. The role queue here, the role runtime and the lanes all write through it. Failures are the
// database's own, for the caller to put in its words.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/failure.hpp"
#include "records/agents.hpp"

namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::access::role_queue_writes {

using core::sqlite::Connection;
using records::RoleQueueEntryStatus;

// new ──► queued: the row as given (its own status text is not read).
core::Outcome<void> insert(const Connection& db, const records::RoleQueueEntry& entry);

// queued ──► assigned to the instance, started now unless it started before. The rows changed (0 when another
// dispatch took it first).
core::Outcome<std::int64_t> claim(const Connection& db, std::string_view entry_id, std::string_view instance_id,
                                  std::string_view time);

// open ──► queued: its instance and start let go.
core::Outcome<void> requeue(const Connection& db, std::string_view entry_id, std::string_view time);
// assigned ──► queued for every entry of the role (a role reset).
core::Outcome<void> requeue_assigned_of_role(const Connection& db, std::string_view role_id, std::string_view time);

// `from` ──► paused_by_user, for the entry or for every entry of the task's.
core::Outcome<std::int64_t> pause(const Connection& db, std::string_view entry_id,
                                  std::span<const RoleQueueEntryStatus> from, std::string_view time);
core::Outcome<std::int64_t> pause_of_task(const Connection& db, std::string_view task_id,
                                          std::span<const RoleQueueEntryStatus> from, std::string_view time);

// open ──► queued or assigned: taken up again, in the queue or by the instance that holds it.
core::Outcome<void> restore(const Connection& db, std::string_view entry_id, RoleQueueEntryStatus to,
                            std::string_view time);
// paused_by_user ──► assigned: its instance takes it up again.
core::Outcome<void> reactivate(const Connection& db, std::string_view entry_id, std::string_view time);

// open ──► completed or canceled: the work of its instance is over.
core::Outcome<void> close(const Connection& db, std::string_view entry_id, RoleQueueEntryStatus to,
                          std::string_view time);

// `from` ──► canceled, for the entry or for every entry of the task's. With `let_go` its instance and start go too;
// without, they stay as the record of who held it.
core::Outcome<std::int64_t> cancel(const Connection& db, std::string_view entry_id,
                                   std::span<const RoleQueueEntryStatus> from, bool let_go, std::string_view time);
core::Outcome<std::int64_t> cancel_of_task(const Connection& db, std::string_view task_id,
                                           std::span<const RoleQueueEntryStatus> from, bool let_go,
                                           std::string_view time);

// queued ──► no row. The rows removed (0 when it was no longer queued).
core::Outcome<std::int64_t> remove(const Connection& db, std::string_view entry_id);
// An entry whose stored status names none is on no arrow: it may only be deleted, while it still holds that text.
core::Outcome<std::int64_t> remove_unnamed(const Connection& db, std::string_view entry_id,
                                           std::string_view stored_status);

}  // namespace tessellar::access::role_queue_writes
