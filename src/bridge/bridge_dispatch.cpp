#include "bridge/bridge_dispatch.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/agents.hpp"
#include "bridge/bridge_paging.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/app_state.hpp"
#include "core/text.hpp"
#include "lanes/assignment_runtime.hpp"
#include "records/lanes.hpp"
#include "sessions/session_ownership.hpp"
#include "tasks/task_lookup.hpp"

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

// The tasks a payload names: its task fields and the ids of a bulk call.
std::vector<std::string> named_task_ids(const json::JsonValue& payload) {
  std::vector<std::string> ids;
  for (std::string_view key : {"taskId", "parentTaskId", "blockerTaskId", "blockedTaskId"})
    if (const auto* value = member(payload, key); value && value->is_string()) ids.push_back(value->get<std::string>());
  if (const auto* many = member(payload, "taskIds"); many && many->is_array())
    for (const auto& id : *many)
      if (id.is_string()) ids.push_back(id.get<std::string>());
  return ids;
}

// An agent of one project acts on that project's tasks only, whatever the command. An agent or a task that cannot
// be read is left to the command, which answers for it.
std::expected<void, std::string> require_tasks_in_agent_project(const BridgeCall& call) {
  if (call.actor.actor_type != "agent") return {};
  const auto task_ids = named_task_ids(call.payload);
  if (task_ids.empty() || !access::get_agent(call.db, call.actor.actor_id)) return {};
  for (const auto& task_id : task_ids) {
    auto project = tasks::task_project_id(call.db, task_id);
    if (!project) continue;
    if (auto allowed = access::require_agent_in_project(call.db, *project, call.actor.actor_id); !allowed) {
      audit_bridge_refusal(call, std::nullopt, "task:" + task_id);
      return std::unexpected(allowed.error());
    }
  }
  return {};
}

}  // namespace

void audit_bridge_refusal(const BridgeCall& call, std::optional<std::string_view> permission,
                          std::string_view object) {
  if (const auto* app = call.bridge.clone_app_handle())
    app->state().log_authorized_action("auth.audit", fmt::format("bridge.invoke.{}", call.command), call.actor,
                                       permission, object, "denied");
}

std::span<const BridgeCommand> bridge_commands() {
  static const std::vector<BridgeCommand> table = [] {
    std::vector<BridgeCommand> all;
    for (auto family : {task_reading_commands, task_editing_commands, comment_mail_commands, lane_control_commands,
                        session_commands, tool_commands, note_commands, policy_commands,
                        secret_commands, workflow_commands, agent_role_commands,
                        project_commands}) {
      auto rows = family();
      all.insert(all.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    return all;
  }();
  return table;
}

BridgeResult invoke_bridge_command(ToolBridgeConfig& bridge, const core::sqlite::Connection& db,
                                   std::string_view command, const records::AuthorizationContext& actor,
                                   const std::optional<std::string>& session_id, json::JsonValue payload) {
  static const std::map<std::string_view, const BridgeCommand*, std::less<>> by_name = [] {
    std::map<std::string_view, const BridgeCommand*, std::less<>> index;
    for (const auto& row : bridge_commands()) index.emplace(row.name, &row);
    return index;
  }();
  auto it = by_name.find(command);
  if (it == by_name.end()) return std::unexpected(fmt::format("Unsupported Tessellar bridge command: {}", command));
  const BridgeCall call{bridge, db, actor, session_id, payload, it->first};
  if (auto within = require_tasks_in_agent_project(call); !within) return std::unexpected(within.error());
  return it->second->run(call);
}

std::expected<std::string, std::string> require_string(const json::JsonValue& payload, std::string_view key) {
  const auto* value = member(payload, key);
  if (!value || !value->is_string()) return std::unexpected(fmt::format("Missing required string field: {}", key));
  return value->get<std::string>();
}

std::expected<bool, std::string> require_bool(const json::JsonValue& payload, std::string_view key) {
  const auto* value = member(payload, key);
  if (!value || !value->is_boolean()) return std::unexpected(fmt::format("Missing required boolean field: {}", key));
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

std::expected<WorkerTaskContext, std::string> resolve_active_worker_task_context(
    const core::sqlite::Connection& db, const records::AuthorizationContext& actor,
    const std::optional<std::string>& session_id) {
  const std::optional<records::AuthorizationContext> acting = actor;
  auto owned_open_assignment = [&](std::string_view session) -> std::expected<std::optional<WorkerTaskContext>, std::string> {
    auto open = sessions::load_session_open_assignment(db, session);
    if (!open) return std::unexpected(open.error());
    if (!*open || !lanes::assignment_owned_by_worker_authorization(**open, acting)) return std::nullopt;
    return WorkerTaskContext{(*open)->task_id, (*open)->lane_id};
  };
  if (session_id) {
    auto found = owned_open_assignment(*session_id);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
  }
  auto worker_session = sessions::load_worker_session_from_authorization(db, actor);
  if (!worker_session) return std::unexpected(worker_session.error());
  if (*worker_session) {
    auto found = owned_open_assignment(**worker_session);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
  }
  if (actor.actor_type == "agent") return std::unexpected(std::string("This agent does not have an active task assignment."));
  if (actor.actor_type == "role_instance") {
    return std::unexpected(std::string("This role instance does not have an active task assignment."));
  }
  return std::unexpected(std::string("Only active agent and role sessions can infer the current task todo context."));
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
