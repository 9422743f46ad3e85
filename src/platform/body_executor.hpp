#pragma once
// The one executor the doors run command bodies on: the desktop door, the tool bridge and the remote API hand each
// call's body here and go on serving their connections, so that a body that waits (on Pi's first answers, a process,
// a busy database) holds none of the doors' I/O threads. A worker starts when a call finds none idle, up to a bound,
// and stays for later calls; beyond the bound a call waits for the next free worker.
#include <functional>
#include <memory>

namespace tessellar::platform {

class BodyExecutor {
 public:
  // At most `workers` bodies run at once.
  explicit BodyExecutor(unsigned workers);
  BodyExecutor(const BodyExecutor&) = delete;
  BodyExecutor& operator=(const BodyExecutor&) = delete;
  ~BodyExecutor();

  // Any thread. Work posted after shutdown() is dropped.
  void post(std::function<void()> work);
  unsigned max_workers() const;

  // No further work starts (what waits is dropped); waits for what runs and joins the workers. Not from a body.
  void shutdown();

  // The bound the application uses: room for bodies that wait beside those that answer at once, as many as the
  // doors' three pools had together.
  static unsigned default_workers();

 private:
  struct Pool;
  // Shared with the workers: one that shuts the executor down from its own body is left to end on its own, and
  // its pool with it.
  std::shared_ptr<Pool> pool_;
};

}  // namespace tessellar::platform
