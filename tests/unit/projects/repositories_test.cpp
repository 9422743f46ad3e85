/*
 * Checks the repository functions on three levels: text rules for sources and branch names, the
 * stored rows, and real git checkouts on disk. The fixture creates the project Alpha before each
 * of its tests; they add managed repositories to it and read the project again, because creating
 * and deleting repositories changes its default. project_ is a snapshot from setup, so its id
 * stays usable while its repository fields go stale. Refusals are compared by exact message, and
 * several tests also look for leftovers on disk or in the row.
 */
#include <gtest/gtest.h>

#include "core/tessellar_paths.hpp"
#include "projects/projects.hpp"
#include "projects/repositories.hpp"
#include "unit/projects/git_test_env.hpp"

namespace tessellar::projects {
namespace {
namespace fs = std::filesystem;

// The argument order differs from the field order: mode comes second here and last in the struct.
// Leaving the mode out means "existing" on a creation and keeps the current mode on an update.
records::RepositoryUpsertInput repo_input(std::string name, std::optional<std::string> mode = std::nullopt,
                                          std::optional<std::string> path = std::nullopt,
                                          std::optional<std::string> branch = std::nullopt) {
  return {.name = std::move(name),
          .repository_path = std::move(path),
          .default_branch = std::move(branch),
          .mode = std::move(mode)};
}

class RepositoriesTest : public testing::GitStorageTest {
 protected:
  // Overriding replaces the base version, so its setup has to be called explicitly, and before db_
  // is used. ASSERT is possible here because the function returns nothing; if it fails, the test
  // body is not run.
  void SetUp() override {
    GitStorageTest::SetUp();
    auto created = create_project(db_, {.name = "Alpha", .description = std::nullopt, .task_prefix = "ALP"});
    ASSERT_TRUE(created) << created.error().text;
    project_ = *created;
  }
  // An empty project id stands for Alpha. As this helper returns a value it can only mark a
  // failure and hand back an empty record, so a test that dereferences repository_path relies on
  // the creation having worked.
  records::RepositoryRecord managed(const std::string& name, const std::string& project_id = "") {
    auto created = create_repository(db_, project_id.empty() ? project_.id : project_id, repo_input(name, "managed"));
    EXPECT_TRUE(created) << created.error().text;
    return created ? *created : records::RepositoryRecord{};
  }
  // Reads the project from the store, since project_ does not follow later changes such as a new
  // default repository.
  records::ProjectDetail reload() {
    auto loaded = get_project(db_, project_.id);
    EXPECT_TRUE(loaded) << loaded.error().text;
    return loaded ? *loaded : records::ProjectDetail{};
  }
  // Fixes the time that listing order and the choice of a new default depend on. The arguments
  // become part of the SQL text and must hold no single quote.
  void set_updated_at(const std::string& id, const std::string& when) {
    exec("UPDATE repositories SET updated_at = '" + when + "' WHERE id = '" + id + "'");
  }

  records::ProjectDetail project_;
};

TEST(SourceRule, RemoteOrLocal) {
  struct Case {
    const char* text;
    bool remote;
  };
  // A colon alone does not make a remote. Drive letters stay local with either slash, and a
  // leading slash wins over a later "git@host:". Without a user, what follows the host must
  // contain a slash or end in ".git": "host:dir/repo" and "host:repo.git" are remote, but
  // "host:repo" is local.
  const std::vector<Case> cases = {
      {"/Users/me/code/app", false},
      {"C:\\code\\app", false},
      {"c:/code/app", false},
      {"relative/path", false},
      {"", false},
      {"http://example.com/app.git", true},
      {"https://example.com/app.git", true},
      {"ssh://git@example.com/app.git", true},
      {"git://example.com/app.git", true},
      {"git@example.com:team/app.git", true},
      {"/srv/git@host:x", false},
      {"host:dir/repo", true},
      {"host:repo.git", true},
      {"host:repo", false},
      {"host:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_remote_repository_path(c.text), c.remote) << c.text;
  // No source gives no kind, which is the state of a managed repository created without one.
  EXPECT_EQ(repository_source_kind(std::nullopt), std::nullopt);
  EXPECT_EQ(repository_source_kind(std::string("/a")), "local");
  EXPECT_EQ(repository_source_kind(std::string("https://h/a")), "remote");
}

TEST(SourceValidation, OptionLikeAndUnusualSchemesAreRefused) {
  // "HTTPS" in capitals passes, so the scheme is compared without regard to case, and the "C:" of
  // a drive path is not taken for a scheme. Being accepted here differs from being classed as
  // remote: plain http is remote in the test above and refused below.
  const std::vector<std::string> accepted = {
      "https://example.com/app.git",
      "ssh://git@example.com/app.git",
      "git://example.com/app.git",
      "file:///srv/app.git",
      "git@example.com:team/app.git",
      "/srv/app",
      "relative/app",
      "C:\\code\\app",
      "HTTPS://example.com/app.git",
  };
  for (const auto& text : accepted) EXPECT_TRUE(validate_repository_source(text, "Remote URL")) << text;

  // The second argument names the field and opens the message, so one check serves both paths and
  // URLs. Git would read text with a leading dash as an option.
  EXPECT_EQ(validate_repository_source("-uhack", "Repository path").error().text,
            "Repository path must not begin with \"-\".");
  EXPECT_EQ(validate_repository_source("--upload-pack=x", "Remote URL").error().text,
            "Remote URL must not begin with \"-\".");
  // The "ext::" and "fd::" forms select git transport helpers, and "ext::" makes git run the
  // command that follows it. The loop variable is a std::string because the literals have to be
  // joined with the expected text below.
  for (const std::string text : {"ext::sh -c touch% /tmp/x", "fd::3", "http://example.com/app.git",
                                 "ftp://example.com/app.git", "gopher://x/y"}) {
    auto refused = validate_repository_source(text, "Remote URL");
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(
        refused.error().text,
        "Remote URL " + text + " uses an unsupported scheme; use an https, ssh, git or file URL, or a local path.");
  }
  EXPECT_TRUE(validate_branch_name("release/1.0"));
  EXPECT_EQ(validate_branch_name("-f").error().text, "Default branch must not begin with \"-\".");
  // Git's own rule for branch names decides, within the length a ref file can have.
  for (const std::string& branch :
       std::vector<std::string>{"HEAD@{0}", "@{-1}", "main:refs/heads/evil", "$(touch /tmp/x)", "HEAD", "a..b", "a b",
                                "topic.lock", std::string(256, 'b'), std::string(900000, 'b')}) {
    auto refused = validate_branch_name(branch);
    // Prints 40 characters at the most, so that the longest case does not flood the output.
    ASSERT_FALSE(refused) << branch.substr(0, 40);
    EXPECT_EQ(refused.error().text, "Default branch must be a branch name git accepts (at most 255 characters).");
    EXPECT_EQ(refused.error().code, core::FailureCode::invalid);
  }
  // The other side of the limit: 255 passes where 256 was refused.
  EXPECT_TRUE(validate_branch_name(std::string(255, 'b')));
}

TEST_F(RepositoriesTest, CreateNeedsAPathForExistingRepositories) {
  // The first input leaves out both mode and path and gets the same message as an explicit
  // "existing" with a blank path.
  for (const auto& input : {repo_input("api"), repo_input("api", "existing", std::string("  "))}) {
    auto created = create_repository(db_, project_.id, input);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text, "Repository path is required when adding an existing repository.");
  }
  // A path that names no git repository is refused with the path, and nothing is made for it.
  const fs::path plain = root_ / "plain-folder";
  fs::create_directories(plain);
  const fs::path missing = root_ / "operator-rep";
  for (const auto& [path, text] : std::vector<std::pair<fs::path, std::string>>{
           {missing, "Repository path " + missing.string() + " does not exist."},
           {plain, "Repository path " + plain.string() + " is not a git repository."}}) {
    auto created = create_repository(db_, project_.id, repo_input("api", std::nullopt, path.string()));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text, text);
    // The slug would have been "api", so this is where a checkout made too early would have been
    // left behind.
    EXPECT_FALSE(fs::exists(core::managed_repository_root(root_, "alpha", "api")));
  }
  // Mode "managed" needs no path, so this refusal comes from the blank name, and the next one from
  // the unknown project.
  auto unnamed = create_repository(db_, project_.id, repo_input("  ", "managed"));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().text, "Repository name is required.");
  auto unknown = create_repository(db_, "project-x", repo_input("api", "managed"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "Project project-x was not found");
}

TEST_F(RepositoriesTest, OptionLikeInputIsRefusedBeforeGitRuns) {
  struct Case {
    records::RepositoryUpsertInput input;
    std::string error;
  };
  // The second row shows that a path is checked in managed mode too, and the last that a branch
  // name is checked even when there is no source to clone.
  const std::vector<Case> cases = {
      {repo_input("api", "existing", std::string("--upload-pack=touch /tmp/x")),
       "Repository path must not begin with \"-\"."},
      {repo_input("api", "managed", std::string("-c")), "Repository path must not begin with \"-\"."},
      {repo_input("api", "existing", std::string("ext::sh -c id")),
       "Repository path ext::sh -c id uses an unsupported scheme; use an https, ssh, git or file URL, or a local "
       "path."},
      {repo_input("api", "managed", std::nullopt, std::string("--orphan")),
       "Default branch must not begin with \"-\"."},
  };
  for (const auto& c : cases) {
    auto created = create_repository(db_, project_.id, c.input);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text, c.error);
  }
  // The cases share the name "api", so one look at its directory covers them together. It has to
  // come before the creation below, which makes that directory.
  EXPECT_FALSE(fs::exists(core::managed_repository_root(root_, "alpha", "api"))) << "nothing was made on disk";

  const auto repository = managed("api");
  auto updated = update_repository(db_, repository.id, repo_input("api", "managed", std::nullopt, std::string("-b")));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().text, "Default branch must not begin with \"-\".");
  // The switch to "existing" is what makes the path count; an update that stays managed ignores
  // it.
  auto to_existing = update_repository(db_, repository.id, repo_input("api", "existing", std::string("-x")));
  ASSERT_FALSE(to_existing);
  EXPECT_EQ(to_existing.error().text, "Repository path must not begin with \"-\".");
}

TEST_F(RepositoriesTest, ManagedWithoutSourceAndTheFirstDefault) {
  // With no source to copy from, the source, its kind and the default branch are empty, yet a real
  // checkout exists and sits on the branch "project".
  const auto first = managed("api");
  EXPECT_TRUE(first.id.starts_with("repo-"));
  EXPECT_EQ(first.slug, "api");
  EXPECT_EQ(first.mode, "managed");
  EXPECT_EQ(first.source_path, std::nullopt);
  EXPECT_EQ(first.source_kind, std::nullopt);
  EXPECT_EQ(first.default_branch, std::nullopt);
  EXPECT_EQ(first.repository_path, core::managed_repository_checkout_dir(root_, "alpha", "api").string());
  EXPECT_EQ(current_branch(fs::path(*first.repository_path)), "project");
  EXPECT_EQ(reload().default_repository_id, first.id);

  // Slugs are unique within a project: the second "api" here becomes "api-2", while the same name
  // in Beta below keeps "api".
  const auto second = managed("api");
  EXPECT_EQ(second.slug, "api-2");
  EXPECT_EQ(reload().default_repository_id, first.id) << "only the first becomes the default";

  auto other_project = create_project(db_, {.name = "Beta", .description = std::nullopt, .task_prefix = "BET"});
  ASSERT_TRUE(other_project);
  EXPECT_EQ(managed("api", other_project->id).slug, "api");
}

TEST_F(RepositoriesTest, ExistingLocalRepositoryIsClonedAsItsSource) {
  // Name and path are passed with blanks around them, and the stored values come back trimmed.
  const fs::path source = make_repo("operator-repo");
  auto created =
      create_repository(db_, project_.id, repo_input(" Operator ", std::nullopt, " " + source.string() + " "));
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_EQ(created->name, "Operator");
  EXPECT_EQ(created->mode, "existing");
  EXPECT_EQ(created->source_path, source.string());
  EXPECT_EQ(created->source_kind, "local");
  const fs::path checkout(*created->repository_path);
  // An equal commit shows that the checkout really holds the source's history and was not started
  // empty.
  EXPECT_EQ(rev(checkout, "HEAD"), rev(source, "HEAD"));
  EXPECT_EQ(current_branch(checkout), "project");
  EXPECT_EQ(current_branch(source), "main") << "the operator's repository is not touched";
}

TEST_F(RepositoriesTest, UpdateKeepsSourcesByModeAndRenamesKeepTheCheckout) {
  const auto repository = managed("api");
  const fs::path checkout(*repository.repository_path);
  write_file(checkout / "work.txt", "agent work\n");
  git(checkout, {"add", "--", "work.txt"});
  git(checkout, {"commit", "-q", "-m", "agent work"});
  // One change is committed and one is not, because a rename must carry both. Cloning again at the
  // new place would lose this file.
  write_file(checkout / "scratch.txt", "uncommitted on project\n");
  const std::string work_commit = rev(checkout, "HEAD");

  // The path does not even exist, and the update still succeeds, so it is neither stored nor
  // looked up.
  auto ignored_path = update_repository(db_, repository.id, repo_input("api", std::nullopt, std::string("/elsewhere")));
  ASSERT_TRUE(ignored_path) << ignored_path.error().text;
  EXPECT_EQ(ignored_path->source_path, std::nullopt) << "a managed repository ignores a new path";

  auto renamed = update_repository(db_, repository.id, repo_input("Web Api", std::nullopt, std::nullopt, "main"));
  ASSERT_TRUE(renamed) << renamed.error().text;
  EXPECT_EQ(renamed->slug, "web-api");
  EXPECT_EQ(renamed->default_branch, "main");
  const fs::path moved = core::managed_repository_checkout_dir(root_, "alpha", "web-api");
  EXPECT_EQ(renamed->repository_path, moved.string());
  EXPECT_FALSE(fs::exists(core::managed_repository_root(root_, "alpha", "api")));
  // The update also set the default branch to "main", and the checkout still stands on the commit
  // made earlier.
  EXPECT_EQ(rev(moved, "HEAD"), work_commit) << "the checkout and its commits moved";
  EXPECT_EQ(read_text(moved / "scratch.txt"), "uncommitted on project\n");

  // The repository has no stored source to fall back on, so changing the mode without a path is
  // refused.
  auto to_existing = update_repository(db_, repository.id, repo_input("Web Api", "existing"));
  ASSERT_FALSE(to_existing);
  EXPECT_EQ(to_existing.error().text, "Repository path is required when updating an existing repository.");

  auto unknown = update_repository(db_, "repo-x", repo_input("x"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "Repository repo-x was not found");
}

TEST_F(RepositoriesTest, DeleteMovesTheDefaultAndClearsTaskReferences) {
  const auto first = managed("one");
  const auto second = managed("two");
  const auto third = managed("three");
  // The first repository is the default. These times make the third newer than the second, so the
  // choice of a successor does not hang on how fast the three were created.
  set_updated_at(second.id, "2026-01-01T00:00:00+00:00");
  set_updated_at(third.id, "2026-02-01T00:00:00+00:00");
  // Inserts the task directly; what matters here is that it refers to the repository about to be
  // deleted.
  exec(
      "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, "
      "assignee_type, repository_id, created_at, updated_at) VALUES ('task-1', '" +
      project_.id + "', 1, 'ALP-1', 't', 'task', 'todo', 'medium', 'user', '" + first.id +
      "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");

  auto deleted = delete_repository(db_, first.id);
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_EQ(*deleted, first);
  EXPECT_FALSE(fs::exists(core::managed_repository_root(root_, "alpha", "one")));
  EXPECT_EQ(reload().default_repository_id, third.id) << "the most recently updated one";
  // The task itself must survive the delete and lose just its reference, so the row has to be
  // found before the column is tested for null.
  auto task_repo = db_.prepare("SELECT repository_id FROM tasks WHERE id = 'task-1'");
  ASSERT_TRUE(task_repo);
  ASSERT_TRUE(task_repo->step().value_or(false));
  EXPECT_TRUE(task_repo->is_null(0));

  ASSERT_TRUE(delete_repository(db_, second.id));
  EXPECT_EQ(reload().default_repository_id, third.id) << "deleting another repository keeps the default";
  // This was the last repository, so there is no successor and the default becomes empty.
  ASSERT_TRUE(delete_repository(db_, third.id));
  EXPECT_EQ(reload().default_repository_id, std::nullopt);
}

TEST_F(RepositoriesTest, ListingAndExplicitDefault) {
  const auto first = managed("b-repo");
  const auto second = managed("a-repo");
  // Equal times leave the name to decide, so "a-repo" is listed first although it was created
  // second.
  set_updated_at(first.id, "2026-01-01T00:00:00+00:00");
  set_updated_at(second.id, "2026-01-01T00:00:00+00:00");
  auto other_project = create_project(db_, {.name = "Beta", .description = std::nullopt, .task_prefix = "BET"});
  ASSERT_TRUE(other_project);
  const auto foreign = managed("c-repo", other_project->id);

  auto listed = list_repositories(db_, project_.id);
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "a-repo");
  // Without a project id the listing spans projects: two from Alpha and one from Beta make three.
  // An unknown project id is an error and not an empty list.
  auto all = list_repositories(db_, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto unknown = list_repositories(db_, std::string("project-x"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "Project project-x was not found");

  // The repository exists but belongs to Beta, so ownership is checked as well as existence.
  auto wrong = set_project_default_repository(db_, project_.id, foreign.id);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "Repository " + foreign.id + " does not belong to project " + project_.id);
  auto chosen = set_project_default_repository(db_, project_.id, second.id);
  ASSERT_TRUE(chosen) << chosen.error().text;
  EXPECT_EQ(chosen->default_repository_id, second.id);
  // Clearing leaves the project without a default although it still has two repositories; no
  // successor is picked as it is after a delete.
  auto cleared = set_project_default_repository(db_, project_.id, std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->default_repository_id, std::nullopt);
}

TEST_F(RepositoriesTest, AttachingARemoteAddsThenReplacesIt) {
  const auto repository = managed("api");
  const fs::path checkout(*repository.repository_path);

  // The URL is trimmed and the blank remote name becomes "origin". The source changes but the mode
  // stays managed.
  auto attached = attach_repository_remote(
      db_, repository.id, {.remote_url = " https://example.com/a.git ", .remote_name = std::string("  ")});
  ASSERT_TRUE(attached) << attached.error().text;
  EXPECT_EQ(attached->source_path, "https://example.com/a.git");
  EXPECT_EQ(attached->source_kind, "remote");
  EXPECT_EQ(attached->mode, "managed");
  EXPECT_EQ(trimmed(git(checkout, {"remote", "get-url", "origin"})), "https://example.com/a.git");

  // Git refuses to add a remote under a name already in use, so a second attach has to change the
  // existing one. The plain listing below shows that no extra remote was added.
  auto replaced = attach_repository_remote(
      db_, repository.id, {.remote_url = "git@example.com:team/b.git", .remote_name = std::string("origin")});
  ASSERT_TRUE(replaced) << replaced.error().text;
  EXPECT_EQ(trimmed(git(checkout, {"remote", "get-url", "origin"})), "git@example.com:team/b.git");
  EXPECT_EQ(trimmed(git(checkout, {"remote"})), "origin");

  struct Refusal {
    records::RepositoryRemoteInput input;
    std::string error;
  };
  // In the last row the dash follows a blank, so the name has to be trimmed before the dash check
  // or the check would miss it.
  const std::vector<Refusal> refusals = {
      {{.remote_url = "  ", .remote_name = std::nullopt}, "Remote URL is required."},
      {{.remote_url = "--upload-pack=touch /tmp/x", .remote_name = std::nullopt},
       "Remote URL must not begin with \"-\"."},
      {{.remote_url = "ext::sh -c id", .remote_name = std::nullopt},
       "Remote URL ext::sh -c id uses an unsupported scheme; use an https, ssh, git or file URL, or a local path."},
      {{.remote_url = "https://example.com/c.git", .remote_name = std::string("--mirror=fetch")},
       "Remote name must not begin with \"-\"."},
      {{.remote_url = "https://example.com/c.git", .remote_name = std::string(" -f")},
       "Remote name must not begin with \"-\"."},
  };
  for (const auto& refusal : refusals) {
    auto refused = attach_repository_remote(db_, repository.id, refusal.input);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, refusal.error);
  }
  // This name passes the dash check, but git does not accept a space in a remote name, so the
  // error is the one for a failed configuration.
  auto bad_name = attach_repository_remote(
      db_, repository.id, {.remote_url = "https://example.com/c.git", .remote_name = std::string("bad name")});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().text, "Unable to configure remote bad name for repository api");
  // The source still matches the last successful attach, so the row must not be written before git
  // has taken the remote.
  auto stored = get_repository(db_, repository.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->source_path, "git@example.com:team/b.git") << "refusals store nothing";

  // The column local_path holds what the record calls repository_path. Emptying it leaves no
  // checkout in which to configure a remote.
  exec("UPDATE repositories SET local_path = NULL WHERE id = '" + repository.id + "'");
  auto no_checkout = attach_repository_remote(db_, repository.id,
                                              {.remote_url = "https://example.com/a.git", .remote_name = std::nullopt});
  ASSERT_FALSE(no_checkout);
  EXPECT_EQ(no_checkout.error().text, "Repository " + repository.id + " does not have a managed repository path");
}

}  // namespace
}  // namespace tessellar::projects
