/*
 * Starts a program on a new pseudo-terminal and tells the caller whether its exec worked, not
 * merely whether the fork did. The parent prepares strings and descriptors, forks, then blocks on
 * a pipe until the child either reports an errno or closes the pipe by a successful exec. Two
 * small functions set and read a terminal's size through ioctl.
 */
#include "platform/pty.hpp"
#include "platform/result.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/spawn_attributes.hpp"

namespace tessellar::platform {
namespace {

// Only async-signal-safe calls from here on: the parent may have other threads.
// `lifted` and `report_fd` lie above every descriptor the child is given, so no copy lands on one not yet copied.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, const char* cwd,
                             const std::vector<int>& lifted, int report_fd) {
  // The signal mask and ignored signals survive an exec, so both are reset here; otherwise the
  // program would inherit whatever this process blocks or ignores.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::signal(sig, SIG_DFL);
  int code = 0;
  const int first_free = 3 + static_cast<int>(lifted.size());
  // dup2 clears close-on-exec on the copy, which is what lets targets 3, 4, ... stay open in the
  // program.
  for (std::size_t i = 0; i < lifted.size() && code == 0; ++i)
    if (::dup2(lifted[i], 3 + static_cast<int>(i)) < 0) code = errno;
  // Comes before the exec, so a relative program path is resolved against `cwd`.
  if (code == 0 && ::chdir(cwd) != 0) code = errno;
  // Closes everything but the standard streams, the passed descriptors and the report pipe. With
  // two passed and the pipe at 66, first_free is 5: 5 to 65 go, then 67 and up.
  if (code == 0) {
    if (report_fd > first_free)
      ::close_range(static_cast<unsigned>(first_free), static_cast<unsigned>(report_fd) - 1, 0);
    ::close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
    ::execve(program, argv, envp);
    code = errno;
  }
  [[maybe_unused]] auto written = ::write(report_fd, &code, sizeof code);
  ::_exit(127);
}

}  // namespace

std::expected<PtyChild, PtyStartError> start_pty_process(const std::vector<std::string>& args,
                                                         const std::vector<std::string>& env,
                                                         const std::filesystem::path& cwd, std::uint16_t rows,
                                                         std::uint16_t cols, const std::vector<int>& passed) {
  using Stage = PtyStartError::Stage;
  if (args.empty()) return std::unexpected(PtyStartError{Stage::spawn, "no program given"});
  // Built before the fork because the child must not allocate memory.
  auto argv = detail::exec_strings(args);
  auto envp = detail::exec_strings(env);
  const std::string dir = cwd.string();

  // The child reports a failed exec through this pipe; a successful exec closes it. Its end and the passed
  // descriptors are copied above every target first.
  constexpr int lifted_floor = 64;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(PtyStartError{Stage::create, std::strerror(errno)});
  // Takes the error by value, since the closes may overwrite errno.
  const auto fail_early = [&](int error) {
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(PtyStartError{Stage::create, std::strerror(error)});
  };
  std::vector<FileDescriptor> lifted_fds;
  std::vector<int> lifted;
  for (const int fd : passed) {
    lifted_fds.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, lifted_floor));
    if (!lifted_fds.back().valid()) return fail_early(errno);
    lifted.push_back(lifted_fds.back().get());
  }
  if (const int high = ::fcntl(report[1], F_DUPFD_CLOEXEC, lifted_floor); high >= 0) {
    ::close(report[1]);
    report[1] = high;
  } else {
    return fail_early(errno);
  }
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  int master = -1;
  const int pid = detail::start_tracked_child([&] {
    const int forked = ::forkpty(&master, nullptr, nullptr, &size);
    if (forked == 0) {
      ::close(report[0]);
      exec_child(argv[0], argv.data(), envp.data(), dir.c_str(), lifted, report[1]);
    }
    return forked;
  });
  // Saved before the close below can change errno.
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    if (fork_error == ECANCELED)
      return std::unexpected(PtyStartError{Stage::spawn, "the application is shutting down"});
    return std::unexpected(PtyStartError{Stage::create, std::strerror(fork_error)});
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  int code = 0;
  ssize_t got;
  // Ends only once no write end is left open, hence the parent's own close above. Zero bytes mean
  // the exec succeeded; a full int is the child's errno.
  while ((got = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    // The failed child has exited or is about to, so it is collected here and the caller gets no
    // pid to wait for.
    reap_process(pid, status, true);
    ::close(master);
    return std::unexpected(PtyStartError{Stage::spawn, std::strerror(code)});
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  return PtyChild{pid, master};
}

platform::TextResult<void> set_pty_size(int master_fd, std::uint16_t rows, std::uint16_t cols) {
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  // When the size changes, the kernel sends SIGWINCH to the terminal's foreground process group.
  if (::ioctl(master_fd, TIOCSWINSZ, &size) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> pty_size(int fd) {
  struct winsize size {};
  // Also fails when `fd` is not a terminal, which gives nullopt.
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return std::nullopt;
  return std::pair<std::uint16_t, std::uint16_t>{size.ws_row, size.ws_col};
}

}  // namespace tessellar::platform
