#include "core/app_state.hpp"

#include <fmt/format.h>

#include "core/ids.hpp"

namespace tessellar::core {

namespace {

std::expected<void, std::string> flatten(std::expected<std::expected<void, std::string>, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(*result);
}

std::string key(std::string_view text) {
  return std::string(text);
}

}  // namespace

// ---- thread handles -------------------------------------------------------------------------------------------

struct ThreadHandle::Parker {
  std::mutex mutex;
  std::condition_variable wake;
  bool token = false;
  std::thread::id id = std::this_thread::get_id();
};

ThreadHandle ThreadHandle::current() {
  thread_local std::shared_ptr<Parker> parker = std::make_shared<Parker>();
  return ThreadHandle(parker);
}

void ThreadHandle::park_for(std::chrono::nanoseconds timeout) {
  const ThreadHandle self = current();
  std::unique_lock lock(self.parker_->mutex);
  self.parker_->wake.wait_for(lock, timeout, [&] { return self.parker_->token; });
  self.parker_->token = false;
}

void ThreadHandle::unpark() const {
  {
    std::lock_guard lock(parker_->mutex);
    parker_->token = true;
  }
  parker_->wake.notify_one();
}

std::thread::id ThreadHandle::id() const {
  return parker_->id;
}

// ---- the broadcast --------------------------------------------------------------------------------------------

namespace detail {
struct BroadcastChannel {
  explicit BroadcastChannel(std::size_t capacity) : slots(capacity) {}
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::optional<records::RemoteEventEnvelope>> slots;
  std::uint64_t end = 0;  // how many envelopes were ever stored; the next goes to slots[end % capacity]
  std::size_t receivers = 0;
};
}  // namespace detail

RemoteEventBroadcast::RemoteEventBroadcast(std::size_t capacity)
    : channel_(std::make_shared<detail::BroadcastChannel>(capacity == 0 ? 1 : capacity)) {}

void RemoteEventBroadcast::send(const records::RemoteEventEnvelope& envelope) {
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receivers == 0) return;
    channel_->slots[channel_->end % channel_->slots.size()] = envelope;
    ++channel_->end;
  }
  channel_->arrived.notify_all();
}

RemoteEventReceiver RemoteEventBroadcast::subscribe() {
  std::lock_guard lock(channel_->mutex);
  ++channel_->receivers;
  return RemoteEventReceiver(channel_, channel_->end);
}

std::size_t RemoteEventBroadcast::receiver_count() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->receivers;
}

RemoteEventReceiver::RemoteEventReceiver(RemoteEventReceiver&& other) noexcept
    : channel_(std::move(other.channel_)), next_(other.next_) {}

RemoteEventReceiver& RemoteEventReceiver::operator=(RemoteEventReceiver&& other) noexcept {
  if (this != &other) {
    this->~RemoteEventReceiver();
    channel_ = std::move(other.channel_);
    next_ = other.next_;
  }
  return *this;
}

RemoteEventReceiver::~RemoteEventReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  --channel_->receivers;
}

RemoteEventReceiver::Result RemoteEventReceiver::take_locked() {
  const std::uint64_t capacity = channel_->slots.size();
  const std::uint64_t oldest = channel_->end > capacity ? channel_->end - capacity : 0;
  if (next_ < oldest) {
    Result lag{Status::lagged, std::nullopt, oldest - next_};
    next_ = oldest;
    return lag;
  }
  if (next_ == channel_->end) return {};
  Result result{Status::received, channel_->slots[next_ % capacity], 0};
  ++next_;
  return result;
}

RemoteEventReceiver::Result RemoteEventReceiver::try_recv() {
  std::lock_guard lock(channel_->mutex);
  return take_locked();
}

RemoteEventReceiver::Result RemoteEventReceiver::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(channel_->mutex);
  channel_->arrived.wait_for(lock, timeout, [&] { return next_ != channel_->end; });
  return take_locked();
}

// ---- construction and the app log -----------------------------------------------------------------------------

namespace {
AppLog make_app_log(const std::optional<std::filesystem::path>& root) {
  if (root) return AppLog(*root);
  return AppLog();
}
}  // namespace

AppState::AppState(std::shared_ptr<bridge::ToolBridgeConfig> bridge, std::optional<std::filesystem::path> log_root)
    : tool_bridge(std::move(bridge)), logs(make_app_log(log_root)) {
  logs.load_recent();
  auto initialized = create_log("info", "app.bootstrap", "Tessellar backend initialized");
  auto backend = create_log("info", "session.backend",
                            "Desktop mode uses real pi session files, background RPC turns, streaming session events");
  // The later-made entry goes in first, so the list reads "initialized" on top.
  logs.add(std::move(backend));
  logs.add(std::move(initialized));
}

void AppState::log(std::string_view level, std::string_view target, std::string_view message) noexcept {
  logs.log(level, target, message);
}

void AppState::clear_logs() noexcept {
  logs.clear();
}

std::vector<records::LogEntry> AppState::log_entries() const {
  return logs.entries();
}

// ---- session runs ---------------------------------------------------------------------------------------------

std::expected<void, std::string> AppState::begin_session_run(std::string_view session_id, std::string_view run_id) {
  return flatten(active_session_runs.with([&](auto& runs) -> std::expected<void, std::string> {
    if (runs.contains(session_id)) return std::unexpected(std::string("This session is already processing a message"));
    runs.emplace(key(session_id), key(run_id));
    return {};
  }));
}

std::expected<void, std::string> AppState::end_session_run(std::string_view session_id, std::string_view run_id) {
  return active_session_runs.with([&](auto& runs) {
    auto it = runs.find(session_id);
    if (it != runs.end() && it->second == run_id) runs.erase(it);
  });
}

std::expected<void, std::string> AppState::clear_active_session_run(std::string_view session_id) {
  return active_session_runs.with([&](auto& runs) {
    if (auto it = runs.find(session_id); it != runs.end()) runs.erase(it);
  });
}

std::expected<std::optional<std::string>, std::string> AppState::active_session_run_id(std::string_view session_id) {
  return active_session_runs.with([&](auto& runs) -> std::optional<std::string> {
    auto it = runs.find(session_id);
    if (it == runs.end()) return std::nullopt;
    return it->second;
  });
}

std::expected<bool, std::string> AppState::is_session_running(std::string_view session_id) {
  return active_session_runs.with([&](auto& runs) { return runs.contains(session_id); });
}

// ---- control operations ---------------------------------------------------------------------------------------

std::expected<void, std::string> AppState::set_last_session_control_operation(
    std::string_view session_id, records::SessionControlOperationState operation) {
  return session_control_operations.with(
      [&](auto& operations) { operations.insert_or_assign(key(session_id), std::move(operation)); });
}

std::expected<std::optional<records::SessionControlOperationState>, std::string>
AppState::last_session_control_operation(std::string_view session_id) {
  return session_control_operations.with([&](auto& operations) -> std::optional<records::SessionControlOperationState> {
    auto it = operations.find(session_id);
    if (it == operations.end()) return std::nullopt;
    return it->second;
  });
}

std::expected<void, std::string> AppState::clear_last_session_control_operation(std::string_view session_id) {
  return session_control_operations.with([&](auto& operations) {
    if (auto it = operations.find(session_id); it != operations.end()) operations.erase(it);
  });
}

// ---- subscriptions and live runtimes --------------------------------------------------------------------------

std::expected<void, std::string> AppState::set_session_subscription(std::string_view session_id, bool subscribed) {
  auto changed = session_subscriptions.with([&](auto& ids) {
    if (subscribed) {
      ids.emplace(key(session_id));
    } else if (auto it = ids.find(session_id); it != ids.end()) {
      ids.erase(it);
    }
  });
  if (!changed) return changed;
  return sync_session_runtime_subscription(session_id);
}

std::expected<std::set<std::string>, std::string> AppState::subscribed_session_ids() {
  return session_subscriptions.with([](auto& ids) { return std::set<std::string>(ids.begin(), ids.end()); });
}

std::expected<bool, std::string> AppState::has_session_subscribers(std::string_view session_id) {
  auto desktop = session_subscriptions.with([&](auto& ids) { return ids.contains(session_id); });
  if (!desktop) return desktop;
  if (*desktop) return true;
  return remote_clients.with([&](auto& clients) {
    for (const auto& [id, client] : clients) {
      if (client.subscribed_session_ids.contains(std::string(session_id))) return true;
    }
    return false;
  });
}

std::expected<void, std::string> AppState::sync_session_runtime_subscription(std::string_view session_id) {
  auto followed = has_session_subscribers(session_id);
  if (!followed) return std::unexpected(std::move(followed.error()));
  auto runtime = session_runtimes.with([&](auto& runtimes) -> std::shared_ptr<SessionRuntime> {
    auto it = runtimes.find(session_id);
    return it == runtimes.end() ? nullptr : it->second;
  });
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  if (*runtime) (*runtime)->set_subscribed(*followed);
  return {};
}

std::expected<std::shared_ptr<SessionRuntime>, std::string> AppState::remove_session_runtime(
    std::string_view session_id) {
  return session_runtimes.with([&](auto& runtimes) -> std::shared_ptr<SessionRuntime> {
    auto it = runtimes.find(session_id);
    if (it == runtimes.end()) return nullptr;
    auto runtime = std::move(it->second);
    runtimes.erase(it);
    return runtime;
  });
}

std::expected<std::set<std::string>, std::string> AppState::active_runtime_session_ids() {
  return session_runtimes.with([](auto& runtimes) {
    std::set<std::string> ids;
    for (const auto& [id, runtime] : runtimes) ids.insert(id);
    return ids;
  });
}

std::expected<std::size_t, std::string> AppState::shutdown_all_session_runtimes() {
  auto taken = session_runtimes.with([](auto& runtimes) {
    std::vector<std::shared_ptr<SessionRuntime>> all;
    for (auto& [id, runtime] : runtimes) all.push_back(std::move(runtime));
    runtimes.clear();
    return all;
  });
  if (!taken) return std::unexpected(std::move(taken.error()));
  for (const auto& runtime : *taken) {
    if (runtime) runtime->teardown_process();
  }
  return taken->size();
}

// ---- agent terminals ------------------------------------------------------------------------------------------

std::expected<void, std::string> AppState::set_terminal_window(std::string_view session_id, std::string_view label) {
  return terminal_windows.with([&](auto& windows) { windows.insert_or_assign(key(session_id), key(label)); });
}

std::expected<std::optional<std::string>, std::string> AppState::get_terminal_window_label(
    std::string_view session_id) {
  return terminal_windows.with([&](auto& windows) -> std::optional<std::string> {
    auto it = windows.find(session_id);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  });
}

std::expected<void, std::string> AppState::clear_terminal_window(std::string_view session_id) {
  return terminal_windows.with([&](auto& windows) {
    if (auto it = windows.find(session_id); it != windows.end()) windows.erase(it);
  });
}

std::expected<std::set<std::string>, std::string> AppState::terminal_attached_session_ids() {
  return terminal_windows.with([](auto& windows) {
    std::set<std::string> ids;
    for (const auto& [id, label] : windows) ids.insert(id);
    return ids;
  });
}

std::expected<void, std::string> AppState::insert_terminal_session(std::string_view session_id,
                                                                   std::shared_ptr<AgentTerminalSession> session) {
  return terminal_sessions.with(
      [&](auto& sessions) { sessions.insert_or_assign(key(session_id), std::move(session)); });
}

std::expected<std::shared_ptr<AgentTerminalSession>, std::string> AppState::get_terminal_session(
    std::string_view session_id) {
  return terminal_sessions.with([&](auto& sessions) -> std::shared_ptr<AgentTerminalSession> {
    auto it = sessions.find(session_id);
    return it == sessions.end() ? nullptr : it->second;
  });
}

std::expected<std::shared_ptr<AgentTerminalSession>, std::string> AppState::remove_terminal_session(
    std::string_view session_id) {
  return terminal_sessions.with([&](auto& sessions) -> std::shared_ptr<AgentTerminalSession> {
    auto it = sessions.find(session_id);
    if (it == sessions.end()) return nullptr;
    auto session = std::move(it->second);
    sessions.erase(it);
    return session;
  });
}

std::expected<void, std::string> AppState::clear_session_tracking(std::string_view session_id) {
  auto step = session_subscriptions.with([&](auto& ids) {
    if (auto it = ids.find(session_id); it != ids.end()) ids.erase(it);
  });
  if (!step) return step;
  // A broken registry must not keep a session from being forgotten everywhere else.
  (void)remote_clients.with([&](auto& clients) {
    for (auto& [id, client] : clients) client.subscribed_session_ids.erase(std::string(session_id));
  });
  if (step = clear_terminal_window(session_id); !step) return step;
  auto terminal = remove_terminal_session(session_id);
  if (!terminal) return std::unexpected(std::move(terminal.error()));
  terminal->reset();
  if (step = clear_active_session_run(session_id); !step) return step;
  (void)clear_last_session_control_operation(session_id);
  (void)sync_session_runtime_subscription(session_id);
  return {};
}

// ---- dispatcher -----------------------------------------------------------------------------------------------

std::expected<void, std::string> AppState::register_dispatcher_thread(ThreadHandle thread) {
  return dispatcher_thread.with([&](auto& slot) { slot = std::move(thread); });
}

std::expected<bool, std::string> AppState::dispatcher_thread_registered() {
  return dispatcher_thread.with([](auto& slot) { return slot.has_value(); });
}

std::expected<std::uint64_t, std::string> AppState::request_dispatcher_check() {
  const std::uint64_t value = dispatcher_wake_counter.fetch_add(1) + 1;
  auto thread = dispatcher_thread.with([](auto& slot) { return slot; });
  if (!thread) return std::unexpected(std::move(thread.error()));
  if (*thread) (*thread)->unpark();
  return value;
}

// ---- Pi runtime health ----------------------------------------------------------------------------------------

std::expected<std::string, std::string> AppState::sync_pi_runtime_health(const PiRuntimeResolver& resolve) {
  auto resolved = resolve ? resolve() : std::unexpected(std::string("Unable to resolve a usable Pi runtime"));
  if (!resolved) {
    const std::string& reason = resolved.error();
    auto changed = pi_dispatch_block_reason.with([&](auto& stored) {
      const bool differs = !stored || *stored != reason;
      stored = reason;
      return differs;
    });
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed) {
      log("error", "pi.dispatch.blocked",
          fmt::format("Dispatching disabled because Pi runtime resolution failed: {}", reason));
    }
    return std::unexpected(reason);
  }
  auto previous = pi_dispatch_block_reason.with([](auto& stored) { return std::exchange(stored, std::nullopt); });
  if (!previous) return std::unexpected(std::move(previous.error()));
  if (*previous) {
    log("info", "pi.dispatch.unblocked",
        fmt::format("Pi runtime is available again from {} at {}. Dispatching re-enabled.", resolved->source_label,
                    resolved->executable_path));
  }
  return resolved->executable_path;
}

// ---- remote API server ----------------------------------------------------------------------------------------

std::expected<void, std::string> AppState::set_remote_server(RemoteApiServerHandle handle) {
  // The one place that holds two locks: server, then error.
  return flatten(remote_server.with([&](auto& slot) {
    slot = std::move(handle);
    return remote_server_error_slot.with([](auto& error) { error.reset(); });
  }));
}

std::expected<std::optional<RemoteApiServerHandle>, std::string> AppState::take_remote_server() {
  return remote_server.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
}

std::expected<void, std::string> AppState::clear_remote_server() {
  return remote_server.with([](auto& slot) { slot.reset(); });
}

std::expected<std::optional<RemoteServerSnapshot>, std::string> AppState::remote_server_snapshot() {
  return remote_server.with([](auto& slot) -> std::optional<RemoteServerSnapshot> {
    if (!slot) return std::nullopt;
    return RemoteServerSnapshot{slot->bind_host,     slot->port,    slot->base_url,
                                slot->websocket_url, slot->lan_url, slot->started_at};
  });
}

std::expected<void, std::string> AppState::set_remote_server_error(std::string error) {
  return remote_server_error_slot.with([&](auto& slot) { slot = std::move(error); });
}

std::expected<std::optional<std::string>, std::string> AppState::remote_server_error() {
  return remote_server_error_slot.with([](auto& slot) { return slot; });
}

std::expected<void, std::string> AppState::clear_remote_server_error() {
  return remote_server_error_slot.with([](auto& slot) { slot.reset(); });
}

// ---- remote events --------------------------------------------------------------------------------------------

RemoteEventReceiver AppState::subscribe_remote_events() {
  return remote_events.subscribe();
}

records::RemoteEventEnvelope AppState::publish_remote_event_value(
    std::string_view topic, std::optional<std::string> project_id, std::optional<std::string> session_id,
    std::optional<std::string> task_id, std::optional<std::string> delivery_id, json::JsonValue payload) {
  records::RemoteEventEnvelope envelope;
  envelope.id = generate_id("remote-event");
  envelope.sequence = remote_event_sequence.fetch_add(1, std::memory_order_relaxed);
  envelope.topic = std::string(topic);
  envelope.timestamp = now_iso();
  envelope.project_id = std::move(project_id);
  envelope.session_id = std::move(session_id);
  envelope.task_id = std::move(task_id);
  envelope.delivery_id = std::move(delivery_id);
  envelope.payload = std::move(payload);
  remote_events.send(envelope);
  return envelope;
}

// ---- audit ----------------------------------------------------------------------------------------------------

void AppState::log_authorized_action(std::string_view target, std::string_view action,
                                     const std::optional<records::AuthorizationContext>& actor,
                                     std::optional<std::string_view> permission, std::string_view object,
                                     std::string_view outcome) noexcept {
  try {
    const std::string who = actor ? fmt::format("{}:{}", actor->actor_type, actor->actor_id) : std::string("unknown");
    log("info", target,
        fmt::format("action={} actor={} permission={} object={} outcome={}", action, who,
                    permission ? *permission : std::string_view("none"), object, outcome));
  } catch (...) {
  }
}

// ---- the application handle -----------------------------------------------------------------------------------

std::expected<bool, std::string> AppHandle::deliver_window_event(std::string_view window_label,
                                                                 std::string_view event_name,
                                                                 std::string_view detail_json) const {
  if (!sink_) return false;
  return sink_(window_label, event_name, detail_json);
}

}  // namespace tessellar::core
