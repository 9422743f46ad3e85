/*
 * Keeps the per-session state in separately locked containers keyed by session id. Methods reach a
 * container through its `with`, do the lookup or change inside the callback, and hand back a copy
 * or the handle they took out. Runtimes are called only after that callback has returned, so a
 * runtime may use the tracking again without meeting a held lock. Follower state comes from two
 * places, the local subscription set and the remote clients, and is pushed to the live runtime
 * whenever the local set changes.
 */
#include "core/session_tracking.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "core/app_state.hpp"
#include "core/remote_state.hpp"

namespace tessellar::core {

namespace {

// The containers compare with std::less<>, so lookups take the string_view as it is; an owned
// string is built only where an entry is stored.
std::string key(std::string_view text) {
  return std::string(text);
}

}  // namespace

// ---- session runs ---------------------------------------------------------------------------------------------

Outcome<void> SessionTracking::begin_session_run(std::string_view session_id, std::string_view run_id) {
  bool busy = false;
  // The test and the insertion share one lock, so of two callers starting a run for the same
  // session at once exactly one gets it. Splitting them into two calls would let both pass the
  // test.
  TESSELLAR_TRY(active_session_runs.with([&](auto& runs) {
    busy = runs.contains(session_id);
    if (!busy)
      runs.emplace(key(session_id), records::SessionRunInFlight{key(run_id), std::chrono::system_clock::now()});
  }));
  if (busy) return failure(FailureCode::busy, std::string(session_busy_text));
  return {};
}

// Erases the entry only while it still belongs to this run. If run A was cleared and run B has
// begun since, a late end of A finds B's id and leaves it alone. An unknown session or a foreign
// id is no error.
Outcome<void> SessionTracking::end_session_run(std::string_view session_id, std::string_view run_id) {
  return active_session_runs.with([&](auto& runs) {
    auto it = runs.find(session_id);
    if (it != runs.end() && it->second.id == run_id) runs.erase(it);
  });
}

// Unlike end_session_run this asks for no run id: whichever run holds the session is forgotten,
// and the next begin_session_run succeeds.
Outcome<void> SessionTracking::clear_active_session_run(std::string_view session_id) {
  return active_session_runs.with([&](auto& runs) {
    if (auto it = runs.find(session_id); it != runs.end()) runs.erase(it);
  });
}

Outcome<std::optional<std::string>> SessionTracking::active_session_run_id(std::string_view session_id) {
  auto run = TESSELLAR_TRY(active_session_run(session_id));
  if (!run) return std::optional<std::string>();
  return std::optional<std::string>(std::move(run->id));
}

Outcome<std::optional<records::SessionRunInFlight>> SessionTracking::active_session_run(std::string_view session_id) {
  return active_session_runs.with([&](auto& runs) -> std::optional<records::SessionRunInFlight> {
    auto it = runs.find(session_id);
    if (it == runs.end()) return std::nullopt;
    // Hands out a copy, so the caller can read it after the lock is gone, though the run may have
    // ended by then.
    return it->second;
  });
}

Outcome<bool> SessionTracking::is_session_running(std::string_view session_id) {
  return active_session_runs.with([&](auto& runs) { return runs.contains(session_id); });
}

// ---- control operations ---------------------------------------------------------------------------------------

Outcome<void> SessionTracking::set_last_session_control_operation(std::string_view session_id,
                                                                  records::SessionControlOperationState operation) {
  return session_control_operations.with(
      [&](auto& operations) { operations.insert_or_assign(key(session_id), std::move(operation)); });
}

Outcome<std::optional<records::SessionControlOperationState>> SessionTracking::last_session_control_operation(
    std::string_view session_id) {
  return session_control_operations.with([&](auto& operations) -> std::optional<records::SessionControlOperationState> {
    auto it = operations.find(session_id);
    if (it == operations.end()) return std::nullopt;
    return it->second;
  });
}

Outcome<void> SessionTracking::clear_last_session_control_operation(std::string_view session_id) {
  return session_control_operations.with([&](auto& operations) {
    if (auto it = operations.find(session_id); it != operations.end()) operations.erase(it);
  });
}

// ---- subscriptions and live runtimes --------------------------------------------------------------------------

Outcome<void> SessionTracking::set_session_subscription(std::string_view session_id, bool subscribed) {
  // The set holds each id once, so subscribing twice still takes a single unsubscribe to undo.
  TESSELLAR_TRY(session_subscriptions.with([&](auto& ids) {
    if (subscribed) {
      ids.emplace(key(session_id));
    } else if (auto it = ids.find(session_id); it != ids.end()) {
      ids.erase(it);
    }
  }));
  // Runs after the set's lock is released, because it locks the same set again through
  // has_session_subscribers.
  return sync_session_runtime_subscription(session_id);
}

Outcome<std::set<std::string>> SessionTracking::subscribed_session_ids() {
  return session_subscriptions.with([](auto& ids) { return std::set<std::string>(ids.begin(), ids.end()); });
}

Outcome<bool> SessionTracking::has_session_subscribers(std::string_view session_id) {
  // A local subscription settles the answer; the remote clients are asked only when there is none.
  if (TESSELLAR_TRY(session_subscriptions.with([&](auto& ids) { return ids.contains(session_id); }))) return true;
  return state_.remote().any_remote_client_subscribed_to_session(session_id);
}

Outcome<void> SessionTracking::sync_session_runtime_subscription(std::string_view session_id) {
  const bool followed = TESSELLAR_TRY(has_session_subscribers(session_id));
  // Copies the shared pointer out under the lock, which keeps the runtime alive for the call below
  // even if another thread removes it from the map meanwhile.
  auto runtime = TESSELLAR_TRY(session_runtimes.with([&](auto& runtimes) -> std::shared_ptr<SessionRuntime> {
    auto it = runtimes.find(session_id);
    return it == runtimes.end() ? nullptr : it->second;
  }));
  // The flag sent is the combined answer: a session the desktop has left stays followed while a
  // remote client still subscribes to it.
  if (runtime) runtime->set_subscribed(followed);
  return {};
}

// Passes the map's reference to the caller without tearing the process down; null means no runtime
// was registered. Ending the process is up to the caller.
Outcome<std::shared_ptr<SessionRuntime>> SessionTracking::remove_session_runtime(std::string_view session_id) {
  return session_runtimes.with([&](auto& runtimes) -> std::shared_ptr<SessionRuntime> {
    auto it = runtimes.find(session_id);
    if (it == runtimes.end()) return nullptr;
    auto runtime = std::move(it->second);
    runtimes.erase(it);
    return runtime;
  });
}

Outcome<std::set<std::string>> SessionTracking::active_runtime_session_ids() {
  return session_runtimes.with([](auto& runtimes) {
    std::set<std::string> ids;
    for (const auto& [id, runtime] : runtimes) ids.insert(id);
    return ids;
  });
}

Outcome<std::size_t> SessionTracking::shutdown_all_session_runtimes() {
  // Empties the map in one step and works on the taken list afterwards. teardown_process removes
  // the runtime from the state itself, so calling it with the map locked would ask for the same
  // lock twice.
  auto taken = TESSELLAR_TRY(session_runtimes.with([](auto& runtimes) {
    std::vector<std::shared_ptr<SessionRuntime>> all;
    for (auto& [id, runtime] : runtimes) all.push_back(std::move(runtime));
    runtimes.clear();
    return all;
  }));
  // All processes are torn down before the first wait, so their remaining output is handled side
  // by side rather than one session after another.
  for (const auto& runtime : taken) {
    if (runtime) runtime->teardown_process();
  }
  // Each ended Pi's reader records what its delivery's end means (a quit stops it, never fails it): held here, the
  // runtimes outlive that, and the process does not end before it is written. A Pi whose output some escaped
  // process keeps open does not hold the quit for long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const auto& runtime : taken) {
    if (runtime) runtime->wait_for_output_end(deadline);
  }
  // Counts the entries taken from the map, whether or not their output ended before the deadline.
  return taken.size();
}

// ---- agent terminals ------------------------------------------------------------------------------------------

Outcome<void> SessionTracking::set_terminal_window(std::string_view session_id, std::string_view label) {
  // A session has at most one window label; a second call replaces the first.
  return terminal_windows.with([&](auto& windows) { windows.insert_or_assign(key(session_id), key(label)); });
}

Outcome<std::optional<std::string>> SessionTracking::get_terminal_window_label(std::string_view session_id) {
  return terminal_windows.with([&](auto& windows) -> std::optional<std::string> {
    auto it = windows.find(session_id);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  });
}

Outcome<void> SessionTracking::clear_terminal_window(std::string_view session_id) {
  return terminal_windows.with([&](auto& windows) {
    if (auto it = windows.find(session_id); it != windows.end()) windows.erase(it);
  });
}

Outcome<std::set<std::string>> SessionTracking::terminal_attached_session_ids() {
  return terminal_windows.with([](auto& windows) {
    std::set<std::string> ids;
    for (const auto& [id, label] : windows) ids.insert(id);
    return ids;
  });
}

Outcome<void> SessionTracking::insert_terminal_session(std::string_view session_id,
                                                       std::shared_ptr<AgentTerminalSession> session) {
  // Replaces an earlier terminal of the same session, dropping the map's reference to it.
  return terminal_sessions.with(
      [&](auto& sessions) { sessions.insert_or_assign(key(session_id), std::move(session)); });
}

Outcome<std::shared_ptr<AgentTerminalSession>> SessionTracking::get_terminal_session(std::string_view session_id) {
  return terminal_sessions.with([&](auto& sessions) -> std::shared_ptr<AgentTerminalSession> {
    auto it = sessions.find(session_id);
    return it == sessions.end() ? nullptr : it->second;
  });
}

Outcome<std::shared_ptr<AgentTerminalSession>> SessionTracking::remove_terminal_session(std::string_view session_id) {
  return terminal_sessions.with([&](auto& sessions) -> std::shared_ptr<AgentTerminalSession> {
    auto it = sessions.find(session_id);
    if (it == sessions.end()) return nullptr;
    // Moved out before the erase so that the terminal is not destroyed under the lock, even when
    // the map held the last reference.
    auto session = std::move(it->second);
    sessions.erase(it);
    return session;
  });
}

// Forgets a session container by container, each under its own lock, so another thread may see it
// half cleared. Entries that are absent are skipped, which makes a repeated call harmless. A live
// runtime stays registered in session_runtimes; the last step only tells it whether anyone still
// follows.
Outcome<void> SessionTracking::clear_session_tracking(std::string_view session_id) {
  TESSELLAR_TRY(session_subscriptions.with([&](auto& ids) {
    if (auto it = ids.find(session_id); it != ids.end()) ids.erase(it);
  }));
  // A broken registry must not keep a session from being forgotten everywhere else.
  (void)state_.remote().drop_remote_session_subscriptions(session_id);
  TESSELLAR_TRY(clear_terminal_window(session_id));
  // The returned handle is discarded here, which destroys the terminal if nobody else holds it.
  TESSELLAR_TRY(remove_terminal_session(session_id));
  TESSELLAR_TRY(clear_active_session_run(session_id));
  (void)clear_last_session_control_operation(session_id);
  (void)sync_session_runtime_subscription(session_id);
  return {};
}

}  // namespace tessellar::core
