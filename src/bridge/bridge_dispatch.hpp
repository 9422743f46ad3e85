#pragma once
// The one operation behind POST /invoke: the command found by its exact name, every row its payload names by id
// resolved to its project (a project-scoped agent or a role instance reaches its own project's only, and changes no
// row every project shares), its payload fields read, the bound actor's permission checked, the body run, and its
// result as a free JSON value. The families of commands register their rows here (bridge_<family>.cpp); a name no
// row serves is "Unsupported Tessellar bridge command: {}".
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "json/api.hpp"
#include "json/value.hpp"
#include "records/agents.hpp"

namespace tessellar::core {
class AppHandle;
namespace sqlite {
class Connection;
}
}  // namespace tessellar::core

namespace tessellar::bridge {

class ToolBridgeConfig;

// The project an actor is confined to: a project-scoped agent's own, a role instance's session's (none found: no
// project at all). `who` names the actor in refusals ("Agent {name}", "Role instance {id} of {role name}").
struct Confinement {
  std::string project_id;
  std::string who;
};
core::Outcome<std::optional<Confinement>> confinement_of(const core::sqlite::Connection& db,
                                                         const records::AuthorizationContext& actor,
                                                         const std::optional<std::string>& session_id);

// Who a caller is, as the checks read it: the project it is confined to and the permissions it holds. A bridge
// secret keeps it for as long as none of the rows it was read from has changed (core::committed_changes).
struct CallerIdentity {
  std::optional<Confinement> confinement;
  records::ResolvedPermissions permissions;
};
// None when the actor's permissions cannot be resolved: each command then answers for it, as without one.
core::Outcome<std::optional<CallerIdentity>> read_caller_identity(const core::sqlite::Connection& db,
                                                                  const records::AuthorizationContext& actor,
                                                                  const std::optional<std::string>& session_id);
// The count of committed changes that would make an identity of `actor` read before it out of date.
std::uint64_t caller_identity_changes(const records::AuthorizationContext& actor);

// What one command receives: the application, the request's connection, the actor it is bound to (never the
// desktop user), the calling session and the project the actor is confined to. A call is let in only once the
// application is attached (a binding needs its live runtimes), so every command has it.
struct BridgeCall {
  const core::AppHandle& app;
  ToolBridgeConfig& bridge;
  const core::sqlite::Connection& db;
  const records::AuthorizationContext& actor;
  const std::optional<std::string>& session_id;
  const json::JsonValue& payload;
  std::string_view command = {};
  std::optional<Confinement> confinement = {};
  // The actor's permissions when the caller's kept identity holds them; read from the database otherwise.
  const records::ResolvedPermissions* permissions = nullptr;

  std::optional<records::AuthorizationContext> acting() const { return actor; }
};

// A confined actor creates or changes only agents scoped to its own project, and keeps them there: it widens no
// agent's scope (its own included) and moves none out of or into another project. The refusal is audited.
core::Outcome<void> require_agent_kept_in_scope(const BridgeCall& call, const std::optional<std::string>& agent_id,
                                                const records::AgentUpsertInput& input);

// The refusal of a call in the audit log ("auth.audit", action "bridge.invoke.{command}", outcome "denied"): the
// identity the call's secret is bound to ("unauthenticated" when it opens none), the permission refused (none for a
// refusal of another kind) and the object. A command no row serves is audited as "bridge.invoke". Refusals are
// audited as grants are; without the application's log (no handle attached) nothing is written.
void audit_bridge_refusal(const ToolBridgeConfig& bridge, std::string_view command,
                          const std::optional<records::AuthorizationContext>& actor,
                          std::optional<std::string_view> permission, std::string_view object);
void audit_bridge_refusal(const BridgeCall& call, std::optional<std::string_view> permission, std::string_view object);
// A change the call made, in the audit log ("auth.audit", the command's name as the action, outcome "success") under
// the bound actor, with the permission checked and the row made or changed: for the commands whose body writes no
// line naming the actor itself.
void audit_bridge_change(const BridgeCall& call, std::string_view permission, std::string_view object);
// `failure` as the call's answer, audited as a refusal on `object`; a bare text is `forbidden`.
std::unexpected<core::Failure> refuse_bridge_call(const BridgeCall& call, std::string_view object,
                                                  core::Failure failure);
std::unexpected<core::Failure> refuse_bridge_call(const BridgeCall& call, std::string_view object, std::string text);

using BridgeResult = core::Outcome<json::JsonValue>;

struct BridgeCommand {
  std::string_view name;
  std::function<BridgeResult(const BridgeCall&)> run;
  // The command only reads: its checks and its body share one read transaction (a write inside one can fail at
  // once when another connection committed meanwhile, so none may be marked that writes).
  bool reads_only = false;
};

// Rows by family, one per bridge_<family>.cpp.
std::vector<BridgeCommand> task_reading_commands();
std::vector<BridgeCommand> tool_commands();
std::vector<BridgeCommand> note_commands();
std::vector<BridgeCommand> policy_commands();
std::vector<BridgeCommand> secret_commands();
std::vector<BridgeCommand> workflow_commands();
std::vector<BridgeCommand> agent_role_commands();
std::vector<BridgeCommand> project_commands();

std::vector<BridgeCommand> task_editing_commands();
std::vector<BridgeCommand> comment_mail_commands();
std::vector<BridgeCommand> lane_control_commands();
std::vector<BridgeCommand> session_commands();
std::vector<BridgeCommand> task_browser_commands();

// Every served command, built once.
std::span<const BridgeCommand> bridge_commands();

// `identity`, when given, is the actor's as read for this secret; without it the checks read the database.
BridgeResult invoke_bridge_command(const core::AppHandle& app, ToolBridgeConfig& bridge,
                                   const core::sqlite::Connection& db, std::string_view command,
                                   const records::AuthorizationContext& actor,
                                   const std::optional<std::string>& session_id, json::JsonValue payload,
                                   const CallerIdentity* identity = nullptr);

// ---- payload readers ------------------------------------------------------------------------------------------

// The payload with each top-level key written in snake_case (as the lane prompt documents some arguments: `task_id`)
// under its camelCase name, which every command reads. A key given both ways with different values is refused, so
// no reader and no check sees a value another one does not.
core::Outcome<json::JsonValue> with_documented_argument_names(json::JsonValue payload);

// A JSON string under `key`, taken exactly as sent; "Missing required string field: {}" otherwise.
core::Outcome<std::string> require_string(const json::JsonValue& payload, std::string_view key);
core::Outcome<bool> require_bool(const json::JsonValue& payload, std::string_view key);
// A JSON string under `key`; any other value is none. With `ignore_blank`, a text blank after trimming is none too.
std::optional<std::string> optional_string(const json::JsonValue& payload, std::string_view key,
                                           bool ignore_blank = false);
std::optional<bool> optional_bool(const json::JsonValue& payload, std::string_view key);

struct ToolPagination {
  std::int64_t page = 1;
  std::int64_t page_size = 10;
  bool count_only = false;
};
ToolPagination normalize_tool_pagination(const json::JsonValue& payload,
                                         std::optional<std::string_view> alternative_size_key = std::nullopt);

// The record under `input`, or what the command reads when `input` is absent; "Unable to parse {} input: {}".
enum class InputFallback { null, whole_payload, payload_without_project_id };
json::JsonValue record_input(const json::JsonValue& payload, InputFallback fallback);

json::JsonValue json_list(const std::vector<json::JsonValue>& values);
// `value` (an object) with the texts under `followOnWarnings`.
json::JsonValue with_follow_on_failures(json::JsonValue value, const std::vector<std::string>& failures);

// The task and lane of the caller's open lane assignment: the calling session's first, then the worker session of
// the acting actor; refused by actor type when there is none.
struct WorkerTaskContext {
  std::string task_id;
  std::string lane_id;
};
core::Outcome<WorkerTaskContext> resolve_active_worker_task_context(const core::sqlite::Connection& db,
                                                                    const records::AuthorizationContext& actor,
                                                                    const std::optional<std::string>& session_id);

// A result as a free value; "Unable to serialize {}: {}" with the command's words. It holds the text the answer
// sends, written straight from the record: the tree is only made where a reader asks for it.
std::string serialize_failure(std::string_view words, std::string_view cause);
template <class T>
BridgeResult to_result(const T& value, std::string_view words) {
  try {
    return json::to_dumped_value(value);
  } catch (const std::exception& error) {
    return core::failure(serialize_failure(words, error.what()));
  }
}

}  // namespace tessellar::bridge
