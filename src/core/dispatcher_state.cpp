/*
 * Wakes and runs the dispatcher loop, and keeps the reason dispatching is blocked while no Pi
 * runtime resolves. A check request advances a counter and then unparks the registered thread,
 * whose token keeps the wake-up until that thread next parks. Stopping takes the same path, with
 * the stop flag set first.
 */
#include "core/dispatcher_state.hpp"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "core/app_state.hpp"

namespace tessellar::core {

// ---- thread handles -------------------------------------------------------------------------------------------

struct ThreadHandle::Parker {
  std::mutex mutex;
  std::condition_variable wake;
  bool token = false;
  std::thread::id id = std::this_thread::get_id();
};

ThreadHandle ThreadHandle::current() {
  // Handles share ownership of the parker, so one kept after its thread has ended can still be
  // unparked.
  thread_local std::shared_ptr<Parker> parker = std::make_shared<Parker>();
  return ThreadHandle(parker);
}

void ThreadHandle::park_for(std::chrono::nanoseconds timeout) {
  const ThreadHandle self = current();
  std::unique_lock lock(self.parker_->mutex);
  // A token set before the wait begins ends it at once, so an unpark that comes early is not lost.
  // Several unparks before one park count as one.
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

// ---- dispatcher -----------------------------------------------------------------------------------------------

Outcome<void> DispatcherState::register_dispatcher_thread(ThreadHandle thread) {
  return dispatcher_thread.with([&](auto& slot) { slot = std::move(thread); });
}

Outcome<bool> DispatcherState::dispatcher_thread_registered() {
  return dispatcher_thread.with([](auto& slot) { return slot.has_value(); });
}

void DispatcherState::start_loop(std::function<void(const std::atomic<bool>& stopping)> loop) {
  std::lock_guard lock(loop_mutex_);
  // A stop requested before the start wins: no thread is made.
  if (loop_.joinable() || loop_stopping_) return;
  loop_ = std::thread([this, loop = std::move(loop)] { loop(loop_stopping_); });
}

void DispatcherState::request_loop_stop() {
  // Set before the wake-up, so that the woken loop finds the flag already true.
  loop_stopping_ = true;
  (void)request_dispatcher_check();
}

void DispatcherState::stop_loop() {
  // Held through the join, so the loop itself must not call this or start_loop; request_loop_stop
  // takes no lock.
  std::lock_guard lock(loop_mutex_);
  request_loop_stop();
  if (loop_.joinable()) loop_.join();
}

Outcome<std::uint64_t> DispatcherState::request_dispatcher_check() {
  // fetch_add gives the old value: from 4, the counter becomes 5 and 5 is returned. It stays
  // advanced even if the unpark fails.
  const std::uint64_t value = dispatcher_wake_counter.fetch_add(1) + 1;
  TESSELLAR_TRY(unpark_dispatcher_thread());
  return value;
}

Outcome<void> DispatcherState::unpark_dispatcher_thread() {
  // The handle is copied out, so the unpark runs outside the slot's guard.
  auto thread = TESSELLAR_TRY(dispatcher_thread.with([](auto& slot) { return slot; }));
  if (thread) thread->unpark();
  return {};
}

// ---- Pi runtime health ----------------------------------------------------------------------------------------

Outcome<std::string> DispatcherState::sync_pi_runtime_health(const PiRuntimeResolver& resolve) {
  auto resolved = resolve ? resolve() : failure("Unable to resolve a usable Pi runtime");
  if (!resolved) {
    const std::string& reason = resolved.error().text;
    auto changed = TESSELLAR_TRY(pi_dispatch_block_reason.with([&](auto& stored) {
      // Only a new reason is logged: failures A, A, B write two entries.
      const bool differs = !stored || *stored != reason;
      stored = reason;
      return differs;
    }));
    if (changed) {
      state_.log("error", "pi.dispatch.blocked",
                 fmt::format("Dispatching disabled because Pi runtime resolution failed: {}", reason));
    }
    // The resolver's failure goes up as it came, its code with it.
    return std::unexpected(std::move(resolved.error()));
  }
  // Reading and clearing in one guarded step lets a single caller log the recovery.
  auto previous =
      TESSELLAR_TRY(pi_dispatch_block_reason.with([](auto& stored) { return std::exchange(stored, std::nullopt); }));
  if (previous) {
    state_.log("info", "pi.dispatch.unblocked",
               fmt::format("Pi runtime is available again from {} at {}. Dispatching re-enabled.",
                           resolved->source_label, resolved->executable_path));
  }
  return resolved->executable_path;
}

// Wakes the thread without advancing the counter or logging.
void note_dispatcher_due_change(AppState& state) {
  (void)state.dispatcher().unpark_dispatcher_thread();
}

Outcome<std::uint64_t> request_dispatcher_check(AppState& state, std::string_view reason) {
  auto counter = TESSELLAR_TRY(state.dispatcher().request_dispatcher_check());
  state.log("info", "dispatcher.tick.requested",
            fmt::format("Requested dispatcher check {} after {}", counter, reason));
  return counter;
}

}  // namespace tessellar::core
