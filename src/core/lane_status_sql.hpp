#pragma once
// The lane assignment statuses as SQL text, made from the one list of them so that every query agrees.
#include <span>
#include <string>
#include <string_view>

#include "records/lanes.hpp"

namespace tessellar::core::lane_status_sql {

// "('queued', 'active', ...)" for `status IN {}`.
std::string list(std::span<const records::LaneAssignmentStatus> statuses);

// The open statuses as an SQL list, made once.
const std::string& open_list();
// The working (queued, active) and the waiting-on-the-user statuses, likewise.
const std::string& working_list();
const std::string& waiting_list();

// "CASE <column> WHEN 'active' THEN 0 ... ELSE n END": the place of the status in `order`, an unlisted one last.
std::string rank(std::string_view column,
                 std::span<const records::LaneAssignmentStatus> order = records::lane_assignment_preference);

}  // namespace tessellar::core::lane_status_sql
