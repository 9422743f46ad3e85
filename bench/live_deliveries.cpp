// Live deliveries against a scripted RPC stand-in: 20 live sessions, 1,000 prompts in all. Prints the application's
// own RSS after 100 and after 1,000 deliveries, and the median delivery overhead (delivery start to the prompt line
// read by the stand-in) against a bare pipe write of the same line to a child process, measured in the same run.
// The stand-in is this program itself, started as the Pi executable (it recognises Pi's "--mode rpc").
// Usage: bench_live_deliveries
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/session_tracking.hpp"
#include "live/session_runtime.hpp"
#include "skills/runtime_skills.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int session_count = 20;
constexpr int delivery_count = 1000;

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void emit(const json& event) {
  const std::string line = event.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The stand-in: answers every command, ends each prompt's run at once, and notes when each prompt line arrived.
int stand_in(const fs::path& received_log) {
  std::ofstream log(received_log, std::ios::app);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto arrived = monotonic_ns();
    const auto request = json::parse(line, nullptr, false);
    if (!request.is_object()) continue;
    const std::string type = request.value("type", "");
    if (type == "prompt") log << arrived << '\n' << std::flush;
    emit({{"type", "response"},
          {"id", request.value("id", "")},
          {"command", type},
          {"success", true},
          {"data", {{"isStreaming", false}}}});
    if (type == "prompt") {
      emit({{"type", "agent_start"}});
      emit({{"type", "turn_end"}, {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "ok"}}})}}}});
      emit({{"type", "agent_end"}, {"messages", json::array()}});
    }
  }
  return 0;
}

// A member of /proc/self/status ("VmRSS:" in KiB, "Threads:").
long status_value(const std::string& wanted) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == wanted) {
      long value = 0;
      status >> value;
      return value;
    }
    std::string rest;
    std::getline(status, rest);
  }
  return -1;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The same line written to a pipe that a child process reads, timed from before the write to the child's read.
std::vector<double> bare_pipe_overheads(const std::string& line, int count) {
  int to_child[2];
  int times[2];
  if (pipe(to_child) != 0 || pipe(times) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(to_child[1]);
    close(times[0]);
    FILE* in = fdopen(to_child[0], "r");
    char* buffer = nullptr;
    size_t size = 0;
    while (getline(&buffer, &size, in) > 0) {
      const auto arrived = monotonic_ns();
      if (write(times[1], &arrived, sizeof arrived) != sizeof arrived) _exit(1);
    }
    _exit(0);
  }
  close(to_child[0]);
  close(times[1]);
  std::vector<double> overheads;
  for (int i = 0; i < count; ++i) {
    const auto start = monotonic_ns();
    if (write(to_child[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    std::int64_t arrived = 0;
    if (read(times[0], &arrived, sizeof arrived) != sizeof arrived) break;
    overheads.push_back(static_cast<double>(arrived - start) / 1000.0);
  }
  close(to_child[1]);
  close(times[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return overheads;
}

std::vector<std::int64_t> read_times(const fs::path& path) {
  std::vector<std::int64_t> times;
  std::ifstream in(path);
  std::int64_t value = 0;
  while (in >> value) times.push_back(value);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mode" && std::string(argv[i + 1]) == "rpc") {
      for (int j = 1; j + 1 < argc; ++j) {
        if (std::string(argv[j]) == "--session") return stand_in(std::string(argv[j + 1]) + ".received");
      }
      return 1;
    }
  }

  std::random_device random;
  const fs::path base = fs::temp_directory_path() / ("tessellar-bench-live-" + std::to_string(random()));
  fs::create_directories(base / "home");
  fs::create_directories(base / "work");
  fs::create_directories(base / "sessions");
  fs::create_directories(base / "ext");
  std::ofstream(base / "ext/tool.js") << "export default function () {}\n";
  setenv("TESSELLAR_STORAGE_ROOT", (base / "root").c_str(), 1);
  setenv("HOME", (base / "home").c_str(), 1);
  setenv("SHELL", "/bin/false", 1);
  setenv("TESSELLAR_EXTENSION_PATH", (base / "ext/tool.js").c_str(), 1);
  setenv("TESSELLAR_PI_EXECUTABLE", fs::canonical("/proc/self/exe").c_str(), 1);

  // Lives as long as the process, as in the application.
  auto* state = new tessellar::core::AppState(nullptr, base / "logs");
  tessellar::core::AppHandle app(*state, nullptr);

  std::vector<std::shared_ptr<tessellar::live::SessionRuntime>> runtimes;
  for (int s = 0; s < session_count; ++s) {
    const std::string id = "bench-" + std::to_string(s);
    tessellar::skills::ManagedPiSkillLaunchPlan plan;
    plan.context_hash = "ctx";
    tessellar::live::RuntimeAuthorizationSnapshot snapshot;
    snapshot.hash = "auth";
    auto runtime = tessellar::live::SessionRuntime::spawn(
        app, {base / "work", base / "sessions", id, base / "sessions" / (id + ".jsonl")}, plan, snapshot);
    if (!runtime) {
      std::fprintf(stderr, "spawn failed: %s\n", runtime.error().c_str());
      return 1;
    }
    (void)state->sessions().session_runtimes.with([&](auto& map) { map.insert_or_assign(id, *runtime); });
    runtimes.push_back(*runtime);
  }

  const std::string message = "hello from the benchmark";
  std::vector<std::vector<std::int64_t>> started(session_count);
  long rss_after_100 = -1;
  long threads_after_100 = -1;
  int delivered = 0;
  for (int round = 0; delivered < delivery_count; ++round) {
    for (int s = 0; s < session_count && delivered < delivery_count; ++s) {
      auto& runtime = runtimes[s];
      const std::string run = "run-" + std::to_string(round);
      if (auto begun = state->sessions().begin_session_run(runtime->session_id(), run); !begun) {
        std::fprintf(stderr, "begin failed: %s\n", begun.error().c_str());
        return 1;
      }
      started[s].push_back(monotonic_ns());
      if (auto sent = runtime->start_delivery_with_hint(run, "prompt", message, false, std::nullopt); !sent) {
        std::fprintf(stderr, "delivery failed: %s\n", sent.error().c_str());
        return 1;
      }
      ++delivered;
      // One delivery at a time, as the bare pipe is timed: the figure is the runtime's path, not the scheduler's.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (runtime->current_run_id() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (runtime->current_run_id()) {
        std::fprintf(stderr, "run of %s did not end\n", runtime->session_id().c_str());
        return 1;
      }
    }
    if (rss_after_100 < 0 && delivered >= 100) {
      rss_after_100 = status_value("VmRSS:");
      threads_after_100 = status_value("Threads:");
    }
  }
  const long rss_after_1000 = status_value("VmRSS:");
  const long threads_after_1000 = status_value("Threads:");

  std::vector<double> overheads;
  for (int s = 0; s < session_count; ++s) {
    const auto received = read_times(base / "sessions" / ("bench-" + std::to_string(s) + ".jsonl.received"));
    for (std::size_t i = 0; i < std::min(received.size(), started[s].size()); ++i) {
      overheads.push_back(static_cast<double>(received[i] - started[s][i]) / 1000.0);
    }
  }
  const std::string line =
      tessellar::live::SessionRuntime::build_delivery_command(tessellar::live::fresh_uuid(), "prompt", message,
                                                              std::nullopt)
          .get()
          .dump() +
      "\n";
  const auto bare = bare_pipe_overheads(line, delivery_count);

  (void)state->sessions().shutdown_all_session_runtimes();
  runtimes.clear();

  const double live_median = median(overheads);
  const double bare_median = median(bare);
  std::printf("deliveries: %d over %d sessions (%zu timed)\n", delivered, session_count, overheads.size());
  // Watchdog threads sleep out their delays; their stacks count in the RSS while they live.
  std::printf("rss after 100 deliveries: %ld KiB (%ld threads)\n", rss_after_100, threads_after_100);
  std::printf("rss after 1000 deliveries: %ld KiB (%ld threads)\n", rss_after_1000, threads_after_1000);
  std::printf("rss growth: %.2f%%\n",
              rss_after_100 > 0 ? 100.0 * static_cast<double>(rss_after_1000 - rss_after_100) / rss_after_100 : 0.0);
  std::printf("median delivery overhead: %.1f us\n", live_median);
  std::printf("median bare pipe write: %.1f us\n", bare_median);
  std::printf("ratio delivery/bare: %.1f\n", bare_median > 0 ? live_median / bare_median : 0.0);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
