#pragma once
// Deferred work and timers on one small pool of threads. Work that is due runs on a pool thread; a timer that waits
// holds none. The owner stops it before the state the work uses goes, and shutdown joins every pool thread.
#include <chrono>
#include <functional>
#include <memory>

namespace tessellar::platform {

class Scheduler {
 public:
  // A scheduled call that can be called off before it is due; a copy refers to the same call.
  class Handle {
   public:
    Handle() = default;
    // true when the call will no longer run (called off here, or never scheduled), false once it has started.
    bool cancel() const;

   private:
    friend class Scheduler;
    struct State;
    explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Scheduler(unsigned threads);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();

  // Work added after stop() is dropped.
  void post(std::function<void()> work);
  Handle run_after(std::chrono::steady_clock::duration delay, std::function<void()> work);

  // No further work starts (pending timers are dropped); work already running goes on.
  void stop();
  // Set once stop() was called: long work checks it between its steps.
  bool stopped() const;
  // stop(), then waits for the running work to end. Not to be called from the scheduler's own work.
  void shutdown();

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tessellar::platform
