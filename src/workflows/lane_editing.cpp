/*
 * Carries out adding, patching, removing and reordering of lanes as rewrites of a whole workflow.
 * Each edit gets the stored definition from get_workflow, turns it into an input with
 * workflow_to_input, changes the lane list in memory and ends in store(), which hands the result
 * to update_workflow. Position is expressed through `order`; the place in the vector only settles
 * ties. Unknown lane ids and incomplete reorder lists are turned down before store(), so those
 * requests write nothing.
 */
#include "workflows/lane_editing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/text.hpp"
#include "workflows/workflow_store.hpp"

namespace tessellar::workflows {
namespace {

using records::WorkflowLaneInput;

std::string lane_not_found(std::string_view lane_id, std::string_view workflow_id) {
  return fmt::format("Workflow lane {} was not found in workflow {}", lane_id, workflow_id);
}

// Trims and lower-cases only `value`, so " User " matches "user", while `type` has to be passed in
// lower case already.
bool is_type(const std::string& value, std::string_view type) {
  return core::ascii_lower(core::trim_white_space(value)) == type;
}

// The frame of every edit: a stable sort by order (lanes without one last), then orders 0, 1, 2, ... and the store.
WorkflowResult store(const core::sqlite::Connection& conn, std::string_view workflow_id,
                     records::WorkflowUpsertInput input) {
  // Two lanes without an order compare as equal, as a valid sort ordering requires, and keep their
  // relative places. Orders 2, none, 0, 2 come out as 0, 2, 2, none and are then numbered 0 to 3.
  std::stable_sort(input.lanes.begin(), input.lanes.end(), [](const WorkflowLaneInput& a, const WorkflowLaneInput& b) {
    if (!a.order || !b.order) return a.order.has_value() && !b.order.has_value();
    return *a.order < *b.order;
  });
  for (std::size_t k = 0; k < input.lanes.size(); ++k) input.lanes[k].order = static_cast<std::int64_t>(k);
  return update_workflow(conn, workflow_id, input);
}

}  // namespace

records::WorkflowUpsertInput workflow_to_input(const records::WorkflowDefinition& workflow) {
  records::WorkflowUpsertInput input;
  input.name = workflow.name;
  input.description = workflow.description;
  for (const auto& lane : workflow.lanes) input.lanes.push_back(lane_to_input(lane));
  return input;
}

// A field missing from the patch leaves the lane's value as it is; missing never means clear.
void apply_lane_patch(WorkflowLaneInput& lane, const records::WorkflowLanePatchInput& patch) {
  // In this order: a later field wins over a clearing by an earlier one.
  if (patch.key) lane.key = *patch.key;
  if (patch.name) lane.name = *patch.name;
  if (patch.description) lane.description = patch.description;
  if (patch.order) lane.order = patch.order;
  if (patch.assigned_entity_type) {
    lane.assigned_entity_type = *patch.assigned_entity_type;
    // A lane changed to "user" drops its stored id, but an id in the same patch is set just below
    // and stays.
    if (is_type(*patch.assigned_entity_type, "user")) lane.assigned_entity_id.reset();
  }
  if (patch.assigned_entity_id) lane.assigned_entity_id = patch.assigned_entity_id;
  if (patch.entry_prompt_template) lane.entry_prompt_template = patch.entry_prompt_template;
  if (patch.use_separate_worktree) lane.use_separate_worktree = *patch.use_separate_worktree;
  if (patch.require_user_approval_on_success) {
    lane.require_user_approval_on_success = *patch.require_user_approval_on_success;
    if (!*patch.require_user_approval_on_success) lane.needs_work_target_lane_id.reset();
  }
  if (patch.needs_work_target_lane_id) lane.needs_work_target_lane_id = patch.needs_work_target_lane_id;
  if (patch.success_transition_type) {
    lane.success_transition_type = *patch.success_transition_type;
    // Leaving the "lane" type would otherwise keep the old target behind. A patch with type "lane"
    // and no target keeps the stored one.
    if (!is_type(*patch.success_transition_type, "lane")) lane.success_target_lane_id.reset();
  }
  if (patch.success_target_lane_id) lane.success_target_lane_id = patch.success_target_lane_id;
  if (patch.failure_transition_type) {
    lane.failure_transition_type = *patch.failure_transition_type;
    if (!is_type(*patch.failure_transition_type, "lane")) lane.failure_target_lane_id.reset();
  }
  if (patch.failure_target_lane_id) lane.failure_target_lane_id = patch.failure_target_lane_id;
}

WorkflowResult add_workflow_lane(const core::sqlite::Connection& conn, std::string_view workflow_id,
                                 const WorkflowLaneInput& lane) {
  auto workflow = TESSELLAR_TRY(get_workflow(conn, workflow_id));
  auto input = workflow_to_input(workflow);
  WorkflowLaneInput added = lane;
  if (!added.order) {
    std::optional<std::int64_t> highest;
    // The unchecked dereference relies on workflow_to_input giving every lane its order. Starting
    // from the first lane's own order rather than 0 keeps the maximum right for negative orders
    // too: -3 and -2 give the new lane -1.
    for (const auto& existing : input.lanes) highest = std::max(highest.value_or(*existing.order), *existing.order);
    added.order = highest ? *highest + 1 : 0;
  }
  // Appended before the sort, so an equal order lands right after the lane that holds it.
  input.lanes.push_back(std::move(added));
  return store(conn, workflow_id, std::move(input));
}

WorkflowResult update_workflow_lane(const core::sqlite::Connection& conn, std::string_view workflow_id,
                                    std::string_view lane_id, const records::WorkflowLanePatchInput& patch) {
  auto workflow = TESSELLAR_TRY(get_workflow(conn, workflow_id));
  auto input = workflow_to_input(workflow);
  auto lane = std::find_if(input.lanes.begin(), input.lanes.end(),
                           [&](const WorkflowLaneInput& l) { return l.id && *l.id == lane_id; });
  if (lane == input.lanes.end())
    return core::failure(core::FailureCode::not_found, lane_not_found(lane_id, workflow_id));

  // `lane` points into input.lanes, so the patch changes the list that gets stored. If it sets an
  // order another lane holds, the two keep their present sequence: with A, B, C at 0, 1, 2, giving
  // C order 0 yields A, C, B.
  apply_lane_patch(*lane, patch);
  return store(conn, workflow_id, std::move(input));
}

WorkflowResult delete_workflow_lane(const core::sqlite::Connection& conn, std::string_view workflow_id,
                                    std::string_view lane_id) {
  auto workflow = TESSELLAR_TRY(get_workflow(conn, workflow_id));
  auto input = workflow_to_input(workflow);
  // Transition targets in the remaining lanes that name the removed lane go on to update_workflow
  // untouched.
  const auto removed = std::erase_if(input.lanes, [&](const WorkflowLaneInput& l) { return l.id && *l.id == lane_id; });
  if (removed == 0) return core::failure(core::FailureCode::not_found, lane_not_found(lane_id, workflow_id));
  return store(conn, workflow_id, std::move(input));
}

WorkflowResult reorder_workflow_lanes(const core::sqlite::Connection& conn, std::string_view workflow_id,
                                      const std::vector<std::string>& lane_ids) {
  auto workflow = get_workflow(conn, workflow_id);
  if (!workflow) return std::unexpected(workflow.error());
  auto input = workflow_to_input(*workflow);
  if (lane_ids.size() != input.lanes.size()) {
    return core::failure(core::FailureCode::invalid,
                         "Lane reorder must include every existing workflow lane exactly once.");
  }
  std::map<std::string, std::int64_t> position;
  // emplace ignores an id already present, so a duplicate leaves `position` smaller than
  // `lane_ids`. For lanes a, b, c the list a, a, b passes the length check but gives 2 positions
  // instead of 3; a, b, x is refused because c has no position.
  for (std::size_t i = 0; i < lane_ids.size(); ++i) position.emplace(lane_ids[i], static_cast<std::int64_t>(i));
  std::set<std::string> stored;
  for (const auto& lane : input.lanes) stored.insert(*lane.id);
  const bool same_set =
      position.size() == lane_ids.size() &&
      std::all_of(stored.begin(), stored.end(), [&](const auto& id) { return position.contains(id); });
  if (!same_set)
    return core::failure(core::FailureCode::invalid,
                         "Lane reorder must reference every existing workflow lane exactly once.");
  // The check above ensures that the id is found; operator[] would otherwise insert it silently
  // with position 0. The list c, a, b gives c 0, a 1 and b 2.
  for (auto& lane : input.lanes) lane.order = position[*lane.id];
  return store(conn, workflow_id, std::move(input));
}

}  // namespace tessellar::workflows
