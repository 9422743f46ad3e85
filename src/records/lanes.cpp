#include "records/lanes.hpp"

#include <algorithm>

#include "json/record.hpp"

namespace tessellar::records {

bool is_open_lane_assignment_status(std::string_view status) {
  return std::find(open_lane_assignment_statuses.begin(), open_lane_assignment_statuses.end(), status) !=
         open_lane_assignment_statuses.end();
}

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD(tessellar::records::TaskLaneAssignment);
TESSELLAR_JSON_RECORD(tessellar::records::TaskLaneRun);
TESSELLAR_JSON_RECORD(tessellar::records::TaskLaneSummary);
