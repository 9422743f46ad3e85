// Workflows and their lanes. The bodies are the shared workflow command bodies; each arm reads its payload and checks
// its permission in the order the command gives, and the bound agent is named in the bodies' audit lines.
#include "bridge/bridge_arms.hpp"
#include "core/app_state.hpp"
#include "records/workflows.hpp"
#include "workflows/workflow_commands.hpp"

namespace tessellar::bridge {

namespace {

// The noun that answer and id_read_command receive for commands returning a workflow; commands
// with another kind of result pass their own words.
constexpr std::string_view workflow_words = "workflow";

// `workflowId`, the permission, then `body(call, state, workflow id)`.
template <class Body>
BridgeCommand workflow_change(std::string_view name, std::string_view permission, Body body) {
  // Each workflow change goes through the same gate: a missing workflowId is reported before a
  // missing permission, and body runs after both have passed. Further input is read inside body,
  // so a malformed record from a caller without the permission yields the permission failure.
  // permission is a view kept by the command and needs static text.
  return {name, [permission, body](const BridgeCall& call) -> BridgeResult {
            auto workflow_id = TESSELLAR_TRY(require_string(call.payload, "workflowId"));
            TESSELLAR_TRY(check_permission(call, permission));
            return body(call, call.app.state(), workflow_id);
          }};
}

// `workflowId`, `laneId`, workflows.update, then `body(call, state, workflow id, lane id)`.
template <class Body>
BridgeCommand lane_change(std::string_view name, Body body) {
  // The lane counterpart of workflow_change. The permission is fixed because editing or deleting a
  // lane counts as an update of its workflow; both ids must be present before it is checked.
  return {name, [body](const BridgeCall& call) -> BridgeResult {
            auto workflow_id = TESSELLAR_TRY(require_string(call.payload, "workflowId"));
            auto lane_id = TESSELLAR_TRY(require_string(call.payload, "laneId"));
            TESSELLAR_TRY(check_permission(call, "workflows.update"));
            return body(call, call.app.state(), workflow_id, lane_id);
          }};
}

}  // namespace

std::vector<BridgeCommand> workflow_commands() {
  namespace body = workflows::commands;
  using Call = const BridgeCall&;
  using State = core::AppState&;
  using Id = const std::string&;
  // The lambdas that use TESSELLAR_TRY name BridgeResult as their return type, since the early
  // return and the final answer have to agree on one type. Those with a single return leave it to
  // deduction.
  return {
      {"list_workflows",
       [](Call call) -> BridgeResult {
         const bool include_archived = optional_bool(call.payload, "includeArchived").value_or(false);
         const auto paging = normalize_tool_pagination(call.payload);
         TESSELLAR_TRY(check_permission(call, "workflows.read"));
         // The body returns every workflow for the chosen archive setting and paging is applied to
         // the result afterwards. An absent includeArchived counts as false.
         auto listed = TESSELLAR_TRY(body::list_workflows(include_archived));
         return paged_result(listed, paging, "workflows");
       }},
      id_read_command("get_workflow", "workflowId", "workflows.read", workflow_words,
                      [](Call, Id id) { return body::get_workflow(id); }),
      {"validate_workflow",
       [](Call call) -> BridgeResult {
         // Validation asks for the read permission because the body receives just the parsed
         // input, without application state or acting identity.
         TESSELLAR_TRY(check_permission(call, "workflows.read"));
         auto input = TESSELLAR_TRY(input_record<records::WorkflowUpsertInput>(call, "workflow"));
         return answer(body::validate_workflow(input), "workflow validation");
       }},
      {"create_workflow",
       [](Call call) -> BridgeResult {
         // There is no workflow id to demand yet, so this command checks its permission itself and
         // does not use workflow_change.
         TESSELLAR_TRY(check_permission(call, "workflows.create"));
         auto input = TESSELLAR_TRY(input_record<records::WorkflowUpsertInput>(call, "workflow"));
         return answer(body::create_workflow(call.app.state(), input, call.acting()), workflow_words);
       }},
      workflow_change("update_workflow", "workflows.update",
                      [](Call call, State state, Id id) -> BridgeResult {
                        // Runs after workflow_change has found the id and checked
                        // workflows.update, so a new arm built this way must not repeat those
                        // steps.
                        auto input = TESSELLAR_TRY(input_record<records::WorkflowUpsertInput>(call, "workflow"));
                        return answer(body::update_workflow(state, id, input, call.acting()), workflow_words);
                      }),
      workflow_change("add_workflow_lane", "workflows.update",
                      [](Call call, State state, Id id) -> BridgeResult {
                        auto input = TESSELLAR_TRY(input_record<records::WorkflowLaneInput>(call, "workflow lane"));
                        return answer(body::add_workflow_lane(state, id, input, call.acting()), workflow_words);
                      }),
      lane_change(
          "update_workflow_lane",
          [](Call call, State state, Id workflow, Id lane) -> BridgeResult {
            // Takes a patch record, whereas add_workflow_lane takes a full lane record. Both lane
            // commands answer with the workflow, so a caller sees the effect on the whole and not
            // on the lane alone.
            auto input = TESSELLAR_TRY(input_record<records::WorkflowLanePatchInput>(call, "workflow lane patch"));
            return answer(body::update_workflow_lane(state, workflow, lane, input, call.acting()), workflow_words);
          }),
      lane_change("delete_workflow_lane",
                  [](Call call, State state, Id workflow, Id lane) {
                    return answer(body::delete_workflow_lane(state, workflow, lane, call.acting()), workflow_words);
                  }),
      workflow_change("reorder_workflow_lanes", "workflows.update",
                      [](Call call, State state, Id id) -> BridgeResult {
                        // The new order comes as a record of its own, and the change is made on
                        // the workflow as a whole, hence one workflowId and no laneId.
                        auto input = TESSELLAR_TRY(
                            input_record<records::WorkflowLaneReorderInput>(call, "workflow lane reorder"));
                        return answer(body::reorder_workflow_lanes(state, id, input, call.acting()), workflow_words);
                      }),
      workflow_change("duplicate_workflow", "workflows.create",
                      [](Call call, State state, Id id) {
                        // A duplicate is a new workflow, so the entry asks for workflows.create
                        // although it names an existing one. newName may be absent; the empty
                        // optional is handed on and the choice of a name is left to the body.
                        return answer(body::duplicate_workflow(state, id, optional_string(call.payload, "newName"),
                                                               call.acting()),
                                      workflow_words);
                      }),
      workflow_change("archive_workflow", "workflows.archive",
                      [](Call call, State state, Id id) {
                        // Archiving and deleting have separate permissions, so an actor may be
                        // allowed to put a workflow away without being allowed to remove it.
                        return answer(body::archive_workflow(state, id, call.acting()), workflow_words);
                      }),
      id_read_command("get_workflow_delete_impact", "workflowId", "workflows.read", "workflow delete impact",
                      [](Call, Id id) { return body::get_workflow_delete_impact(id); }),
      workflow_change("delete_workflow", "workflows.delete",
                      [](Call call, State state, Id id) {
                        // The result describes the deletion and not a workflow, so it is answered
                        // under its own words. get_workflow_delete_impact above lets a caller with
                        // read access ask about the effects beforehand.
                        return answer(body::delete_workflow(state, id, call.acting()), "workflow delete result");
                      }),
  };
}

}  // namespace tessellar::bridge
