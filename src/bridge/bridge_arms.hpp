#pragma once
// The shapes most bridge commands share, so that a family lists its commands rather than their steps.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "access/command_authorization.hpp"
#include "bridge/bridge_dispatch.hpp"
#include "bridge/bridge_paging.hpp"
#include "core/database.hpp"
#include "core/failure.hpp"
#include "tasks/assignment_reads.hpp"

namespace tessellar::bridge {

// A refusal is audited with the calling session as its object.
inline core::Outcome<void> check_permission(const BridgeCall& call, std::string_view permission) {
  auto allowed = call.permissions ? access::require_resolved_permission(call.actor, *call.permissions, permission)
                                  : access::require_permission(call.db, call.acting(), permission);
  if (!allowed) audit_bridge_refusal(call, permission, "session:" + call.session_id.value_or(""));
  return allowed;
}

// The task's open assignment (of its current lane with `current`, else its queued or active one), none when it has
// none; one the bound actor does not work (the user works every one) is refused, audited on the task.
inline core::Outcome<std::optional<records::TaskLaneAssignment>> own_lane_assignment(const BridgeCall& call,
                                                                                     std::string_view task_id,
                                                                                     bool current) {
  auto open = TESSELLAR_TRY(current ? tasks::assignment_reads::get_current_lane_assignment(call.db, task_id)
                                    : tasks::assignment_reads::get_active_lane_assignment(call.db, task_id));
  if (open) {
    if (auto allowed = tasks::assignment_reads::validate_assignment_authorization(*open, call.acting()); !allowed)
      return refuse_bridge_call(call, fmt::format("task:{}", task_id), std::move(allowed.error()));
  }
  return open;
}

// The record under the payload's `input` (null when absent, which fails); "Unable to parse {} input: {}".
template <class T>
core::Outcome<T> input_record(const BridgeCall& call, std::string_view words,
                              InputFallback fallback = InputFallback::null) {
  auto read = json::read_payload<T>(record_input(call.payload, fallback));
  if (!read)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unable to parse {} input: {}", words, read.error().message));
  return std::move(*read);
}

// A service outcome as the command's answer.
template <class Outcome>
BridgeResult answer(Outcome outcome, std::string_view words) {
  auto value = TESSELLAR_TRY(std::move(outcome));
  return to_result(value, words);
}

// The row, marked as one that only reads.
inline BridgeCommand reading_only(BridgeCommand row) {
  row.reads_only = true;
  return row;
}

// Reads the required text `key`, checks the permission, and answers what `read(call, id)` gives as one record.
template <class Read>
BridgeCommand id_read_command(std::string_view name, std::string_view key, std::string_view permission,
                              std::string_view words, Read read) {
  return {name, [key, permission, words, read](const BridgeCall& call) -> BridgeResult {
            const auto id = TESSELLAR_TRY(require_string(call.payload, key));
            TESSELLAR_TRY(check_permission(call, permission));
            auto value = TESSELLAR_TRY(read(call, id));
            return to_result(value, words);
          }};
}

// Reads the paging, checks the permission, and answers one page of what `list(call)` gives.
template <class List>
BridgeCommand paged_list_command(std::string_view name, std::string_view permission, std::string_view words,
                                 List list) {
  return {name, [permission, words, list](const BridgeCall& call) -> BridgeResult {
            const auto paging = normalize_tool_pagination(call.payload);
            TESSELLAR_TRY(check_permission(call, permission));
            auto items = TESSELLAR_TRY(list(call));
            return paged_result(items, paging, words);
          }};
}

// A whole list as the answer (records are written one by one: only the records themselves have writers).
template <class Item, class E>
BridgeResult list_answer(std::expected<std::vector<Item>, E> items, std::string_view words) {
  const auto listed = TESSELLAR_TRY(std::move(items));
  try {
    std::vector<json::JsonValue> values;
    values.reserve(listed.size());
    for (const auto& item : listed) values.push_back(json::to_value(item));
    return json_list(values);
  } catch (const std::exception& error) {
    return core::failure(serialize_failure(words, error.what()));
  }
}

// Reads the required texts `keys` in order, checks the permission, and answers what `run(call, values)` gives.
template <std::size_t N, class Run>
BridgeCommand keyed_command(std::string_view name, std::array<std::string_view, N> keys, std::string_view permission,
                            std::string_view words, Run run) {
  return {name, [keys, permission, words, run](const BridgeCall& call) -> BridgeResult {
            std::array<std::string, N> values;
            for (std::size_t i = 0; i < N; ++i) values[i] = TESSELLAR_TRY(require_string(call.payload, keys[i]));
            TESSELLAR_TRY(check_permission(call, permission));
            return answer(run(call, values), words);
          }};
}

// `body` on a connection of its own: the services that write in a transaction get one no other call holds.
template <class Body>
auto on_fresh_connection(Body body) -> decltype(body(std::declval<core::sqlite::Connection&>())) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return body(db);
}

// A change that stands with the steps after it that failed: the answer is the change, and the failures ride along
// under `followOnWarnings`, so the caller never retries work already done.
template <class T>
BridgeResult answer_with_follow_ons(const T& value, const std::vector<std::string>& failures, std::string_view words) {
  auto result = to_result(value, words);
  if (!result || failures.empty()) return result;
  return with_follow_on_failures(std::move(*result), failures);
}

}  // namespace tessellar::bridge
