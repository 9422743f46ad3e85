#pragma once
// Small text helpers the remote API's files share.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tessellar::remote::text {

// Compact JSON; invalid UTF-8 from a client is replaced, never thrown on.
inline std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

using core::ascii_lower;
using core::equals_ignoring_case;

inline std::string_view trim_space(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace tessellar::remote::text
