// Control operations of a live runtime and what it can do.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/app_events.hpp"
#include "core/ids.hpp"
#include "core/session_tracking.hpp"
#include "live/runtime_controls.hpp"
#include "live/runtime_details.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_writer.hpp"
#include "skills/runtime_skills.hpp"

namespace tessellar::live {
namespace {

using nlohmann::json;

// Keeps what a live runtime can do and which control operation it runs, and carries a session
// reload from claim to result. A reload claims the runtime, then either announces a start and ends
// that same operation, in place or by a restart, or lets a runtime with the new context replace it
// and records the success there. Finishing stores the result, emits the end event and then lets
// waiting work go on. Capabilities, claim and last operation share control_mutex_, which is
// released before events, session state or callbacks are touched, because those come back to
// methods that lock it.
records::SessionControlCapability unknown_capability() {
  return {"unknown", std::nullopt};
}

// An automatic compaction does not replace the record of a manual reload that succeeded. With
// {reload, manual, succeeded} stored, both its "running" and its final state are skipped; after a
// failed reload, or one with another trigger, they are stored as usual.
bool keeps_stored(const std::optional<records::SessionControlOperationState>& stored, std::string_view kind,
                  std::string_view trigger) {
  return kind == "compact" && trigger == "auto" && stored && stored->kind == "reload" && stored->trigger == "manual" &&
         stored->status == "succeeded";
}

}  // namespace

// The claim may be refused, so the caller has to test the object before it goes on.
ControlClaim::ControlClaim(SessionRuntime& runtime) : runtime_(runtime), held_(runtime.claim_control()) {}
ControlClaim::~ControlClaim() {
  // A refused claim must not release: that would clear the flag of the scope that does hold the
  // control.
  if (held_) runtime_.release_control();
}

records::SessionControlCapability SessionRuntime::control_capability(std::string_view control) const {
  std::lock_guard lock(control_mutex_);
  if (control == "reload") return reload_capability_;
  if (control == "compact") return compact_capability_;
  if (control == "auto_compact") return auto_compact_capability_;
  // A name outside the three gives the status "unknown" without a reason instead of an error.
  return unknown_capability();
}

// An unknown name changes nothing. The names exclude each other, so the capability is moved from
// at most once.
void SessionRuntime::set_control_capability(std::string_view control, records::SessionControlCapability capability) {
  std::lock_guard lock(control_mutex_);
  if (control == "reload") reload_capability_ = std::move(capability);
  if (control == "compact") compact_capability_ = std::move(capability);
  if (control == "auto_compact") auto_compact_capability_ = std::move(capability);
}

records::SessionControlCapabilities SessionRuntime::snapshot_control_capabilities(
    const std::optional<std::string>& window, const std::optional<std::string>& window_source, bool terminal_attached,
    bool pi_available) const {
  records::SessionControlCapabilities snapshot;
  snapshot.effective_compaction_window = window;
  snapshot.effective_compaction_window_source = window_source;
  // The order decides the reason shown: an attached terminal hides a missing Pi, and both hide
  // whatever was recorded for the single controls.
  if (terminal_attached) {
    snapshot.reload = snapshot.compact = snapshot.auto_compact = unsupported_control("terminal_attached");
    return snapshot;
  }
  if (!pi_available) {
    snapshot.reload = snapshot.compact = snapshot.auto_compact = unsupported_control("pi_unavailable");
    return snapshot;
  }
  // Each call locks for itself, so the three values may come from slightly different moments.
  snapshot.reload = control_capability("reload");
  snapshot.compact = control_capability("compact");
  // A window of "off" overrides the recorded capability. An absent window does not equal "off" and
  // falls through to the recorded one.
  snapshot.auto_compact =
      window == "off" ? unsupported_control("compaction_window_disabled") : control_capability("auto_compact");
  return snapshot;
}

std::optional<records::SessionControlOperationState> SessionRuntime::control_operation() const {
  std::lock_guard lock(control_mutex_);
  return control_operation_;
}

bool SessionRuntime::has_active_control_operation() const {
  std::lock_guard lock(control_mutex_);
  // A finished operation stays stored as the last one, so its presence alone does not mean that
  // something is running.
  return control_operation_ && control_operation_->status == "running";
}

bool SessionRuntime::claim_control() {
  std::lock_guard lock(control_mutex_);
  // The flag covers the time between the claim and the recorded start, the status covers a
  // recorded operation. Both are tested and the flag is set under one lock, so two callers cannot
  // both win.
  if (control_claimed_ || (control_operation_ && control_operation_->status == "running")) return false;
  control_claimed_ = true;
  return true;
}

void SessionRuntime::release_control() {
  std::lock_guard lock(control_mutex_);
  control_claimed_ = false;
}

void SessionRuntime::record_control_operation(const records::SessionControlOperationState& operation) {
  // Remembers the decision made under the lock, so that the session state is written after the
  // lock is released and only when the copy in memory changed too. A failed write does not stop
  // the operation.
  bool stored = false;
  {
    std::lock_guard lock(control_mutex_);
    if (!keeps_stored(control_operation_, operation.kind, operation.trigger)) {
      control_operation_ = operation;
      stored = true;
    }
  }
  if (stored) (void)state().sessions().set_last_session_control_operation(session_id_, operation);
}

std::pair<std::string, std::string> SessionRuntime::start_control_operation(std::string_view kind,
                                                                            std::string_view trigger) {
  const std::string id = core::generate_uuid_id("session-control");
  const std::string started = core::now_iso();
  records::SessionControlOperationState operation{std::string(kind), std::string(trigger), "running",
                                                  started,           std::nullopt,         std::nullopt};
  // Recorded before the event goes out, so that a listener who reacts to the start finds the
  // runtime already busy with it. The id is not part of the stored state: the caller has to hand
  // it back at the end, with the start time.
  record_control_operation(operation);
  emit_stream_event_for_run(current_run_id(), ::tessellar::json::JsonValue(json{{"type", "session_control_start"},
                                                                                {"operationId", id},
                                                                                {"control", std::string(kind)},
                                                                                {"trigger", std::string(trigger)},
                                                                                {"startedAt", started}}));
  return {id, started};
}

void SessionRuntime::finish_control_operation(std::string_view operation_id, std::string_view kind,
                                              std::string_view trigger, std::string_view started_at, bool success,
                                              const std::optional<std::string>& message,
                                              const std::optional<std::string>& error) {
  const std::string finished = core::now_iso();
  // The stored state has one text field: the message if there is one, else the error. The event
  // below carries both, with null for the absent one.
  records::SessionControlOperationState operation{
      std::string(kind), std::string(trigger),     success ? "succeeded" : "failed", std::string(started_at),
      finished,          message ? message : error};
  record_control_operation(operation);
  emit_stream_event_for_run(current_run_id(),
                            ::tessellar::json::JsonValue(json{{"type", "session_control_end"},
                                                              {"operationId", std::string(operation_id)},
                                                              {"control", std::string(kind)},
                                                              {"trigger", std::string(trigger)},
                                                              {"startedAt", std::string(started_at)},
                                                              {"finishedAt", finished},
                                                              {"success", success},
                                                              {"message", message ? json(*message) : json(nullptr)},
                                                              {"error", error ? json(*error) : json(nullptr)}}));
  // Has to follow the recording: the waiters are let go only when is_busy() is false, and until
  // then the operation still counted as running.
  signal_run_end();
  // The waiters just released ran on this thread and may have begun a run or another operation.
  // What is active now looks after the queue and the idle close at its own end.
  if (has_active_control_operation() || current_run_id()) return;
  // Deliveries that came during the operation were only queued, since start_delivery_with_hint
  // starts none beside a control. They are picked up here.
  if (has_queued_deliveries()) {
    if (auto runtime = maybe_runtime(state(), session_id_)) run_post_idle_continuation(runtime, std::nullopt, false);
    return;
  }
  // The idle checks that came during the operation left the process alone: it gets its idle time from now.
  mark_non_prompt_delivery();
  close_if_idle();
}

// For a success that was never announced by a start: it makes its own operation id and takes the
// present as the start time, so start and finish nearly coincide. An end event goes out without a
// start event before it.
void SessionRuntime::mark_control_operation_success(std::string_view kind, std::string_view trigger,
                                                    std::string_view message) {
  if (kind == "compact") set_control_capability("compact", {"supported", std::nullopt});
  if (kind == "reload") set_control_capability("reload", {"supported", std::nullopt});
  const std::string id = core::generate_uuid_id("session-control-fallback");
  finish_control_operation(id, kind, trigger, core::now_iso(), true, std::string(message), std::nullopt);
}

::tessellar::json::JsonValue SessionRuntime::auto_compaction_request(bool enabled) {
  return ::tessellar::json::JsonValue(
      json{{"id", "auto-compact-" + fresh_uuid()}, {"type", "set_auto_compaction"}, {"enabled", enabled}});
}

core::Outcome<void> SessionRuntime::set_auto_compaction_enabled(bool enabled) {
  // Only the arrival of an answer within 30 seconds counts; its content is dropped, and a failure
  // is returned to the caller as it is.
  TESSELLAR_TRY(send_command_with_timeout(auto_compaction_request(enabled), std::chrono::seconds(30)));
  return {};
}

std::optional<std::uint64_t> SessionRuntime::model_context_window() const {
  std::lock_guard lock(control_mutex_);
  return model_context_window_;
}
void SessionRuntime::set_model_context_window(std::optional<std::uint64_t> window) {
  std::lock_guard lock(control_mutex_);
  model_context_window_ = window;
}
std::optional<std::uint64_t> SessionRuntime::auto_compaction_memo() const {
  std::lock_guard lock(control_mutex_);
  return auto_compaction_memo_;
}
void SessionRuntime::set_auto_compaction_memo(std::optional<std::uint64_t> memo) {
  std::lock_guard lock(control_mutex_);
  auto_compaction_memo_ = memo;
}

}  // namespace tessellar::live

// ---- reload ----------------------------------------------------------------------------------------------------

namespace tessellar::live {
namespace {

constexpr std::string_view reloaded_message = "Session reloaded.";
constexpr std::string_view control_busy = "Wait for the current session control operation to finish";
constexpr std::string_view busy_reload = "Wait for the current response to finish before reloading this session";
constexpr std::string_view context_changed_reload =
    "Wait for the current response to finish before reloading this session so the updated runtime context can be "
    "applied";

// A new process on the same transcript. The operation started on the old runtime ends on it, so that whoever saw
// it start sees it end whatever the respawn does.
core::Outcome<void> restart_for_reload(const std::shared_ptr<SessionRuntime>& runtime, std::string_view trigger,
                                       std::string operation_id, std::string started_at) {
  // Failing exits of this function go through here, because the operation is already announced: it
  // is ended as failed on the old runtime before the error is returned. The text is read before
  // the failure is moved out.
  auto fail = [&](core::Failure failure) -> core::Outcome<void> {
    runtime->finish_control_operation(operation_id, "reload", trigger, started_at, false, std::nullopt, failure.text);
    (void)core::emit_session_change(runtime->app(), "sessions.reload.failed", {runtime->session_id()});
    return std::unexpected(std::move(failure));
  };
  // Asked again because the question for Pi's commands, or the try in place, may have taken up to
  // 30 seconds each, and a prompt may have come meanwhile.
  if (runtime->has_active_prompt()) return fail({core::FailureCode::invalid, std::string(busy_reload)});
  auto& state = runtime->state();
  const std::string session_id = runtime->session_id();
  // Read before the teardown and put on the new runtime below, so that the subscription outlives
  // the process.
  const bool was_subscribed = runtime->subscribed();
  // The old process goes first, so that the new one is not started beside it on the same
  // transcript. From here on a failure leaves the session without this process.
  runtime->teardown_process();
  // A run the state still lists has no process to finish it any more.
  if (auto abandoned = state.sessions().active_session_run_id(session_id); abandoned && *abandoned) {
    (void)state.sessions().clear_active_session_run(session_id);
    (void)pi::append_session_system_message(
        runtime->session_dir(), session_id,
        fmt::format("Run {} ended without a reply because the session was reloaded.", **abandoned));
  }
  auto fresh = ensure_runtime(runtime->app(), runtime->cwd(), runtime->session_dir(), session_id);
  if (!fresh) return fail(std::move(fresh.error()));
  (*fresh)->set_subscribed(was_subscribed);
  (*fresh)->set_control_capability("reload", {"supported", std::nullopt});
  runtime->finish_control_operation(operation_id, "reload", trigger, started_at, true, std::string(reloaded_message),
                                    std::nullopt);
  (void)core::emit_session_change(runtime->app(), "sessions.reload", {session_id});
  return {};
}

}  // namespace

bool reload_command_available(SessionRuntime& runtime) {
  json request = {{"id", "commands-" + fresh_uuid()}, {"type", "get_commands"}};
  auto answer =
      runtime.send_command_with_timeout(::tessellar::json::JsonValue(std::move(request)), std::chrono::seconds(30));
  // No answer, or one of another shape, counts as "not available". The caller then restarts the
  // process, which works without the command.
  if (!answer) return false;
  const auto& tree = answer->get();
  if (!tree.contains("data") || !tree["data"].is_object() || !tree["data"].contains("commands")) return false;
  for (const auto& command : tree["data"]["commands"]) {
    // The json() default makes a missing name compare unequal instead of throwing, and a name that
    // is not a string is unequal too.
    if (command.is_object() && command.value("name", json()) == "reload-runtime") return true;
  }
  return false;
}

RpcReply SessionRuntime::reload() {
  // Only a current run refuses here. The caller treats this as a failed reload and does not
  // restart the process, since the code is not "unsupported".
  if (current_run_id()) return core::failure(core::FailureCode::busy, std::string(busy_reload));
  json request = {{"id", "reload-" + fresh_uuid()}, {"type", "prompt"}, {"message", "/reload-runtime"}};
  return send_command_with_timeout(::tessellar::json::JsonValue(std::move(request)), std::chrono::seconds(30));
}

core::Outcome<void> perform_session_reload(const std::shared_ptr<SessionRuntime>& runtime, std::string_view trigger) {
  // Held until the function returns, so a second reload is refused even in the stretches where no
  // operation is recorded as running.
  ControlClaim claim(*runtime);
  if (!claim) return core::failure(core::FailureCode::busy, std::string(control_busy));
  const std::string& session_id = runtime->session_id();
  // Both are resolved before any operation is started: a failure here returns without a start
  // event that would lack its end.
  const auto plan = TESSELLAR_TRY(skills::resolve_managed_pi_skill_launch_plan(
      session_id, runtime->state().services().session_worker_contexts.get()));
  const auto snapshot = TESSELLAR_TRY(resolve_runtime_authorization_snapshot(session_id));

  // A reload in place keeps the process and what it was launched with, so it will do only when
  // both hashes still match. If one differs, the lower half asks for a new runtime.
  if (plan.context_hash == runtime->skill_context_hash() && snapshot.hash == runtime->auth_tool_snapshot_hash()) {
    auto [operation_id, started_at] = runtime->start_control_operation("reload", trigger);
    // The id and start time go along, so that the restart ends the operation started above instead
    // of opening a second one.
    if (!reload_command_available(*runtime)) return restart_for_reload(runtime, trigger, operation_id, started_at);
    auto answer = runtime->reload();
    if (answer) {
      runtime->set_control_capability("reload", {"supported", std::nullopt});
      runtime->finish_control_operation(operation_id, "reload", trigger, started_at, true,
                                        std::string(reloaded_message), std::nullopt);
      (void)core::emit_session_change(runtime->app(), "sessions.reload", {session_id});
      return {};
    }
    // Only "unsupported" leads to a restart, and it is remembered as this runtime's capability.
    // After another failure, such as a timeout, the operation ends as failed and the process is
    // left as it is.
    if (core::failed_with(answer.error(), core::FailureCode::unsupported)) {
      runtime->set_control_capability("reload", {"unsupported", std::string("runtime_control_unsupported")});
      return restart_for_reload(runtime, trigger, operation_id, started_at);
    }
    runtime->finish_control_operation(operation_id, "reload", trigger, started_at, false, std::nullopt,
                                      answer.error().text);
    (void)core::emit_session_change(runtime->app(), "sessions.reload.failed", {session_id});
    return std::unexpected(std::move(answer.error()));
  }

  // The same folder is given for both sides, so only the hashes and the busy state can decide.
  const auto decision =
      decide_session_runtime_reuse(runtime->cwd(), runtime->cwd(), runtime->skill_context_hash(), plan.context_hash,
                                   runtime->auth_tool_snapshot_hash(), snapshot.hash, runtime->is_busy());
  const std::string hashes =
      fmt::format("skill_context {} -> {}, auth_tool_snapshot {} -> {}", runtime->skill_context_hash(),
                  plan.context_hash, runtime->auth_tool_snapshot_hash(), snapshot.hash);
  auto& state = runtime->state();
  // No operation has been started on this path, so a refusal leaves no event, only the log line
  // and the error.
  if (decision.kind == ReuseDecision::Kind::reuse_while_busy) {
    state.log("info", "sessions.reload.deferred.runtime_context_changed",
              fmt::format("Rejecting reload for busy session {} until idle because the desired runtime context "
                          "changed ({})",
                          session_id, hashes));
    return core::failure(core::FailureCode::invalid, std::string(context_changed_reload));
  }
  const auto fresh = TESSELLAR_TRY(ensure_runtime(runtime->app(), runtime->cwd(), runtime->session_dir(), session_id));
  // Getting the same runtime back means that the old context is still in use, so the reload must
  // not be reported as done.
  if (fresh.get() == runtime.get()) {
    state.log("warn", "sessions.reload.deferred.runtime_context_changed",
              fmt::format("Reload for session {} did not respawn immediately even though the desired runtime context "
                          "changed ({})",
                          session_id, hashes));
    return core::failure(core::FailureCode::invalid, std::string(context_changed_reload));
  }
  fresh->set_subscribed(runtime->subscribed());
  // Recorded on the new runtime, as the old one never announced a start. It comes after the
  // subscription is set, so the end event meets the new runtime in its final state.
  fresh->mark_control_operation_success("reload", trigger, reloaded_message);
  (void)core::emit_session_change(runtime->app(), "sessions.reload", {session_id});
  return {};
}

}  // namespace tessellar::live
