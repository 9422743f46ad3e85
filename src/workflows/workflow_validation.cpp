/*
 * Checks a workflow input by normalising it and collecting each problem found as a code, a field
 * path and a message. A first pass over the lanes looks at each lane's own fields, looks up agent
 * and role owners in the database and gathers the lane ids. A second pass checks transition and
 * Needs Work targets against those ids, so it must run after the first has finished. Bad input
 * ends up in the result's error list, while a failed query is returned as the Outcome's error.
 */
#include "workflows/workflow_validation.hpp"

#include <fmt/format.h>

#include <set>

#include "core/sqlite.hpp"
#include "workflows/workflow_store.hpp"

namespace tessellar::workflows {
namespace {

using records::WorkflowValidationError;

// Shared by two checks: the one for user-owned lanes and the one for a target set without required
// approval.
constexpr std::string_view needs_review_text =
    "Needs Work target lane is only available when success review is required.";

// Gathers problems instead of stopping at the first, so one validation can report several fields;
// they stay in the order in which the checks ran.
struct Errors {
  std::vector<WorkflowValidationError> list;
  void add(std::string_view code, std::string path, std::string_view message) {
    list.push_back({std::string(code), std::move(path), std::string(message)});
  }
};

// The index is the zero-based position in the normalised lanes, not the lane's order value: index
// 2 with "name" gives "lanes[2].name".
std::string lane_path(std::size_t index, std::string_view field) {
  return fmt::format("lanes[{}].{}", index, field);
}

// The owner must be an active agent or role, named by its slug.
core::Outcome<void> validate_owner_reference(const core::sqlite::Connection& conn, std::string_view table,
                                             const records::WorkflowLane& lane, std::size_t index, Errors& errors) {
  // A missing id is a problem of the input, not of the lookup, so it is recorded and the function
  // still returns success without querying.
  if (!lane.assigned_entity_id) {
    errors.add("required", lane_path(index, "assignedEntityId"),
               "This lane owner type requires an assigned entity id.");
    return {};
  }
  // The table name is one of two constants.
  auto query = conn.prepare(fmt::format("SELECT 1 FROM {} WHERE slug = ?1 AND archived = 0 LIMIT 1", table));
  if (!query) return core::with_context(query.error(), "Unable to validate lane owner reference");
  if (auto bound = query->bind(1, *lane.assigned_entity_id); !bound) {
    return core::with_context(bound.error(), "Unable to validate lane owner reference");
  }
  auto found = query->step();
  if (!found) return core::with_context(found.error(), "Unable to validate lane owner reference");
  // No row means that the slug is unknown or belongs to an archived entry; both get the same
  // error.
  if (!*found) {
    errors.add("invalid_reference", lane_path(index, "assignedEntityId"),
               "Assigned entity id does not reference an existing active worker.");
  }
  return {};
}

// A target is looked at only for type "lane"; with other types it is ignored here, even if set. A
// lane may name itself as its target, since its own id is among the known ones.
void validate_transition(Errors& errors, const std::multiset<std::string>& known, std::string_view type,
                         const std::optional<std::string>& target, const std::string& path) {
  if (type != "lane") return;
  if (!target) {
    errors.add("required", path, "Lane transitions must reference a target lane.");
  } else if (!known.contains(*target)) {
    errors.add("invalid_reference", path, "Transition target must reference an existing lane id.");
  }
}

}  // namespace

core::Outcome<records::WorkflowValidationResult> validate_workflow(const core::sqlite::Connection& conn,
                                                                   const records::WorkflowUpsertInput& input) {
  const auto normalized = normalize_input(input);
  Errors errors;
  if (normalized.name.empty()) errors.add("required", "name", "Workflow name is required.");
  if (normalized.lanes.empty()) errors.add("required", "lanes", "A workflow must contain at least one lane.");

  std::multiset<std::string> known_ids;
  std::set<std::string> keys;
  std::set<std::int64_t> orders;
  for (std::size_t i = 0; i < normalized.lanes.size(); ++i) {
    const auto& lane = normalized.lanes[i];
    // Asked before the insert below, otherwise each lane would find its own id and count as a
    // duplicate.
    if (known_ids.contains(lane.id)) {
      errors.add("duplicate", lane_path(i, "id"), "Lane ids must be unique within a workflow.");
    }
    known_ids.insert(lane.id);
    if (!keys.insert(lane.key).second) {
      errors.add("duplicate", lane_path(i, "key"), "Lane keys must be unique within a workflow.");
    }
    if (lane.name.empty()) errors.add("required", lane_path(i, "name"), "Lane name is required.");
    // insert reports false when the value is already there, so the later lane gets the error and
    // the first does not: orders 0, 1, 1 yield one error, at lanes[2].order.
    if (!orders.insert(lane.order).second) {
      errors.add("duplicate", lane_path(i, "order"), "Lane order values must be unique within a workflow.");
    }
    if (lane.assigned_entity_type == "user") {
      if (lane.assigned_entity_id) {
        errors.add("invalid", lane_path(i, "assignedEntityId"),
                   "User-owned lanes must not specify an assigned entity id.");
      }
      if (lane.require_user_approval_on_success) {
        errors.add("invalid", lane_path(i, "requireUserApprovalOnSuccess"),
                   "User-owned lanes cannot require user approval on success.");
      }
      if (lane.needs_work_target_lane_id) {
        errors.add("invalid", lane_path(i, "needsWorkTargetLaneId"), needs_review_text);
      }
    } else if (lane.assigned_entity_type == "agent" || lane.assigned_entity_type == "role") {
      const auto table = lane.assigned_entity_type == "agent" ? "agents" : "roles";
      // A failed lookup ends the whole validation here and the problems collected so far are not
      // returned; an owner that is merely missing is added to errors and the loop goes on.
      TESSELLAR_TRY(validate_owner_reference(conn, table, lane, i, errors));
    } else {
      errors.add("invalid", lane_path(i, "assignedEntityType"), "Lane owner type must be one of: user, agent, role.");
    }
  }

  // Needs the complete id set: lane 0 may point to lane 2, whose id would still be unknown during
  // the first pass.
  for (std::size_t i = 0; i < normalized.lanes.size(); ++i) {
    const auto& lane = normalized.lanes[i];
    validate_transition(errors, known_ids, lane.success_transition_type, lane.success_target_lane_id,
                        lane_path(i, "successTargetLaneId"));
    validate_transition(errors, known_ids, lane.failure_transition_type, lane.failure_target_lane_id,
                        lane_path(i, "failureTargetLaneId"));
    if (lane.needs_work_target_lane_id) {
      const auto path = lane_path(i, "needsWorkTargetLaneId");
      // The branches exclude each other, so a target gets at most one error here. The
      // self-reference test comes before the lookup because a lane's own id is always known and
      // would pass it.
      if (!lane.require_user_approval_on_success) {
        errors.add("invalid", path, needs_review_text);
      } else if (*lane.needs_work_target_lane_id == lane.id) {
        errors.add("invalid", path,
                   "Needs Work target lane must be different from the current lane. Leave it empty to resume the "
                   "current lane/session.");
      } else if (!known_ids.contains(*lane.needs_work_target_lane_id)) {
        errors.add("invalid_reference", path, "Needs Work target lane must reference an existing lane id.");
      }
    }
  }
  return records::make_validation_result(std::move(errors.list));
}

std::string format_validation_errors(const std::vector<records::WorkflowValidationError>& errors) {
  return records::validation_failure_text(errors);
}

}  // namespace tessellar::workflows
