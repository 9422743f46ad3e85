#pragma once
// What the application state keeps for remote access: the running remote API server and its last error, the
// connected remote clients (remote_clients.cpp) and the broadcast of remote events. Every field has a lock of its
// own; no method holds two at once (the one exception is set_remote_server: server, then error), and calls out of
// the state happen after the lock has been released.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/guarded.hpp"
#include "core/remote_clients.hpp"
#include "json/api.hpp"
#include "json/value.hpp"
#include "records/remote.hpp"

namespace tessellar::core {

class AppState;

// Where the running remote API server listens and since when.
struct RemoteServerSnapshot {
  std::string bind_host;
  std::uint16_t port = 0;
  std::string base_url;
  std::string websocket_url;
  std::optional<std::string> lan_url;
  std::string started_at;
  friend bool operator==(const RemoteServerSnapshot&, const RemoteServerSnapshot&) = default;
};

// The running remote API server, as its owner stores it: its snapshot and the way to stop it.
struct RemoteApiServerHandle : RemoteServerSnapshot {
  std::function<void()> shutdown;  // the one-shot shutdown signal
};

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

// ---- the remote state -----------------------------------------------------------------------------------------

class RemoteState {
 public:
  // A client's session subscriptions are synced into the session tracking, reached through the state.
  explicit RemoteState(AppState& state) : state_(state) {}
  RemoteState(const RemoteState&) = delete;
  RemoteState& operator=(const RemoteState&) = delete;

  // Remote API server.
  Outcome<void> set_remote_server(RemoteApiServerHandle handle);
  Outcome<std::optional<RemoteApiServerHandle>> take_remote_server();
  Outcome<void> clear_remote_server();
  Outcome<std::optional<RemoteServerSnapshot>> remote_server_snapshot();
  Outcome<void> set_remote_server_error(std::string error);
  Outcome<std::optional<std::string>> remote_server_error();
  Outcome<void> clear_remote_server_error();
  // What the remote settings tell about web push while its services refuse it (none once a push goes through).
  Outcome<void> set_web_push_advice(std::optional<std::string> advice);
  Outcome<std::optional<std::string>> web_push_advice();

  // Remote events.
  RemoteEventReceiver subscribe_remote_events();
  template <class Payload>
  Outcome<records::RemoteEventEnvelope> publish_remote_event(
      std::string_view topic, std::optional<std::string> project_id, std::optional<std::string> session_id,
      std::optional<std::string> task_id, std::optional<std::string> delivery_id, const Payload& payload);
  records::RemoteEventEnvelope publish_remote_event_value(std::string_view topic, std::optional<std::string> project_id,
                                                          std::optional<std::string> session_id,
                                                          std::optional<std::string> task_id,
                                                          std::optional<std::string> delivery_id,
                                                          json::JsonValue payload);

  // The remote client registry (remote_clients.cpp).
  Outcome<void> register_remote_client(std::string_view client_id, std::string_view client_kind,
                                       std::optional<std::string> device_id, std::optional<std::string> device_label,
                                       std::optional<std::string> active_project_id);
  Outcome<void> touch_remote_client(std::string_view client_id);
  Outcome<void> set_remote_client_project(std::string_view client_id, std::optional<std::string> project_id);
  Outcome<void> set_remote_client_foregrounded(std::string_view client_id, bool foregrounded);
  Outcome<void> set_remote_session_subscription(std::string_view client_id, std::string_view session_id,
                                                bool subscribed);
  Outcome<bool> remote_client_is_subscribed_to_session(std::string_view client_id, std::string_view session_id);
  // Whether any client follows the session.
  Outcome<bool> any_remote_client_subscribed_to_session(std::string_view session_id);
  // Takes the session out of every client's subscriptions (no sync: the caller does it).
  Outcome<void> drop_remote_session_subscriptions(std::string_view session_id);
  // Removes the client, then syncs every session it followed (all of them, also after one fails) and returns their
  // ids; when a sync failed, the first failure instead.
  Outcome<std::vector<std::string>> unregister_remote_client(std::string_view client_id);
  Outcome<std::vector<records::RemoteClientRecord>> list_remote_clients();
  Outcome<std::vector<records::RemoteDeviceRecord>> with_remote_device_client_counts(
      std::vector<records::RemoteDeviceRecord> devices);

  // ---- fields
  RemoteEventBroadcast remote_events{remote_event_capacity};
  Guarded<std::map<std::string, RemoteClientState, std::less<>>> remote_clients{"Unable to access remote client state"};
  Guarded<std::optional<RemoteApiServerHandle>> remote_server{"Unable to access remote server state"};
  // The last error of the remote API server (read through remote_server_error()).
  Guarded<std::optional<std::string>> remote_server_error_slot{"Unable to access remote server error state"};
  Guarded<std::optional<std::string>> web_push_advice_slot{"Unable to access web push state"};
  std::atomic<std::uint64_t> remote_event_sequence{1};

 private:
  AppState& state_;
};

template <class Payload>
Outcome<records::RemoteEventEnvelope> RemoteState::publish_remote_event(
    std::string_view topic, std::optional<std::string> project_id, std::optional<std::string> session_id,
    std::optional<std::string> task_id, std::optional<std::string> delivery_id, const Payload& payload) {
  json::JsonValue value;
  try {
    value = json::to_value(payload);
  } catch (const std::exception& error) {
    return core::failure(std::string("Unable to serialize remote event payload: ") + error.what());
  }
  return publish_remote_event_value(topic, std::move(project_id), std::move(session_id), std::move(task_id),
                                    std::move(delivery_id), std::move(value));
}

}  // namespace tessellar::core
