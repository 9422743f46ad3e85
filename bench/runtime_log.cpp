// The runtime log's appends from eight threads against the same lines written by eight threads to one file kept
// open with O_APPEND, measured in the same run: the log's own cost per line over the bare write.
//
//   bench_runtime_log [--quick] [lines per thread]     default: 1000, under the size that rewrites the file
#include <fcntl.h>
#include <unistd.h>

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

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : quick ? 50 : 1000;
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("tessellar-bench-log-" + std::to_string(random()));
  fs::create_directories(dir);

  const int bare_fd = ::open((dir / "bare.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (bare_fd < 0) return 1;
  const double bare = on_threads(per_thread, [&](int t, int i) {
    const std::string text = "{\"message\":\"" + bench_line(t, i) + "\"}\n";
    if (::write(bare_fd, text.data(), text.size()) < 0) std::exit(1);
  });
  ::close(bare_fd);

  tessellar::core::AppLog log(dir / "root");
  const double logged = on_threads(per_thread, [&](int t, int i) { log.log("info", "bench.log", bench_line(t, i)); });
  std::error_code ec;
  fs::remove_all(dir, ec);

  const int lines = per_thread * runtime_log_bench_threads;
  std::printf("runtime log, %d lines from %d threads: %.1f ms, bare appends %.1f ms, ratio %.2fx (goal <= 1.5x)\n",
              lines, runtime_log_bench_threads, logged, bare, logged / bare);
  return 0;
}

}  // namespace bench_runtime_log
