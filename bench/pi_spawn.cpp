// Spawn to first answered `get_state` of the packaged Pi runtime under its Bun, measured in one run: no extensions;
// the extensions a lane loads (the tool extension, pi-subagents, pi-processes) on the first start of a fresh root (a
// new agent dir, temporary folder and module cache), once with the cache empty and once after the warm-up the
// application runs at its start (timed apart: it is off the lane's path); the same extensions on a root an earlier
// start warmed. Prints the median wall time and CPU time of each case and the ratios to the start with none. With
// BENCH_PI_BASELINE_RUNTIME naming another packaged runtime folder (an earlier build), the same cases run for that one
// too, alternating, and the ratios between the two are printed.
// Usage: [BENCH_PI_BASELINE_RUNTIME=<dir>] bench_pi_spawn [--quick] [runs per case, default 5]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "measure.hpp"
#include "pi/line_process.hpp"
#include "pi/pi_compile_cache.hpp"
#include "platform/confinement.hpp"
#include "platform/process_tree.hpp"

namespace bench_pi_spawn {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Cost {
  double wall_ms = 0;
  double cpu_ms = 0;  // user + system time of the Pi process
};

double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The extensions a lane loads, as Pi's arguments.
std::vector<std::string> extension_args(const fs::path& runtime) {
  std::vector<std::string> args;
  for (const char* entry : {"extensions/tessellar-tools.ts", "extensions/bundled/pi-subagents/src/extension/index.ts",
                            "extensions/bundled/pi-processes/dist/tessellar-extension.mjs"}) {
    args.push_back("-e");
    args.push_back((runtime / entry).string());
  }
  return args;
}

// One start of the runtime at `root` on the Pi root `home` (agent dir, temporary folder, module cache, project
// folder). Confined, it starts through the application's launcher with the rule set a lane gets, `home` standing for
// the storage root (the rule set's making counted in).
enum class Start { direct, launcher, confined };
Cost spawn_once(const fs::path& runtime, const fs::path& home, bool extensions, Start how = Start::direct) {
  fs::create_directories(home / "agent");
  fs::create_directories(home / "tmp");
  fs::create_directories(home / "project");
  tessellar::pi::LineExchangeRequest request;
  request.argv = {(runtime / "bin/pi").string(), "--mode", "rpc", "--no-session", "--no-extensions"};
  if (extensions) std::ranges::copy(extension_args(runtime), std::back_inserter(request.argv));
  request.env = {"HOME=" + (home / "home").string(),
                 "PATH=" + std::string(std::getenv("PATH")),
                 "PI_CODING_AGENT_DIR=" + (home / "agent").string(),
                 "PI_PACKAGE_DIR=" + (runtime / "package").string(),
                 "PI_OFFLINE=1",
                 "TMPDIR=" + (home / "tmp").string(),
                 "NODE_COMPILE_CACHE=" + (home / "cache").string(),
                 "NO_PROXY=127.0.0.1,localhost,::1"};
  request.cwd = home / "project";
  const double cpu_start = children_cpu_ms();
  const auto began = Clock::now();
  tessellar::platform::FileDescriptor ruleset;
  if (how == Start::confined) {
    using tessellar::platform::PathAccess;
    // As a lane's: the user's homes hidden but for what tools need, the keys and sign-ins carved out of that too.
    std::vector<fs::path> hidden{home};
    std::ranges::copy(tessellar::platform::user_homes(), std::back_inserter(hidden));
    std::ranges::copy(tessellar::platform::user_private_places(), std::back_inserter(hidden));
    std::vector<tessellar::platform::PathGrant> grants{{"/", PathAccess::read},
                                                       {"/dev", PathAccess::write},
                                                       {home / "project", PathAccess::write},
                                                       {home / "agent", PathAccess::write},
                                                       {home / "tmp", PathAccess::write},
                                                       {home / "cache", PathAccess::write},
                                                       {home / "home", PathAccess::write}};
    for (auto& path : tessellar::platform::user_home_readable()) grants.push_back({path, PathAccess::read});
    auto made = tessellar::platform::make_confinement_ruleset(tessellar::platform::confinement_rules(hidden, grants));
    if (!made) {
      std::fprintf(stderr, "no rule set: %s\n", made.error().c_str());
      std::exit(1);
    }
    ruleset = std::move(*made);
    request.passed = {ruleset.get()};
  }
  if (how != Start::direct) {
    const fs::path launcher =
        runtime.parent_path().parent_path() / "src/app" / std::string(tessellar::platform::launcher_program);
    std::vector<std::string> head{launcher.string(), std::string(tessellar::platform::subreaper_launch_flag)};
    if (how == Start::confined) head.push_back(std::string(tessellar::platform::launcher_confine_option) + "3");
    request.argv.insert(request.argv.begin(), head.begin(), head.end());
  }
  request.stdin_data = "{\"id\":\"s\",\"type\":\"get_state\"}\n";
  // A fresh start on a loaded 2-core machine can take a minute.
  request.timeout = std::chrono::seconds(300);
  const double cpu_before = cpu_start;
  const auto start = began;
  double elapsed = -1;
  auto result = tessellar::pi::run_line_exchange(request, [&](std::string_view line) -> tessellar::core::Outcome<bool> {
    if (line.find("\"id\":\"s\"") == std::string_view::npos) return false;
    elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return true;
  });
  if (!result || elapsed < 0) {
    std::fprintf(stderr, "run failed: %s\n", result ? result->stderr_text.c_str() : result.error().text.c_str());
    std::exit(1);
  }
  return {elapsed, children_cpu_ms() - cpu_before};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
  std::vector<double> wall, cpu;
  void add(const Cost& c) {
    wall.push_back(c.wall_ms);
    cpu.push_back(c.cpu_ms);
  }
  double wall_median() const { return median(wall); }
  double cpu_median() const { return median(cpu); }
};

struct Cases {
  Series none, cold, warm_up, fresh, warm, unconfined, confined;
};

// The application's warm-up of a root's module cache, as it runs at the application's start.
Cost warm_up(const fs::path& runtime, const fs::path& home) {
  tessellar::pi::ResolvedPiRuntime resolved;
  resolved.source = "bundled";
  resolved.executable_path = runtime / "bin/pi";
  resolved.agent_dir = home / "agent";
  resolved.package_dir = runtime / "package";
  resolved.bun_path = runtime / "bun/bun";
  resolved.manifest_path = runtime / "manifest.json";
  tessellar::pi::CompileCacheWarmup warmup;
  warmup.args = extension_args(runtime);
  warmup.cache_dir = home / "cache";
  warmup.timeout = std::chrono::seconds(300);
  const double cpu_before = children_cpu_ms();
  const auto start = Clock::now();
  auto warmed = tessellar::pi::warm_compile_cache(resolved, warmup);
  if (!warmed || *warmed != tessellar::pi::CompileCacheWarmth::warmed) {
    std::fprintf(stderr, "warm-up failed: %s\n", warmed ? "not warmed" : warmed.error().text.c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), children_cpu_ms() - cpu_before};
}

// One round: a start with none on a warm root; a fresh root's first start with the extensions and an empty cache
// (not in the quick mode: it only shows what the warm-up saves); another fresh root's warm-up and first start with
// the extensions, then a second start on that root.
void measure_round(const fs::path& runtime, const fs::path& work, int round, bool quick, Cases& cases) {
  cases.none.add(spawn_once(runtime, work / "none", false));
  const fs::path cold = work / ("cold-" + std::to_string(round));
  if (!quick) cases.cold.add(spawn_once(runtime, cold, true));
  const fs::path fresh = work / ("fresh-" + std::to_string(round));
  cases.warm_up.add(warm_up(runtime, fresh));
  cases.fresh.add(spawn_once(runtime, fresh, true));
  cases.warm.add(spawn_once(runtime, fresh, true));
  // A lane's start on that warm root, through the launcher unconfined and confined, in turn.
  cases.unconfined.add(spawn_once(runtime, fresh, true, Start::launcher));
  cases.confined.add(spawn_once(runtime, fresh, true, Start::confined));
  std::error_code ec;
  fs::remove_all(fresh, ec);
  fs::remove_all(cold, ec);
}

void print_cases(const char* name, const Cases& c) {
  const double none_wall = c.none.wall_median(), none_cpu = c.none.cpu_median();
  std::printf("%s\n", name);
  std::printf("  no extensions:                     %8.1f ms wall %8.1f ms CPU\n", none_wall, none_cpu);
  if (!c.cold.wall.empty())
    std::printf("  extensions, first, empty cache:    %8.1f ms wall %8.1f ms CPU  (x%.2f wall, x%.2f CPU)\n",
                c.cold.wall_median(), c.cold.cpu_median(), c.cold.wall_median() / none_wall,
                c.cold.cpu_median() / none_cpu);
  std::printf("  the application's warm-up:         %8.1f ms wall %8.1f ms CPU  (at its start, off the lane's path)\n",
              c.warm_up.wall_median(), c.warm_up.cpu_median());
  std::printf(
      "  extensions, first after warm-up:   %8.1f ms wall %8.1f ms CPU  (x%.2f wall, x%.2f CPU; goal <= 1.2 wall, "
      "<= 1.5 CPU)\n",
      c.fresh.wall_median(), c.fresh.cpu_median(), c.fresh.wall_median() / none_wall, c.fresh.cpu_median() / none_cpu);
  std::printf("  extensions, warm root:             %8.1f ms wall %8.1f ms CPU  (x%.2f wall, x%.2f CPU)\n",
              c.warm.wall_median(), c.warm.cpu_median(), c.warm.wall_median() / none_wall,
              c.warm.cpu_median() / none_cpu);
  std::printf("  confined / unconfined, warm root:  %8.1f / %8.1f ms wall  (x%.3f wall, x%.3f CPU; goal <= 1.05)\n",
              c.confined.wall_median(), c.unconfined.wall_median(),
              c.confined.wall_median() / c.unconfined.wall_median(),
              c.confined.cpu_median() / c.unconfined.cpu_median());
}

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : quick ? 1 : 5;
  const fs::path runtime = TESSELLAR_PI_RUNTIME_DIR;
  const char* baseline_env = std::getenv("BENCH_PI_BASELINE_RUNTIME");
  const std::optional<fs::path> baseline =
      baseline_env && *baseline_env ? std::optional<fs::path>(baseline_env) : std::nullopt;
  for (const auto& root : {std::optional<fs::path>(runtime), baseline}) {
    if (root && !fs::exists(*root / "manifest.json")) {
      std::fprintf(stderr, "needs a packaged runtime at %s\n", root->c_str());
      return 1;
    }
  }
  std::random_device random;
  const fs::path work = fs::temp_directory_path() / ("tessellar-pi-spawn-" + std::to_string(random()));
  // Warms the file cache and the root the starts with none use.
  spawn_once(runtime, work / "packaged" / "none", false);
  if (baseline) spawn_once(*baseline, work / "baseline" / "none", false);
  Cases packaged, before;
  for (int i = 0; i < runs; ++i) {
    measure_round(runtime, work / "packaged", i, quick, packaged);
    if (baseline) measure_round(*baseline, work / "baseline", i, quick, before);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  std::printf("pi spawn -> get_state answered, median of %d runs per case\n", runs);
  print_cases("packaged:", packaged);
  if (baseline) {
    print_cases(("baseline (" + baseline->string() + "):").c_str(), before);
    std::printf("  packaged/baseline: none x%.2f, fresh x%.2f, warm x%.2f (CPU)\n",
                packaged.none.cpu_median() / before.none.cpu_median(),
                packaged.fresh.cpu_median() / before.fresh.cpu_median(),
                packaged.warm.cpu_median() / before.warm.cpu_median());
  }
  return 0;
}

}  // namespace bench_pi_spawn
