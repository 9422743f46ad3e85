/*
 * Decides whether an acting party may do something, hand out permissions or give work to a worker.
 * Plain checks resolve the actor and look for one permission name. Grant checks go through
 * first_ungranted, which looks for a newly given permission that the actor lacks. Handing over
 * work is reduced to a grant check: the worker's definition is turned into a permission list, and
 * a lane is first turned into its worker. The audited variants also write a refusal to the log
 * through the application state.
 */
#include "access/command_authorization.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "access/agents.hpp"
#include "access/authorization.hpp"
#include "access/policies.hpp"
#include "access/roles.hpp"
#include "access/tool_catalog.hpp"
#include "core/app_state.hpp"
#include "core/record_lookups.hpp"
#include "core/text.hpp"

namespace tessellar::access {

namespace {

// Exact string match with no prefix or wildcard rule; "*" works only through the full access flag,
// which is why the flag is tested first.
bool holds(const records::ResolvedPermissions& resolved, std::string_view permission) {
  if (resolved.grants_full_access) return true;
  return std::find(resolved.permissions.begin(), resolved.permissions.end(), permission) != resolved.permissions.end();
}

records::TessellarToolDefinition to_record(const ToolCatalogEntry& entry) {
  return {std::string(entry.name), std::string(entry.description), std::string(entry.required_permission)};
}

}  // namespace

core::Outcome<records::ResolvedPermissions> resolve_permissions(const core::sqlite::Connection& connection,
                                                                const records::AuthorizationContext& authorization) {
  const auto& type = authorization.actor_type;
  // Answered without reading the database. This branch bypasses the resolvers that derive the
  // flag, so it must set both the "*" entry and grants_full_access itself.
  if (type == "user") {
    records::ResolvedPermissions resolved;
    resolved.actor_type = authorization.actor_type;
    resolved.actor_id = authorization.actor_id;
    resolved.permissions = {std::string(records::full_access_permission)};
    resolved.grants_full_access = true;
    return resolved;
  }
  if (type == "agent") return resolve_agent_permissions(connection, authorization.actor_id);
  if (type == "role") return resolve_role_permissions(connection, authorization.actor_id);
  if (type == "role_instance") return resolve_role_instance_permissions(connection, authorization.actor_id);
  return core::failure(core::FailureCode::invalid, fmt::format("Unsupported authorization actor type: {}", type));
}

core::Outcome<void> require_permission(const core::sqlite::Connection& connection,
                                       const std::optional<records::AuthorizationContext>& authorization,
                                       std::string_view permission) {
  // A missing context passes before any lookup, so database errors cannot block the desktop
  // operator here.
  if (!authorization) return {};
  auto resolved = TESSELLAR_TRY(resolve_permissions(connection, *authorization));
  return require_resolved_permission(*authorization, resolved, permission);
}

core::Outcome<void> require_resolved_permission(const records::AuthorizationContext& authorization,
                                                const records::ResolvedPermissions& resolved,
                                                std::string_view permission) {
  if (holds(resolved, permission)) return {};
  return core::failure(core::FailureCode::forbidden,
                       fmt::format("Actor {}:{} does not have required permission {}", authorization.actor_type,
                                   authorization.actor_id, permission));
}

core::Outcome<std::vector<records::TessellarToolDefinition>> list_allowed_tools(
    const core::sqlite::Connection& connection, const std::optional<records::AuthorizationContext>& authorization) {
  // Left empty, this means no filtering at all. That differs from a resolved actor with an empty
  // permission list, for whom each tool is still checked.
  std::optional<records::ResolvedPermissions> resolved;
  if (authorization) {
    auto found = TESSELLAR_TRY(resolve_permissions(connection, *authorization));
    resolved = std::move(found);
  }
  std::vector<records::TessellarToolDefinition> out;
  for (const auto& entry : tool_catalog()) {
    if (!resolved || holds(*resolved, entry.required_permission)) out.push_back(to_record(entry));
  }
  return out;
}

core::Outcome<void> require_permission_audited(core::AppState& state, const core::sqlite::Connection& connection,
                                               const std::optional<records::AuthorizationContext>& authorization,
                                               std::string_view permission, std::string_view action,
                                               std::string_view object) {
  auto allowed = require_permission(connection, authorization, permission);
  // Any error from the check is logged as "denied", including one from resolving the actor, such
  // as an unsupported actor type. The original error is still what the caller gets.
  if (!allowed) state.log_authorized_action("auth.audit", action, authorization, permission, object, "denied");
  return allowed;
}

core::Outcome<std::vector<std::string>> permissions_granted_by(const core::sqlite::Connection& connection,
                                                               const std::vector<std::string>& policy_ids,
                                                               const std::vector<std::string>& direct_permissions,
                                                               const std::optional<std::string>& role_id) {
  // The set merges duplicates and sorts the names, so a later grant check that walks the result
  // names the first missing permission in that order, whatever order the policies were stored in.
  std::set<std::string, std::less<>> granted(direct_permissions.begin(), direct_permissions.end());
  for (const auto& policy_id : policy_ids) {
    auto policy = get_policy(connection, policy_id);
    // An unknown policy grants nothing; validation reports it.
    if (!policy) continue;
    granted.insert(policy->permissions.begin(), policy->permissions.end());
  }
  if (role_id) {
    // Going through the role resolver means an archived role adds nothing to the list.
    auto role = resolve_role_permissions(connection, *role_id);
    if (role) granted.insert(role->permissions.begin(), role->permissions.end());
  }
  return std::vector<std::string>(granted.begin(), granted.end());
}

namespace {

// The first permission of `granted` that it would newly give and the actor does not hold; none when there is none.
core::Outcome<std::optional<std::string>> first_ungranted(const core::sqlite::Connection& connection,
                                                          const records::AuthorizationContext& authorization,
                                                          const std::vector<std::string>& previously_granted,
                                                          const std::vector<std::string>& granted) {
  auto resolved = TESSELLAR_TRY(resolve_permissions(connection, authorization));
  // Nothing can be missing for a holder of "*", so the lists need no comparison.
  if (resolved.grants_full_access) return std::nullopt;
  for (const auto& permission : granted) {
    // Permissions the definition already gave are skipped, so an actor may save a definition that
    // keeps rights it lacks. With {a} before, {a, b} now and an actor holding only b, the result
    // is none; an actor holding neither gets b back.
    if (std::find(previously_granted.begin(), previously_granted.end(), permission) != previously_granted.end()) {
      continue;
    }
    if (!holds(resolved, permission)) return permission;
  }
  return std::nullopt;
}

std::unexpected<core::Failure> grant_refusal(const records::AuthorizationContext& authorization,
                                             std::string_view permission) {
  return core::failure(core::FailureCode::forbidden,
                       fmt::format("Actor {}:{} cannot grant permission {} that it does not hold",
                                   authorization.actor_type, authorization.actor_id, permission));
}

}  // namespace

// A "*" in the new list is compared like any other name, so only an actor with full access can
// newly give it.
core::Outcome<void> require_can_grant(const core::sqlite::Connection& connection,
                                      const std::optional<records::AuthorizationContext>& authorization,
                                      const std::vector<std::string>& previously_granted,
                                      const std::vector<std::string>& granted) {
  if (!authorization) return {};
  const auto refused = TESSELLAR_TRY(first_ungranted(connection, *authorization, previously_granted, granted));
  if (refused) return grant_refusal(*authorization, *refused);
  return {};
}

bool acts_as_operator(const std::optional<records::AuthorizationContext>& authorization) {
  return !authorization || authorization->actor_type == "user";
}

namespace {

// What the worker's definition grants; nothing for a worker that does not exist or a type that is no worker.
core::Outcome<std::vector<std::string>> worker_grants(const core::sqlite::Connection& connection,
                                                      std::string_view worker_type, std::string_view worker) {
  // The type is compared without regard to case or outer blanks, so " Agent " counts as "agent"
  // and cannot slip through as a type that holds nothing.
  const std::string type = core::ascii_lower(core::trim_white_space(worker_type));
  worker = core::trim_white_space(worker);
  if (type == "agent") {
    auto agent = get_agent_by_id_or_slug(connection, worker);
    // Only "not found" may fall through to the empty list. Any other failure has to be returned,
    // because an empty list lets the hand-over pass.
    if (!agent && agent.error().code != core::FailureCode::not_found) return std::unexpected(agent.error());
    // Works from the stored definition, not from the effective permissions: the own policies and
    // direct permissions of an archived agent still count here, though resolve_agent_permissions
    // would give it none.
    if (agent) return permissions_granted_by(connection, agent->policy_ids, agent->direct_permissions, agent->role_id);
  } else if (type == "role") {
    auto id = core::sql::read_text(connection, core::role_id_by_id_or_slug_sql, worker);
    if (!id) return core::with_context(id.error(), fmt::format("Unable to query role {}", worker));
    // The outer result reports a failed query, the inner optional a role that was not found; the
    // latter ends in the empty list below.
    if (*id) {
      // Read directly instead of through resolve_role_permissions, so an archived role still
      // counts with what its definition lists.
      auto role = TESSELLAR_TRY(get_role(connection, **id));
      return permissions_granted_by(connection, role.policy_ids, role.direct_permissions, std::nullopt);
    }
  }
  return std::vector<std::string>{};
}

// The worker of a workflow's lane (its first lane when none is named); none for a lane the user owns or none found.
struct LaneWorker {
  // The lane actually found, which the caller needs when it named none and the query chose the
  // first.
  std::string lane_id;
  std::optional<std::string> type;
  std::optional<std::string> id;
};

core::Outcome<std::optional<LaneWorker>> lane_worker(const core::sqlite::Connection& connection,
                                                     std::string_view workflow_id,
                                                     const std::optional<std::string>& lane_id) {
  // A null ?2 makes the lane condition true for each lane of the workflow, and the ordering then
  // picks the lowest lane_order. With lanes a (order 1) and b (order 2), null gives a and "b"
  // gives b. A lane id from another workflow gives no row.
  auto statement = connection.prepare(
      "SELECT id, assigned_entity_type, assigned_entity_id FROM workflow_lanes WHERE workflow_id = ?1 AND "
      "(?2 IS NULL OR id = ?2) ORDER BY lane_order ASC LIMIT 1");
  auto fail = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to read the lanes of workflow {}", workflow_id));
  };
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind_all(workflow_id, lane_id); !bound) return fail(bound.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  // No matching lane is a successful empty answer, kept apart from the query failures above.
  if (!*row) return std::optional<LaneWorker>{};
  return std::optional<LaneWorker>{
      LaneWorker{statement->column_text(0), statement->column_optional_text(1), statement->column_optional_text(2)}};
}

// Treats a blank id as absent: "  " becomes none and " w1 " becomes "w1". Without this a blank
// lane id would match no lane instead of selecting the first one.
std::optional<std::string> trimmed_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const auto trimmed = core::trim_white_space(*id);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

core::Outcome<void> require_can_hand_work_to(const core::sqlite::Connection& connection,
                                             const std::optional<records::AuthorizationContext>& authorization,
                                             std::string_view worker_type, std::string_view worker) {
  if (acts_as_operator(authorization)) return {};
  auto granted = TESSELLAR_TRY(worker_grants(connection, worker_type, worker));
  // The empty list of earlier grants makes every permission of the worker count as newly given.
  return require_can_grant(connection, authorization, {}, granted);
}

core::Outcome<void> require_can_hand_work_to_audited(core::AppState& state, const core::sqlite::Connection& connection,
                                                     const std::optional<records::AuthorizationContext>& authorization,
                                                     std::string_view worker_type, std::string_view worker,
                                                     std::string_view action, std::string_view object) {
  // The operator leaves before the worker is read, so an unreadable worker does not stop the
  // operator.
  if (acts_as_operator(authorization)) return {};
  auto granted = TESSELLAR_TRY(worker_grants(connection, worker_type, worker));
  return require_can_grant_audited(state, connection, authorization, {}, granted, action, object);
}

core::Outcome<void> require_can_put_task_in_lane(core::AppState& state, const core::sqlite::Connection& connection,
                                                 const std::optional<records::AuthorizationContext>& authorization,
                                                 const std::optional<std::string>& workflow_id,
                                                 const std::optional<std::string>& lane_id, std::string_view action,
                                                 std::string_view object, const std::optional<TaskPlace>& staying) {
  if (acts_as_operator(authorization)) return {};
  const auto workflow = trimmed_id(workflow_id);
  if (!workflow) return {};
  auto worker = TESSELLAR_TRY(lane_worker(connection, *workflow, trimmed_id(lane_id)));
  // Nothing is handed over when no lane was found or when the lane lacks either half of its
  // worker.
  if (!worker || !worker->type || !worker->id) return {};
  // Compared with the lane that was found, not the one that was named, so this must follow the
  // lookup. A task staying in w1/l1 passes when the call names only w1 and l1 is its first lane.
  // An empty optional in the staying place equals no id, so the check then goes on.
  if (staying && staying->workflow_id == *workflow && staying->lane_id == worker->lane_id) return {};
  return require_can_hand_work_to_audited(state, connection, authorization, *worker->type, *worker->id, action, object);
}

core::Outcome<void> require_can_grant_audited(core::AppState& state, const core::sqlite::Connection& connection,
                                              const std::optional<records::AuthorizationContext>& authorization,
                                              const std::vector<std::string>& previously_granted,
                                              const std::vector<std::string>& granted, std::string_view action,
                                              std::string_view object) {
  if (!authorization) return {};
  // Calls first_ungranted directly because the log entry needs the name of the refused permission,
  // which require_can_grant returns only inside its message. A failure to resolve the actor
  // returns here without a log entry.
  const auto refused = TESSELLAR_TRY(first_ungranted(connection, *authorization, previously_granted, granted));
  if (!refused) return {};
  state.log_authorized_action("auth.audit", action, authorization, *refused, object, "denied");
  return grant_refusal(*authorization, *refused);
}

}  // namespace tessellar::access
