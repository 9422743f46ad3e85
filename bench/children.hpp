#pragma once
// The processes a benchmark starts end with it on every path out: a normal return, exit() from a failed step, an
// abort (a service not wired), a crash, or the signal a time limit sends. Each is a process group (the child and
// what it started), killed outright; one stopped by the benchmark itself is forgotten first.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>

namespace bench {

namespace children_detail {

inline std::array<std::atomic<pid_t>, 32> groups{};

inline void kill_all() {
  for (auto& group : groups) {
    const pid_t g = group.exchange(0);
    if (g > 0) ::kill(-g, SIGKILL);
  }
}

inline void on_signal(int signal) {
  kill_all();
  // Then as the signal would have ended the process.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

inline void install() {
  static const bool installed = [] {
    std::atexit(kill_all);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT, SIGHUP}) {
      ::sigaction(signal, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

// From the program's start, so that a signal during a child's start (a time limit) finds them in place.
inline const bool installed_at_start = (install(), true);

}  // namespace children_detail

// The group led by `leader` (a child started in a group of its own) ends with this process.
inline void end_with_this_process(pid_t leader) {
  if (leader <= 0) return;
  children_detail::install();
  for (auto& group : children_detail::groups) {
    pid_t empty = 0;
    if (group.compare_exchange_strong(empty, leader)) return;
  }
}

// The benchmark stops the group itself.
inline void forget_child(pid_t leader) {
  for (auto& group : children_detail::groups) {
    pid_t known = leader;
    if (group.compare_exchange_strong(known, 0)) return;
  }
}

}  // namespace bench
