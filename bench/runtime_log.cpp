// The runtime log's appends from eight threads against the same lines written by eight threads to one file kept
// open with O_APPEND, measured in the same run: the log's own cost per line over the bare write.
//
// Rounds alternate which of the two goes first; the figure is the median of the rounds' ratios.
//
// Then the same eight threads log far more than the size that rewrites the file: the longest single append shows
// how long the others wait while one rewrites it.
//
//   bench_runtime_log [--quick] [lines per thread] [rounds]     default: 1000 (under the size that rewrites the
//                                                                file), 15 rounds
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/app_log.hpp"
#include "measure.hpp"

namespace bench_runtime_log {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int runtime_log_bench_threads = 8;

std::string bench_line(int thread, int i) {
  return "dispatcher tick step " + std::to_string(thread) + ":" + std::to_string(i) + " " + std::string(80, 'x');
}

template <typename Write>
double on_threads(int per_thread, Write write) {
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < runtime_log_bench_threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) write(t, i);
    });
  for (auto& w : workers) w.join();
  return bench::millis(Clock::now() - start);
}

// One round: the bare appends and the log's to files of their own, in the order given, so that rounds taken both
// ways cancel what running second gains (a warm page cache, threads already made).
double round_ratio(const fs::path& dir, int per_thread, bool log_first, double& logged, double& bare) {
  fs::create_directories(dir);
  const auto bare_run = [&] {
    const int bare_fd = ::open((dir / "bare.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (bare_fd < 0) std::exit(1);
    bare = on_threads(per_thread, [&](int t, int i) {
      const std::string text = "{\"message\":\"" + bench_line(t, i) + "\"}\n";
      if (::write(bare_fd, text.data(), text.size()) < 0) std::exit(1);
    });
    ::close(bare_fd);
  };
  const auto log_run = [&] {
    tessellar::core::AppLog log(dir / "root");
    logged = on_threads(per_thread, [&](int t, int i) { log.log("info", "bench.log", bench_line(t, i)); });
  };
  if (log_first) {
    log_run();
    bare_run();
  } else {
    bare_run();
    log_run();
  }
  return logged / bare;
}

// Appends from every thread across several rewrites: the longest and the 99.9th percentile of one append, and how
// many took over a millisecond.
void across_rewrites(const fs::path& dir, int per_thread) {
  tessellar::core::AppLog log(dir / "rewrites");
  // Lines of some 300 bytes: a rewrite keeps 5000 of them (1.5 MB), so one comes every 1,700 lines or so.
  const std::string filler(100, 'r');
  std::vector<std::vector<double>> took(runtime_log_bench_threads);
  const double total = on_threads(per_thread, [&](int t, int i) {
    const auto start = Clock::now();
    log.log("info", "bench.log", bench_line(t, i) + filler);
    took[t].push_back(bench::millis(Clock::now() - start));
  });
  std::vector<double> all;
  for (auto& one : took) all.insert(all.end(), one.begin(), one.end());
  std::sort(all.begin(), all.end());
  const auto over_1ms = std::count_if(all.begin(), all.end(), [](double ms) { return ms > 1.0; });
  std::printf(
      "across rewrites, %zu lines from %d threads: %.1f ms; one append longest %.2f ms, 99.9th percentile "
      "%.2f ms, %td over 1 ms\n",
      all.size(), runtime_log_bench_threads, total, all.back(), all[all.size() * 999 / 1000], over_1ms);
}

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : quick ? 50 : 1000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : quick ? 2 : 15;
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("tessellar-bench-log-" + std::to_string(random()));
  std::vector<double> ratios, logged_ms, bare_ms;
  for (int r = 0; r < rounds; ++r) {
    double logged = 0, bare = 0;
    // A fresh file each round, so that no round's lines reach the size that rewrites it.
    ratios.push_back(round_ratio(dir / std::to_string(r), per_thread, r % 2 == 1, logged, bare));
    logged_ms.push_back(logged);
    bare_ms.push_back(bare);
  }
  // Half a dozen rewrites in a full run.
  across_rewrites(dir, quick ? 200 : 2000);
  std::error_code ec;
  fs::remove_all(dir, ec);

  const int lines = per_thread * runtime_log_bench_threads;
  std::printf("runtime log, %d lines from %d threads, median of %d rounds: %.1f ms, bare appends %.1f ms\n", lines,
              runtime_log_bench_threads, rounds, bench::median(logged_ms), bench::median(bare_ms));
  std::printf("ratio %.2fx, median of the rounds' ratios (goal <= 1.3x on a busy machine)\n", bench::median(ratios));
  return 0;
}

}  // namespace bench_runtime_log
