// The comment mention picker on a generated checkout of 50,000 files: building a repository's file index (git's
// listing included) and answering one search, against `git ls-files` alone in the same run.
//
//   bench_mention_index [--quick] [files] [rounds]     defaults: 50000 files, 5 rounds
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "measure.hpp"
#include "projects/git.hpp"
#include "tasks/task_comment_file_mentions.hpp"

namespace bench_mention_index {

namespace fs = std::filesystem;
using namespace tessellar;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns only when git ran and succeeded, so callers need no check of their own. The message is
// git's own stderr when it ran and failed, else the error of the attempt to run it.
void git_or_exit(const fs::path& dir, const std::vector<std::string>& args) {
  auto ran = projects::run_git_in(dir, args, std::chrono::minutes(10));
  if (!ran || !ran->succeeded()) {
    std::fprintf(stderr, "git failed: %s\n", ran ? ran->stderr_text.c_str() : ran.error().text.c_str());
    std::exit(1);
  }
}

// Sorts its own copy, so the caller's order stays. `v` must hold at least one value; of an even
// count the upper middle one is taken: index 2 of 4 values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  // `--quick` is already out of the arguments, and a given number wins over the quick size:
  // `--quick 2000` means 2000 files and 1 round.
  const int files = argc > 1 ? std::atoi(argv[1]) : quick ? 500 : 50'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : quick ? 1 : 5;
  const fs::path repo = fs::temp_directory_path() / ("tessellar-bench-mentions-" + std::to_string(::getpid()));
  fs::create_directories(repo);
  for (int i = 0; i < files; ++i) {
    // 50 and 997 share no factor, so a folder pair repeats only after 49,850 files: file 1047 goes
    // to pkg47/mod50, and nearly every file has a folder to itself.
    const fs::path file = repo / ("pkg" + std::to_string(i % 50)) / ("mod" + std::to_string(i % 997)) /
                          ("File_" + std::to_string(i) + ".cpp");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << i << '\n';
  }
  git_or_exit(repo, {"init", "-q"});
  // Staging is enough without a commit, since `ls-files --cached` reads git's index.
  git_or_exit(repo, {"add", "-A"});

  std::vector<double> listing, building, searching;
  std::size_t found = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    git_or_exit(repo, {"ls-files", "--cached", "--others", "--exclude-standard", "-z"});
    listing.push_back(seconds_since(start));

    // Each round's root is a new spelling of the same folder, so the cache builds afresh.
    const std::string root = repo.string() + std::string(static_cast<std::size_t>(round) + 1, '/');
    start = Clock::now();
    auto index = tasks::repository_index(root);
    building.push_back(seconds_since(start));
    if (!index) {
      std::fprintf(stderr, "%s\n", index.error().text.c_str());
      return 1;
    }
    constexpr int searches = 200;
    start = Clock::now();
    for (int i = 0; i < searches; ++i) {
      // The same spelling of the root as in the build just timed, so the cache answers; this
      // lookup counts towards the search time.
      auto cached = tasks::repository_index(root);
      found = (*cached)->path_prefix_matches("pkg3/mod7").size() + (*cached)->name_prefix_matches("file_12").size();
    }
    // The mean of the 200 searches: 0.01 s for the loop gives 0.05 ms each.
    searching.push_back(seconds_since(start) / searches);
  }
  const double ls = median(listing), build = median(building), search = median(searching);
  std::printf("files %d, rounds %d (medians; %zu matches per search)\n", files, rounds, found);
  std::printf("git ls-files          %9.3f ms\n", ls * 1e3);
  std::printf("index build           %9.3f ms   %6.2fx git ls-files   (goal: within 2x)\n", build * 1e3, build / ls);
  std::printf("one search            %9.4f ms   %6.3f%% of git ls-files (goal: under 1%%)\n", search * 1e3,
              100.0 * search / ls);
  // With an error code, a failed removal neither throws nor changes the exit status.
  std::error_code ec;
  fs::remove_all(repo, ec);
  return 0;
}

}  // namespace bench_mention_index
