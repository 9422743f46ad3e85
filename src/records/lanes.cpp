/*
 * Converts lane assignment statuses to and from their stored texts and answers questions of
 * membership and rank. All of it rests on positions in the arrays of the header, so reordering one
 * of those arrays changes results here.
 */
#include "records/lanes.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace tessellar::records {

namespace {

template <std::size_t N>
std::size_t position_of(const std::array<LaneAssignmentStatus, N>& statuses, LaneAssignmentStatus status) {
  // A status that is not listed yields N, the array's size, which both callers below rely on.
  return static_cast<std::size_t>(std::ranges::find(statuses, status) - statuses.begin());
}

}  // namespace

void to_json(nlohmann::json& out, LaneAssignmentStatus status) {
  out = lane_assignment_status_name(status);
}

std::optional<LaneAssignmentStatus> lane_assignment_status_from_name(std::string_view name) {
  constexpr auto names = json_enum_names(LaneAssignmentStatus{});
  const auto found = std::ranges::find(names, name);
  if (found == names.end()) return std::nullopt;
  // The index is the enumerator's value because the names follow declaration order: "active" is
  // found at 1 and becomes active.
  return static_cast<LaneAssignmentStatus>(found - names.begin());
}

bool is_open_lane_assignment_status(LaneAssignmentStatus status) {
  return position_of(open_lane_assignment_statuses, status) < open_lane_assignment_statuses.size();
}

int lane_assignment_status_rank(LaneAssignmentStatus status) {
  // active ranks 0 and queued 4; completed, failed and canceled all share 5.
  return static_cast<int>(position_of(lane_assignment_preference, status));
}

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD(tessellar::records::TaskLaneAssignment);
TESSELLAR_JSON_RECORD(tessellar::records::TaskLaneRun);
TESSELLAR_JSON_RECORD(tessellar::records::TaskLaneSummary);
