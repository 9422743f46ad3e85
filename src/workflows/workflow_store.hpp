/*
 * Declares the database operations on workflows together with the normalising helpers that
 * validation shares with them. Functions that take the connection return an Outcome, so a failure
 * comes back as a value the caller has to check. The helpers without a connection return plain
 * values and cannot report a bad field. validate_workflow builds on that split: it calls
 * normalize_input first and then looks for problems in the result.
 */
#pragma once
// Workflows and their lanes in the database: reading, listing, creating, updating, archiving, duplicating and
// deleting. Every operation runs on the caller's connection; none logs or records events (the command bodies do).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/workflows.hpp"

namespace tessellar::core::sqlite {
// References are all this header needs, so the forward declaration is enough; code that calls
// members, such as prepare, has to include core/sqlite.hpp itself.
class Connection;
}

namespace tessellar::workflows {

using core::sqlite::Connection;

// Normalised does not mean valid: the name or the lane list can still be empty and ids, keys or
// orders can repeat, which is why validate_workflow tests for each.
struct NormalizedWorkflowInput {
  std::string name;
  std::optional<std::string> description;
  std::vector<records::WorkflowLane> lanes;
};

core::Outcome<records::WorkflowDefinition> get_workflow(const Connection& conn, std::string_view workflow_id);
core::Outcome<std::vector<records::WorkflowSummary>> list_workflows(const Connection& conn, bool include_archived);
core::Outcome<records::WorkflowDefinition> create_workflow(const Connection& conn,
                                                           const records::WorkflowUpsertInput& input);
core::Outcome<records::WorkflowDefinition> update_workflow(const Connection& conn, std::string_view workflow_id,
                                                           const records::WorkflowUpsertInput& input);
core::Outcome<records::WorkflowDefinition> archive_workflow(const Connection& conn, std::string_view workflow_id);
core::Outcome<records::WorkflowDefinition> duplicate_workflow(const Connection& conn,
                                                              std::string_view source_workflow_id,
                                                              const std::optional<std::string>& new_name);
core::Outcome<records::WorkflowDeleteImpact> get_workflow_delete_impact(const Connection& conn,
                                                                        std::string_view workflow_id);
core::Outcome<records::WorkflowDeleteImpact> delete_workflow(const Connection& conn, std::string_view workflow_id);

// Shared with validation and lane editing.
std::string slugify(std::string_view text);
core::Outcome<std::string> unique_slug(const Connection& conn, std::string_view name,
                                       std::optional<std::string_view> excluded_workflow_id);
std::optional<std::string> normalized_optional_string(const std::optional<std::string>& value);
std::string normalize_transition_type(std::string_view type);
std::optional<std::string> normalize_transition_target(std::string_view type, const std::optional<std::string>& target);
// The return type leaves no room for a refusal, so an unsupported owner type or a missing target
// has to be caught afterwards, by validate_workflow.
records::WorkflowLane normalize_lane_input(const records::WorkflowLaneInput& lane, std::size_t position);
NormalizedWorkflowInput normalize_input(const records::WorkflowUpsertInput& input);
std::optional<std::string> remap_lane_target(const std::map<std::string, std::string>& ids,
                                             const std::optional<std::string>& lane_id);
// The stored lane as the input that would store it again as it is.
records::WorkflowLaneInput lane_to_input(const records::WorkflowLane& lane);

}  // namespace tessellar::workflows
