// Live deliveries against a scripted RPC stand-in: 20 live sessions, 1,000 prompts in all. Prints the application's
// own RSS after 100 and after 1,000 deliveries, and the median delivery overhead (delivery start to the prompt line
// read by the stand-in) against a bare pipe write of the same line to a child process, measured in the same run.
// The stand-in is this program itself, started as the Pi executable under the benchmark's name (it recognises Pi's
// "--mode rpc").
// Then one reply of 2,000 chunks from the tests' fake model through the real packaged Pi (and, with
// BENCH_PI_BASELINE_RUNTIME naming another packaged runtime folder, an earlier Pi): the bytes of Pi's standard
// output, and the time from the delivery to the end of the run in a live runtime.
// Usage: [BENCH_PI_BASELINE_RUNTIME=<dir>] bench_live_deliveries [--quick]
// Goal: the RSS grows less than 5% from 100 to 1,000 deliveries.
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

#include "app_state.hpp"
#include "core/app_state.hpp"
#include "core/session_tracking.hpp"
#include "fake_model_server.hpp"
#include "json/tree_text.hpp"
#include "live/session_runtime.hpp"
#include "measure.hpp"
#include "pi/line_process.hpp"
#include "skills/runtime_skills.hpp"

namespace bench_live_deliveries {

namespace fs = std::filesystem;
using nlohmann::json;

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
    const auto request = tessellar::json::parse_tree_or_discarded(line);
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
      emit({{"type", "turn_end"},
            {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "ok"}}})}}}});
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

// The long reply's chunks ("long N" to the fake model), fewer in a quick run.
std::string long_reply_prompt = "long 2000";

// The bytes of Pi's standard output for the long reply, Pi alone in RPC mode.
std::size_t long_reply_stdout_bytes(const fs::path& pi, const fs::path& agent_dir, const fs::path& work) {
  tessellar::pi::LineExchangeRequest request;
  request.argv = {pi.string(), "--offline", "--mode", "rpc", "--no-session", "--no-extensions"};
  request.env = {"HOME=" + (work / "home").string(),
                 "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                 "PI_CODING_AGENT_DIR=" + agent_dir.string(),
                 "PI_OFFLINE=1",
                 "TMPDIR=" + (work / "tmp").string(),
                 "NO_PROXY=127.0.0.1,localhost,::1"};
  request.cwd = work / "work";
  request.stdin_data = json{{"id", "p"}, {"type", "prompt"}, {"message", long_reply_prompt}}.dump() + "\n";
  request.timeout = std::chrono::seconds(120);
  std::size_t bytes = 0;
  bool ended = false;
  (void)tessellar::pi::run_line_exchange(request, [&](std::string_view line) -> tessellar::core::Outcome<bool> {
    bytes += line.size() + (line.ends_with('\n') ? 0 : 1);
    // The run's end: an agent_end that no retry follows.
    ended = line.find("\"type\":\"agent_end\"") != std::string_view::npos &&
            line.find("\"willRetry\":true") == std::string_view::npos;
    return ended;
  });
  return ended ? bytes : 0;
}

// A live runtime for session `id` of the bench's folders, in the state's map; none (and a message) when it cannot
// start.
std::shared_ptr<tessellar::live::SessionRuntime> spawn_session(tessellar::core::AppState& state,
                                                               tessellar::core::AppHandle& app, const fs::path& base,
                                                               const std::string& id) {
  tessellar::skills::ManagedPiSkillLaunchPlan plan;
  plan.context_hash = "ctx";
  tessellar::live::RuntimeAuthorizationSnapshot snapshot;
  snapshot.hash = "auth";
  auto runtime = tessellar::live::SessionRuntime::spawn(
      app, {base / "work", base / "sessions", id, base / "sessions" / (id + ".jsonl"), {}}, plan, snapshot);
  if (!runtime) {
    std::fprintf(stderr, "spawn of %s failed: %s\n", id.c_str(), runtime.error().text.c_str());
    return nullptr;
  }
  (void)state.sessions().session_runtimes.with([&](auto& map) { map.insert_or_assign(id, *runtime); });
  return *runtime;
}

// Milliseconds from the delivery of the long reply's prompt to the end of its run in a live runtime on `pi`.
double long_reply_live_ms(tessellar::core::AppState& state, tessellar::core::AppHandle& app, const fs::path& base,
                          const fs::path& pi, const std::string& id) {
  setenv("TESSELLAR_PI_EXECUTABLE", pi.c_str(), 1);
  auto runtime = spawn_session(state, app, base, id);
  if (!runtime) return -1;
  if (!state.sessions().begin_session_run(id, "run-long")) return -1;
  const auto start = std::chrono::steady_clock::now();
  if (!runtime->start_delivery_with_hint("run-long", "prompt", long_reply_prompt, false, std::nullopt)) return -1;
  const auto until = start + std::chrono::seconds(120);
  // Until the run has begun in the runtime, then until it is over.
  while (!runtime->current_run_id() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  while (runtime->current_run_id() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  (void)state.sessions().shutdown_all_session_runtimes();
  return runtime->current_run_id() ? -1 : ms;
}

int run(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mode" && std::string(argv[i + 1]) == "rpc") {
      for (int j = 1; j + 1 < argc; ++j) {
        if (std::string(argv[j]) == "--session") return stand_in(std::string(argv[j + 1]) + ".received");
      }
      return 1;
    }
  }
  const bool quick = bench::quick_mode(argc, argv);
  const int session_count = quick ? 4 : 20;
  const int delivery_count = quick ? 40 : 1000;
  const int rss_first_at = delivery_count / 10;
  if (quick) long_reply_prompt = "long 50";

  std::random_device random;
  const fs::path base = fs::temp_directory_path() / ("tessellar-bench-live-" + std::to_string(random()));
  fs::create_directories(base / "home");
  fs::create_directories(base / "work");
  fs::create_directories(base / "sessions");
  fs::create_directories(base / "ext");
  std::ofstream(base / "ext/tool.js") << "export default function () {}\n";
  setenv("HOME", (base / "home").c_str(), 1);
  setenv("SHELL", "/bin/false", 1);
  setenv("TESSELLAR_EXTENSION_PATH", (base / "ext/tool.js").c_str(), 1);
  // This program under this benchmark's name, which the program of every benchmark goes by.
  fs::create_directories(base / "bin");
  const fs::path stand_in_program = base / "bin/bench_live_deliveries";
  fs::create_symlink(fs::canonical("/proc/self/exe"), stand_in_program);
  setenv("TESSELLAR_PI_EXECUTABLE", stand_in_program.c_str(), 1);
  // The stand-in loads nothing: the packaged Pi extensions are switched off.
  fs::create_directories(base / "root");
  std::ofstream(base / "root/settings.json")
      << R"({"harness":{"pi":{"enableBundledSubagents":false,"enableBundledProcesses":false}}})";

  auto& app = bench::start_app(base / "root").handle;
  auto* state = &app.state();

  std::vector<std::shared_ptr<tessellar::live::SessionRuntime>> runtimes;
  for (int s = 0; s < session_count; ++s) {
    auto runtime = spawn_session(*state, app, base, "bench-" + std::to_string(s));
    if (!runtime) return 1;
    runtimes.push_back(runtime);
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
        std::fprintf(stderr, "begin failed: %s\n", begun.error().text.c_str());
        return 1;
      }
      started[s].push_back(monotonic_ns());
      if (auto sent = runtime->start_delivery_with_hint(run, "prompt", message, false, std::nullopt); !sent) {
        std::fprintf(stderr, "delivery failed: %s\n", sent.error().text.c_str());
        return 1;
      }
      ++delivered;
      // One delivery at a time, as the bare pipe is timed: the figure is the runtime's path, not the scheduler's.
      // The run is over once the session's registration of it has ended, which the next begin needs: the runtime
      // lets go of its current run before it settles the run and ends that registration, and on a busy machine the
      // session's next begin came in between.
      const auto running = [&] {
        return state->sessions().is_session_running(runtime->session_id()).value_or(true) ||
               runtime->current_run_id().has_value();
      };
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (running()) {
        std::fprintf(stderr, "run of %s did not end\n", runtime->session_id().c_str());
        return 1;
      }
    }
    if (rss_after_100 < 0 && delivered >= rss_first_at) {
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
  const std::string line = tessellar::live::SessionRuntime::build_delivery_command(tessellar::live::fresh_uuid(),
                                                                                   "prompt", message, std::nullopt)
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
  std::printf("rss after %d deliveries: %ld KiB (%ld threads)\n", rss_first_at, rss_after_100, threads_after_100);
  std::printf("rss after %d deliveries: %ld KiB (%ld threads)\n", delivery_count, rss_after_1000, threads_after_1000);
  std::printf("rss growth: %.2f%% (goal < 5%%)\n",
              rss_after_100 > 0 ? 100.0 * static_cast<double>(rss_after_1000 - rss_after_100) / rss_after_100 : 0.0);
  std::printf("median delivery overhead: %.1f us\n", live_median);
  std::printf("median bare pipe write: %.1f us\n", bare_median);
  std::printf("ratio delivery/bare: %.1f\n", bare_median > 0 ? live_median / bare_median : 0.0);

#ifdef TESSELLAR_PI_RUNTIME_DIR
  tessellar::testing::FakeModelServer model;
  const fs::path agent_dir = base / "root/runtime/pi/agent";
  fs::create_directories(agent_dir);
  fs::create_directories(base / "tmp");
  std::ofstream(agent_dir / "models.json") << model.models_json();
  std::ofstream(agent_dir / "auth.json") << "{}";
  std::ofstream(agent_dir / "settings.json")
      << R"({"defaultProvider":"fake","defaultModel":"fake-1","retry":{"enabled":false}})";
  std::vector<std::pair<std::string, fs::path>> runtimes_to_measure = {{"packaged", TESSELLAR_PI_RUNTIME_DIR}};
  if (const char* baseline = std::getenv("BENCH_PI_BASELINE_RUNTIME"); baseline && *baseline)
    runtimes_to_measure.emplace_back("baseline", baseline);
  std::printf("a reply of %s chunks through the real Pi:\n", long_reply_prompt.substr(5).c_str());
  for (const auto& [name, root] : runtimes_to_measure) {
    const fs::path pi = root / "bin/pi";
    const std::size_t bytes = long_reply_stdout_bytes(pi, agent_dir, base);
    const double ms = long_reply_live_ms(*state, app, base, pi, "long-" + name);
    std::printf("  %-9s stdout %10.2f MB, live run %8.1f ms (%s)\n", name.c_str(), static_cast<double>(bytes) / 1e6, ms,
                root.c_str());
    if (bytes == 0 || ms < 0) {
      std::fprintf(stderr, "the long reply through %s did not end\n", pi.c_str());
      return 1;
    }
  }
#endif
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}

}  // namespace bench_live_deliveries
