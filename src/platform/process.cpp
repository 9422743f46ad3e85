/*
 * Starts programs in process groups of their own with pipes on their three standard streams, feeds
 * and drains those pipes under a deadline, and ends and reaps the groups. A child enters a shared,
 * locked registry in the same step that spawns it, and leaves it through reap_process. Group
 * signals rest on one rule: a child that has ended keeps its id until it is reaped, so a pid is
 * looked at without reaping and dropped from the list of live groups before its id is given up.
 * Shutdown signals the groups still on that list and leaves the reaping to whoever waits for them.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/spawn_attributes.hpp"

extern char** environ;

namespace tessellar::platform {

// Fills in the mask and default signals but only returns their flags: the caller adds its own and
// sets them all in one call, since a second setflags replaces the first. An ignored or blocked
// signal survives exec, so without the reset a child would inherit this process's ignored SIGPIPE.
short detail::init_child_spawn_attributes(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  return POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}
namespace {

using Clock = std::chrono::steady_clock;
// After SIGTERM, how long the group has before SIGKILL.
constexpr auto kill_grace = std::chrono::milliseconds(2000);
// After the child ends, how long descendants that still hold its pipes may keep writing.
constexpr auto drain_grace = std::chrono::milliseconds(200);

// The children started here that are not reaped yet: `live` are the groups end_all_processes ends (see
// reap_process), `owned` those whose exit status belongs to the code that waits for them, not to the orphan reaper.
struct Children {
  std::mutex mutex;
  std::set<pid_t> live;
  std::set<pid_t> owned;
  // Set once and never cleared.
  bool shutting_down = false;
};
Children& children() {
  static auto* kept = new Children();  // used up to the process's last moment
  return *kept;
}

// Such a write then fails with EPIPE, which run_process takes as the end of the child's interest
// in its input.
void ignore_sigpipe_once() {
  static std::once_flag once;
  // A child that closes its stdin early must not end this process through a write.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Close-on-exec is set as the pipe is made, so a spawn on another thread cannot inherit an end and
// hold the pipe open. The copies dup2 makes in the child lack the flag and survive exec.
bool make_pipe(FileDescriptor& read_end, FileDescriptor& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// The first match wins. The size check keeps the look at the "=" in range, and that look keeps
// "PATHS=x" from matching "PATH". "PATH=" gives an empty string, not none, so a caller's default
// does not replace it.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& entry : env) {
    if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=') {
      return entry.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// A directory may pass the X_OK test too, hence the check for a regular file.
bool executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Between 0 and 100: with 2500 ms left it gives 100, with 0.4 ms left 0. The cap makes run_process
// look regularly whether the child has ended, which none of its polled pipes reports reliably.
int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 100 ? 100 : static_cast<int>(left);
}

}  // namespace

// `start` runs under the registry's lock, so the orphan reaper cannot take a child that ends at
// once before it is marked as owned, and shutdown either finds the child listed or has it refused
// here.
int detail::start_tracked_child(const std::function<int()>& start, bool ended_at_shutdown) {
  auto& registry = children();
  std::lock_guard lock(registry.mutex);
  if (registry.shutting_down && ended_at_shutdown) {
    errno = ECANCELED;
    return -1;
  }
  const int pid = start();
  if (pid > 0) {
    registry.owned.insert(pid);
    if (ended_at_shutdown) registry.live.insert(pid);
  }
  return pid;
}

// The lock is held over the waitpid, so a pid cannot become owned between the check and the reap.
// False also when the child still runs or is not ours.
bool detail::reap_if_unowned(int pid) {
  auto& registry = children();
  std::lock_guard lock(registry.mutex);
  if (registry.owned.contains(pid)) return false;
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

void use_long_running_heap() {
  (void)::mallopt(M_MXFAST, 0);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// A name with a slash is checked as it stands and never searched for.
std::optional<std::filesystem::path> find_executable(const std::string& name, const std::string& path_value) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (executable_file(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  std::size_t start = 0;
  // "<=" lets an empty last entry count: "/bin:" tries /bin, then the current directory, which is
  // what an empty entry means in PATH.
  while (start <= path_value.size()) {
    const auto end = path_value.find(':', start);
    const std::string dir = path_value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::filesystem::path candidate =
        (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / name;
    if (executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// On success the caller owns the pid, to be reaped with reap_process, and the three pipe ends. The
// descriptors in `passed` become 3, 4 and so on in the child, in their order.
std::expected<StartedProcess, SystemFailure> start_process(const std::vector<std::string>& args,
                                                           const std::optional<std::vector<std::string>>& env_given,
                                                           const std::optional<std::filesystem::path>& cwd,
                                                           const std::vector<int>& passed) {
  ignore_sigpipe_once();
  const std::string argv0 = args.empty() ? std::string() : args.front();
  auto fail = [&](std::string_view reason) {
    return std::unexpected(SystemFailure{"Unable to start " + argv0, std::string(reason)});
  };
  if (args.empty()) return fail("no program given");

  // A given environment replaces ours whole, and the program is looked up on its PATH rather than
  // on this process's.
  const std::vector<std::string> env = env_given ? *env_given : current_environment();
  const auto path_value = env_value(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  const auto program = find_executable(argv0, path_value);
  if (!program) return fail("No such file or directory");
  if (cwd) {
    std::error_code ec;
    // Checked ahead because a failed chdir in the spawn would give the same "No such file or
    // directory" as a missing program.
    if (!std::filesystem::is_directory(*cwd, ec)) return fail("working directory " + cwd->string() + " does not exist");
  }

  // The child's ends must not stay open here after the spawn: while this process held a write end,
  // reading the output would never reach its end.
  FileDescriptor in_read, in_write, out_read, out_write, err_read, err_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
    return fail(std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  // Copies above every target first, so that no passed descriptor lands on another before that one is moved.
  std::vector<FileDescriptor> lifted;
  for (const int fd : passed) {
    // With {4, 3} passed, moving 4 onto 3 directly would overwrite the old 3 before its turn.
    // Copies from 64 up stay clear of the targets for up to 61 descriptors (3 to 63).
    lifted.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 64));
    if (!lifted.back().valid()) {
      posix_spawn_file_actions_destroy(&actions);
      return fail(std::strerror(errno));
    }
  }
  for (std::size_t i = 0; i < lifted.size(); ++i)
    posix_spawn_file_actions_adddup2(&actions, lifted[i].get(), static_cast<int>(3 + i));
  // Actions run in the order they were added, so this comes after the moves. With two passed, 3
  // and 4 stay and everything from 5 up is closed, the lifted copies included.
  posix_spawn_file_actions_addclosefrom_np(&actions, static_cast<int>(3 + lifted.size()));
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

  posix_spawnattr_t attr;
  const short flags = detail::init_child_spawn_attributes(attr);
  // Group 0 means a new group whose id is the child's pid, so kill(-pid) reaches the child and
  // those descendants that stay in its group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, flags | POSIX_SPAWN_SETPGROUP);

  auto argv = detail::exec_strings(args);
  auto envp = detail::exec_strings(env);

  pid_t pid = -1;
  int spawned = 0;
  const int tracked = detail::start_tracked_child([&] {
    spawned = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
    return spawned == 0 ? pid : -1;
  });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error rather than setting errno. A refused start never ran the
  // callback, so `spawned` is still 0, which tells the two failures apart.
  if (tracked < 0 && spawned == 0) return fail("the application is shutting down");
  if (spawned != 0) return fail(std::strerror(spawned));
  // Only our ends stop blocking; the child's are separate open files and behave as programs
  // expect.
  for (FileDescriptor* fd : {&in_write, &out_read, &err_read})
    ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  // Handed to the caller.
  StartedProcess started{pid, in_write.release(), out_read.release(), err_read.release()};
  return started;
}

// One loop serves the pipes, the deadline and the child's end together, since writing all the
// input before reading could block both sides on full pipes.
std::expected<ProcessResult, SystemFailure> run_process(const ProcessRequest& request) {
  auto started = start_process(request.argv, request.env, request.cwd);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = started->pid;
  FileDescriptor in_write(started->stdin_fd), out_read(started->stdout_fd), err_read(started->stderr_fd);

  ProcessResult result;
  std::size_t written = 0;
  // With nothing to send, a child that reads its input sees the end at once.
  if (request.stdin_data.empty()) in_write.reset();

  const auto start = Clock::now();
  auto deadline = start + request.timeout;
  bool exited = false;
  bool term_sent = false;
  bool kill_sent = false;
  std::optional<Clock::time_point> drain_until;
  int status = 0;
  char buffer[65536];

  while (true) {
    if (!exited) {
      if (reap_process(pid, status, false)) {
        exited = true;
        // A descendant may hold the output pipes open long after the child is gone; this bounds
        // the wait for it.
        drain_until = Clock::now() + drain_grace;
      }
    }
    const bool pipes_open = out_read.valid() || err_read.valid();
    if (exited && (!pipes_open || Clock::now() >= *drain_until)) break;

    // With a timeout of 5 s, SIGTERM goes out at 5 s and SIGKILL at 7 s. Only an unreaped child
    // gets here, so its group id cannot have passed to others.
    if (!exited && Clock::now() >= deadline) {
      if (!term_sent) {
        result.timed_out = true;
        ::kill(-pid, SIGTERM);
        term_sent = true;
        deadline = Clock::now() + kill_grace;
      } else if (!kill_sent) {
        ::kill(-pid, SIGKILL);
        kill_sent = true;
        deadline = Clock::now() + std::chrono::hours(1);
      }
    }

    pollfd fds[3];
    nfds_t count = 0;
    // Closed pipes are left out of the poll, so owners[i] tells which one fds[i] stands for.
    FileDescriptor* owners[3];
    if (in_write.valid()) {
      fds[count] = {in_write.get(), POLLOUT, 0};
      owners[count++] = &in_write;
    }
    if (out_read.valid()) {
      fds[count] = {out_read.get(), POLLIN, 0};
      owners[count++] = &out_read;
    }
    if (err_read.valid()) {
      fds[count] = {err_read.get(), POLLIN, 0};
      owners[count++] = &err_read;
    }
    const int wait_ms = exited ? millis_until(*drain_until) : (kill_sent ? 50 : millis_until(deadline));
    // The child closed its output but still runs: short sleeps until its end shows.
    if (count == 0) {
      ::poll(nullptr, 0, wait_ms > 10 ? 10 : wait_ms);
      continue;
    }
    const int ready = ::poll(fds, count, wait_ms > 0 ? wait_ms : 1);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      FileDescriptor& owner = *owners[i];
      if (&owner == &in_write) {
        // The reader is gone: the rest of the input is dropped, and this is no failure of the run.
        if (fds[i].revents & (POLLERR | POLLHUP)) {
          owner.reset();
          continue;
        }
        // A pipe may take only part, so `written` marks where the next write goes on.
        const auto n = ::write(owner.get(), request.stdin_data.data() + written, request.stdin_data.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == request.stdin_data.size()) owner.reset();
        continue;
      }
      const auto n = ::read(owner.get(), buffer, sizeof buffer);
      if (n > 0) {
        // Output given to the callback is not kept in the result. Pieces end wherever a read
        // ended, perhaps inside a line, and the view is good only during the call, as the buffer
        // is reused.
        if (&owner == &out_read && request.on_stdout) {
          request.on_stdout(std::string_view(buffer, static_cast<std::size_t>(n)));
          continue;
        }
        (&owner == &out_read ? result.stdout_text : result.stderr_text).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        owner.reset();
      }
    }
  }

  // Reached only when poll itself failed; the kill comes first so that the blocking reap can end.
  if (!exited) {
    ::kill(-pid, SIGKILL);
    reap_process(pid, status, true);
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

// WNOWAIT leaves the child to be reaped by its owner. With WNOHANG a running child leaves si_pid
// at 0; a child already reaped (ECHILD) counts as ended.
bool child_has_ended(int pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

// Waits without reaping, so the exit status is still there for reap_process.
bool wait_for_child_end(int pid, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
#ifdef SYS_pidfd_open
  const int opened = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (opened < 0 && errno == ESRCH) return true;
  if (opened >= 0) {
    // Readable once the process has ended, reaped or not; it keeps naming that process whoever reaps it.
    const FileDescriptor fd(opened);
    while (true) {
      // Rounded up, so 0.3 ms left waits 1 ms instead of spinning on 0. The clamp fits the value
      // to poll's int; a longer wait just goes round again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd ended{fd.get(), POLLIN, 0};
      const int ready = ::poll(&ended, 1, static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30)));
      if (ready > 0) return true;
      if (ready == 0 && left <= 0) return child_has_ended(pid);
      if (ready < 0 && errno != EINTR) break;
    }
  }
#endif
  // No pidfds here (an old kernel, a sandbox that refuses them).
  while (!child_has_ended(pid)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Returns the wait status, or 0 when someone else reaped the child. The caller's mutex is let go
// during the grace, so others may reap meanwhile; `reaped` is therefore checked again before the
// SIGKILL, and set before the mutex is released, so that no one who checks it signals an id given
// up.
int end_process_group(int pid, const ProcessEnd& how) {
  std::unique_lock<std::mutex> held;
  if (how.child_mutex != nullptr) held = std::unique_lock(*how.child_mutex);
  const auto reaped_elsewhere = [&] { return how.reaped != nullptr && *how.reaped; };
  if (reaped_elsewhere()) return 0;
  if (how.terminate && !child_has_ended(pid)) ::kill(-pid, SIGTERM);
  if (held) held.unlock();
  (void)wait_for_child_end(pid, how.grace);
  if (how.child_mutex != nullptr) held.lock();
  if (reaped_elsewhere()) return 0;
  // The child, or what it left in its group; its id stays its own until the reap.
  ::kill(-pid, SIGKILL);
  int status = 0;
  reap_process(pid, status, true);
  if (how.reaped != nullptr) *how.reaped = true;
  return status;
}

// First waits without reaping, then forgets the group, then reaps. False only when `block` is off
// and the child still runs.
bool reap_process(int pid, int& status, bool block) {
  auto& registry = children();
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0) {
    if (errno == EINTR) continue;
    // No such child to wait for: its status is unknown and reported as 0, and its entries go.
    std::lock_guard lock(registry.mutex);
    registry.live.erase(pid);
    registry.owned.erase(pid);
    status = 0;
    return true;
  }
  if (info.si_pid == 0) return false;
  // Forgotten before it is reaped: once reaped, its id may belong to someone else.
  {
    std::lock_guard lock(registry.mutex);
    registry.live.erase(pid);
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Owned until its status is collected, so reap_if_unowned cannot take that status first.
  std::lock_guard lock(registry.mutex);
  registry.owned.erase(pid);
  return true;
}

void end_all_processes(std::chrono::milliseconds grace) {
  auto& registry = children();
  {
    std::lock_guard lock(registry.mutex);
    // Set under the lock that lists new children, so none can start between this and the signals
    // and be missed.
    registry.shutting_down = true;
    for (const pid_t pid : registry.live) ::kill(-pid, SIGTERM);
  }
  // Groups already dealt with: a pid stays in `live` until its owner reaps it, and must not be
  // signalled on each pass.
  std::set<pid_t> ended;
  const auto deadline = Clock::now() + grace;
  while (true) {
    {
      // While this is held no listed pid can be reaped through reap_process, which needs the lock
      // first; it is released before the sleep so that owners can get on.
      std::lock_guard lock(registry.mutex);
      bool left = false;
      for (const pid_t pid : registry.live) {
        if (ended.contains(pid)) continue;
        if (child_has_ended(pid)) {
          ::kill(-pid, SIGKILL);  // what the leader left behind in its group
          ended.insert(pid);
        } else if (Clock::now() >= deadline) {
          ::kill(-pid, SIGKILL);
          ended.insert(pid);
        } else {
          left = true;
        }
      }
      if (!left) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Zero and negative pids would address whole groups in kill. EPERM means the process exists under
// another user. A start time tells a reused id: recorded 5000 and now 9000 is another process.
// When the current one cannot be read, the process counts as alive.
bool process_is_alive(int pid, std::optional<std::uint64_t> start_time) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  if (!start_time) return true;
  const auto now = process_start_time(pid);
  return !now || *now == *start_time;
}

}  // namespace tessellar::platform
