/*
 * Carries out the commands on roles, agents, their work queues and their permissions, between the
 * callers and the storage functions of the access namespace. A write to a role or agent definition
 * keeps one order: open a connection and check the named permission, check the rights the caller
 * would hand over, store, audit the success, record a change event. A step that fails returns its
 * error at once, so a refused command stores nothing and records no event. The agent queue
 * commands first settle which project they work in, and the agent operations views add the live
 * session's state to what is stored.
 */
#include "access/access_commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "access/agent_queue.hpp"
#include "access/agents.hpp"
#include "access/authorization.hpp"
#include "access/command_authorization.hpp"
#include "access/policies.hpp"
#include "access/role_queue.hpp"
#include "access/roles.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/domain_events.hpp"
#include "core/ids.hpp"
#include "core/session_tracking.hpp"
#include "projects/projects.hpp"

namespace tessellar::access::commands {

namespace {

using core::sqlite::Connection;

// The connection and the permission check every body begins with. A create names no object yet.
Result<Connection> open_checked(core::AppState& state, const Authorization& authorization, std::string_view permission,
                                std::string_view action, std::string_view object) {
  // The connection comes first because the permission check needs it. It is handed back so that
  // the caller's grant check, write and event run on the same one. Commands that concern no single
  // existing object, such as the lists, pass "none" as the object.
  auto connection = TESSELLAR_TRY(core::open_connection());
  TESSELLAR_TRY(require_permission_audited(state, connection, authorization, permission, action, object));
  return connection;
}

// Call it only once the write has returned: the entry states an outcome. It shares its category
// with the "denied" entries, so both outcomes of an action can be read side by side.
void audit_success(core::AppState& state, std::string_view action, const Authorization& authorization,
                   std::string_view permission, std::string_view object) {
  state.log_authorized_action("auth.audit", action, authorization, permission, object, "success");
}

// The strings and the payload are taken by value and moved into the event, so a caller that still
// needs one must pass a copy. An empty project_id makes an event that belongs to no project.
void record(const Connection& connection, std::optional<std::string> project_id, std::string topic,
            std::string entity_type, std::string entity_id, nlohmann::json payload) {
  core::record_change_event(connection, {std::move(project_id), std::move(topic), std::move(entity_type),
                                         std::move(entity_id), json::JsonValue(std::move(payload))});
}

// Role events carry no project. The name and slug come from the role passed in, which the callers
// take from the storage call's result, so the event shows what was stored rather than what was
// asked for.
void record_role_event(const Connection& connection, std::string topic, const records::RoleDefinition& role) {
  record(connection, std::nullopt, std::move(topic), "role", role.id,
         {{"roleId", role.id}, {"name", role.name}, {"slug", role.slug}});
}

void record_agent_event(const Connection& connection, std::string topic, const records::AgentDefinition& agent) {
  nlohmann::json payload = {{"agentId", agent.id}, {"name", agent.name}, {"scope", agent.scope}};
  // The projectId key is there even for an agent without a project, with null as its value, so a
  // reader of the event need not test for the key.
  payload["projectId"] = agent.project_id ? nlohmann::json(*agent.project_id) : nlohmann::json(nullptr);
  record(connection, agent.project_id, std::move(topic), "agent", agent.id, std::move(payload));
}

// What a role or agent definition grants, before and after a write, for the grant limit of non-operator actors.
Result<std::vector<std::string>> grants_of(const Connection& connection, const std::vector<std::string>& policy_ids,
                                           const std::vector<std::string>& direct,
                                           const std::optional<std::string>& role_id) {
  // Both lists are normalised here, so a stored definition and a raw input are compared in the
  // same form. Role commands pass no role_id; agent commands pass the agent's own, so that what
  // its role grants counts too.
  return permissions_granted_by(connection, normalize_string_list(policy_ids), normalize_string_list(direct), role_id);
}

// A refusal of the body's own rules, audited as a refused permission check is.
Result<void> audited(core::AppState& state, Result<void> allowed, std::string_view action,
                     const Authorization& authorization, std::string_view permission, std::string_view object) {
  // Only the failure leaves a trace here; the result goes back unchanged. The caller wraps the
  // call in TESSELLAR_TRY, which ends the command with the original error after the audit entry is
  // made.
  if (!allowed) state.log_authorized_action("auth.audit", action, authorization, permission, object, "denied");
  return allowed;
}

// A new definition grants what it grants. A changed one also hands the worker a new prompt, model and rights, which
// is handing it work: the caller must hold what the worker held before as well as what it will hold. A refusal is
// audited under `action` on `object`.
Result<void> check_grant(core::AppState& state, const Connection& connection, const Authorization& authorization,
                         const Result<std::vector<std::string>>& before, const Result<std::vector<std::string>>& after,
                         std::string_view action, std::string_view object) {
  // Without an authorization there is no actor to limit. This comes before either side is looked
  // at, so a failed lookup in before or after does not matter then.
  if (!authorization) return {};
  // Both sides arrive as results, so callers can pass grants_of directly. A lookup that failed
  // must stop the command: taken as an empty list, it would make the limit smaller than it is.
  if (!before) return std::unexpected(before.error());
  if (!after) return std::unexpected(after.error());
  // The two lists are joined, not compared. If the old definition grants roles.read and
  // roles.update and the new one roles.read and agents.read, the list holds four entries with
  // roles.read twice, and the caller is measured against all three permissions. Dropping
  // roles.update therefore still takes a caller who holds it.
  std::vector<std::string> held_and_granted = *before;
  held_and_granted.insert(held_and_granted.end(), after->begin(), after->end());
  return require_can_grant_audited(state, connection, authorization, {}, held_and_granted, action, object);
}

// Only the operator moves an agent to another scope or project, or changes a protected agent (the supervisor).
Result<void> check_agent_change(const Authorization& authorization, const records::AgentDefinition& existing,
                                const records::AgentUpsertInput& normalized) {
  // The operator passes before any rule is tried. The messages further down read the actor from
  // authorization, so it must hold a value; update_agent calls this only when it does.
  if (acts_as_operator(authorization)) return {};
  // Either flag is enough to protect the agent, whatever the input would change.
  if (existing.system || existing.immutable) {
    return core::failure(core::FailureCode::forbidden,
                         fmt::format("Actor {}:{} cannot change protected agent {}", authorization->actor_type,
                                     authorization->actor_id, existing.id));
  }
  const bool project_scoped = normalized.scope == "project";
  // A scope that is neither is the validation's to refuse, with its own words.
  const bool known_scope = project_scoped || normalized.scope == "global";
  // The project counts only for a project-scoped input. Moving from project p1 to p2 is refused,
  // and so is going from global to project; a global agent whose input names some project passes,
  // as that field is not compared. An unknown scope such as "team" passes here and goes on to the
  // update.
  if (known_scope &&
      (normalized.scope != existing.scope || (project_scoped && normalized.project_id != existing.project_id))) {
    return core::failure(core::FailureCode::forbidden,
                         fmt::format("Actor {}:{} cannot change the scope or project of agent {}",
                                     authorization->actor_type, authorization->actor_id, existing.id));
  }
  return {};
}

}  // namespace

// ---- roles ----------------------------------------------------------------------------------------------------

Result<std::vector<records::RoleSummary>> list_roles(core::AppState& state, std::optional<bool> include_archived,
                                                     const Authorization& authorization) {
  // A list names no single role, so the check is made on "none". Leaving include_archived out
  // means false.
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "roles.read", "list_roles", "none"));
  return access::list_roles(connection, include_archived.value_or(false));
}

Result<records::RoleDefinition> get_role(core::AppState& state, const std::string& role_id,
                                         const Authorization& authorization) {
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "roles.read", "get_role", role_id));
  return access::get_role(connection, role_id);
}

Result<records::RoleValidationResult> validate_role(core::AppState& state, const records::RoleUpsertInput& input,
                                                    const Authorization& authorization) {
  // A trial validation asks for roles.read only, not for the right to create or update, and makes
  // no audit entry of success and no change event.
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "roles.read", "validate_role", "none"));
  return access::validate_role(connection, input);
}

Result<records::RoleDefinition> create_role(core::AppState& state, const records::RoleUpsertInput& input,
                                            const Authorization& authorization) {
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "roles.create", "create_role", "none"));
  // A new role has no earlier rights, so the first side is empty and only what the input grants is
  // measured. The check runs before the store, so a refused input leaves no role behind.
  TESSELLAR_TRY(check_grant(state, connection, authorization, std::vector<std::string>{},
                            grants_of(connection, input.policy_ids, input.direct_permissions, std::nullopt),
                            "create_role", "none"));
  // From here on the stored role is used, as its id exists only now; the checks above had to name
  // the object "none".
  auto role = TESSELLAR_TRY(access::create_role(connection, input));
  state.log("info", "role.created", fmt::format("Created role {}", role.id));
  // A role's prompt and permissions are what its instances run on: every change is audited, whoever makes it.
  audit_success(state, "create_role", authorization, "roles.create", role.id);
  record_role_event(connection, "role.created", role);
  return role;
}

Result<records::RoleDefinition> update_role(core::AppState& state, const std::string& role_id,
                                            const records::RoleUpsertInput& input, const Authorization& authorization) {
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "roles.update", "update_role", role_id));
  // Without an authorization check_grant would pass at once, so the stored role is not even read.
  if (authorization) {
    // The old definition has to be read before the update overwrites it, since its grants are one
    // half of the check. If the role cannot be read, the command ends here with that error.
    auto existing = TESSELLAR_TRY(access::get_role(connection, role_id));
    TESSELLAR_TRY(check_grant(state, connection, authorization,
                              grants_of(connection, existing.policy_ids, existing.direct_permissions, std::nullopt),
                              grants_of(connection, input.policy_ids, input.direct_permissions, std::nullopt),
                              "update_role", role_id));
  }
  auto role = TESSELLAR_TRY(access::update_role(connection, role_id, input));
  state.log("info", "role.updated", fmt::format("Updated role {}", role_id));
  audit_success(state, "update_role", authorization, "roles.update", role_id);
  record_role_event(connection, "role.updated", role);
  return role;
}

Result<records::RoleDefinition> archive_role(core::AppState& state, const std::string& role_id,
                                             const Authorization& authorization) {
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "roles.archive", "archive_role", role_id));
  // Archiving takes the role's work away from it: a change of its definition, held to what the caller holds.
  if (authorization) {
    // The second side is empty because an archived role grants nothing new. What remains is the
    // old side: a caller who lacks one of the role's permissions cannot archive it.
    auto existing = TESSELLAR_TRY(access::get_role(connection, role_id));
    TESSELLAR_TRY(check_grant(state, connection, authorization,
                              grants_of(connection, existing.policy_ids, existing.direct_permissions, std::nullopt),
                              std::vector<std::string>{}, "archive_role", role_id));
  }
  // The log, the audit entry and the event follow the store, so a failed archive leaves none of
  // them.
  auto role = TESSELLAR_TRY(access::archive_role(connection, role_id));
  state.log("info", "role.archived", fmt::format("Archived role {}", role_id));
  audit_success(state, "archive_role", authorization, "roles.archive", role_id);
  record_role_event(connection, "role.archived", role);
  return role;
}

// ---- agents ---------------------------------------------------------------------------------------------------

Result<std::vector<records::AgentSummary>> list_agents(core::AppState& state, std::optional<bool> include_archived,
                                                       const std::optional<std::string>& project_id,
                                                       const Authorization& authorization) {
  // The project filter is passed on as it came; no default project is put in its place here,
  // unlike in list_agent_operations.
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "agents.read", "list_agents", "none"));
  return access::list_agents_for_project(connection, include_archived.value_or(false), project_id);
}

Result<records::AgentDefinition> get_agent(core::AppState& state, const std::string& agent_id,
                                           const Authorization& authorization) {
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "agents.read", "get_agent", agent_id));
  return access::get_agent(connection, agent_id);
}

Result<records::AgentValidationResult> validate_agent(core::AppState& state, const records::AgentUpsertInput& input,
                                                      const Authorization& authorization) {
  // As with roles, trying out an input asks for the read permission only.
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "agents.read", "validate_agent", "none"));
  return access::validate_agent(connection, input);
}

Result<records::AgentMemoryInfo> get_agent_memory_info(core::AppState& state, const std::string& agent_id,
                                                       const Authorization& authorization) {
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "agents.read", "get_agent_memory_info", agent_id));
  return access::get_agent_memory_info(connection, agent_id);
}

Result<records::AgentDefinition> create_agent(core::AppState& state, const records::AgentUpsertInput& input,
                                              const Authorization& authorization) {
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "agents.create", "create_agent", "none"));
  // The normalised copy serves the grant check, which needs the lists and the role_id; the store
  // below gets the input as it came.
  const auto normalized = normalize_agent_input(input);
  // The input's role_id is part of the new side. An agent with empty lists but a role is still
  // measured by what that role grants, so it cannot be used to pass on a role the caller does not
  // match.
  TESSELLAR_TRY(
      check_grant(state, connection, authorization, std::vector<std::string>{},
                  grants_of(connection, normalized.policy_ids, normalized.direct_permissions, normalized.role_id),
                  "create_agent", "none"));
  auto agent = TESSELLAR_TRY(access::create_agent(connection, input));
  // The audit entry names the new agent's id, while a refusal above could only name "none".
  audit_success(state, "create_agent", authorization, "agents.create", agent.id);
  record_agent_event(connection, "agent.created", agent);
  return agent;
}

Result<records::AgentDefinition> update_agent(core::AppState& state, const std::string& agent_id,
                                              const records::AgentUpsertInput& input,
                                              const Authorization& authorization) {
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "agents.update", "update_agent", agent_id));
  // Two checks in a fixed order: first whether this caller may make this kind of change to the
  // agent at all, then whether the caller holds the rights involved. Both need the stored agent,
  // so it is read before the update.
  if (authorization) {
    auto existing = TESSELLAR_TRY(access::get_agent(connection, agent_id));
    // The stored scope is worked in before normalising, so that check_agent_change compares the
    // scope the update is meant to have and not just the raw fields of the input.
    const auto normalized = normalize_agent_input(with_stored_scope(input, existing));
    // check_agent_change knows nothing of the state and cannot audit, so its refusal goes through
    // audited. The grant check below gets the state and the action, and needs no such wrapper.
    TESSELLAR_TRY(audited(state, check_agent_change(authorization, existing, normalized), "update_agent", authorization,
                          "agents.update", agent_id));
    // A protected agent's update leaves its permissions alone: only the operator gets this far with one.
    if (!existing.system && !existing.immutable) {
      // Each side has its own role_id, so a change of role counts the grants of the old role and
      // of the new one. Moving an agent from a strong role to a weak one still takes a caller who
      // holds the strong one's rights.
      TESSELLAR_TRY(
          check_grant(state, connection, authorization,
                      grants_of(connection, existing.policy_ids, existing.direct_permissions, existing.role_id),
                      grants_of(connection, normalized.policy_ids, normalized.direct_permissions, normalized.role_id),
                      "update_agent", agent_id));
    }
  }
  auto agent = TESSELLAR_TRY(access::update_agent(connection, agent_id, input));
  audit_success(state, "update_agent", authorization, "agents.update", agent_id);
  record_agent_event(connection, "agent.updated", agent);
  return agent;
}

Result<records::AgentDefinition> archive_agent(core::AppState& state, const std::string& agent_id,
                                               const Authorization& authorization) {
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "agents.archive", "archive_agent", agent_id));
  // Archiving is measured like a role's: by what the agent holds now, its role's grants included,
  // against an empty new side.
  if (authorization) {
    auto existing = TESSELLAR_TRY(access::get_agent(connection, agent_id));
    TESSELLAR_TRY(check_grant(state, connection, authorization,
                              grants_of(connection, existing.policy_ids, existing.direct_permissions, existing.role_id),
                              std::vector<std::string>{}, "archive_agent", agent_id));
  }
  // The result is kept whole rather than unwrapped at once, because a refusal has to be audited
  // before the error leaves the function.
  auto archived = access::archive_agent(connection, agent_id);
  // The one refusal of its own rules (a protected agent) is audited as a refused check is.
  if (!archived && archived.error().code == core::FailureCode::invalid)
    state.log_authorized_action("auth.audit", "archive_agent", authorization, "agents.archive", agent_id, "denied");
  // Passes on the error, whichever code it has, or takes the agent out. Only the code invalid has
  // made a "denied" entry by now; a failure of another kind, say of the database, is returned
  // without one.
  auto agent = TESSELLAR_TRY(std::move(archived));
  audit_success(state, "archive_agent", authorization, "agents.archive", agent_id);
  record_agent_event(connection, "agent.archived", agent);
  return agent;
}

// ---- the role work queue --------------------------------------------------------------------------------------

Result<records::RoleQueueEntry> enqueue_role_work(core::AppState& state, const records::RoleQueueEntryInput& input,
                                                  const Authorization& authorization) {
  // Holding roles.enqueue is only the first gate. The second asks whether this caller may hand
  // work to this very role, and its refusal is audited under the same action and permission.
  auto connection =
      TESSELLAR_TRY(open_checked(state, authorization, "roles.enqueue", "enqueue_role_work", input.role_id));
  TESSELLAR_TRY(audited(state, require_can_hand_work_to(connection, authorization, "role", input.role_id),
                        "enqueue_role_work", authorization, "roles.enqueue", input.role_id));
  auto entry = TESSELLAR_TRY(access::enqueue_role_work(connection, input));
  state.log("info", "role.queue.updated", fmt::format("Queued runtime work {} for role {}", entry.id, entry.role_id));
  // The object of the audit entry changes with the outcome: the role's id in a refusal, when no
  // entry exists yet, and the new queue entry's id on success.
  audit_success(state, "enqueue_role_work", authorization, "roles.enqueue", entry.id);
  return entry;
}

Result<records::RoleQueueEntry> delete_role_queue_entry(core::AppState& state, const std::string& queue_entry_id,
                                                        const Authorization& authorization) {
  // Taking work out of the queue asks for the same permission as putting it in; there is no
  // separate one for deleting.
  auto connection =
      TESSELLAR_TRY(open_checked(state, authorization, "roles.enqueue", "delete_role_queue_entry", queue_entry_id));
  // The storage call returns the entry it deleted, so the caller can still show what is gone.
  auto entry = TESSELLAR_TRY(access::delete_role_queue_entry(connection, queue_entry_id));
  state.log("info", "role.queue.updated", fmt::format("Deleted queued runtime work {}", queue_entry_id));
  audit_success(state, "delete_role_queue_entry", authorization, "roles.enqueue", queue_entry_id);
  return entry;
}

Result<records::RoleOperationsDetail> get_role_operations(core::AppState& state, const std::string& role_id,
                                                          const Authorization& authorization) {
  // The detail is returned as storage builds it. Roles get no live session state added, unlike the
  // agent operations further down.
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "roles.read", "get_role_operations", role_id));
  return access::get_role_operations(connection, role_id);
}

Result<std::vector<records::RoleOperationsSnapshot>> list_role_operations(core::AppState& state,
                                                                          std::optional<bool> include_archived,
                                                                          const Authorization& authorization) {
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "roles.read", "list_role_operations", "none"));
  return access::list_role_operations(connection, include_archived.value_or(false));
}

// ---- the agent work queue -------------------------------------------------------------------------------------

namespace {

// The live session's part of the state: a terminal attached to the main session, and a run streaming in it (a chat
// with the agent, say), which makes an idle agent a running one, as the session's own page shows it.
Result<void> decorate(core::AppState& state, records::AgentRuntimeState& runtime_state) {
  // Set first, so that the early return for an agent without a main session leaves a definite
  // value. Such an agent has nothing live to show and keeps its stored status.
  runtime_state.terminal_attached = false;
  if (!runtime_state.main_session_id) return {};
  // A failed lookup is returned rather than taken as "not attached", and the command that asked
  // fails with it.
  auto attached = TESSELLAR_TRY(session_has_terminal_attachment(state, *runtime_state.main_session_id));
  runtime_state.terminal_attached = attached;
  // Only idle is ever changed, and only to running; a status of any other value stays as stored.
  // The change is made to the copy being returned and not written back: an agent stored as idle
  // shows as running while its session streams, and as idle again on the next read after that.
  if (runtime_state.status == "idle") {
    auto streaming = TESSELLAR_TRY(state.sessions().is_session_running(*runtime_state.main_session_id));
    if (streaming) runtime_state.status = "running";
  }
  return {};
}

// Gives the agent queue commands a project to work in when the caller names none.
// update_agent_main_session does not use it: there a missing project is looked up in the database.
std::string project_or_default(const std::optional<std::string>& project_id) {
  return project_id.value_or(std::string(global_agent_runtime_project_id));
}

}  // namespace

// A terminal window registered for the session settles it, and the probe is asked only when there
// is none. Having no probe installed is a normal state and means not attached, not an error.
Result<bool> session_has_terminal_attachment(core::AppState& state, const std::string& session_id) {
  auto label = TESSELLAR_TRY(state.get_terminal_window_label(session_id));
  if (label.has_value()) return true;
  const auto& probe = state.services().terminal_attachment_probe;
  if (!probe) return false;
  return probe->session_attached(session_id);
}

// Stores the entry, then asks the dispatcher to look at the queue. The order matters, as a check
// made before the store would not find the work. The outcome of that request is dropped on
// purpose: the entry is stored by then, and a failed request must not make the caller think it was
// not.
Result<records::AgentQueueEntry> enqueue_agent_work(core::AppState& state, const records::AgentQueueEntryInput& input,
                                                    const std::optional<std::string>& project_id) {
  auto connection = TESSELLAR_TRY(core::open_connection());
  const std::string project = project_or_default(project_id);
  // Only a project named by the caller is checked for existence; the default goes to the queue as
  // it is.
  if (project_id) {
    TESSELLAR_TRY(projects::ensure_project_exists(connection, project));
  }
  auto entry = TESSELLAR_TRY(enqueue_agent_work_for_project(connection, project, input));
  state.log("info", "agent.queue.updated", fmt::format("Queued agent work {}", entry.id));
  // The agent may be idle: the work is handed to it now, not at the dispatcher's next tick.
  (void)core::request_dispatcher_check(state, "agent.queue.enqueued");
  return entry;
}

// Points an agent's runtime state in one project at a main session and returns the row as stored.
// It runs in four steps: settle the project, make sure the row is there, update it, read it back.
Result<records::AgentRuntimeState> update_agent_main_session(core::AppState&, const std::string& agent_id,
                                                             const std::optional<std::string>& project_id,
                                                             const std::optional<std::string>& main_session_id) {
  auto connection = TESSELLAR_TRY(core::open_connection());
  std::string project;
  if (project_id) {
    project = *project_id;
  } else {
    // The lookup can succeed and still find nothing, when there is no project yet. That is the
    // caller's to solve, hence the code invalid and a message that says what to do.
    auto latest = TESSELLAR_TRY(projects::resolve_default_project_id(connection));
    if (!latest)
      return core::failure(core::FailureCode::invalid, "Create a project first before managing agent sessions.");
    project = std::move(*latest);
  }
  // Has to come before the update: in SQL an UPDATE that matches no row succeeds without changing
  // anything, so a missing row would go unnoticed. The project id it returns is the one used from
  // here on.
  auto current = TESSELLAR_TRY(ensure_agent_runtime_state_for_project(connection, project, agent_id));
  // Only the main session and the update time change; the dispatch update would move the last dispatch time.
  auto update = connection.prepare(
      "UPDATE agent_runtime_states SET main_session_id = COALESCE(?3, main_session_id), updated_at = ?4 "
      "WHERE project_id = ?1 AND agent_id = ?2");
  // COALESCE keeps the stored session when ?3 is NULL. With s1 stored, a call that passes s2
  // stores s2, and a call that passes none leaves s1 and moves only updated_at; so this function
  // cannot clear a main session.
  if (!update) {
    return core::with_context(update.error(), fmt::format("Unable to update agent runtime state for {} in project {}",
                                                          agent_id, current.project_id));
  }
  // The arguments are bound by position, from ?1 to ?4: project, agent, session, time. The
  // statement uses them in another order, so follow the numbers and not the text when changing
  // either.
  if (auto ran = update->run_with(current.project_id, agent_id, main_session_id, core::now_iso()); !ran) {
    return core::with_context(ran.error(), fmt::format("Unable to update agent runtime state for {} in project {}",
                                                       agent_id, current.project_id));
  }
  // Read back rather than patched in memory, since what COALESCE kept is known only to the row.
  auto stored = TESSELLAR_TRY(get_agent_runtime_state_for_project(connection, current.project_id, agent_id));
  // The row can be missing although the update ran without an error, for the reason above, so this
  // is reported as not_found and the optional is not opened.
  if (!stored)
    return core::failure(core::FailureCode::not_found,
                         fmt::format("Agent runtime state for {} was not found after update", agent_id));
  return std::move(*stored);
}

Result<records::AgentQueueEntry> delete_agent_queue_entry(core::AppState& state, const std::string& queue_entry_id) {
  auto connection = TESSELLAR_TRY(core::open_connection());
  // The entry's id is enough to find it, so no project is asked for.
  auto entry = TESSELLAR_TRY(access::delete_agent_queue_entry(connection, queue_entry_id));
  state.log("info", "agent.queue.updated", fmt::format("Deleted queued agent work {}", queue_entry_id));
  return entry;
}

Result<records::AgentOperationsDetail> get_agent_operations(core::AppState& state, const std::string& agent_id,
                                                            const std::optional<std::string>& project_id) {
  auto connection = TESSELLAR_TRY(core::open_connection());
  // The stored detail comes first, and decorate then corrects its runtime state in place before it
  // is returned.
  auto detail = TESSELLAR_TRY(get_agent_operations_for_project(connection, project_or_default(project_id), agent_id));
  TESSELLAR_TRY(decorate(state, detail.runtime_state));
  return detail;
}

Result<std::vector<records::AgentOperationsSnapshot>> list_agent_operations(
    core::AppState& state, std::optional<bool> include_archived, const std::optional<std::string>& project_id) {
  auto connection = TESSELLAR_TRY(core::open_connection());
  const std::string project = project_or_default(project_id);
  // The same project picks the agents and builds their snapshots, so leaving it out gives the view
  // of the default project for both.
  auto agents = TESSELLAR_TRY(list_agents_for_project(connection, include_archived.value_or(false), project));
  std::vector<records::AgentOperationsSnapshot> out;
  out.reserve(agents.size());
  // The snapshots keep the order of the agents. An error in one of them ends the whole command, so
  // a caller gets the full list or an error, never a shortened list.
  for (const auto& agent : agents) {
    auto snapshot = TESSELLAR_TRY(build_agent_operations_snapshot(connection, project, agent.id));
    // Must come before the move below, which empties snapshot.
    TESSELLAR_TRY(decorate(state, snapshot.runtime_state));
    out.push_back(std::move(snapshot));
  }
  return out;
}

// ---- policies and permissions ---------------------------------------------------------------------------------

Result<records::PolicyDefinition> get_policy(core::AppState& state, const std::string& policy_id,
                                             const Authorization& authorization) {
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "policies.read", "get_policy", policy_id));
  return access::get_policy(connection, policy_id);
}

Result<std::vector<records::PolicySummary>> list_policies(core::AppState& state, const Authorization& authorization) {
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "policies.read", "list_policies", "none"));
  return access::list_policies(connection);
}

Result<records::ResolvedPermissions> get_role_permissions(core::AppState& state, const std::string& role_id,
                                                          const Authorization& authorization) {
  // Reading what a role, an agent or an instance may do falls under policies.read, not under
  // roles.read or agents.read, so a caller who can open a role may still be refused its resolved
  // permissions.
  auto connection = TESSELLAR_TRY(open_checked(state, authorization, "policies.read", "get_role_permissions", role_id));
  return resolve_role_permissions(connection, role_id);
}

Result<records::ResolvedPermissions> get_agent_permissions(core::AppState& state, const std::string& agent_id,
                                                           const Authorization& authorization) {
  auto connection =
      TESSELLAR_TRY(open_checked(state, authorization, "policies.read", "get_agent_permissions", agent_id));
  return resolve_agent_permissions(connection, agent_id);
}

Result<records::ResolvedPermissions> get_role_instance_permissions(core::AppState& state,
                                                                   const std::string& instance_id,
                                                                   const Authorization& authorization) {
  // Here the object of the check is the running instance's id, not that of its role.
  auto connection =
      TESSELLAR_TRY(open_checked(state, authorization, "policies.read", "get_role_instance_permissions", instance_id));
  return resolve_role_instance_permissions(connection, instance_id);
}

Result<std::vector<records::TessellarToolDefinition>> list_tessellar_tools(core::AppState&,
                                                                           const Authorization& authorization) {
  // No single permission opens this list. The authorization goes into list_allowed_tools instead,
  // so the caller's rights bear on which tools are listed, not on whether the call is let through.
  auto connection = TESSELLAR_TRY(core::open_connection());
  return list_allowed_tools(connection, authorization);
}

}  // namespace tessellar::access::commands
