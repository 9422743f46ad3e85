#pragma once
// The shapes most bridge commands share, so that a family lists its commands rather than their steps.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "access/command_authorization.hpp"
#include "bridge/bridge_dispatch.hpp"
#include "bridge/bridge_paging.hpp"

namespace tessellar::bridge {

inline std::expected<void, std::string> check_permission(const BridgeCall& call, std::string_view permission) {
  return access::require_permission(call.db, call.acting(), permission);
}

// The record under the payload's `input` (null when absent, which fails); "Unable to parse {} input: {}".
template <class T>
std::expected<T, std::string> input_record(const BridgeCall& call, std::string_view words,
                                           InputFallback fallback = InputFallback::null) {
  auto read = json::read_payload<T>(record_input(call.payload, fallback));
  if (!read) return std::unexpected(fmt::format("Unable to parse {} input: {}", words, read.error().message));
  return std::move(*read);
}

// A service outcome as the command's answer.
template <class Outcome>
BridgeResult answer(Outcome outcome, std::string_view words) {
  if (!outcome) return std::unexpected(outcome.error());
  return to_result(*outcome, words);
}

// Reads the required text `key`, checks the permission, and answers what `read(call, id)` gives as one record.
template <class Read>
BridgeCommand id_read_command(std::string_view name, std::string_view key, std::string_view permission,
                              std::string_view words, Read read) {
  return {name, [key, permission, words, read](const BridgeCall& call) -> BridgeResult {
            auto id = require_string(call.payload, key);
            if (!id) return std::unexpected(id.error());
            if (auto allowed = check_permission(call, permission); !allowed) return std::unexpected(allowed.error());
            auto value = read(call, *id);
            if (!value) return std::unexpected(value.error());
            return to_result(*value, words);
          }};
}

// Reads the paging, checks the permission, and answers one page of what `list(call)` gives.
template <class List>
BridgeCommand paged_list_command(std::string_view name, std::string_view permission, std::string_view words, List list) {
  return {name, [permission, words, list](const BridgeCall& call) -> BridgeResult {
            const auto paging = normalize_tool_pagination(call.payload);
            if (auto allowed = check_permission(call, permission); !allowed) return std::unexpected(allowed.error());
            auto items = list(call);
            if (!items) return std::unexpected(items.error());
            return paged_result(*items, paging, words);
          }};
}

}  // namespace tessellar::bridge
