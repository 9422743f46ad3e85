#include "records/lanes.hpp"

#include <algorithm>

#include "json/record.hpp"

namespace tessellar::records {

namespace {

template <std::size_t N>
std::size_t position_of(const std::array<LaneAssignmentStatus, N>& statuses, std::string_view status) {
  return static_cast<std::size_t>(std::ranges::find(statuses, status, lane_assignment_status_name) - statuses.begin());
}

}  // namespace

bool is_open_lane_assignment_status(std::string_view status) {
  return position_of(open_lane_assignment_statuses, status) < open_lane_assignment_statuses.size();
}

int lane_assignment_status_rank(std::string_view status) {
  return static_cast<int>(position_of(lane_assignment_preference, status));
}

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD(tessellar::records::TaskLaneAssignment);
TESSELLAR_JSON_RECORD(tessellar::records::TaskLaneRun);
TESSELLAR_JSON_RECORD(tessellar::records::TaskLaneSummary);
