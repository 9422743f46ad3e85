#pragma once
// Statuses as SQL text, made from an enumeration's one list of stored names so that every query agrees with the
// code that reads the rows back.
#include <cstddef>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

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

// "(+a.status = 'queued' OR +a.status = 'active')": the test `a.status IN (...)` makes, as comparisons. SQLite builds a
// list of constants into a temporary b-tree each time its statement runs, and the pages of every such b-tree come from
// its process-wide page allocator under one lock: a read of one task built several, and concurrent reads queued on
// that lock. The `+` keeps the planner from making the comparisons a list again.
template <class Statuses>
std::string among(std::string_view column, const Statuses& statuses) {
  if (statuses.empty()) return "(0)";
  std::string out = "(";
  for (const auto status : statuses) {
    if (out.size() > 1) out += " OR ";
    fmt::format_to(std::back_inserter(out), "+{} = {}", column, quoted(status));
  }
  out += ')';
  return out;
}

}  // namespace tessellar::core::status_sql
