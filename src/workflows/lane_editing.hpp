#pragma once
// One lane at a time: each edit reads the whole workflow, changes its input, puts the lanes in order, numbers them
// 0, 1, 2, ... and stores the whole workflow again through the validated update.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/workflows.hpp"

namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::workflows {

using WorkflowResult = core::Outcome<records::WorkflowDefinition>;

WorkflowResult add_workflow_lane(const core::sqlite::Connection& conn, std::string_view workflow_id,
                                 const records::WorkflowLaneInput& lane);
WorkflowResult update_workflow_lane(const core::sqlite::Connection& conn, std::string_view workflow_id,
                                    std::string_view lane_id, const records::WorkflowLanePatchInput& patch);
WorkflowResult delete_workflow_lane(const core::sqlite::Connection& conn, std::string_view workflow_id,
                                    std::string_view lane_id);
WorkflowResult reorder_workflow_lanes(const core::sqlite::Connection& conn, std::string_view workflow_id,
                                      const std::vector<std::string>& lane_ids);

// The lane as `patch` leaves it, as update_workflow_lane stores it.
void apply_lane_patch(records::WorkflowLaneInput& lane, const records::WorkflowLanePatchInput& patch);

// The workflow as an input that stores it unchanged: every lane with its id and stored order.
records::WorkflowUpsertInput workflow_to_input(const records::WorkflowDefinition& workflow);

}  // namespace tessellar::workflows
