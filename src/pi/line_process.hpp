#pragma once
// A child process spoken to over its standard input and output while it runs: requests are written and standard
// input stays open while the output is read line by line, until the reader has what it needs, the child ends, or
// the time limit passes. The child runs in its own process group with explicit argv and environment and no other
// inherited descriptors; it is always ended (SIGTERM to the group, then SIGKILL) and reaped.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace tessellar::pi {

struct LineExchangeRequest {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "KEY=VALUE"
  std::optional<std::filesystem::path> cwd;
  std::string stdin_data;
  // Descriptors the child gets as 3, 4, ... (platform::start_process).
  std::vector<int> passed;
  // Asked after each line the reader took: text to write next (a later request that must wait for an answer).
  std::function<std::string()> next_input;
  std::chrono::milliseconds timeout{60000};
  // Asked between reads (at least every 100 ms): true ends the exchange early, as the time limit does.
  std::function<bool()> stop_requested;
  std::size_t max_line_bytes = 64 * 1024 * 1024;
  std::size_t max_stderr_bytes = 1024 * 1024;
  // What the failures call the process ("pi RPC process": "Unable to start pi RPC process: {reason}", "Unable to
  // send command to pi RPC process: {reason}"); empty for the program's path and "Unable to send input: {reason}".
  std::string process_name;
  // The child ends by itself once its input closes, within this time, as Pi does in order (and writes what it keeps
  // at its exit then), once the reader had what it needed: no SIGTERM first, SIGKILL once the time has passed.
  // Otherwise, and for an exchange cut short: SIGTERM, and SIGKILL after a grace.
  std::optional<std::chrono::milliseconds> ends_by_itself_within;
};

struct LineExchangeResult {
  bool stopped_by_reader = false;  // the reader had what it needed
  bool timed_out = false;
  bool stopped_by_caller = false;  // stop_requested said so
  bool line_too_long = false;
  std::string stderr_text;
};

// true: stop reading; false: go on; an error ends the exchange with it.
using LineReader = std::function<core::Outcome<bool>(std::string_view line)>;

// Errors: "Unable to start {argv0}: {reason}", "Unable to send input: {reason}" (or in the words of
// `process_name`), or the reader's own error.
core::Outcome<LineExchangeResult> run_line_exchange(const LineExchangeRequest& request, const LineReader& on_line);

}  // namespace tessellar::pi
