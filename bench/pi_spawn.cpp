// Spawn to first answered `get_state` of the packaged Pi runtime under its Bun; with BENCH_PI_BASELINE_RUNTIME naming
// another packaged runtime folder (an earlier Pi), alternating with that one in the same run, printing both medians
// and the ratio.
// Usage: [BENCH_PI_BASELINE_RUNTIME=<dir>] bench_pi_spawn [runs per runtime, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pi/line_process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double spawn_once(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd) {
  tessellar::pi::LineExchangeRequest request;
  request.argv = argv;
  request.env = env;
  request.cwd = cwd;
  request.stdin_data = "{\"id\":\"s\",\"type\":\"get_state\"}\n";
  request.timeout = std::chrono::seconds(60);
  const auto start = Clock::now();
  double elapsed = -1;
  auto result =
      tessellar::pi::run_line_exchange(request, [&](std::string_view line) -> std::expected<bool, std::string> {
        if (line.find("\"id\":\"s\"") == std::string_view::npos) return false;
        elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return true;
      });
  if (!result || elapsed < 0) {
    std::fprintf(stderr, "run failed: %s\n", result ? result->stderr_text.c_str() : result.error().c_str());
    std::exit(1);
  }
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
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
  fs::create_directories(work / "agent");
  fs::create_directories(work / "project");
  fs::create_directories(work / "tmp");
  const auto env_for = [&](const fs::path& root) {
    return std::vector<std::string>{"HOME=" + (work / "home").string(),
                                    "PATH=" + std::string(std::getenv("PATH")),
                                    "PI_CODING_AGENT_DIR=" + (work / "agent").string(),
                                    "PI_PACKAGE_DIR=" + (root / "package").string(),
                                    "PI_OFFLINE=1",
                                    "TMPDIR=" + (work / "tmp").string(),
                                    "NO_PROXY=127.0.0.1,localhost,::1"};
  };
  const auto argv_for = [](const fs::path& root) {
    return std::vector<std::string>{(root / "bin/pi").string(), "--mode", "rpc", "--no-session", "--no-extensions"};
  };

  spawn_once(argv_for(runtime), env_for(runtime), work / "project");  // warm the file cache for both
  if (baseline) spawn_once(argv_for(*baseline), env_for(*baseline), work / "project");
  std::vector<double> packaged_ms, baseline_ms;
  for (int i = 0; i < runs; ++i) {
    packaged_ms.push_back(spawn_once(argv_for(runtime), env_for(runtime), work / "project"));
    if (baseline) baseline_ms.push_back(spawn_once(argv_for(*baseline), env_for(*baseline), work / "project"));
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  const double packaged = median(packaged_ms);
  std::printf("pi spawn -> get_state answered, median of %d runs each\n", runs);
  std::printf("  packaged:       %8.1f ms\n", packaged);
  if (baseline) {
    const double before = median(baseline_ms);
    std::printf("  baseline:       %8.1f ms (%s)\n", before, baseline->c_str());
    std::printf("  ratio packaged/baseline: %5.2f (goal <= 1.10)\n", packaged / before);
  }
  return 0;
}
