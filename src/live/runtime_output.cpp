// Every line Pi writes on its standard output, handled in order on the reader thread.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/text.hpp"
#include "live/lane_confinement.hpp"
#include "live/live_seams.hpp"
#include "live/session_runtime.hpp"
#include "pi/pi_rpc.hpp"
#include "platform/scheduler.hpp"
#include "platform/utf8.hpp"

namespace tessellar::live {

namespace {

// The stall watchdog of a started delivery: re-armed with the runtime's current delay until it fires or the
// delivery no longer needs it.
void watch_started_delivery(const core::AppHandle& app, const std::string& session, const std::string& run) {
  auto runtime = maybe_runtime(app.state(), session);
  if (!runtime) return;
  auto delay = runtime->started_active_delivery_watchdog_delay(run);
  if (!delay) return;
  runtime->arm_run_timer(SessionRuntime::RunTimer::stall_watchdog, run, *delay, [app, session, run] {
    auto runtime = maybe_runtime(app.state(), session);
    if (!runtime || runtime->handle_started_active_delivery_stall_timeout(run)) return;
    watch_started_delivery(app, session, run);
  });
}

}  // namespace
namespace {

using nlohmann::json;

std::string turn_text(const json& payload) {
  if (!payload.contains("message") || !payload["message"].is_object()) return {};
  const auto& message = payload["message"];
  if (!message.contains("content")) return {};
  const auto& content = message["content"];
  if (content.is_string()) return std::string(core::trim_ascii_white_space(content.get<std::string>()));
  if (!content.is_array()) return {};
  std::string out;
  for (const auto& block : content) {
    if (!block.is_object() || block.value("type", json()) != "text" || !block.contains("text") ||
        !block["text"].is_string()) {
      continue;
    }
    const std::string text = std::string(core::trim_ascii_white_space(block["text"].get<std::string>()));
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

std::string text_member(const json& object, const char* name) {
  if (!object.contains(name) || !object[name].is_string()) return {};
  return object[name].get<std::string>();
}

}  // namespace

// A response settles the request waiting for it: by id, else by command when exactly one such request waits.
bool SessionRuntime::answer_pending_request(const ::tessellar::json::JsonValue& value) {
  const json& payload = value.get();
  answered_ = true;
  std::lock_guard lock(pending_mutex_);
  const std::string id = text_member(payload, "id");
  const std::string command = text_member(payload, "command");
  auto match = pending_requests_.end();
  if (!id.empty()) match = pending_requests_.find(id);
  if (match == pending_requests_.end() && !command.empty()) {
    int found = 0;
    for (auto it = pending_requests_.begin(); it != pending_requests_.end(); ++it) {
      if (it->first.starts_with(command + "-") && !it->first.starts_with("compact-")) {
        ++found;
        match = it;
      }
    }
    if (found != 1) match = pending_requests_.end();
  }
  if (match != pending_requests_.end()) {
    const bool success =
        payload.contains("success") && payload["success"].is_boolean() && payload["success"].get<bool>();
    log("info", "sessions.rpc.response",
        fmt::format("Session {} received response {} success={}", session_id_, match->first,
                    success ? "true" : "false"));
    auto promise = std::move(match->second);
    pending_requests_.erase(match);
    if (success) {
      promise.set_value(value);
    } else {
      promise.set_value(
          std::unexpected(pi::rpc_answer_failure(pi::encode_embedded_model_auth_error(pi::extract_rpc_error(value)))));
    }
    return true;
  }
  if (!id.empty()) {
    log("warn", "sessions.rpc.response.unmatched",
        fmt::format("Session {} received unmatched response {}: {}", session_id_, id, payload.dump()));
  }
  return false;
}

bool SessionRuntime::awaiting_replies() const {
  std::lock_guard lock(pending_mutex_);
  return !pending_requests_.empty();
}

void SessionRuntime::restart_followed_idle_time() {
  std::lock_guard lock(queue_mutex_);
  if (followed_idle_since_) followed_idle_since_ = Clock::now();
}

// The statuses and widgets an extension shows beside the editor.
void SessionRuntime::apply_extension_ui_request(const ::tessellar::json::JsonValue& value) {
  const json& payload = value.get();
  std::lock_guard lock(ui_mutex_);
  const std::string method = text_member(payload, "method");
  if (method == "setStatus") {
    const std::string key = std::string(core::trim_ascii_white_space(text_member(payload, "statusKey")));
    if (!key.empty()) {
      const std::string text = std::string(core::trim_ascii_white_space(text_member(payload, "statusText")));
      if (!text.empty()) {
        runtime_ui_.statuses.insert_or_assign(key, text);
      } else {
        runtime_ui_.statuses.erase(key);
      }
    }
  } else if (method == "setWidget") {
    const std::string key = std::string(core::trim_ascii_white_space(text_member(payload, "widgetKey")));
    if (!key.empty()) {
      std::vector<std::string> lines;
      if (payload.contains("widgetLines") && payload["widgetLines"].is_array()) {
        for (const auto& line : payload["widgetLines"]) {
          if (line.is_string()) lines.push_back(line.get<std::string>());
        }
      }
      if (!lines.empty()) {
        std::string placement = text_member(payload, "widgetPlacement");
        if (!payload.contains("widgetPlacement") || !payload["widgetPlacement"].is_string()) placement = "aboveEditor";
        runtime_ui_.widgets.insert_or_assign(key, records::SessionRuntimeUiWidget{std::move(lines), placement});
      } else {
        runtime_ui_.widgets.erase(key);
      }
    }
  }
}

void SessionRuntime::handle_payload(const ::tessellar::json::JsonValue& value) {
  const json& payload = value.get();
  const bool is_object = payload.is_object();
  const std::string event_type = is_object && payload.contains("type") && payload["type"].is_string()
                                     ? payload["type"].get<std::string>()
                                     : "unknown";

  if (event_type == "response" && answer_pending_request(value)) {
    // Its caller goes on with this Pi now: a followed session's idle time starts again here.
    restart_followed_idle_time();
    return;
  }
  if (event_type == "response") {
    log("warn", "sessions.rpc.response.unhandled",
        fmt::format("Session {} received unhandled response payload: {}", session_id_, payload.dump()));
  }
  log("info", "sessions.rpc.event", fmt::format("Session {} received {}", session_id_, event_type));
  // What Pi says while it ends an aborted run is no run's: shown, it would set the window's session working again
  // after the stop, and its agent_end would settle whatever run the session has by then.
  if (aborted()) return;

  const auto run_id = current_run_id();
  if (event_type == "tool_execution_end" && confinement_ == "confined") log_refused_paths(value);
  if (event_type != "response") note_run_activity(event_type, value, run_id);
  emit_pi_event(event_type, value, run_id);
  settle_run_on_event(event_type, value, run_id);
}

namespace {

void collect_text(const json& value, std::string& out) {
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
    out += '\n';
  } else if (value.is_structured()) {
    for (const auto& item : value) collect_text(item, out);
  }
}

}  // namespace

void SessionRuntime::log_refused_paths(const ::tessellar::json::JsonValue& tool_end) {
  const json& payload = tool_end.get();
  std::string text;
  if (payload.is_object() && payload.contains("result")) collect_text(payload["result"], text);
  const bool reading = payload.is_object() && payload.value("toolName", "") == "read";
  for (const auto& path : refused_paths(text)) {
    {
      std::lock_guard lock(run_mutex_);
      // Once each, and no more than a page of them: a tool that loops on its wall must not flood the log.
      if (refused_logged_.size() >= 200 || !refused_logged_.insert(path).second) continue;
    }
    // The read tool only reads: what it was refused is one of the user's hidden files, not a write.
    if (reading)
      log("info", "sessions.runtime.confinement.refused",
          fmt::format("Session {} was refused a read of {}: the user's keys and sign-ins are hidden from its lane",
                      session_id_, path));
    else
      log("info", "sessions.runtime.confinement.refused",
          fmt::format("Session {} was refused {}: its lane writes only its workspace, $HOME and $TMPDIR", session_id_,
                      path));
  }
}

namespace {

struct WorkerSigns {
  std::mutex mutex;
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> by_session;
};

void note_worker_event(core::AppState& state, std::string_view session_id) {
  auto& signs = state.part<WorkerSigns>();
  std::lock_guard lock(signs.mutex);
  signs.by_session.insert_or_assign(std::string(session_id), std::chrono::system_clock::now());
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> last_worker_event(core::AppState& state,
                                                                       std::string_view session_id) {
  auto& signs = state.part<WorkerSigns>();
  std::lock_guard lock(signs.mutex);
  auto it = signs.by_session.find(session_id);
  if (it == signs.by_session.end()) return std::nullopt;
  return it->second;
}

void SessionRuntime::note_run_activity(std::string_view event_type, const ::tessellar::json::JsonValue& value,
                                       const std::optional<std::string>& run_id) {
  const json& payload = value.get();
  const bool is_object = payload.is_object();
  note_worker_event(state(), session_id_);
  bool first_activity = false;
  {
    std::lock_guard lock(run_mutex_);
    if (run_id && active_delivery_ && active_delivery_->run_id == *run_id) {
      first_activity = !active_delivery_->activity_seen;
      active_delivery_->activity_seen = true;
      active_delivery_->last_activity_at = Clock::now();
    }
    ++outcome_.events_seen;
    // How the run's last assistant message stopped decides whether the run failed.
    if (event_type == "message_end" && is_object && payload.contains("message") && payload["message"].is_object() &&
        payload["message"].value("role", json()) == "assistant") {
      const auto& message = payload["message"];
      if (message.value("stopReason", json()) == "error") {
        std::string error = text_member(message, "errorMessage");
        outcome_.model_error = error.empty() ? std::string("pi reported an RPC error") : error;
      } else {
        outcome_.model_error.reset();
      }
    }
    if (event_type == "turn_end") {
      if (auto text = turn_text(payload); !text.empty()) outcome_.last_turn_text = std::move(text);
    }
  }
  if (first_activity && run_id) {
    watch_started_delivery(app_, session_id_, *run_id);
  }
  if (event_type == "extension_ui_request") apply_extension_ui_request(value);
}

void SessionRuntime::emit_pi_event(std::string_view event_type, const ::tessellar::json::JsonValue& value,
                                   const std::optional<std::string>& run_id) {
  ::tessellar::json::JsonValue event = value;
  std::optional<pi::NormalizedPiRequestFailure> failure;
  if (auto error_value = pi::extract_rpc_error_value(value)) {
    if (auto text = pi::extract_error_message_from_value(*error_value)) {
      failure = pi::classify_pi_request_failure(*text);
      if (event_type == "error") {
        auto delivery = current_active_delivery();
        const std::uint64_t attempt = delivery ? std::max<std::uint64_t>(1, delivery->start_attempts) : 1;
        pi::attach_request_failure_diagnostic(
            event,
            build_request_failure_diagnostic(*failure, run_id, attempt, RequestPhase::post_ack_runtime_error, &value));
      } else {
        pi::attach_normalized_model_auth_error(event, *text);
      }
    }
  }
  emit_stream_event_for_run(run_id, std::move(event));
}

void SessionRuntime::settle_run_on_event(std::string_view event_type, const ::tessellar::json::JsonValue& value,
                                         const std::optional<std::string>& run_id) {
  const json& payload = value.get();
  const bool is_object = payload.is_object();
  if (event_type == "turn_end" && run_id) {
    std::uint64_t seen = 0;
    std::size_t chars = 0;
    {
      std::lock_guard lock(run_mutex_);
      seen = outcome_.events_seen;
      chars = platform::code_point_count(turn_text(payload));
    }
    log("info", "sessions.run.turn_end",
        fmt::format("Session {} completed turn for run {} with {} chars", session_id_, *run_id, chars));
    // The grace only ends a run when Pi has said nothing since this turn_end.
    auto check = [app = app_, session = session_id_, run = *run_id, seen] {
      if (auto runtime = maybe_runtime(app.state(), session))
        runtime->handle_turn_end_completion_grace_timeout(run, seen);
    };
    arm_run_timer(RunTimer::turn_end_grace, *run_id, session_turn_end_completion_grace(), std::move(check));
  }

  if (event_type == "error" && run_id) {
    const std::string text = pi::extract_rpc_error(value);
    auto delivery = current_active_delivery();
    FailureRequest request;
    request.run_id = *run_id;
    request.failure = pi::classify_pi_request_failure(text);
    request.attempt = delivery ? std::max<std::uint64_t>(1, delivery->start_attempts) : 1;
    request.raw_error = text;
    request.log_target = "sessions.run.error";
    request.teardown = true;
    request.build_event = false;
    request.phase = RequestPhase::post_ack_runtime_error;
    request.response_payload = value;
    fail_active_delivery_for_request_error(request);
  }

  // Pi gave up retrying the model: the agent_end just before was the run's last, and the run failed.
  if (event_type == "auto_retry_end" && run_id && is_object && payload.value("success", json()) == false) {
    {
      std::lock_guard lock(run_mutex_);
      if (!outcome_.model_error) {
        const std::string error = text_member(payload, "finalError");
        outcome_.model_error = error.empty() ? std::string("pi reported an RPC error") : error;
      }
    }
    finalize_successful_run(false, *run_id);
    return;
  }

  // Pi settles once after the last agent_end of a prompt, retries included.
  if (event_type == "agent_settled") {
    if (run_id) finalize_successful_run(false, *run_id);
    return;
  }

  if (event_type == "agent_end") {
    if (!run_id) {
      finalize_successful_run(false, std::nullopt);
      return;
    }
    // Pi says whether it retries the model after this agent_end: a retry continues the run.
    if (is_object && payload.contains("willRetry") && payload["willRetry"].is_boolean()) {
      if (!payload["willRetry"].get<bool>()) finalize_successful_run(false, *run_id);
      return;
    }
    // A Pi that does not say: agent_end may be followed by its own retry; the run ends only when Pi is no longer
    // streaming and said nothing after it. The check waits for an answer that this thread delivers, so it runs as
    // deferred work.
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(run_mutex_);
      seen = outcome_.events_seen;
    }
    state().scheduler().post([weak = weak_from_this(), run = *run_id, seen] {
      auto runtime = weak.lock();
      if (!runtime) return;
      json request = {{"id", "state-" + fresh_uuid()}, {"type", "get_state"}};
      auto answer = runtime->send_command_with_timeout(::tessellar::json::JsonValue(std::move(request)),
                                                       std::chrono::seconds(30));
      bool streaming = false;
      if (answer) {
        const auto& tree = answer->get();
        if (tree.contains("data") && tree["data"].is_object()) streaming = tree["data"].value("isStreaming", false);
      }
      {
        std::lock_guard lock(runtime->run_mutex_);
        if (runtime->outcome_.events_seen != seen) return;  // a later event: the run goes on
      }
      if (streaming) return;
      runtime->finalize_successful_run(false, run);
    });
  }
}

}  // namespace tessellar::live
