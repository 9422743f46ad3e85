// How a run ends: its settling, the watchdogs of a delivery, the failures a run or its requests meet, the end of the
// process and the idle close.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/app_events.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/session_tracking.hpp"
#include "json/api.hpp"
#include "live/delivery_events.hpp"
#include "live/live_seams.hpp"
#include "live/runtime_controls.hpp"
#include "live/session_runtime.hpp"
#include "mail/notifications.hpp"
#include "pi/pi_rpc.hpp"
#include "pi/session_diagnostics.hpp"
#include "pi/session_writer.hpp"
#include "platform/scheduler.hpp"
#include "sessions/session_ownership.hpp"
#include "sessions/session_rows.hpp"

namespace tessellar::live {
namespace {
using nlohmann::json;
}  // namespace

std::string_view request_phase_name(RequestPhase phase) {
  switch (phase) {
    case RequestPhase::pre_ack_response:
      return "pre_ack_response";
    case RequestPhase::post_ack_runtime_error:
      return "post_ack_runtime_error";
    case RequestPhase::pre_ack_process_end:
      return "pre_ack_process_end";
    case RequestPhase::post_ack_process_end:
      return "post_ack_process_end";
  }
  return "pre_ack_response";
}

bool process_ended(RequestPhase phase) {
  return phase == RequestPhase::pre_ack_process_end || phase == RequestPhase::post_ack_process_end;
}

// ---- the end of a run ------------------------------------------------------------------------------------------

bool SessionRuntime::finalize_successful_run(bool from_grace, const std::optional<std::string>& run_id) {
  const RunEndGuard settled{*this};
  RunOutcome outcome;
  {
    std::lock_guard lock(run_mutex_);
    outcome = outcome_;
  }
  // A run whose last assistant message stopped with an error failed, whatever Pi said at its end.
  if (run_id && outcome.model_error && current_run_id() == run_id) {
    auto delivery = current_active_delivery();
    FailureRequest request;
    request.run_id = *run_id;
    request.failure = pi::classify_pi_request_failure(*outcome.model_error);
    request.attempt = delivery ? std::max<std::uint64_t>(1, delivery->start_attempts) : 1;
    request.raw_error = *outcome.model_error;
    request.log_target = "sessions.run.error";
    request.phase = RequestPhase::post_ack_runtime_error;
    fail_active_delivery_for_request_error(request);
    return true;
  }
  auto taken = run_id ? take_current_run_id_if_matches(*run_id) : take_current_run_id();
  auto& tracking = state().sessions();
  if (!taken) {
    if (from_grace || run_id) {
      close_if_idle();
      return false;
    }
    log("warn", "sessions.run.agent_end.stale_idle",
        fmt::format("Session {} received agent_end without an active tracked run; clearing stale idle bookkeeping "
                    "before promoting queued work",
                    session_id_));
    take_current_prompt_message();
    {
      std::lock_guard lock(run_mutex_);
      active_delivery_.reset();
    }
    (void)tracking.clear_active_session_run(session_id_);
    run_owners(app_.state()).complete_agent_run(session_id_, std::nullopt);
    run_owners(app_.state()).complete_role_run(session_id_);
    finish_successful_run_transition(std::string("session.run.agent_end"), true);
    return true;
  }
  take_current_prompt_message();
  finished_a_run_ = true;
  if (from_grace) {
    log("info", "sessions.run.turn_end_fallback",
        fmt::format("Session {} finalized run {} after turn_end grace elapsed without agent_end", session_id_, *taken));
  } else {
    log("info", "sessions.run.agent_end", fmt::format("Session {} ended run {}", session_id_, *taken));
  }
  settle_run_end(*taken, outcome);
  (void)tracking.end_session_run(session_id_, *taken);
  run_owners(app_.state()).complete_agent_run(session_id_, *taken);
  run_owners(app_.state()).complete_role_run(session_id_);
  finish_successful_run_transition(std::string(from_grace ? "session.run.turn_end_fallback" : "session.run.agent_end"),
                                   true);
  return true;
}

// The answer goes out once per run, at its end: to the lane's follow-up count, as the reply notification of an
// agent's own chat, and to the channel the run came from.
void SessionRuntime::settle_run_end(const std::string& run_id, const RunOutcome& outcome) {
  // The channel hears of every end: an empty answer completes its message without a reply.
  run_owners(app_.state()).deliver_channel_response_for_run(session_id_, run_id, outcome.last_turn_text);
  if (outcome.last_turn_text.empty()) return;
  run_owners(app_.state()).clear_unanswered_task_whips_for_session(session_id_);
  {
    if (auto db = core::open_connection()) {
      if (auto row = sessions::load_session_row(*db, session_id_); row && *row) {
        const auto& session = **row;
        const auto worker = session.worker_type ? session.worker_type : session.owner_worker_type;
        if (session.session_kind == "agent_main" && worker == "agent" && session.agent_id && !session.task_id &&
            !session.primary_task_id) {
          records::NotificationIntent intent;
          intent.id = fmt::format("notification-session-reply-completed-{}-{}", session_id_, run_id);
          intent.event_type = records::NotificationEventType::session_reply_completed;
          intent.title = "Tessellar — New reply";
          intent.body = mail::build_session_reply_completed_notification_body(
              mail::resolve_notification_project_label(*db, session.project_id.value_or("")), session.effective_title(),
              outcome.last_turn_text);
          intent.tag = "session-reply:" + session_id_;
          intent.project_id = session.project_id;
          intent.action.type = records::NotificationActionType::open_session;
          intent.action.session_id = session_id_;
          intent.occurred_at = session.updated_at;
          (void)core::emit_notification_intent(app_, intent);
        }
      }
    }
  }
}

void SessionRuntime::finish_successful_run_transition(const std::optional<std::string>& reason, bool auto_compact) {
  if (auto runtime = maybe_runtime(state(), session_id_)) {
    state().scheduler().post(
        [runtime, reason, auto_compact] { run_post_idle_continuation(runtime, reason, auto_compact); });
    return;
  }
  sync_canonical_session_status_with_runtime("sessions.run.settled");
  close_if_idle();
}

void SessionRuntime::run_post_idle_continuation(const std::shared_ptr<SessionRuntime>& runtime,
                                                const std::optional<std::string>& reason, bool auto_compact) {
  const RunEndGuard settled{*runtime};
  std::optional<QueuedDelivery> entry;
  {
    std::lock_guard lock(runtime->queue_mutex_);
    if (!runtime->queued_deliveries_.empty()) {
      entry = std::move(runtime->queued_deliveries_.front());
      runtime->queued_deliveries_.pop_front();
      ++runtime->promoting_;
    }
  }
  bool promoted = false;
  if (entry) {
    runtime->maybe_auto_compact_before_delivery(entry->delivery_type, entry->run_id);
    auto activated = runtime->activate_delivery(entry->run_id, entry->delivery_type, entry->message, Clock::now());
    std::lock_guard lock(runtime->queue_mutex_);
    --runtime->promoting_;
    if (!activated) {
      // Another run started meanwhile: the entry goes back to the front rather than being lost.
      runtime->queued_deliveries_.push_front(std::move(*entry));
      entry.reset();
    }
  }
  if (entry) {
    auto fail_promotion = [&](std::string_view target_message, const std::string& text) {
      runtime->log("error", "sessions.run.promote.failed", std::string(target_message));
      runtime->take_current_run_id();
      runtime->take_current_prompt_message();
      (void)runtime->state().sessions().end_session_run(runtime->session_id_, entry->run_id);
      run_owners(runtime->state()).fail_channel_response_for_run(entry->run_id, text);
      runtime->emit_stream_event_for_run(entry->run_id, delivery::error_event(text));
    };
    if (auto tracked = runtime->ensure_session_run_tracking(entry->run_id); !tracked) {
      fail_promotion(fmt::format("Session {} failed to track promoted queued delivery {}: {}", runtime->session_id_,
                                 entry->run_id, tracked.error().text),
                     fmt::format("Message was accepted but Tessellar could not promote it into the active session run. "
                                 "The session was reset so you can retry your message. ({})",
                                 tracked.error().text));
    } else if (auto sent = runtime->send_activated_delivery_command(
                   entry->run_id, entry->delivery_type,
                   build_delivery_command(fmt::format("{}-{}", entry->delivery_type, entry->run_id), "prompt",
                                          entry->message, entry->delivery_type));
               !sent) {
      fail_promotion(
          fmt::format("Session {} failed to send promoted queued delivery {}: {}", runtime->session_id_, entry->run_id,
                      sent.error()),
          fmt::format("Message was accepted but Tessellar could not restart it after the prior run finished. "
                      "The session was reset so you can retry your message. ({})",
                      sent.error()));
    } else {
      runtime->log("info", "sessions.run.promoted",
                   fmt::format("Session {} promoted queued {} delivery {}", runtime->session_id_, entry->delivery_type,
                               entry->run_id));
      promoted = true;
    }
  }
  if (promoted) return;
  if (auto_compact) {
    if (auto compacted = maybe_auto_compact(runtime); compacted && *compacted) {
      runtime->close_if_idle();  // the compaction's own continuation asks the dispatcher
      return;
    }
  }
  // The session is idle from here, not from the Pi's teardown a while later: what waits for an idle worker (a whip,
  // the next queued prompt) goes on now, into this Pi.
  runtime->sync_canonical_session_status_with_runtime("sessions.run.settled");
  if (reason) (void)core::request_dispatcher_check(runtime->state(), *reason);
  runtime->mark_non_prompt_delivery();
  runtime->close_if_idle();
}

// ---- watchdogs -------------------------------------------------------------------------------------------------

bool SessionRuntime::handle_active_delivery_timeout(std::string_view run_id, Clock::time_point attempt_started_at) {
  const RunEndGuard settled{*this};
  std::string delivery_type;
  {
    std::lock_guard run(run_mutex_);
    if (current_run_id_ != run_id) return false;
    if (!active_delivery_ || active_delivery_->run_id != run_id ||
        active_delivery_->attempt_started_at != attempt_started_at || active_delivery_->activity_seen ||
        !active_delivery_->acknowledged) {
      return false;
    }
    delivery_type = active_delivery_->delivery_type;
    current_run_id_.reset();
    active_delivery_.reset();
    current_prompt_message_.reset();
  }
  log("error", "sessions.run.delivery_timeout",
      fmt::format("Session {} {} delivery {} timed out after acceptance before any runtime activity", session_id_,
                  delivery_type, run_id));
  settle_abandoned_run_state(run_id, "session.run.delivery_timeout");
  const std::string text =
      "Message was accepted but the session never started processing it. Tessellar reset the stale runtime so you can "
      "retry your message.";
  run_owners(app_.state()).fail_channel_response_for_run(run_id, text);
  emit_stream_event_for_run(std::string(run_id), delivery::error_event(text));
  fail_queued_deliveries(text);
  sync_canonical_session_status_with_runtime("sessions.delivery_timeout");
  teardown_process();
  return true;
}

std::optional<std::chrono::milliseconds> SessionRuntime::started_active_delivery_watchdog_delay(
    std::string_view run_id) const {
  const auto stall = session_active_run_stall_timeout();
  std::lock_guard run(run_mutex_);
  if (current_run_id_ != run_id) return std::nullopt;
  if (!active_delivery_ || active_delivery_->run_id != run_id || !active_delivery_->activity_seen ||
      !active_delivery_->last_activity_at) {
    return std::nullopt;
  }
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *active_delivery_->last_activity_at);
  return since >= stall ? std::chrono::milliseconds(0) : stall - since;
}

bool SessionRuntime::handle_started_active_delivery_stall_timeout(std::string_view run_id) {
  const RunEndGuard settled{*this};
  const auto stall = session_active_run_stall_timeout();
  std::string delivery_type;
  std::chrono::milliseconds since{0};
  {
    std::lock_guard run(run_mutex_);
    if (current_run_id_ != run_id) return false;
    if (!active_delivery_ || active_delivery_->run_id != run_id || !active_delivery_->activity_seen ||
        !active_delivery_->last_activity_at) {
      return false;
    }
    since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *active_delivery_->last_activity_at);
    if (since < stall) return false;
    delivery_type = active_delivery_->delivery_type;
    current_run_id_.reset();
    active_delivery_.reset();
    current_prompt_message_.reset();
  }
  log("warn", "sessions.run.stall_timeout",
      fmt::format("Session {} {} delivery {} stalled for {}ms after runtime activity; resetting the stale run",
                  session_id_, delivery_type, run_id, since.count()));
  const std::string text =
      "The session started responding but then stopped making progress before it finished. Tessellar reset the "
      "stalled runtime so you can retry or continue from the current transcript.";
  // A silent Pi (a model that never answers, a retry that never ends) fails its run: nobody else would end it. Its
  // lane waits for the model, as for any model that fails for a while.
  report_failed_run(run_id, text, LaneEnd::holds, "session.run.stall_timeout");
  run_owners(app_.state()).fail_channel_response_for_run(run_id, text);
  emit_stream_event_for_run(std::string(run_id), delivery::error_event(text));
  fail_queued_deliveries(text);
  sync_canonical_session_status_with_runtime("sessions.run.stall_timeout");
  teardown_process();
  return true;
}

bool SessionRuntime::handle_turn_end_completion_grace_timeout(std::string_view run_id,
                                                              std::uint64_t events_at_turn_end) {
  if (current_run_id() != run_id) return false;
  {
    std::lock_guard lock(run_mutex_);
    if (outcome_.events_seen != events_at_turn_end) return false;  // Pi went on after that turn
  }
  log("warn", "sessions.run.turn_end.grace_elapsed",
      fmt::format("Session {} still waiting for agent_end after turn_end for run {}; finalizing after {}ms grace",
                  session_id_, run_id, session_turn_end_completion_grace().count()));
  return finalize_successful_run(true, std::string(run_id));
}

void SessionRuntime::settle_abandoned_run_state(std::string_view run_id, std::string_view reason) {
  (void)state().sessions().clear_active_session_run(session_id_);
  run_owners(app_.state()).complete_agent_run(session_id_, std::string(run_id));
  (void)core::request_dispatcher_check(state(), reason);
  run_owners(app_.state()).complete_role_run(session_id_);
}

// ---- failures --------------------------------------------------------------------------------------------------

void SessionRuntime::report_failed_run(std::string_view run_id, std::string_view error, LaneEnd lane,
                                       std::string_view dispatcher_reason) {
  (void)state().sessions().end_session_run(session_id_, run_id);
  if (lane == LaneEnd::holds && run_owners(app_.state()).hold_lane_run(app_, session_id_, error)) {
    (void)core::request_dispatcher_check(state(), dispatcher_reason);
    return;
  }
  run_owners(app_.state()).fail_agent_run(session_id_, run_id, error);
  (void)core::request_dispatcher_check(state(), dispatcher_reason);
  run_owners(app_.state()).fail_role_run(session_id_, error);
  if (lane != LaneEnd::none) run_owners(app_.state()).fail_lane_run(app_, session_id_, error);
}

records::PiRequestFailureDiagnostic SessionRuntime::build_request_failure_diagnostic(
    const pi::NormalizedPiRequestFailure& failure, const std::optional<std::string>& run_id, std::uint64_t attempt,
    RequestPhase phase, const ::tessellar::json::JsonValue* response_payload) const {
  auto diagnostic = pi::request_failure_diagnostic(failure, std::string(request_phase_name(phase)));
  diagnostic.session_id = session_id_;
  diagnostic.run_id = run_id;
  if (auto delivery = current_active_delivery(); delivery && run_id && delivery->run_id == *run_id) {
    diagnostic.delivery_type = delivery->delivery_type;
  }
  diagnostic.attempt = static_cast<std::int64_t>(std::max<std::uint64_t>(1, attempt));
  diagnostic.max_attempts = static_cast<std::int64_t>(delivery::max_start_attempts);
  diagnostic.pi_runtime_source = runtime_health_.source;
  diagnostic.pi_runtime_mode = runtime_health_.mode;
  diagnostic.pi_runtime_status = runtime_health_.status;
  diagnostic.pi_executable_path = pi_executable_.string();
  std::string tail;
  for (const auto& line : stderr_tail()) tail += (tail.empty() ? "" : "\n") + line;
  if (!tail.empty()) diagnostic.stderr_tail = truncate_chars(tail);
  if (response_payload) {
    if (auto error = pi::extract_rpc_error_value(*response_payload)) {
      const std::string text = error->get().dump();
      if (text.size() <= 4000) {
        diagnostic.response_error_payload = *error;
      } else {
        diagnostic.response_error_payload = ::tessellar::json::JsonValue(json(truncate_chars(text)));
      }
    }
  }
  return diagnostic;
}

records::PiRequestFailureDiagnostic SessionRuntime::append_request_failure_diagnostic(
    std::string_view kind, std::string_view run_id, const pi::NormalizedPiRequestFailure& failure,
    std::uint64_t attempt, RequestPhase phase, const ::tessellar::json::JsonValue* response_payload,
    const std::optional<std::string>& message) {
  auto diagnostic = build_request_failure_diagnostic(failure, std::string(run_id), attempt, phase, response_payload);
  json details = {{"diagnostic", ::tessellar::json::to_value(diagnostic).get()}};
  (void)pi::append_session_diagnostic(session_id_, failure.retryable ? "warning" : "error", kind,
                                      message.value_or(failure.message), std::string(run_id),
                                      ::tessellar::json::JsonValue(std::move(details)), std::nullopt);
  return diagnostic;
}

void SessionRuntime::fail_active_delivery_for_request_error(const FailureRequest& request) {
  const RunEndGuard settled{*this};
  auto delivery = current_active_delivery();
  const bool post_ack = delivery && delivery->run_id == request.run_id && delivery->acknowledged;
  const auto& failure = request.failure;
  const std::string hint = failure.detail.value_or("Retry manually once the underlying issue is resolved.");
  std::string message;
  if (post_ack) {
    if (failure.code != "model_auth_required") {
      message = fmt::format(
          "{} The turn had already started, so Tessellar stopped instead of replaying it "
          "automatically. Last error: {}.",
          failure.message, failure.raw_message);
    } else {
      message = failure.detail ? failure.message + " " + *failure.detail : failure.message;
    }
  } else if (failure.retryable) {
    message = fmt::format("{} Tessellar stopped after {} attempts. Last error: {}. {}", failure.message,
                          request.attempt, failure.raw_message, hint);
  } else {
    message = failure.message + " " + hint;
  }
  const std::string kind = process_ended(request.phase) ? "request.process_end" : "request.failed";
  const ::tessellar::json::JsonValue* payload = request.response_payload ? &*request.response_payload : nullptr;
  auto diagnostic = append_request_failure_diagnostic(kind, request.run_id, failure, request.attempt, request.phase,
                                                      payload, message);
  std::optional<::tessellar::json::JsonValue> event;
  if (request.build_event) {
    json tree = {{"type", post_ack ? "error" : "delivery_error"},
                 {"message", message},
                 {"source", "tessellar"},
                 {"retryAttempt", request.attempt},
                 {"maxAttempts", delivery::max_start_attempts}};
    event = ::tessellar::json::JsonValue(std::move(tree));
    pi::attach_request_failure_diagnostic(*event, diagnostic);
  }
  if (!take_current_run_id_if_matches(request.run_id)) return;
  take_current_prompt_message();
  // A Pi the app itself ended (a quit, a stop, a respawn) took its delivery with it on purpose: no failure.
  if (process_ended(request.phase) && closed()) {
    log("info", request.log_target,
        fmt::format("Session {} stopped active delivery {} with its Pi process, which Tessellar ended: {}", session_id_,
                    request.run_id, request.raw_error));
  } else {
    log("error", request.log_target,
        fmt::format("Session {} failed active delivery {} after {} attempt(s): {}", session_id_, request.run_id,
                    request.attempt, request.raw_error));
  }
  // A Pi that ended or was replaced (a restart, a stop, a respawn for another delivery) leaves its lane to be
  // resumed; a model that fails for a while (a retryable failure of its own, not a busy session) holds it until the
  // model answers again; a model that refuses the work fails it.
  const bool model_failing = failure.retryable && failure.code != "session_busy";
  report_failed_run(request.run_id, request.raw_error,
                    process_ended(request.phase) || closed() ? LaneEnd::none
                    : model_failing                          ? LaneEnd::holds
                                                             : LaneEnd::fails,
                    post_ack ? "session.run.runtime_error" : "session.run.delivery_start_failed");
  run_owners(app_.state()).fail_channel_response_for_run(request.run_id, request.raw_error);
  (void)pi::append_session_system_message(session_dir_, session_id_, message);
  if (event) emit_stream_event_for_run(request.run_id, std::move(*event));
  fail_queued_deliveries(request.raw_error);
  sync_canonical_session_status_with_runtime("sessions.run.settled");
  if (request.teardown) {
    teardown_process();
  } else {
    close_if_idle();
  }
}

void SessionRuntime::fail_queued_deliveries(std::string_view reason) {
  for (const auto& entry : take_queued_deliveries()) {
    const std::string text =
        fmt::format("Queued {} delivery failed after the active run stopped: {}", entry.delivery_type, reason);
    run_owners(app_.state()).fail_channel_response_for_run(entry.run_id, text);
    emit_stream_event_for_run(entry.run_id, delivery::error_event(text));
  }
}

// ---- the end of the process ------------------------------------------------------------------------------------

void SessionRuntime::handle_process_end(std::string_view reason) {
  const RunEndGuard settled{*this};
  // Ended mid-run and not by the app (a retire or teardown closes the runtime first): the worker died. A run that
  // had begun working goes on in a new Pi; one that died before any event is not started again and again.
  bool on_its_own = false;
  {
    std::lock_guard lock(run_mutex_);
    on_its_own = !closed();
    ended_on_its_own_ = on_its_own;
    process_ended_ = true;
  }
  const auto dying = current_active_delivery();
  const bool died = on_its_own && dying;
  // A message written to a Pi that ended before it took it goes to a new Pi, as a message to a stopped session does.
  // Not where this Pi never finished a run: one that ends at every prompt is not started again and again. Taken
  // before the pending answers fail, so the delivery's own wait finds the run gone and says nothing more.
  if (auto untaken = died ? take_untaken_delivery() : std::nullopt) {
    {
      std::lock_guard lock(pending_mutex_);
      for (auto& [id, promise] : pending_requests_) promise.set_value(core::failure(std::string(reason)));
      pending_requests_.clear();
    }
    fail_queued_deliveries(reason);
    teardown_process();
    const auto& [run_id, message] = *untaken;
    log("warn", "sessions.run.process_end",
        fmt::format("Session {} Pi ended before it took delivery {} ({}): the delivery goes to a new Pi", session_id_,
                    run_id, reason));
    if (auto forwarded = deliver_to_successor(run_id, "prompt", message, false, std::nullopt, nullptr); !forwarded) {
      log("error", "sessions.run.process_end",
          fmt::format("Session {} could not give delivery {} to a new Pi: {}", session_id_, run_id,
                      forwarded.error().text));
      report_failed_run(run_id, forwarded.error().text, LaneEnd::none, "session.run.delivery_start_failed");
      run_owners(app_.state()).fail_channel_response_for_run(run_id, forwarded.error().text);
      const std::string text =
          "The session's Pi ended before it took this message, and no new Pi could start: " + forwarded.error().text;
      (void)pi::append_session_system_message(session_dir_, session_id_, text);
      emit_stream_event_for_run(run_id, ::tessellar::json::JsonValue(json{
                                            {"type", "delivery_error"}, {"message", text}, {"source", "tessellar"}}));
    }
    return;
  }
  {
    std::lock_guard lock(pending_mutex_);
    for (auto& [id, promise] : pending_requests_) promise.set_value(core::failure(std::string(reason)));
    pending_requests_.clear();
  }
  if (auto delivery = current_active_delivery()) {
    FailureRequest request;
    request.run_id = delivery->run_id;
    request.failure = pi::classify_pi_request_failure(reason);
    request.attempt = std::max<std::uint64_t>(1, delivery->start_attempts);
    request.raw_error = std::string(reason);
    request.log_target = "sessions.run.process_end";
    request.teardown = true;
    request.phase = delivery->acknowledged ? RequestPhase::post_ack_process_end : RequestPhase::pre_ack_process_end;
    fail_active_delivery_for_request_error(request);
  } else {
    fail_queued_deliveries(reason);
  }
  // An aborted run's process end was settled by the abort, and its caller may have said more since (a stop's pause).
  if (!aborted()) sync_canonical_session_status_with_runtime("sessions.run.process_end");
  teardown_process();
  if (died && dying->activity_seen) run_owners(app_.state()).resume_lane_run(app_, session_id_, reason);
}

void SessionRuntime::teardown_process() {
  // The end of the output after a teardown comes back here: that one only makes sure the map lets go.
  bool again = false;
  if (closed()) {
    std::lock_guard lock(child_mutex_);
    again = child_reaped_;
  }
  if (!again) {
    log("info", "sessions.runtime.teardown",
        fmt::format("Tearing down live pi RPC runtime for session {}", session_id_));
  }
  {
    std::lock_guard lock(closed_mutex_);
    closed_ = true;
  }
  {
    std::lock_guard lock(stdin_mutex_);
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  end_child(true);
  cancel_run_timers(true);
  // The map's reference is let go after its lock, and last of all: were it the only one, this runtime would end here.
  std::shared_ptr<core::SessionRuntime> released;
  bool removed = false;
  (void)state().sessions().session_runtimes.with([&](auto& runtimes) {
    auto it = runtimes.find(session_id_);
    if (it != runtimes.end() && it->second.get() == this) {
      released = std::move(it->second);
      runtimes.erase(it);
      removed = true;
    }
  });
  if (!removed && !again) {
    log("info", "sessions.runtime.teardown.stale",
        fmt::format("Skipping stale runtime teardown removal for session {} instance {}", session_id_, instance_id_));
  }
}

void SessionRuntime::abort_active_run() {
  (void)abort_active_run_reporting();
}

std::vector<QueuedDelivery> SessionRuntime::abort_active_run_reporting() {
  const RunEndGuard settled{*this};
  if (auto run = take_current_run_id()) (void)state().sessions().end_session_run(session_id_, *run);
  take_current_prompt_message();
  auto dropped = take_queued_deliveries();
  for (const auto& entry : dropped) {
    // The sender learns that the message never ran.
    const std::string text = fmt::format("Queued {} delivery was dropped because the active run was aborted: {}",
                                         entry.delivery_type, entry.message);
    log("warn", "sessions.run.abort.dropped", fmt::format("Session {} {}", session_id_, text));
    run_owners(app_.state()).fail_channel_response_for_run(entry.run_id, text);
    emit_stream_event_for_run(entry.run_id, delivery::error_event(text));
  }
  {
    std::lock_guard lock(closed_mutex_);
    closed_ = true;
    aborted_ = true;
  }
  {
    std::lock_guard lock(stdin_mutex_);
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  // Pi ends the aborted run on its own as it shuts down (an aborted tool result, an aborted reply) and writes that to
  // the transcript: once it has ended, what the caller writes next (the stop's note) is the transcript's last word.
  end_child(true);
  sync_canonical_session_status_with_runtime("sessions.run.process_end");
  return dropped;
}

void SessionRuntime::close_if_idle() {
  close_when_idle(false);
}

void SessionRuntime::close_when_idle(bool rechecked) {
  const bool followed = subscribed();
  if (current_run_id() || has_queued_deliveries() || has_active_control_operation()) return;
  if (closed()) return;
  const auto delay = session_idle_close_delay();
  // A Pi the app still waits on (its start-up settings, the model set for the delivery about to follow) is not idle.
  if (awaiting_replies()) {
    schedule_idle_recheck(delay);
    return;
  }
  std::optional<Clock::time_point> mark;
  {
    std::lock_guard lock(queue_mutex_);
    if (followed) {
      // A followed session keeps its Pi while it may be written to soon, not for ever: an idle Pi per session a
      // client opens would add up. It closes after the idle delay, and the next message starts it again.
      if (!rechecked || !followed_idle_since_) followed_idle_since_ = Clock::now();
      mark = followed_idle_since_;
    } else {
      mark = last_non_prompt_delivery_at_;
    }
  }
  if (mark) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *mark);
    if (since < delay) {
      schedule_idle_recheck(delay - since);
      return;
    }
  }
  // A delivery starting at this moment keeps the process, or goes to a new one.
  if (retire_if_idle()) teardown_process();
}

// Nothing else would look again once the session stays quiet.
void SessionRuntime::schedule_idle_recheck(std::chrono::milliseconds after) {
  {
    std::lock_guard lock(queue_mutex_);
    if (idle_recheck_pending_) return;
    idle_recheck_pending_ = true;
  }
  state().scheduler().run_after(after + std::chrono::milliseconds(10), [weak = weak_from_this()] {
    auto runtime = weak.lock();
    if (!runtime) return;
    {
      std::lock_guard lock(runtime->queue_mutex_);
      runtime->idle_recheck_pending_ = false;
    }
    runtime->close_when_idle(true);
  });
}

void schedule_session_retirement(const core::AppHandle& app, std::string session_id, std::chrono::milliseconds delay,
                                 std::string reason) {
  auto& scheduler = app.state().scheduler();
  scheduler.run_after(std::max(delay, std::chrono::milliseconds(0)), [app, session_id = std::move(session_id),
                                                                      reason = std::move(reason)] {
    if (auto db = core::open_connection()) {
      auto context = sessions::load_session_worker_context(*db, session_id);
      if (context && *context &&
          ((*context)->assignment_id || ((*context)->kind == "agent_main_session" && (*context)->agent_id))) {
        return;
      }
    }
    app.state().log("info", "sessions.retire", fmt::format("Retiring session {} ({})", session_id, reason));
    if (auto removed = app.state().remove_session_runtime(session_id); removed && *removed)
      (*removed)->teardown_process();
    (void)app.state().clear_session_tracking(session_id);
    (void)core::emit_session_change(app, "sessions.retire", {session_id});
  });
}

void after_session_run_ends(const core::AppHandle& app, const std::string& session_id, std::function<void()> then) {
  struct Step {
    std::atomic<bool> taken = false;
    std::function<void()> then;
  };
  auto step = std::make_shared<Step>();
  step->then = std::move(then);
  auto run = [step] {
    if (!step->taken.exchange(true)) std::exchange(step->then, nullptr)();
  };
  auto& scheduler = app.state().scheduler();
  auto deadline = scheduler.run_after(std::chrono::minutes(30), run);
  auto runtime = maybe_runtime(app.state(), session_id);
  if (!runtime) {
    scheduler.post(run);
    return;
  }
  runtime->when_run_ends([app, run, deadline] {
    (void)deadline.cancel();
    app.state().scheduler().post(run);
  });
}

}  // namespace tessellar::live
