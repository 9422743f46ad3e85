#pragma once
// Who can work and what they may do: the acting party of a request, agents, roles and their
// instances, the agent and role work queues, policies and the tool catalogue. No key of these
// records is ever left out.
#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/api.hpp"
#include "json/fields.hpp"
#include "records/status_arrows.hpp"

namespace tessellar::records {

// ---- the acting party ---------------------------------------------------------------------------

struct AuthorizationContext {
  std::string actor_type;  // "user", "agent", "role" or "role_instance"
  std::string actor_id;

  static constexpr std::string_view desktop_user_id = "desktop-user";
  // The operator at the desktop, who holds every permission.
  static AuthorizationContext desktop_user() { return {"user", std::string(desktop_user_id)}; }

  friend bool operator==(const AuthorizationContext&, const AuthorizationContext&) = default;

  static constexpr std::string_view json_name = "AuthorizationContext";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("actorType", &AuthorizationContext::actor_type),
        json::field("actorId", &AuthorizationContext::actor_id),
    };
  }
};

// The permission that grants every other one.
inline constexpr std::string_view full_access_permission = "*";

struct ResolvedPermissions {
  std::string actor_type;
  std::string actor_id;
  std::optional<std::string> inherited_role_id;
  std::vector<std::string> policy_ids;
  std::vector<std::string> permissions;
  bool grants_full_access = false;

  friend bool operator==(const ResolvedPermissions&, const ResolvedPermissions&) = default;

  static constexpr std::string_view json_name = "ResolvedPermissions";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("actorType", &ResolvedPermissions::actor_type),
        json::field("actorId", &ResolvedPermissions::actor_id),
        json::field("inheritedRoleId", &ResolvedPermissions::inherited_role_id),
        json::field("policyIds", &ResolvedPermissions::policy_ids),
        json::field("permissions", &ResolvedPermissions::permissions),
        json::field("grantsFullAccess", &ResolvedPermissions::grants_full_access),
    };
  }
};

// ---- agents -------------------------------------------------------------------------------------

struct AgentDefinition {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> system_prompt;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> role_id;
  std::string scope;  // "global" or "project"
  std::optional<std::string> project_id;
  std::string thinking_level;
  std::optional<std::string> compaction_window;
  std::vector<std::string> policy_ids;
  std::vector<std::string> direct_permissions;
  bool system = false;
  bool immutable = false;
  bool archived = false;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const AgentDefinition&, const AgentDefinition&) = default;

  static constexpr std::string_view json_name = "AgentDefinition";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &AgentDefinition::id),
        json::field("slug", &AgentDefinition::slug),
        json::field("name", &AgentDefinition::name),
        json::field("description", &AgentDefinition::description),
        json::field("systemPrompt", &AgentDefinition::system_prompt),
        json::field("provider", &AgentDefinition::provider),
        json::field("model", &AgentDefinition::model),
        json::field("roleId", &AgentDefinition::role_id),
        json::field("scope", &AgentDefinition::scope),
        json::field("projectId", &AgentDefinition::project_id),
        json::field("thinkingLevel", &AgentDefinition::thinking_level),
        json::field("compactionWindow", &AgentDefinition::compaction_window),
        json::field("policyIds", &AgentDefinition::policy_ids),
        json::field("directPermissions", &AgentDefinition::direct_permissions),
        json::field("system", &AgentDefinition::system),
        json::field("immutable", &AgentDefinition::immutable),
        json::field("archived", &AgentDefinition::archived),
        json::field("createdAt", &AgentDefinition::created_at),
        json::field("updatedAt", &AgentDefinition::updated_at),
    };
  }
};

struct AgentSummary {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> role_id;
  std::string scope;
  std::optional<std::string> project_id;
  std::string thinking_level;
  std::vector<std::string> policy_ids;
  std::vector<std::string> direct_permissions;
  bool system = false;
  bool immutable = false;
  bool archived = false;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const AgentSummary&, const AgentSummary&) = default;

  static constexpr std::string_view json_name = "AgentSummary";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &AgentSummary::id),
        json::field("slug", &AgentSummary::slug),
        json::field("name", &AgentSummary::name),
        json::field("roleId", &AgentSummary::role_id),
        json::field("scope", &AgentSummary::scope),
        json::field("projectId", &AgentSummary::project_id),
        json::field("thinkingLevel", &AgentSummary::thinking_level),
        json::field("policyIds", &AgentSummary::policy_ids),
        json::field("directPermissions", &AgentSummary::direct_permissions),
        json::field("system", &AgentSummary::system),
        json::field("immutable", &AgentSummary::immutable),
        json::field("archived", &AgentSummary::archived),
        json::field("createdAt", &AgentSummary::created_at),
        json::field("updatedAt", &AgentSummary::updated_at),
    };
  }
};

struct AgentUpsertInput {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> system_prompt;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> role_id;
  std::optional<std::string> scope;
  std::optional<std::string> project_id;
  std::optional<std::string> thinking_level;
  std::optional<std::string> compaction_window;
  std::vector<std::string> policy_ids;
  std::vector<std::string> direct_permissions;

  friend bool operator==(const AgentUpsertInput&, const AgentUpsertInput&) = default;

  static constexpr std::string_view json_name = "AgentUpsertInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("name", &AgentUpsertInput::name),
        json::field("description", &AgentUpsertInput::description),
        json::field("systemPrompt", &AgentUpsertInput::system_prompt),
        json::field("provider", &AgentUpsertInput::provider),
        json::field("model", &AgentUpsertInput::model),
        json::field("roleId", &AgentUpsertInput::role_id),
        json::field("scope", &AgentUpsertInput::scope),
        json::field("projectId", &AgentUpsertInput::project_id),
        json::field("thinkingLevel", &AgentUpsertInput::thinking_level),
        json::field("compactionWindow", &AgentUpsertInput::compaction_window),
        json::defaulted("policyIds", &AgentUpsertInput::policy_ids),
        json::defaulted("directPermissions", &AgentUpsertInput::direct_permissions),
    };
  }
};

struct AgentRuntimeState {
  std::string project_id;
  std::string agent_id;
  std::string status;  // "idle", "running" or "waiting"
  std::optional<std::string> main_session_id;
  std::optional<std::string> runtime_cwd;
  std::optional<std::string> current_queue_entry_id;
  std::optional<std::string> last_dispatch_at;
  std::optional<std::string> last_error;
  bool terminal_attached = false;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const AgentRuntimeState&, const AgentRuntimeState&) = default;

  static constexpr std::string_view json_name = "AgentRuntimeState";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("projectId", &AgentRuntimeState::project_id),
        json::field("agentId", &AgentRuntimeState::agent_id),
        json::field("status", &AgentRuntimeState::status),
        json::field("mainSessionId", &AgentRuntimeState::main_session_id),
        json::field("runtimeCwd", &AgentRuntimeState::runtime_cwd),
        json::field("currentQueueEntryId", &AgentRuntimeState::current_queue_entry_id),
        json::field("lastDispatchAt", &AgentRuntimeState::last_dispatch_at),
        json::field("lastError", &AgentRuntimeState::last_error),
        json::field("terminalAttached", &AgentRuntimeState::terminal_attached),
        json::field("createdAt", &AgentRuntimeState::created_at),
        json::field("updatedAt", &AgentRuntimeState::updated_at),
    };
  }
};

// An agent queue entry's life. Open while queued, dispatched or paused_by_user; the end of the run that carried it
// settles it whatever it was. access/agent_queue_writes is the one writer of the rows, one function per arrow (named
// on the left), and it refuses a move not drawn here (agent_queue_entry_arrows below, the same arrows as data). The
// steps that make each move are named on the right.
//
//   new ──insert──► queued                       enqueue_agent_work_for_project
//   queued ──dispatch──► dispatched              the agent queue delivers it to the agent's session
//   dispatched, failed ──redispatch──► dispatched           a lane's work resumed at start-up in its session
//   dispatched ──requeue──► queued               a delivery that never reached its session; start-up reconcile
//   open ──pause──► paused_by_user               pause_task_lane; a blocked task's claims paused
//   paused_by_user ──reactivate──► dispatched    resume_task_lane of an agent lane with its session
//   open ──cancel──► canceled                    the operator's cancel; a re-lane or resume of paused work; a
//                                                blocked task's claims let go
//   any ──settle──► completed, failed            its run ended (or its delivery failed); stop_task_activity
//   queued ──remove──► (no row)                  the operator deletes queued work
//
// The stored texts are the enumerators' names (agent_queue_entry_status_name).
enum class AgentQueueEntryStatus { queued, dispatched, paused_by_user, completed, failed, canceled };

constexpr auto json_enum_names(AgentQueueEntryStatus) {
  return std::array<std::string_view, 6>{"queued", "dispatched", "paused_by_user", "completed", "failed", "canceled"};
}
constexpr std::string_view agent_queue_entry_status_name(AgentQueueEntryStatus status) {
  return status_text(status);
}
std::optional<AgentQueueEntryStatus> agent_queue_entry_status_from_name(std::string_view name);
void to_json(nlohmann::json& out, AgentQueueEntryStatus status);

inline constexpr std::array open_agent_queue_entry_statuses{
    AgentQueueEntryStatus::queued, AgentQueueEntryStatus::dispatched, AgentQueueEntryStatus::paused_by_user};

using AgentQueueEntryArrow = StatusArrow<AgentQueueEntryStatus>;
inline constexpr auto agent_queue_entry_arrows = [] {
  using enum AgentQueueEntryStatus;
  using A = AgentQueueEntryArrow;
  return std::array{A{std::nullopt, queued}, A{queued, dispatched}, A{dispatched, dispatched}, A{failed, dispatched},
                    A{dispatched, queued},
                    // pause
                    A{queued, paused_by_user}, A{dispatched, paused_by_user}, A{paused_by_user, paused_by_user},
                    A{paused_by_user, dispatched},
                    // cancel
                    A{queued, canceled}, A{dispatched, canceled}, A{paused_by_user, canceled},
                    // settle
                    A{queued, completed}, A{dispatched, completed}, A{paused_by_user, completed},
                    A{completed, completed}, A{failed, completed}, A{canceled, completed}, A{queued, failed},
                    A{dispatched, failed}, A{paused_by_user, failed}, A{completed, failed}, A{failed, failed},
                    A{canceled, failed}};
}();

constexpr bool agent_queue_entry_arrow_drawn(std::optional<AgentQueueEntryStatus> from, AgentQueueEntryStatus to) {
  return arrow_drawn(agent_queue_entry_arrows, from, to);
}

struct AgentQueueEntry {
  std::string id;
  std::string project_id;
  std::string agent_id;
  AgentQueueEntryStatus status = AgentQueueEntryStatus::queued;
  std::string source_type;  // "workflow_lane" or "manual"
  std::optional<std::string> source_task_id;
  std::optional<std::string> source_workflow_id;
  std::optional<std::string> source_lane_id;
  std::string delivery_mode;  // "prompt", "follow_up" or "steer"
  std::string title;
  std::string message;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> dispatched_at;
  std::optional<std::string> completed_at;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const AgentQueueEntry&, const AgentQueueEntry&) = default;

  static constexpr std::string_view json_name = "AgentQueueEntry";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &AgentQueueEntry::id),
        json::field("projectId", &AgentQueueEntry::project_id),
        json::field("agentId", &AgentQueueEntry::agent_id),
        json::field("status", &AgentQueueEntry::status),
        json::field("sourceType", &AgentQueueEntry::source_type),
        json::field("sourceTaskId", &AgentQueueEntry::source_task_id),
        json::field("sourceWorkflowId", &AgentQueueEntry::source_workflow_id),
        json::field("sourceLaneId", &AgentQueueEntry::source_lane_id),
        json::field("deliveryMode", &AgentQueueEntry::delivery_mode),
        json::field("title", &AgentQueueEntry::title),
        json::field("message", &AgentQueueEntry::message),
        json::field("sessionId", &AgentQueueEntry::session_id),
        json::field("runId", &AgentQueueEntry::run_id),
        json::field("dispatchedAt", &AgentQueueEntry::dispatched_at),
        json::field("completedAt", &AgentQueueEntry::completed_at),
        json::field("createdAt", &AgentQueueEntry::created_at),
        json::field("updatedAt", &AgentQueueEntry::updated_at),
    };
  }
};

struct AgentQueueEntryInput {
  std::string agent_id;
  std::string source_type;
  std::optional<std::string> source_task_id;
  std::optional<std::string> source_workflow_id;
  std::optional<std::string> source_lane_id;
  std::string delivery_mode;
  std::string title;
  std::string message;

  friend bool operator==(const AgentQueueEntryInput&, const AgentQueueEntryInput&) = default;

  static constexpr std::string_view json_name = "AgentQueueEntryInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("agentId", &AgentQueueEntryInput::agent_id),
        json::field("sourceType", &AgentQueueEntryInput::source_type),
        json::field("sourceTaskId", &AgentQueueEntryInput::source_task_id),
        json::field("sourceWorkflowId", &AgentQueueEntryInput::source_workflow_id),
        json::field("sourceLaneId", &AgentQueueEntryInput::source_lane_id),
        json::field("deliveryMode", &AgentQueueEntryInput::delivery_mode),
        json::field("title", &AgentQueueEntryInput::title),
        json::field("message", &AgentQueueEntryInput::message),
    };
  }
};

// The live figures are the work waiting for the agent and out with it now; `finished_count` is the work it was handed
// that has ended.
struct AgentOperationsSnapshot {
  AgentDefinition agent;
  AgentRuntimeState runtime_state;
  std::int64_t queued_count = 0;
  std::int64_t dispatched_count = 0;
  std::int64_t finished_count = 0;

  friend bool operator==(const AgentOperationsSnapshot&, const AgentOperationsSnapshot&) = default;

  static constexpr std::string_view json_name = "AgentOperationsSnapshot";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("agent", &AgentOperationsSnapshot::agent),
        json::field("runtimeState", &AgentOperationsSnapshot::runtime_state),
        json::field("queuedCount", &AgentOperationsSnapshot::queued_count),
        json::field("dispatchedCount", &AgentOperationsSnapshot::dispatched_count),
        json::field("finishedCount", &AgentOperationsSnapshot::finished_count),
    };
  }
};

struct AgentOperationsDetail {
  AgentDefinition agent;
  AgentRuntimeState runtime_state;
  std::int64_t queued_count = 0;
  std::int64_t dispatched_count = 0;
  std::int64_t finished_count = 0;
  std::vector<AgentQueueEntry> queue_entries;

  friend bool operator==(const AgentOperationsDetail&, const AgentOperationsDetail&) = default;

  static constexpr std::string_view json_name = "AgentOperationsDetail";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("agent", &AgentOperationsDetail::agent),
        json::field("runtimeState", &AgentOperationsDetail::runtime_state),
        json::field("queuedCount", &AgentOperationsDetail::queued_count),
        json::field("dispatchedCount", &AgentOperationsDetail::dispatched_count),
        json::field("finishedCount", &AgentOperationsDetail::finished_count),
        json::field("queueEntries", &AgentOperationsDetail::queue_entries),
    };
  }
};

struct AgentMemoryInfo {
  std::string agent_id;
  std::string slug;
  std::string root_dir;
  std::string agents_path;
  std::string identity_path;
  std::string soul_path;
  std::string memory_path;
  std::string tools_path;
  std::string daily_memory_dir;

  friend bool operator==(const AgentMemoryInfo&, const AgentMemoryInfo&) = default;

  static constexpr std::string_view json_name = "AgentMemoryInfo";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("agentId", &AgentMemoryInfo::agent_id),
        json::field("slug", &AgentMemoryInfo::slug),
        json::field("rootDir", &AgentMemoryInfo::root_dir),
        json::field("agentsPath", &AgentMemoryInfo::agents_path),
        json::field("identityPath", &AgentMemoryInfo::identity_path),
        json::field("soulPath", &AgentMemoryInfo::soul_path),
        json::field("memoryPath", &AgentMemoryInfo::memory_path),
        json::field("toolsPath", &AgentMemoryInfo::tools_path),
        json::field("dailyMemoryDir", &AgentMemoryInfo::daily_memory_dir),
    };
  }
};

// ---- roles --------------------------------------------------------------------------------------

struct RoleDefinition {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> system_prompt;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::string thinking_level;
  std::int64_t capacity = 0;
  std::optional<std::string> compaction_window;
  std::vector<std::string> policy_ids;
  std::vector<std::string> direct_permissions;
  bool archived = false;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const RoleDefinition&, const RoleDefinition&) = default;

  static constexpr std::string_view json_name = "RoleDefinition";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &RoleDefinition::id),
        json::field("slug", &RoleDefinition::slug),
        json::field("name", &RoleDefinition::name),
        json::field("description", &RoleDefinition::description),
        json::field("systemPrompt", &RoleDefinition::system_prompt),
        json::field("provider", &RoleDefinition::provider),
        json::field("model", &RoleDefinition::model),
        json::field("thinkingLevel", &RoleDefinition::thinking_level),
        json::field("capacity", &RoleDefinition::capacity),
        json::field("compactionWindow", &RoleDefinition::compaction_window),
        json::field("policyIds", &RoleDefinition::policy_ids),
        json::field("directPermissions", &RoleDefinition::direct_permissions),
        json::field("archived", &RoleDefinition::archived),
        json::field("createdAt", &RoleDefinition::created_at),
        json::field("updatedAt", &RoleDefinition::updated_at),
    };
  }
};

struct RoleSummary {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::string thinking_level;
  std::int64_t capacity = 0;
  std::vector<std::string> policy_ids;
  std::vector<std::string> direct_permissions;
  bool archived = false;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const RoleSummary&, const RoleSummary&) = default;

  static constexpr std::string_view json_name = "RoleSummary";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &RoleSummary::id),
        json::field("slug", &RoleSummary::slug),
        json::field("name", &RoleSummary::name),
        json::field("description", &RoleSummary::description),
        json::field("provider", &RoleSummary::provider),
        json::field("model", &RoleSummary::model),
        json::field("thinkingLevel", &RoleSummary::thinking_level),
        json::field("capacity", &RoleSummary::capacity),
        json::field("policyIds", &RoleSummary::policy_ids),
        json::field("directPermissions", &RoleSummary::direct_permissions),
        json::field("archived", &RoleSummary::archived),
        json::field("createdAt", &RoleSummary::created_at),
        json::field("updatedAt", &RoleSummary::updated_at),
    };
  }
};

struct RoleUpsertInput {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> system_prompt;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> thinking_level;
  std::int64_t capacity = 0;
  std::optional<std::string> compaction_window;
  std::vector<std::string> policy_ids;
  std::vector<std::string> direct_permissions;

  friend bool operator==(const RoleUpsertInput&, const RoleUpsertInput&) = default;

  static constexpr std::string_view json_name = "RoleUpsertInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("name", &RoleUpsertInput::name),
        json::field("description", &RoleUpsertInput::description),
        json::field("systemPrompt", &RoleUpsertInput::system_prompt),
        json::field("provider", &RoleUpsertInput::provider),
        json::field("model", &RoleUpsertInput::model),
        json::field("thinkingLevel", &RoleUpsertInput::thinking_level),
        json::field("capacity", &RoleUpsertInput::capacity),
        json::field("compactionWindow", &RoleUpsertInput::compaction_window),
        json::defaulted("policyIds", &RoleUpsertInput::policy_ids),
        json::defaulted("directPermissions", &RoleUpsertInput::direct_permissions),
    };
  }
};

// A role instance's life. An instance is made for one piece of its role's work: open while idle, running or waiting,
// closed once completed, failed or canceled, and no arrow leads from a closed instance back to an open status.
// access/role_instance_writes is the one writer of the rows, one function per arrow (named on the left), and it
// refuses a move not drawn here (role_instance_arrows below, the same arrows as data). The steps that make each move
// are named on the right.
//
//   new ──insert──► any status               create_role_instance (dispatch_role_queue makes an idle one)
//   idle ──claim──► running                  dispatch_role_queue: it holds its queue entry now
//   idle ──fail_provisioning──► failed       its claim could not be recorded
//   running ──fail_provisioning──► failed    its session or folder could not be made; the entry goes back
//   open ──wait──► waiting                   its lane waits on the user (complete_lane, a whip's hold); a pause; a
//                                            blocked task's claims paused
//   open ──resume──► running                 resume_task_lane; a whip prompts its session again
//   open ──finish──► idle, failed            the run of its session ended with no open lane (failed on an error)
//   open ──cancel──► canceled                a role reset, a re-lane, stop_task_activity, a blocked task's claims
//                                            let go
//   any ──release──► completed, failed, canceled         release_role_instance (the operator's, or its lane's close)
//   any ──dispose──► completed               dispose_role_instance, of an instance without work
//
// The stored texts are the enumerators' names (role_instance_status_name).
enum class RoleInstanceStatus { idle, running, waiting, completed, failed, canceled };

constexpr auto json_enum_names(RoleInstanceStatus) {
  return std::array<std::string_view, 6>{"idle", "running", "waiting", "completed", "failed", "canceled"};
}
constexpr std::string_view role_instance_status_name(RoleInstanceStatus status) {
  return status_text(status);
}
std::optional<RoleInstanceStatus> role_instance_status_from_name(std::string_view name);
void to_json(nlohmann::json& out, RoleInstanceStatus status);

inline constexpr std::array open_role_instance_statuses{RoleInstanceStatus::idle, RoleInstanceStatus::running,
                                                        RoleInstanceStatus::waiting};
inline constexpr std::array closed_role_instance_statuses{RoleInstanceStatus::completed, RoleInstanceStatus::failed,
                                                          RoleInstanceStatus::canceled};

using RoleInstanceArrow = StatusArrow<RoleInstanceStatus>;
inline constexpr auto role_instance_arrows = [] {
  using enum RoleInstanceStatus;
  using A = RoleInstanceArrow;
  return std::array{// insert
                    A{std::nullopt, idle}, A{std::nullopt, running}, A{std::nullopt, waiting},
                    A{std::nullopt, completed}, A{std::nullopt, failed}, A{std::nullopt, canceled},
                    // claim, resume
                    A{idle, running}, A{running, running}, A{waiting, running},
                    // wait
                    A{idle, waiting}, A{running, waiting}, A{waiting, waiting},
                    // finish
                    A{idle, idle}, A{running, idle}, A{waiting, idle},
                    // release, dispose, cancel, fail_provisioning and a finish in error
                    A{idle, completed}, A{running, completed}, A{waiting, completed}, A{completed, completed},
                    A{failed, completed}, A{canceled, completed}, A{idle, failed}, A{running, failed},
                    A{waiting, failed}, A{completed, failed}, A{failed, failed}, A{canceled, failed}, A{idle, canceled},
                    A{running, canceled}, A{waiting, canceled}, A{completed, canceled}, A{failed, canceled},
                    A{canceled, canceled}};
}();

constexpr bool role_instance_arrow_drawn(std::optional<RoleInstanceStatus> from, RoleInstanceStatus to) {
  return arrow_drawn(role_instance_arrows, from, to);
}

struct RoleInstance {
  std::string id;
  std::string role_id;
  std::string display_name;
  RoleInstanceStatus status = RoleInstanceStatus::idle;
  std::optional<std::string> current_queue_entry_id;
  std::optional<std::string> session_id;
  std::optional<std::string> worktree_path;
  std::optional<std::string> last_heartbeat_at;
  std::optional<std::string> last_error;
  std::string created_at;
  std::string updated_at;
  // The stored status as it stands when it names no instance status (written by hand or by another build): the
  // instance reads as canceled, so that the role's view still shows and the instance can be disposed of. None
  // otherwise.
  std::optional<std::string> unknown_status;

  friend bool operator==(const RoleInstance&, const RoleInstance&) = default;

  static constexpr std::string_view json_name = "RoleInstance";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &RoleInstance::id),
        json::field("roleId", &RoleInstance::role_id),
        json::field("displayName", &RoleInstance::display_name),
        json::field("status", &RoleInstance::status),
        json::field("currentQueueEntryId", &RoleInstance::current_queue_entry_id),
        json::field("sessionId", &RoleInstance::session_id),
        json::field("worktreePath", &RoleInstance::worktree_path),
        json::field("lastHeartbeatAt", &RoleInstance::last_heartbeat_at),
        json::field("lastError", &RoleInstance::last_error),
        json::field("createdAt", &RoleInstance::created_at),
        json::field("updatedAt", &RoleInstance::updated_at),
        json::defaulted("unknownStatus", &RoleInstance::unknown_status).omit_when_none(),
    };
  }
};

// A role queue entry's life. Open while queued, assigned (an instance holds it) or paused_by_user; closed once
// completed or canceled ("failed" is read, never written), and a closed entry is never reopened or rewritten.
// access/role_queue_writes is the one writer of the rows, one function per arrow (named on the left), and it refuses a
// move not drawn here (role_queue_entry_arrows below, the same arrows as data). The steps that make each move are
// named on the right.
//
//   new ──insert──► queued                   enqueue_role_work
//   queued ──claim──► assigned               dispatch_role_queue: a new instance holds it
//   open ──requeue──► queued                 a claim its instance could not take; a role reset
//   open ──pause──► paused_by_user           pause_task_lane; a blocked task's claims paused
//   open ──restore──► queued, assigned       resume_task_lane: back to the queue or to the instance that holds it
//   open ──close──► completed, canceled      the run of its instance ended; release_role_instance
//   open ──cancel──► canceled                a duplicate of the lane's work; a source no longer valid; a re-lane;
//                                            stop_task_activity; a blocked task's claims let go
//   queued ──remove──► (no row)              the operator deletes queued work
//
// The stored texts are the enumerators' names (role_queue_entry_status_name).
enum class RoleQueueEntryStatus { queued, assigned, paused_by_user, completed, failed, canceled };

constexpr auto json_enum_names(RoleQueueEntryStatus) {
  return std::array<std::string_view, 6>{"queued", "assigned", "paused_by_user", "completed", "failed", "canceled"};
}
constexpr std::string_view role_queue_entry_status_name(RoleQueueEntryStatus status) {
  return status_text(status);
}
std::optional<RoleQueueEntryStatus> role_queue_entry_status_from_name(std::string_view name);
void to_json(nlohmann::json& out, RoleQueueEntryStatus status);

inline constexpr std::array open_role_queue_entry_statuses{RoleQueueEntryStatus::queued, RoleQueueEntryStatus::assigned,
                                                           RoleQueueEntryStatus::paused_by_user};

using RoleQueueEntryArrow = StatusArrow<RoleQueueEntryStatus>;
inline constexpr auto role_queue_entry_arrows = [] {
  using enum RoleQueueEntryStatus;
  using A = RoleQueueEntryArrow;
  return std::array{A{std::nullopt, queued}, A{queued, assigned},
                    // requeue, restore
                    A{queued, queued}, A{assigned, queued}, A{paused_by_user, queued}, A{assigned, assigned},
                    A{paused_by_user, assigned},
                    // pause
                    A{queued, paused_by_user}, A{assigned, paused_by_user}, A{paused_by_user, paused_by_user},
                    // close, cancel
                    A{queued, completed}, A{assigned, completed}, A{paused_by_user, completed}, A{queued, canceled},
                    A{assigned, canceled}, A{paused_by_user, canceled}};
}();

constexpr bool role_queue_entry_arrow_drawn(std::optional<RoleQueueEntryStatus> from, RoleQueueEntryStatus to) {
  return arrow_drawn(role_queue_entry_arrows, from, to);
}

struct RoleQueueEntry {
  std::string id;
  std::string role_id;
  RoleQueueEntryStatus status = RoleQueueEntryStatus::queued;
  std::string source_type;  // "manual" or "workflow_lane"
  std::optional<std::string> source_task_id;
  std::optional<std::string> source_workflow_id;
  std::optional<std::string> source_lane_id;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> entry_prompt;
  std::optional<std::string> assigned_instance_id;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  // The stored status as it stands when it names no entry status: the entry reads as canceled, so that the role's
  // view still shows and the entry can be deleted. None otherwise.
  std::optional<std::string> unknown_status;

  friend bool operator==(const RoleQueueEntry&, const RoleQueueEntry&) = default;

  static constexpr std::string_view json_name = "RoleQueueEntry";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &RoleQueueEntry::id),
        json::field("roleId", &RoleQueueEntry::role_id),
        json::field("status", &RoleQueueEntry::status),
        json::field("sourceType", &RoleQueueEntry::source_type),
        json::field("sourceTaskId", &RoleQueueEntry::source_task_id),
        json::field("sourceWorkflowId", &RoleQueueEntry::source_workflow_id),
        json::field("sourceLaneId", &RoleQueueEntry::source_lane_id),
        json::field("title", &RoleQueueEntry::title),
        json::field("summary", &RoleQueueEntry::summary),
        json::field("entryPrompt", &RoleQueueEntry::entry_prompt),
        json::field("assignedInstanceId", &RoleQueueEntry::assigned_instance_id),
        json::field("createdAt", &RoleQueueEntry::created_at),
        json::field("updatedAt", &RoleQueueEntry::updated_at),
        json::field("startedAt", &RoleQueueEntry::started_at),
        json::field("completedAt", &RoleQueueEntry::completed_at),
        json::defaulted("unknownStatus", &RoleQueueEntry::unknown_status).omit_when_none(),
    };
  }
};

struct RoleQueueEntryInput {
  std::string role_id;
  std::string source_type;
  std::optional<std::string> source_task_id;
  std::optional<std::string> source_workflow_id;
  std::optional<std::string> source_lane_id;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> entry_prompt;

  friend bool operator==(const RoleQueueEntryInput&, const RoleQueueEntryInput&) = default;

  static constexpr std::string_view json_name = "RoleQueueEntryInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("roleId", &RoleQueueEntryInput::role_id),
        json::field("sourceType", &RoleQueueEntryInput::source_type),
        json::field("sourceTaskId", &RoleQueueEntryInput::source_task_id),
        json::field("sourceWorkflowId", &RoleQueueEntryInput::source_workflow_id),
        json::field("sourceLaneId", &RoleQueueEntryInput::source_lane_id),
        json::field("title", &RoleQueueEntryInput::title),
        json::field("summary", &RoleQueueEntryInput::summary),
        json::field("entryPrompt", &RoleQueueEntryInput::entry_prompt),
    };
  }
};

struct RoleOperationsSnapshot {
  RoleSummary role;
  std::int64_t queued_count = 0;
  std::int64_t assigned_count = 0;
  std::int64_t active_instance_count = 0;
  std::int64_t idle_instance_count = 0;
  std::optional<std::string> latest_error;

  friend bool operator==(const RoleOperationsSnapshot&, const RoleOperationsSnapshot&) = default;

  static constexpr std::string_view json_name = "RoleOperationsSnapshot";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("role", &RoleOperationsSnapshot::role),
        json::field("queuedCount", &RoleOperationsSnapshot::queued_count),
        json::field("assignedCount", &RoleOperationsSnapshot::assigned_count),
        json::field("activeInstanceCount", &RoleOperationsSnapshot::active_instance_count),
        json::field("idleInstanceCount", &RoleOperationsSnapshot::idle_instance_count),
        json::field("latestError", &RoleOperationsSnapshot::latest_error),
    };
  }
};

struct RoleOperationsDetail {
  RoleDefinition role;
  std::int64_t queued_count = 0;
  std::int64_t assigned_count = 0;
  std::int64_t active_instance_count = 0;
  std::int64_t idle_instance_count = 0;
  std::vector<RoleQueueEntry> queue_entries;
  std::vector<RoleInstance> instances;

  friend bool operator==(const RoleOperationsDetail&, const RoleOperationsDetail&) = default;

  static constexpr std::string_view json_name = "RoleOperationsDetail";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("role", &RoleOperationsDetail::role),
        json::field("queuedCount", &RoleOperationsDetail::queued_count),
        json::field("assignedCount", &RoleOperationsDetail::assigned_count),
        json::field("activeInstanceCount", &RoleOperationsDetail::active_instance_count),
        json::field("idleInstanceCount", &RoleOperationsDetail::idle_instance_count),
        json::field("queueEntries", &RoleOperationsDetail::queue_entries),
        json::field("instances", &RoleOperationsDetail::instances),
    };
  }
};

// ---- policies and tools -------------------------------------------------------------------------

struct PolicyDefinition {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> permissions;
  bool system = false;
  bool immutable = false;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const PolicyDefinition&, const PolicyDefinition&) = default;

  static constexpr std::string_view json_name = "PolicyDefinition";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &PolicyDefinition::id),
        json::field("slug", &PolicyDefinition::slug),
        json::field("name", &PolicyDefinition::name),
        json::field("description", &PolicyDefinition::description),
        json::field("permissions", &PolicyDefinition::permissions),
        json::field("system", &PolicyDefinition::system),
        json::field("immutable", &PolicyDefinition::immutable),
        json::field("createdAt", &PolicyDefinition::created_at),
        json::field("updatedAt", &PolicyDefinition::updated_at),
    };
  }
};

struct PolicySummary {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  bool system = false;
  bool immutable = false;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const PolicySummary&, const PolicySummary&) = default;

  static constexpr std::string_view json_name = "PolicySummary";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &PolicySummary::id),
        json::field("slug", &PolicySummary::slug),
        json::field("name", &PolicySummary::name),
        json::field("description", &PolicySummary::description),
        json::field("system", &PolicySummary::system),
        json::field("immutable", &PolicySummary::immutable),
        json::field("createdAt", &PolicySummary::created_at),
        json::field("updatedAt", &PolicySummary::updated_at),
    };
  }
};

struct TessellarToolDefinition {
  std::string name;
  std::string description;
  std::string required_permission;

  friend bool operator==(const TessellarToolDefinition&, const TessellarToolDefinition&) = default;

  static constexpr std::string_view json_name = "TessellarToolDefinition";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("name", &TessellarToolDefinition::name),
        json::field("description", &TessellarToolDefinition::description),
        json::field("requiredPermission", &TessellarToolDefinition::required_permission),
    };
  }
};

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::AuthorizationContext);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ResolvedPermissions);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::AgentDefinition);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::AgentSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::AgentUpsertInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::AgentRuntimeState);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::AgentQueueEntry);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::AgentQueueEntryInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::AgentOperationsSnapshot);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::AgentOperationsDetail);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::AgentMemoryInfo);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RoleDefinition);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RoleSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RoleUpsertInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RoleInstance);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RoleQueueEntry);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RoleQueueEntryInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RoleOperationsSnapshot);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RoleOperationsDetail);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PolicyDefinition);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PolicySummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TessellarToolDefinition);
