#include "platform/process_tree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "fixtures/wait.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tessellar::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tessellar::testing::wait_until;

std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The state letter and parent of the process; none when there is no such process.
std::optional<std::pair<char, int>> state_of(int pid) {
  const std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  char state = '?';
  int ppid = 0;
  fields >> state >> ppid;
  return std::pair{state, ppid};
}
int parent_of(int pid) {
  return state_of(pid).value_or(std::pair{'?', 0}).second;
}
bool ended(int pid) {
  const auto state = state_of(pid);
  return !state || state->first == 'Z';
}

// A child of this process carrying `tag`, running `script` under sh.
int start_tagged(const std::string& tag, const std::string& script) {
  auto started = start_process(
      {"sh", "-c", script},
      std::vector<std::string>{"PATH=/usr/bin:/bin", std::string(process_tree_variable) + "=" + tag}, std::nullopt);
  EXPECT_TRUE(started) << started.error().text();
  if (!started) return -1;
  for (int fd : {started->stdin_fd, started->stdout_fd, started->stderr_fd}) ::close(fd);
  return started->pid;
}

// The signal that ended the child, once it has ended; -1 when it did not end in time.
int ending_signal(int pid) {
  if (!wait_until([&] { return child_has_ended(pid); }, 10s)) return -1;
  int status = 0;
  reap_process(pid, status, true);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// A run name of this process's own: a tree is ended wherever its tag is found, and the unit runners' shards run
// these tests side by side.
std::string own_run(const std::string& name) {
  return name + std::to_string(::getpid());
}

class ProcessTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("tessellar-trees-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(ProcessTreeTest, OrphansComeBackAndAreReapedWhileAWaitedChildKeepsItsStatus) {
  ASSERT_TRUE(adopt_orphans());
  auto waited = start_process({"sh", "-c", "exit 7"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(waited) << waited.error().text();
  for (int fd : {waited->stdin_fd, waited->stdout_fd, waited->stderr_fd}) ::close(fd);
  ASSERT_TRUE(wait_until([&] { return child_has_ended(waited->pid); }, 10s));

  // The shell ends at once, leaving its background job to this process, which reaps it when it ends.
  auto left = run_process({.argv = {"sh", "-c", "sleep 1 >/dev/null 2>&1 & echo $!"}});
  ASSERT_TRUE(left) << left.error().text();
  const int orphan = std::stoi(left->stdout_text);
  EXPECT_TRUE(wait_until([&] { return parent_of(orphan) == ::getpid(); }, 10s));
  EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(orphan)); }, 10s));

  int status = 0;
  ASSERT_TRUE(reap_process(waited->pid, status, true));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(ProcessTreeTest, EndingATreeEndsWhatCarriesItsTagAndTheirDescendantsOnly) {
  const fs::path grandchild = dir_ / "grandchild.pid";
  // The grandchild drops the tag, but its parent still has it.
  const std::string unit = own_run("unit");
  const int tagged = start_tagged(unit + "/1", "env -u " + std::string(process_tree_variable) +
                                                   " sleep 300 & echo $! > '" + grandchild.string() + "'; wait");
  const int other = start_tagged(unit + "/10", "exec sleep 300");
  ASSERT_TRUE(wait_until([&] { return text_of(grandchild).ends_with("\n"); }, 10s));
  const int dropped = std::stoi(text_of(grandchild));

  end_process_tree(unit + "/1", 2s);
  EXPECT_EQ(ending_signal(tagged), SIGTERM);
  EXPECT_TRUE(wait_until([&] { return ended(dropped); }, 10s));
  EXPECT_TRUE(process_is_alive(other, std::nullopt));
  EXPECT_FALSE(child_has_ended(other));

  end_process_tree(unit + "/10", 2s);
  EXPECT_EQ(ending_signal(other), SIGTERM);
}

TEST_F(ProcessTreeTest, AStartEndsWhatAGoneRunLeftAndLeavesARunningOneAlone) {
  const fs::path runs = dir_ / "runs";
  std::string boot = text_of("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  const auto self_start = process_start_time(::getpid());
  ASSERT_TRUE(self_start);
  // A run whose process is gone, one still running (this one stands in for it), and a folder with no record.
  const std::string gone = own_run("gone"), live = own_run("live");
  fs::create_directories(runs);
  ASSERT_TRUE(atomic_write_file(runs / (gone + ".record"), "app " + boot + " 999999999 1\n"));
  fs::create_directories(runs / gone / "tessellar-models-1");
  ASSERT_TRUE(atomic_write_file(runs / (live + ".record"), "app " + boot + " " + std::to_string(::getpid()) + " " +
                                                               std::to_string(*self_start) + "\n"));
  fs::create_directories(runs / live / "tessellar-models-2");
  fs::create_directories(runs / "lost");
  const int left_behind = start_tagged(gone + "/3", "exec sleep 300");
  const int still_used = start_tagged(live + "/1", "exec sleep 300");
  ASSERT_TRUE(wait_until(
      [&] { return text_of("/proc/" + std::to_string(still_used) + "/cmdline").starts_with("sleep"); }, 10s));
  ASSERT_TRUE(wait_until(
      [&] { return text_of("/proc/" + std::to_string(left_behind) + "/cmdline").starts_with("sleep"); }, 10s));

  ASSERT_TRUE(open_run_record(runs));
  EXPECT_EQ(ending_signal(left_behind), SIGTERM);
  EXPECT_FALSE(fs::exists(runs / gone));
  EXPECT_FALSE(fs::exists(runs / (gone + ".record")));
  EXPECT_FALSE(fs::exists(runs / "lost"));
  EXPECT_TRUE(fs::exists(runs / live / "tessellar-models-2"));
  EXPECT_FALSE(child_has_ended(still_used));

  // This run's folder holds its scratch files; a clean exit ends its trees and removes folder and record.
  const fs::path scratch = run_scratch_folder();
  EXPECT_EQ(scratch.parent_path(), runs);
  EXPECT_TRUE(fs::exists(runs / (scratch.filename().string() + ".record")));
  const std::string tag = new_process_tree();
  EXPECT_TRUE(tag.starts_with(scratch.filename().string() + "/")) << tag;
  const int own = start_tagged(tag, "exec sleep 300");
  record_process_tree(tag, own);
  EXPECT_NE(text_of(runs / (scratch.filename().string() + ".record")).find("tree " + tag + " " + std::to_string(own)),
            std::string::npos);
  close_run_record(2s);
  EXPECT_EQ(ending_signal(own), SIGTERM);
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_FALSE(fs::exists(runs / (scratch.filename().string() + ".record")));
  EXPECT_NE(run_scratch_folder(), scratch);

  ::kill(still_used, SIGKILL);
  EXPECT_EQ(ending_signal(still_used), SIGKILL);
}

}  // namespace
}  // namespace tessellar::platform
