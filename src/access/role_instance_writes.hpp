#pragma once
// The one writer of role_instances: one function per arrow of the lifecycle drawn in records/agents.hpp, each taking
// the statuses as the enum. A function is handed the status its caller read (or moves only rows in the statuses its
// arrow leaves from), and refuses with `wrong_state` a move the drawing does not have; a debug build stops there, as
// it is the caller's mistake. The role queue here, the role runtime, the lanes and the session records all write
// through it. Failures are the database's own, for the caller to put in its words.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "records/agents.hpp"

namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::access::role_instance_writes {

using core::sqlite::Connection;
using records::RoleInstanceStatus;

// new ──► `status`: the row as given (its own status text is not read).
core::Outcome<void> insert(const Connection& db, const records::RoleInstance& instance, RoleInstanceStatus status);

// idle ──► running: the instance holds its queue entry.
core::Outcome<void> claim(const Connection& db, std::string_view instance_id, std::string_view entry_id,
                          std::string_view time);
// idle, running ──► failed: its claim or its provisioning failed; its entry is let go and a last error kept.
core::Outcome<void> fail_provisioning(const Connection& db, std::string_view instance_id, std::string_view time);

// open ──► waiting: its work waits on the user. The rows changed.
core::Outcome<std::int64_t> wait(const Connection& db, std::string_view instance_id, std::string_view time);
// open ──► running: its work is taken up again.
core::Outcome<void> resume(const Connection& db, std::string_view instance_id, std::string_view time);
// open ──► idle, or failed with `failure` as its last error: the run of its session ended. Its entry is let go.
core::Outcome<void> finish(const Connection& db, std::string_view instance_id, RoleInstanceStatus from,
                           const std::optional<std::string>& failure, std::string_view time);

// any ──► completed, failed or canceled: released, its entry and session let go, `last_error` kept.
core::Outcome<void> release(const Connection& db, std::string_view instance_id, RoleInstanceStatus from,
                            RoleInstanceStatus to, const std::optional<std::string>& last_error, std::string_view time);
// any ──► completed: disposed of.
core::Outcome<void> dispose(const Connection& db, std::string_view instance_id, RoleInstanceStatus from,
                            std::string_view time);

// open ──► canceled, its entry and session let go, `reason` its last error. The rows changed.
core::Outcome<std::int64_t> cancel(const Connection& db, std::string_view instance_id,
                                   const std::optional<std::string>& reason, std::string_view time);
// open ──► canceled for every instance of the role, `note` the last error; every instance of the role, closed ones
// too, lets go of its entry, session and folder.
core::Outcome<void> cancel_all_of_role(const Connection& db, std::string_view role_id, std::string_view note,
                                       std::string_view time);

// No move: the folder it works in; the session it works in; both once it is provisioned.
core::Outcome<void> set_worktree(const Connection& db, std::string_view instance_id, std::string_view worktree_path,
                                 std::string_view time);
core::Outcome<void> set_session(const Connection& db, std::string_view instance_id, std::string_view session_id,
                                std::string_view time);
core::Outcome<void> set_session_and_worktree(const Connection& db, std::string_view instance_id,
                                             std::string_view session_id, std::string_view worktree_path,
                                             std::string_view time);
// No move: whichever instance works in the session lets go of it (the session is being removed).
core::Outcome<void> let_go_of_session(const Connection& db, std::string_view session_id);
// No move: every instance whose folder is `root` or lies below it lets go of it (the folder was removed).
core::Outcome<void> let_go_of_worktrees_under(const Connection& db, std::string_view root, std::string_view time);

}  // namespace tessellar::access::role_instance_writes
