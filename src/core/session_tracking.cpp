#include "core/session_tracking.hpp"

#include <utility>
#include <vector>

#include "core/app_state.hpp"
#include "core/remote_state.hpp"

namespace tessellar::core {

namespace {

std::string key(std::string_view text) {
  return std::string(text);
}

}  // namespace

// ---- session runs ---------------------------------------------------------------------------------------------

Outcome<void> SessionTracking::begin_session_run(std::string_view session_id, std::string_view run_id) {
  bool busy = false;
  auto done = active_session_runs.with([&](auto& runs) {
    busy = runs.contains(session_id);
    if (!busy) runs.emplace(key(session_id), key(run_id));
  });
  if (!done) return failure(std::move(done.error()));
  if (busy) return failure(FailureCode::busy, std::string(session_busy_text));
  return {};
}

std::expected<void, std::string> SessionTracking::end_session_run(std::string_view session_id,
                                                                  std::string_view run_id) {
  return active_session_runs.with([&](auto& runs) {
    auto it = runs.find(session_id);
    if (it != runs.end() && it->second == run_id) runs.erase(it);
  });
}

std::expected<void, std::string> SessionTracking::clear_active_session_run(std::string_view session_id) {
  return active_session_runs.with([&](auto& runs) {
    if (auto it = runs.find(session_id); it != runs.end()) runs.erase(it);
  });
}

std::expected<std::optional<std::string>, std::string> SessionTracking::active_session_run_id(
    std::string_view session_id) {
  return active_session_runs.with([&](auto& runs) -> std::optional<std::string> {
    auto it = runs.find(session_id);
    if (it == runs.end()) return std::nullopt;
    return it->second;
  });
}

std::expected<bool, std::string> SessionTracking::is_session_running(std::string_view session_id) {
  return active_session_runs.with([&](auto& runs) { return runs.contains(session_id); });
}

// ---- control operations ---------------------------------------------------------------------------------------

std::expected<void, std::string> SessionTracking::set_last_session_control_operation(
    std::string_view session_id, records::SessionControlOperationState operation) {
  return session_control_operations.with(
      [&](auto& operations) { operations.insert_or_assign(key(session_id), std::move(operation)); });
}

std::expected<std::optional<records::SessionControlOperationState>, std::string>
SessionTracking::last_session_control_operation(std::string_view session_id) {
  return session_control_operations.with([&](auto& operations) -> std::optional<records::SessionControlOperationState> {
    auto it = operations.find(session_id);
    if (it == operations.end()) return std::nullopt;
    return it->second;
  });
}

std::expected<void, std::string> SessionTracking::clear_last_session_control_operation(std::string_view session_id) {
  return session_control_operations.with([&](auto& operations) {
    if (auto it = operations.find(session_id); it != operations.end()) operations.erase(it);
  });
}

// ---- subscriptions and live runtimes --------------------------------------------------------------------------

std::expected<void, std::string> SessionTracking::set_session_subscription(std::string_view session_id,
                                                                           bool subscribed) {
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

std::expected<std::set<std::string>, std::string> SessionTracking::subscribed_session_ids() {
  return session_subscriptions.with([](auto& ids) { return std::set<std::string>(ids.begin(), ids.end()); });
}

std::expected<bool, std::string> SessionTracking::has_session_subscribers(std::string_view session_id) {
  auto desktop = session_subscriptions.with([&](auto& ids) { return ids.contains(session_id); });
  if (!desktop) return desktop;
  if (*desktop) return true;
  return state_.remote().any_remote_client_subscribed_to_session(session_id);
}

std::expected<void, std::string> SessionTracking::sync_session_runtime_subscription(std::string_view session_id) {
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

std::expected<std::shared_ptr<SessionRuntime>, std::string> SessionTracking::remove_session_runtime(
    std::string_view session_id) {
  return session_runtimes.with([&](auto& runtimes) -> std::shared_ptr<SessionRuntime> {
    auto it = runtimes.find(session_id);
    if (it == runtimes.end()) return nullptr;
    auto runtime = std::move(it->second);
    runtimes.erase(it);
    return runtime;
  });
}

std::expected<std::set<std::string>, std::string> SessionTracking::active_runtime_session_ids() {
  return session_runtimes.with([](auto& runtimes) {
    std::set<std::string> ids;
    for (const auto& [id, runtime] : runtimes) ids.insert(id);
    return ids;
  });
}

std::expected<std::size_t, std::string> SessionTracking::shutdown_all_session_runtimes() {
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

std::expected<void, std::string> SessionTracking::set_terminal_window(std::string_view session_id,
                                                                      std::string_view label) {
  return terminal_windows.with([&](auto& windows) { windows.insert_or_assign(key(session_id), key(label)); });
}

std::expected<std::optional<std::string>, std::string> SessionTracking::get_terminal_window_label(
    std::string_view session_id) {
  return terminal_windows.with([&](auto& windows) -> std::optional<std::string> {
    auto it = windows.find(session_id);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  });
}

std::expected<void, std::string> SessionTracking::clear_terminal_window(std::string_view session_id) {
  return terminal_windows.with([&](auto& windows) {
    if (auto it = windows.find(session_id); it != windows.end()) windows.erase(it);
  });
}

std::expected<std::set<std::string>, std::string> SessionTracking::terminal_attached_session_ids() {
  return terminal_windows.with([](auto& windows) {
    std::set<std::string> ids;
    for (const auto& [id, label] : windows) ids.insert(id);
    return ids;
  });
}

std::expected<void, std::string> SessionTracking::insert_terminal_session(
    std::string_view session_id, std::shared_ptr<AgentTerminalSession> session) {
  return terminal_sessions.with(
      [&](auto& sessions) { sessions.insert_or_assign(key(session_id), std::move(session)); });
}

std::expected<std::shared_ptr<AgentTerminalSession>, std::string> SessionTracking::get_terminal_session(
    std::string_view session_id) {
  return terminal_sessions.with([&](auto& sessions) -> std::shared_ptr<AgentTerminalSession> {
    auto it = sessions.find(session_id);
    return it == sessions.end() ? nullptr : it->second;
  });
}

std::expected<std::shared_ptr<AgentTerminalSession>, std::string> SessionTracking::remove_terminal_session(
    std::string_view session_id) {
  return terminal_sessions.with([&](auto& sessions) -> std::shared_ptr<AgentTerminalSession> {
    auto it = sessions.find(session_id);
    if (it == sessions.end()) return nullptr;
    auto session = std::move(it->second);
    sessions.erase(it);
    return session;
  });
}

std::expected<void, std::string> SessionTracking::clear_session_tracking(std::string_view session_id) {
  auto step = session_subscriptions.with([&](auto& ids) {
    if (auto it = ids.find(session_id); it != ids.end()) ids.erase(it);
  });
  if (!step) return step;
  // A broken registry must not keep a session from being forgotten everywhere else.
  (void)state_.remote().drop_remote_session_subscriptions(session_id);
  if (step = clear_terminal_window(session_id); !step) return step;
  auto terminal = remove_terminal_session(session_id);
  if (!terminal) return std::unexpected(std::move(terminal.error()));
  terminal->reset();
  if (step = clear_active_session_run(session_id); !step) return step;
  (void)clear_last_session_control_operation(session_id);
  (void)sync_session_runtime_subscription(session_id);
  return {};
}

}  // namespace tessellar::core
