#pragma once
// Deferred work and timers on one small pool of threads. Work that is due runs on a pool thread; a timer that waits
// holds none. Work that waits a long time (on a process, a reply) gets a thread of its own, owned here too. The owner
// stops it before the state the work uses goes, and shutdown joins every thread it started.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace tessellar::platform {

class Scheduler {
 public:
  // A scheduled call that can be called off before it is due; a copy refers to the same call.
  class Handle {
   public:
    Handle() = default;
    // true when the call will no longer run (called off here, or never scheduled), false once it has started. What
    // the call holds is released soon after, not at its time.
    bool cancel() const;
    // Neither started nor called off yet.
    bool waiting() const;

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
  // Runs `work` on a thread of its own, so that its waits hold up no timer. Shutdown joins it: the work must end
  // once stop() is called and what it waits on has ended (it checks stopped(), or sleeps through sleep_for). False
  // when stopped or no thread could be started; the work is then dropped.
  bool run_on_thread(std::function<void()> work);
  // How many calls of run_after are waiting for their time (neither started nor called off).
  std::size_t pending_calls() const;
  // Sleeps for `delay`, cut short by stop(); false when stopped.
  bool sleep_for(std::chrono::steady_clock::duration delay) const;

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

// One piece of work that many ask for (a look at what every live lane holds), run on a scheduler's thread of its own
// one run at a time: an ask made while a run waits to start is answered by that run, one made while it runs by one
// more run after it, which sees whatever the ask came after. Each ask gives the same work. Lives until the scheduler
// has been shut down.
class SharedRun {
 public:
  void ask(Scheduler& scheduler, std::function<void()> work);

 private:
  std::mutex mutex_;
  bool asked_ = false;
  bool started_ = false;  // a thread is on its way to run, or running
};

}  // namespace tessellar::platform
