#include "bridge/bridge_dispatch.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/agent_queue.hpp"
#include "access/agents.hpp"
#include "access/authorization.hpp"
#include "access/command_authorization.hpp"
#include "bridge/bridge_paging.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/app_log.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/input_texts.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "json/text_reader.hpp"
#include "lanes/assignment_runtime.hpp"
#include "projects/projects.hpp"
#include "records/lanes.hpp"
#include "sessions/session_ownership.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/comment_receipts.hpp"
#include "tasks/comments.hpp"

namespace tessellar::bridge {

namespace {

const nlohmann::json* member(const json::JsonValue& payload, std::string_view key) {
  const auto& tree = payload.get();
  if (!tree.is_object()) return nullptr;
  auto it = tree.find(key);
  return it == tree.end() ? nullptr : &*it;
}

// A whole JSON number as a signed 64-bit value; above the signed range it wraps (and so ends up below 1).
std::optional<std::int64_t> whole_number(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) return static_cast<std::int64_t>(value->get<std::uint64_t>());
  return std::nullopt;
}

// ---- the project scope ----------------------------------------------------------------------------------------

// The rows a payload can name by id, each with the statement that finds the row's project and, for the rows of a
// task, that task.
enum class RowKind {
  task,
  todo,
  comment,
  attachment,
  file_reference,
  dependency,
  repository,
  session,
  assignment,
  agent,
  mail_agent,
  role_instance,
  project,
  project_slug
};

struct RowLookup {
  std::string_view object;
  std::string_view sql;
};

RowLookup row_lookup(RowKind kind) {
  switch (kind) {
    case RowKind::task:
      return {"task", "SELECT project_id, id FROM tasks WHERE id = ?1"};
    case RowKind::todo:
      return {"todo", "SELECT t.project_id, t.id FROM task_todos d JOIN tasks t ON t.id = d.task_id WHERE d.id = ?1"};
    case RowKind::comment:
      return {"comment",
              "SELECT t.project_id, t.id FROM task_comments c JOIN tasks t ON t.id = c.task_id WHERE c.id = ?1"};
    case RowKind::attachment:
      return {"attachment", "SELECT project_id, task_id FROM task_attachments WHERE id = ?1"};
    case RowKind::file_reference:
      return {"file_reference", "SELECT project_id, task_id FROM task_file_references WHERE id = ?1"};
    case RowKind::dependency:
      return {"dependency", "SELECT project_id, NULL FROM task_dependencies WHERE id = ?1"};
    case RowKind::repository:
      return {"repository", "SELECT project_id, NULL FROM repositories WHERE id = ?1"};
    case RowKind::session:
      return {"session", "SELECT project_id, NULL FROM sessions WHERE id = ?1 AND project_id IS NOT NULL"};
    case RowKind::assignment:
      return {
          "assignment",
          "SELECT t.project_id, t.id FROM task_lane_assignments a JOIN tasks t ON t.id = a.task_id WHERE a.id = ?1"};
    case RowKind::agent:
      // A global agent belongs to no project.
      return {"agent",
              "SELECT project_id, NULL FROM agents WHERE id = ?1 AND scope = 'project' AND project_id IS NOT NULL"};
    case RowKind::mail_agent: {
      // Mail reaches a global agent in its main session, wherever that session lives: the session's project is
      // the one the mail steers. The recipient is named as send_mail resolves it: by id, else by slug.
      static const std::string sql = fmt::format(
          "SELECT project, NULL FROM (SELECT CASE WHEN a.scope = 'project' THEN a.project_id ELSE (SELECT "
          "s.project_id FROM agent_runtime_states r JOIN sessions s ON s.id = r.main_session_id WHERE r.agent_id = "
          "a.id AND r.project_id = '{}' ORDER BY r.updated_at DESC LIMIT 1) END AS project FROM agents a WHERE a.id "
          "= (SELECT id FROM agents WHERE id = ?1 OR slug = ?1 ORDER BY id = ?1 DESC LIMIT 1)) WHERE project IS NOT "
          "NULL",
          access::global_agent_runtime_project_id);
      return {"agent", sql};
    }
    case RowKind::role_instance:
      return {"role_instance",
              "SELECT s.project_id, NULL FROM role_instances i JOIN sessions s ON s.id = i.session_id WHERE i.id = "
              "?1 AND s.project_id IS NOT NULL"};
    case RowKind::project:
      return {"project", "SELECT id, NULL FROM projects WHERE id = ?1"};
    case RowKind::project_slug:
      return {"project", "SELECT id, NULL FROM projects WHERE slug = ?1"};
  }
  return {};
}

// The payload keys that name rows. Keys are compared without case and underscores, so that `task_id` names a task
// as `taskId` does.
struct NamingKey {
  std::string_view key;
  RowKind kind;
};
constexpr std::array<NamingKey, 23> naming_keys{{
    {"taskid", RowKind::task},
    {"taskids", RowKind::task},
    {"parenttaskid", RowKind::task},
    {"blockertaskid", RowKind::task},
    {"blockedtaskid", RowKind::task},
    {"sourcetaskid", RowKind::task},
    {"todoid", RowKind::todo},
    {"commentid", RowKind::comment},
    {"commentids", RowKind::comment},
    {"parentcommentid", RowKind::comment},
    {"attachmentid", RowKind::attachment},
    {"referenceid", RowKind::file_reference},
    {"dependencyid", RowKind::dependency},
    {"repositoryid", RowKind::repository},
    {"repositoryids", RowKind::repository},
    {"sessionid", RowKind::session},
    {"sessionids", RowKind::session},
    {"projectid", RowKind::project},
    {"projectslug", RowKind::project_slug},
    {"agentid", RowKind::agent},
    {"roleinstanceid", RowKind::role_instance},
    {"instanceid", RowKind::role_instance},
    // Resolved by the recipient type beside it.
    {"recipientid", RowKind::agent},
}};

std::string folded_key(std::string_view key) {
  std::string out;
  for (char c : key)
    if (c != '_') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

struct NamedRow {
  RowKind kind;
  std::string id;
  std::string key;  // folded
};

// A mail recipient is an id of the kind its type names; a user or an active assignment is named otherwise.
std::optional<RowKind> recipient_kind(const nlohmann::json& object) {
  for (const auto& [key, value] : object.items()) {
    if (folded_key(key) != "recipienttype" || !value.is_string()) continue;
    const auto type = value.get<std::string>();
    if (type == "agent") return RowKind::mail_agent;
    if (type == "assignment") return RowKind::assignment;
  }
  return std::nullopt;
}

// Every id the payload names, at any depth of its records (an `input` record, a note location, a bulk change).
void collect_named_rows(const nlohmann::json& node, int depth, std::vector<NamedRow>& out) {
  if (depth > 8) return;
  if (node.is_array()) {
    for (const auto& item : node) collect_named_rows(item, depth + 1, out);
    return;
  }
  if (!node.is_object()) return;
  for (const auto& [key, value] : node.items()) {
    const std::string folded = folded_key(key);
    const auto* naming = std::ranges::find(naming_keys, folded, &NamingKey::key);
    std::optional<RowKind> kind;
    if (naming != naming_keys.end()) kind = folded == "recipientid" ? recipient_kind(node) : naming->kind;
    if (kind) {
      auto add = [&](const nlohmann::json& id) {
        if (id.is_string() && !core::trim_white_space(id.get_ref<const std::string&>()).empty())
          out.push_back({*kind, id.get<std::string>(), folded});
      };
      add(value);
      if (value.is_array())
        for (const auto& id : value) add(id);
    }
    if (value.is_object() || value.is_array()) collect_named_rows(value, depth + 1, out);
  }
}

// The project of a named row and the task it belongs to; none when there is no such row (the command answers for
// it).
struct RowOwner {
  std::string project_id;
  std::optional<std::string> task_id;
};
core::Outcome<std::optional<RowOwner>> row_owner(const core::sqlite::Connection& db, const NamedRow& row) {
  const RowLookup lookup = row_lookup(row.kind);
  auto fail = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to resolve the project of {} {}", lookup.object, row.id));
  };
  auto statement = db.prepare(lookup.sql);
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, row.id); !bound) return fail(bound.error());
  auto found = statement->step();
  if (!found) return fail(found.error());
  if (!*found) return std::nullopt;
  return RowOwner{statement->column_text(0), statement->column_optional_text(1)};
}

// The text id of a top-level payload key, compared as the naming keys are.
std::optional<std::string> top_level_id(const json::JsonValue& payload, std::string_view folded) {
  const auto& tree = payload.get();
  if (!tree.is_object()) return std::nullopt;
  for (const auto& [key, value] : tree.items())
    if (value.is_string() && folded_key(key) == folded) return value.get<std::string>();
  return std::nullopt;
}

// Every row the payload names, resolved to its project before the command runs: a confined actor reaches only its
// own project's, and a comment named beside a task must be that task's. Each refusal is audited with the row.
core::Outcome<void> require_named_rows_in_scope(const BridgeCall& call) {
  std::vector<NamedRow> named;
  collect_named_rows(call.payload.get(), 0, named);
  if (named.empty()) return {};
  const auto task = top_level_id(call.payload, "taskid");
  const auto& confined = call.confinement;
  for (const auto& row : named) {
    auto owner = TESSELLAR_TRY(row_owner(call.db, row));
    if (!owner) continue;
    const auto object = [&] { return fmt::format("{}:{}", row_lookup(row.kind).object, row.id); };
    if (confined && owner->project_id != confined->project_id) {
      return refuse_bridge_call(call, object(),
                                fmt::format("{} is scoped to project {} and cannot operate in project {}",
                                            confined->who, confined->project_id, owner->project_id));
    }
    if (row.kind == RowKind::comment && task && owner->task_id != *task) {
      // The codes the comment services give the same refusals.
      return refuse_bridge_call(
          call, object(),
          row.key == "parentcommentid"
              ? core::Failure(core::FailureCode::invalid, std::string(tasks::reply_target_of_other_task_error))
              : core::Failure(core::FailureCode::not_found, std::string(tasks::comment_ids_not_on_task_error)));
    }
  }
  return {};
}

// The commands that fall back to a default project, or to every project, when the payload names none, with the key
// they read it from: a confined actor's fallback is its own project.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> own_project_fallbacks{{
    {"list_tasks", "projectId"},
    {"create_task", "projectId"},
    {"list_repositories", "projectId"},
    {"list_agents", "projectId"},
    {"list_notes", "projectId"},
    {"get_note", "projectId"},
    {"update_note", "projectId"},
    {"delete_note", "projectId"},
    {"copy_note", "projectId"},
    {"move_note", "projectId"},
    {"get_worker_overlay", "projectSlug"},
    {"update_worker_overlay", "projectSlug"},
}};

core::Outcome<void> name_own_project(const core::sqlite::Connection& db, std::string_view command,
                                     const std::string& project_id, json::JsonValue& payload) {
  const auto* fallback =
      std::ranges::find(own_project_fallbacks, command, &std::pair<std::string_view, std::string_view>::first);
  if (fallback == own_project_fallbacks.end()) return {};
  auto& tree = payload.get_mut();
  if (tree.is_null()) tree = nlohmann::json::object();
  if (!tree.is_object()) return {};
  for (std::string_view key : {"projectid", "projectslug"}) {
    if (auto named = top_level_id(payload, key); named && !core::trim_white_space(*named).empty()) return {};
  }
  std::string value = project_id;
  if (fallback->second == "projectSlug") {
    value = TESSELLAR_TRY(projects::get_project(db, project_id)).slug;
  }
  tree[std::string(fallback->second)] = std::move(value);
  return {};
}

// The commands that change rows every project shares, with the key that names the row: roles and workflows belong
// to no project, an agent does when it is project-scoped. A confined actor changes none of them. Changing an agent's
// definition is kept in scope by require_agent_kept_in_scope, which reads the new definition.
struct SharedRowChange {
  std::string_view command;
  std::string_view kind;
  std::string_view key;  // none for a create
};
constexpr std::array<SharedRowChange, 13> shared_row_changes{{
    {"archive_agent", "agent", "agentId"},
    {"create_role", "role", ""},
    {"update_role", "role", "roleId"},
    {"archive_role", "role", "roleId"},
    {"create_workflow", "workflow", ""},
    {"update_workflow", "workflow", "workflowId"},
    {"add_workflow_lane", "workflow", "workflowId"},
    {"update_workflow_lane", "workflow", "workflowId"},
    {"delete_workflow_lane", "workflow", "workflowId"},
    {"reorder_workflow_lanes", "workflow", "workflowId"},
    {"duplicate_workflow", "workflow", "workflowId"},
    {"archive_workflow", "workflow", "workflowId"},
    {"delete_workflow", "workflow", "workflowId"},
}};

core::Outcome<void> require_no_shared_row_changed(const BridgeCall& call) {
  if (!call.confinement) return {};
  const auto* change = std::ranges::find(shared_row_changes, call.command, &SharedRowChange::command);
  if (change == shared_row_changes.end()) return {};
  const auto id = change->key.empty() ? std::nullopt : optional_string(call.payload, change->key);
  if (change->kind == "agent") {
    // One of its own project's agents is the confined actor's to change; a missing one is the command's to answer.
    if (!id) return {};
    auto agent = access::get_agent(call.db, *id);
    if (!agent || agent->scope == "project") return {};
  }
  return refuse_bridge_call(call, id ? fmt::format("{}:{}", change->kind, *id) : std::string("none"),
                            fmt::format("{} is scoped to project {} and cannot change global {}s",
                                        call.confinement->who, call.confinement->project_id, change->kind));
}

// The row serving `name`; none when no row does.
const BridgeCommand* served_command(std::string_view name) {
  static const std::map<std::string_view, const BridgeCommand*, std::less<>> by_name = [] {
    std::map<std::string_view, const BridgeCommand*, std::less<>> index;
    for (const auto& row : bridge_commands()) index.emplace(row.name, &row);
    return index;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

}  // namespace

namespace {
std::optional<Confinement> agent_confinement(const records::AgentDefinition& agent) {
  if (agent.scope != "project") return std::nullopt;
  return Confinement{agent.project_id.value_or(""), fmt::format("Agent {}", agent.name)};
}
}  // namespace

core::Outcome<std::optional<Confinement>> confinement_of(const core::sqlite::Connection& db,
                                                         const records::AuthorizationContext& actor,
                                                         const std::optional<std::string>& session_id) {
  if (actor.actor_type == "agent") {
    auto agent = access::get_agent(db, actor.actor_id);
    // An agent that cannot be read is left to the command, which answers for it.
    if (!agent) return std::nullopt;
    return agent_confinement(*agent);
  }
  if (actor.actor_type != "role_instance") return std::nullopt;
  // The instance works where its session does; the calling session is the one its secret was issued for.
  auto project = core::sql::read_text(
      db, "SELECT s.project_id FROM role_instances i JOIN sessions s ON s.id = i.session_id WHERE i.id = ?1",
      actor.actor_id);
  if (!project) {
    return core::with_context(project.error(),
                              fmt::format("Unable to resolve the project of role instance {}", actor.actor_id));
  }
  if (!*project && session_id) *project = TESSELLAR_TRY(sessions::load_session_project_id(db, *session_id));
  auto role = core::sql::read_text(
      db, "SELECT r.name FROM role_instances i JOIN roles r ON r.id = i.role_id WHERE i.id = ?1", actor.actor_id);
  std::string who = fmt::format("Role instance {}", actor.actor_id);
  if (role && *role) who += fmt::format(" of {}", **role);
  return Confinement{project->value_or(""), std::move(who)};
}

core::Outcome<void> require_agent_kept_in_scope(const BridgeCall& call, const std::optional<std::string>& agent_id,
                                                const records::AgentUpsertInput& input) {
  if (!call.confinement) return {};
  const std::string& own = call.confinement->project_id;
  const std::string object = agent_id ? "agent:" + *agent_id : std::string("none");
  auto refuse = [&] {
    return refuse_bridge_call(
        call, object,
        fmt::format("{} is scoped to project {} and may only create or change agents scoped to that project",
                    call.confinement->who, own));
  };
  records::AgentUpsertInput stated = input;
  if (agent_id) {
    auto existing = access::get_agent(call.db, *agent_id);
    // A missing agent is the command's to answer.
    if (existing && (existing->scope != "project" || existing->project_id != own)) return refuse();
    if (existing) stated = access::with_stored_scope(input, *existing);
  }
  const auto normalized = access::normalize_agent_input(stated);
  if (normalized.scope != "project" || normalized.project_id != own) return refuse();
  return {};
}

namespace {

void audit_refusal(core::AppState& state, std::string_view command,
                   const std::optional<records::AuthorizationContext>& actor,
                   std::optional<std::string_view> permission, std::string_view object) {
  const std::string action =
      served_command(command) ? fmt::format("bridge.invoke.{}", command) : std::string("bridge.invoke");
  if (actor) {
    state.log_authorized_action("auth.audit", action, actor, permission, object, "denied");
  } else {
    state.log_authorized_action("auth.audit", action, core::unauthenticated_actor, permission, object, "denied");
  }
}

}  // namespace

void audit_bridge_refusal(const ToolBridgeConfig& bridge, std::string_view command,
                          const std::optional<records::AuthorizationContext>& actor,
                          std::optional<std::string_view> permission, std::string_view object) {
  if (const auto* app = bridge.clone_app_handle()) audit_refusal(app->state(), command, actor, permission, object);
}

void audit_bridge_refusal(const BridgeCall& call, std::optional<std::string_view> permission, std::string_view object) {
  audit_refusal(call.app.state(), call.command, call.actor, permission, object);
}

void audit_bridge_change(const BridgeCall& call, std::string_view permission, std::string_view object) {
  call.app.state().log_authorized_action("auth.audit", call.command, call.acting(), permission, object, "success");
}

std::unexpected<core::Failure> refuse_bridge_call(const BridgeCall& call, std::string_view object,
                                                  core::Failure failure) {
  audit_bridge_refusal(call, std::nullopt, object);
  return std::unexpected(std::move(failure));
}

std::unexpected<core::Failure> refuse_bridge_call(const BridgeCall& call, std::string_view object, std::string text) {
  return refuse_bridge_call(call, object, core::Failure(core::FailureCode::forbidden, std::move(text)));
}

std::span<const BridgeCommand> bridge_commands() {
  static const std::vector<BridgeCommand> table = [] {
    std::vector<BridgeCommand> all;
    for (auto family : {task_reading_commands, task_editing_commands, comment_mail_commands, lane_control_commands,
                        session_commands, tool_commands, note_commands, policy_commands, secret_commands,
                        workflow_commands, agent_role_commands, project_commands, task_browser_commands}) {
      auto rows = family();
      all.insert(all.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    return all;
  }();
  return table;
}

core::Outcome<std::optional<CallerIdentity>> read_caller_identity(const core::sqlite::Connection& db,
                                                                  const records::AuthorizationContext& actor,
                                                                  const std::optional<std::string>& session_id) {
  if (actor.actor_type == "agent") {
    // The agent's row once, for its permissions and its confinement alike.
    auto agent = access::get_agent(db, actor.actor_id);
    if (!agent) return std::nullopt;
    auto permissions = access::resolve_agent_permissions(db, actor.actor_id, *agent);
    if (!permissions) return std::nullopt;
    return CallerIdentity{agent_confinement(*agent), std::move(*permissions)};
  }
  auto permissions = access::resolve_permissions(db, actor);
  if (!permissions) return std::nullopt;
  auto confinement = TESSELLAR_TRY(confinement_of(db, actor, session_id));
  return CallerIdentity{std::move(confinement), std::move(*permissions)};
}

std::uint64_t caller_identity_changes(const records::AuthorizationContext& actor) {
  // A role instance is confined to its session's project: its session's rows count too. Both counts only grow, so
  // their sum is the same only when neither moved.
  const auto access = core::committed_changes(core::WatchedRows::access);
  return actor.actor_type == "role_instance" ? access + core::committed_changes(core::WatchedRows::sessions) : access;
}

BridgeResult invoke_bridge_command(const core::AppHandle& app, ToolBridgeConfig& bridge,
                                   const core::sqlite::Connection& db, std::string_view command,
                                   const records::AuthorizationContext& actor,
                                   const std::optional<std::string>& session_id, json::JsonValue payload,
                                   const CallerIdentity* identity) {
  const BridgeCommand* served = served_command(command);
  if (!served) {
    audit_bridge_refusal(bridge, command, actor, std::nullopt, "none");
    return core::failure(core::FailureCode::unsupported,
                         fmt::format("Unsupported Tessellar bridge command: {}", json::quoted_value(command)));
  }
  if (auto bad = core::check_input_texts(payload.get()))
    return core::failure(core::FailureCode::invalid, std::move(*bad));
  payload = TESSELLAR_TRY(with_documented_argument_names(std::move(payload)));
  // One read transaction for the checks' reads and the body's, instead of one for each.
  std::optional<core::sqlite::ReadSnapshot> snapshot;
  if (served->reads_only) snapshot.emplace(db);
  // In that one snapshot the caller is read once, for its confinement and the command's checks alike; one that
  // cannot be read so is left to the reads below, which answer for it.
  std::optional<CallerIdentity> read_now;
  if (!identity && snapshot) {
    if (auto read = read_caller_identity(db, actor, session_id); read && *read) {
      read_now = std::move(**read);
      identity = &*read_now;
    }
  }
  auto confinement = identity ? identity->confinement : TESSELLAR_TRY(confinement_of(db, actor, session_id));
  if (confinement) TESSELLAR_TRY(name_own_project(db, command, confinement->project_id, payload));
  const BridgeCall call{app,
                        bridge,
                        db,
                        actor,
                        session_id,
                        payload,
                        served->name,
                        std::move(confinement),
                        identity ? &identity->permissions : nullptr};
  TESSELLAR_TRY(require_named_rows_in_scope(call));
  TESSELLAR_TRY(require_no_shared_row_changed(call));
  return served->run(call);
}

core::Outcome<json::JsonValue> with_documented_argument_names(json::JsonValue payload) {
  const auto& tree = payload.get();
  if (!tree.is_object()) return payload;
  auto camel_case = [](std::string_view key) {
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
      const char next = i + 1 < key.size() ? key[i + 1] : '\0';
      if (key[i] == '_' && ((next >= 'a' && next <= 'z') || (next >= '0' && next <= '9'))) {
        out.push_back(next >= 'a' && next <= 'z' ? static_cast<char>(next - 'a' + 'A') : next);
        ++i;
      } else {
        out.push_back(key[i]);
      }
    }
    return out;
  };
  std::optional<nlohmann::json> renamed;
  for (const auto& [key, value] : tree.items()) {
    std::string camel = camel_case(key);
    if (camel == key) continue;
    if (!renamed) renamed = tree;
    if (auto it = renamed->find(camel); it != renamed->end() && *it != value) {
      return core::failure(core::FailureCode::invalid,
                           fmt::format("Payload gives {} and {} different values", camel, key));
    }
    (*renamed)[camel] = value;
    renamed->erase(key);
  }
  if (!renamed) return payload;
  return json::JsonValue(std::move(*renamed));
}

core::Outcome<std::string> require_string(const json::JsonValue& payload, std::string_view key) {
  const auto* value = member(payload, key);
  if (!value || !value->is_string())
    return core::failure(core::FailureCode::invalid, fmt::format("Missing required string field: {}", key));
  return value->get<std::string>();
}

core::Outcome<bool> require_bool(const json::JsonValue& payload, std::string_view key) {
  const auto* value = member(payload, key);
  if (!value || !value->is_boolean())
    return core::failure(core::FailureCode::invalid, fmt::format("Missing required boolean field: {}", key));
  return value->get<bool>();
}

std::optional<std::string> optional_string(const json::JsonValue& payload, std::string_view key, bool ignore_blank) {
  const auto* value = member(payload, key);
  if (!value || !value->is_string()) return std::nullopt;
  std::string text = value->get<std::string>();
  if (ignore_blank && core::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

std::optional<bool> optional_bool(const json::JsonValue& payload, std::string_view key) {
  const auto* value = member(payload, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

ToolPagination normalize_tool_pagination(const json::JsonValue& payload,
                                         std::optional<std::string_view> alternative_size_key) {
  ToolPagination paging;
  paging.page = std::max<std::int64_t>(1, whole_number(member(payload, "page")).value_or(1));
  auto size = whole_number(member(payload, "pageSize"));
  if (!size && alternative_size_key) size = whole_number(member(payload, *alternative_size_key));
  paging.page_size = std::clamp<std::int64_t>(size.value_or(10), 1, 10);
  const auto* count_only = member(payload, "countOnly");
  paging.count_only = count_only && count_only->is_boolean() && count_only->get<bool>();
  return paging;
}

json::JsonValue record_input(const json::JsonValue& payload, InputFallback fallback) {
  if (const auto* input = member(payload, "input")) return json::JsonValue(*input);
  switch (fallback) {
    case InputFallback::whole_payload:
      return payload;
    case InputFallback::payload_without_project_id: {
      nlohmann::json copy = payload.get();
      if (copy.is_object()) copy.erase("projectId");
      return json::JsonValue(std::move(copy));
    }
    case InputFallback::null:
      break;
  }
  return json::JsonValue();
}

std::string serialize_failure(std::string_view words, std::string_view cause) {
  return fmt::format("Unable to serialize {}: {}", words, cause);
}

json::JsonValue json_list(const std::vector<json::JsonValue>& values) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& value : values) list.push_back(value.get());
  return json::JsonValue(std::move(list));
}

json::JsonValue with_follow_on_failures(json::JsonValue value, const std::vector<std::string>& failures) {
  nlohmann::json tree = value.get();
  if (!tree.is_object()) return value;
  tree["followOnWarnings"] = failures;
  return json::JsonValue(std::move(tree));
}

core::Outcome<WorkerTaskContext> resolve_active_worker_task_context(const core::sqlite::Connection& db,
                                                                    const records::AuthorizationContext& actor,
                                                                    const std::optional<std::string>& session_id) {
  const std::optional<records::AuthorizationContext> acting = actor;
  auto owned_open_assignment = [&](std::string_view session) -> core::Outcome<std::optional<WorkerTaskContext>> {
    auto open = TESSELLAR_TRY(sessions::load_session_open_assignment(db, session));
    if (!open || !tasks::assignment_reads::assignment_owned_by_worker_authorization(*open, acting)) return std::nullopt;
    return WorkerTaskContext{open->task_id, open->lane_id};
  };
  if (session_id) {
    if (auto found = TESSELLAR_TRY(owned_open_assignment(*session_id))) return std::move(*found);
  }
  const auto worker_session = TESSELLAR_TRY(sessions::load_worker_session_from_authorization(db, actor));
  if (worker_session) {
    if (auto found = TESSELLAR_TRY(owned_open_assignment(*worker_session))) return std::move(*found);
  }
  using core::FailureCode;
  if (actor.actor_type == "agent")
    return core::failure(FailureCode::wrong_state, "This agent does not have an active task assignment.");
  if (actor.actor_type == "role_instance")
    return core::failure(FailureCode::wrong_state, "This role instance does not have an active task assignment.");
  return core::failure(FailureCode::forbidden,
                       "Only active agent and role sessions can infer the current task todo context.");
}

// ---- paging ---------------------------------------------------------------------------------------------------

namespace detail {

std::int64_t saturating_product(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

std::int64_t saturating_sum(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

PageWindow page_window(std::size_t total, const ToolPagination& paging, bool newest_first) {
  PageWindow window;
  const auto count = static_cast<std::int64_t>(total);
  if (paging.count_only) {
    window.has_more = saturating_product(paging.page, paging.page_size) < count;
    return window;
  }
  const std::int64_t offset = saturating_product(paging.page - 1, paging.page_size);
  if (newest_first) {
    if (offset >= count) return window;
    const std::int64_t end = count - offset;
    const std::int64_t start = std::max<std::int64_t>(0, end - paging.page_size);
    window.start = static_cast<std::size_t>(start);
    window.end = static_cast<std::size_t>(end);
    window.has_more = paging.page_size < end;
    return window;
  }
  const std::int64_t start = std::min(offset, count);
  const std::int64_t end = std::min(saturating_sum(start, paging.page_size), count);
  window.start = static_cast<std::size_t>(start);
  window.end = static_cast<std::size_t>(end);
  window.has_more = saturating_sum(offset, end - start) < count;
  return window;
}

json::JsonValue page_value(nlohmann::json items, std::size_t total, const ToolPagination& paging,
                           const PageWindow& window) {
  nlohmann::json page = {
      {"items", std::move(items)},
      {"totalCount", total},
      {"page", paging.page},
      {"pageSize", paging.page_size},
      {"returnedCount", window.end - window.start},
      {"hasMore", window.has_more},
      {"nextPage", window.has_more ? nlohmann::json(saturating_sum(paging.page, 1)) : nlohmann::json(nullptr)},
  };
  return json::JsonValue(std::move(page));
}

}  // namespace detail

}  // namespace tessellar::bridge
