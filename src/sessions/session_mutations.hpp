#pragma once
// Bulk changes of the sessions an inventory query selects: hide, restore, delete and reconcile. Each plans its
// actions per session, lists what it skips and why, and changes nothing in a dry run or without confirmation.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "records/agents.hpp"
#include "records/session_management.hpp"
#include "sessions/session_rows.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
}  // namespace tessellar::core
namespace tessellar::json {
class JsonValue;
}
namespace tessellar::sessions {

// The inputs as the tool bridge hands them over: the query's keys at the top level beside the switches.
core::Outcome<records::SessionMutationInput> read_session_mutation_input(const json::JsonValue& value);
core::Outcome<records::SessionReconcileInput> read_session_reconcile_input(const json::JsonValue& value);

// Whether a session's agent acting as `actor` may hide, delete or stop the session: the desktop user any; an agent
// never the operator's own sessions nor the supervisor's (unless it is the supervisor, which may manage every other
// agent's), and otherwise only the sessions that act as itself. A calling session without an actor gives none
// here, which may manage nothing.
core::Outcome<bool> actor_may_manage_session(const Connection& db,
                                             const std::optional<records::AuthorizationContext>& actor,
                                             std::string_view session_id);

// `actor` is the caller when it is an agent session; none for the operator.
core::Outcome<records::SessionMutationResult> hide_sessions(
    const Connection& db, const records::SessionMutationInput& input,
    const std::optional<records::AuthorizationContext>& actor = std::nullopt);
core::Outcome<records::SessionMutationResult> restore_sessions(
    const Connection& db, const records::SessionMutationInput& input,
    const std::optional<records::AuthorizationContext>& actor = std::nullopt);
// With a calling session, the caller acts as that session's actor.
core::Outcome<records::SessionMutationResult> delete_sessions(const Connection& db, const core::AppHandle& app,
                                                              const records::SessionMutationInput& input,
                                                              const std::optional<std::string>& calling_session_id);
core::Outcome<records::SessionMutationResult> reconcile_sessions(const Connection& db,
                                                                 const records::SessionReconcileInput& input);

}  // namespace tessellar::sessions
