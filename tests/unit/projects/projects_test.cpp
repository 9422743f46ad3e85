/*
 * Drives project creation, update, lookup, listing, deletion and runtime-root resolution through
 * the inherited db_ and the directory tree under root_, then compares the returned record, the
 * stored row and the disk. Tests seed rows through make and change single columns with raw SQL
 * where they need a state such as a lower-case prefix or a fixed timestamp. Repository functions
 * appear here to give a project checkouts that a rename, a delete or a runtime lookup has to deal
 * with. Error texts are compared in full, so rewording a message in the project code breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include "core/tessellar_paths.hpp"
#include "core/text_pattern.hpp"
#include "projects/projects.hpp"
#include "projects/repositories.hpp"
#include "unit/projects/git_test_env.hpp"

namespace tessellar::projects {
namespace {
namespace fs = std::filesystem;

// Name and prefix are passed on untrimmed and in the case given, so normalising seen in a result
// was done by the code under test.
records::ProjectUpsertInput project_input(std::string name, std::string prefix,
                                          std::optional<std::string> description = std::nullopt) {
  return {.name = std::move(name), .description = std::move(description), .task_prefix = std::move(prefix)};
}

class ProjectsTest : public testing::GitStorageTest {
 protected:
  // Checks with EXPECT because ASSERT returns without a value and so cannot stand in a function
  // with a result. A failed creation marks the test failed and hands back an empty record, so the
  // caller runs on with an empty id and slug.
  records::ProjectDetail make(const std::string& name, const std::string& prefix) {
    auto created = create_project(db_, project_input(name, prefix));
    EXPECT_TRUE(created) << created.error().text;
    return created ? *created : records::ProjectDetail{};
  }
  // Sets a known time, because ordering tests need ties and gaps that the clock would not give
  // reliably. Both arguments are spliced into the SQL text, so they must hold no single quote.
  void set_updated_at(const std::string& id, const std::string& when) {
    exec("UPDATE projects SET updated_at = '" + when + "' WHERE id = '" + id + "'");
  }
  // Works from the slug and not the id, so a rename gives two different paths to compare, the old
  // one and the new one.
  fs::path project_dir(const std::string& slug) { return core::project_root(root_, slug); }
};

TEST(TaskPrefix, NormalisedOrRefused) {
  // A wrong length gets this text too, although the text does not mention length: one letter and
  // nine letters both end here.
  const std::string rule = "Task prefix must start with a letter and contain only A-Z or 0-9.";
  struct Case {
    std::string given;
    std::string expected;  // the prefix, or the error text
    bool ok;
  };
  // Input is trimmed and upper-cased before it is judged: " ab1 " passes as "AB1", and the six
  // letters of the sharp-s case come out as the seven of "STRASSE". That literal is split in two
  // because the hex escape would otherwise take the following "e" as another hex digit.
  const std::vector<Case> cases = {
      {" ab1 ", "AB1", true},
      {"tsl", "TSL", true},
      {"ABCDEFGH", "ABCDEFGH", true},
      {"stra\xC3\x9F"
       "e",
       "STRASSE", true},  // one letter becomes two
      {"A", rule, false},
      {"1AB", rule, false},
      {"AB-C", rule, false},
      {"ABCDEFGHI", rule, false},
      {"\xC3\xA9t\xC3\xA9", rule, false},  // upper-cased É is not ASCII
      {"", "Task prefix is required.", false},
      {" \t ", "Task prefix is required.", false},
  };
  for (const auto& c : cases) {
    auto prefix = normalize_task_prefix(c.given);
    if (c.ok) {
      // ASSERT leaves the whole test at the first wrong row, so rows after it are not run. The
      // given text is printed to tell which row it was.
      ASSERT_TRUE(prefix) << c.given << ": " << prefix.error().text;
      EXPECT_EQ(*prefix, c.expected);
    } else {
      ASSERT_FALSE(prefix) << c.given;
      EXPECT_EQ(prefix.error().text, c.expected) << c.given;
    }
  }
}

TEST_F(ProjectsTest, CreateStoresNormalisedFieldsAndMakesTheDirectory) {
  // The three inputs are padded to show three outcomes: the name is trimmed but keeps its case,
  // the prefix is trimmed and upper-cased, and a description of blanks is stored as none at all.
  auto created = create_project(db_, project_input("  My App ", " app ", std::string("  ")));
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_TRUE(tessellar::core::TextPattern("project-[0-9a-f]{32}").matches(created->id)) << created->id;
  EXPECT_EQ(created->slug, "my-app");
  EXPECT_EQ(created->name, "My App");
  EXPECT_EQ(created->description, std::nullopt);
  EXPECT_EQ(created->task_prefix, "APP");
  EXPECT_EQ(created->default_repository_id, std::nullopt);
  EXPECT_TRUE(created->repositories.empty());
  // Holds when one time is written to both columns; two separate clock readings could differ.
  EXPECT_EQ(created->created_at, created->updated_at);
  EXPECT_TRUE(fs::is_directory(project_dir("my-app")));
  // Queries the table directly to cover the settings row that a creation adds beside the project
  // row. A step that fails and a step that finds no row both become false below, and either stops
  // the test before the column is read.
  auto automation =
      db_.prepare("SELECT auto_dispatch_on_blocker_completion FROM project_runtime_settings WHERE project_id = ?1");
  ASSERT_TRUE(automation);
  ASSERT_TRUE(automation->bind(1, created->id));
  ASSERT_TRUE(automation->step().value_or(false)) << "the runtime settings row is written";
  EXPECT_EQ(automation->column_int64(0), 1);

  auto loaded = get_project(db_, created->id);
  ASSERT_TRUE(loaded) << loaded.error().text;
  // Compares whole records, so a field that creation returns but does not store, or stores
  // differently, fails here.
  EXPECT_EQ(*loaded, *created);
  auto by_slug = get_project_by_slug(db_, "my-app");
  // Two layers are tested: the outer one says the query worked, the inner one that a project was
  // found. An unknown slug is therefore a success holding nothing, whereas get_project reports an
  // unknown id as an error.
  ASSERT_TRUE(by_slug && *by_slug);
  EXPECT_EQ(**by_slug, *created);
  auto missing = get_project_by_slug(db_, "My-App");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt) << "slugs are matched exactly";
}

TEST_F(ProjectsTest, ValidationOrderAndPrefixUniquenessIgnoringCase) {
  // Name and prefix are both wrong here, so the prefix message shows that the prefix is checked
  // before the name.
  auto both_bad = create_project(db_, project_input("", "1"));
  ASSERT_FALSE(both_bad);
  EXPECT_EQ(both_bad.error().text, "Task prefix must start with a letter and contain only A-Z or 0-9.");
  auto no_name = create_project(db_, project_input(" ", "OK"));
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().text, "Project name is required.");
  EXPECT_EQ(no_name.error().code, core::FailureCode::invalid);

  const auto first = make("First", "ABC");
  // The given "abc" is normalised before the comparison, which is why the message names ABC.
  auto clash = create_project(db_, project_input("Second", "abc"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text, "Task prefix ABC is already used by another project.");
  EXPECT_EQ(clash.error().code, core::FailureCode::invalid) << "a taken prefix is refused input, not a conflict";
  // Puts a lower-case prefix in the row, which creation would have upper-cased, to show that the
  // stored side of the comparison ignores case as well.
  exec("UPDATE projects SET task_prefix = 'xyz' WHERE id = '" + first.id + "'");
  clash = create_project(db_, project_input("Second", "XYZ"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text, "Task prefix XYZ is already used by another project.") << "stored lower case counts";

  // The row holds "xyz" by now, so ABC is free again and the update can take it back. The result
  // also shows that an update normalises the prefix as a creation does.
  auto same = update_project(db_, first.id, project_input("First", "abc"));
  ASSERT_TRUE(same) << same.error().text;
  EXPECT_EQ(same->task_prefix, "ABC");
  // An update keeps a name as a creation must.
  auto empty_name = update_project(db_, first.id, project_input(" ", "ABC"));
  ASSERT_FALSE(empty_name);
  EXPECT_EQ(empty_name.error().text, "Project name is required.");
  EXPECT_EQ(empty_name.error().code, core::FailureCode::invalid);

  // Name and prefix are valid here, so the refusal comes from the id.
  auto unknown = update_project(db_, "project-missing", project_input("X", "XX"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "Project project-missing was not found");
  EXPECT_EQ(unknown.error().code, core::FailureCode::not_found);
}

TEST_F(ProjectsTest, SlugsAreUniqueAndFollowRenames) {
  make("My App", "AAA");
  // The same name needs a numbered slug, and a name such as "!!!", which leaves no usable
  // characters, falls back to "project".
  auto second = make("My App", "BBB");
  EXPECT_EQ(second.slug, "my-app-2");
  EXPECT_EQ(make("!!!", "CCC").slug, "project");

  // "my app" leads to the slug "my-app", which the first project holds, so this one has to land on
  // "my-app-2" again. A search that counted the project's own row as taken would give "my-app-3";
  // likewise its own prefix BBB must not count as a clash.
  auto same_slug = update_project(db_, second.id, project_input("my app", "BBB"));
  ASSERT_TRUE(same_slug) << same_slug.error().text;
  EXPECT_EQ(same_slug->slug, "my-app-2");
  auto renamed = update_project(db_, second.id, project_input("Other", "BBB"));
  ASSERT_TRUE(renamed) << renamed.error().text;
  EXPECT_EQ(renamed->slug, "other");
}

TEST_F(ProjectsTest, RenameMovesTheProjectDirectoryWithItsCheckoutsAndWorktrees) {
  const auto project = make("Alpha", "ALP");
  auto repository = create_repository(
      db_, project.id,
      {.name = "api", .repository_path = std::nullopt, .default_branch = std::nullopt, .mode = "managed"});
  ASSERT_TRUE(repository) << repository.error().text;
  // A plain file that no database row mentions, to show that the whole directory moves and not
  // just the checkouts.
  write_file(project_dir("alpha") / "docs" / "note.md", "# kept\n");
  const fs::path old_checkout(*repository->repository_path);
  const fs::path old_worktree = project_dir("alpha") / "worktrees" / "task-1";
  // Git by default records absolute paths between a checkout and its linked worktree, in both
  // directions. Moving the directory alone would leave both links pointing below the old slug, so
  // the rename has to mend them.
  git(old_checkout, {"worktree", "add", "-q", "--detach", "--", old_worktree.string()});

  auto renamed = update_project(db_, project.id, project_input("Beta", "ALP"));
  ASSERT_TRUE(renamed) << renamed.error().text;
  EXPECT_EQ(renamed->slug, "beta");
  EXPECT_FALSE(fs::exists(project_dir("alpha"))) << "nothing is stranded under the old slug";
  EXPECT_EQ(read_text(project_dir("beta") / "docs" / "note.md"), "# kept\n");

  ASSERT_EQ(renamed->repositories.size(), 1u);
  const fs::path new_checkout = core::managed_repository_checkout_dir(root_, "beta", "api");
  EXPECT_EQ(renamed->repositories[0].repository_path, new_checkout.string());
  EXPECT_EQ(current_branch(new_checkout), "project");

  const fs::path new_worktree = project_dir("beta") / "worktrees" / "task-1";
  // Asks from the worktree's side, which works only if its link leads to the moved checkout. Git
  // prints the resolved path, so the comparison relies on root_ holding no symbolic link.
  EXPECT_EQ(trimmed(git(new_worktree, {"rev-parse", "--show-toplevel"})), new_worktree.string());
  // Asks from the checkout's side. The line break in the searched text ends the path, so a longer
  // path with the same beginning would not match.
  const std::string listed = git(new_checkout, {"worktree", "list", "--porcelain"});
  EXPECT_NE(listed.find("worktree " + new_worktree.string() + "\n"), std::string::npos) << listed;
}

TEST_F(ProjectsTest, RenameOntoAnOccupiedDirectoryChangesNothing) {
  const auto project = make("Alpha", "ALP");
  // No project owns the slug "beta", so the slug is free while its directory is not, and the
  // rename can be stopped only by looking at the disk.
  write_file(project_dir("beta") / "stray.txt", "someone else's");
  auto renamed = update_project(db_, project.id, project_input("Beta", "ALP"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text, "Unable to move project directory " + project_dir("alpha").string() + " to " +
                                      project_dir("beta").string() + ": the destination already exists");
  // The row must keep the old slug as well; a row saying "beta" would point the project at files
  // that are not its own.
  auto loaded = get_project(db_, project.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->slug, "alpha");
  EXPECT_TRUE(fs::is_directory(project_dir("alpha")));
}

TEST_F(ProjectsTest, DeleteRemovesRowRepositoriesAndDirectory) {
  const auto project = make("Alpha", "ALP");
  auto repository = create_repository(
      db_, project.id,
      {.name = "api", .repository_path = std::nullopt, .default_branch = std::nullopt, .mode = "managed"});
  ASSERT_TRUE(repository) << repository.error().text;
  // Deletion returns the record as it stood just before. The copy from make predates the
  // repository and would not match, so the project is read again.
  auto before = get_project(db_, project.id);
  ASSERT_TRUE(before);

  auto deleted = delete_project(db_, project.id);
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_EQ(*deleted, *before);
  EXPECT_FALSE(fs::exists(project_dir("alpha")));
  auto gone = get_project(db_, project.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "Project " + project.id + " was not found");
  // Without a project id the listing spans projects, so a repository row left behind by the delete
  // would show up here.
  auto all = list_repositories(db_, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty()) << "repositories go with their project";

  const auto other = make("Gamma", "GAM");
  fs::remove_all(project_dir("gamma"));
  EXPECT_TRUE(delete_project(db_, other.id)) << "a missing directory is no error";
}

TEST_F(ProjectsTest, ListingAndTheDefaultProject) {
  // With no projects, resolving succeeds with nothing, while the require functions turn that same
  // state into the caller's message. A blank id counts as no id.
  auto none = resolve_default_project_id(db_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  auto required = require_requested_or_default_project_id(db_, std::string("  "), "Create a project first.");
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().text, "Create a project first.");
  auto slug = require_requested_or_default_project_slug(db_, std::nullopt, "Create a project first.");
  ASSERT_FALSE(slug);
  EXPECT_EQ(slug.error().text, "Create a project first.");

  const auto zed = make("Zed", "ZED");
  const auto able = make("Able", "ABL");
  const auto old = make("Old", "OLD");
  // Zed and Able share a time, so the name decides and Able comes first although it was created
  // later. Old has the earlier time and goes last, since the listing runs from newest to oldest.
  set_updated_at(zed.id, "2026-01-02T00:00:00+00:00");
  set_updated_at(able.id, "2026-01-02T00:00:00+00:00");
  set_updated_at(old.id, "2026-01-01T00:00:00+00:00");

  auto listed = list_projects(db_);
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "Able");
  EXPECT_EQ((*listed)[1].name, "Zed");
  EXPECT_EQ((*listed)[2].name, "Old");

  // The default is the project that heads the listing, so the tie above decides this as well.
  auto resolved = resolve_default_project_id(db_);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, able.id);
  auto by_blank = resolve_requested_or_default_project_id(db_, std::string(" "));
  ASSERT_TRUE(by_blank);
  EXPECT_EQ(*by_blank, able.id);
  auto by_id = resolve_requested_or_default_project_id(db_, old.id);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(*by_id, old.id);
  // An id that was given but does not exist is an error; it must not fall back to the default
  // project.
  auto unknown = resolve_requested_or_default_project_id(db_, std::string("project-x"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "Project project-x was not found");

  // The message is for the case of no projects at all, so "unused" turning up in a result would
  // mean the wrong branch was taken.
  auto default_slug = require_requested_or_default_project_slug(db_, std::nullopt, "unused");
  ASSERT_TRUE(default_slug);
  EXPECT_EQ(*default_slug, "able");
  auto named_slug = require_requested_or_default_project_slug(db_, std::string("zed"), "unused");
  ASSERT_TRUE(named_slug);
  EXPECT_EQ(*named_slug, "zed");
  auto missing_slug = require_requested_or_default_project_slug(db_, std::string("nope"), "unused");
  ASSERT_FALSE(missing_slug);
  EXPECT_EQ(missing_slug.error().text, "Project slug nope was not found");
}

TEST_F(ProjectsTest, TaskPrefixLookupSeedsTheDefaultProject) {
  auto missing = get_project_task_prefix(db_, "project-x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Project project-x was not found");

  // This test does not create the project, and the listing test finds a fresh store empty, so the
  // row comes from a lookup.
  auto seeded = get_project(db_, "tessellar");
  ASSERT_TRUE(seeded) << seeded.error().text;
  EXPECT_EQ(seeded->slug, "tessellar");
  EXPECT_EQ(seeded->name, "Tessellar");
  EXPECT_EQ(seeded->description, "Default Tessellar project");
  EXPECT_EQ(seeded->task_prefix, "TSL");
  EXPECT_EQ(seeded->default_repository_id, std::nullopt) << "no development checkout here";

  const auto project = make("Alpha", "ALP");
  exec("UPDATE projects SET task_prefix = 'alp' WHERE id = '" + project.id + "'");
  auto upper = get_project_task_prefix(db_, project.id);
  ASSERT_TRUE(upper) << upper.error().text;
  EXPECT_EQ(*upper, "ALP");
  // The stored prefix goes through the same rule on reading, so a row changed behind the project
  // code yields the rule's error and not a malformed prefix.
  exec("UPDATE projects SET task_prefix = 'A-1' WHERE id = '" + project.id + "'");
  auto broken = get_project_task_prefix(db_, project.id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "Task prefix must start with a letter and contain only A-Z or 0-9.");
}

TEST_F(ProjectsTest, RuntimeRootOfSessions) {
  // No project has this name, yet the call succeeds: it turns the text into the slug "some-thing"
  // and makes the directory.
  auto unknown = resolve_project_runtime_root(db_, "Some Thing");
  ASSERT_TRUE(unknown) << unknown.error().text;
  EXPECT_EQ(*unknown, project_dir("some-thing"));
  EXPECT_TRUE(fs::is_directory(*unknown));

  const auto project = make("Alpha", "ALP");
  // A project without repositories resolves to its own directory.
  auto bare = resolve_project_runtime_root(db_, "alpha");
  ASSERT_TRUE(bare) << bare.error().text;
  EXPECT_EQ(*bare, project_dir("alpha"));

  auto first = create_repository(
      db_, project.id,
      {.name = "one", .repository_path = std::nullopt, .default_branch = std::nullopt, .mode = "managed"});
  ASSERT_TRUE(first) << first.error().text;
  auto second = create_repository(
      db_, project.id,
      {.name = "two", .repository_path = std::nullopt, .default_branch = std::nullopt, .mode = "managed"});
  ASSERT_TRUE(second) << second.error().text;
  auto with_default = resolve_project_runtime_root(db_, "alpha");
  ASSERT_TRUE(with_default);
  EXPECT_EQ(with_default->string(), *first->repository_path) << "the default repository wins";

  // The row and the default setting stay while the checkout vanishes from disk, so the lookup has
  // to test that the directory exists before it settles on the default.
  fs::remove_all(*first->repository_path);
  auto fallback = resolve_project_runtime_root(db_, "alpha");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->string(), *second->repository_path) << "then any existing checkout";
}

}  // namespace
}  // namespace tessellar::projects
