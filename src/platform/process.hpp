#pragma once
// Running a child process to its end: explicit argv and environment (never a shell), its own process group, no
// inherited descriptors beyond the three pipes, a time limit after which the group gets SIGTERM and then SIGKILL,
// and always reaped.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_failure.hpp"

namespace tessellar::platform {

struct ProcessRequest {
  // argv[0] without '/' is looked up on PATH: the request env's PATH when env is given, else this process's.
  std::vector<std::string> argv{};
  // "KEY=VALUE" entries; none inherits this process's environment.
  std::optional<std::vector<std::string>> env{};
  std::optional<std::filesystem::path> cwd{};
  // Written to the child's stdin, which is then closed. Secrets travel here, never in argv.
  std::string stdin_data{};
  std::chrono::milliseconds timeout{30000};
  // When set, the child's standard output goes here as it is read, in pieces, and not into stdout_text: an output of
  // tens of megabytes is taken apart as it comes rather than held whole.
  std::function<void(std::string_view)> on_stdout{};
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int term_signal = 0;
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
};

// An error only when the process could not be started: "Unable to start {argv0}: {reason}".
std::expected<ProcessResult, SystemFailure> run_process(const ProcessRequest& request);

// A child started in its own process group with the three standard streams on non-blocking pipes whose other ends
// this process holds; the caller closes the descriptors and reaps the child. Failures read like run_process's.
// `passed` descriptors reach the child as 3, 4, ... in their order (the caller keeps and closes its own).
struct StartedProcess {
  int pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};
std::expected<StartedProcess, SystemFailure> start_process(const std::vector<std::string>& argv,
                                                           const std::optional<std::vector<std::string>>& env,
                                                           const std::optional<std::filesystem::path>& cwd,
                                                           const std::vector<int>& passed = {});

// Reaps a child that start_process started, once it has ended (waiting for that when `block`): true with its wait
// status, or true with status 0 when there is no such child to wait for. Callers reap only through here, so that
// end_all_processes never signals a group whose id the system may have handed out again.
bool reap_process(int pid, int& status, bool block);

// Whether a child that start_process started has ended (it is left to be reaped), or there is no such child.
bool child_has_ended(int pid);

// Waits up to `timeout` for a child that start_process started to end, leaving it to be reaped: true once it has
// ended or there is no such child. Sleeps on a pidfd where the system has them, else looks every few milliseconds.
bool wait_for_child_end(int pid, std::chrono::milliseconds timeout);

// How end_process_group ends a child.
struct ProcessEnd {
  // How long the child has to end before its group gets SIGKILL.
  std::chrono::milliseconds grace{0};
  // SIGTERM to the group first; off for a child that is to end by itself within the grace.
  bool terminate = true;
  // The caller's lock over the child and its record that the child is reaped, when others signal the child too
  // (only while it is not reaped, so that a pid handed out again is never hit): held for each signal and the reap,
  // never while waiting, and a child someone else has reaped is left alone.
  std::mutex* child_mutex = nullptr;
  bool* reaped = nullptr;
};
// Ends a child that start_process started and its process group: SIGTERM (see ProcessEnd), SIGKILL to the group once
// the child has ended or the grace has passed (what the child left in its group goes with it), and the reap. Its
// wait status; 0 when someone else reaped it.
int end_process_group(int pid, const ProcessEnd& how);

// For shutdown: every child group started here and not yet reaped gets SIGTERM, and SIGKILL once the grace period
// has passed (at once for a group whose leader has already ended). Starts after this are refused.
void end_all_processes(std::chrono::milliseconds grace);

// When the process began (clock ticks since boot, from /proc); none when there is no such process. Together with
// the pid it names one process: a pid handed out again has another start time.
std::optional<std::uint64_t> process_start_time(int pid);
// Whether the process exists (signal 0 reaches it or is refused) and, when a start time is given, is that one.
bool process_is_alive(int pid, std::optional<std::uint64_t> start_time);

// The heap as a long-running server wants it: freed small blocks are merged at once rather than held in glibc's fast
// bins, whose merge a later large request pays all at once (tens of ms after a large board list). Per-thread caches
// still serve the small blocks a thread frees and takes again.
void use_long_running_heap();

// This process's environment as "KEY=VALUE" entries.
std::vector<std::string> current_environment();

// The file that argv[0] names, looked up on `path_value` when it has no '/'; none when nothing executable is found.
std::optional<std::filesystem::path> find_executable(const std::string& name, const std::string& path_value);

}  // namespace tessellar::platform
