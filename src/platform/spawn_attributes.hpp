#pragma once
// How every child of this process starts: no blocked signals, and the ones this process handles or ignores back at
// their defaults, so a child never inherits our SIGPIPE or SIGTERM handling. Callers add their own flags.
#include <spawn.h>

#include <functional>
#include <string>
#include <vector>

namespace tessellar::platform::detail {

// Initialises `attr` with that signal state; the flags it needs are returned for the caller's setflags.
short init_child_spawn_attributes(posix_spawnattr_t& attr);

// The pointers an exec call takes (null-terminated); valid while `strings` lives unchanged.
inline std::vector<char*> exec_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts a child the way `start` does (it returns the pid, or -1 with errno set) and keeps its exit status for
// reap_process. Unless `ended_at_shutdown` is false it is also among the child groups that end_all_processes ends
// and reap_process forgets, and it is not started (-1 with errno ECANCELED) once the application is shutting down.
int start_tracked_child(const std::function<int()>& start, bool ended_at_shutdown = true);

// Reaps the child when it has ended and no caller of reap_process waits for it: an orphan that came back to this
// process. True when it was reaped.
bool reap_if_unowned(int pid);

}  // namespace tessellar::platform::detail
