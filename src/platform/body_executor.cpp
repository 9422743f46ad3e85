#include "platform/body_executor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tessellar::platform {

// An idle worker sleeps on a pipe of its own rather than on a condition variable: a pipe's wake-up tells the
// scheduler that the waker is about to sleep, so the worker may run at once where the door's thread is giving up its
// CPU. On a busy machine a condition variable's wake-up waited for a CPU of its own and made a handed-off call several
// times as slow as one run in place. A worker without a pipe (none could be made) sleeps on a condition variable.
struct BodyExecutor::Pool {
  struct Worker {
    int pipe[2] = {-1, -1};
    std::condition_variable ready;
    bool woken = false;  // under the pool's lock
    std::thread thread;
  };

  explicit Pool(unsigned bound) : bound(std::max(1u, bound)) {}
  ~Pool() {
    for (auto& worker : workers) {
      for (const int fd : worker.pipe)
        if (fd >= 0) ::close(fd);
    }
  }

  static void wake(Worker& worker) {
    if (worker.pipe[1] < 0) return worker.ready.notify_one();
    const char byte = 1;
    while (::write(worker.pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

  // Under the lock: false when no thread could be started.
  bool start_worker(std::shared_ptr<Pool> keep) {
    auto& worker = workers.emplace_back();
    if (::pipe2(worker.pipe, O_CLOEXEC) != 0) worker.pipe[0] = worker.pipe[1] = -1;
    try {
      worker.thread = std::thread([keep = std::move(keep), &worker] { keep->work(worker); });
      return true;
    } catch (const std::system_error&) {
      for (const int fd : worker.pipe)
        if (fd >= 0) ::close(fd);
      workers.pop_back();
      return false;
    }
  }

  void work(Worker& self) {
    std::unique_lock lock(mutex);
    while (!stopped) {
      if (jobs.empty()) {
        self.woken = false;
        // The worker that went idle last is woken first: the most likely to be still warm.
        idle.push_back(&self);
        if (self.pipe[0] < 0) {
          self.ready.wait(lock, [&self] { return self.woken; });
        } else {
          lock.unlock();
          char byte;
          while (::read(self.pipe[0], &byte, 1) < 0 && errno == EINTR) {
          }
          lock.lock();
        }
        continue;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // The doors answer a body's exception themselves; what still escapes ends here, not in the worker.
      }
      job = nullptr;  // what it held ends outside the lock
      lock.lock();
    }
  }

  const unsigned bound;
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  // Added to only under the lock and before shutdown; a worker's address stays while it runs.
  std::list<Worker> workers;
  std::vector<Worker*> idle;
  bool stopped = false;
};

BodyExecutor::BodyExecutor(unsigned workers) : pool_(std::make_shared<Pool>(workers)) {}

BodyExecutor::~BodyExecutor() {
  shutdown();
}

unsigned BodyExecutor::default_workers() {
  return std::max(16u, 4 * std::max(1u, std::thread::hardware_concurrency()));
}

unsigned BodyExecutor::max_workers() const {
  return pool_->bound;
}

void BodyExecutor::post(std::function<void()> work) {
  Pool& pool = *pool_;
  Pool::Worker* woken = nullptr;
  {
    std::unique_lock lock(pool.mutex);
    if (pool.stopped) return;
    pool.jobs.push_back(std::move(work));
    if (!pool.idle.empty()) {
      woken = pool.idle.back();
      pool.idle.pop_back();
      woken->woken = true;
    } else if (pool.workers.size() < pool.bound && !pool.start_worker(pool_) && pool.workers.empty()) {
      // No thread at all can be started: the call is served in place rather than left unanswered.
      auto job = std::move(pool.jobs.back());
      pool.jobs.pop_back();
      lock.unlock();
      job();
      return;
    }
  }
  if (woken != nullptr) Pool::wake(*woken);
}

void BodyExecutor::shutdown() {
  Pool& pool = *pool_;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(pool.mutex);
    if (pool.stopped) return;
    pool.stopped = true;
    dropped.swap(pool.jobs);
    for (auto* worker : pool.idle) worker->woken = true;
    pool.idle.clear();
  }
  dropped.clear();
  // No worker is added once stopped: the list is read without the lock from here on.
  for (auto& worker : pool.workers) Pool::wake(worker);
  for (auto& worker : pool.workers) {
    if (!worker.thread.joinable()) continue;
    if (worker.thread.get_id() == std::this_thread::get_id()) {
      worker.thread.detach();
    } else {
      worker.thread.join();
    }
  }
}

}  // namespace tessellar::platform
