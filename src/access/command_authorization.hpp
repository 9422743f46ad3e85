#pragma once
// The permission check that every command body makes before it does anything else, for the acting party its caller
// received. No context is the operator at the desktop, who may do everything. Nothing is cached: every call resolves
// the actor afresh, so a change to a role, an agent or a policy counts from the next check.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/agents.hpp"

namespace tessellar::core {
class AppState;
}

namespace tessellar::access {

// "user" holds "*"; "agent", "role" and "role_instance" resolve from the database; any other actor type (compared
// byte for byte) is "Unsupported authorization actor type: {}".
core::Outcome<records::ResolvedPermissions> resolve_permissions(const core::sqlite::Connection& connection,
                                                                const records::AuthorizationContext& authorization);

// Passes without a context, for "*", or for an exact entry equal to `permission`; otherwise
// "Actor {type}:{id} does not have required permission {permission}". Resolution errors come back unchanged.
core::Outcome<void> require_permission(const core::sqlite::Connection& connection,
                                       const std::optional<records::AuthorizationContext>& authorization,
                                       std::string_view permission);

// require_permission over permissions already resolved for `authorization`.
core::Outcome<void> require_resolved_permission(const records::AuthorizationContext& authorization,
                                                const records::ResolvedPermissions& resolved,
                                                std::string_view permission);

// The catalogue rows the actor may call, in catalogue order: all of them without a context or with "*".
core::Outcome<std::vector<records::TessellarToolDefinition>> list_allowed_tools(
    const core::sqlite::Connection& connection, const std::optional<records::AuthorizationContext>& authorization);

// require_permission for a command body that is told its action and object: a refused check is written to the
// audit log ("auth.audit", outcome "denied") before the refusal is returned, so refusals are audited as grants are.
core::Outcome<void> require_permission_audited(core::AppState& state, const core::sqlite::Connection& connection,
                                               const std::optional<records::AuthorizationContext>& authorization,
                                               std::string_view permission, std::string_view action,
                                               std::string_view object);

// What an actor that is not the operator may hand out: every permission that `granted` would newly give must be one
// the actor holds itself (or the actor holds "*"). Refused with
// "Actor {type}:{id} cannot grant permission {permission} that it does not hold".
core::Outcome<void> require_can_grant(const core::sqlite::Connection& connection,
                                      const std::optional<records::AuthorizationContext>& authorization,
                                      const std::vector<std::string>& previously_granted,
                                      const std::vector<std::string>& granted);

// The operator: no context (the desktop) or actor type "user" (the desktop user, a paired device). Only the operator
// moves an agent to another scope or project or changes a protected agent: no permission grants either.
bool acts_as_operator(const std::optional<records::AuthorizationContext>& authorization);

// Handing a worker work or a prompt (a rewrite of its definition, a lane pointed at it, a queue entry for it) lets the
// caller act with the worker's permissions, so it is a grant and follows require_can_grant: the caller must hold every
// permission the worker's definition grants. `worker_type` is "agent" or "role" (any other type holds nothing), the
// worker named by id or by slug as lanes name it; a worker that does not exist holds nothing.
core::Outcome<void> require_can_hand_work_to(const core::sqlite::Connection& connection,
                                             const std::optional<records::AuthorizationContext>& authorization,
                                             std::string_view worker_type, std::string_view worker);

// require_can_hand_work_to for a command body that is told its action and object: a refusal is audited with the
// permission it would have handed out.
core::Outcome<void> require_can_hand_work_to_audited(core::AppState& state, const core::sqlite::Connection& connection,
                                                     const std::optional<records::AuthorizationContext>& authorization,
                                                     std::string_view worker_type, std::string_view worker,
                                                     std::string_view action, std::string_view object);

// A task put into a lane (created there, moved or sent back to it) is work for the lane's worker, with the caller's
// words as its prompt: require_can_hand_work_to_audited for the worker of `lane_id` in `workflow_id`, or of the
// workflow's first lane when no lane is named (where a new task lands). No workflow, a lane the user owns or a lane
// that does not exist hands nothing (the task's own checks answer for the last). A task that stays where it is
// (`staying`, for an update that leaves its words alone) is handed to no one.
struct TaskPlace {
  std::optional<std::string> workflow_id;
  std::optional<std::string> lane_id;
};
core::Outcome<void> require_can_put_task_in_lane(core::AppState& state, const core::sqlite::Connection& connection,
                                                 const std::optional<records::AuthorizationContext>& authorization,
                                                 const std::optional<std::string>& workflow_id,
                                                 const std::optional<std::string>& lane_id, std::string_view action,
                                                 std::string_view object,
                                                 const std::optional<TaskPlace>& staying = std::nullopt);

// require_can_grant for a command body that is told its action and object: a refusal is written to the audit log
// ("auth.audit", the permission it would have handed out, outcome "denied") before it is returned.
core::Outcome<void> require_can_grant_audited(core::AppState& state, const core::sqlite::Connection& connection,
                                              const std::optional<records::AuthorizationContext>& authorization,
                                              const std::vector<std::string>& previously_granted,
                                              const std::vector<std::string>& granted, std::string_view action,
                                              std::string_view object);

// The permissions that a definition would grant: its direct permissions, its policies' permissions and, for an
// agent, its role's.
core::Outcome<std::vector<std::string>> permissions_granted_by(const core::sqlite::Connection& connection,
                                                               const std::vector<std::string>& policy_ids,
                                                               const std::vector<std::string>& direct_permissions,
                                                               const std::optional<std::string>& role_id);

}  // namespace tessellar::access
