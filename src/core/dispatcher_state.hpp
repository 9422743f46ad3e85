#pragma once
// What the application state keeps for the dispatcher: its thread, its wake counter, whether a tick is running and
// why dispatching is blocked. Every field has a lock of its own; no method holds two at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/guarded.hpp"

namespace tessellar::core {

class AppState;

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

// Where a resolved Pi runtime was found (what the health check needs of it).
struct PiRuntimeLocation {
  std::string source_label;
  std::string executable_path;
};
using PiRuntimeResolver = std::function<Outcome<PiRuntimeLocation>()>;

class DispatcherState {
 public:
  // Changes of the block reason go to the state's app log.
  explicit DispatcherState(AppState& state) : state_(state) {}
  DispatcherState(const DispatcherState&) = delete;
  DispatcherState& operator=(const DispatcherState&) = delete;
  ~DispatcherState() { stop_loop(); }

  // The dispatcher's loop runs on a thread owned here; it ends once `stopping` is set. request_loop_stop sets it and
  // wakes the loop; stop_loop also waits for the loop's last tick to end.
  void start_loop(std::function<void(const std::atomic<bool>& stopping)> loop);
  void request_loop_stop();
  void stop_loop();

  Outcome<void> register_dispatcher_thread(ThreadHandle thread);
  Outcome<bool> dispatcher_thread_registered();
  // Moves the wake counter on (always, first), then wakes the registered dispatcher thread; the new value.
  Outcome<std::uint64_t> request_dispatcher_check();
  // Wakes the registered dispatcher thread without moving the counter: its wait reads the next due instant again
  // and goes on, without a tick.
  Outcome<void> unpark_dispatcher_thread();

  // Resolves the Pi runtime and keeps why dispatching is blocked; logs each change of that reason. The path of the
  // Pi executable, or the resolution error.
  Outcome<std::string> sync_pi_runtime_health(const PiRuntimeResolver& resolve);

  // ---- fields. The dispatcher owns dispatcher_tick_running and waits on dispatcher_wake_counter.
  Guarded<std::optional<ThreadHandle>> dispatcher_thread{"Unable to access dispatcher thread state"};
  std::atomic<std::uint64_t> dispatcher_wake_counter{0};
  Guarded<bool> dispatcher_tick_running{"Unable to access dispatcher tick state", false};
  Guarded<std::optional<std::string>> pi_dispatch_block_reason{"Unable to access PI dispatch block state"};

 private:
  AppState& state_;
  std::atomic<bool> loop_stopping_{false};
  std::mutex loop_mutex_;
  std::thread loop_;
};

// After a save that adds or moves a due instant (a schedule's next fire, a reminder): the waiting dispatcher reads
// the next one again, so the work starts on time rather than at the end of its back-off. Asks for no tick and logs
// nothing; a state that cannot be read leaves the back-off as it is.
void note_dispatcher_due_change(AppState& state);

// Wakes the dispatcher for a tick at once and logs why: "Requested dispatcher check {n} after {reason}". The one door
// every caller asking for a check goes through; the wake counter's new value, or the state's failure (not logged).
Outcome<std::uint64_t> request_dispatcher_check(AppState& state, std::string_view reason);

}  // namespace tessellar::core
