/*
 * Runs the workflow commands over the workflow store, adding permission checks and records around
 * the changes. Reads open a connection, call the store and return its answer. Most changes go
 * through one template that, for an actor who is not the operator, compares the lanes before and
 * after where the command supplies them, then runs the store operation, and only on success writes
 * the log line, the audit line and the domain event. Deleting a workflow follows the same order by
 * hand, because it returns an impact and not a definition.
 */
#include "workflows/workflow_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "access/command_authorization.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/domain_events.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "workflows/lane_editing.hpp"
#include "workflows/workflow_store.hpp"
#include "workflows/workflow_validation.hpp"

namespace tessellar::workflows::commands {
namespace {

using core::sqlite::Connection;

// What a change leaves behind: the info line, the audit line and the domain event, in that order.
struct ChangeRecord {
  // The commands fill this struct by position, so the order of the fields is part of how it is
  // used: a field put in the middle would silently shift the strings that follow it.
  std::string_view action{};  // the body's own name
  std::string_view target{};  // log target
  std::string_view topic{};   // domain event topic
  std::string message{};
  // What the audit line names. It is the new workflow's id for a creation, the source workflow for
  // a duplication, the lane for a lane update or removal, and the workflow in the other cases.
  std::string audit_object{};
  // Commands that go through change need not set the id, name or slug, since it overwrites them
  // from the workflow the store returned. delete_workflow has to fill in the id and name itself.
  std::string workflow_id{};
  std::string name{};
  std::optional<std::string> slug{};
  std::optional<std::string> lane_id{};
};

// Call this only after the operation has succeeded: the audit result is always written as
// "success". Refusals are audited in require_lanes_handed_within_grants.
void record_change(core::AppState& state, const Connection& conn, const ChangeRecord& change, const Actor& actor) {
  state.log("info", change.target, change.message);
  state.log_authorized_action("auth.audit", change.action, actor, std::nullopt, change.audit_object, "success");
  nlohmann::json payload = {{"workflowId", change.workflow_id}, {"name", change.name}};
  // The slug and lane id are left out of the payload when absent, not written as null, so a reader
  // of the event must expect the keys to be missing.
  if (change.slug) payload["slug"] = *change.slug;
  if (change.lane_id) payload["laneId"] = *change.lane_id;
  core::record_change_event(conn, {std::nullopt, std::string(change.topic), "workflow", change.workflow_id,
                                   json::JsonValue(std::move(payload))});
}

// A lane pointed at a worker, or given another entry prompt, hands that worker work, which is a grant for an actor that
// is not the operator: each lane the change makes, re-points or re-prompts is checked against its worker. A refusal
// is audited under the acting actor.
Result<void> require_lanes_handed_within_grants(core::AppState& state, const Connection& conn, const Actor& actor,
                                                std::string_view action, std::string_view object,
                                                const std::vector<records::WorkflowLaneInput>& before,
                                                const std::vector<records::WorkflowLaneInput>& after) {
  if (access::acts_as_operator(actor)) return {};
  // Trimmed and lowercased so that " Agent" and "agent" count as the same type, both in the
  // comparison with the old lane and in the choice of which lanes to check.
  auto worker_type = [](const records::WorkflowLaneInput& lane) {
    return core::ascii_lower(core::trim_white_space(lane.assigned_entity_type));
  };
  for (const auto& lane : after) {
    const std::string type = worker_type(lane);
    // A lane with no worker, or with a type other than agent or role, hands nobody work and needs
    // no grant.
    if (!lane.assigned_entity_id || (type != "agent" && type != "role")) continue;
    // A lane is exempt only if a stored lane has the same id, worker type, worker and entry
    // prompt. Changing just its other fields thus needs no grant over the worker, while a new
    // prompt for the same worker does. The test on lane.id matters: two empty ids would compare as
    // equal, and a new lane could then pass for a stored one.
    const auto kept = std::find_if(before.begin(), before.end(), [&](const records::WorkflowLaneInput& old) {
      return lane.id && old.id == lane.id && worker_type(old) == type &&
             old.assigned_entity_id == lane.assigned_entity_id &&
             old.entry_prompt_template == lane.entry_prompt_template;
    });
    if (kept != before.end()) continue;
    auto allowed =
        access::require_can_hand_work_to(conn, actor, type, core::trim_white_space(*lane.assigned_entity_id));
    // The first refusal ends the walk, so a refused change leaves one denied line however many
    // lanes would have failed.
    if (!allowed) {
      state.log_authorized_action("auth.audit", action, actor, std::nullopt, object, "denied");
      return allowed;
    }
  }
  return {};
}

// The stored lanes of a workflow, as inputs; none when there is no such workflow (the change answers for it).
Result<std::vector<records::WorkflowLaneInput>> stored_lanes(const Connection& conn, const std::string& workflow_id) {
  auto workflow = workflows::get_workflow(conn, workflow_id);
  if (!workflow) {
    // Only a missing workflow may become an empty list. Any other failure has to go up, because
    // for archive, duplicate and delete an empty list means there is nothing to check.
    if (workflow.error().code == core::FailureCode::not_found) return std::vector<records::WorkflowLaneInput>{};
    return std::unexpected(workflow.error());
  }
  return workflow_to_input(*workflow).lanes;
}

// Every lane of a workflow as a new one: what a copy of it hands out, and what archiving or deleting it takes away.
std::vector<records::WorkflowLaneInput> every_lane(std::vector<records::WorkflowLaneInput> lanes) {
  // Without an id a lane cannot match a stored one, so each lane that has a worker is checked. The
  // list is taken by value, which leaves the caller's lanes untouched.
  for (auto& lane : lanes) lane.id.reset();
  return lanes;
}

// T stands only in the return type and cannot be deduced, so callers name it. The connection lives
// just for this call, so an operation must not return anything that still refers to it.
template <class T, class Operation>
Result<T> read(Operation&& operation) {
  auto conn = TESSELLAR_TRY(core::open_connection());
  return operation(conn);
}

// The lanes a change leaves, from the lanes stored before it; given for the changes that can hand a worker work.
using LanesAfter = std::function<std::vector<records::WorkflowLaneInput>(std::vector<records::WorkflowLaneInput>)>;

// The check, the operation and the records share one connection, in that order. The action and
// workflow id given here serve only the check; the records take theirs from describe. A change
// that passes no lanes_after is not checked and its stored lanes are not loaded.
template <class Operation, class Describe>
Result<records::WorkflowDefinition> change(core::AppState& state, const Actor& actor, Operation&& operation,
                                           Describe&& describe, std::string_view action = {},
                                           const std::string& workflow_id = {}, const LanesAfter& lanes_after = {}) {
  auto conn = TESSELLAR_TRY(core::open_connection());
  // The operator is let through here already, which saves loading the stored lanes; the check
  // would let it pass anyway.
  if (lanes_after && !access::acts_as_operator(actor)) {
    std::vector<records::WorkflowLaneInput> before;
    // A creation has no workflow id yet: there is nothing to compare with, and a refusal is
    // audited under the object "none".
    if (!workflow_id.empty()) before = TESSELLAR_TRY(stored_lanes(conn, workflow_id));
    TESSELLAR_TRY(require_lanes_handed_within_grants(state, conn, actor, action,
                                                     workflow_id.empty() ? std::string_view("none") : workflow_id,
                                                     before, lanes_after(before)));
  }
  auto workflow = operation(conn);
  // A failed operation returns before describe runs, so it leaves no log line, audit line or
  // event.
  if (!workflow) return workflow;
  // describe gets the workflow as the store returned it, so its message can name an id that did
  // not exist before the operation.
  ChangeRecord record = describe(*workflow);
  record.workflow_id = workflow->id;
  record.name = workflow->name;
  record.slug = workflow->slug;
  record_change(state, conn, record, actor);
  return workflow;
}

}  // namespace

Result<records::WorkflowDefinition> get_workflow(const std::string& workflow_id) {
  return read<records::WorkflowDefinition>([&](Connection& c) { return workflows::get_workflow(c, workflow_id); });
}

Result<std::vector<records::WorkflowSummary>> list_workflows(bool include_archived) {
  return read<std::vector<records::WorkflowSummary>>(
      [&](Connection& c) { return workflows::list_workflows(c, include_archived); });
}

Result<records::WorkflowValidationResult> validate_workflow(const records::WorkflowUpsertInput& input) {
  return read<records::WorkflowValidationResult>([&](Connection& c) { return workflows::validate_workflow(c, input); });
}

Result<records::WorkflowDeleteImpact> get_workflow_delete_impact(const std::string& workflow_id) {
  return read<records::WorkflowDeleteImpact>(
      [&](Connection& c) { return workflows::get_workflow_delete_impact(c, workflow_id); });
}

// The list of earlier lanes is empty here, so each lane with a worker is checked, even if the
// input gives it an id.
Result<records::WorkflowDefinition> create_workflow(core::AppState& state, const records::WorkflowUpsertInput& input,
                                                    const Actor& actor) {
  return change(
      state, actor, [&](Connection& c) { return workflows::create_workflow(c, input); },
      [&](const records::WorkflowDefinition& w) {
        return ChangeRecord{"create_workflow", "workflow.created", "workflow.created",
                            fmt::format("Created workflow {}", w.id), w.id};
      },
      "create_workflow", {}, [&](auto) { return input.lanes; });
}

// The input holds the complete new list of lanes, so the stored ones are ignored when working out
// the result. A lane sent without its id counts as new and is checked, even if its worker and
// prompt are unchanged.
Result<records::WorkflowDefinition> update_workflow(core::AppState& state, const std::string& workflow_id,
                                                    const records::WorkflowUpsertInput& input, const Actor& actor) {
  return change(
      state, actor, [&](Connection& c) { return workflows::update_workflow(c, workflow_id, input); },
      [&](const records::WorkflowDefinition& w) {
        return ChangeRecord{"update_workflow", "workflow.updated", "workflow.updated",
                            fmt::format("Updated workflow {}", w.id), workflow_id};
      },
      "update_workflow", workflow_id, [&](auto) { return input.lanes; });
}

Result<records::WorkflowDefinition> archive_workflow(core::AppState& state, const std::string& workflow_id,
                                                     const Actor& actor) {
  return change(
      state, actor, [&](Connection& c) { return workflows::archive_workflow(c, workflow_id); },
      [&](const records::WorkflowDefinition& w) {
        return ChangeRecord{"archive_workflow", "workflow.archived", "workflow.archived",
                            fmt::format("Archived workflow {}", w.id), workflow_id};
      },
      // Taking a workflow away changes its workers' lanes: the caller must be one that could have made them.
      "archive_workflow", workflow_id, every_lane);
}

Result<records::WorkflowDefinition> duplicate_workflow(core::AppState& state, const std::string& workflow_id,
                                                       const std::optional<std::string>& new_name, const Actor& actor) {
  // Logged as a duplication, recorded as the creation of the copy.
  return change(
      state, actor, [&](Connection& c) { return workflows::duplicate_workflow(c, workflow_id, new_name); },
      [&](const records::WorkflowDefinition& w) {
        // The audit line names the source workflow, while the event carries the id, name and slug
        // of the copy, because change overwrites those fields from the returned workflow.
        return ChangeRecord{"duplicate_workflow", "workflow.duplicated", "workflow.created",
                            fmt::format("Duplicated workflow {} from {}", w.id, workflow_id), workflow_id};
      },
      // The copy's lanes are new lanes pointed at the same workers.
      "duplicate_workflow", workflow_id, every_lane);
}

Result<records::WorkflowDeleteImpact> delete_workflow(core::AppState& state, const std::string& workflow_id,
                                                      const Actor& actor) {
  auto conn = TESSELLAR_TRY(core::open_connection());
  if (!access::acts_as_operator(actor)) {
    // The lanes must be read before the delete, as there is nothing left to check afterwards. The
    // list of earlier lanes is passed empty and the ids are cleared, so no lane counts as kept.
    auto lanes = TESSELLAR_TRY(stored_lanes(conn, workflow_id));
    TESSELLAR_TRY(
        require_lanes_handed_within_grants(state, conn, actor, "delete_workflow", workflow_id, {}, every_lane(lanes)));
  }
  auto impact = workflows::delete_workflow(conn, workflow_id);
  if (!impact) return impact;
  // The name comes from the impact, since the workflow itself can no longer be loaded. No slug is
  // given, so the event for a deletion has no slug key.
  record_change(state, conn,
                ChangeRecord{"delete_workflow", "workflow.deleted", "workflow.deleted",
                             fmt::format("Deleted workflow {}", impact->workflow_id), workflow_id, impact->workflow_id,
                             impact->workflow_name, std::nullopt, std::nullopt},
                actor);
  return impact;
}

Result<records::WorkflowDefinition> add_workflow_lane(core::AppState& state, const std::string& workflow_id,
                                                      const records::WorkflowLaneInput& input, const Actor& actor) {
  return change(
      state, actor, [&](Connection& c) { return workflows::add_workflow_lane(c, workflow_id, input); },
      [&](const records::WorkflowDefinition& w) {
        return ChangeRecord{"add_workflow_lane", "workflow.updated", "workflow.updated",
                            fmt::format("Added lane to workflow {}", w.id), workflow_id};
      },
      "add_workflow_lane", workflow_id,
      [&](std::vector<records::WorkflowLaneInput> lanes) {
        auto added = input;
        // Clears an id the caller may have sent. If it matched a stored lane with the same worker
        // and prompt, the added lane would count as kept and go unchecked.
        added.id.reset();
        lanes.push_back(std::move(added));
        return lanes;
      });
}

Result<records::WorkflowDefinition> update_workflow_lane(core::AppState& state, const std::string& workflow_id,
                                                         const std::string& lane_id,
                                                         const records::WorkflowLanePatchInput& input,
                                                         const Actor& actor) {
  return change(
      state, actor, [&](Connection& c) { return workflows::update_workflow_lane(c, workflow_id, lane_id, input); },
      [&](const records::WorkflowDefinition& w) {
        ChangeRecord record{"update_workflow_lane", "workflow.updated", "workflow.updated",
                            fmt::format("Updated lane {} on workflow {}", lane_id, w.id), lane_id};
        record.lane_id = lane_id;
        return record;
      },
      "update_workflow_lane", workflow_id,
      [&](std::vector<records::WorkflowLaneInput> lanes) {
        // Applies the patch to a copy of the stored lanes, so the check sees the lane as it would
        // be after the change. A patch that leaves worker and prompt alone passes. An unknown lane
        // id alters nothing here, and the store operation has to answer for it.
        for (auto& lane : lanes)
          if (lane.id == lane_id) apply_lane_patch(lane, input);
        return lanes;
      });
}

Result<records::WorkflowDefinition> delete_workflow_lane(core::AppState& state, const std::string& workflow_id,
                                                         const std::string& lane_id, const Actor& actor) {
  return change(
      state, actor, [&](Connection& c) { return workflows::delete_workflow_lane(c, workflow_id, lane_id); },
      [&](const records::WorkflowDefinition& w) {
        // The lane id comes from the argument and serves both as the audit object and, through
        // lane_id, as laneId in the event.
        ChangeRecord record{"delete_workflow_lane", "workflow.updated", "workflow.updated",
                            fmt::format("Deleted lane {} from workflow {}", lane_id, w.id), lane_id};
        record.lane_id = lane_id;
        return record;
      });
}

Result<records::WorkflowDefinition> reorder_workflow_lanes(core::AppState& state, const std::string& workflow_id,
                                                           const records::WorkflowLaneReorderInput& input,
                                                           const Actor& actor) {
  // A reorder passes only lane ids and so cannot alter a worker or a prompt. That is why no
  // lanes_after is given, and the action and workflow id that only the check uses are left out
  // too.
  return change(
      state, actor, [&](Connection& c) { return workflows::reorder_workflow_lanes(c, workflow_id, input.lane_ids); },
      [&](const records::WorkflowDefinition& w) {
        return ChangeRecord{"reorder_workflow_lanes", "workflow.updated", "workflow.updated",
                            fmt::format("Reordered lanes for workflow {}", w.id), workflow_id};
      });
}

}  // namespace tessellar::workflows::commands
