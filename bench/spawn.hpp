#pragma once
// The binary under measurement as a child in a process group of its own, which ends with the benchmark however it
// ends (children.hpp): its standard output on a pipe, its standard error dropped.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "children.hpp"

extern char** environ;

namespace bench {

struct Child {
  pid_t pid = -1;
  int out = -1;
};

inline Child spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(pipe_fds[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  end_with_this_process(pid);
  ::close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

// Waits for a child that ends by itself; its wait status.
inline int reap(Child& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  forget_child(child.pid);
  if (child.out >= 0) ::close(child.out);
  child.out = -1;
  return status;
}

// Ends a child with SIGTERM and waits for it.
inline void stop(Child& child) {
  ::kill(child.pid, SIGTERM);
  (void)reap(child);
}

}  // namespace bench
