// The native window's start against headless Chromium on the same page, in one run: from the main window's creation
// to the interface's first desktop command, against Chromium's launch to the same page's first command over the
// loopback door. Then the memory of the app with its main window (the app and every process below it, PSS).
// Needs a display: run it as `xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench_window_start [--quick]
// [rounds]`.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "spawn.hpp"

namespace bench_window_start {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the child's output until a line holding `needle`; that line.
std::optional<std::string> read_line(bench::Child& child, std::string& buffer, const std::string& needle,
                                     std::chrono::seconds limit) {
  // The limit covers the whole wait, not a single read, so a child that keeps printing other lines
  // still runs out of time.
  const auto until = Clock::now() + limit;
  for (;;) {
    // The search starts over at the buffer's beginning after each read, because a line may arrive
    // in pieces and counts only once its newline is there.
    for (std::size_t start = 0, end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = buffer.substr(start, end - start);
      if (line.find(needle) != std::string::npos) {
        // Drops the match and all lines before it but keeps what follows, so the next call with
        // the same buffer goes on right after this line.
        buffer.erase(0, end + 1);
        return line;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd fd{child.out, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the top, where the remaining time decides
    // whether to go on.
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[8192];
    const ssize_t got = ::read(child.out, chunk, sizeof chunk);
    // End of output and a read error both end the search; an unfinished last line is not looked
    // at.
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

// Finds the root and its descendants in two passes: /proc gives each process's parent, then a walk
// from the root follows the children. The root is in the result even when it has no entry in
// /proc.
std::set<pid_t> tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are read after the last one. For "42 (a) b) S 17" that leaves " S 17": state S,
    // parent 17. A process that ended meanwhile gives no text and is skipped.
    const auto close = text.rfind(')');
    int parent = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    children[parent].push_back(std::stoi(name));
  }
  std::set<pid_t> found{root};
  std::vector<pid_t> queue{root};
  while (!queue.empty()) {
    const pid_t next = queue.back();
    queue.pop_back();
    for (pid_t child : children[next]) {
      if (found.insert(child).second) queue.push_back(child);
    }
  }
  return found;
}

// PSS splits a shared page among the processes that map it, so the sum over the tree does not
// count shared libraries once per process. A process whose file cannot be opened adds nothing.
double pss_mib(pid_t root) {
  double kib = 0;
  for (pid_t pid : tree(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      // The colon matters: the file also has lines such as "Pss_Anon:", which are parts of this
      // total.
      if (line.starts_with("Pss:")) kib += std::stod(line.substr(4));
    }
  }
  return kib / 1024.0;
}

double first_command_ms(const std::string& line) {
  const auto at = line.find("first command ");
  // The searched text is 14 characters long, so the number starts right after it; stod stops at
  // whatever follows the digits.
  return std::stod(line.substr(at + 14));
}

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "bench_window_start needs a display: run it under xvfb-run\n");
    return 1;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : quick ? 1 : 5;
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("tessellar-bench-window-" + std::to_string(random()));
  fs::create_directories(root);
  ::setenv("TESSELLAR_STORAGE_ROOT", root.c_str(), 1);
  const std::string binary = TESSELLAR_BINARY;

  // One start of each first, so that both meet warm caches and an initialised root.
  std::vector<double> window_ms, chromium_ms, pss;
  // Round -1 is the warm-up, and the tests for round >= 0 keep its numbers out. With 5 rounds each
  // side starts 6 times and 5 results count.
  for (int round = -1; round < rounds; ++round) {
    {
      std::string buffer;
      auto app = bench::spawn({binary});
      const auto line = read_line(app, buffer, "Tessellar first command", std::chrono::seconds(60));
      if (!line) {
        std::fprintf(stderr, "the window never sent its first command\n");
        return 1;
      }
      if (round >= 0) window_ms.push_back(first_command_ms(*line));
      // The interface settles within a few seconds of its first command; the largest of the samples counts.
      double most = 0;
      // Ten samples 300 ms apart cover about three seconds; the warm-up round takes none.
      for (int sample = 0; sample < 10 && round >= 0; ++sample) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        most = std::max(most, pss_mib(app.pid));
      }
      if (round >= 0) pss.push_back(most);
      bench::stop(app);
    }
    {
      // One buffer serves both waits on this app, so output that arrives together with the
      // listening line is still there for the second wait.
      std::string buffer;
      auto app = bench::spawn({binary, "--headless"});
      const auto listening = read_line(app, buffer, "Tessellar listening at ", std::chrono::seconds(60));
      if (!listening) return 1;
      const std::string url = listening->substr(listening->find("http"));
      // A new profile directory per round, from chromium-0 for the warm-up, so no round finds the
      // page in an earlier round's browser cache.
      const fs::path profile = root / ("chromium-" + std::to_string(round + 1));
      // The clock starts before the spawn, so the time includes the start of the browser's
      // process. The window's time is instead the number the app prints itself.
      const auto launched = Clock::now();
      auto browser = bench::spawn({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                   "--user-data-dir=" + profile.string(), url});
      // The awaited line comes from the app, which the page talks to, not from the browser.
      const auto line = read_line(app, buffer, "Tessellar first command", std::chrono::seconds(60));
      // Taken before the two stops, so that shutting down is not measured.
      const double took = bench::millis(Clock::now() - launched);
      bench::stop(browser);
      bench::stop(app);
      if (!line) {
        std::fprintf(stderr, "headless Chromium never sent the page's first command\n");
        return 1;
      }
      if (round >= 0) chromium_ms.push_back(took);
    }
  }
  const double window = bench::median(window_ms);
  const double chromium = bench::median(chromium_ms);
  std::printf("window: main window created -> first command, median of %d: %.0f ms\n", rounds, window);
  std::printf("chromium: headless launch -> first command of the same page, median of %d: %.0f ms\n", rounds, chromium);
  std::printf("ratio window/chromium: %.2fx (goal 1.5x)\n", window / chromium);
  std::printf("app with its main window: %.0f MiB PSS, median of %d (goal 300 MiB)\n", bench::median(pss), rounds);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace bench_window_start
