/*
 * Starts real shell children to pin down how a command is run to its end and how a process group
 * is brought down. The first tests hand run_process a whole command and look at its result or its
 * error. The later ones get a bare pid from start_child and drive the steps by hand: waiting for
 * the end, reaping, ending the group. Waiting and reaping are separate there, so a child stays a
 * zombie with its status readable until something reaps it. Only after that does its pid count as
 * having no child.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessellar::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, ReportsOutputsExitCodeAndStdin) {
  // cat copies its input until end of file, so the script reaches exit 3 only if the write end of
  // stdin is closed after the data.
  auto r = run_process({.argv = {"sh", "-c", "cat; echo err >&2; exit 3"}, .stdin_data = "secret value\n"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "secret value\n");
  EXPECT_EQ(r->stderr_text, "err\n");
  EXPECT_FALSE(r->timed_out);
}

TEST(RunProcess, UsesTheGivenEnvironmentWorkingDirectoryAndItsPath) {
  const auto dir = std::filesystem::temp_directory_path() / ("tessellar-process-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "bin");
  {
    // The inner scope closes the stream before the script is run: its text is flushed, and Linux
    // refuses to execute a file still open for writing.
    std::ofstream tool(dir / "bin" / "stand-in");
    tool << "#!/bin/sh\necho \"$GREETING from $(pwd)\"\n";
  }
  std::filesystem::permissions(dir / "bin" / "stand-in", std::filesystem::perms::owner_all);
  auto r = run_process(
      {.argv = {"stand-in"},
       .env = std::vector<std::string>{"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin", "GREETING=hello"},
       .cwd = dir});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stdout_text, "hello from " + dir.string() + "\n");
  std::filesystem::remove_all(dir);
}

TEST(RunProcess, EndsTheGroupAtTheTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  // The second sleep is a background job in the same group. Waiting for either one would take 30
  // s, so the 10 s bound below shows that the 200 ms limit cut both short.
  auto r = run_process({.argv = {"sh", "-c", "sleep 30 & sleep 30"}, .timeout = 200ms});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunProcess, ACommandThatIsNotFoundIsAnError) {
  auto r = run_process({.argv = {"tessellar-no-such-tool"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what, "Unable to start tessellar-no-such-tool");
  EXPECT_EQ(r.error().cause, "No such file or directory");
  EXPECT_EQ(r.error().text(), "Unable to start tessellar-no-such-tool: No such file or directory");
  EXPECT_FALSE(run_process({.argv = {}}));
}

TEST(RunProcess, AChildThatIgnoresItsInputDoesNotHang) {
  // 1 << 20 is 1048576 bytes, more than a pipe holds by default on Linux, so the write cannot
  // finish before the child exits without reading.
  auto r = run_process({.argv = {"true"}, .stdin_data = std::string(1 << 20, 'x')});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 0);
}

// A started child whose standard streams are closed here once it has said it is ready (its traps are set): these
// tests look only at how it ends.
int start_child(const std::string& script) {
  auto started = start_process({"sh", "-c", script}, std::nullopt, std::nullopt);
  EXPECT_TRUE(started) << started.error().text();
  // Callers must check for -1 before using the pid: kill() and waitpid() take -1 to mean many
  // processes, not none.
  if (!started) return -1;
  pollfd ready{started->stdout_fd, POLLIN, 0};
  ::poll(&ready, 1, 10000);
  for (int fd : {started->stdin_fd, started->stdout_fd, started->stderr_fd}) ::close(fd);
  return started->pid;
}

TEST(EndProcessGroup, WaitsForTheEndWithoutReapingIt) {
  const int pid = start_child("echo ready; read never");  // ends once its input is gone: at once
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_for_child_end(pid, 10s));
  EXPECT_TRUE(child_has_ended(pid));
  int status = -1;
  ASSERT_TRUE(reap_process(pid, status, false));
  EXPECT_TRUE(WIFEXITED(status));
  // Reaped: there is no such child any more.
  EXPECT_TRUE(wait_for_child_end(pid, 0ms));

  const int running = start_child("echo ready; sleep 30");
  ASSERT_GT(running, 0);
  EXPECT_FALSE(wait_for_child_end(running, 50ms));
  EXPECT_FALSE(child_has_ended(running));
  (void)end_process_group(running, {});
}

TEST(EndProcessGroup, EndsTheChildAsAskedAndKeepsItsStatus) {
  struct Case {
    std::string script;
    ProcessEnd how;
    int exit_code;  // -1: ended by `signal`
    int signal;
  };
  // In the second case the ignored SIGTERM is inherited by sleep as well, so only SIGKILL ends the
  // group. In the third, 0.1 s fits well within the 10 s grace, so the exit status 7 survives.
  const Case cases[] = {
      {"echo ready; sleep 30", {.grace = 10s}, -1, SIGTERM},
      // A child that will not take SIGTERM gets SIGKILL once the grace has passed.
      {"trap '' TERM; echo ready; sleep 30", {.grace = 100ms}, -1, SIGKILL},
      // Left to end by itself: no SIGTERM, and its own status.
      {"echo ready; sleep 0.1; exit 7", {.grace = 10s, .terminate = false}, 7, 0},
      {"echo ready; sleep 30", {.terminate = false}, -1, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const int pid = start_child(c.script);
    ASSERT_GT(pid, 0);
    const int status = end_process_group(pid, c.how);
    if (c.exit_code >= 0) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.signal);
    }
    EXPECT_TRUE(child_has_ended(pid));  // reaped: no such child
  }
}

TEST(EndProcessGroup, WhatTheChildLeftInItsGroupEndsWithIt) {
  const auto dir = std::filesystem::temp_directory_path() / ("tessellar-group-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto left = dir / "left";
  const int pid = start_child("echo ready; sleep 30 & echo $! > '" + left.string() + "'; exit 0");
  ASSERT_GT(pid, 0);
  // The shell writes the pid file after saying it is ready, so the file is complete only once this
  // call has waited for the shell's end.
  const int status = end_process_group(pid, {.grace = 10s, .terminate = false});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int sleeper = 0;
  std::ifstream(left) >> sleeper;
  ASSERT_GT(sleeper, 0);
  // Handed to init once the child ended; gone (or a zombie for a moment) after SIGKILL.
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The name in parentheses may itself hold spaces or brackets, so the last ')' is the anchor.
    // In "123 (sleep) Z" it is at 10 and the state letter at 12.
    const auto close = text.rfind(')');
    return !stat || close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
  };
  while (!gone() && std::chrono::steady_clock::now() < until) ::usleep(10000);
  EXPECT_TRUE(gone());
  std::filesystem::remove_all(dir);
}

TEST(EndProcessGroup, AChildReapedUnderTheCallersLockIsLeftAlone) {
  std::mutex child_mutex;
  bool reaped = false;
  // A shell runs a trap at once when a signal interrupts wait, but puts it off while a foreground
  // command runs. With sleep in the foreground, the trap would come after the 10 s grace.
  const int pid = start_child("trap 'exit 3' TERM; echo ready; sleep 30 & wait");
  ASSERT_GT(pid, 0);
  const int status = end_process_group(pid, {.grace = 10s, .child_mutex = &child_mutex, .reaped = &reaped});
  EXPECT_TRUE(reaped);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  // A second ender finds it reaped: nothing is signalled, nothing waited for.
  EXPECT_EQ(end_process_group(pid, {.grace = 10s, .child_mutex = &child_mutex, .reaped = &reaped}), 0);
}

}  // namespace
}  // namespace tessellar::platform
