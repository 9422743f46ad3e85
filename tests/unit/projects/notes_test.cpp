/*
 * Checks the note functions against real directories and a database with two projects: normalising
 * locations, reading, writing, listing, copying, moving and deleting. NotesTest inserts the
 * projects and derives docs_ from the slug alpha, so a call made with a project id can be compared
 * with files at a known path. A typical test places files with write, calls a function with a
 * location from project_note or repository_note, and then inspects the disk itself instead of
 * relying on the returned value. Refusals are matched by their text, so a change of wording in the
 * note functions shows up here.
 */
#include "projects/notes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "unit/core/storage_root_fixture.hpp"

namespace tessellar::projects {
namespace {

namespace fs = std::filesystem;
using records::NoteLocation;

NoteLocation project_note(std::string path) {
  return {"project", std::nullopt, std::move(path)};
}
NoteLocation repository_note(std::string id, std::string path) {
  return {"repository", std::move(id), std::move(path)};
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string notes_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class NotesTest : public testing::StorageRootDatabaseTest {
 protected:
  void SetUp() override {
    StorageRootDatabaseTest::SetUp();
    // Two projects are needed so that a repository can belong to a project other than the one
    // asked for.
    exec(
        "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES "
        "('project-a', 'alpha', 'Alpha', 'AL', 't', 't'), ('project-b', 'beta', 'Beta', 'BE', 't', 't')");
    // The directory is named after the slug alpha, not the id project-a. It is not created here,
    // so tests also cover calls made before docs/ exists.
    docs_ = root_ / "projects" / "alpha" / "docs";
    // Lies within the storage root but beyond docs_, as a target for links that lead out of the
    // notes.
    outside_ = root_ / "outside";
    fs::create_directories(outside_);
  }

  // Without a path, local_path is stored as NULL, which sends the repository's notes to the
  // managed checkout. A failed ASSERT here leaves this helper, not the calling test.
  void add_repository(const std::string& id, const std::string& project, const std::string& slug,
                      const std::string& name, const std::optional<fs::path>& path) {
    auto stmt = db_.prepare(
        "INSERT INTO repositories (id, project_id, slug, name, local_path, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 't', 't')");
    ASSERT_TRUE(stmt);
    std::optional<std::string> local = path ? std::optional(path->string()) : std::nullopt;
    ASSERT_TRUE(stmt->run_with(id, project, slug, name, local));
  }

  fs::path docs_;
  fs::path outside_;
};

// ---- locations --------------------------------------------------------------------------------------------------

struct NormalizeCase {
  NoteLocation input;
  // Decides whether a path that comes out empty, such as "" or "./.", means the docs directory
  // itself or is refused as missing.
  bool allow_empty;
  // Note operations need the .md ending, compared without regard to letter case; directory paths
  // such as plans/q3 go without it.
  bool require_markdown;
  std::string expected;  // the normalised path, or the error text
  bool fails;
};

TEST(NoteLocationTest, NormalizesOrRefusesWithTheFieldsText) {
  // In the first case the backslash becomes a slash, each segment is trimmed and the "." segment
  // is dropped, which leaves a/b/c.MD with its letter case kept. Because of that conversion \x.md
  // counts as absolute, just like /x.md. A ".." segment is refused even where a/../b.md would
  // resolve to a place inside docs/. The scope must match in letter case, and a blank repository
  // id counts as none.
  const std::vector<NormalizeCase> cases = {
      {project_note(" a\\b / ./c.MD "), false, true, "a/b/c.MD", false},
      {project_note("a/../b.md"), false, true, "path: Paths must stay inside docs/.", true},
      {project_note("/x.md"), false, true, "path: Paths must stay relative to docs/.", true},
      {project_note("~/x.md"), false, true, "path: Paths must stay relative to docs/.", true},
      {project_note("\\x.md"), false, true, "path: Paths must stay relative to docs/.", true},
      {project_note("notes.txt"), false, true, "path: Note paths must end with .md.", true},
      {project_note(""), false, true, "path: Path is required.", true},
      {project_note("  \t "), false, false, "path: Path is required.", true},
      {project_note("./."), false, false, "path: Path is required.", true},
      {project_note("./."), true, false, "", false},
      {project_note(""), true, false, "", false},
      {project_note("plans/q3"), false, false, "plans/q3", false},
      {{"Project", std::nullopt, "a.md"}, false, true, "scope: Unsupported note scope Project.", true},
      {{" repository ", std::nullopt, "a.md"},
       false,
       true,
       "repositoryId: Repository notes require repositoryId.",
       true},
      {{"repository", "   ", "a.md"}, false, true, "repositoryId: Repository notes require repositoryId.", true},
  };
  for (const auto& c : cases) {
    auto result = normalize_note_location(c.input, c.allow_empty, c.require_markdown);
    if (c.fails) {
      // ASSERT ends the test at the first case with the wrong outcome, because reading the error
      // of a successful result, or the value of a failed one, would not be valid.
      ASSERT_FALSE(result) << c.input.path;
      EXPECT_EQ(result.error().text, c.expected) << c.input.path;
    } else {
      ASSERT_TRUE(result) << c.input.path << ": " << result.error().text;
      EXPECT_EQ(result->path, c.expected);
    }
  }
}

TEST(NoteLocationTest, TrimsScopeAndKeepsAProjectScopesRepositoryId) {
  // The repository id is trimmed but not cleared, although the project scope does not need one.
  // Code that compares locations must therefore not take differing ids as proof of different
  // places.
  auto result = normalize_note_location({" project ", " repo-1 ", "a.md"}, false, true);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->scope, "project");
  EXPECT_EQ(result->repository_id, "repo-1");
}

// ---- reading and writing ----------------------------------------------------------------------------------------

TEST_F(NotesTest, WritesReadsAndDeletesANote) {
  // A note that does not exist is a successful read with exists false and empty text; errors are
  // kept for refusals and failed reads.
  auto missing = get_project_note(db_, "project-a", project_note("plans/today.md"));
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(missing->markdown, "");

  // Neither docs/ nor plans/ exists yet, so the write has to create both. The returned location
  // carries the normalised path, not the text that was passed in.
  auto written = update_project_note(db_, "project-a", project_note(" plans\\today.md "), "# Today\n");
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(written->location.path, "plans/today.md");
  EXPECT_TRUE(written->exists);
  EXPECT_EQ(notes_read(docs_ / "plans" / "today.md"), "# Today\n");

  // Writing to an existing note replaces the whole text instead of appending or refusing.
  auto again = update_project_note(db_, "project-a", project_note("plans/today.md"), "# Replaced");
  ASSERT_TRUE(again) << again.error().text;
  auto got = get_project_note(db_, "project-a", project_note("plans/today.md"));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(got->exists);
  EXPECT_EQ(got->markdown, "# Replaced");
  // No temporary file is left beside the note.
  EXPECT_EQ(std::distance(fs::directory_iterator(docs_ / "plans"), fs::directory_iterator()), 1);

  auto deleted = delete_project_note(db_, "project-a", project_note("plans/today.md"));
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_EQ(deleted->path, "plans/today.md");
  EXPECT_FALSE(fs::exists(docs_ / "plans" / "today.md"));
  // Deleting a note that is already gone succeeds, so a repeated request does no harm.
  auto deleted_again = delete_project_note(db_, "project-a", project_note("plans/today.md"));
  EXPECT_TRUE(deleted_again) << deleted_again.error().text;
}

TEST_F(NotesTest, WritingOntoADirectoryNamesTheNoteAndLeavesNothingBehind) {
  // A directory occupying the note's path makes the replacement fail at its last step, when new
  // content may already have been written elsewhere.
  fs::create_directories(docs_ / "plans" / "today.md");
  auto written = update_project_note(db_, "project-a", project_note("plans/today.md"), "# Today\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text,
            "Unable to replace note " + (docs_ / "plans" / "today.md").string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(docs_ / "plans" / "today.md"));
  // The one entry is the directory itself; a second would be a leftover from the failed write.
  EXPECT_EQ(std::distance(fs::directory_iterator(docs_ / "plans"), fs::directory_iterator()), 1);
}

TEST_F(NotesTest, ReadingANoteThatIsNotUtf8Fails) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The read has to fail rather than substitute
  // characters, since saving such a text back would damage the note.
  write(docs_ / "bad.md", "\xff\xfe");
  auto got = get_project_note(db_, "project-a", project_note("bad.md"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text,
            "Unable to read note " + (docs_ / "bad.md").string() + ": stream did not contain valid UTF-8");
}

TEST_F(NotesTest, UnknownProjectsAndForeignRepositoriesAreRefused) {
  auto unknown = get_project_note(db_, "project-x", project_note("a.md"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "Project project-x was not found");

  // The repository exists, so the refusal below comes from its owner being project-b and not from
  // a failed lookup.
  add_repository("repo-b", "project-b", "code", "Code", std::nullopt);
  auto foreign = get_project_note(db_, "project-a", repository_note("repo-b", "a.md"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text, "Repository repo-b does not belong to project project-a");
}

TEST_F(NotesTest, RepositoryNotesLiveInTheWorkingTreeOrTheManagedCheckout) {
  // The first repository has a local path, and its notes belong in docs/ below it. The second has
  // none, so its notes go to projects/alpha/repositories/api/repository/docs, built from the
  // project slug and the repository slug. Neither directory exists beforehand.
  const fs::path tree = root_ / "elsewhere" / "checkout";
  add_repository("repo-1", "project-a", "web", "Web", tree);
  add_repository("repo-2", "project-a", "api", "Api", std::nullopt);
  ASSERT_TRUE(update_project_note(db_, "project-a", repository_note("repo-1", "a.md"), "web"));
  ASSERT_TRUE(update_project_note(db_, "project-a", repository_note("repo-2", "b.md"), "api"));
  EXPECT_EQ(notes_read(tree / "docs" / "a.md"), "web");
  EXPECT_EQ(notes_read(root_ / "projects" / "alpha" / "repositories" / "api" / "repository" / "docs" / "b.md"), "api");
}

// ---- symbolic links ---------------------------------------------------------------------------------------------

TEST_F(NotesTest, PathsThatLeaveDocsThroughSymbolicLinksAreRefused) {
  // Creating a link does not create its parent, so docs_ has to exist first.
  fs::create_directories(docs_);
  write(outside_ / "secret.md", "secret");
  fs::create_directory_symlink(outside_, docs_ / "escape");
  fs::create_symlink(outside_ / "secret.md", docs_ / "link.md");
  const std::string refused = "path: Paths must stay inside docs/.";

  // Covers a file behind a linked directory, a link that is the note itself, and a missing file
  // behind a linked directory. The last one requires resolving the existing part of the path, as
  // there is no file to resolve.
  for (const auto& path : {"escape/secret.md", "link.md", "escape/new.md"}) {
    auto got = get_project_note(db_, "project-a", project_note(path));
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().text, refused);
  }
  auto written = update_project_note(db_, "project-a", project_note("escape/new.md"), "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, refused);
  // An error alone would not be enough: the refusal must come before the write touches the link's
  // target.
  EXPECT_FALSE(fs::exists(outside_ / "new.md"));

  // The source of a copy is checked like a read; otherwise outside text could be brought into
  // docs/ under an ordinary name.
  auto copied = copy_project_note(db_, "project-a", project_note("escape/secret.md"), project_note("mine.md"));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text, refused);
  // Here the link itself is named as the directory to delete. Following it would remove the
  // outside directory with its contents.
  auto removed = delete_project_notes_directory(db_, "project-a", project_note("escape"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text, refused);
  EXPECT_TRUE(fs::exists(outside_ / "secret.md"));
}

TEST_F(NotesTest, DirectoryCopiesNeverWriteThroughLinksInTheDestination) {
  write(docs_ / "src" / "inner" / "a.md", "new");
  write(outside_ / "a.md", "keep");
  fs::create_directories(docs_ / "dst");
  // The destination already has a link where the source has a real directory. A copy that simply
  // descended into dst/inner would overwrite the outside a.md.
  fs::create_directory_symlink(outside_, docs_ / "dst" / "inner");

  auto copied = copy_project_notes_directory(db_, "project-a", project_note("src"), project_note("dst"));
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(notes_read(outside_ / "a.md"), "keep");
  // The link gives way to a real directory, so the copy succeeds and the link's old target keeps
  // its content.
  EXPECT_FALSE(fs::is_symlink(docs_ / "dst" / "inner"));
  EXPECT_EQ(notes_read(docs_ / "dst" / "inner" / "a.md"), "new");
}

// ---- listing ----------------------------------------------------------------------------------------------------

TEST_F(NotesTest, ListsDirectoriesFirstThenNotesByNameIgnoringCase) {
  // The names are chosen so that plain byte order would differ: it would put Zeta before empty and
  // B.md before a.md. The image, the hidden file and the symbolic link must be missing from the
  // result.
  write(docs_ / "B.md", "");
  write(docs_ / "a.md", "");
  write(docs_ / "img.png", "");
  write(docs_ / ".hidden.md", "");
  write(docs_ / "Zeta" / "inner.MD", "");
  fs::create_directories(docs_ / "empty");
  fs::create_symlink(docs_ / "a.md", docs_ / "alias.md");

  auto tree = list_project_notes(db_, "project-a");
  ASSERT_TRUE(tree) << tree.error().text;
  ASSERT_EQ(tree->roots.size(), 1u);
  const auto& root = tree->roots[0];
  EXPECT_EQ(root.scope, "project");
  EXPECT_EQ(root.label, "Project");
  EXPECT_TRUE(root.docs_exists);
  std::vector<std::string> names;
  // Joining kind and name lets one comparison check the order, the kinds and the absence of other
  // entries.
  for (const auto& node : root.children) names.push_back(node.kind + ":" + node.name);
  EXPECT_EQ(names, (std::vector<std::string>{"directory:empty", "directory:Zeta", "note:a.md", "note:B.md"}));
  // An empty directory has a child list with nothing in it, whereas a note has no list at all, as
  // the last check shows. That tells the two apart without looking at the kind.
  ASSERT_TRUE(root.children[0].children);
  EXPECT_TRUE(root.children[0].children->empty());
  ASSERT_TRUE(root.children[1].children);
  ASSERT_EQ(root.children[1].children->size(), 1u);
  // Paths are relative to docs/ and keep the file's own spelling, including the capital .MD.
  EXPECT_EQ((*root.children[1].children)[0].path, "Zeta/inner.MD");
  EXPECT_FALSE(root.children[2].children);
}

TEST_F(NotesTest, ListsOneRootPerRepositoryOrderedByNameIgnoringCase) {
  // The repository named zed is added first and has the lower id, so neither insertion order nor
  // id order would pass.
  add_repository("repo-1", "project-a", "zed", "zed", root_ / "zed");
  add_repository("repo-2", "project-a", "app", "App", root_ / "app");
  write(root_ / "app" / "docs" / "readme.md", "");

  auto tree = list_project_notes(db_, "project-a");
  ASSERT_TRUE(tree) << tree.error().text;
  ASSERT_EQ(tree->roots.size(), 3u);
  // The project's root comes first and is listed even though its docs directory does not exist;
  // the same goes for the repository zed at the end.
  EXPECT_FALSE(tree->roots[0].docs_exists);
  EXPECT_TRUE(tree->roots[0].children.empty());
  EXPECT_EQ(tree->roots[1].label, "App");
  EXPECT_EQ(tree->roots[1].repository_id, "repo-2");
  EXPECT_TRUE(tree->roots[1].docs_exists);
  ASSERT_EQ(tree->roots[1].children.size(), 1u);
  EXPECT_EQ(tree->roots[2].label, "zed");
  EXPECT_FALSE(tree->roots[2].docs_exists);
}

// ---- copy and move of notes -------------------------------------------------------------------------------------

TEST_F(NotesTest, CopiesAndMovesNotes) {
  write(docs_ / "a.md", "alpha");
  write(docs_ / "old" / "b.md", "old");

  // The destination already holds other text, so this also shows that a copy overwrites without
  // asking.
  auto copied = copy_project_note(db_, "project-a", project_note("a.md"), project_note("old/b.md"));
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(copied->location.path, "old/b.md");
  EXPECT_EQ(copied->markdown, "alpha");
  EXPECT_EQ(notes_read(docs_ / "old" / "b.md"), "alpha");
  EXPECT_TRUE(fs::exists(docs_ / "a.md"));

  // The directory new does not exist yet; the move has to create it before placing the note.
  auto moved = move_project_note(db_, "project-a", project_note("a.md"), project_note("new/c.md"));
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(notes_read(docs_ / "new" / "c.md"), "alpha");
  EXPECT_FALSE(fs::exists(docs_ / "a.md"));

  auto missing = copy_project_note(db_, "project-a", project_note("gone.md"), project_note("x.md"));
  ASSERT_FALSE(missing);
  // Searching backwards from position 0 is a prefix test. The end of the message holds the reason
  // for the failure and is left open.
  EXPECT_EQ(missing.error().text.rfind("Unable to read source note " + (docs_ / "gone.md").string() + ": ", 0), 0u);

  // Both paths are invalid, and the error about the .md ending shows that the source is checked
  // before the destination.
  auto bad_source = move_project_note(db_, "project-a", project_note("a.txt"), project_note("/x.md"));
  ASSERT_FALSE(bad_source);
  EXPECT_EQ(bad_source.error().text, "path: Note paths must end with .md.");
}

TEST_F(NotesTest, MovingANoteOntoItselfUnderAnyNameKeepsIt) {
  write(docs_ / "sub" / "x.md", "keep me");
  // The destination normalises to sub/x.md, the source itself. Copying and then deleting the
  // source would lose the note.
  auto onto_itself = move_project_note(db_, "project-a", project_note("sub/x.md"), project_note("./sub//x.md"));
  ASSERT_TRUE(onto_itself) << onto_itself.error().text;
  EXPECT_EQ(onto_itself->markdown, "keep me");
  EXPECT_EQ(notes_read(docs_ / "sub" / "x.md"), "keep me");

  // A second name of the same directory stands in for a letter-case change on a case-insensitive file system:
  // copy-then-delete would remove the note through its other name.
  fs::create_directory_symlink("sub", docs_ / "Sub");
  // Sub/x.md resolves to a place inside docs/, so the refusal of links that lead out does not
  // apply. Having sub and Sub side by side needs a file system that distinguishes letter case.
  auto other_name = move_project_note(db_, "project-a", project_note("sub/x.md"), project_note("Sub/x.md"));
  ASSERT_TRUE(other_name) << other_name.error().text;
  EXPECT_EQ(notes_read(docs_ / "sub" / "x.md"), "keep me");
  EXPECT_EQ(std::distance(fs::directory_iterator(docs_ / "sub"), fs::directory_iterator()), 1);

  // Paths that differ in letter case are a real rename: the note must appear under the new
  // spelling and disappear under the old one.
  auto case_only = move_project_note(db_, "project-a", project_note("sub/x.md"), project_note("sub/X.md"));
  ASSERT_TRUE(case_only) << case_only.error().text;
  EXPECT_EQ(notes_read(docs_ / "sub" / "X.md"), "keep me");
  EXPECT_FALSE(fs::exists(docs_ / "sub" / "x.md"));
}

// ---- directories ------------------------------------------------------------------------------------------------

TEST_F(NotesTest, CreatesTheDocsDirectoryForAnEmptyPath) {
  // A blank path stands for docs/ itself and is allowed when creating, unlike when deleting a
  // directory.
  auto created = create_project_notes_directory(db_, "project-a", project_note(" "));
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_EQ(created->path, "");
  EXPECT_TRUE(fs::is_directory(docs_));
  // The identical second call must succeed as well: an existing directory is not an error.
  EXPECT_TRUE(create_project_notes_directory(db_, "project-a", project_note("a/b")));
  EXPECT_TRUE(create_project_notes_directory(db_, "project-a", project_note("a/b")));
  EXPECT_TRUE(fs::is_directory(docs_ / "a" / "b"));
}

TEST_F(NotesTest, RefusesCopyingADirectoryIntoItself) {
  write(docs_ / "a" / "n.md", "n");
  const std::string refused = "path: Destination cannot be the same directory or a descendant of the source directory.";
  // The third destination carries a repository id, which has no meaning in the project scope.
  // Comparing whole locations would take it for a different place and let the copy descend into
  // itself.
  for (const auto& destination :
       {project_note("a/b"), project_note("a"), NoteLocation{"project", "repo-other", "a/b"}}) {
    auto copied = copy_project_notes_directory(db_, "project-a", project_note("a"), destination);
    ASSERT_FALSE(copied) << destination.path;
    EXPECT_EQ(copied.error().text, refused);
  }
  // The same directory under another name is caught too, not only the same text.
  fs::create_directory_symlink("a", docs_ / "A");
  // A/b does not exist yet, so the check has to resolve the existing parent A to a before
  // comparing.
  auto aliased = copy_project_notes_directory(db_, "project-a", project_note("a"), project_note("A/b"));
  ASSERT_FALSE(aliased);
  EXPECT_EQ(aliased.error().text, refused);

  // The name ab starts with the text a but is a sibling. The check must compare whole path
  // segments, not leading characters.
  auto sibling = copy_project_notes_directory(db_, "project-a", project_note("a"), project_note("ab"));
  ASSERT_TRUE(sibling) << sibling.error().text;
  EXPECT_EQ(notes_read(docs_ / "ab" / "n.md"), "n");

  // Unlike deletion, copying from a missing directory is an error, and its message gives the full
  // path on disk.
  auto missing = copy_project_notes_directory(db_, "project-a", project_note("none"), project_note("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Source directory " + (docs_ / "none").string() + " was not found.");
}

TEST_F(NotesTest, CopyingADirectoryMergesAndMovingRemovesTheSource) {
  // The two trees overlap in a.md, each has files the other lacks, and one source file is hidden,
  // so replacing, keeping and adding are all exercised at once.
  write(docs_ / "src" / "a.md", "new a");
  write(docs_ / "src" / "deep" / "b.md", "b");
  write(docs_ / "src" / ".hidden", "h");
  write(docs_ / "dst" / "a.md", "old a");
  write(docs_ / "dst" / "kept.md", "kept");

  auto copied = copy_project_notes_directory(db_, "project-a", project_note("src"), project_note("dst"));
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(copied->path, "dst");
  EXPECT_EQ(notes_read(docs_ / "dst" / "a.md"), "new a");
  EXPECT_EQ(notes_read(docs_ / "dst" / "kept.md"), "kept");
  EXPECT_EQ(notes_read(docs_ / "dst" / "deep" / "b.md"), "b");
  // Hidden files are copied too; if they were skipped, a move would lose them together with the
  // source.
  EXPECT_EQ(notes_read(docs_ / "dst" / ".hidden"), "h");

  // The parent directory later is missing and has to be created before src can be moved into it.
  auto moved = move_project_notes_directory(db_, "project-a", project_note("src"), project_note("later/src"));
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_FALSE(fs::exists(docs_ / "src"));
  EXPECT_EQ(notes_read(docs_ / "later" / "src" / "deep" / "b.md"), "b");

  auto deleted = delete_project_notes_directory(db_, "project-a", project_note("later"));
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_FALSE(fs::exists(docs_ / "later"));
  // As with notes, deleting a directory that is already gone succeeds.
  EXPECT_TRUE(delete_project_notes_directory(db_, "project-a", project_note("later")));
  // An empty path would name docs/ itself, so accepting it would delete every note of the project.
  auto root = delete_project_notes_directory(db_, "project-a", project_note(""));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().text, "path: Path is required.");
}

TEST_F(NotesTest, MovingADirectoryToAnotherNameOfItselfKeepsIt) {
  write(docs_ / "plans" / "n.md", "n");
  // A change of letter case alone must not be refused as a move into itself, and must leave the
  // directory under the new name.
  auto case_only = move_project_notes_directory(db_, "project-a", project_note("plans"), project_note("Plans"));
  ASSERT_TRUE(case_only) << case_only.error().text;
  EXPECT_EQ(notes_read(docs_ / "Plans" / "n.md"), "n");
  EXPECT_FALSE(fs::exists(docs_ / "plans"));

  // Through a link the rename cannot happen; the directory must survive the refusal.
  fs::create_directory_symlink("Plans", docs_ / "alias");
  auto aliased = move_project_notes_directory(db_, "project-a", project_note("Plans"), project_note("alias"));
  EXPECT_FALSE(aliased);
  // What counts is that the contents survive. A move that copied and then deleted the source would
  // have removed them through the alias, since both names lead to one directory.
  EXPECT_EQ(notes_read(docs_ / "Plans" / "n.md"), "n");
}

}  // namespace
}  // namespace tessellar::projects
