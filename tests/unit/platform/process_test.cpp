#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace tessellar::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, ReportsOutputsExitCodeAndStdin) {
  auto r = run_process({.argv = {"sh", "-c", "cat; echo err >&2; exit 3"}, .stdin_data = "secret value\n"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "secret value\n");
  EXPECT_EQ(r->stderr_text, "err\n");
  EXPECT_FALSE(r->timed_out);
}

TEST(RunProcess, UsesTheGivenEnvironmentWorkingDirectoryAndItsPath) {
  const auto dir = std::filesystem::temp_directory_path() / ("tessellar-process-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "bin");
  {
    std::ofstream tool(dir / "bin" / "stand-in");
    tool << "#!/bin/sh\necho \"$GREETING from $(pwd)\"\n";
  }
  std::filesystem::permissions(dir / "bin" / "stand-in", std::filesystem::perms::owner_all);
  auto r = run_process({.argv = {"stand-in"},
                        .env = std::vector<std::string>{"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                                                        "GREETING=hello"},
                        .cwd = dir});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stdout_text, "hello from " + dir.string() + "\n");
  std::filesystem::remove_all(dir);
}

TEST(RunProcess, EndsTheGroupAtTheTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  auto r = run_process({.argv = {"sh", "-c", "sleep 30 & sleep 30"}, .timeout = 200ms});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunProcess, ACommandThatIsNotFoundIsAnError) {
  auto r = run_process({.argv = {"tessellar-no-such-tool"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what, "Unable to start tessellar-no-such-tool");
  EXPECT_EQ(r.error().cause, "No such file or directory");
  EXPECT_EQ(r.error().text(), "Unable to start tessellar-no-such-tool: No such file or directory");
  EXPECT_FALSE(run_process({.argv = {}}));
}

TEST(RunProcess, AChildThatIgnoresItsInputDoesNotHang) {
  auto r = run_process({.argv = {"true"}, .stdin_data = std::string(1 << 20, 'x')});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 0);
}

}  // namespace
}  // namespace tessellar::platform
