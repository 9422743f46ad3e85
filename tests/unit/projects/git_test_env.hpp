/*
 * Gives tests a work directory beside the storage root for running real git, and restores the
 * changed environment variables afterwards. SetUp lets the base fixture provide root_, creates the
 * directory and redirects the variables through set_env, which keeps the earlier values in
 * saved_env_. TearDown replays that map, deletes the directory and then tears down the base. Git
 * runs go through try_git, and git adds the demand for exit code 0. make_bare builds on make_repo,
 * and both leave their repositories under work_.
 */
#pragma once
// A storage root with a database, and a git that ignores the machine's configuration: no system config, HOME in a
// temporary directory, a fixed author and committer. Helpers run real git and make small repositories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "unit/core/storage_root_fixture.hpp"

namespace tessellar::testing {

class GitStorageTest : public StorageRootDatabaseTest {
 protected:
  void SetUp() override {
    StorageRootDatabaseTest::SetUp();
    // A sibling of the storage root, so repositories made here do not show up inside it: a root
    // named r1 gives r1-work. The base SetUp must have run, because the path is derived from
    // root_.
    work_ = root_.parent_path() / (root_.filename().string() + "-work");
    std::filesystem::create_directories(work_ / "home");
    set_env("GIT_CONFIG_NOSYSTEM", "1");
    set_env("HOME", (work_ / "home").string());
    set_env("GIT_AUTHOR_NAME", "Test Author");
    set_env("GIT_AUTHOR_EMAIL", "author@example.invalid");
    set_env("GIT_COMMITTER_NAME", "Test Author");
    set_env("GIT_COMMITTER_EMAIL", "author@example.invalid");
  }
  void TearDown() override {
    // An empty optional marks a variable that was not set before; it is removed again, since
    // setting it to an empty string would be a different state.
    for (const auto& [name, previous] : saved_env_) {
      if (previous) {
        ::setenv(name.c_str(), previous->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // With the error code, a failed removal does not throw, so the base TearDown below still runs.
    std::error_code ec;
    std::filesystem::remove_all(work_, ec);
    StorageRootDatabaseTest::TearDown();
  }

  void set_env(const std::string& name, const std::string& value) {
    // The first call for a name records the value; a later one would otherwise save the test's own
    // value as the original.
    if (!saved_env_.contains(name)) {
      const char* previous = std::getenv(name.c_str());
      saved_env_[name] = previous ? std::optional<std::string>(previous) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Runs git in `cwd`; the test fails when git does not succeed. Returns standard output.
  std::string git(const std::filesystem::path& cwd, std::vector<std::string> args) {
    auto result = try_git(cwd, std::move(args));
    // A non-void function cannot use ASSERT, so after a failure the test goes on with whatever
    // output there was.
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    return result.stdout_text;
  }
  // Leaves the exit code to the caller. When the process cannot be run, the test is marked failed
  // and a default result comes back.
  platform::ProcessResult try_git(const std::filesystem::path& cwd, std::vector<std::string> args) {
    platform::ProcessRequest request;
    request.argv = {"git"};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.cwd = cwd;
    auto result = platform::run_process(request);
    EXPECT_TRUE(result) << (result ? "" : result.error().text());
    return result ? *result : platform::ProcessResult{};
  }
  std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
  }
  // Goes through try_git because symbolic-ref exits non-zero on a detached HEAD; the result is
  // then an empty string.
  std::string current_branch(const std::filesystem::path& repo) {
    return trimmed(try_git(repo, {"symbolic-ref", "--quiet", "--short", "HEAD"}).stdout_text);
  }
  std::string rev(const std::filesystem::path& repo, const std::string& what) {
    return trimmed(git(repo, {"rev-parse", what}));
  }

  static void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A working repository at `work_/name` on `branch` with one commit of `file`.
  std::filesystem::path make_repo(const std::string& name, const std::string& branch = "main",
                                  const std::string& file = "a.txt") {
    const auto repo = work_ / name;
    std::filesystem::create_directories(repo);
    // Naming the branch keeps the result independent of git's default branch name.
    git(repo, {"init", "-q", "-b", branch});
    write_file(repo / file, name + "\n");
    git(repo, {"add", "--", file});
    git(repo, {"commit", "-q", "-m", "first"});
    return repo;
  }
  // A bare repository cloned from a fresh working one.
  std::filesystem::path make_bare(const std::string& name, const std::string& branch = "main") {
    // The source repository stays in place: for lib, work_ ends up holding both lib-src and
    // lib.git.
    const auto source = make_repo(name + "-src", branch);
    const auto bare = work_ / (name + ".git");
    git(work_, {"clone", "-q", "--bare", "--", source.string(), bare.string()});
    return bare;
  }

  std::filesystem::path work_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace tessellar::testing
