/*
 * Runs callbacks once their deadline has passed. run_after() puts an entry into a map sorted by
 * deadline and wakes one thread, started by the first entry, which sleeps until the earliest
 * deadline and then hands the callback to a detached thread of its own.
 */
#include "live/timers.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tessellar::live {
namespace {

using Clock = std::chrono::steady_clock;

class TimerQueue {
 public:
  void add(Clock::time_point due, std::function<void()> check) {
    {
      std::lock_guard lock(mutex_);
      checks_.emplace(due, std::move(check));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (checks_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto next = checks_.begin()->first;
      if (Clock::now() < next) {
        // The wait can end early, also because add() brought an earlier deadline, so the loop
        // looks at the front entry again.
        wake_.wait_until(lock, next);
        continue;
      }
      auto check = std::move(checks_.begin()->second);
      checks_.erase(checks_.begin());
      lock.unlock();
      // Started without the lock, so that add() is not held up. An exception that leaves a check
      // ends the process.
      std::thread(std::move(check)).detach();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::function<void()>> checks_;
  bool started_ = false;
};

// Never destroyed: its thread may still wait on it while the process ends.
TimerQueue& queue() {
  static auto* instance = new TimerQueue;
  return *instance;
}

}  // namespace

void run_after(std::chrono::milliseconds delay, std::function<void()> check) {
  queue().add(Clock::now() + delay, std::move(check));
}

}  // namespace tessellar::live
