// Spawn to first answered `get_state` of the packaged Pi runtime under its Bun, against the same Pi under plain
// `node`, alternating in one run. Prints both medians and the ratio node/bun.
// Usage: bench_pi_spawn [runs per runtime, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pi/line_process.hpp"
#include "platform/process.hpp"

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
  const auto node = tessellar::platform::find_executable("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!fs::exists(runtime / "manifest.json") || !node) {
    std::fprintf(stderr, "needs the packaged runtime at %s and node on PATH\n", runtime.c_str());
    return 1;
  }
  std::random_device random;
  const fs::path work = fs::temp_directory_path() / ("tessellar-pi-spawn-" + std::to_string(random()));
  fs::create_directories(work / "agent");
  fs::create_directories(work / "project");
  std::vector<std::string> env = {"HOME=" + (work / "home").string(),
                                  "PATH=" + std::string(std::getenv("PATH")),
                                  "PI_CODING_AGENT_DIR=" + (work / "agent").string(),
                                  "PI_PACKAGE_DIR=" + (runtime / "package").string(),
                                  "PI_OFFLINE=1",
                                  "NO_PROXY=127.0.0.1,localhost,::1"};
  const std::vector<std::string> common = {"--mode", "rpc", "--no-session", "--no-extensions"};
  std::vector<std::string> bun_argv = {(runtime / "bin/pi").string()};
  std::vector<std::string> node_argv = {node->string(), (runtime / "package/dist/cli.js").string()};
  bun_argv.insert(bun_argv.end(), common.begin(), common.end());
  node_argv.insert(node_argv.end(), common.begin(), common.end());

  spawn_once(bun_argv, env, work / "project");  // warm the file cache for both
  spawn_once(node_argv, env, work / "project");
  std::vector<double> bun_ms, node_ms;
  for (int i = 0; i < runs; ++i) {
    bun_ms.push_back(spawn_once(bun_argv, env, work / "project"));
    node_ms.push_back(spawn_once(node_argv, env, work / "project"));
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  const double bun = median(bun_ms), plain = median(node_ms);
  std::printf("pi spawn -> get_state answered, median of %d runs each\n", runs);
  std::printf("  packaged (bun): %8.1f ms\n", bun);
  std::printf("  plain node:     %8.1f ms\n", plain);
  std::printf("  ratio node/bun: %8.2f\n", plain / bun);
  return 0;
}
