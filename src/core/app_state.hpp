#pragma once
// The one process-wide application state: everything the running system knows that is not in the database. It is
// built once at start-up and lives until the process exits. Every field has a lock of its own; no method holds two
// at once (the one exception is set_remote_server: server, then error), and calls out of the state happen after the
// lock has been released.
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/app_log.hpp"
#include "core/remote_clients.hpp"
#include "json/api.hpp"
#include "json/value.hpp"
#include "records/agents.hpp"
#include "records/remote.hpp"
#include "records/sessions.hpp"

namespace tessellar::bridge {
class ToolBridgeConfig;
}

namespace tessellar::core {

// A value behind its own mutex. A body that leaves by an exception while holding the lock breaks it: the
// exception goes on, and every later use fails with the lock's failure text, which begins "Unable to access ".
template <class T>
class Guarded {
 public:
  explicit Guarded(std::string_view failure_text) : failure_text_(failure_text) {}
  Guarded(std::string_view failure_text, T initial) : failure_text_(failure_text), value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `body(value)` under the lock. The result is a copy: nothing a body returns may point into the value.
  template <class F>
  auto with(F&& body) -> std::expected<std::invoke_result_t<F, T&>, std::string> {
    return with(failure_text_, std::forward<F>(body));
  }

  // The same, failing with a caller's own text (a neighbour that reaches the field under its own name).
  template <class F>
  auto with(std::string_view failure_text, F&& body) -> std::expected<std::invoke_result_t<F, T&>, std::string> {
    using R = std::invoke_result_t<F, T&>;
    static_assert(!std::is_reference_v<R>, "a guarded body returns copies, never references into the state");
    std::lock_guard lock(mutex_);
    if (broken_) return std::unexpected(std::string(failure_text));
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(body)(value_);
        return {};
      } else {
        return std::forward<F>(body)(value_);
      }
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  bool is_broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }
  std::string_view failure_text() const { return failure_text_; }

 private:
  std::string_view failure_text_;
  mutable std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

// ---- objects the state holds for the subsystems that own them -------------------------------------------------

// One live Pi process of a session (the live session runtime implements it).
class SessionRuntime {
 public:
  virtual ~SessionRuntime() = default;
  // Whether the desktop window or a remote client follows the session.
  virtual void set_subscribed(bool subscribed) = 0;
  // Kills the Pi process, waits for it and removes the runtime from the state when it is still this one.
  virtual void teardown_process() = 0;
};

// The polling thread of one running channel (the channel service implements it).
class ChannelRuntimeHandle {
 public:
  virtual ~ChannelRuntimeHandle() = default;
  virtual void stop() = 0;
};

// One agent terminal (the agent terminal implements it).
class AgentTerminalSession {
 public:
  virtual ~AgentTerminalSession() = default;
};

// A handle that wakes one thread out of park_for. A wake that comes while the thread is not parked is kept, so the
// next park returns at once: a request between two checks of the sleeper is never lost.
class ThreadHandle {
 public:
  // The calling thread's handle.
  static ThreadHandle current();
  // Parks the calling thread until its handle is unparked or the timeout passes.
  static void park_for(std::chrono::nanoseconds timeout);
  void unpark() const;
  std::thread::id id() const;

 private:
  struct Parker;
  explicit ThreadHandle(std::shared_ptr<Parker> parker) : parker_(std::move(parker)) {}
  std::shared_ptr<Parker> parker_;
};

// The running remote API server, as its owner stores it.
struct RemoteApiServerHandle {
  std::function<void()> shutdown;  // the one-shot shutdown signal
  std::string bind_host;
  std::uint16_t port = 0;
  std::string base_url;
  std::string websocket_url;
  std::optional<std::string> lan_url;
  std::string started_at;
};

struct RemoteServerSnapshot {
  std::string bind_host;
  std::uint16_t port = 0;
  std::string base_url;
  std::string websocket_url;
  std::optional<std::string> lan_url;
  std::string started_at;
  friend bool operator==(const RemoteServerSnapshot&, const RemoteServerSnapshot&) = default;
};

// Where a resolved Pi runtime was found (what the health check needs of it).
struct PiRuntimeLocation {
  std::string source_label;
  std::string executable_path;
};
using PiRuntimeResolver = std::function<std::expected<PiRuntimeLocation, std::string>()>;

// ---- the remote event broadcast -------------------------------------------------------------------------------

inline constexpr std::size_t remote_event_capacity = 512;

namespace detail {
struct BroadcastChannel;
}

// One reader of the broadcast, with its own read position.
class RemoteEventReceiver {
 public:
  enum class Status { received, lagged, empty };
  struct Result {
    Status status = Status::empty;
    std::optional<records::RemoteEventEnvelope> envelope;  // when received
    std::uint64_t missed = 0;                              // when lagged: envelopes overwritten before this read
  };

  RemoteEventReceiver(RemoteEventReceiver&& other) noexcept;
  RemoteEventReceiver& operator=(RemoteEventReceiver&& other) noexcept;
  RemoteEventReceiver(const RemoteEventReceiver&) = delete;
  RemoteEventReceiver& operator=(const RemoteEventReceiver&) = delete;
  ~RemoteEventReceiver();

  // Never waits.
  Result try_recv();
  // Waits up to the timeout for an envelope (or a lag report).
  Result recv_for(std::chrono::milliseconds timeout);

 private:
  friend class RemoteEventBroadcast;
  RemoteEventReceiver(std::shared_ptr<detail::BroadcastChannel> channel, std::uint64_t next)
      : channel_(std::move(channel)), next_(next) {}
  Result take_locked();
  std::shared_ptr<detail::BroadcastChannel> channel_;
  std::uint64_t next_ = 0;
};

// A bounded multi-receiver queue. Sending never blocks and never fails; with no receiver the envelope is dropped.
// A receiver that falls more than `capacity` envelopes behind loses the oldest and is told how many on its next read.
class RemoteEventBroadcast {
 public:
  explicit RemoteEventBroadcast(std::size_t capacity);
  void send(const records::RemoteEventEnvelope& envelope);
  // Starts at the current end: only envelopes sent after this call reach it.
  RemoteEventReceiver subscribe();
  std::size_t receiver_count() const;

 private:
  std::shared_ptr<detail::BroadcastChannel> channel_;
};

// ---- the state ------------------------------------------------------------------------------------------------

class AppState {
 public:
  // Loads the newest runtime log entries and adds the two bootstrap entries. The log file lives under the storage
  // root resolved at each write, or under `log_root` when one is given.
  explicit AppState(std::shared_ptr<bridge::ToolBridgeConfig> tool_bridge,
                    std::optional<std::filesystem::path> log_root = std::nullopt);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The app log (in memory newest first, and the runtime log file).
  void log(std::string_view level, std::string_view target, std::string_view message) noexcept;
  void clear_logs() noexcept;
  std::vector<records::LogEntry> log_entries() const;

  // Session runs: one at a time per session.
  std::expected<void, std::string> begin_session_run(std::string_view session_id, std::string_view run_id);
  std::expected<void, std::string> end_session_run(std::string_view session_id, std::string_view run_id);
  std::expected<void, std::string> clear_active_session_run(std::string_view session_id);
  std::expected<std::optional<std::string>, std::string> active_session_run_id(std::string_view session_id);
  std::expected<bool, std::string> is_session_running(std::string_view session_id);

  // The last control operation of each session.
  std::expected<void, std::string> set_last_session_control_operation(std::string_view session_id,
                                                                      records::SessionControlOperationState operation);
  std::expected<std::optional<records::SessionControlOperationState>, std::string> last_session_control_operation(
      std::string_view session_id);
  std::expected<void, std::string> clear_last_session_control_operation(std::string_view session_id);

  // Subscriptions and live runtimes.
  std::expected<void, std::string> set_session_subscription(std::string_view session_id, bool subscribed);
  std::expected<std::set<std::string>, std::string> subscribed_session_ids();
  std::expected<bool, std::string> has_session_subscribers(std::string_view session_id);
  std::expected<void, std::string> sync_session_runtime_subscription(std::string_view session_id);
  std::expected<std::shared_ptr<SessionRuntime>, std::string> remove_session_runtime(std::string_view session_id);
  std::expected<std::set<std::string>, std::string> active_runtime_session_ids();
  std::expected<std::size_t, std::string> shutdown_all_session_runtimes();

  // Agent terminals.
  std::expected<void, std::string> set_terminal_window(std::string_view session_id, std::string_view label);
  std::expected<std::optional<std::string>, std::string> get_terminal_window_label(std::string_view session_id);
  std::expected<void, std::string> clear_terminal_window(std::string_view session_id);
  std::expected<std::set<std::string>, std::string> terminal_attached_session_ids();
  std::expected<void, std::string> insert_terminal_session(std::string_view session_id,
                                                           std::shared_ptr<AgentTerminalSession> session);
  std::expected<std::shared_ptr<AgentTerminalSession>, std::string> get_terminal_session(std::string_view session_id);
  std::expected<std::shared_ptr<AgentTerminalSession>, std::string> remove_terminal_session(
      std::string_view session_id);

  // Drops every piece of tracking of one session.
  std::expected<void, std::string> clear_session_tracking(std::string_view session_id);

  // Dispatcher.
  std::expected<void, std::string> register_dispatcher_thread(ThreadHandle thread);
  std::expected<bool, std::string> dispatcher_thread_registered();
  // Moves the wake counter on (always, first), then wakes the registered dispatcher thread; the new value.
  std::expected<std::uint64_t, std::string> request_dispatcher_check();

  // Resolves the Pi runtime and keeps why dispatching is blocked; logs each change of that reason. The path of the
  // Pi executable, or the resolution error.
  std::expected<std::string, std::string> sync_pi_runtime_health(const PiRuntimeResolver& resolve);

  // Remote API server.
  std::expected<void, std::string> set_remote_server(RemoteApiServerHandle handle);
  std::expected<std::optional<RemoteApiServerHandle>, std::string> take_remote_server();
  std::expected<void, std::string> clear_remote_server();
  std::expected<std::optional<RemoteServerSnapshot>, std::string> remote_server_snapshot();
  std::expected<void, std::string> set_remote_server_error(std::string error);
  std::expected<std::optional<std::string>, std::string> remote_server_error();
  std::expected<void, std::string> clear_remote_server_error();

  // Remote events.
  RemoteEventReceiver subscribe_remote_events();
  template <class Payload>
  std::expected<records::RemoteEventEnvelope, std::string> publish_remote_event(
      std::string_view topic, std::optional<std::string> project_id, std::optional<std::string> session_id,
      std::optional<std::string> task_id, std::optional<std::string> delivery_id, const Payload& payload);
  records::RemoteEventEnvelope publish_remote_event_value(std::string_view topic, std::optional<std::string> project_id,
                                                          std::optional<std::string> session_id,
                                                          std::optional<std::string> task_id,
                                                          std::optional<std::string> delivery_id,
                                                          json::JsonValue payload);

  // One audit line: "action={} actor={} permission={} object={} outcome={}".
  void log_authorized_action(std::string_view target, std::string_view action,
                             const std::optional<records::AuthorizationContext>& actor,
                             std::optional<std::string_view> permission, std::string_view object,
                             std::string_view outcome) noexcept;

  // The remote client registry (remote_clients.cpp).
  std::expected<void, std::string> register_remote_client(std::string_view client_id, std::string_view client_kind,
                                                          std::optional<std::string> device_id,
                                                          std::optional<std::string> device_label,
                                                          std::optional<std::string> active_project_id);
  std::expected<void, std::string> touch_remote_client(std::string_view client_id);
  std::expected<void, std::string> set_remote_client_project(std::string_view client_id,
                                                             std::optional<std::string> project_id);
  std::expected<void, std::string> set_remote_client_foregrounded(std::string_view client_id, bool foregrounded);
  std::expected<void, std::string> set_remote_session_subscription(std::string_view client_id,
                                                                   std::string_view session_id, bool subscribed);
  std::expected<bool, std::string> remote_client_is_subscribed_to_session(std::string_view client_id,
                                                                          std::string_view session_id);
  // Removes the client, then syncs every session it followed (all of them, also after one fails) and returns their
  // ids; when a sync failed, the first failure instead.
  std::expected<std::vector<std::string>, std::string> unregister_remote_client(std::string_view client_id);
  std::expected<std::vector<records::RemoteClientRecord>, std::string> list_remote_clients();
  std::expected<std::vector<records::RemoteDeviceRecord>, std::string> with_remote_device_client_counts(
      std::vector<records::RemoteDeviceRecord> devices);

  // ---- fields. Three neighbours reach some directly: the live session runtime inserts into session_runtimes
  // (under its own failure text), the channel service replaces channel_runtimes, and the dispatcher owns
  // dispatcher_tick_running and waits on dispatcher_wake_counter.
  std::shared_ptr<bridge::ToolBridgeConfig> tool_bridge;
  RemoteEventBroadcast remote_events{remote_event_capacity};
  AppLog logs;
  Guarded<std::set<std::string, std::less<>>> session_subscriptions{"Unable to access session subscription state"};
  Guarded<std::map<std::string, std::string, std::less<>>> active_session_runs{
      "Unable to access active session run state"};
  Guarded<std::map<std::string, records::SessionControlOperationState, std::less<>>> session_control_operations{
      "Unable to access session control operation state"};
  Guarded<std::map<std::string, std::shared_ptr<SessionRuntime>, std::less<>>> session_runtimes{
      "Unable to access session runtime state"};
  Guarded<std::map<std::string, std::unique_ptr<ChannelRuntimeHandle>, std::less<>>> channel_runtimes{
      "Unable to access channel runtime state"};
  Guarded<std::map<std::string, std::string, std::less<>>> terminal_windows{"Unable to access terminal window state"};
  Guarded<std::map<std::string, std::shared_ptr<AgentTerminalSession>, std::less<>>> terminal_sessions{
      "Unable to access terminal session state"};
  Guarded<std::optional<ThreadHandle>> dispatcher_thread{"Unable to access dispatcher thread state"};
  std::atomic<std::uint64_t> dispatcher_wake_counter{0};
  Guarded<bool> dispatcher_tick_running{"Unable to access dispatcher tick state", false};
  Guarded<std::optional<std::string>> pi_dispatch_block_reason{"Unable to access PI dispatch block state"};
  Guarded<std::map<std::string, RemoteClientState, std::less<>>> remote_clients{"Unable to access remote client state"};
  Guarded<std::optional<RemoteApiServerHandle>> remote_server{"Unable to access remote server state"};
  // The last error of the remote API server (read through remote_server_error()).
  Guarded<std::optional<std::string>> remote_server_error_slot{"Unable to access remote server error state"};
  std::atomic<std::uint64_t> remote_event_sequence{1};
};

template <class Payload>
std::expected<records::RemoteEventEnvelope, std::string> AppState::publish_remote_event(
    std::string_view topic, std::optional<std::string> project_id, std::optional<std::string> session_id,
    std::optional<std::string> task_id, std::optional<std::string> delivery_id, const Payload& payload) {
  json::JsonValue value;
  try {
    value = json::to_value(payload);
  } catch (const std::exception& error) {
    return std::unexpected(std::string("Unable to serialize remote event payload: ") + error.what());
  }
  return publish_remote_event_value(topic, std::move(project_id), std::move(session_id), std::move(task_id),
                                    std::move(delivery_id), std::move(value));
}

// ---- the application handle -----------------------------------------------------------------------------------

// What the desktop shell hands the services: the application state registered with it, and delivery of window
// events to its windows by label.
class AppHandle {
 public:
  // true when a window with the label took the event, false when there is no such window, an error when the shell
  // refused it.
  using WindowEventSink = std::function<std::expected<bool, std::string>(
      std::string_view window_label, std::string_view event_name, std::string_view detail_json)>;

  AppHandle(AppState& state, WindowEventSink sink) : state_(&state), sink_(std::move(sink)) {}

  AppState& state() const { return *state_; }
  std::expected<bool, std::string> deliver_window_event(std::string_view window_label, std::string_view event_name,
                                                        std::string_view detail_json) const;

 private:
  AppState* state_;
  WindowEventSink sink_;
};

}  // namespace tessellar::core
