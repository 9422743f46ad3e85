// A task's pull-request view through the real binary's desktop door against git's own `diff --numstat` and `diff`
// of the same checkout from its base, taking turns in one run. The task's repository is a checkout on a branch of
// its own: of its files changed from the default branch, the first half in a commit, the rest uncommitted, and a
// tenth of the committed ones edited again since; every line of every file changed.
//
//   bench_pull_request [--quick] [files] [rounds]     defaults: 2000 files (about 51 MB of diff), 5 rounds
//   BENCH_TRACE=<a field of /proc/<pid>/status, "VmRSS:" or "RssAnon:"> prints the binary's figure through each view
//   as it changes (ms from the request, MiB), to see which step holds what.
// Goals: the view within 1.25x git's two commands (wall time); the binary's peak memory during one view within 2x
// the answer's size.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/database.hpp"
#include "door.hpp"
#include "fixtures/http_client.hpp"
#include "measure.hpp"

namespace bench_pull_request {

namespace fs = std::filesystem;
using namespace tessellar;
using Clock = std::chrono::steady_clock;
using bench::check;
using bench::median;
using bench::millis;

using bench::fail;

void run_or_fail(const std::string& command) {
  if (std::system(command.c_str()) != 0) fail("failed: " + command);
}

// What `argv` prints on its standard output, read whole, as git's own reader of its output would.
std::string output_of(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("failed: " + argv[0] + " " + argv[1]);
  return text;
}

// A line of file `file`, numbered `line`, in one of its versions.
std::string line_of(int file, int line, const char* version) {
  char text[96];
  std::snprintf(text, sizeof text, "%s line %04d of file %04d: the quick brown fox jumps over the lazy dog\n", version,
                line, file);
  return text;
}

void write_file(const fs::path& path, int file, int lines, const char* version) {
  std::string text;
  for (int line = 0; line < lines; ++line) text += line_of(file, line, version);
  std::ofstream(path, std::ios::binary) << text;
}

fs::path source_file(const fs::path& repo, int file) {
  char name[64];
  std::snprintf(name, sizeof name, "src/part%02d/file%04d.txt", file % 40, file);
  return repo / name;
}

// The checkout: `files` files of `lines` lines on main, then the task's branch.
void make_checkout(const fs::path& repo, int files, int lines) {
  const std::string git = "git -C '" + repo.string() + "' ";
  fs::create_directories(repo);
  run_or_fail(git + "init -q -b main && " + git + "config user.email bench@example.com && " + git +
              "config user.name Bench");
  for (int file = 0; file < files; ++file) {
    fs::create_directories(source_file(repo, file).parent_path());
    write_file(source_file(repo, file), file, lines, "base");
  }
  run_or_fail(git + "add -A && " + git + "commit -q -m base && " + git + "checkout -q -b task");
  for (int file = 0; file < files / 2; ++file) write_file(source_file(repo, file), file, lines, "committed");
  run_or_fail(git + "commit -q -am 'the task, committed'");
  for (int file = files / 2; file < files; ++file) write_file(source_file(repo, file), file, lines, "uncommitted");
  for (int file = 0; file < files / 20; ++file) write_file(source_file(repo, file), file, lines, "edited again");
}

void seed(const fs::path& root, const fs::path& repo) {
  auto db = core::open_connection_at(root / "tessellar.db");
  if (!db) fail(db.error().text);
  check(db->execute("INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p1', "
                    "'bench', 'Bench', 'BEN', 't', 't')"),
        "project");
  auto repository = db->prepare(
      "INSERT INTO repositories (id, project_id, slug, name, local_path, default_branch, created_at, updated_at) "
      "VALUES ('r1', 'p1', 'repo', 'Repo', ?1, 'main', 't', 't')");
  if (!repository) fail(repository.error().text);
  check(repository->run_with(repo.string()), "repository");
  check(db->execute("INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, "
                    "assignee_type, created_at, updated_at) VALUES ('task-1', 'p1', 1, 'BEN-1', 'The change', "
                    "'feature', 'ready', 'P2', 'user', 't', 't');"
                    "INSERT INTO task_repositories (task_id, repository_id, created_at) VALUES ('task-1', 'r1', 't')"),
        "task");
}

// A member of /proc/<pid>/status in KiB.
long status_kib(int pid, const std::string& wanted) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(wanted, 0) == 0) return std::atol(line.c_str() + wanted.size());
  return -1;
}

// The process's own CPU time so far (its children not counted), in ms.
double cpu_ms(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t at = text.rfind(')');
  for (int field = 2; field < 14; ++field) at = text.find(' ', at + 1);
  const double ticks = std::strtod(text.c_str() + at + 1, nullptr);
  at = text.find(' ', at + 1);
  return (ticks + std::strtod(text.c_str() + at + 1, nullptr)) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int files = argc > 1 ? std::atoi(argv[1]) : quick ? 40 : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : quick ? 1 : 5;
  constexpr int lines = 160;
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("tessellar-bench-pr-" + std::to_string(random()));
  const fs::path root = dir / "root", repo = dir / "repo";
  fs::create_directories(root);
  make_checkout(repo, files, lines);
  seed(root, repo);
  const std::string base = [&] {
    std::string text = output_of({"git", "-C", repo.string(), "merge-base", "HEAD", "main"});
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }();

  bench::Door door;
  if (!door.start(root)) fail("the binary did not start: " + door.failure);
  const std::string request =
      nlohmann::json{{"command", "get_task_pull_request"}, {"args", {{"taskId", "task-1"}}}}.dump();
  const auto view = [&] {
    return tessellar::testing::http_request(door.port(), "POST", "/invoke",
                                            {{"Host", "127.0.0.1:" + std::to_string(door.port())},
                                             {"X-Tessellar-Secret", door.secret()},
                                             {"Content-Type", "application/json"}},
                                            request, std::chrono::minutes(5));
  };
  std::size_t answer_bytes = 0, diff_bytes = 0;
  std::vector<double> view_ms, git_ms, ratios, app_cpu_ms, peak_mb;
  for (int round = -1; round < rounds; ++round) {
    const auto timed_view = [&] {
      // The peak from here on: the resident set at its high-water mark during the view, less what it was before.
      std::ofstream("/proc/" + std::to_string(door.pid()) + "/clear_refs") << "5";
      const long rest = status_kib(door.pid(), "VmRSS:");
      const double cpu = cpu_ms(door.pid());
      const auto start = Clock::now();
      std::atomic<bool> done{false};
      std::vector<std::pair<double, long>> trace;
      const char* traced = std::getenv("BENCH_TRACE");
      std::thread sampler([&] {
        for (long last = -1; traced && !done;) {
          const long now = status_kib(door.pid(), traced);
          if (now != last) trace.emplace_back(millis(Clock::now() - start), now / 1024);
          last = now;
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      });
      const auto reply = view();
      const double ms = millis(Clock::now() - start);
      done = true;
      sampler.join();
      for (const auto& [at, mib] : trace) std::printf("%s %.0f ms %ld MiB\n", traced, at, mib);
      if (reply.status != 200 || reply.body.find("\"ok\":true") == std::string::npos)
        fail("the view failed: " + reply.body.substr(0, 400));
      answer_bytes = reply.body.size();
      if (round >= 0) {
        view_ms.push_back(ms);
        app_cpu_ms.push_back(cpu_ms(door.pid()) - cpu);
        peak_mb.push_back((status_kib(door.pid(), "VmHWM:") - rest) * 1024 / 1e6);
      }
      return ms;
    };
    const auto timed_git = [&] {
      const auto start = Clock::now();
      const auto numstat = output_of({"git", "-C", repo.string(), "diff", "--numstat", base, "--"});
      const auto diff = output_of({"git", "-C", repo.string(), "diff", base, "--"});
      diff_bytes = diff.size();
      const double ms = millis(Clock::now() - start);
      if (round >= 0) git_ms.push_back(ms);
      return ms;
    };
    // Each goes first in every other round.
    double a = 0, b = 0;
    if (round % 2 == 0) {
      a = timed_view();
      b = timed_git();
    } else {
      b = timed_git();
      a = timed_view();
    }
    if (round >= 0) ratios.push_back(a / b);
  }
  door.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);

  std::printf("a change of %d files, %.1f MB of diff, %d rounds; the answer %.1f MB\n", files, diff_bytes / 1e6, rounds,
              answer_bytes / 1e6);
  std::printf("  view    median %8.1f ms (the binary's own CPU %.1f ms)\n", median(view_ms), median(app_cpu_ms));
  std::printf("  git     median %8.1f ms (diff --numstat, then diff)\n", median(git_ms));
  std::printf("pull-request view / git: %.2fx (median of the rounds' ratios; goal <= 1.25x)\n", median(ratios));
  std::printf("  peak memory of a view %.1f MB, %.2fx the answer (goal <= 2x)\n", median(peak_mb),
              median(peak_mb) * 1e6 / static_cast<double>(answer_bytes));
  return 0;
}

}  // namespace bench_pull_request
