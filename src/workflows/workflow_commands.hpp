#pragma once
// The command bodies of workflows and their lanes, shared by the desktop commands and the remote routes. Each opens
// its own connection and calls one workflow operation; the changing ones also write an info line, an audit line and
// a domain event. `actor` names who acted in the audit line; none is the desktop or a paired device (the desktop user).
// Pointing a lane at a worker or giving it another entry prompt hands that worker work: an actor that is not the
// operator may do so only for a worker that holds no permission it lacks (the refusal is audited).
#include <expected>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "records/agents.hpp"
#include "records/shared.hpp"
#include "records/workflows.hpp"

namespace tessellar::core {
class AppState;
}

namespace tessellar::workflows::commands {

using Actor = std::optional<records::AuthorizationContext>;
template <class T>
using Result = core::Outcome<T>;

Result<records::WorkflowDefinition> get_workflow(const std::string& workflow_id);
Result<std::vector<records::WorkflowSummary>> list_workflows(bool include_archived);
Result<records::WorkflowValidationResult> validate_workflow(const records::WorkflowUpsertInput& input);
Result<records::WorkflowDeleteImpact> get_workflow_delete_impact(const std::string& workflow_id);

Result<records::WorkflowDefinition> create_workflow(core::AppState& state, const records::WorkflowUpsertInput& input,
                                                    const Actor& actor = std::nullopt);
Result<records::WorkflowDefinition> update_workflow(core::AppState& state, const std::string& workflow_id,
                                                    const records::WorkflowUpsertInput& input,
                                                    const Actor& actor = std::nullopt);
Result<records::WorkflowDefinition> archive_workflow(core::AppState& state, const std::string& workflow_id,
                                                     const Actor& actor = std::nullopt);
Result<records::WorkflowDefinition> duplicate_workflow(core::AppState& state, const std::string& workflow_id,
                                                       const std::optional<std::string>& new_name,
                                                       const Actor& actor = std::nullopt);
Result<records::WorkflowDeleteImpact> delete_workflow(core::AppState& state, const std::string& workflow_id,
                                                      const Actor& actor = std::nullopt);
Result<records::WorkflowDefinition> add_workflow_lane(core::AppState& state, const std::string& workflow_id,
                                                      const records::WorkflowLaneInput& input,
                                                      const Actor& actor = std::nullopt);
Result<records::WorkflowDefinition> update_workflow_lane(core::AppState& state, const std::string& workflow_id,
                                                         const std::string& lane_id,
                                                         const records::WorkflowLanePatchInput& input,
                                                         const Actor& actor = std::nullopt);
Result<records::WorkflowDefinition> delete_workflow_lane(core::AppState& state, const std::string& workflow_id,
                                                         const std::string& lane_id, const Actor& actor = std::nullopt);
Result<records::WorkflowDefinition> reorder_workflow_lanes(core::AppState& state, const std::string& workflow_id,
                                                           const records::WorkflowLaneReorderInput& input,
                                                           const Actor& actor = std::nullopt);

}  // namespace tessellar::workflows::commands
