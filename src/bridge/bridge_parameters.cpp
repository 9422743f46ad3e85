/*
 * Builds a JSON object from command names to payload schemas and writes it to disk. Payloads are
 * described as types: keys and records combine into one type, and the JSON layer derives a schema
 * from its fields. A static table pairs command names with pointers to the function producing the
 * schema for the payload type. The first request for the whole object runs those functions and
 * keeps the result, which the writer then dumps as text. The payload types serve here only as
 * descriptions; no command's payload is read through them.
 */
#include "bridge/bridge_parameters.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bridge/bridge_payloads.hpp"
#include "json/schema.hpp"
#include "platform/files.hpp"
#include "records/agents.hpp"
#include "records/comments.hpp"
#include "records/mail.hpp"
#include "records/projects.hpp"
#include "records/reminders.hpp"
#include "records/session_management.hpp"
#include "records/sessions.hpp"
#include "records/tasks.hpp"
#include "records/workflows.hpp"

// These two lines match the TESSELLAR_JSON_RECORD_EXTERN lines at the end of bridge_payloads.hpp,
// and stand at global scope with fully qualified names as those do.
TESSELLAR_JSON_RECORD(tessellar::bridge::BridgeCommentInput);
TESSELLAR_JSON_RECORD(tessellar::bridge::BridgeAttachmentInput);

namespace tessellar::bridge::declared {

// A value in one of several forms (shown to a model as any one of them).
template <class... Forms>
struct OneOf {};

// Lets a string literal be a template argument. Its members are public and the text is held by
// value, as C++20 asks of such a type, so two uses of the same literal name the same type:
// Text<"taskId"> is one type wherever it is written.
template <std::size_t N>
struct Key {
  char text[N]{};
  // Left non-explicit so that a bare literal converts in a template argument list. N counts the
  // terminating null, so "taskId" gives N = 7 and seven characters are copied.
  constexpr Key(const char (&name)[N]) { std::copy_n(name, N, text); }
  // Drops the terminating null: for "taskId" the view has 6 characters. It points into `text`,
  // which for a template argument has static storage, so views taken from a `K` or `Keys`
  // parameter stay valid for the whole run.
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A record of which the command needs more than its reader does: the keys `Keys` must be given, and not as null.
template <class T, Key... Keys>
struct Needing {};

}  // namespace tessellar::bridge::declared

namespace tessellar::json {

// Only a schema is offered, with no reading or writing of values, so OneOf can describe a payload
// but not carry one.
template <class... Forms>
struct Codec<bridge::declared::OneOf<Forms...>> {
  static nlohmann::json schema() {
    // Starts as an explicit array so the result is a list whatever the number of forms; the fold
    // below appends them in the order they are declared.
    nlohmann::json forms = nlohmann::json::array();
    (forms.push_back(schema_of<Forms>()), ...);
    return {{"anyOf", std::move(forms)}};
  }
};

// Takes the schema of T and tightens it in a local copy, so the same record used elsewhere without
// Needing keeps its looser schema. TaskUpsertInput, for example, demands `workflowId` only through
// TaskWithWorkflow.
template <class T, bridge::declared::Key... Keys>
struct Codec<bridge::declared::Needing<T, Keys...>> {
  // Makes one key mandatory in place, in two steps: the key joins "required", then null is taken
  // out of its permitted types. Doing only the first would still let a model send the key as null.
  static void need(nlohmann::json& schema, std::string_view key) {
    const std::string name(key);
    // On a mutable object operator[] inserts a null member when the key is missing, which is why
    // the next line tests for an array instead of for presence.
    auto& required = schema["required"];
    if (!required.is_array()) required = nlohmann::json::array();
    // T may already require the key, and a "required" list must not name a key twice.
    if (std::find(required.begin(), required.end(), name) == required.end()) required.push_back(name);
    // A key unknown to T would get an empty property here instead of an error, so the names given
    // to Needing have to match T's JSON keys exactly, `workflowId` and not `workflow_id`.
    auto& property = schema["properties"][name];
    // Only a list of types can hold null beside another kind. A property with a single type, or
    // with no "type" at all, is left as it is.
    if (property.contains("type") && property["type"].is_array()) {
      nlohmann::json kinds = nlohmann::json::array();
      for (const auto& kind : property["type"])
        if (kind != "null") kinds.push_back(kind);
      // One remaining kind is written as a plain string, several stay a list: ["string", "null"]
      // becomes "string", while ["string", "integer", "null"] becomes ["string", "integer"].
      property["type"] = kinds.size() == 1 ? kinds[0] : kinds;
    }
  }
  static nlohmann::json schema() {
    // The edits below work on this copy, one key after another in the order of `Keys`.
    nlohmann::json schema = schema_of<T>();
    (need(schema, Keys.view()), ...);
    return schema;
  }
};

}  // namespace tessellar::json

namespace tessellar::bridge {

// Unity builds share one anonymous namespace between the folder's files: these short names keep to their own.
namespace declared {

// The payload declarations: one key of a kind (`Arg`), and a payload of several parts, each a key or a record whose
// keys stand at the top of the payload (`Args`). A member that is a std::optional may be left out.

template <Key K, class T>
struct Arg {
  // Gives json_fields() a member to point at; its type T is what decides the kind of the key in
  // the schema.
  T value{};
  static constexpr std::string_view json_name = "Arg";
  // Ties the key's text to `value`. Since K is part of the type, Text<"taskId"> and Text<"url">
  // are different bases with a `value` each, which is what lets Args inherit from both.
  static constexpr auto json_fields() { return json::FieldList{json::field(K.view(), &Arg::value)}; }
};

// Inherits from its parts so that field pointers into any part also apply to the whole. A part can
// itself be an Args: Args<TaskPage, OptText<"laneId">> gathers `taskId`, `page`, `pageSize`,
// `countOnly` and `laneId` at one level. The same type cannot appear twice directly in one list,
// as C++ forbids a repeated direct base.
template <class... Parts>
struct Args : Parts... {
  static constexpr std::string_view json_name = "Args";
  static constexpr auto json_fields() {
    // `Args<>`, used for a command without parameters, has nothing to concatenate and so gets an
    // empty field list of its own.
    if constexpr (sizeof...(Parts) == 0) {
      return json::FieldList<>();
    } else {
      return json::concat(Parts::json_fields()...);
    }
  }
};

template <Key K>
using Text = Arg<K, std::string>;
template <Key K>
using OptText = Arg<K, std::optional<std::string>>;
template <Key K>
using Flag = Arg<K, bool>;
template <Key K>
using OptFlag = Arg<K, std::optional<bool>>;
template <Key K>
using OptNumber = Arg<K, std::optional<std::int64_t>>;
template <Key K>
using OptTexts = Arg<K, std::optional<std::vector<std::string>>>;
// Nests the record one level down, under the key "input". A record handed to Args or `of` directly
// has its keys at the top instead: `create_project` nests its record, `send_mail` does not.
template <class Record>
using Input = Arg<"input", Record>;

using Paging = Args<OptNumber<"page">, OptNumber<"pageSize">, OptFlag<"countOnly">>;
using TaskPage = Args<Text<"taskId">, Paging>;
using Archived = Args<OptFlag<"includeArchived">, Paging>;
using Noted = Args<Text<"taskId">, OptText<"notes">>;
using Completion = Args<Text<"taskId">, Text<"summary">, OptText<"notes">>;
using Search = Args<Text<"taskId">, Text<"query">, Paging, OptNumber<"limit">>;
using Sessions = Args<records::SessionManagementQuery, records::SessionMutationInput>;
using SecretProject = Args<OptText<"projectId">, OptText<"projectSlug">, OptText<"taskId">>;
using SecretList = Args<SecretProject, Paging, OptText<"query">, OptText<"secretKey">, OptText<"valueState">,
                        OptFlag<"hasDescription">>;
using SecretKey = Args<SecretProject, Text<"secretKey">>;
using SecretInput = Args<SecretProject, records::ProjectSecretUpsertInput>;
// A task is created with a workflow, and an update may not clear it.
using TaskWithWorkflow = Needing<records::TaskUpsertInput, "workflowId">;
using NoteAt = Args<OptText<"projectId">, Arg<"location", records::NoteLocation>>;
using NoteMove =
    Args<OptText<"projectId">, Arg<"source", records::NoteLocation>, Arg<"destination", records::NoteLocation>>;
using WorkflowLane = Args<Text<"workflowId">, Text<"laneId">>;
using Overlay = Args<Text<"workerType">, Text<"workerSlug">, OptText<"projectSlug">>;

// Holds a function pointer, not a finished schema, so that building the table creates no JSON.
// `name` is a view, so it must come from text that lives as long as the table; the rows use
// literals.
struct CommandParameters {
  std::string_view name;
  nlohmann::json (*schema)();
};

template <class Payload>
constexpr CommandParameters of(std::string_view name) {
  // Taking the address names the schema function for this exact Payload, so a row's type is
  // settled at compile time and its schema is built only when the pointer is called.
  return {name, &json::schema_of<Payload>};
}

// One row per served command, by family.
const auto& command_parameters() {
  // Built on the first call and kept. A row describes the payload but does not serve the command,
  // so when a command's arm starts reading a different key its row here has to change too.
  static const std::vector<CommandParameters> table = {
      // Reading tasks.
      of<Text<"taskId">>("get_task"),
      of<Text<"taskId">>("get_task_context"),
      // The task's browser window.
      of<Text<"taskId">>("show_task_browser"),
      of<Text<"taskId">>("get_task_browser_state"),
      of<Args<Text<"taskId">, Text<"url">>>("navigate_task_browser"),
      of<Args<Text<"taskId">, Flag<"enabled">>>("set_task_browser_inspect_mode"),
      of<Args<Text<"taskId">, Arg<"anchor", records::TaskCommentDomAnchor>>>("reveal_task_browser_dom_anchor"),
      of<Args<Paging, OptText<"projectId">, OptTexts<"tags">, OptFlag<"includeArchived">, OptText<"tagMatch">,
              OptText<"sortBy">, OptText<"sortDirection">>>("list_tasks"),
      of<TaskPage>("list_task_repositories"),
      of<TaskPage>("list_task_file_references"),
      of<TaskPage>("list_task_attachments"),
      of<TaskPage>("list_task_todos"),
      of<Args<TaskPage, OptText<"laneId">>>("list_unfinished_task_todos"),
      // Changing tasks.
      of<Args<OptText<"projectId">, Input<TaskWithWorkflow>>>("create_task"),
      of<Args<Text<"parentTaskId">, Input<TaskWithWorkflow>>>("create_subtask"),
      of<Args<Text<"taskId">, Input<TaskWithWorkflow>>>("update_task"),
      of<records::BulkTaskUpdateInput>("bulk_update_tasks"),
      of<Args<OptText<"taskId">, Input<Needing<records::TaskTodoInput, "laneId">>>>("add_task_todo"),
      of<Text<"todoId">>("mark_task_todo_finished"),
      of<Text<"todoId">>("mark_task_todo_unfinished"),
      of<Text<"todoId">>("delete_task_todo"),
      of<Args<Text<"blockerTaskId">, Text<"blockedTaskId">>>("add_task_dependency"),
      of<Text<"dependencyId">>("remove_task_dependency"),
      of<Args<Text<"taskId">, records::TaskFileReferenceInput>>("add_task_file_reference"),
      of<Text<"referenceId">>("remove_task_file_reference"),
      of<Args<Text<"taskId">, Input<OneOf<records::TaskAttachmentInput, BridgeAttachmentInput>>>>(
          "add_task_attachment"),
      of<Text<"attachmentId">>("remove_task_attachment"),
      // Comments, mail and reminders.
      of<Args<Text<"taskId">, BridgeCommentInput>>("comment_on_task"),
      of<records::BulkTaskCommentInput>("bulk_comment_on_tasks"),
      of<TaskPage>("list_task_comments"),
      of<Search>("search_task_comments"),
      of<Search>("search_task_comment_file_mentions"),
      of<TaskPage>("get_unread_task_comments"),
      of<Args<Text<"taskId">, records::MarkTaskCommentsReadInput>>("mark_task_comments_read"),
      of<Text<"commentId">>("get_task_comment_delete_impact"),
      of<Text<"commentId">>("delete_task_comment"),
      of<records::SendMailboxMessageInput>("send_mail"),
      of<Args<OptText<"taskId">, Paging>>("get_unread_mail"),
      of<Args<OptText<"taskId">, records::MarkMailboxMessagesReadInput>>("mark_mail_read"),
      of<records::RemindMeInput>("remind_me"),
      // Lane control.
      of<Text<"taskId">>("dispatch_task_lane"),
      of<Completion>("complete_lane_as_success"),
      of<Args<Completion, Flag<"actuallyFailed">>>("complete_lane_as_failure"),
      of<Args<Completion, Flag<"actuallyBlocked">>>("request_user_intervention"),
      of<Args<Noted, Text<"laneId">>>("reassign_task_to_lane"),
      of<Noted>("pause_task_lane"),
      of<Noted>("resume_task_lane"),
      of<Noted>("stop_task_activity"),
      of<Text<"taskId">>("approve_task_review"),
      of<Noted>("mark_task_needs_work"),
      // Sessions.
      of<Args<Paging, records::SessionManagementQuery>>("list_sessions"),
      of<Text<"sessionId">>("get_session_diagnostics"),
      of<Sessions>("hide_sessions"),
      of<Sessions>("restore_sessions"),
      of<Sessions>("delete_sessions"),
      of<Args<records::SessionManagementQuery, records::SessionReconcileInput>>("reconcile_sessions"),
      of<Args<Text<"sessionId">, OptText<"notes">>>("stop_session_runtime"),
      of<Args<>>("list_tessellar_tools"),
      // Notes.
      of<OptText<"projectId">>("list_notes"),
      of<NoteAt>("get_note"),
      of<Args<NoteAt, Text<"markdown">>>("update_note"),
      of<NoteAt>("delete_note"),
      of<NoteMove>("copy_note"),
      of<NoteMove>("move_note"),
      // Policies.
      of<Paging>("list_policies"),
      of<Text<"policyId">>("get_policy"),
      of<Text<"agentId">>("get_agent_permissions"),
      of<Text<"roleId">>("get_role_permissions"),
      of<Text<"instanceId">>("get_role_instance_permissions"),
      // Project secrets.
      of<SecretList>("list_project_secrets"),
      of<SecretList>("search_project_secrets"),
      of<SecretKey>("get_project_secret"),
      of<Needing<SecretInput, "value">>("add_project_secret"),
      of<SecretInput>("update_project_secret"),
      of<SecretKey>("delete_project_secret"),
      // Workflows.
      of<Archived>("list_workflows"),
      of<Text<"workflowId">>("get_workflow"),
      of<Input<records::WorkflowUpsertInput>>("validate_workflow"),
      of<Input<records::WorkflowUpsertInput>>("create_workflow"),
      of<Args<Text<"workflowId">, Input<records::WorkflowUpsertInput>>>("update_workflow"),
      of<Args<Text<"workflowId">, Input<records::WorkflowLaneInput>>>("add_workflow_lane"),
      of<Args<WorkflowLane, Input<records::WorkflowLanePatchInput>>>("update_workflow_lane"),
      of<WorkflowLane>("delete_workflow_lane"),
      of<Args<Text<"workflowId">, Input<records::WorkflowLaneReorderInput>>>("reorder_workflow_lanes"),
      of<Args<Text<"workflowId">, OptText<"newName">>>("duplicate_workflow"),
      of<Text<"workflowId">>("archive_workflow"),
      of<Text<"workflowId">>("get_workflow_delete_impact"),
      of<Text<"workflowId">>("delete_workflow"),
      // Agents and roles.
      of<Args<Archived, OptText<"projectId">>>("list_agents"),
      of<Text<"agentId">>("get_agent"),
      of<Text<"agentId">>("get_agent_memory_info"),
      of<Input<records::AgentUpsertInput>>("create_agent"),
      of<Args<Text<"agentId">, Input<records::AgentUpsertInput>>>("update_agent"),
      of<Text<"agentId">>("archive_agent"),
      of<Archived>("list_roles"),
      of<Text<"roleId">>("get_role"),
      of<Input<records::RoleUpsertInput>>("create_role"),
      of<Args<Text<"roleId">, Input<records::RoleUpsertInput>>>("update_role"),
      of<Text<"roleId">>("archive_role"),
      of<Archived>("list_role_operations"),
      of<Text<"roleId">>("get_role_operations"),
      of<Input<records::RoleQueueEntryInput>>("enqueue_role_work"),
      // Projects and repositories.
      of<Paging>("list_projects"),
      of<Text<"projectId">>("get_project"),
      of<Input<records::ProjectUpsertInput>>("create_project"),
      of<Args<Text<"projectId">, Input<records::ProjectUpsertInput>>>("update_project"),
      of<Text<"projectId">>("delete_project"),
      of<Args<OptText<"projectId">, Paging>>("list_repositories"),
      of<Text<"repositoryId">>("get_repository"),
      // An existing repository is added from its path; any other mode makes one.
      of<Args<Text<"projectId">, Input<OneOf<Needing<records::RepositoryUpsertInput, "repositoryPath">,
                                             Needing<records::RepositoryUpsertInput, "mode">>>>>("create_repository"),
      of<Args<Text<"repositoryId">, Input<records::RepositoryUpsertInput>>>("update_repository"),
      of<Text<"repositoryId">>("delete_repository"),
      of<Args<Text<"repositoryId">, Input<records::RepositoryRemoteInput>>>("attach_repository_remote"),
      of<Args<Text<"projectId">, OptText<"repositoryId">>>("set_project_default_repository"),
      of<Overlay>("get_worker_overlay"),
      of<Args<Overlay, OptText<"prompt">>>("update_worker_overlay"),
  };
  // A reference to the static table, valid for the rest of the run.
  return table;
}

}  // namespace declared

const json::JsonValue& bridge_command_parameters() {
  // The lambda runs once, on the first call, and C++ guards that initialization between threads.
  // Later calls return the same object, so callers may keep the reference.
  static const json::JsonValue all = [] {
    nlohmann::json object = nlohmann::json::object();
    // Each schema is generated here. Assigning through operator[] means that a second row with the
    // same name would silently replace the first, so names in the table must be unique.
    for (const auto& row : declared::command_parameters()) object[std::string(row.name)] = row.schema();
    return json::JsonValue(std::move(object));
  }();
  return all;
}

// Prepares the directory, then writes the whole object in one go. The first step that fails ends
// the call and its error is returned.
core::Outcome<void> write_bridge_command_parameters(const std::filesystem::path& path) {
  std::error_code ec;
  // The overload with an error code reports trouble through `ec` instead of throwing, and a
  // directory that already exists is no error, so repeated starts pass through here.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return core::failure(fmt::format("Unable to create {}: {}", path.parent_path().string(), ec.message()));
  // dump() without arguments gives compact JSON on a single line. The first call of
  // bridge_command_parameters() may happen here, and then the schemas are generated at this point.
  TESSELLAR_TRY(platform::atomic_write_file(path, bridge_command_parameters().get().dump()));
  return {};
}

}  // namespace tessellar::bridge
