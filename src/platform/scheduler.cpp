#include "platform/scheduler.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tessellar::platform {

namespace asio = boost::asio;

// Set once by whichever comes first: the call starting, or its cancellation. The timer itself stays with its
// handler, so that no handle outlives the io_context with a timer in it; the handle only reaches it while it is
// there, to cut its wait short when the call is called off, so that what the call holds goes now and not at its time.
struct Scheduler::Handle::State {
  std::atomic<bool> settled = false;
  std::weak_ptr<boost::asio::steady_timer> timer;
  std::shared_ptr<std::atomic<std::size_t>> pending;  // the scheduler's count, which a handle may outlive
};

// `stopped` is declared first so that it is still there while the io_context destroys the work it dropped.
struct Scheduler::Pool {
  std::atomic<bool> stopped = false;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Calls set to run later, neither started nor called off.
  std::shared_ptr<std::atomic<std::size_t>> pending = std::make_shared<std::atomic<std::size_t>>(0);
  std::mutex join_mutex;
  std::vector<std::thread> threads;
  // Threads of their own; one that has ended is joined by the next start or by shutdown.
  struct Owned {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };
  std::mutex owned_mutex;
  std::list<Owned> owned;
  // Wakes sleep_for at stop().
  mutable std::mutex sleep_mutex;
  mutable std::condition_variable woken;
};

bool Scheduler::Handle::cancel() const {
  if (!state_) return true;
  if (state_->settled.exchange(true)) return false;
  state_->pending->fetch_sub(1, std::memory_order_relaxed);
  // Its handler then runs at once (as aborted) and finds the call settled.
  if (auto timer = state_->timer.lock()) timer->cancel();
  return true;
}

bool Scheduler::Handle::waiting() const {
  return state_ && !state_->settled.load();
}

Scheduler::Scheduler(unsigned threads) : pool_(std::make_unique<Pool>()) {
  // Asio makes its timer machinery (and its descriptors) with the first timer: made here, a timer set while the
  // process is out of descriptors cannot fail.
  { asio::steady_timer first(pool_->io); }
  pool_->threads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) pool_->threads.emplace_back([pool = pool_.get()] { pool->io.run(); });
}

Scheduler::~Scheduler() {
  shutdown();
}

void Scheduler::post(std::function<void()> work) {
  if (pool_->stopped) return;
  asio::post(pool_->io, [pool = pool_.get(), work = std::move(work)] {
    if (!pool->stopped) work();
  });
}

Scheduler::Handle Scheduler::run_after(std::chrono::steady_clock::duration delay, std::function<void()> work) {
  if (pool_->stopped) return {};
  auto state = std::make_shared<Handle::State>();
  auto timer = std::make_shared<asio::steady_timer>(pool_->io, delay);
  state->timer = timer;
  state->pending = pool_->pending;
  pool_->pending->fetch_add(1, std::memory_order_relaxed);
  timer->async_wait([pool = pool_.get(), timer, state, work = std::move(work)](const boost::system::error_code&) {
    if (state->settled.exchange(true)) return;
    state->pending->fetch_sub(1, std::memory_order_relaxed);
    if (pool->stopped) return;
    work();
  });
  return Handle(std::move(state));
}

bool Scheduler::run_on_thread(std::function<void()> work) {
  auto& pool = *pool_;
  std::lock_guard lock(pool.owned_mutex);
  if (pool.stopped) return false;
  for (auto it = pool.owned.begin(); it != pool.owned.end();) {
    if (!*it->ended) {
      ++it;
      continue;
    }
    it->thread.join();
    it = pool.owned.erase(it);
  }
  auto& slot = pool.owned.emplace_back();
  try {
    slot.thread = std::thread([ended = slot.ended, work = std::move(work)]() mutable {
      work();
      // What the work held goes before the thread counts as ended.
      work = nullptr;
      *ended = true;
    });
  } catch (const std::system_error&) {
    pool.owned.pop_back();
    return false;
  }
  return true;
}

std::size_t Scheduler::pending_calls() const {
  return pool_->pending->load(std::memory_order_relaxed);
}

bool Scheduler::sleep_for(std::chrono::steady_clock::duration delay) const {
  std::unique_lock lock(pool_->sleep_mutex);
  return !pool_->woken.wait_for(lock, delay, [pool = pool_.get()] { return pool->stopped.load(); });
}

void Scheduler::stop() {
  {
    std::lock_guard lock(pool_->sleep_mutex);
    if (pool_->stopped.exchange(true)) return;
  }
  pool_->woken.notify_all();
  pool_->work.reset();
  pool_->io.stop();
}

bool Scheduler::stopped() const {
  return pool_->stopped;
}

void Scheduler::shutdown() {
  stop();
  std::lock_guard lock(pool_->join_mutex);
  for (auto& thread : pool_->threads) {
    if (thread.joinable()) thread.join();
  }
  pool_->threads.clear();
  // No thread is added once stopped. They are joined outside the lock, which their work may still ask for; one that
  // shuts its own scheduler down cannot wait for itself.
  std::list<Pool::Owned> owned_threads;
  {
    std::lock_guard owned_lock(pool_->owned_mutex);
    owned_threads.splice(owned_threads.end(), pool_->owned);
  }
  for (auto& owned : owned_threads) {
    if (!owned.thread.joinable()) continue;
    if (owned.thread.get_id() == std::this_thread::get_id()) {
      owned.thread.detach();
    } else {
      owned.thread.join();
    }
  }
}

void SharedRun::ask(Scheduler& scheduler, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    asked_ = true;
    if (started_) return;
    started_ = true;
  }
  const bool started = scheduler.run_on_thread([this, &scheduler, work = std::move(work)] {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (!asked_ || scheduler.stopped()) {
          asked_ = started_ = false;
          return;
        }
        asked_ = false;
      }
      work();
    }
  });
  if (!started) {
    std::lock_guard lock(mutex_);
    asked_ = started_ = false;
  }
}

}  // namespace tessellar::platform
