#pragma once
// The one process-wide application state: everything the running system knows that is not in the database. It is
// built once at start-up and lives until the process exits. Each subsystem's part lives in an object of its own,
// declared in its own header (session_tracking.hpp, dispatcher_state.hpp, remote_state.hpp, channel_state.hpp), so
// that a new field recompiles only the files that use it. Every field has a lock of its own; no method holds two at
// once (the one exception is RemoteState::set_remote_server: server, then error), and calls out of the state happen
// after the lock has been released.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>
#include "platform/result.hpp"

#include "core/failure.hpp"
#include "core/services.hpp"

namespace tessellar::bridge {
class ToolBridgeConfig;
}

namespace tessellar::platform {
class BodyExecutor;
class Scheduler;
}  // namespace tessellar::platform

namespace tessellar::records {
struct AuthorizationContext;
struct LogEntry;
}  // namespace tessellar::records

namespace tessellar::core {

class AppLog;
class LogEntries;
class WarmConnectionRoom;
class SessionRuntime;
class SessionTracking;
class DispatcherState;
class RemoteState;
struct ChannelState;

class AppState {
 public:
  // Loads the newest runtime log entries and adds the two bootstrap entries. The log file lives under the storage
  // root resolved at each write, or under `log_root` when one is given.
  explicit AppState(std::shared_ptr<bridge::ToolBridgeConfig> tool_bridge,
                    std::optional<std::filesystem::path> log_root = std::nullopt);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  // The app log (in memory newest first, and the runtime log file).
  void log(std::string_view level, std::string_view target, std::string_view message) noexcept;
  void clear_logs() noexcept;
  std::vector<records::LogEntry> log_entries() const;
  // The newest `limit` entries, shared with the list rather than copied.
  LogEntries newest_log_entries(std::size_t limit) const;

  // One audit line: "action={} actor={} permission={} object={} outcome={}", the actor as "{type}:{id}" (the desktop
  // user, "user:desktop-user", for none), or as the text given (an identity that is no actor, such as
  // "unauthenticated").
  void log_authorized_action(std::string_view target, std::string_view action,
                             const std::optional<records::AuthorizationContext>& actor,
                             std::optional<std::string_view> permission, std::string_view object,
                             std::string_view outcome) noexcept;
  void log_authorized_action(std::string_view target, std::string_view action, std::string_view actor,
                             std::optional<std::string_view> permission, std::string_view object,
                             std::string_view outcome) noexcept;

  // The subsystems' parts.
  SessionTracking& sessions() { return *sessions_; }
  DispatcherState& dispatcher() { return *dispatcher_; }
  RemoteState& remote() { return *remote_; }
  ChannelState& channels() { return *channels_; }
  // The services of the folders above the caller; filled at start-up before any command body runs.
  Services& services() { return services_; }
  const Services& services() const { return services_; }
  // Timers and deferred work for everything that uses this state; stopped and joined before the state goes.
  platform::Scheduler& scheduler() { return *scheduler_; }
  // Where the doors (the desktop door, the tool bridge, the remote API) run their calls' bodies.
  platform::BodyExecutor& bodies() { return *bodies_; }
  // A part that a folder above keeps of this application alone (mail in flight, the sign-in flow, the Telegram
  // pacer...), declared in that folder: made on first use, one per state, default-constructed, and destroyed with
  // the state once its threads have ended. A part with threads of its own has a stop() that ends and joins them:
  // the state calls it, newest part first, once the work that might use the part has ended and while every other
  // part still stands. Take it once per operation: each call takes a lock.
  template <class Part>
  Part& part() {
    void (*stop)(void*) = nullptr;
    if constexpr (requires(Part & made) { made.stop(); }) stop = [](void* made) { static_cast<Part*>(made)->stop(); };
    return *static_cast<Part*>(part_slot(
        typeid(Part), [] { return std::shared_ptr<void>(std::make_shared<Part>()); }, stop));
  }

  // Stops the parts that have threads (see part()); once only, later calls do nothing. The application's exit calls
  // it once nothing is left to hand them work; the state's end calls it otherwise.
  void stop_parts() noexcept;

  // The session tracking calls command bodies make, here so that they need not include it.
  Outcome<std::optional<std::string>> get_terminal_window_label(std::string_view session_id);
  Outcome<std::shared_ptr<SessionRuntime>> remove_session_runtime(std::string_view session_id);
  Outcome<void> clear_session_tracking(std::string_view session_id);

  std::shared_ptr<bridge::ToolBridgeConfig> tool_bridge;

 private:
  std::unique_ptr<AppLog> logs_;
  std::unique_ptr<SessionTracking> sessions_;
  std::unique_ptr<ChannelState> channels_;
  std::unique_ptr<DispatcherState> dispatcher_;
  std::unique_ptr<RemoteState> remote_;
  Services services_;
  void* part_slot(std::type_index type, std::shared_ptr<void> (*make)(), void (*stop)(void*));
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::unique_ptr<platform::Scheduler> scheduler_;
  std::unique_ptr<platform::BodyExecutor> bodies_;
  // Each body holds one database connection at a time: as many stay warm between calls.
  std::unique_ptr<WarmConnectionRoom> warm_connections_;
};

// ---- the application handle -----------------------------------------------------------------------------------

// What the desktop shell hands the services: the application state registered with it, and delivery of window
// events to its windows by label.
class AppHandle {
 public:
  // true when a window with the label took the event, false when there is no such window, an error when the shell
  // refused it.
  using WindowEventSink = std::function<platform::TextResult<bool>(
      std::string_view window_label, std::string_view event_name, std::string_view detail_json)>;

  AppHandle(AppState& state, WindowEventSink sink) : state_(&state), sink_(std::move(sink)) {}

  AppState& state() const { return *state_; }
  Outcome<bool> deliver_window_event(std::string_view window_label, std::string_view event_name,
                                     std::string_view detail_json) const;

 private:
  AppState* state_;
  WindowEventSink sink_;
};

}  // namespace tessellar::core
