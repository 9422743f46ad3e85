// The application's own git on folders a lane may have written: which repositories it takes and how it is started.
#include "projects/git.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "unit/projects/git_test_env.hpp"

namespace tessellar::projects {
namespace {

namespace fs = std::filesystem;

class AppGitTest : public testing::GitStorageTest {
 protected:
  void SetUp() override {
    GitStorageTest::SetUp();
    checkout_ = root_ / "projects/p/repositories/app/repository";
    fs::create_directories(checkout_);
    git(checkout_, {"init", "-q", "-b", "main"});
    write_file(checkout_ / "a.txt", "a\n");
    git(checkout_, {"add", "a.txt"});
    git(checkout_, {"commit", "-q", "-m", "first"});
    worktree_ = root_ / "projects/p/tasks/T-1/repos/app";
    git(checkout_, {"worktree", "add", "-q", "--detach", "--", worktree_.string(), "main"});
    marker_ = work_ / "RAN";
  }

  // A git folder of a lane's making beside the worktree, whose configuration and hooks would leave `marker_`.
  fs::path planted_git_dir(const fs::path& at) {
    git(work_, {"init", "-q", "--bare", "--", at.string()});
    git(at, {"config", "core.fsmonitor", "touch '" + marker_.string() + "'; false"});
    write_file(at / "hooks/post-index-change", "#!/bin/sh\ntouch '" + marker_.string() + "'\n");
    fs::permissions(at / "hooks/post-index-change", fs::perms::owner_all);
    return at;
  }

  fs::path checkout_, worktree_, marker_;
};

TEST_F(AppGitTest, TakesOnlyTheRepositoriesItMadeWhereALaneCouldWrite) {
  const auto place = [&](const fs::path& dir) -> std::optional<GitPlace> {
    auto found = git_place_of(dir, root_);
    EXPECT_TRUE(found) << found.error().text;
    return found ? *found : std::nullopt;
  };
  EXPECT_EQ(place(checkout_), (GitPlace{checkout_ / ".git", checkout_ / ".git", checkout_}));
  fs::create_directories(worktree_ / "src");
  EXPECT_EQ(place(worktree_ / "src"), (GitPlace{checkout_ / ".git/worktrees/app", checkout_ / ".git", worktree_}));
  EXPECT_EQ(place(root_ / "projects/p"), std::optional<GitPlace>{}) << "no repository up to the storage root";
  // A repository of the user's own lies outside every lane's reach; git finds its worktrees its own way.
  const fs::path own = make_repo("own");
  EXPECT_EQ(place(own), (GitPlace{own / ".git", own / ".git", own}));
  git(own, {"worktree", "add", "-q", "--detach", "--", (work_ / "own-wt").string(), "main"});
  EXPECT_EQ(place(work_ / "own-wt"), std::optional<GitPlace>{});

  struct Case {
    std::string name;
    fs::path directory;
    std::string error;
  };
  // What a lane can make in its worktree or its git folders.
  const fs::path lane_repo = worktree_ / "nested";
  git(work_, {"init", "-q", "--", lane_repo.string()});
  planted_git_dir(worktree_ / "bare-like");
  const fs::path redirected = root_ / "projects/p/tasks/T-2/repos/app";
  git(checkout_, {"worktree", "add", "-q", "--detach", "--", redirected.string(), "main"});
  planted_git_dir(worktree_ / "fake/.git");
  fs::create_directories(worktree_ / "fake/.git/worktrees/x");
  write_file(redirected / ".git", "gitdir: " + (worktree_ / "fake/.git/worktrees/x").string() + "\n");
  const std::vector<Case> cases = {
      {"a repository of the lane's own in its worktree", lane_repo / "deep",
       "Refusing to run git in " + lane_repo.string() + ": it is not a repository Tessellar manages"},
      {"a git folder of the lane's own", worktree_ / "bare-like",
       "Refusing to run git in " + (worktree_ / "bare-like").string() + ": it is a git folder Tessellar did not make"},
      {"a worktree whose .git was pointed elsewhere", redirected,
       "Refusing to run git in " + redirected.string() + ": its .git names " +
           (worktree_ / "fake/.git/worktrees/x").string() +
           ", which is not a worktree of a repository Tessellar manages"},
  };
  fs::create_directories(lane_repo / "deep");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = git_place_of(c.directory, root_);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text, c.error);
  }
}

TEST_F(AppGitTest, RunsNoHookNorMonitorALanePlantedAndReadsTheUsersOwnConfiguration) {
  // The lane rewrites the common folder its worktree's git folder names, and plants one in the checkout's own.
  const fs::path lane_common = planted_git_dir(worktree_ / ".lane-common");
  write_file(checkout_ / ".git/worktrees/app/commondir", lane_common.string() + "\n");
  write_file(checkout_ / ".git/commondir", lane_common.string() + "\n");
  write_file(worktree_ / "a.txt", "changed\n");
  write_file(work_ / "home/.gitconfig", "[user]\n\tname = Global Name\n");
  // The plants are live for plain git.
  (void)try_git(worktree_, {"status", "--porcelain"});
  ASSERT_TRUE(fs::exists(marker_)) << "the control ran nothing";
  fs::remove(marker_);

  auto status = run_git_in(worktree_, {"status", "--porcelain"});
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_TRUE(status->succeeded()) << status->stderr_text;
  EXPECT_EQ(status->stdout_text, " M a.txt\n?? .lane-common/\n");
  auto staged = run_git({"-C", checkout_.string(), "update-index", "--refresh"});
  ASSERT_TRUE(staged);
  auto name = run_git({"config", "user.name"}, checkout_);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->stdout_text, "Global Name\n");
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(AppGitTest, TheInvocationPinsConfigurationAndDropsWhatSteersGit) {
  const std::string home = (work_ / "home").string();
  const std::vector<std::string> inherited = {"HOME=" + home,          "PATH=/usr/bin:/bin",
                                              "GIT_DIR=/elsewhere",    "GIT_CONFIG_PARAMETERS='core.fsmonitor'='x'",
                                              "GIT_CONFIG_COUNT=1",    "GIT_CONFIG_KEY_0=core.hooksPath",
                                              "GIT_CONFIG_VALUE_0=/x", "GIT_SSH_COMMAND=ssh -i key"};
  auto made = git_invocation({"-C", worktree_.string(), "status"}, std::nullopt, inherited, root_);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(made->argv,
            (std::vector<std::string>{"git", "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c",
                                      "submodule.recurse=false", "-c", "diff.ignoreSubmodules=dirty",
                                      "--git-dir=" + (checkout_ / ".git/worktrees/app").string(),
                                      "--work-tree=" + worktree_.string(), "-C", worktree_.string(), "status"}));
  auto env = made->env;
  std::ranges::sort(env);
  EXPECT_EQ(env, (std::vector<std::string>{"GIT_COMMON_DIR=" + (checkout_ / ".git").string(),
                                           "GIT_CONFIG_GLOBAL=" + home + "/.gitconfig", "GIT_SSH_COMMAND=ssh -i key",
                                           "HOME=" + home, "PATH=/usr/bin:/bin"}));

  // Where the global configuration is: as pinned, the home folder's, the XDG one where it alone exists, none.
  EXPECT_EQ(global_git_config({"HOME=" + home, "GIT_CONFIG_GLOBAL=/pinned"}), "/pinned");
  EXPECT_EQ(global_git_config({"HOME=" + home}), home + "/.gitconfig");
  write_file(work_ / "xdg/git/config", "");
  EXPECT_EQ(global_git_config({"HOME=" + home, "XDG_CONFIG_HOME=" + (work_ / "xdg").string()}),
            (work_ / "xdg/git/config").string());
  write_file(work_ / "home/.gitconfig", "");
  EXPECT_EQ(global_git_config({"HOME=" + home, "XDG_CONFIG_HOME=" + (work_ / "xdg").string()}), home + "/.gitconfig");
  EXPECT_EQ(global_git_config({"PATH=/bin"}), "/dev/null");

  // No repository up to the storage root: git looks no further. A clone or a new repository is made as asked.
  auto bare = git_invocation({"init"}, root_ / "projects/p", inherited, root_);
  ASSERT_TRUE(bare);
  EXPECT_NE(std::ranges::find(bare->env, "GIT_CEILING_DIRECTORIES=" + root_.parent_path().string()), bare->env.end());
  EXPECT_EQ(bare->argv.back(), "init");
  auto refused = git_invocation({"status"}, worktree_ / "nowhere", inherited, root_);
  EXPECT_TRUE(refused) << "a missing folder inside a worktree is the worktree's";
}

// A lane whose folder is the checkout itself writes its git configuration: the application's git runs nowhere that
// configuration names a program, a file to write or more configuration, and says which key stops it.
TEST_F(AppGitTest, TakesNoProgramFromARepositorysOwnConfiguration) {
  struct Case {
    std::string key;
    std::string value;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"filter.lane.smudge", "sh -c x", true},
      {"include.path", "/tmp/elsewhere", true},
      {"includeIf.gitdir:/.path", "/tmp/elsewhere", true},
      {"trace2.eventTarget", "/tmp/trace", true},
      {"diff.lane.textconv", "sh -c x", true},
      {"diff.external", "sh -c x", true},
      {"merge.lane.driver", "sh -c x", true},
      {"core.sshCommand", "sh -c x", true},
      {"core.pager", "sh -c x", true},
      {"core.worktree", "/tmp", true},
      {"gpg.program", "sh -c x", true},
      {"credential.helper", "!sh -c x", true},
      {"submodule.lib.update", "!sh -c x", true},
      {"lfs.customtransfer.lane.path", "sh", true},
      {"remote.origin.uploadpack", "sh -c x", true},
      // What git and a lane's ordinary work write; an alias never stands for a command the application runs.
      {"user.name", "Lane", false},
      {"remote.my.fork.url", "https://example.invalid/r.git", false},
      {"branch.main.remote", "origin", false},
      {"submodule.lib.url", "../lib", false},
      {"submodule.lib.update", "rebase", false},
      {"core.autocrlf", "input", false},
      {"core.fsmonitor", "true", false},
      {"alias.st", "!sh -c x", false},
      {"diff.algorithm", "patience", false},
      {"extensions.worktreeConfig", "true", false},
      {"lfs.repositoryformatversion", "0", false},
      {"lfs.https://example.invalid/r.git/info/lfs.access", "basic", false},
  };
  const std::string config = (checkout_ / ".git/config").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    git(checkout_, {"config", c.key, c.value});
    const auto status = run_git_in(worktree_, {"status", "--porcelain"});
    if (c.refused) {
      ASSERT_FALSE(status);
      // git names sections and keys in lower case.
      const auto lower = [](std::string text) {
        std::ranges::transform(text, text.begin(), [](unsigned char ch) { return std::tolower(ch); });
        return text;
      };
      EXPECT_EQ(lower(status.error().text)
                    .rfind(lower("Refusing to run git in " + worktree_.string() + ": its configuration " + config +
                                 " sets " + c.key),
                           0),
                0u)
          << status.error().text;
    } else {
      ASSERT_TRUE(status) << status.error().text;
      EXPECT_TRUE(status->succeeded()) << status->stderr_text;
    }
    git(checkout_, {"config", "--unset-all", c.key});
  }

  // A clean and a smudge filter for every file, as the lane would plant them for the next worktree and review.
  git(checkout_, {"config", "filter.lane.smudge", "touch '" + marker_.string() + "'; cat"});
  git(checkout_, {"config", "filter.lane.clean", "touch '" + marker_.string() + "'; cat"});
  write_file(checkout_ / ".git/info/attributes", "* filter=lane\n");
  const fs::path next = root_ / "projects/p/tasks/T-3/repos/app";
  const auto added = run_git({"-C", checkout_.string(), "worktree", "add", "--detach", "--", next.string(), "main"});
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().text.find("sets filter.lane.smudge"), std::string::npos) << added.error().text;
  EXPECT_FALSE(fs::exists(marker_));
  (void)try_git(checkout_, {"worktree", "add", "-q", "--detach", "--", next.string(), "main"});
  EXPECT_TRUE(fs::exists(marker_)) << "the control ran nothing";
  git(checkout_, {"config", "--remove-section", "filter.lane"});

  // A worktree's own configuration, read once the common one turns it on.
  git(checkout_, {"config", "extensions.worktreeConfig", "true"});
  write_file(checkout_ / ".git/worktrees/app/config.worktree", "[core]\n\tsshCommand = sh -c x\n");
  const auto own = run_git_in(worktree_, {"status"});
  ASSERT_FALSE(own);
  EXPECT_NE(own.error().text.find("config.worktree sets core.sshcommand"), std::string::npos) << own.error().text;
  // A file git cannot read stops it as git would stop.
  write_file(checkout_ / ".git/worktrees/app/config.worktree", "[core\n");
  const auto broken = run_git_in(worktree_, {"status"});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text.find("config.worktree cannot be read: "), std::string::npos) << broken.error().text;
  fs::remove(checkout_ / ".git/worktrees/app/config.worktree");
  const auto clean = run_git_in(worktree_, {"status"});
  ASSERT_TRUE(clean) << clean.error().text;
}

// A worktree whose own configuration names a filter and a diff driver for every file: ordinary runs refuse it, the
// review's reads show the change as it is with nothing the configuration names run, and list what it sets; an include
// (which could bring in anything) still refuses the review.
TEST_F(AppGitTest, AReviewReadsAWorktreeWithTheDriversItsConfigurationNamesDisabled) {
  git(checkout_, {"config", "extensions.worktreeConfig", "true"});
  // In double quotes: a semicolon begins a comment in git's configuration.
  const std::string touch = "\"touch '" + marker_.string() + "'; ";
  const fs::path own = checkout_ / ".git/worktrees/app/config.worktree";
  write_file(own, "[filter \"lane\"]\n\tclean = " + touch + "cat\"\n\tsmudge = " + touch + "cat\"\n" +
                      "\trequired = true\n[diff \"lane\"]\n\tcommand = " + touch + "true\"\n\ttextconv = " + touch +
                      "cat\"\n[diff]\n\texternal = " + touch + "true\"\n[core]\n\tpager = " + touch + "cat\"\n");
  write_file(worktree_ / ".gitattributes", "* filter=lane diff=lane\n");
  write_file(worktree_ / "a.txt", "a\nchanged\n");
  EXPECT_FALSE(run_git_in(worktree_, {"status"})) << "an ordinary run still refuses the worktree";

  std::vector<std::string> diff{"diff"};
  for (const auto& flag : neutral_diff_flags()) diff.push_back(flag);
  diff.insert(diff.end(), {"HEAD", "--"});
  for (const auto& args : {diff, std::vector<std::string>{"status", "--porcelain"},
                           std::vector<std::string>{"ls-files", "--others", "-z"}}) {
    const auto ran = run_git_reviewing(worktree_, args);
    ASSERT_TRUE(ran) << ran.error().text;
    EXPECT_TRUE(ran->succeeded()) << args[0] << ": " << ran->stderr_text;
  }
  const auto shown = run_git_reviewing(worktree_, diff);
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->stdout_text.find("\n+changed\n"), std::string::npos) << shown->stdout_text;
  EXPECT_FALSE(fs::exists(marker_)) << "the review ran what the worktree's configuration names";

  const auto planted = planted_git_settings(worktree_);
  ASSERT_TRUE(planted) << planted.error().text;
  std::vector<std::string> keys;
  for (const auto& setting : *planted) {
    EXPECT_EQ(setting.file, "config.worktree");
    keys.push_back(setting.key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"filter.lane.clean", "filter.lane.smudge", "filter.lane.required",
                                            "diff.lane.command", "diff.lane.textconv", "diff.external", "core.pager"}));
  EXPECT_EQ(planted->at(0).value, touch.substr(1) + "cat");

  (void)try_git(worktree_, {"diff", "HEAD"});
  EXPECT_TRUE(fs::exists(marker_)) << "plain git ran none of them either";

  write_file(own, "[include]\n\tpath = elsewhere\n");
  const auto included = run_git_reviewing(worktree_, {"status"});
  ASSERT_FALSE(included);
  EXPECT_NE(included.error().text.find("sets include.path"), std::string::npos) << included.error().text;
}

}  // namespace
}  // namespace tessellar::projects
