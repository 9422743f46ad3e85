#include "platform/scheduler.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace tessellar::platform {

namespace asio = boost::asio;

// Set once by whichever comes first: the call starting, or its cancellation. The timer itself stays with its
// handler, so that no handle outlives the io_context with a timer in it.
struct Scheduler::Handle::State {
  std::atomic<bool> settled = false;
};

// `stopped` is declared first so that it is still there while the io_context destroys the work it dropped.
struct Scheduler::Pool {
  std::atomic<bool> stopped = false;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::mutex join_mutex;
  std::vector<std::thread> threads;
};

bool Scheduler::Handle::cancel() const {
  // A cancelled call's timer still fires once at its time and finds the call settled.
  return !state_ || !state_->settled.exchange(true);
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
  timer->async_wait([pool = pool_.get(), timer, state, work = std::move(work)](const boost::system::error_code&) {
    if (pool->stopped || state->settled.exchange(true)) return;
    work();
  });
  return Handle(std::move(state));
}

void Scheduler::stop() {
  if (pool_->stopped.exchange(true)) return;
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
}

}  // namespace tessellar::platform
