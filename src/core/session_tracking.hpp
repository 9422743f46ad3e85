#pragma once
// What the application state knows of each session while the process runs: its active run, its last control
// operation, who follows it, its live Pi process and its agent terminal. Every field has a lock of its own; no
// method holds two at once, and calls out of the state (into a runtime) happen after the lock has been released.
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/guarded.hpp"
#include "core/session_handles.hpp"
#include "records/sessions.hpp"

namespace tessellar::core {

class AppState;

// The text of a session found busy by a new run.
inline constexpr std::string_view session_busy_text = "This session is already processing a message";

class SessionTracking {
 public:
  // The remote clients are followers too: they are reached through the state.
  explicit SessionTracking(AppState& state) : state_(state) {}
  SessionTracking(const SessionTracking&) = delete;
  SessionTracking& operator=(const SessionTracking&) = delete;

  // Session runs: one at a time per session.
  // Busy with session_busy_text while another run holds the session.
  Outcome<void> begin_session_run(std::string_view session_id, std::string_view run_id);
  Outcome<void> end_session_run(std::string_view session_id, std::string_view run_id);
  Outcome<void> clear_active_session_run(std::string_view session_id);
  Outcome<std::optional<std::string>> active_session_run_id(std::string_view session_id);
  Outcome<std::optional<records::SessionRunInFlight>> active_session_run(std::string_view session_id);
  Outcome<bool> is_session_running(std::string_view session_id);

  // The last control operation of each session.
  Outcome<void> set_last_session_control_operation(std::string_view session_id,
                                                   records::SessionControlOperationState operation);
  Outcome<std::optional<records::SessionControlOperationState>> last_session_control_operation(
      std::string_view session_id);
  Outcome<void> clear_last_session_control_operation(std::string_view session_id);

  // Subscriptions and live runtimes.
  Outcome<void> set_session_subscription(std::string_view session_id, bool subscribed);
  Outcome<std::set<std::string>> subscribed_session_ids();
  Outcome<bool> has_session_subscribers(std::string_view session_id);
  Outcome<void> sync_session_runtime_subscription(std::string_view session_id);
  Outcome<std::shared_ptr<SessionRuntime>> remove_session_runtime(std::string_view session_id);
  Outcome<std::set<std::string>> active_runtime_session_ids();
  Outcome<std::size_t> shutdown_all_session_runtimes();

  // Agent terminals.
  Outcome<void> set_terminal_window(std::string_view session_id, std::string_view label);
  Outcome<std::optional<std::string>> get_terminal_window_label(std::string_view session_id);
  Outcome<void> clear_terminal_window(std::string_view session_id);
  Outcome<std::set<std::string>> terminal_attached_session_ids();
  Outcome<void> insert_terminal_session(std::string_view session_id, std::shared_ptr<AgentTerminalSession> session);
  Outcome<std::shared_ptr<AgentTerminalSession>> get_terminal_session(std::string_view session_id);
  Outcome<std::shared_ptr<AgentTerminalSession>> remove_terminal_session(std::string_view session_id);

  // Drops every piece of tracking of one session, its remote followers included.
  Outcome<void> clear_session_tracking(std::string_view session_id);

  // ---- fields. The live session runtime inserts into session_runtimes itself (under its own failure text).
  Guarded<std::set<std::string, std::less<>>> session_subscriptions{"Unable to access session subscription state"};
  Guarded<std::map<std::string, records::SessionRunInFlight, std::less<>>> active_session_runs{
      "Unable to access active session run state"};
  Guarded<std::map<std::string, records::SessionControlOperationState, std::less<>>> session_control_operations{
      "Unable to access session control operation state"};
  Guarded<std::map<std::string, std::shared_ptr<SessionRuntime>, std::less<>>> session_runtimes{
      "Unable to access session runtime state"};
  Guarded<std::map<std::string, std::string, std::less<>>> terminal_windows{"Unable to access terminal window state"};
  Guarded<std::map<std::string, std::shared_ptr<AgentTerminalSession>, std::less<>>> terminal_sessions{
      "Unable to access terminal session state"};

 private:
  AppState& state_;
};

}  // namespace tessellar::core
