// Workflows and their lanes. The bodies live in the workflows folder; these rows only read the arguments and call
// them. None takes an actor.
#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "workflows/workflow_commands.hpp"

namespace tessellar::commands {

namespace workflows_body = workflows::commands;
using records::WorkflowLaneInput;
using records::WorkflowLanePatchInput;
using records::WorkflowLaneReorderInput;
using records::WorkflowUpsertInput;

// Each row ties a command name to a lambda, followed by one argument descriptor for each lambda
// parameter after the context, in the same order. Keep the two lists in step when adding a
// parameter. The listing, reading, validating and delete-impact rows leave the context unnamed,
// while the rows that change something hand c.state to the body.
std::vector<DesktopCommand> workflow_rows() {
  // Shared by the rows that address an existing workflow, so the key is spelled once; a rename
  // here changes it for all of them.
  const Arg<std::string> workflow_id{"workflowId"};
  return {
      command(
          "list_workflows",
          [](CommandContext&, std::optional<bool> include_archived) {
            // Without a value the flag counts as false, so the body gets true only when the caller
            // sent true.
            return workflows_body::list_workflows(include_archived.value_or(false));
          },
          Arg<std::optional<bool>>{"includeArchived"}),
      command(
          "get_workflow", [](CommandContext&, std::string id) { return workflows_body::get_workflow(id); },
          workflow_id),
      command(
          "validate_workflow",
          [](CommandContext&, WorkflowUpsertInput input) { return workflows_body::validate_workflow(input); },
          Arg<WorkflowUpsertInput>{"input"}),
      command(
          "get_workflow_delete_impact",
          [](CommandContext&, std::string id) { return workflows_body::get_workflow_delete_impact(id); }, workflow_id),
      command(
          "create_workflow",
          [](CommandContext& c, WorkflowUpsertInput input) { return workflows_body::create_workflow(c.state, input); },
          Arg<WorkflowUpsertInput>{"input"}),
      command(
          "update_workflow",
          [](CommandContext& c, std::string id, WorkflowUpsertInput input) {
            // The workflow to change is named by its own argument, so the body receives the id
            // separately from the new contents.
            return workflows_body::update_workflow(c.state, id, input);
          },
          workflow_id, Arg<WorkflowUpsertInput>{"input"}),
      command(
          "archive_workflow",
          [](CommandContext& c, std::string id) { return workflows_body::archive_workflow(c.state, id); }, workflow_id),
      command(
          "delete_workflow",
          [](CommandContext& c, std::string id) { return workflows_body::delete_workflow(c.state, id); }, workflow_id),
      command(
          "duplicate_workflow",
          [](CommandContext& c, std::string id, std::optional<std::string> new_name) {
            // The optional goes on unopened: no default name is chosen here, and the body can tell
            // a missing name from an empty one.
            return workflows_body::duplicate_workflow(c.state, id, new_name);
          },
          workflow_id, Arg<std::optional<std::string>>{"newName"}),
      command(
          "add_workflow_lane",
          [](CommandContext& c, std::string id, WorkflowLaneInput input) {
            return workflows_body::add_workflow_lane(c.state, id, input);
          },
          workflow_id, Arg<WorkflowLaneInput>{"input"}),
      command(
          "update_workflow_lane",
          [](CommandContext& c, std::string id, std::string lane_id, WorkflowLanePatchInput input) {
            // A change to a lane uses the patch record, not the WorkflowLaneInput that adding one
            // takes.
            return workflows_body::update_workflow_lane(c.state, id, lane_id, input);
          },
          workflow_id, Arg<std::string>{"laneId"}, Arg<WorkflowLanePatchInput>{"input"}),
      command(
          "delete_workflow_lane",
          [](CommandContext& c, std::string id, std::string lane_id) {
            // Both ids are plain strings, so the compiler cannot catch a swap: workflow first,
            // then lane, here and in the descriptors below.
            return workflows_body::delete_workflow_lane(c.state, id, lane_id);
          },
          workflow_id, Arg<std::string>{"laneId"}),
      command(
          "reorder_workflow_lanes",
          [](CommandContext& c, std::string id, WorkflowLaneReorderInput input) {
            // There is no lane id argument here; whatever describes the new order travels inside
            // input.
            return workflows_body::reorder_workflow_lanes(c.state, id, input);
          },
          workflow_id, Arg<WorkflowLaneReorderInput>{"input"}),
  };
}

}  // namespace tessellar::commands
