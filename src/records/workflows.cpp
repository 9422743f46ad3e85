/*
 * Builds the answer to whether a workflow can be deleted, and holds the JSON instantiation lines
 * for the records that workflows.hpp declares extern. The verdict and its messages both come from
 * one table of counts, so they cannot disagree.
 */
#include "records/workflows.hpp"

#include <utility>

#include "json/record.hpp"

namespace tessellar::records {

WorkflowDeleteImpact make_workflow_delete_impact(std::string workflow_id, std::string workflow_name,
                                                 const WorkflowDeleteImpactReferenceCounts& counts) {
  struct Count {
    std::uint64_t value;
    const char* singular;
    // Spelled out in full, since adding an "s" would not turn "role queue entry" into "role queue
    // entries".
    const char* plural;
  };
  // The order here is the order of the messages. A new count needs a row, or it would not block
  // deletion.
  const Count all[] = {
      {counts.tasks, "task", "tasks"},
      {counts.task_schedules, "task schedule", "task schedules"},
      {counts.task_lane_assignments, "task lane assignment", "task lane assignments"},
      {counts.role_queue_entries, "role queue entry", "role queue entries"},
      {counts.agent_queue_entries, "agent queue entry", "agent queue entries"},
  };
  WorkflowDeleteImpact impact;
  impact.workflow_id = std::move(workflow_id);
  impact.workflow_name = std::move(workflow_name);
  impact.reference_counts = counts;
  for (const auto& count : all) {
    if (count.value == 0) continue;
    // With tasks 1 and role_queue_entries 3 the list becomes "1 task", "3 role queue entries".
    impact.blocker_messages.push_back(std::to_string(count.value) + " " +
                                      (count.value == 1 ? count.singular : count.plural));
  }
  // Must follow the loop: before it the list is still empty and every workflow would look
  // deletable.
  impact.can_delete = impact.blocker_messages.empty();
  return impact;
}

}  // namespace tessellar::records

// Each line pairs with a TESSELLAR_JSON_RECORD_EXTERN line in the header.
TESSELLAR_JSON_RECORD(tessellar::records::WorkflowLane);
TESSELLAR_JSON_RECORD(tessellar::records::WorkflowDefinition);
TESSELLAR_JSON_RECORD(tessellar::records::WorkflowSummary);
TESSELLAR_JSON_RECORD(tessellar::records::WorkflowDeleteImpactReferenceCounts);
TESSELLAR_JSON_RECORD(tessellar::records::WorkflowDeleteImpact);
TESSELLAR_JSON_RECORD(tessellar::records::WorkflowLaneInput);
TESSELLAR_JSON_RECORD(tessellar::records::WorkflowUpsertInput);
TESSELLAR_JSON_RECORD(tessellar::records::WorkflowLanePatchInput);
TESSELLAR_JSON_RECORD(tessellar::records::WorkflowLaneReorderInput);
TESSELLAR_JSON_RECORD(tessellar::records::TaskScheduleEventTrigger);
TESSELLAR_JSON_RECORD(tessellar::records::TaskScheduleTrigger);
TESSELLAR_JSON_RECORD(tessellar::records::TaskScheduleOccurrence);
TESSELLAR_JSON_RECORD(tessellar::records::TaskScheduleSummary);
TESSELLAR_JSON_RECORD(tessellar::records::TaskScheduleDetail);
TESSELLAR_JSON_RECORD(tessellar::records::TaskScheduleUpsertInput);
