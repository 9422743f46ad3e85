/*
 * Turns lane assignment statuses into SQL fragments for other code to place in its queries. The
 * fixed lists are built through `list` on first use and returned by reference from then on, while
 * `rank` and `preferred` build fresh text on each call. `preferred` takes MIN over the numbers
 * that `rank` hands out and maps the smallest one back to its status.
 */
#include "core/lane_status_sql.hpp"

#include <fmt/format.h>

#include "core/status_sql.hpp"

namespace tessellar::core::lane_status_sql {

std::string list(std::span<const records::LaneAssignmentStatus> statuses) {
  return status_sql::list(statuses);
}

// The lists are never destroyed: queries run on threads that outlive the statics' destructors at exit.
const std::string& open_list() {
  static const auto* text = new std::string(list(records::open_lane_assignment_statuses));
  return *text;
}

const std::string& working_list() {
  static const auto* text = new std::string(list(records::working_lane_assignment_statuses));
  return *text;
}

const std::string& waiting_list() {
  static const auto* text = new std::string(list(records::waiting_lane_assignment_statuses));
  return *text;
}

std::string rank(std::string_view column, std::span<const records::LaneAssignmentStatus> order) {
  std::string out = fmt::format("CASE {}", column);
  for (std::size_t i = 0; i < order.size(); ++i)
    fmt::format_to(std::back_inserter(out), " WHEN {} THEN {}", status_sql::quoted(order[i]), i);
  fmt::format_to(std::back_inserter(out), " ELSE {} END", order.size());
  return out;
}

std::string preferred(std::string_view column, std::span<const records::LaneAssignmentStatus> order) {
  std::string out = fmt::format("CASE MIN({})", rank(column, order));
  for (std::size_t i = 0; i < order.size(); ++i)
    fmt::format_to(std::back_inserter(out), " WHEN {} THEN {}", i, status_sql::quoted(order[i]));
  // Without an ELSE, a group holding only unlisted statuses gives NULL: its MIN is order.size(),
  // one past the last WHEN.
  out += " END";
  return out;
}

}  // namespace tessellar::core::lane_status_sql
