// Start-up of the headless binary on an existing storage root, from spawn to its "listening" line, against the
// same binary's `--version` (spawn to exit) in the same run. Prints the medians and their ratio; the goal is a
// start-up below 5x the bare process start, since start-up does little beyond opening the database.
//
//   bench_startup [--quick] [--runs N]
//
// Exit status is 0 whatever the times are; 1 when the binary does not start or stop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "measure.hpp"
#include "spawn.hpp"

namespace bench_startup {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::Child;
using bench::spawn;

// Reads standard output until a line holds `needle`; false at its end or after 60 s.
bool read_until(int fd, std::string_view needle) {
  std::string seen;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (seen.find(needle) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

int finish(Child& child) {
  const int status = bench::reap(child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Milliseconds to the listening line, or nothing when the binary failed.
std::optional<double> headless_start(const std::string& root) {
  const auto start = Clock::now();
  Child child = spawn({TESSELLAR_BINARY, "--tessellar-home", root, "--headless"});
  const bool listening = read_until(child.out, "Tessellar listening at ");
  const auto elapsed = Clock::now() - start;
  ::kill(child.pid, SIGTERM);
  const int status = finish(child);
  if (!listening || status != 0) return std::nullopt;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

std::optional<double> version_run() {
  const auto start = Clock::now();
  Child child = spawn({TESSELLAR_BINARY, "--version"});
  const bool printed = read_until(child.out, "tessellar ");
  const int status = finish(child);
  const auto elapsed = Clock::now() - start;
  if (!printed || status != 0) return std::nullopt;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  int runs = quick ? 1 : 15;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("tessellar-bench-startup-" + std::to_string(random()));
  // The first start creates the root; the measured ones find it in place.
  if (!headless_start(root.string())) {
    std::fprintf(stderr, "the binary did not start on %s\n", root.c_str());
    return 1;
  }
  std::vector<double> starts;
  std::vector<double> versions;
  for (int i = 0; i < runs; ++i) {
    auto version = version_run();
    auto start = headless_start(root.string());
    if (!version || !start) {
      std::fprintf(stderr, "run %d failed\n", i);
      return 1;
    }
    versions.push_back(*version);
    starts.push_back(*start);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  const double start_ms = median(starts);
  const double version_ms = median(versions);
  const double ratio = start_ms / version_ms;
  std::printf("startup to listening (existing root): median %.1f ms over %d runs\n", start_ms, runs);
  std::printf("--version (process floor):            median %.1f ms over %d runs\n", version_ms, runs);
  std::printf("ratio: %.2fx (goal: below 5x) %s\n", ratio, ratio < 5.0 ? "met" : "not met");
  return 0;
}

}  // namespace bench_startup
