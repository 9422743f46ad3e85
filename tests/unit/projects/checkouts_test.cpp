/*
 * Checks how a project's managed checkouts are created and which branch they end up on, using git
 * repositories under the fixture's folders. Each test starts from one stored project, whose slug
 * and a repository slug together give the checkout's path. Some tests let
 * ensure_managed_repository_checkout build the folder from a source; others clone with plain git,
 * arrange a state by hand and call normalize_managed_checkout_branch on it. Results are read back
 * from the repository itself, so a call that reports success without doing the work still fails.
 */
#include <gtest/gtest.h>

#include "core/tessellar_paths.hpp"
#include "projects/managed_checkouts.hpp"
#include "projects/projects.hpp"
#include "unit/projects/git_test_env.hpp"

namespace tessellar::projects {
namespace {
namespace fs = std::filesystem;

class CheckoutsTest : public testing::GitStorageTest {
 protected:
  void SetUp() override {
    GitStorageTest::SetUp();
    // The name is used again by the test of a new repository, whose seeded README has it as its
    // heading.
    auto created = create_project(db_, {.name = "My App", .description = std::nullopt, .task_prefix = "APP"});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an unset
    // project_.
    ASSERT_TRUE(created) << created.error().text;
    project_ = *created;
  }
  // Only works out the path and creates nothing, so tests can also use it for a checkout that does
  // not exist yet.
  fs::path checkout_of(const std::string& slug) {
    return core::managed_repository_checkout_dir(root_, project_.slug, slug);
  }
  // An existing checkout cloned by git itself (left on its default branch, as an operator might leave it).
  fs::path plain_clone(const std::string& slug) {
    // Cloning from a bare repository gives the checkout an origin, which the upstream check for
    // origin/main relies on.
    const fs::path bare = make_bare("origin-" + slug);
    const fs::path checkout = checkout_of(slug);
    fs::create_directories(checkout.parent_path());
    git(work_, {"clone", "-q", "--", bare.string(), checkout.string()});
    return checkout;
  }

  records::ProjectDetail project_;
};

TEST_F(CheckoutsTest, NoSourceInitialisesASeededRepositoryOnTheWorkingBranch) {
  auto checkout = ensure_managed_repository_checkout(project_, "api", std::nullopt, "main");
  ASSERT_TRUE(checkout) << checkout.error().text;
  EXPECT_EQ(*checkout, checkout_of("api"));
  EXPECT_EQ(read_text(*checkout / "README.md"), "# My App\n");
  EXPECT_EQ(current_branch(*checkout), "project");
  // Both branches exist at the one seed commit. The checkout sits on project because git refuses
  // by default to check out a branch in a second worktree, and main has to stay free for those.
  EXPECT_EQ(rev(*checkout, "refs/heads/main"), rev(*checkout, "HEAD"));
  EXPECT_EQ(trimmed(git(*checkout, {"rev-list", "--count", "HEAD"})), "1");
  EXPECT_EQ(trimmed(git(*checkout, {"log", "-1", "--format=%s"})), "Initialize managed repository");
  // With --local only the repository's own configuration is read, so an identity from the user's
  // global file cannot satisfy these two checks.
  EXPECT_EQ(trimmed(git(*checkout, {"config", "--local", "user.name"})), "Tessellar");
  EXPECT_EQ(trimmed(git(*checkout, {"config", "--local", "user.email"})), managed_repository_git_email());
  EXPECT_EQ(trimmed(git(*checkout, {"status", "--porcelain"})), "");
}

TEST_F(CheckoutsTest, RemoteSourceIsClonedAndTracked) {
  const fs::path bare = make_bare("remote");
  const std::string url = "file://" + bare.string();
  auto checkout = ensure_managed_repository_checkout(project_, "api", url, "main");
  ASSERT_TRUE(checkout) << checkout.error().text;
  EXPECT_EQ(current_branch(*checkout), "project");
  EXPECT_EQ(rev(*checkout, "HEAD"), rev(bare, "refs/heads/main"));
  // The local branch is called project but follows origin/main, so the upstream cannot come from
  // matching names.
  EXPECT_EQ(trimmed(git(*checkout, {"rev-parse", "--abbrev-ref", "project@{upstream}"})), "origin/main");
}

// A source that reaches git names only the transports a repository is added from, whatever the environment allows.
TEST_F(CheckoutsTest, ACloneReachesNoOtherTransport) {
  set_env("GIT_ALLOW_PROTOCOL", "ext:file");
  const fs::path planted = work_ / "planted";
  // In an ext:: address "% " stands for a space inside one argument, so sh -c would get "touch
  // <planted>" as its whole command. The missing file then shows that the command never ran, not
  // merely that the clone failed.
  auto checkout = ensure_managed_repository_checkout(project_, "ext", "ext::sh -c touch% " + planted.string(), "main");
  EXPECT_FALSE(checkout);
  EXPECT_FALSE(fs::exists(planted));
  // The transports it does name still clone.
  const fs::path bare = make_bare("allowed");
  auto cloned = ensure_managed_repository_checkout(project_, "allowed", "file://" + bare.string(), "main");
  ASSERT_TRUE(cloned) << cloned.error().text;
  EXPECT_EQ(rev(*cloned, "HEAD"), rev(bare, "refs/heads/main"));
}

TEST_F(CheckoutsTest, LocalRepositoryIsClonedAndAPlainDirectoryIsNotCopied) {
  const fs::path bare = make_bare("local-bare");
  // A bare repository has no .git folder inside it, so a test for that folder alone would take it
  // for a plain directory and seed a new repository.
  auto from_bare = ensure_managed_repository_checkout(project_, "from-bare", bare.string(), "main");
  ASSERT_TRUE(from_bare) << from_bare.error().text;
  EXPECT_EQ(rev(*from_bare, "HEAD"), rev(bare, "refs/heads/main")) << "a bare repository is cloned, not replaced";

  const fs::path local = make_repo("local-source");
  auto cloned = ensure_managed_repository_checkout(project_, "cloned", local.string(), "main");
  ASSERT_TRUE(cloned) << cloned.error().text;
  EXPECT_TRUE(fs::exists(*cloned / "a.txt"));
  EXPECT_EQ(rev(*cloned, "HEAD"), rev(local, "HEAD"));

  const fs::path plain = work_ / "plain-folder";
  write_file(plain / "secret-notes.txt", "not to be copied");
  // A folder that is no repository gives the same seeded result as no source at all, and the call
  // still succeeds.
  auto initialised = ensure_managed_repository_checkout(project_, "plain", plain.string(), "main");
  ASSERT_TRUE(initialised) << initialised.error().text;
  EXPECT_FALSE(fs::exists(*initialised / "secret-notes.txt"));
  EXPECT_TRUE(fs::exists(*initialised / "README.md"));
  EXPECT_EQ(current_branch(*initialised), "project");
}

TEST_F(CheckoutsTest, OptionLikeSourceIsNeverReadAsAnOption) {
  // A source that git would take as an option if it came before "--": with it, git just finds no such repository.
  const std::string source = "--upload-pack=touch " + (work_ / "pwned").string() + ":x/y";
  auto checkout = ensure_managed_repository_checkout(project_, "api", source, "main");
  ASSERT_FALSE(checkout);
  EXPECT_EQ(checkout.error().text,
            "Unable to clone repository from " + source + " into " + checkout_of("api").string());
  EXPECT_FALSE(fs::exists(work_ / "pwned"));
}

TEST_F(CheckoutsTest, FreshCloneWithoutTheDefaultBranchFailsThenExistingCheckoutIsAccepted) {
  const fs::path bare = make_bare("trunk-only", "trunk");
  // The clone itself works and only the check for main fails, so the checkout stays on disk after
  // the error.
  auto first = ensure_managed_repository_checkout(project_, "api", bare.string(), "main");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text,
            "Managed repository " + checkout_of("api").string() + " does not have default branch main");

  const std::string head_before = rev(checkout_of("api"), "HEAD");
  // The second call finds that folder and accepts it as it stands. It is on trunk, not on the
  // default branch main, so it is not moved onto project either.
  auto again = ensure_managed_repository_checkout(project_, "api", bare.string(), "main");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(current_branch(*again), "trunk");
  EXPECT_EQ(rev(*again, "HEAD"), head_before);
}

TEST_F(CheckoutsTest, CleanCheckoutOnItsDefaultBranchMovesOntoProject) {
  const fs::path checkout = plain_clone("api");
  ASSERT_EQ(current_branch(checkout), "main");
  // The spaces around the name are deliberate: the branch must be trimmed before it is compared
  // with the current one.
  ASSERT_TRUE(normalize_managed_checkout_branch(checkout, " main ", false));
  EXPECT_EQ(current_branch(checkout), "project");
  EXPECT_EQ(rev(checkout, "HEAD"), rev(checkout, "refs/heads/main"));
  EXPECT_EQ(trimmed(git(checkout, {"rev-parse", "--abbrev-ref", "project@{upstream}"})), "origin/main");
}

TEST_F(CheckoutsTest, ExistingProjectBranchIsReusedWithoutReset) {
  const fs::path checkout = plain_clone("api");
  git(checkout, {"checkout", "-q", "-b", "project"});
  write_file(checkout / "work.txt", "agent work\n");
  git(checkout, {"add", "--", "work.txt"});
  git(checkout, {"commit", "-q", "-m", "agent work"});
  // Taken while project is one commit ahead of main. If the move recreated or reset the branch
  // from main, HEAD would be main's commit instead and the agent's work would drop off the branch.
  const std::string work_commit = rev(checkout, "HEAD");
  git(checkout, {"checkout", "-q", "main"});

  ASSERT_TRUE(normalize_managed_checkout_branch(checkout, "main", false));
  EXPECT_EQ(current_branch(checkout), "project");
  EXPECT_EQ(rev(checkout, "HEAD"), work_commit);
}

TEST_F(CheckoutsTest, FeatureBranchDetachedHeadAndNoOpBranchesAreLeftAlone) {
  const fs::path checkout = plain_clone("api");
  git(checkout, {"checkout", "-q", "-b", "feature"});
  ASSERT_TRUE(normalize_managed_checkout_branch(checkout, "main", false));
  EXPECT_EQ(current_branch(checkout), "feature");

  // HEAD is at main's commit but on no branch, which does not count as being on the default
  // branch.
  git(checkout, {"checkout", "-q", "--detach", "main"});
  ASSERT_TRUE(normalize_managed_checkout_branch(checkout, "main", false));
  EXPECT_EQ(current_branch(checkout), "");

  git(checkout, {"checkout", "-q", "main"});
  // A default branch that is project itself, or blank, leaves nothing to move away from, so the
  // checkout stays on main and the call succeeds.
  for (const char* branch : {"project", "", "  "}) {
    ASSERT_TRUE(normalize_managed_checkout_branch(checkout, branch, true)) << branch;
    EXPECT_EQ(current_branch(checkout), "main") << branch;
  }
}

TEST_F(CheckoutsTest, DirtyDefaultBranchBlocksAndDirtyProjectBranchIsLeftAlone) {
  const fs::path checkout = plain_clone("api");
  write_file(checkout / "a.txt", "uncommitted change\n");
  auto blocked = normalize_managed_checkout_branch(checkout, "main", false);
  ASSERT_FALSE(blocked);
  const std::string path = checkout.string();
  EXPECT_EQ(blocked.error().text,
            "Managed repository " + path +
                " is still checked out on default branch main with uncommitted changes. Tessellar cannot move it onto "
                "project safely until you commit, stash, or discard those changes (or manually switch the checkout "
                "off main). Until you repair that checkout, it still blocks worktrees that need main.");
  // The wording is pinned twice, as literal text and through the function that builds it, so a
  // change to the message has to be made here too.
  EXPECT_EQ(blocked.error().text, managed_checkout_normalization_blocked_error(checkout, "main"));
  EXPECT_EQ(current_branch(checkout), "main");
  EXPECT_EQ(read_text(checkout / "a.txt"), "uncommitted change\n") << "the operator's work is untouched";

  // The same dirty checkout reached through ensure is refused the same way.
  auto ensured = ensure_managed_repository_checkout(project_, "api", std::nullopt, "main");
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().text, blocked.error().text);

  // Creating the branch carries the uncommitted change along. On project no switch is needed, so
  // the same change no longer blocks.
  git(checkout, {"checkout", "-q", "-b", "project"});
  ASSERT_TRUE(normalize_managed_checkout_branch(checkout, "main", false));
  EXPECT_EQ(current_branch(checkout), "project");
  EXPECT_EQ(read_text(checkout / "a.txt"), "uncommitted change\n");
}

TEST_F(CheckoutsTest, RefTestAndStatusFailures) {
  // The result has two layers: has tells whether the question could be asked, *has is the answer.
  // A missing checkout counts as "no such ref", not as an error.
  auto has = git_has_ref(checkout_of("none"), "refs/heads/main");
  ASSERT_TRUE(has) << "git ran; the ref is simply not there";
  EXPECT_FALSE(*has);

  const fs::path plain = work_ / "not-a-repo";
  fs::create_directories(plain);
  // git status cannot answer in a folder without a repository, and that must come back as an error
  // rather than pass for a checkout with no changes.
  auto status = normalize_managed_checkout_branch(plain, "main", false);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "Unable to inspect managed repository status for " + plain.string());
}

}  // namespace
}  // namespace tessellar::projects
