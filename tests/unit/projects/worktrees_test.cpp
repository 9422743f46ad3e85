/*
 * Checks how git worktrees are listed, removed and pruned, and how the runtime directory of a role
 * instance is named, created and deleted. The first three tests give literal strings and paths to
 * the parser, the name builder and the rebasing function. The fixture tests work below root_ and
 * work_, and the last two build a repository with make_repo so that effects and messages come from
 * a real git. Results are tested before they are dereferenced, because a failed one carries
 * error().text in place of a value.
 */
#include <gtest/gtest.h>

#include "projects/git_worktrees.hpp"
#include "unit/projects/git_test_env.hpp"

namespace tessellar::projects {
namespace {
namespace fs = std::filesystem;

class WorktreesTest : public testing::GitStorageTest {};

TEST(WorktreePorcelain, KeepsPathsAsPrintedWithEitherLineEnd) {
  const std::string lf =
      "worktree /repos/with space\nHEAD 0123\nbranch refs/heads/main\n\nworktree /repos/other\nHEAD 4567\ndetached\n";
  const std::vector<std::string> expected{"/repos/with space", "/repos/other"};
  EXPECT_EQ(parse_worktree_porcelain(lf), expected);

  // Turns each \n into \r\n and expects the same list, so a \r left at the end of a path would
  // fail here.
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(parse_worktree_porcelain(crlf), expected);

  // The prefix must match exactly. Nothing after "worktree " gives an empty path, spaces around a
  // path belong to it, and the capitalised line is no entry.
  EXPECT_EQ(parse_worktree_porcelain("worktree \nworktree  padded \nWorktree /x\n"),
            (std::vector<std::string>{"", " padded "}));
  EXPECT_TRUE(parse_worktree_porcelain("").empty());
}

TEST(RoleRuntimeDir, NameFromSlugAndInstanceId) {
  struct Case {
    fs::path base;
    std::string slug, instance_id;
    fs::path expected;
  };
  // The name is the slugged role plus up to eight characters of the id after its dash:
  // instance-0123456789ab gives 01234567, i-1 gives 1, and abcdefghijkl without a dash gives
  // abcdefgh. An empty slug becomes "project". The directory is a sibling of the base, whether or
  // not the base ends in a slash.
  const std::vector<Case> cases = {
      {"/root/projects/app/sessions", "Code Reviewer", "instance-0123456789ab",
       "/root/projects/app/role-runtimes/code-reviewer-01234567"},
      {"/root/projects/app/sessions", "writer", "abcdefghijkl", "/root/projects/app/role-runtimes/writer-abcdefgh"},
      {"/root/projects/app/sessions", "writer", "instance-abc", "/root/projects/app/role-runtimes/writer-abc"},
      {"/root/projects/app/sessions", "", "instance-0123456789", "/root/projects/app/role-runtimes/project-01234567"},
      {"/root/projects/app/sessions/", "writer", "i-1", "/root/projects/app/role-runtimes/writer-1"},
      {"/", "writer", "i-1", "/role-runtimes/writer-1"},
      {"", "writer", "i-1", "role-runtimes/writer-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(role_runtime_dir_path(c.base, c.slug, c.instance_id), c.expected) << c.base << " " << c.slug;
  }
}

TEST(RebasePath, OnlyPathsUnderTheOldBase) {
  EXPECT_EQ(rebase_path("/a/b/c/d", "/a/b", "/x"), fs::path("/x/c/d"));
  // The trailing slash adds an empty last component to the old base, which must not stop the
  // match. The result is /x without a slash, since fs::path treats /x/ as a different path.
  EXPECT_EQ(rebase_path("/a/b", "/a/b/", "/x"), fs::path("/x"));
  // /a/bc starts with the characters of /a/b but is not below it, so the comparison has to go by
  // whole components.
  EXPECT_EQ(rebase_path("/a/bc/d", "/a/b", "/x"), std::nullopt);
  EXPECT_EQ(rebase_path("/a", "/a/b", "/x"), std::nullopt);
}

TEST_F(WorktreesTest, RuntimeDirIsCreatedOnceAndDisposed) {
  const fs::path base = root_ / "projects" / "app" / "sessions";
  auto first = ensure_role_runtime_dir(base, "Code Reviewer", "instance-0123456789ab");
  ASSERT_TRUE(first) << first.error().text;
  // The marker shows that the second call finds the directory again and does not empty or recreate
  // it.
  write_file(*first / "notes.txt", "kept");
  auto second = ensure_role_runtime_dir(base, "Code Reviewer", "instance-0123456789ab");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, root_ / "projects" / "app" / "role-runtimes" / "code-reviewer-01234567");
  EXPECT_TRUE(fs::exists(*first / "notes.txt"));

  ASSERT_TRUE(dispose_runtime_dir(*first));
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_TRUE(dispose_runtime_dir(*first)) << "a missing directory is no error";
}

TEST_F(WorktreesTest, RuntimeDirThatCannotBeCreated) {
  // A regular file in the middle of the path makes creation fail whatever rights the user has. The
  // system's reason after the colon is left open.
  write_file(work_ / "blocker", "a file where a directory is wanted");
  auto made = ensure_role_runtime_dir(work_ / "blocker" / "sessions", "writer", "i-1");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().text.starts_with("Unable to create role runtime dir " +
                                            (work_ / "blocker" / "role-runtimes" / "writer-1").string() + ": "))
      << made.error().text;
}

TEST_F(WorktreesTest, MissingWorktreeIsDisposedWithoutGit) {
  // Git could not run in a repository that does not exist, so success here means the missing
  // worktree is noticed first.
  EXPECT_TRUE(dispose_worktree(work_ / "no-such-repository", work_ / "no-such-worktree"));
}

TEST_F(WorktreesTest, ListingOutsideARepositoryIsGitsOwnError) {
  fs::create_directories(work_ / "plain");
  auto listed = list_worktree_paths(work_ / "plain");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().text.starts_with("fatal:")) << listed.error().text;
  // Git ends its messages with a newline; equality with the trimmed text shows that it was cut
  // off.
  EXPECT_EQ(listed.error().text, trimmed(listed.error().text));

  // Listing hands on git's words alone, while pruning puts the repository path in front of them.
  auto pruned = prune_worktrees(work_ / "plain");
  ASSERT_FALSE(pruned);
  EXPECT_TRUE(
      pruned.error().text.starts_with("Unable to prune git worktrees in " + (work_ / "plain").string() + ": fatal:"))
      << pruned.error().text;
}

TEST_F(WorktreesTest, AddListRemoveAndPruneWithRealGit) {
  const fs::path repo = make_repo("main-repo");
  const fs::path kept = work_ / "task worktrees" / "kept";
  const fs::path removed = work_ / "task worktrees" / "removed";
  const fs::path vanished = work_ / "task worktrees" / "vanished";
  // Detached worktrees can share one commit without a new branch for each, and "--" ends the
  // options before the path.
  for (const auto& path : {kept, removed, vanished}) git(repo, {"worktree", "add", "--detach", "--", path.string()});

  auto listed = list_worktree_paths(repo);
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(*listed, (std::vector<std::string>{repo.string(), kept.string(), removed.string(), vanished.string()}));

  // Git refuses to remove a worktree with untracked files unless forced, so this file proves that
  // disposal forces it.
  write_file(removed / "uncommitted.txt", "dirty work is removed too");
  ASSERT_TRUE(dispose_worktree(repo, removed));
  EXPECT_FALSE(fs::exists(removed));

  // Deleting the directory by hand leaves git's own entry for it behind, and pruning is what drops
  // that entry.
  fs::remove_all(vanished);
  ASSERT_TRUE(prune_worktrees(repo));
  listed = list_worktree_paths(repo);
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(*listed, (std::vector<std::string>{repo.string(), kept.string()}));
}

TEST_F(WorktreesTest, RemovalFailureNamesTheWorktree) {
  const fs::path repo = make_repo("main-repo");
  // The directory exists, so disposal gets past its check for a missing path and reaches git,
  // which does not know it as a worktree.
  const fs::path stranger = work_ / "not-a-worktree";
  fs::create_directories(stranger);
  auto removed = dispose_worktree(repo, stranger);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().text.starts_with("Unable to remove role worktree " + stranger.string() + ": fatal:"))
      << removed.error().text;
  EXPECT_TRUE(fs::exists(stranger));
}

}  // namespace
}  // namespace tessellar::projects
