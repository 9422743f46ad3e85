#pragma once
// Statuses as SQL text, made from an enumeration's one list of stored names so that every query agrees with the
// code that reads the rows back.
#include <cstddef>
#include <iterator>
#include <span>
#include <string>

#include <fmt/format.h>

#include "json/fields.hpp"

namespace tessellar::core::status_sql {

// "'ready'": the stored text of one status as an SQL string.
template <json::NamedEnum E>
std::string quoted(E status) {
  return fmt::format("'{}'", json_enum_names(status)[static_cast<std::size_t>(status)]);
}

// "('queued', 'active', ...)" for `status IN {}`.
template <json::NamedEnum E>
std::string list(std::span<const E> statuses) {
  std::string out = "(";
  for (const auto status : statuses) {
    if (out.size() > 1) out += ", ";
    out += quoted(status);
  }
  out += ')';
  return out;
}

}  // namespace tessellar::core::status_sql
