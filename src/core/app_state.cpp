#include "core/app_state.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "core/app_log.hpp"
#include "core/channel_state.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/remote_state.hpp"
#include "core/session_tracking.hpp"
#include "json/text_reader.hpp"
#include "platform/body_executor.hpp"
#include "platform/scheduler.hpp"
#include "records/agents.hpp"

namespace tessellar::core {

// ---- construction and the app log -----------------------------------------------------------------------------

namespace {
std::unique_ptr<AppLog> make_app_log(const std::optional<std::filesystem::path>& root) {
  if (root) return std::make_unique<AppLog>(*root);
  return std::make_unique<AppLog>();
}
}  // namespace

struct AppState::Parts {
  std::mutex mutex;
  std::map<std::type_index, std::shared_ptr<void>> made;
  // The stops of the parts that have threads, in the order the parts were made.
  std::vector<std::pair<void*, void (*)(void*)>> stops;
};

void* AppState::part_slot(std::type_index type, std::shared_ptr<void> (*make)(), void (*stop)(void*)) {
  std::lock_guard lock(parts_->mutex);
  auto& slot = parts_->made[type];
  if (!slot) {
    slot = make();
    if (stop) parts_->stops.emplace_back(slot.get(), stop);
  }
  return slot.get();
}

void AppState::stop_parts() noexcept {
  std::vector<std::pair<void*, void (*)(void*)>> stops;
  {
    std::lock_guard lock(parts_->mutex);
    stops.swap(parts_->stops);
  }
  // A part made later may use one made before it, never the other way round.
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) it->second(it->first);
}

AppState::AppState(std::shared_ptr<bridge::ToolBridgeConfig> bridge, std::optional<std::filesystem::path> log_root)
    : tool_bridge(std::move(bridge)),
      logs_(make_app_log(log_root)),
      sessions_(std::make_unique<SessionTracking>(*this)),
      channels_(std::make_unique<ChannelState>()),
      dispatcher_(std::make_unique<DispatcherState>(*this)),
      remote_(std::make_unique<RemoteState>(*this)),
      parts_(std::make_unique<Parts>()),
      // A few threads: due checks may wait on a process they end, so one pool thread is not enough.
      scheduler_(std::make_unique<platform::Scheduler>(4)),
      bodies_(std::make_unique<platform::BodyExecutor>(platform::BodyExecutor::default_workers())),
      warm_connections_(std::make_unique<WarmConnectionRoom>(platform::BodyExecutor::default_workers())) {
  logs_->load_recent();
  auto initialized = create_log("info", "app.bootstrap", "Tessellar backend initialized");
  auto backend = create_log("info", "session.backend",
                            "Desktop mode uses real pi session files, background RPC turns, streaming session events");
  // The later-made entry goes in first, so the list reads "initialized" on top.
  logs_->add(std::move(backend));
  logs_->add(std::move(initialized));
}

// The dispatcher's loop and the scheduled work use the state: they end before any part of it goes. The live
// runtimes go first, so that the threads waiting on their Pi see it end.
AppState::~AppState() {
  // The bodies under way end first: they use all the rest.
  bodies_->shutdown();
  scheduler_->stop();
  (void)sessions_->shutdown_all_session_runtimes();
  dispatcher_->stop_loop();
  scheduler_->shutdown();
  // Nothing is left that could hand the parts new work; what they still run uses the rest of the state.
  stop_parts();
}

void AppState::log(std::string_view level, std::string_view target, std::string_view message) noexcept {
  logs_->log(level, target, message);
}

void AppState::clear_logs() noexcept {
  logs_->clear();
}

std::vector<records::LogEntry> AppState::log_entries() const {
  return logs_->entries();
}

LogEntries AppState::newest_log_entries(std::size_t limit) const {
  return logs_->newest(limit);
}

// ---- audit ----------------------------------------------------------------------------------------------------

void AppState::log_authorized_action(std::string_view target, std::string_view action,
                                     const std::optional<records::AuthorizationContext>& actor,
                                     std::optional<std::string_view> permission, std::string_view object,
                                     std::string_view outcome) noexcept {
  try {
    // No context is the operator (the desktop or a paired device), who acts as the desktop user.
    const auto& acting = actor ? *actor : records::AuthorizationContext::desktop_user();
    const std::string who = fmt::format("{}:{}", acting.actor_type, acting.actor_id);
    log_authorized_action(target, action, std::string_view(who), permission, object, outcome);
  } catch (...) {
  }
}

void AppState::log_authorized_action(std::string_view target, std::string_view action, std::string_view actor,
                                     std::optional<std::string_view> permission, std::string_view object,
                                     std::string_view outcome) noexcept {
  try {
    // The named parts come from callers: an id of any size is quoted only in part.
    logs_->audit(target, fmt::format("action={} actor={} permission={} object={} outcome={}",
                                     json::quoted_value(action), json::quoted_value(actor),
                                     json::quoted_value(permission ? *permission : std::string_view("none")),
                                     json::quoted_value(object), outcome));
  } catch (...) {
  }
}

// ---- session tracking for command bodies ----------------------------------------------------------------------

Outcome<std::optional<std::string>> AppState::get_terminal_window_label(std::string_view session_id) {
  return sessions_->get_terminal_window_label(session_id);
}

Outcome<std::shared_ptr<SessionRuntime>> AppState::remove_session_runtime(std::string_view session_id) {
  return sessions_->remove_session_runtime(session_id);
}

Outcome<void> AppState::clear_session_tracking(std::string_view session_id) {
  return sessions_->clear_session_tracking(session_id);
}

// ---- the application handle -----------------------------------------------------------------------------------

Outcome<bool> AppHandle::deliver_window_event(std::string_view window_label, std::string_view event_name,
                                              std::string_view detail_json) const {
  if (!sink_) return false;
  return TESSELLAR_TRY(sink_(window_label, event_name, detail_json));
}

}  // namespace tessellar::core
