// Session inventory and clean-up on an agent's word, limited to the sessions that agent may manage: a listing shows
// only those, diagnostics and stops of any other are refused, and hiding and deleting skip them (the session
// service acts as the caller). The changing commands are dry runs unless both dryRun false and confirm true.
#include <nlohmann/json.hpp>

#include "bridge/bridge_arms.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "records/session_diagnostics.hpp"
#include "records/session_management.hpp"
#include "records/sessions.hpp"
#include "sessions/session_diagnostics_report.hpp"
#include "sessions/session_mutations.hpp"
#include "sessions/session_rows.hpp"
#include "sessions/session_summaries.hpp"
#include "tasks/task_command_frame.hpp"

namespace tessellar::bridge {

namespace {

using Call = const BridgeCall&;

core::Outcome<void> require_manageable(Call call, std::string_view session_id) {
  auto may = TESSELLAR_TRY(sessions::actor_may_manage_session(call.db, call.acting(), session_id));
  if (!may) {
    return refuse_bridge_call(
        call, fmt::format("session:{}", session_id),
        fmt::format("Actor {}:{} may not manage session {}", call.actor.actor_type, call.actor.actor_id, session_id));
  }
  return {};
}

BridgeResult list_sessions(Call call) {
  const auto paging = normalize_tool_pagination(call.payload, "limit");
  TESSELLAR_TRY(check_permission(call, "sessions.read"));
  auto query = json::read_payload<records::SessionManagementQuery>(call.payload);
  if (!query)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unable to parse list_sessions input: {}", query.error().message));
  auto listed = TESSELLAR_TRY(sessions::list_sessions(call.db, call.app, std::move(*query)));
  std::vector<records::ManagedSessionSummary> visible;
  for (auto& summary : listed) {
    auto may = TESSELLAR_TRY(sessions::actor_may_manage_session(call.db, call.acting(), summary.session_id));
    if (may) visible.push_back(std::move(summary));
  }
  return paged_result(visible, paging, "sessions");
}

BridgeResult get_session_diagnostics(Call call) {
  auto session_id = TESSELLAR_TRY(require_string(call.payload, "sessionId"));
  TESSELLAR_TRY(check_permission(call, "sessions.read"));
  TESSELLAR_TRY(require_manageable(call, session_id));
  return answer(sessions::get_session_diagnostics(call.db, call.app, session_id), "session diagnostics");
}

// Hide, restore and reconcile: the read input, the service, and the change announced when something changed.
template <class Input, class Read, class Run>
BridgeCommand mutation_command(std::string_view name, std::string_view reason, std::string_view words, Read read,
                               Run run) {
  return {name, [=](Call call) -> BridgeResult {
            TESSELLAR_TRY(check_permission(call, "sessions.delete"));
            core::Outcome<Input> input = read(call.payload);
            if (!input)
              return core::failure(core::FailureCode::invalid,
                                   fmt::format("Unable to parse {} input: {}", name, input.error()));
            auto result = TESSELLAR_TRY(run(call, *input));
            if (!result.dry_run && !result.changed_session_ids.empty() && !reason.empty()) {
              (void)core::emit_session_change(call.app, reason, result.changed_session_ids);
            }
            return to_result(result, words);
          }};
}

BridgeResult stop_session_runtime(Call call) {
  auto session_id = TESSELLAR_TRY(require_string(call.payload, "sessionId"));
  const auto notes = optional_string(call.payload, "notes");
  TESSELLAR_TRY(check_permission(call, "sessions.stop"));
  TESSELLAR_TRY(require_manageable(call, session_id));
  // Its own process is the one answering this call: stopping it would cut off the answer.
  if (call.session_id == session_id) {
    return core::failure(core::FailureCode::invalid, "The current calling session cannot stop its own runtime.");
  }
  auto row = TESSELLAR_TRY(sessions::load_session_row(call.db, session_id));
  if (!row) return core::failure(core::FailureCode::not_found, fmt::format("Session {} was not found", session_id));
  TESSELLAR_TRY(tasks::commands::stop_live_session_runtime_for_task_control(call.app.state(), session_id));
  call.app.state().log("info", "sessions.stop",
                       fmt::format("Stopped session runtime {} for {}:{}{}", session_id, call.actor.actor_type,
                                   call.actor.actor_id, notes ? fmt::format(" ({})", *notes) : std::string()));
  (void)core::emit_session_change(call.app, "sessions.stop", {session_id});
  return to_result(row->to_record(false), "stopped session runtime");
}

}  // namespace

std::vector<BridgeCommand> session_commands() {
  using Mutation = records::SessionMutationInput;
  using Reconcile = records::SessionReconcileInput;
  const auto read_mutation = [](const json::JsonValue& payload) {
    return sessions::read_session_mutation_input(payload);
  };
  return {
      {"list_sessions", list_sessions},
      {"get_session_diagnostics", get_session_diagnostics},
      mutation_command<Mutation>(
          "hide_sessions", "sessions.hide", "session hide result", read_mutation,
          [](Call call, const Mutation& input) { return sessions::hide_sessions(call.db, input, call.acting()); }),
      mutation_command<Mutation>(
          "restore_sessions", "sessions.restore", "session restore result", read_mutation,
          [](Call call, const Mutation& input) { return sessions::restore_sessions(call.db, input, call.acting()); }),
      mutation_command<Mutation>("delete_sessions", "", "session delete result", read_mutation,
                                 [](Call call, const Mutation& input) -> core::Outcome<records::SessionMutationResult> {
                                   if (input.stop_active_runtimes) {
                                     TESSELLAR_TRY(check_permission(call, "sessions.stop"));
                                   }
                                   return sessions::delete_sessions(call.db, call.app, input, call.session_id);
                                 }),
      mutation_command<Reconcile>(
          "reconcile_sessions", "sessions.reconcile", "session reconcile result",
          [](const json::JsonValue& payload) { return sessions::read_session_reconcile_input(payload); },
          [](Call call, const Reconcile& input) { return sessions::reconcile_sessions(call.db, input); }),
      {"stop_session_runtime", stop_session_runtime},
  };
}

}  // namespace tessellar::bridge
