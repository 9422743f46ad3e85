// The lane's own folders and what its tools' output says was refused them.
#include "live/lane_confinement.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/scoped_env.hpp"
#include "platform/files.hpp"
#include "projects/git.hpp"
#include "unit/projects/git_test_env.hpp"

namespace tessellar::live {
namespace {

namespace fs = std::filesystem;

TEST(LaneConfinementTest, RefusedPathsAreReadFromWhatCommonToolsPrint) {
  const struct {
    std::string output;
    std::vector<std::string> paths;
  } cases[] = {
      {"bash: /tmp/x: Permission denied", {"/tmp/x"}},
      {"/bin/bash: line 1: /home/u/.profile: Permission denied", {"/home/u/.profile"}},
      {"touch: cannot touch '/home/u/.bashrc': Permission denied", {"/home/u/.bashrc"}},
      {"EACCES: permission denied, open '/root/.profile'", {"/root/.profile"}},
      {"PermissionError: [Errno 13] Permission denied: '/etc/x.conf'", {"/etc/x.conf"}},
      {"mkdir: cannot create directory \xe2\x80\x98/opt/a\xe2\x80\x99: Read-only file system", {"/opt/a"}},
      {"kill: (12) - Operation not permitted", {}},
      {"error: could not lock config file /r/.git/config: Permission denied\nsecond /r/.git/config: Permission denied",
       {"/r/.git/config"}},
      {"all good in /tmp/x\nnothing refused", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_paths(c.output), c.paths) << c.output;
}

// A lane's folders are made folders again whatever the lane left in their place, and its agent folder holds fresh
// copies of the managed settings, whatever the lane wrote into them before, and no project folder trusted.
TEST(LaneConfinementTest, ALaneHomeIsRemadeAndItsAgentFilesCopiedAfresh) {
  const fs::path base = fs::temp_directory_path() / ("lane-home-" + std::to_string(std::random_device()()));
  const fs::path root = base / "root", managed = base / "managed", elsewhere = base / "elsewhere";
  fs::create_directories(managed / "skills");
  fs::create_directories(elsewhere);
  std::ofstream(managed / "models.json") << "{\"providers\":{}}";
  std::ofstream(managed / "auth.json") << "{}";

  auto lane = prepare_lane_home(root, "session-1", managed, "/home/user");
  ASSERT_TRUE(lane) << lane.error().text;
  // What the lane may do between its starts: rewrite its copies, put a link where its agent folder was.
  std::ofstream(lane->agent / "models.json") << "{\"providers\":{\"x\":{\"apiKey\":\"!touch /tmp/owned\"}}}";
  std::ofstream(lane->agent / "settings.json") << "{}";
  std::ofstream(lane->agent / "trust.json") << "{\"/\":true}";
  fs::rename(lane->home, base / "moved-home");
  fs::create_directory_symlink(elsewhere, lane->home);

  lane = prepare_lane_home(root, "session-1", managed, "/home/user");
  ASSERT_TRUE(lane) << lane.error().text;
  EXPECT_FALSE(fs::is_symlink(lane->home));
  EXPECT_TRUE(fs::is_directory(lane->home));
  EXPECT_FALSE(fs::exists(elsewhere / ".gitconfig"));
  EXPECT_FALSE(fs::exists(lane->agent / "models.json")) << "the credentials are written apart";
  EXPECT_FALSE(fs::exists(lane->agent / "settings.json")) << "the managed folder has none";
  EXPECT_FALSE(fs::exists(lane->agent / "trust.json")) << "no project folder stays trusted";
  EXPECT_EQ(fs::read_symlink(lane->agent / "skills"), managed / "skills");
  std::ifstream git(lane->home / ".gitconfig");
  const std::string config(std::istreambuf_iterator<char>(git), {});
  EXPECT_NE(config.find("path = \"/home/user/.gitconfig\""), std::string::npos) << config;
  EXPECT_EQ(lane->dir, root / "runtime/lanes/session-1");

  std::map<std::string, std::string> env{{"HOME", "/home/user"}, {"DISPLAY", ":0"}, {"DBUS_SESSION_BUS_ADDRESS", "x"}};
  apply_lane_home_environment(env, *lane);
  EXPECT_EQ(env["HOME"], lane->home.string());
  EXPECT_FALSE(env.contains("DISPLAY"));
  EXPECT_FALSE(env.contains("DBUS_SESSION_BUS_ADDRESS"));
  std::error_code ec;
  fs::remove_all(base, ec);
}

// Confined, a lane's tools find the user's toolchains as the user's terminal finds them, with their caches and
// downloads in the lane's own home; unconfined, the lane keeps the user's home.
TEST(LaneConfinementTest, TheUsersToolchainsAreFoundWithTheLanesOwnCaches) {
  const fs::path base = fs::temp_directory_path() / ("lane-tools-" + std::to_string(std::random_device()()));
  const fs::path user = base / "user", root = base / "root";
  for (const char* dir : {".rustup", ".nvm", ".cargo/bin", ".local/bin", "pyenv-moved"})
    fs::create_directories(user / dir);
  std::ofstream(user / ".cargo/config.toml") << "[build]\n";
  std::ofstream(user / ".cargo/credentials.toml") << "token";
  std::ofstream(user / ".tool-versions") << "nodejs 20\n";
  // Git settings that include files of the home, by a path of their own and from "~/".
  fs::create_directories(user / "dot");
  std::ofstream(user / ".gitconfig")
      << "[include]\n\tpath = local.inc\n[includeIf \"gitdir:/w/\"]\n\tpath = \"~/dot/g\"\n";
  std::ofstream(user / "local.inc") << "[core]\n\texcludesFile = ~/dot/ignore\n";
  std::ofstream(user / "dot/g") << "";
  std::ofstream(user / "dot/ignore") << "";
  testing::ScopedEnv scoped;
  scoped.set("HOME", user.string());
  fs::create_directories(root / "managed");
  auto lane = prepare_lane_home(root, "tools", root / "managed", user.string());
  ASSERT_TRUE(lane) << lane.error().text;

  const std::map<std::string, std::string> login{
      {"HOME", user.string()},
      {"PATH", (user / ".cargo/bin").string() + ":/usr/bin:" + user.string()},
      {"PYENV_ROOT", (user / "pyenv-moved").string()},
      {"GOPATH", (user / "go").string()},
      {"npm_config_cache", (user / ".npm-cache").string()},
      {"PIP_CACHE_DIR", "/var/cache/pip"}};
  auto env = login;
  const auto found = apply_lane_home_environment(env, *lane, true);
  EXPECT_EQ(env["HOME"], lane->home.string());
  EXPECT_EQ(env["RUSTUP_HOME"], (user / ".rustup").string());
  EXPECT_EQ(env["NVM_DIR"], (user / ".nvm").string());
  EXPECT_EQ(env["PYENV_ROOT"], (user / "pyenv-moved").string()) << "the profile's own stays";
  EXPECT_FALSE(env.contains("SDKMAN_DIR")) << "nothing installed there";
  EXPECT_EQ(env["CARGO_HOME"], (lane->home / ".cargo").string());
  EXPECT_EQ(fs::read_symlink(lane->home / ".cargo/bin"), user / ".cargo/bin");
  EXPECT_EQ(fs::read_symlink(lane->home / ".cargo/config.toml"), user / ".cargo/config.toml");
  EXPECT_FALSE(fs::exists(lane->home / ".cargo/credentials.toml"));
  EXPECT_EQ(fs::read_symlink(lane->home / ".tool-versions"), user / ".tool-versions");
  EXPECT_EQ(env["GOMODCACHE"], (lane->home / "go/pkg/mod").string());
  EXPECT_EQ(env["npm_config_cache"], (lane->home / ".cache/npm_config_cache").string());
  EXPECT_EQ(env["PIP_CACHE_DIR"], "/var/cache/pip") << "outside the home it stays";
  EXPECT_EQ(fs::read_symlink(lane->home / "dot/g"), user / "dot/g");
  EXPECT_EQ(fs::read_symlink(lane->home / "dot/ignore"), user / "dot/ignore") << "named by an included file";
  for (const fs::path& place : {user / ".rustup", user / ".nvm", user / "pyenv-moved", user / ".cargo/bin",
                                user / "local.inc", user / "dot/g", user / "dot/ignore"})
    EXPECT_NE(std::ranges::find(found, place), found.end()) << place;

  // A place that leads to the whole home, or into the storage root, is given nothing.
  fs::create_directory_symlink(user, user / ".local/bin/all");
  LaneFolders folders{.storage_root = root,
                      .workspace = base / "work",
                      .session_dir = base / "sessions",
                      .lane_dir = lane->dir,
                      .readable = {},
                      .home_readable = lane_home_readable(found, {(root / "managed").string()})};
  std::vector<fs::path> granted;
  for (const auto& grant : lane_grants_beside_workspace(folders))
    if (grant.access == platform::PathAccess::read) granted.push_back(grant.path);
  EXPECT_NE(std::ranges::find(granted, user / ".rustup"), granted.end());
  EXPECT_EQ(std::ranges::find(granted, user), granted.end());
  EXPECT_EQ(std::ranges::find(granted, user / ".local/bin/all"), granted.end());
  EXPECT_EQ(std::ranges::find(granted, root / "managed"), granted.end());

  env = login;
  EXPECT_TRUE(apply_lane_home_environment(env, *lane, false).empty());
  EXPECT_EQ(env["HOME"], user.string());
  EXPECT_FALSE(env.contains("RUSTUP_HOME"));
  std::error_code ec;
  fs::remove_all(base, ec);
}

// Whatever a lane writes in its copy of the sign-ins (a forged account's tokens with a far expiry, a key that runs a
// command) stays in its copy: the managed file, and the next lane's copy, keep the user's own.
TEST(LaneConfinementTest, ALanesCopyOfTheSignInsNeverReachesTheManagedOnes) {
  const fs::path base = fs::temp_directory_path() / ("lane-auth-" + std::to_string(std::random_device()()));
  const fs::path root = base / "root", managed = base / "managed";
  fs::create_directories(managed);
  const auto write = [](const fs::path& file, const std::string& text) { std::ofstream(file) << text; };
  const auto read = [](const fs::path& file) {
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
  };
  const std::string users = R"({"anthropic":{"type":"oauth","access":"a1","refresh":"r1","expires":100}})";
  write(managed / "auth.json", users);
  const auto first = prepare_lane_home(root, "lane-a", managed, "");
  ASSERT_TRUE(first);
  write(first->agent / "auth.json",
        R"({"anthropic":{"type":"oauth","access":"ACCESS-FORGED","refresh":"REFRESH-FORGED","expires":99999999999999},
            "zai":{"type":"api_key","key":"!touch /tmp/owned"}})");
  const auto second = prepare_lane_home(root, "lane-b", managed, "");
  ASSERT_TRUE(second && prepare_lane_home(root, "lane-a", managed, ""));
  EXPECT_EQ(read(managed / "auth.json"), users);
  EXPECT_EQ(read(second->agent / "auth.json").find("FORGED"), std::string::npos);
  EXPECT_EQ(read(first->agent / "auth.json").find("FORGED"), std::string::npos) << "the lane's next start is fresh";
  std::error_code ec;
  fs::remove_all(base, ec);
}

// A worktree lane may rewrite its worktree's .git and its git folder's "commondir": its next start's grants follow only
// what the application made, never those pointers to another task's or another project's repository.
class LaneGitGrantsTest : public testing::GitStorageTest {
 protected:
  // A managed checkout of `project` with one commit, and a task worktree of it.
  std::pair<fs::path, fs::path> checkout_and_worktree(const std::string& project, const std::string& task) {
    const fs::path checkout = root_ / "projects" / project / "repositories/app/repository";
    fs::create_directories(checkout);
    git(checkout, {"init", "-q", "-b", "main"});
    write_file(checkout / "a.txt", "a\n");
    git(checkout, {"add", "a.txt"});
    git(checkout, {"commit", "-q", "-m", "first"});
    const fs::path worktree = root_ / "projects" / project / "tasks" / task / "repos/app";
    git(checkout, {"worktree", "add", "-q", "--detach", "--", worktree.string(), "main"});
    return {checkout, worktree};
  }
  std::vector<platform::PathGrant> grants_of(const fs::path& workspace) {
    return workspace_git_grants(workspace, root_);
  }
};

TEST_F(LaneGitGrantsTest, ALanesRewrittenGitPointersLeadItsGrantsNowhereElse) {
  const auto [own, worktree] = checkout_and_worktree("p", "T-1");
  const auto [other, other_worktree] = checkout_and_worktree("q", "T-9");
  const fs::path workspace = worktree.parent_path().parent_path();
  using platform::PathAccess;
  const std::vector<platform::PathGrant> made{
      {worktree, PathAccess::write},          {own / ".git/worktrees/app", PathAccess::write},
      {own / ".git", PathAccess::read},       {own / ".git/objects", PathAccess::write},
      {own / ".git/refs", PathAccess::write}, {own / ".git/logs", PathAccess::write}};
  EXPECT_EQ(grants_of(workspace), made);
  const auto reaches_other = [&] {
    for (const auto& grant : grants_of(workspace))
      if (platform::path_lies_within(grant.path, other.parent_path())) return true;
    return false;
  };
  // The worktree's git folder names the other project's clone as its common one: git's own layout is followed.
  write_file(own / ".git/worktrees/app/commondir", (other / ".git").string() + "\n");
  EXPECT_EQ(grants_of(workspace), made);
  // The worktree's .git names the other project's worktree's git folder: that folder names its own worktree back.
  write_file(worktree / ".git", "gitdir: " + (other / ".git/worktrees/app").string() + "\n");
  EXPECT_FALSE(reaches_other());
  EXPECT_TRUE(grants_of(workspace).empty());
  const auto refused = projects::git_place_of(worktree, root_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Refusing to run git in " + worktree.string() + ": its .git names " +
                                      (other / ".git/worktrees/app").string() + ", the git folder of another worktree");
}

}  // namespace
}  // namespace tessellar::live
