// The launcher a worker's leader runs through (process_tree.hpp): a child subreaper that starts the program as its
// child and, once the program has ended, ends what is left below it. Compiled into the platform library and into
// the small launcher program beside the application's binary.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/confinement.hpp"
#include "platform/files.hpp"
#include "platform/process_table.hpp"
#include "platform/process_tree.hpp"

namespace tessellar::platform {

namespace {

using process_table::end_members;
using process_table::Identity;
using process_table::list_processes;
using process_table::ProcStat;
using process_table::signal_process;

// How long what a worker's program left running has between SIGTERM and SIGKILL once the program ended; shorter
// than the application's own grace for the worker, so the launcher ends it before it is itself killed.
constexpr auto launcher_grace = std::chrono::milliseconds(1000);
constexpr int forwarded_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
std::atomic<int> launched_child{0};

void forward_signal(int signal) {
  if (const int child = launched_child.load(); child > 0) ::kill(child, signal);
}

// Every running process below this one.
std::set<Identity> descendants_of_self() {
  const auto all = list_processes();
  std::multimap<int, const ProcStat*> children;
  for (const auto& process : all) {
    if (process.running()) children.emplace(process.ppid, &process);
  }
  std::set<Identity> out;
  std::vector<int> pending{::getpid()};
  while (!pending.empty()) {
    const int pid = pending.back();
    pending.pop_back();
    const auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) {
      if (out.insert({it->second->pid, it->second->start_time}).second) pending.push_back(it->second->pid);
    }
  }
  return out;
}

// The launcher's life once the program runs as its child: orphans of the program's tree come back to it, so when
// the program ends, whatever is still below the launcher is what the program's tools left, however they hid.
[[noreturn]] void lead_tree(pid_t child, const sigset_t& original_mask) {
  launched_child.store(child);
  struct sigaction forward {};
  forward.sa_handler = forward_signal;
  sigemptyset(&forward.sa_mask);
  for (const int signal : forwarded_signals) ::sigaction(signal, &forward, nullptr);
  ::sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  // The end of the program's output is its own, and the launcher holds no folder.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  (void)::chdir("/");

  int status = 0;
  while (true) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Forgotten before it is reaped, so that no signal is forwarded to a process given its pid since.
    if (info.si_pid == child) launched_child.store(0);
    int reaped = 0;
    while (::waitpid(info.si_pid, &reaped, 0) < 0 && errno == EINTR) {
    }
    if (info.si_pid == child) {
      status = reaped;
      break;
    }
  }

  end_members(descendants_of_self, launcher_grace);
  // Each one killed hands its children to the launcher: again until none is left.
  for (int round = 0; round < 20; ++round) {
    const auto left = descendants_of_self();
    if (left.empty()) break;
    for (const auto& process : left) signal_process(process, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    ::signal(signal, SIG_DFL);
    sigset_t just{};
    sigemptyset(&just);
    sigaddset(&just, signal);
    ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The launcher's own options before the program: the rule set the program is confined by, and descriptors that are
// the program's alone (the launcher closes its copies).
struct LauncherOptions {
  int confine_fd = -1;
  std::vector<int> child_fds;
};

int descriptor_after(std::string_view option, std::string_view prefix) {
  if (!option.starts_with(prefix)) return -1;
  int fd = 0;
  for (const char c : option.substr(prefix.size())) {
    if (c < '0' || c > '9' || fd > 100000) return -1;
    fd = fd * 10 + (c - '0');
  }
  return option.size() > prefix.size() ? fd : -1;
}

char** read_launcher_options(char** argv, LauncherOptions& options) {
  for (; *argv; ++argv) {
    const std::string_view option = *argv;
    if (const int fd = descriptor_after(option, launcher_confine_option); fd >= 0) {
      options.confine_fd = fd;
    } else if (const int child = descriptor_after(option, launcher_child_fd_option); child >= 0) {
      options.child_fds.push_back(child);
    } else {
      break;
    }
  }
  return argv;
}

[[noreturn]] void fail_launch(const std::string& text) {
  (void)write_all(2, text + "\n");
  ::_exit(127);
}

}  // namespace

[[noreturn]] void run_subreaper_launcher(char** argv) {
  LauncherOptions options;
  char** program = read_launcher_options(argv, options);
  if (!*program) fail_launch("Unable to start: no program given");
  const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) == 0;
  // A signal that comes before the handlers are set waits for them.
  sigset_t blocked{}, original{};
  sigemptyset(&blocked);
  for (const int signal : forwarded_signals) sigaddset(&blocked, signal);
  ::sigprocmask(SIG_BLOCK, &blocked, &original);
  const pid_t launcher = ::getpid();
  const pid_t child = subreaper ? ::fork() : -1;
  if (child > 0) {
    if (options.confine_fd >= 0) ::close(options.confine_fd);
    for (const int fd : options.child_fds) ::close(fd);
    lead_tree(child, original);
  }
  // The program ends with a launcher killed outright, which ends nothing below it: the program's end is what the
  // application waits for, and it then ends the tree's rest (tools in sessions of their own) at once, instead of
  // their living on under it, and after a crash of it until the next start.
  if (child == 0) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L);
    if (::getppid() != launcher) ::_exit(127);
  }
  // The program itself (or, where no tree can be led, the program in place of the launcher), confined before it
  // runs a line of its own: a lane asked to be confined never runs unconfined.
  if (options.confine_fd >= 0) {
    if (!enter_confinement(options.confine_fd))
      fail_launch(std::string("Unable to confine ") + program[0] + ": " + std::strerror(errno));
    ::close(options.confine_fd);
  }
  ::sigprocmask(SIG_SETMASK, &original, nullptr);
  ::execvp(program[0], program);
  const std::string failed = std::string("Unable to start ") + program[0] + ": " + std::strerror(errno) + "\n";
  (void)write_all(2, failed);
  ::_exit(127);
}

}  // namespace tessellar::platform
