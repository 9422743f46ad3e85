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

// "CASE MIN(<rank>) WHEN 0 THEN 'active' ... END": the status of the rows that comes first in `order`, as an
// aggregate. Every status in `order` ranks alone, so over rows whose statuses are all listed it is the status of
// the row an ORDER BY of the rank would give first; unlike `ORDER BY ... LIMIT 1` in a subquery it builds no
// temporary b-tree (whose pages SQLite allocates under a process-wide lock) each time it runs.
std::string preferred(std::string_view column,
                      std::span<const records::LaneAssignmentStatus> order = records::lane_assignment_preference);

}  // namespace tessellar::core::lane_status_sql
