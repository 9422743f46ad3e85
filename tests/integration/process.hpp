/*
 * Starts a program under test and lets a test follow it through its pipes. The constructor forks
 * and executes it, and pump() then moves whatever has arrived on either pipe into two growing
 * strings. Both wait_for_line() and wait() run on pump(), so output is collected only while one of
 * them is being called. The destructor kills and reaps a child that wait() has not yet reaped.
 */
#pragma once
// Runs the real binary as a child process in a process group of its own, with its output on pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/child_env.hpp"

extern char** environ;

namespace tessellar::testing {

using EnvChanges = std::map<std::string, std::optional<std::string>>;  // nullopt removes the variable

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& args, const EnvChanges& env = {},
               const std::optional<std::filesystem::path>& cwd = std::nullopt) {
    // The strings, both pointer arrays and the directory are prepared before the fork, because in
    // a multithreaded process the child may only make async-signal-safe calls until it executes,
    // which rules out allocating. The arrays point into args and env_text, so those must stay
    // alive and unchanged until then.
    std::vector<std::string> env_text = child_environment(env);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = cwd ? cwd->string() : std::string();

    int out[2];
    int err[2];
    // Close-on-exec keeps these descriptors out of other programs the test starts; a stray copy of
    // a write end would hold back end of file. The copies dup2 makes on 1 and 2 lack the flag and
    // survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    // Child and parent both call setpgid, so the group exists whichever of them runs first. A
    // failed chdir or execve shows up as exit status 127.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    // The negative pid addresses the whole group, so helpers the child left in it die too. Once
    // wait() has stored a status, this step is skipped.
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // The first line of standard output that contains `needle`, waiting up to the timeout.
  std::optional<std::string> wait_for_line(std::string_view needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t start = 0;
      // Every pass rescans from the start, so a line that arrived during an earlier call is still
      // found. Only finished lines count: with "a\nready" collected, "ready" matches once its
      // newline comes.
      for (std::size_t end; (end = out_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(out_.data() + start, end - start);
        if (line.find(needle) != std::string_view::npos) return std::string(line);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(left)) return std::nullopt;
    }
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status (or 128 + signal), reading the output to its end; nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Output is drained before the exit is checked, since a child blocked on a full pipe would
    // never exit. A descendant holding a pipe open therefore keeps this loop going until the
    // deadline.
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pump(left);
    }
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // Death by SIGKILL (9) is reported as 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      ::usleep(2000);
    }
  }

  // Whether any process is left in the child's process group.
  bool group_has_members() const { return ::kill(-pid_, 0) == 0 || errno != ESRCH; }

 private:
  // Reads what is available on either pipe; false when both are closed.
  bool pump(std::chrono::milliseconds timeout) {
    // poll ignores a negative descriptor and leaves its revents at 0, so a closed pipe can stay in
    // the array.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
    // A timeout returns true, leaving the caller to check its own deadline; a poll error returns
    // false.
    if (ready <= 0) return ready == 0;
    drain(out_fd_, fds[0].revents, out_);
    drain(err_fd_, fds[1].revents, err_);
    return true;
  }
  static void drain(int& fd, short revents, std::string& into) {
    // A hang-up also sets revents, so remaining data is read over several calls until read returns
    // 0 and the pipe is closed.
    if (fd < 0 || revents == 0) return;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

}  // namespace tessellar::testing
