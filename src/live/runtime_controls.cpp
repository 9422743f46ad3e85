// Control operations of a live runtime and what it can do.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/session_tracking.hpp"
#include "live/session_runtime.hpp"

namespace tessellar::live {
namespace {

using nlohmann::json;

records::SessionControlCapability unknown_capability() { return {"unknown", std::nullopt}; }
records::SessionControlCapability unsupported(std::string reason) { return {"unsupported", std::move(reason)}; }

bool keeps_stored(const std::optional<records::SessionControlOperationState>& stored, std::string_view kind,
                  std::string_view trigger) {
  return kind == "compact" && trigger == "auto" && stored && stored->kind == "reload" && stored->trigger == "manual" &&
         stored->status == "succeeded";
}

}  // namespace

records::SessionControlCapability SessionRuntime::control_capability(std::string_view control) const {
  std::lock_guard lock(control_mutex_);
  if (control == "reload") return reload_capability_;
  if (control == "compact") return compact_capability_;
  if (control == "auto_compact") return auto_compact_capability_;
  return unknown_capability();
}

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
  if (terminal_attached) {
    snapshot.reload = snapshot.compact = snapshot.auto_compact = unsupported("terminal_attached");
    return snapshot;
  }
  if (!pi_available) {
    snapshot.reload = snapshot.compact = snapshot.auto_compact = unsupported("pi_unavailable");
    return snapshot;
  }
  snapshot.reload = control_capability("reload");
  snapshot.compact = control_capability("compact");
  snapshot.auto_compact = window == "off" ? unsupported("compaction_window_disabled") : control_capability("auto_compact");
  return snapshot;
}

std::optional<records::SessionControlOperationState> SessionRuntime::control_operation() const {
  std::lock_guard lock(control_mutex_);
  return control_operation_;
}

bool SessionRuntime::has_active_control_operation() const {
  std::lock_guard lock(control_mutex_);
  return control_operation_ && control_operation_->status == "running";
}

std::pair<std::string, std::string> SessionRuntime::start_control_operation(std::string_view kind,
                                                                            std::string_view trigger) {
  const std::string id = core::generate_uuid_id("session-control");
  const std::string started = core::now_iso();
  records::SessionControlOperationState operation{std::string(kind), std::string(trigger), "running", started,
                                                  std::nullopt, std::nullopt};
  bool stored = false;
  {
    std::lock_guard lock(control_mutex_);
    if (!keeps_stored(control_operation_, kind, trigger)) {
      control_operation_ = operation;
      stored = true;
    }
  }
  if (stored) (void)state().sessions().set_last_session_control_operation(session_id_, operation);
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
  records::SessionControlOperationState operation{std::string(kind), std::string(trigger),
                                                  success ? "succeeded" : "failed", std::string(started_at), finished,
                                                  message ? message : error};
  bool stored = false;
  {
    std::lock_guard lock(control_mutex_);
    if (!keeps_stored(control_operation_, kind, trigger)) {
      control_operation_ = operation;
      stored = true;
    }
  }
  if (stored) (void)state().sessions().set_last_session_control_operation(session_id_, operation);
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
  if (!has_active_control_operation() && !current_run_id() && has_queued_deliveries()) {
    if (auto runtime = maybe_runtime(state(), session_id_)) run_post_idle_continuation(runtime, std::nullopt, false);
  }
}

void SessionRuntime::mark_control_operation_success(std::string_view kind, std::string_view trigger,
                                                    std::string_view message) {
  if (kind == "compact") set_control_capability("compact", {"supported", std::nullopt});
  if (kind == "reload") set_control_capability("reload", {"supported", std::nullopt});
  const std::string id = core::generate_uuid_id("session-control-fallback");
  finish_control_operation(id, kind, trigger, core::now_iso(), true, std::string(message), std::nullopt);
}

std::expected<void, std::string> SessionRuntime::set_auto_compaction_enabled(bool enabled) {
  json request = {{"id", "auto-compact-" + fresh_uuid()}, {"type", "set_auto_compaction"}, {"enabled", enabled}};
  auto answer = send_command_with_timeout(::tessellar::json::JsonValue(std::move(request)), std::chrono::seconds(30));
  if (!answer) return std::unexpected(answer.error());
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
