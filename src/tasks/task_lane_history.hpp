#pragma once
// A task's history in its workflow: lane runs, one summary per lane, whip events.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/diagnostics.hpp"
#include "records/lanes.hpp"

namespace tessellar::tasks {

core::Outcome<std::vector<records::TaskLaneRun>> load_task_lane_runs(const core::sqlite::Connection& db,
                                                                     std::string_view task_id);
// The 10 newest, oldest first.
core::Outcome<std::vector<records::TaskLaneRun>> load_task_lane_runs_limited(const core::sqlite::Connection& db,
                                                                             std::string_view task_id);
core::Outcome<std::vector<records::TaskLaneSummary>> load_task_lane_summaries(
    const core::sqlite::Connection& db, const std::optional<std::string>& workflow_id,
    const std::optional<records::TaskLaneAssignment>& assignment, const std::vector<records::TaskLaneRun>& runs);
// The 50 newest `task.whip.*` events, oldest first; a payload that does not parse is null.
core::Outcome<std::vector<records::DomainEvent>> load_task_domain_events(const core::sqlite::Connection& db,
                                                                         std::string_view task_id);

}  // namespace tessellar::tasks
