/*
 * Declares the scope and policy types and the two calls that produce them, one from a worker
 * assignment and one from a session id.
 */
#pragma once
// The effective compaction window of a session: its agent's, else its role's, else the global default, else "10%".
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::sessions {

// Both ids may be empty, which is a valid scope and means the global window. When both are set,
// the agent's window is asked for first and the role's only if the agent has none.
struct CompactionScope {
  std::optional<std::string> agent_id;
  std::optional<std::string> role_id;
  friend bool operator==(const CompactionScope&, const CompactionScope&) = default;
};

struct SessionCompactionPolicy {
  std::string window;  // canonical text
  std::string source;  // "agent", "role" or "global"
  friend bool operator==(const SessionCompactionPolicy&, const SessionCompactionPolicy&) = default;
};

// Used only when the caller's global default normalizes to nothing.
inline constexpr std::string_view default_compaction_window = "10%";

core::Outcome<CompactionScope> scope_from_worker_assignment(const core::sqlite::Connection& db,
                                                            std::string_view worker_type,
                                                            const std::optional<std::string>& worker_id,
                                                            const std::optional<std::string>& role_instance_id);
// A failure is returned, not replaced by the default, except when the worker context or an agent's
// role cannot be read.
core::Outcome<SessionCompactionPolicy> resolve_session_compaction_policy(
    const core::sqlite::Connection& db, std::string_view session_id, const std::optional<std::string>& global_default);

}  // namespace tessellar::sessions
