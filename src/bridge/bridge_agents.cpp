// Agents, roles and the role work queue. The shared access bodies do the work as the bound agent, so their audit
// lines name it and their no-self-grant rule holds: an agent cannot hand out a permission it does not hold.
#include "access/access_commands.hpp"
#include "bridge/bridge_arms.hpp"
#include "core/app_state.hpp"
#include "records/agents.hpp"

namespace tessellar::bridge {

namespace {

using Call = const BridgeCall&;
using State = core::AppState&;
using Id = const std::string&;

// `key` (when given), the permission, the state, then `body`.
template <class Body>
BridgeCommand state_command(std::string_view name, std::optional<std::string_view> key, std::string_view permission,
                            Body body) {
  // The lambda copies the views and the body but not the text the views point at, so a key or
  // permission passed here must outlive the command. The string literals in the table below do.
  return {name, [key, permission, body](const BridgeCall& call) -> BridgeResult {
            std::string id;
            // Without a key, as for create_agent, id stays empty and the body leaves that
            // parameter unnamed. With one, a payload lacking the text fails here, ahead of the
            // permission check, so that failure is not audited as a refusal.
            if (key) {
              id = TESSELLAR_TRY(require_string(call.payload, *key));
            }
            // A refusal is audited inside check_permission and returned from here, so the body,
            // which may write, runs only once the permission is granted.
            TESSELLAR_TRY(check_permission(call, permission));
            return body(call, call.app.state(), id);
          }};
}

// A list with `includeArchived` and paging, the permission after both.
template <class List>
BridgeCommand archived_list(std::string_view name, std::string_view permission, std::string_view words, List list) {
  // Settled once, when the command is built. For list_roles it is false, so a projectId in the
  // payload is not read and the list body receives nullopt.
  const bool reads_project = name == "list_agents";
  return {name, [permission, words, list, reads_project](const BridgeCall& call) -> BridgeResult {
            const bool include_archived = optional_bool(call.payload, "includeArchived").value_or(false);
            auto project = reads_project ? optional_string(call.payload, "projectId") : std::nullopt;
            const auto paging = normalize_tool_pagination(call.payload);
            TESSELLAR_TRY(check_permission(call, permission));
            // The paging is not handed to the list body. paged_result cuts the page afterwards
            // from whatever came back, so a new list body needs no paging of its own.
            auto items = TESSELLAR_TRY(list(call, call.app.state(), include_archived, project));
            return paged_result(items, paging, words);
          }};
}

}  // namespace

// Builds one row per command. The list rows go through archived_list and the rest through
// state_command, so each row gets its permission check from the helper and its body holds only the
// step after it. Every body passes call.acting() on, which is how the access layer learns who is
// acting; a new row has to do the same.
std::vector<BridgeCommand> agent_role_commands() {
  namespace body = access::commands;
  return {
      archived_list("list_agents", "agents.read", "agents",
                    [](Call call, State state, bool archived, const std::optional<std::string>& project) {
                      return body::list_agents(state, archived, project, call.acting());
                    }),
      state_command(
          "get_agent", "agentId", "agents.read",
          [](Call call, State state, Id id) { return answer(body::get_agent(state, id, call.acting()), "agent"); }),
      state_command("get_agent_memory_info", "agentId", "agents.read",
                    [](Call call, State state, Id id) {
                      return answer(body::get_agent_memory_info(state, id, call.acting()), "agent memory info");
                    }),
      state_command("create_agent", std::nullopt, "agents.create",
                    [](Call call, State state, Id) -> BridgeResult {
                      auto input = TESSELLAR_TRY(input_record<records::AgentUpsertInput>(call, "agent"));
                      // No agent exists yet, hence nullopt for its id. The check has to stay ahead
                      // of create_agent: a refused input returns here with nothing stored.
                      TESSELLAR_TRY(require_agent_kept_in_scope(call, std::nullopt, input));
                      return answer(body::create_agent(state, input, call.acting()), "agent");
                    }),
      state_command("update_agent", "agentId", "agents.update",
                    [](Call call, State state, Id id) -> BridgeResult {
                      auto input = TESSELLAR_TRY(input_record<records::AgentUpsertInput>(call, "agent"));
                      // Unlike in create_agent, the check gets the id of the agent being changed
                      // along with its proposed record, and it runs before update_agent can write.
                      TESSELLAR_TRY(require_agent_kept_in_scope(call, id, input));
                      return answer(body::update_agent(state, id, input, call.acting()), "agent");
                    }),
      state_command(
          "archive_agent", "agentId", "agents.archive",
          [](Call call, State state, Id id) { return answer(body::archive_agent(state, id, call.acting()), "agent"); }),
      archived_list("list_roles", "roles.read", "roles",
                    [](Call call, State state, bool archived, const std::optional<std::string>&) {
                      // archived_list calls each list body with the same four arguments, so the
                      // project parameter has to stay in the signature even though it is nullopt
                      // for this command.
                      return body::list_roles(state, archived, call.acting());
                    }),
      state_command(
          "get_role", "roleId", "roles.read",
          [](Call call, State state, Id id) { return answer(body::get_role(state, id, call.acting()), "role"); }),
      state_command("create_role", std::nullopt, "roles.create",
                    [](Call call, State state, Id) -> BridgeResult {
                      auto input = TESSELLAR_TRY(input_record<records::RoleUpsertInput>(call, "role"));
                      return answer(body::create_role(state, input, call.acting()), "role");
                    }),
      state_command("update_role", "roleId", "roles.update",
                    [](Call call, State state, Id id) -> BridgeResult {
                      auto input = TESSELLAR_TRY(input_record<records::RoleUpsertInput>(call, "role"));
                      return answer(body::update_role(state, id, input, call.acting()), "role");
                    }),
      state_command(
          "archive_role", "roleId", "roles.archive",
          [](Call call, State state, Id id) { return answer(body::archive_role(state, id, call.acting()), "role"); }),
      archived_list("list_role_operations", "roles.read", "role operations",
                    [](Call call, State state, bool archived, const std::optional<std::string>&) {
                      return body::list_role_operations(state, archived, call.acting());
                    }),
      state_command("get_role_operations", "roleId", "roles.read",
                    [](Call call, State state, Id id) {
                      return answer(body::get_role_operations(state, id, call.acting()), "role operations");
                    }),
      state_command("enqueue_role_work", std::nullopt, "roles.enqueue",
                    [](Call call, State state, Id) -> BridgeResult {
                      // These words end up in the parse failure, "Unable to parse role queue
                      // input: ...", while the words on the next line describe the stored entry
                      // when it is turned into the answer.
                      auto input = TESSELLAR_TRY(input_record<records::RoleQueueEntryInput>(call, "role queue"));
                      return answer(body::enqueue_role_work(state, input, call.acting()), "role queue entry");
                    }),
  };
}

}  // namespace tessellar::bridge
