// Task files against real git repositories in temporary folders and a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/utf8.hpp"
#include "projects/git.hpp"
#include "tasks/task_attachments.hpp"
#include "tasks/task_comment_file_mentions.hpp"
#include "tasks/task_file_references.hpp"
#include "tasks/task_pull_requests.hpp"
#include "tasks/task_repositories.hpp"
#include "tasks/task_worktree_cleanup.hpp"
#include "tasks/tasks.hpp"
#include "unit/projects/git_test_env.hpp"

namespace tessellar::testing {
namespace {

namespace fs = std::filesystem;
using namespace tessellar::tasks;

// Runs the task file functions against real inputs: path, mention and patch rules on plain
// strings, and attachments, references, pull-request views and worktree clean-up on a database and
// git checkouts built on disk. The fixture seeds one project, one workflow and task t1, and its
// helpers add rows with direct SQL, so a test can set up states without going through the
// functions it checks. Database tests act through the task functions and then look at the rows,
// the folders and git's own listing. A derived fixture goes further and holds the pull-request
// view against what git itself reports for the same repository.
class TaskFilesTest : public GitStorageTest {
 protected:
  // The inherited set-up runs first because the inserts go through exec and db_, which belong to
  // the base fixture. The project comes before the task, whose row names it.
  void SetUp() override {
    GitStorageTest::SetUp();
    exec(
        "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p', 'p', 'P', 'TSL', "
        "'x', 'x')");
    exec("INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES ('wf', 'wf', 'Flow', 'x', 'x')");
    add_task("t1", "TSL-1", "in_progress");
  }
  // Each call takes the next sequence number by pre-increment, so t1 gets 1 and a later t2 gets 2
  // within project p. The arguments are pasted into the SQL text as they are, so none of them may
  // hold a single quote.
  void add_task(const std::string& id, const std::string& number, const std::string& status) {
    exec(
        "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, "
        "assignee_type, created_at, updated_at) VALUES ('" +
        id + "', 'p', " + std::to_string(++sequence_) + ", '" + number + "', 'T', 'task', '" + status +
        "', 'P2', 'user', 'x', 'x')");
  }
  // The repository always belongs to project p; link decides whether it is also tied to t1. The
  // clean-up tests pass false and so work with a repository the task itself does not name. The
  // link's created_at is the repository id instead of 'x', which gives r1, r2 and r3 distinct,
  // rising values in that column.
  void add_repository(const std::string& id, const std::string& slug, const fs::path& path,
                      const std::string& branch = "main", bool link = true) {
    exec(
        "INSERT INTO repositories (id, project_id, slug, name, local_path, default_branch, created_at, updated_at) "
        "VALUES ('" +
        id + "', 'p', '" + slug + "', '" + slug + "-name', '" + path.string() + "', '" + branch + "', 'x', 'x')");
    if (link)
      exec("INSERT INTO task_repositories (task_id, repository_id, created_at) VALUES ('t1', '" + id + "', '" + id +
           "')");
  }
  // cwd is stored as runtime_cwd, the path from which clean-up later has to work out the task's
  // workspace. It may be the workspace itself or a worktree further down, and the tests below use
  // both.
  void add_assignment(const std::string& id, const std::string& status, const std::string& cwd,
                      const std::string& task = "t1", const std::string& worker_type = "role") {
    exec(
        "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, status, runtime_cwd, "
        "started_at, created_at, updated_at) VALUES ('" +
        id + "', '" + task + "', 'wf', 'lane', '" + worker_type + "', '" + status + "', '" + cwd + "', 'x', 'x', 'x')");
  }
  // Returns the first column of the query's first row as text, so counts are compared as strings
  // such as "0". A statement that cannot be prepared records a failure with its SQL and gives an
  // empty string, letting the test go on to its other checks.
  std::string column(const std::string& sql) {
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt && stmt->step().value_or(false)) << sql;
    return stmt ? stmt->column_text(0) : "";
  }
  int sequence_ = 0;
};

// ---- pure rules --------------------------------------------------------------------------------

TEST(TaskFileRules, SanitizedNamesAndDownloadNames) {
  // Blank names fall back to a fixed one, outer spaces go, and separators, colons and NUL each
  // become a hyphen: "  a:b/c.txt " turns into "a-b-c.txt". Dots stay, so "..\..\x" becomes the
  // single name "..-..-x". The NUL case gives its length of 3, since a string built from the bare
  // literal would end after "a".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "attachment.bin"},   {"   ", "attachment.bin"},       {"  a:b/c.txt ", "a-b-c.txt"},
      {"..\\..\\x", "..-..-x"}, {std::string("a\0b", 3), "a-b"}, {"Report Final.PDF", "Report Final.PDF"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
  // The quote and the inner line feed become underscores, while the line feed at the end leaves
  // nothing behind, so the result is "a_b_c" and not "a_b_c_".
  EXPECT_EQ(content_disposition_file_name("a\"b\nc\n"), "a_b_c");
  // A download name shows as it is: no reordering mark, no control character.
  EXPECT_EQ(content_disposition_file_name("invoice\u202Efdp.exe\t"), "invoice-fdp.exe");
  EXPECT_EQ(content_disposition_file_name("a\x01"
                                          "b\u2066c\u200Fd\u0085e"),
            "a-b-c-d-e");
}

TEST(TaskFileRules, ReferencePathNormalForm) {
  // The second column holds either the normal form or the full error text. In the first case the
  // spaces, the "./", the doubled slash, the inner "." and the last slash all drop out.
  // "src/../../x" starts inside the root but ends one level above it, and back slashes count as
  // separators in the same test. "C:/x" is refused as absolute on every platform, and "./" has no
  // component left, so it counts as missing.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  ./src//lib/./mod.rs/  ", "src/lib/mod.rs"},
      {"docs\\guide.md", "docs/guide.md"},
      {"../secrets.txt", "relativePath: File path must stay inside the repository root."},
      {"src/../../x", "relativePath: File path must stay inside the repository root."},
      {"..\\..\\x", "relativePath: File path must stay inside the repository root."},
      {"src\\..\\..\\x", "relativePath: File path must stay inside the repository root."},
      {"/etc/passwd", "relativePath: File path must be relative to the repository root."},
      {"\\etc\\passwd", "relativePath: File path must be relative to the repository root."},
      {"C:/x", "relativePath: File path must be relative to the repository root."},
      {"   ", "relativePath: File path is required."},
      {"./", "relativePath: File path is required."}};
  for (const auto& [in, out] : cases) {
    auto got = normalize_task_file_reference_path(in);
    EXPECT_EQ(got ? *got : got.error().text, out) << in;
  }
}

TEST(TaskFileRules, MentionsInMessages) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"see @src/main.rs.", {"src/main.rs"}},
      {"ask @alice about it", {}},
      {"mail bob@example.com now", {}},
      {"($SRC/Main.rs)", {"SRC/Main.rs"}},
      {"$api:README.md and $web:README.md!", {"api:README.md", "web:README.md"}},
      {"x-$a.txt y_$b.txt", {}}};
  for (const auto& [message, mentions] : cases) EXPECT_EQ(find_file_mentions(message), mentions) << message;
}

TEST(TaskFileRules, GitQuotedPathsAndNameStatus) {
  // git writes bytes outside ASCII as three octal digits, so \303\274 stands for the bytes C3 BC,
  // one UTF-8 letter. Unquoting has to rebuild bytes and not characters. A name without
  // surrounding quotes comes back unchanged, as the next check shows.
  EXPECT_EQ(projects::unquote_git_path("\"a\\tb\\\"c\\303\\274\""), "a\tb\"c\xC3\xBC");
  EXPECT_EQ(projects::unquote_git_path("plain name"), "plain name");
  // git's -z form: every field ends in a NUL and no path is quoted.
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain literal would end at "R100". A rename uses three
  // fields (status, old path, new path) and a modification two, so these five fields make two
  // entries. The tab and the quotes inside the names are data here and must come through
  // untouched.
  auto entries = parse_name_status_entries("R100\0old.txt\0new\tname.txt\0M\0dir/a \"b\".txt\0"s);
  ASSERT_TRUE(entries) << entries.error().text;
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].old_path, "old.txt");
  EXPECT_EQ((*entries)[0].new_path, "new\tname.txt");
  EXPECT_EQ((*entries)[1].new_path, "dir/a \"b\".txt");
  auto bad = parse_name_status_entries("U\0x.txt\0"s);
  ASSERT_FALSE(bad);
  // The message joins the fields with a tab where the input had a NUL, so the text stays readable.
  EXPECT_EQ(bad.error().text, "Unsupported git diff status entry: U\tx.txt");
}

// The paths and change type of one file's patch as git writes its headers, quoted names included.
// git's patch comes through its pipe in pieces: wherever they split it, a "diff --git" line among them, the files
// are those of the whole text, a file of CRLF lines and one whose name holds "diff --git" among them.
TEST(TaskFileRules, PatchSegmentsInPiecesAreThoseOfTheWholeText) {
  // Four files, each hard in its own way: plain LF text, CRLF lines, a name that contains "diff
  // --git", and a binary file without hunks. A parser that looked for the marker anywhere in a
  // line and not just at its start would cut the third one in two.
  const std::string patch =
      "diff --git a/one.txt b/one.txt\nindex 1111111..2222222 100644\n--- a/one.txt\n+++ b/one.txt\n@@ -1,2 +1,2 @@\n"
      "-old\n+new\n same\n"
      "diff --git a/crlf.txt b/crlf.txt\r\nindex 3333333..4444444 100644\r\n--- a/crlf.txt\r\n+++ b/crlf.txt\r\n"
      "@@ -1 +1 @@\r\n-a\r\n+b\r\n"
      "diff --git a/x diff --git y b/x diff --git y\nnew file mode 100644\nindex 0000000..e69de29\n"
      "diff --git a/m.bin b/m.bin\nindex d77e1ec..9d99493 100644\nBinary files a/m.bin and b/m.bin differ\n";
  const auto whole = parse_patch_segments(patch);
  ASSERT_TRUE(whole) << whole.error().text;
  ASSERT_EQ(whole->size(), 4u);
  // Carriage returns are dropped from the stored patch, from the headers as well as from the hunk
  // lines.
  EXPECT_EQ((*whole)[1].patch.find('\r'), std::string::npos);
  EXPECT_EQ((*whole)[2].new_path, "x diff --git y");
  // "diff --git " is 11 characters long, 12 with the line feed before it, so 11, 12 and 13 shift
  // the cuts around that marker. A piece of 1 cuts at every possible place, and 64 leaves whole
  // lines together. Any line or marker state the parser keeps has to survive from one piece to the
  // next.
  for (const std::size_t piece : {1, 2, 3, 5, 11, 12, 13, 31, 64}) {
    const auto pieces = parse_patch_segments(patch, piece);
    ASSERT_TRUE(pieces) << piece << ": " << pieces.error().text;
    // The sizes must agree before the loop below, because it indexes both lists with the same
    // position.
    ASSERT_EQ(pieces->size(), whole->size()) << piece;
    for (std::size_t i = 0; i < whole->size(); ++i) {
      const auto &a = (*pieces)[i], &b = (*whole)[i];
      EXPECT_EQ(std::tie(a.change_type, a.display_path, a.old_path, a.new_path, a.patch, a.additions, a.deletions,
                         a.is_binary),
                std::tie(b.change_type, b.display_path, b.old_path, b.new_path, b.patch, b.additions, b.deletions,
                         b.is_binary))
          << "piece " << piece << ", file " << i;
    }
  }
}

TEST(TaskFileRules, PatchSegmentHeaders) {
  struct Case {
    std::string patch, change_type;
    std::optional<std::string> old_path, new_path;
  };
  // None of these patches has --- and +++ lines, so the paths must come from the "diff --git" line
  // or the rename lines. In "a/x b/y.txt b/x b/y.txt" the text " b/" occurs three times; the split
  // that gives both sides the same name yields "x b/y.txt". The two sides are quoted
  // independently, as the rename case shows. An added file has no old path and a deleted one no
  // new path.
  const std::vector<Case> cases{
      {"diff --git \"a/a\\\"b c\\\" d.bin\" \"b/a\\\"b c\\\" d.bin\"\nnew file mode 100644\nindex 0000000..de70094\n"
       "Binary files /dev/null and \"b/a\\\"b c\\\" d.bin\" differ",
       "added", std::nullopt, "a\"b c\" d.bin"},
      {"diff --git a/gone.bin b/gone.bin\ndeleted file mode 100644\nindex ef5ad77..0000000\n"
       "Binary files a/gone.bin and /dev/null differ",
       "deleted", "gone.bin", std::nullopt},
      {"diff --git a/x b/y.txt b/x b/y.txt\nnew file mode 100644\nindex 0000000..e69de29", "added", std::nullopt,
       "x b/y.txt"},
      {"diff --git a/plain.txt \"b/q\\\"x\\303\\274.txt\"\nsimilarity index 100%\nrename from plain.txt\n"
       "rename to \"q\\\"x\\303\\274.txt\"",
       "renamed", "plain.txt", "q\"x\xC3\xBC.txt"},
      {"diff --git a/m.bin b/m.bin\nindex d77e1ec..9d99493 100644\nBinary files a/m.bin and b/m.bin differ", "modified",
       "m.bin", "m.bin"},
  };
  for (const auto& c : cases) {
    auto segment = parse_patch_segment(c.patch);
    ASSERT_TRUE(segment) << c.patch << ": " << segment.error().text;
    EXPECT_EQ(segment->change_type, c.change_type) << c.patch;
    EXPECT_EQ(segment->old_path, c.old_path) << c.patch;
    EXPECT_EQ(segment->new_path, c.new_path) << c.patch;
  }
}

TEST(TaskFileRules, WorkspaceRootsFromBases) {
  // The process id keeps parallel test processes out of each other's folders. The folder is
  // cleared before use as well as afterwards, since one left by an earlier process with the same
  // id would change which workspace is found.
  const auto base = fs::temp_directory_path() / ("tessellar-bases-" + std::to_string(::getpid()));
  const std::string a = (base / "A").string(), b = (base / "B").string();
  fs::remove_all(base);
  // With no workspace on disk the answer is the first base with the trimmed task number, the place
  // where a new one would go.
  EXPECT_EQ(resolve_task_workspace_root_from_bases({a, b}, "  TSL-7 ", "task-x"), a + "/tasks/TSL-7");
  fs::create_directories(b + "/tasks/TSL-7");
  // A folder that exists wins over an earlier base that has none, so B is chosen although A comes
  // first.
  EXPECT_EQ(resolve_task_workspace_root_from_bases({a, b}, "TSL-7", "task-x"), b + "/tasks/TSL-7");
  fs::create_directories(a + "/tasks/task-x");
  // Now both A/tasks/task-x and B/tasks/TSL-7 exist. The result is in A, so the order of the bases
  // outranks the preference for the number over the id.
  EXPECT_EQ(resolve_task_workspace_root_from_bases({a, b}, "TSL-7", "task-x"), a + "/tasks/task-x");
  // A blank number leaves the id as the folder name, and without any base the result is a relative
  // path. When number and id are equal the candidate names collapse to one.
  EXPECT_EQ(resolve_task_workspace_root_from_bases({}, " ", "task-x"), "tasks/task-x");
  EXPECT_EQ(task_workspace_dir_names("task-x", "task-x").size(), 1u);
  fs::remove_all(base);
}

// ---- attachments -------------------------------------------------------------------------------

TEST_F(TaskFilesTest, AttachmentPreviewLimitsAndRemoval) {
  struct Case {
    std::string media_type;
    std::size_t size;
    bool text_preview, image_preview;
  };
  // Both limits are inclusive: 65,536 bytes of text and 524,288 bytes of image still get a
  // preview, and one byte more does not. The media type is trimmed but otherwise compared as
  // written, so "Text/plain" gets no preview while " text/plain " does. The caption passed with
  // each upload is two spaces, which must be stored as no caption.
  const std::vector<Case> cases{
      {"text/plain", 65'536, true, false}, {"text/plain", 65'537, false, false},
      {"image/png", 524'288, false, true}, {"image/png", 524'289, false, false},
      {"Text/plain", 10, false, false},    {"application/json; charset=utf-8", 4, false, false},
      {" text/plain ", 0, true, false}};
  for (const auto& c : cases) {
    auto added = add_task_attachment_bytes(db_, "t1", {"f.txt", c.media_type, std::string(c.size, 'a'), "  "});
    ASSERT_TRUE(added) << added.error().text;
    EXPECT_EQ(added->preview_text.has_value(), c.text_preview) << c.media_type << c.size;
    EXPECT_EQ(added->image_data_url.has_value(), c.image_preview) << c.media_type << c.size;
    EXPECT_FALSE(added->caption);
  }
  auto list = load_task_attachments(db_, "t1");
  ASSERT_TRUE(list);
  // The last entry is the zero-byte upload from the final case. Its media type was stored trimmed,
  // and its preview is an empty string that is present: an empty optional would not compare equal
  // to "".
  EXPECT_EQ(list->back().media_type, "text/plain");
  EXPECT_EQ(list->back().preview_text, "");

  // The lone byte FF is not valid UTF-8, so the preview shows the replacement character EF BF BD
  // in its place, and the upload still succeeds. The literals are split because the "b" would
  // otherwise be read as another hex digit.
  auto invalid = add_task_attachment_bytes(db_, "t1",
                                           {"bad.txt", "text/plain",
                                            "a\xFF"
                                            "b",
                                            std::nullopt});
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->preview_text,
            "a\xEF\xBF\xBD"
            "b");

  // Removal takes away both the stored file and the row. A second call therefore finds nothing and
  // reports an error naming the id; it does not pass as a success.
  auto removed = remove_task_attachment(db_, invalid->id);
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_FALSE(fs::exists(invalid->stored_path));
  auto again = remove_task_attachment(db_, invalid->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "Task attachment " + invalid->id + " was not found");
}

TEST_F(TaskFilesTest, AttachmentUploadsRefused) {
  // The payload lacks the "=" that fills its last group of four characters, and the decoder must
  // refuse it. The next call sends the same text with the padding to an unknown task, so there the
  // task is what fails.
  auto unpadded = add_task_attachment(db_, "t1", {"a.txt", "text/plain", "aGVsbG8", std::nullopt});
  ASSERT_FALSE(unpadded);
  EXPECT_TRUE(unpadded.error().text.starts_with("Unable to decode attachment payload: ")) << unpadded.error().text;
  auto no_task = add_task_attachment(db_, "nope", {"a.txt", "text/plain", "aGVsbG8=", std::nullopt});
  ASSERT_FALSE(no_task);
  EXPECT_TRUE(no_task.error().text.starts_with("Unable to resolve project for task nope: ")) << no_task.error().text;
  // One byte over the limit, sent through the entry point that takes raw bytes and so skips
  // decoding.
  auto too_large = add_task_attachment_bytes(
      db_, "t1", {"big.bin", "", std::string(static_cast<std::size_t>(max_task_attachment_bytes) + 1, 'x'), {}});
  ASSERT_FALSE(too_large);
  // After three refusals there is neither a row nor a projects folder, which shows that the checks
  // come before anything is written.
  EXPECT_EQ(column("SELECT COUNT(*) FROM task_attachments"), "0");
  EXPECT_FALSE(fs::exists(root_ / "projects"));
}

TEST_F(TaskFilesTest, AttachmentOutsideItsDirectoryIsNeverRead) {
  // The row is inserted by hand because its stored path points outside the attachment folder. Its
  // type and its size of 6 bytes would otherwise earn it a preview. The row still loads, but
  // without a preview, and its bytes are refused. Removing it deletes the row and leaves the
  // outside file alone, since removal must not follow a stored path to files elsewhere.
  write_file(work_ / "secret.txt", "secret");
  exec(
      "INSERT INTO task_attachments (id, project_id, task_id, file_name, media_type, byte_size, stored_path, "
      "created_at) VALUES ('task-attachment-x', 'p', 't1', 's.txt', 'text/plain', 6, '" +
      (work_ / "secret.txt").string() + "', 'x')");
  auto loaded = load_attachment(db_, "task-attachment-x");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->preview_text);
  EXPECT_FALSE(load_attachment_bytes(db_, "task-attachment-x"));
  ASSERT_TRUE(remove_task_attachment(db_, "task-attachment-x"));
  EXPECT_TRUE(fs::exists(work_ / "secret.txt"));
}

// ---- file references and mentions --------------------------------------------------------------

TEST_F(TaskFilesTest, ReferencesResolveInsideTheirCheckout) {
  const auto repo = make_repo("api", "main", "src/main.rs");
  add_repository("r1", "api", repo);
  // The link sits inside the checkout and points out of it. The text "escape/x" is a proper
  // relative path, so the reference is accepted, but it gets no absolute path because the resolved
  // location lies outside the repository.
  fs::create_symlink(work_ / "home", repo / "escape");
  auto added = add_task_file_reference(db_, "t1", {"r1", " ./src//main.rs "});
  ASSERT_TRUE(added) << added.error().text;
  EXPECT_EQ(added->relative_path, "src/main.rs");
  EXPECT_TRUE(added->exists);
  EXPECT_FALSE(added->is_default);
  // A file already referenced is answered with its reference, not a second one.
  auto twice = add_task_file_reference(db_, "t1", {"r1", "src/main.rs"});
  ASSERT_TRUE(twice) << twice.error().text;
  EXPECT_EQ(twice->id, added->id);
  EXPECT_EQ(count_task_file_references(db_, "t1").value_or(-1), 1);
  auto escaping = add_task_file_reference(db_, "t1", {"r1", "escape/x"});
  ASSERT_TRUE(escaping);
  EXPECT_FALSE(escaping->absolute_path);
  // Making the newer reference the default moves it ahead of src/main.rs, which was added first.
  auto made_default = set_task_file_reference_default(db_, escaping->id);
  ASSERT_TRUE(made_default);
  auto all = load_task_file_references(db_, "t1", std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->front().id, escaping->id);
}

TEST_F(TaskFilesTest, MentionsFromGitListing) {
  const auto api = make_repo("api", "main", "src/main.rs");
  write_file(api / "README.md", "r\n");
  write_file(api / "d\xC3\xBCr/na\"me with space.txt", "x\n");
  write_file(api / ".gitignore", "ignored.txt\n");
  write_file(api / "ignored.txt", "x\n");
  git(api, {"add", "-A"});
  git(api, {"commit", "-q", "-m", "files"});
  // Written after the commit, so these two files are untracked. The listing has to offer them
  // along with the tracked files, yet leave out ignored.txt, which .gitignore names.
  write_file(api / "untracked.txt", "u\n");
  write_file(api / "lat\xE9n.txt", "l\n");
  const auto web = make_repo("web", "main", "README.md");
  add_repository("r1", "api", api);

  // Just one repository is linked at this point, so the insert text is "$" plus the path, without
  // a repository prefix. The web repository exists on disk but is registered further down.
  auto single = search_task_comment_file_mentions_with_limit(db_, "t1", "d\xC3\xBCr/", 20);
  ASSERT_TRUE(single) << single.error().text;
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0].relative_path, "d\xC3\xBCr/na\"me with space.txt");
  EXPECT_EQ((*single)[0].insert_text, "$d\xC3\xBCr/na\"me with space.txt");
  auto ignored = search_task_comment_file_mentions_with_limit(db_, "t1", "ignored", 20);
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(ignored->empty());
  auto untracked = search_task_comment_file_mentions_with_limit(db_, "t1", "UNTR", 20);
  ASSERT_TRUE(untracked);
  EXPECT_EQ(untracked->size(), 1u);
  // A name that is not UTF-8 is offered as git quotes it, the form the file panel opens.
  auto latin = search_task_comment_file_mentions_with_limit(db_, "t1", "\"lat", 20);
  ASSERT_TRUE(latin) << latin.error().text;
  ASSERT_EQ(latin->size(), 1u);
  // The byte E9 appears as the octal escape \351 inside quotes. The query has to start with the
  // quote too, because the match is made against this quoted form.
  EXPECT_EQ((*latin)[0].relative_path, "\"lat\\351n.txt\"");

  add_repository("r2", "web", web);
  // Of four mentions two become references. $SRC/Main.rs matches src/main.rs regardless of case,
  // and $web:README.md names its repository. A plain @README.md fits both repositories and is left
  // out because it is ambiguous, and the last mention repeats the first file.
  auto added = add_file_references_for_comment_mentions(
      db_, "t1", "Look at ($SRC/Main.rs), @README.md and $web:README.md; again $src/main.rs");
  ASSERT_TRUE(added) << added.error().text;
  ASSERT_EQ(added->size(), 2u);
  EXPECT_EQ((*added)[0].relative_path, "src/main.rs");
  EXPECT_EQ((*added)[1].repository_id, "r2");
  // The file is already referenced by the call above, so the result lists no new reference and is
  // not an error.
  auto none = add_file_references_for_comment_mentions(db_, "t1", "$src/main.rs");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto both = search_task_comment_file_mentions_with_limit(db_, "t1", "readme", 20);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  // With two repositories holding the same file, the display text carries the repository's name
  // and the insert text its slug, so that the chosen mention can be matched to one of them again.
  EXPECT_EQ((*both)[0].display_text, "README.md \u2014 api-name");
  EXPECT_EQ((*both)[1].insert_text, "$web:README.md");
}

TEST(TaskFileRules, IndexCapsPrefixMatches) {
  std::string listing;
  // Entries end in a NUL, as in git's -z listings. The extra "./src/file100.txt" normalizes to a
  // path already present, so the index holds 40 files and not 41.
  for (int i = 0; i < 40; ++i) listing += "src/file" + std::to_string(100 + i) + ".txt" + '\0';
  listing += std::string("./src/file100.txt") + '\0';
  const auto index = build_repository_index(listing);
  EXPECT_EQ(index.files.size(), 40u);
  const auto matches = index.path_prefix_matches("src/");
  // The 40 matches are cut to 32 in path order, running from file100 to file131. The order has to
  // be settled before the cut, or the result would depend on the listing.
  ASSERT_EQ(matches.size(), 32u);
  EXPECT_EQ(index.files[matches.front()].relative_path, "src/file100.txt");
  EXPECT_EQ(index.files[matches.back()].relative_path, "src/file131.txt");
  EXPECT_EQ(index.name_prefix_matches("FILE").size(), 0u);  // keys are lower case; callers lower the query
}

// ---- pull-request view -------------------------------------------------------------------------

TEST_F(TaskFilesTest, PullRequestViewOfCommittedUncommittedAndMixedChanges) {
  const auto repo = make_repo("api", "main", "keep.txt");
  write_file(repo / "old name.txt", "one\ntwo\nthree\nfour\n");
  write_file(repo / "both.txt", "a\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "base"});
  // main stays at the base commit while the work goes on in a branch of its own, which gives the
  // view a fork point to compare with.
  git(repo, {"checkout", "-q", "-b", "work"});
  git(repo, {"mv", "old name.txt", "new name.txt"});
  write_file(repo / "both.txt", "a\nb\n");
  write_file(repo /
                 "\xC3\xBC"
                 "ber.txt",
             "hi\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "work"});
  // These edits come after the commit. both.txt changed in the commit and again here, so its
  // origin is mixed. keep.txt changed only here, and the three new files are never added to git.
  write_file(repo / "both.txt", "a\nb\nc\n");
  write_file(repo / "keep.txt", "changed\n");
  write_file(repo / "new dir/un tracked.txt", "x\ny\n");
  write_file(repo / "empty.txt", "");
  // The length of 3 is given so that the NUL at the end is part of the file; that NUL makes it
  // binary.
  write_file(repo / "blob.bin", std::string("\xFF\xFE\x00", 3));
  add_repository("r1", "api", repo);

  auto view = get_task_pull_request(db_, "t1");
  ASSERT_TRUE(view) << view.error().text;
  ASSERT_EQ(view->repositories.size(), 1u);
  const auto& r = view->repositories[0];
  ASSERT_EQ(r.status, "changed") << r.unavailable_reason.value_or("");
  EXPECT_EQ(r.review_root_kind, "managed_repository");
  EXPECT_FALSE(r.worktree_only);
  EXPECT_TRUE(r.has_uncommitted_changes);
  std::vector<std::string> shown;
  for (const auto& f : r.files) shown.push_back(f.display_path + " " + f.change_type + " " + f.origin);
  // The files stand in byte order of their paths: "new dir" comes before "new name", and the name
  // starting with byte C3 follows all the ASCII ones. A rename is listed once, under its new name.
  EXPECT_EQ(shown,
            (std::vector<std::string>{"blob.bin added uncommitted", "both.txt modified mixed",
                                      "empty.txt added uncommitted", "keep.txt modified uncommitted",
                                      "new dir/un tracked.txt added uncommitted", "new name.txt renamed committed",
                                      "\xC3\xBC"
                                      "ber.txt added committed"}));
  auto file = [&](const std::string& path) {
    return *std::find_if(r.files.begin(), r.files.end(), [&](const auto& f) { return f.display_path == path; });
  };
  // The count is taken against the base, not the last commit: "a" grew to "a, b, c", so two lines
  // were added, one committed and one not.
  EXPECT_EQ(file("both.txt").additions, 2);
  EXPECT_EQ(file("new name.txt").old_path, "old name.txt");
  // Untracked files as git shows them (their own test holds them against git's output).
  EXPECT_TRUE(file("blob.bin").is_binary);
  EXPECT_EQ(file("blob.bin").patch,
            "diff --git a/blob.bin b/blob.bin\nnew file mode 100644\nBinary files /dev/null and b/blob.bin differ");
  EXPECT_EQ(file("empty.txt").patch, "diff --git a/empty.txt b/empty.txt\nnew file mode 100644");
  EXPECT_NE(file("new dir/un tracked.txt").patch->find("@@ -0,0 +1,2 @@\n+x\n+y"), std::string::npos);
  EXPECT_EQ(file("\xC3\xBC"
                 "ber.txt")
                .additions,
            1);
  // The three counts do not overlap: 2 committed, 1 mixed and 4 uncommitted files make up the 7
  // listed.
  EXPECT_EQ(r.committed_file_count, 2);
  EXPECT_EQ(r.mixed_file_count, 1);
  EXPECT_EQ(r.uncommitted_file_count, 4);
}

TEST_F(TaskFilesTest, PullRequestViewFallbacks) {
  const auto repo = make_repo("api", "trunk");
  write_file(repo / "x.txt", "x\n");
  add_repository("r1", "api", repo, "-h");  // a branch name that git would read as an option
  add_repository("r2", "gone", work_ / "missing");
  const auto empty = work_ / "fresh";
  fs::create_directories(empty);
  // The repository has a staged file but no commit. There is no head to report, so the whole
  // content is compared with git's empty tree.
  git(empty, {"init", "-q"});
  write_file(empty / "staged.txt", "s\n");
  git(empty, {"add", "staged.txt"});
  add_repository("r3", "fresh", empty);
  // A managed clone the application's git refuses: the review says why and what to do, as for a worktree.
  const auto clone = root_ / "projects/p/repositories/refused/repository";
  fs::create_directories(clone);
  git(clone, {"init", "-q", "-b", "main"});
  // This setting would pull further configuration into the clone, and it is the one the refusal
  // names. One refused repository must not fail the view: the other three still get their own
  // result.
  git(clone, {"config", "include.path", "elsewhere"});
  add_repository("r4", "refused", clone);
  auto view = get_task_pull_request(db_, "t1");
  ASSERT_TRUE(view) << view.error().text;
  ASSERT_EQ(view->repositories.size(), 4u);
  EXPECT_EQ(view->repositories[3].status, "unavailable");
  // rfind with position 0 tests whether the text starts with the given prefix, so the reason has
  // to name the clone's path right at its beginning.
  EXPECT_EQ(view->repositories[3].unavailable_reason.value_or("").rfind("Refusing to run git in " + clone.string(), 0),
            0u)
      << view->repositories[3].unavailable_reason.value_or("");
  EXPECT_NE(view->repositories[3].unavailable_reason.value_or("").find("sets include.path"), std::string::npos);
  EXPECT_NE(view->repositories[3].unavailable_reason.value_or("").find("remove it there to go on"), std::string::npos);
  const auto& refless = view->repositories[0];
  EXPECT_EQ(refless.status, "changed") << refless.unavailable_reason.value_or("");
  EXPECT_TRUE(refless.worktree_only);
  // The name "-h" leads to no base branch, so the current commit serves as both base and head, and
  // the view covers just what is not committed.
  EXPECT_EQ(refless.base_commit_hash, refless.head_commit_hash);
  EXPECT_EQ(view->repositories[1].status, "unavailable");
  EXPECT_EQ(view->repositories[1].unavailable_reason,
            "Neither the task worktree nor the managed repository path is available as a git checkout.");
  const auto& fresh = view->repositories[2];
  EXPECT_EQ(fresh.base_commit_hash, std::string(git_empty_tree_id));
  EXPECT_FALSE(fresh.head_commit_hash);
  ASSERT_EQ(fresh.files.size(), 1u);
  EXPECT_EQ(fresh.files[0].origin, "uncommitted");
}

// git's own account of what changed between `range` and the working tree: the status and paths of
// `--name-status -z` and the line counts of `--numstat -z` ("-" for a binary file), by the path git shows.
struct GitFileAccount {
  char letter = 0;
  // Set for renames alone; the other records carry a single path.
  std::optional<std::string> old_path;
  std::string added, deleted;
};

// Splits text in which each field ends with the separator, so "a", NUL, "b", NUL gives two fields
// and no empty third. A last field without its separator is still returned. Empty fields in the
// middle are kept. The separator can be changed, so the same code also splits a patch into lines.
std::vector<std::string> nul_fields(const std::string& text, char end_of_field = '\0') {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find(end_of_field, start);
    fields.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

class PullRequestAgainstGitTest : public TaskFilesTest {
 protected:
  // Runs the same diff twice and merges the answers under the new path: the status pass supplies
  // letter and old path, the count pass the line counts. An empty range compares the index with
  // the working tree.
  std::map<std::string, GitFileAccount> git_account(const fs::path& repo, const std::vector<std::string>& range) {
    std::map<std::string, GitFileAccount> files;
    auto run = [&](const std::string& format) {
      std::vector<std::string> args{"diff", format, "-z", "--find-renames"};
      args.insert(args.end(), range.begin(), range.end());
      return nul_fields(git(repo, args));
    };
    const auto statuses = run("--name-status");
    for (std::size_t i = 0; i < statuses.size();) {
      GitFileAccount file;
      // Only the first letter matters; a rename's status also carries a similarity score, as in
      // R100. A rename then uses two more fields and any other status one, so a wrong step here
      // would shift all later records.
      file.letter = statuses[i++][0];
      const std::string first = statuses[i++];
      if (file.letter == 'R') {
        file.old_path = first;
        files[statuses[i++]] = file;
      } else {
        files[first] = file;
      }
    }
    const auto counts = run("--numstat");
    for (std::size_t i = 0; i < counts.size();) {
      const std::string& line = counts[i++];
      // The line is cut at its first two tabs only, because under -z a path is not quoted and may
      // hold tabs itself, as "tab\there.txt" does below.
      const auto tab = line.find('\t'), second = line.find('\t', tab + 1);
      std::string path = line.substr(second + 1);
      if (path.empty()) {  // a rename: the old and the new path follow as fields of their own
        // The old path is skipped because the status pass has already stored it.
        ++i;
        path = counts[i++];
      }
      files[path].added = line.substr(0, tab);
      files[path].deleted = line.substr(tab + 1, second - tab - 1);
    }
    return files;
  }
  // Staging with -A takes in new and deleted files too, so whatever a case wants to keep
  // uncommitted has to be written after this call.
  void commit(const fs::path& repo, const std::string& message) {
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", message});
  }
};

// A binary blob of `size` bytes; `variant` changes a few of them, so git still pairs two variants as a rename.
std::string blob(std::size_t size, char variant = 0) {
  std::string bytes(size, '\0');
  // The first byte works out as 0, and a NUL that early makes git treat the content as binary. The
  // single byte at size/2 is what differs between two variants.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) % 251);
  bytes[size / 2] = variant;
  return bytes;
}

// Each shape of repository against git's own account of the same range: every file git lists once, with git's
// status, old path, line counts and binary flag, and the untracked files beside them; and the origin of each.
TEST_F(PullRequestAgainstGitTest, FilesMatchGitsOwnAccountOfTheRange) {
  struct Case {
    std::string name;
    // base builds the content that is committed on main; work then runs on the branch and decides
    // by itself what it commits, stages or leaves loose.
    std::function<void(const fs::path&)> base, work;
    std::vector<std::string> expected;  // display path, change type and origin of each file
  };
  const std::string quoted_bin = "a\"b c\" d.bin", quoted_txt = "a\"b c\" d.txt";
  const std::vector<Case> cases{
      {"binary files added, deleted and modified in commits",
       [&](const fs::path& repo) {
         write_file(repo / "gone.bin", blob(64));
         write_file(repo / "mod.bin", blob(64));
       },
       [&](const fs::path& repo) {
         fs::remove(repo / "gone.bin");
         write_file(repo / "added.bin", blob(64, 1));
         write_file(repo / "mod.bin", blob(64, 2));
         commit(repo, "binaries");
       },
       {"added.bin added committed", "gone.bin deleted committed", "mod.bin modified committed"}},
      {"binary files added and deleted without a commit, and untracked files",
       [&](const fs::path& repo) { write_file(repo / "gone.bin", blob(64)); },
       [&](const fs::path& repo) {
         fs::remove(repo / "gone.bin");
         write_file(repo / "staged.bin", blob(64, 1));
         // Staged but not committed, which still counts as uncommitted. The two loose files are
         // never added, so they reach the view by the listing of untracked files.
         git(repo, {"add", "staged.bin"});
         write_file(repo / "loose note.txt", "one\ntwo\n");
         write_file(repo / "loose \"x\".bin", blob(16));
       },
       {"gone.bin deleted uncommitted", "staged.bin added uncommitted", "loose note.txt added uncommitted",
        "loose \"x\".bin added uncommitted"}},
      {"names with quotes, spaces, tabs, back slashes and non-ASCII letters",
       [&](const fs::path& repo) {
         // The three originals have different contents, so git can pair each with just one new
         // name. The moves go from a quoted name to a plain one, from plain to quoted, and for a
         // binary file.
         write_file(repo / "q\"old.txt", "1\n2\n3\n4\n5\n6\n");
         write_file(repo / "plain old.txt", "a\nb\nc\nd\ne\nf\n");
         write_file(repo / "bin one.bin", blob(4096));
       },
       [&](const fs::path& repo) {
         write_file(repo / quoted_bin, blob(64, 1));
         write_file(repo / quoted_txt, "x\ny\n");
         write_file(repo / "\xC3\xBC" / "\xC3\xB1 \xC3\xA9.txt", "hola\n");
         write_file(repo / "tab\there.txt", "t\n");
         write_file(repo / "back\\slash.txt", "s\n");
         write_file(repo / "latin1 \xE9t\xE9.txt", "l\n");
         write_file(repo / "new\nline.txt", "n\n");
         write_file(repo / "dir b" / "x b" / "y.txt", "d\n");
         git(repo, {"mv", "q\"old.txt", "plain new.txt"});
         git(repo, {"mv", "plain old.txt", "q \"new\".txt"});
         git(repo, {"mv", "bin one.bin", "bin \"two\".bin"});
         // One byte of 4096 changes along with the move, so the pair must be found by similarity
         // and not by identical content.
         write_file(repo / "bin \"two\".bin", blob(4096, 9));
         commit(repo, "odd names");
         write_file(repo / quoted_txt, "x\ny\nz\n");
       },
       {quoted_bin + " added committed", quoted_txt + " added mixed", "\xC3\xBC/\xC3\xB1 \xC3\xA9.txt added committed",
        "tab\there.txt added committed", "back\\slash.txt added committed",
        "\"latin1 \\351t\\351.txt\" added committed", "new\nline.txt added committed",
        "dir b/x b/y.txt added committed", "plain new.txt renamed committed", "q \"new\".txt renamed committed",
        "bin \"two\".bin renamed committed"}},
      {"a file renamed in a commit and edited again without one",
       [&](const fs::path& repo) { write_file(repo / "old.txt", "1\n2\n3\n4\n5\n"); },
       [&](const fs::path& repo) {
         git(repo, {"mv", "old.txt", "new.txt"});
         commit(repo, "rename");
         write_file(repo / "new.txt", "1\n2\n3\n4\n5\n6\n");
       },
       {"new.txt renamed mixed"}},
      {"a file edited in a commit and renamed without one",
       [&](const fs::path& repo) { write_file(repo / "e.txt", "1\n2\n3\n4\n5\n"); },
       [&](const fs::path& repo) {
         write_file(repo / "e.txt", "1\n2\n3\n4\n5\n6\n");
         commit(repo, "edit");
         // git mv stages the move without committing it. The edit is committed and the rename is
         // not, so the file is one mixed entry under its new name, still called renamed because it
         // is compared with the base.
         git(repo, {"mv", "e.txt", "f.txt"});
       },
       {"f.txt renamed mixed"}},
      {"renames within the committed history, and one not committed",
       [&](const fs::path& repo) {
         write_file(repo / "r.txt", "1\n2\n3\n4\n5\n");
         write_file(repo / "u.txt", "u\nv\nw\n");
       },
       [&](const fs::path& repo) {
         git(repo, {"mv", "r.txt", "s.txt"});
         commit(repo, "rename");
         write_file(repo / "s.txt", "1\n2\n3\n4\n5\n6\n");
         commit(repo, "edit");
         git(repo, {"mv", "u.txt", "v.txt"});
       },
       {"s.txt renamed committed", "v.txt renamed uncommitted"}},
  };
  // One case: an assertion that fails ends only its own case.
  const auto check = [&](const Case& c, const fs::path& repo) {
    SCOPED_TRACE(c.name);
    c.base(repo);
    // The branch is created right after the base commit, so main stays there and the merge base
    // found below is exactly this commit.
    commit(repo, "base");
    git(repo, {"checkout", "-q", "-b", "work"});
    c.work(repo);

    auto view = build_repository_pull_request_detail({"r", "repo", "repo", repo.string(), std::nullopt, "main"});
    ASSERT_TRUE(view) << view.error().text;
    ASSERT_EQ(view->status, "changed") << view->unavailable_reason.value_or("");
    std::vector<std::string> shown;
    for (const auto& f : view->files) shown.push_back(f.display_path + " " + f.change_type + " " + f.origin);
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    // The view keeps git's order of the names' bytes; a quoted name is shown in another.
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, expected);

    const auto base = trimmed(git(repo, {"merge-base", "HEAD", "main"}));
    std::map<std::string, GitFileAccount> account;
    // git's -z output gives raw bytes, while the view shows a name that is not UTF-8 in quoted
    // form. Both keys and old paths go through shown_git_name so that the two sides can be
    // compared.
    for (auto& [name, file] : git_account(repo, {base})) {
      if (file.old_path) file.old_path = shown_git_name(*file.old_path);
      account[shown_git_name(name)] = file;
    }
    // git diff says nothing about untracked files, so they come from a listing of their own and
    // are held to a fixed rule: added and uncommitted.
    std::set<std::string> untracked;
    for (const auto& path : nul_fields(git(repo, {"ls-files", "--others", "--exclude-standard", "-z"})))
      untracked.insert(shown_git_name(path));
    std::size_t tracked = 0;
    for (const auto& f : view->files) {
      SCOPED_TRACE(f.display_path);
      if (untracked.contains(f.display_path)) {
        EXPECT_EQ(f.change_type, "added");
        EXPECT_EQ(f.origin, "uncommitted");
        continue;
      }
      ++tracked;
      const auto git_file = account.find(f.display_path);
      if (git_file == account.end()) {
        ADD_FAILURE() << "git lists no such file";
        continue;
      }
      const auto& [letter, old_path, added, deleted] = git_file->second;
      const std::map<char, std::string> types{{'A', "added"}, {'D', "deleted"}, {'M', "modified"}, {'R', "renamed"}};
      EXPECT_EQ(f.change_type, types.at(letter));
      if (letter == 'R') {
        EXPECT_EQ(f.old_path, old_path);
      }
      EXPECT_EQ(f.is_binary, added == "-");
      // git gives "-" in place of a count for a binary file, where the view reports 0 together
      // with its binary flag.
      EXPECT_EQ(std::to_string(f.additions), added == "-" ? "0" : added);
      EXPECT_EQ(std::to_string(f.deletions), deleted == "-" ? "0" : deleted);
      EXPECT_TRUE(f.patch && f.patch->starts_with("diff --git ")) << f.patch.value_or("no patch");
    }
    // The loop proves that each tracked file shown is known to git; equal counts then show that
    // git lists none the view left out.
    EXPECT_EQ(tracked, account.size());
  };
  // The index comes from the address of c inside the vector, which works because c is a reference;
  // a copy would give a meaningless difference. Each case gets its own repository this way.
  for (const auto& c : cases) check(c, make_repo("repo-" + std::to_string(&c - cases.data())));
}

// Untracked files against git's own patch of them once they are intended to add (git add -N, with the view's diff
// flags and git's default quoting): the same patch but for git's index line, the same line counts and binary flag; a
// text file over the limit keeps its count and says why its patch is left out. A name that is not UTF-8 is listed too,
// by git's quoted form of its bytes.
TEST_F(PullRequestAgainstGitTest, UntrackedFilesAreShownAsGitShowsThemOnceIntendedToAdd) {
  const auto repo = make_repo("untracked");
  std::string big;
  // Each line has 32 fixed characters plus the digits of its number, 1,838,890 bytes in all and
  // well over 1 MiB. The assertion keeps the test honest should the limit be raised.
  for (int i = 0; i < 50000; ++i) big += "line " + std::to_string(i) + " of a file over a mebibyte\n";
  ASSERT_GT(big.size(), static_cast<std::size_t>(max_untracked_patch_bytes));
  // The contents separate text from binary: "latin.txt" is not UTF-8 but holds no NUL and stays
  // text, while one NUL makes "nul.bin" binary. "big nul.bin" is over the limit too, yet keeps its
  // patch, since for a binary file that is just a short notice. "two lines, no end.txt" covers the
  // missing line feed at the end.
  const std::map<std::string, std::string> files{
      {"one.txt", "one\n"},
      {"two lines, no end.txt", "a\nb"},
      {"new\nline.txt", "x\ny\n"},
      {"t\tab\"q\\\x7f\xC3\xA9", "caf\xC3\xA9\n"},
      {"empty", ""},
      {"nul.bin", std::string("a\0b", 3)},
      {"latin.txt", "lat\xE9\n"},
      {"latin1 \xE9t\xE9.txt", "l\n"},
      {"na\xC3\xAFve.txt", "n\n"},
      {"crlf.txt", "a\r\nb\r\n"},
      {"run.sh", "#!/bin/sh\n"},
      {"big.txt", big},
      {"big nul.bin", std::string("\0", 1) + big},
  };
  for (const auto& [name, text] : files) write_file(repo / name, text);
  // The executable bit and the symbolic link each change the mode git prints for a new file, and a
  // link's content is its target path.
  fs::permissions(repo / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("one.txt", repo / "link");

  // The view has to be built before git add -N below. Afterwards the files have index entries and
  // no longer count as untracked, so the code under test would not be reached.
  auto view = build_repository_pull_request_detail({"r", "repo", "repo", repo.string(), std::nullopt, "main"});
  ASSERT_TRUE(view) << view.error().text;

  git(repo, {"add", "-N", "."});
  const auto account = git_account(repo, {});
  std::vector<std::string> diff{"diff"};
  for (const auto& flag : projects::neutral_diff_flags()) diff.push_back(flag);
  // The file contents include bytes that are not UTF-8, so git's output is converted the lossy way
  // before it is parsed and compared with the view's text.
  auto segments = parse_patch_segments(platform::utf8_lossy(git(repo, diff)));
  ASSERT_TRUE(segments) << segments.error().text;
  std::map<std::string, std::string> git_patches;
  // The last segment keeps the line feed that ends git's output.
  for (const auto& segment : *segments) {
    // The patch is put together again line by line without the index line, whose object ids the
    // view does not show. Line feeds are placed between lines only, so the one at the end of git's
    // output disappears as well.
    std::string patch;
    for (const auto& line : nul_fields(segment.patch, '\n'))
      if (!line.starts_with("index ")) patch += (patch.empty() ? "" : "\n") + line;
    git_patches[shown_git_name(segment.display_path)] = patch;
  }
  std::map<std::string, GitFileAccount> shown_account;
  for (const auto& [name, file] : account) shown_account[shown_git_name(name)] = file;
  EXPECT_TRUE(shown_account.contains("\"latin1 \\351t\\351.txt\""));
  EXPECT_EQ(view->files.size(), account.size());
  EXPECT_EQ(git_patches.size(), account.size());
  for (const auto& f : view->files) {
    SCOPED_TRACE(f.display_path);
    const auto counted = shown_account.find(f.display_path);
    ASSERT_NE(counted, shown_account.end());
    EXPECT_EQ(f.change_type, "added");
    EXPECT_EQ(f.is_binary, counted->second.added == "-");
    EXPECT_EQ(std::to_string(f.additions), f.is_binary ? "0" : counted->second.added);
    EXPECT_EQ(f.deletions, 0);
    // Size limits the patch but not the count: all 50000 lines are still counted, and the reason
    // given repeats that number.
    if (f.display_path == "big.txt") {
      EXPECT_FALSE(f.patch);
      EXPECT_EQ(f.additions, 50000);
      EXPECT_EQ(f.patch_omitted_reason, "Its 50000 lines are not shown: the file is larger than 1 MiB.");
      continue;
    }
    EXPECT_FALSE(f.patch_omitted_reason);
    EXPECT_EQ(f.patch.value_or("no patch"), git_patches[f.display_path]);
  }
}

// A repository without a commit yet: its staged binary and text files are added ones.
TEST_F(PullRequestAgainstGitTest, StagedFilesOfARepositoryWithoutCommits) {
  const auto repo = work_ / "fresh";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  write_file(repo / "x \"y\".bin", blob(32));
  write_file(repo / "t.txt", "t\n");
  git(repo, {"add", "-A"});
  auto view = build_repository_pull_request_detail({"r", "repo", "repo", repo.string(), std::nullopt, "main"});
  ASSERT_TRUE(view) << view.error().text;
  std::vector<std::string> shown;
  for (const auto& f : view->files)
    shown.push_back(f.display_path + " " + f.change_type + " " + f.origin + (f.is_binary ? " binary" : ""));
  EXPECT_EQ(shown, (std::vector<std::string>{"t.txt added uncommitted", "x \"y\".bin added uncommitted binary"}));
  // Comparing the index with nothing committed lists both staged files, which confirms that the
  // two entries above are what git sees as well.
  EXPECT_EQ(git_account(repo, {"--cached"}).size(), 2u);
}

// What the change itself adds to its ignore rules and attributes keeps nothing out of its review, while the rules the
// repository had before the change (its committed .gitignore and attributes, the clone's info/exclude) still hold;
// a submodule pointer that moved shows its old and new commit as git prints them by default.
TEST_F(PullRequestAgainstGitTest, WhatTheChangeAddsToItsIgnoreRulesAndAttributesHidesNothing) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> work;
    std::vector<std::string> shown;  // display path, change type and binary flag of each file
    std::map<std::string, std::string> patch_has;
  };
  const std::vector<Case> cases{
      {"an untracked .gitignore that names itself and everything",
       [&](const fs::path& repo) {
         // The file hides itself and everything else, and the one in deep does so again at its own
         // level. Both were brought in by the change, so all four files must still be listed.
         write_file(repo / ".gitignore", ".gitignore\n*\n");
         write_file(repo / "notes.txt", "kept out\n");
         write_file(repo / "deep" / "more.txt", "also\n");
         write_file(repo / "deep" / ".gitignore", "*\n");
       },
       {".gitignore added text", "deep/.gitignore added text", "deep/more.txt added text", "notes.txt added text"},
       {{"notes.txt", "+kept out"}}},
      {"a committed .gitignore that hides the change's new files",
       [&](const fs::path& repo) {
         write_file(repo / "lib" / ".gitignore", "*.log\nsecret.txt\n");
         commit(repo, "hide");
         write_file(repo / "lib" / "secret.txt", "not secret\n");
       },
       {"lib/.gitignore modified text", "lib/secret.txt added text"},
       {}},
      {"a .gitattributes that calls the change's edits binary",
       [&](const fs::path& repo) {
         // Three patterns, three outcomes. code.txt still shows its text, because its rule is new.
         // user.dat stays binary, because the base attributes already had that rule. real.bin is
         // binary by its own content, whatever the attributes say.
         write_file(repo / ".gitattributes", "*.dat -diff\n*.txt -diff\n*.bin -diff\n");
         write_file(repo / "code.txt", "1\nchanged\n3\n");
         write_file(repo / "user.dat", "old\nnew\n");
         commit(repo, "binary");
       },
       {".gitattributes modified text", "code.txt modified text", "real.bin modified binary",
        "user.dat modified binary"},
       {{"code.txt", "+changed"}}},
      {"a moved submodule pointer",
       [&](const fs::path& repo) {
         // Mode 160000 marks a submodule entry, written straight into the index with a made-up
         // commit id of forty letters. No such commit has to exist for git to record the pointer.
         git(repo, {"update-index", "--cacheinfo", "160000," + std::string(40, 'b') + ",sub"});
         commit(repo, "move");
       },
       {"sub modified text"},
       {{"sub", "-Subproject commit " + std::string(40, 'a') + "\n+Subproject commit " + std::string(40, 'b')}}},
  };
  // The user's own git shows a submodule's log in place of its commits.
  write_file(work_ / "home" / ".gitconfig", "[diff]\n\tsubmodule = log\n");
  const auto check = [&](const Case& c, const fs::path& repo) {
    SCOPED_TRACE(c.name);
    // The repository's own rules before the change: these still hide what they hid.
    write_file(repo / "lib" / ".gitignore", "*.log\n");
    // The base has the *.dat rule already, which is why user.dat may later be shown as binary
    // without the change having hidden anything.
    write_file(repo / ".gitattributes", "*.dat -diff\n");
    write_file(repo / "code.txt", "1\n2\n3\n");
    write_file(repo / "user.dat", "old\n");
    write_file(repo / "real.bin", blob(64));
    write_file(repo / ".git" / "info" / "exclude", "*.tmp\n");
    // A submodule that is not checked out: its folder is there, empty.
    fs::create_directories(repo / "sub");
    // The empty folder made just above matters here: commit stages with -A, and with the folder
    // missing the submodule entry would be staged as deleted.
    git(repo, {"update-index", "--add", "--cacheinfo", "160000," + std::string(40, 'a') + ",sub"});
    commit(repo, "base");
    git(repo, {"checkout", "-q", "-b", "work"});
    // These three files match rules older than the change: *.log in lib, and *.tmp in the clone's
    // exclude file, at the top and in a subfolder. None of them appears in any expected list.
    write_file(repo / "lib" / "build.log", "user's own ignore\n");
    write_file(repo / "scratch.tmp", "user's own exclude\n");
    write_file(repo / "deep" / "trace.tmp", "user's own exclude below\n");
    // Only the attributes case, picked by its name, changes the binary file. It is written before
    // c.work so that the commit made there includes it.
    if (c.name.find("attributes") != std::string::npos) write_file(repo / "real.bin", blob(64, 3));
    c.work(repo);

    auto view = build_repository_pull_request_detail({"r", "repo", "repo", repo.string(), std::nullopt, "main"});
    ASSERT_TRUE(view) << view.error().text;
    std::vector<std::string> shown;
    std::map<std::string, std::string> patches;
    for (const auto& f : view->files) {
      shown.push_back(f.display_path + " " + f.change_type + (f.is_binary ? " binary" : " text"));
      patches[f.display_path] = f.patch.value_or("");
    }
    // Compared without sorting, so the expected lists must be in the order of the view, by bytes
    // of the path.
    EXPECT_EQ(shown, c.shown);
    for (const auto& [path, text] : c.patch_has)
      EXPECT_NE(patches[path].find(text), std::string::npos) << path << ":\n" << patches[path];
  };
  for (const auto& c : cases) check(c, make_repo("shape-" + std::to_string(&c - cases.data())));
}

// ---- clean-up ----------------------------------------------------------------------------------

TEST_F(TaskFilesTest, CleanupDueOneDayAfterCompletionWithHourlyRetry) {
  const auto repo = make_repo("api");
  add_repository("r1", "api", repo, "main", false);
  const auto workspace = work_ / "runtime" / "tasks" / "TSL-1";
  // A real worktree registered with git, so clean-up has to remove both the folder and git's
  // record of it.
  git(repo, {"worktree", "add", "-q", "-b", "task-1", (workspace / "repos" / "api").string()});
  add_assignment("a1", "active", workspace.string());
  exec("INSERT INTO roles (id, name, slug, created_at, updated_at) VALUES ('role', 'R', 'r', 'x', 'x')");
  // i1 points into the workspace and must lose its path afterwards. The path of i2 is the
  // workspace's text plus "3", ending in TSL-13: another folder that merely shares the prefix.
  // Comparing the paths as plain strings would wrongly clear it too.
  exec(
      "INSERT INTO role_instances (id, role_id, display_name, status, worktree_path, created_at, updated_at) VALUES "
      "('i1', 'role', 'I', 'completed', '" +
      (workspace / "repos" / "api").string() +
      "', 'x', 'x'), "
      "('i2', 'role', 'I', 'completed', '" +
      workspace.string() + "3', 'x', 'x')");

  exec("UPDATE tasks SET status = 'completed'");
  // The status is set by SQL above, so the change from in_progress to completed is reported here
  // by hand. The due time is the given time plus one day, with the fraction of a second kept.
  ASSERT_TRUE(sync_task_worktree_cleanup_state(db_, "t1", records::TaskStatus::in_progress,
                                               records::TaskStatus::completed, "2026-01-01T10:00:00.123456+00:00"));
  EXPECT_EQ(column("SELECT worktree_cleanup_due_at FROM tasks"), "2026-01-02T10:00:00.123456+00:00");

  auto early = process_due_task_worktree_cleanups(db_, "2026-01-02T09:59:59+00:00");
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, 0);
  // The assignment is still active, so the attempt fails, yet it counts as one processed task and
  // the call itself succeeds. The next try is an hour after this run, at 12:00, and not an hour
  // after the old due time of 10:00.
  auto blocked = process_due_task_worktree_cleanups(db_, "2026-01-02T11:00:00+00:00");
  ASSERT_TRUE(blocked) << blocked.error().text;
  EXPECT_EQ(*blocked, 1);
  EXPECT_EQ(column("SELECT worktree_cleanup_due_at FROM tasks"), "2026-01-02T12:00:00+00:00");
  EXPECT_EQ(column("SELECT worktree_cleanup_last_error FROM tasks"),
            "Task t1 still has non-terminal lane assignments and is not eligible for worktree cleanup");
  EXPECT_TRUE(fs::exists(workspace));

  exec("UPDATE task_lane_assignments SET status = 'completed'");
  // A repository of the project whose checkout is gone is skipped, not a reason to retry for ever.
  add_repository("r2", "gone", work_ / "missing", "main", false);
  // This runs exactly at the due time, so a clean-up is due at that moment and not just after it.
  // Success clears the earlier error and stamps the completion time.
  auto cleaned = process_due_task_worktree_cleanups(db_, "2026-01-02T12:00:00+00:00");
  ASSERT_TRUE(cleaned) << cleaned.error().text;
  EXPECT_EQ(column("SELECT IFNULL(worktree_cleanup_last_error, '-') || ' ' || worktree_cleanup_completed_at FROM "
                   "tasks"),
            "- 2026-01-02T12:00:00+00:00");
  EXPECT_FALSE(fs::exists(workspace));
  EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}).find("TSL-1"), std::string::npos);
  EXPECT_EQ(column("SELECT IFNULL(worktree_path, '-') FROM role_instances WHERE id = 'i1'"), "-");
  EXPECT_NE(column("SELECT IFNULL(worktree_path, '-') FROM role_instances WHERE id = 'i2'"), "-");
  // A month later nothing is processed, so a completed clean-up is not picked up again.
  auto done = process_due_task_worktree_cleanups(db_, "2026-02-01T00:00:00+00:00");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 0);
}

// An agent in a worktree of its own stored that worktree: the cleanup finds the task's workspace above it. A worktree
// of another task nested in it (as an older layout made them) keeps the workspace until that task's own cleanup.
TEST_F(TaskFilesTest, CleanupOfAnAgentsOwnWorktreeLeavesANestedTaskWorktreeToItsTask) {
  const auto repo = make_repo("api");
  add_repository("r1", "api", repo, "main", false);
  const auto first = work_ / "agents" / "a" / "tasks" / "TSL-1";
  // The second task's workspace lies inside the first one's worktree, so deleting the outer folder
  // would also delete work that belongs to t2.
  const auto nested = first / "repos" / "api" / "tasks" / "TSL-2";
  git(repo, {"worktree", "add", "-q", "--detach", (first / "repos" / "api").string()});
  git(repo, {"worktree", "add", "-q", "--detach", (nested / "repos" / "api").string()});
  // The stored path is the worktree repos/api, two levels below the workspace TSL-1 that clean-up
  // has to find.
  add_assignment("a1", "completed", (first / "repos" / "api").string(), "t1", "agent");
  add_task("t2", "TSL-2", "in_progress");
  add_assignment("a2", "completed", (nested / "repos" / "api").string(), "t2", "agent");
  exec("UPDATE tasks SET status = 'completed' WHERE id = 't1'");
  ASSERT_TRUE(sync_task_worktree_cleanup_state(db_, "t1", records::TaskStatus::in_progress,
                                               records::TaskStatus::completed, "2026-01-01T00:00:00+00:00"));

  // Just t1 is due here, since t2 is still in progress. The call succeeds and the refusal is
  // recorded on the task's row, naming the nested worktree that holds it up.
  ASSERT_TRUE(process_due_task_worktree_cleanups(db_, "2026-01-02T00:00:00+00:00"));
  EXPECT_EQ(column("SELECT worktree_cleanup_last_error FROM tasks WHERE id = 't1'"),
            "Task workspace " + first.string() + " holds worktrees of other work: " +
                (nested / "repos" / "api").string() + "; it is kept until they are removed");
  EXPECT_TRUE(fs::exists(nested / "repos" / "api" / ".git"));
  EXPECT_TRUE(fs::exists(first / "repos" / "api" / ".git"));

  exec("UPDATE tasks SET status = 'completed' WHERE id = 't2'");
  ASSERT_TRUE(sync_task_worktree_cleanup_state(db_, "t2", records::TaskStatus::in_progress,
                                               records::TaskStatus::completed, "2026-01-01T00:00:00+00:00"));
  // By now both are due, t2 since midnight on the 2nd and t1 since its retry an hour later. Both
  // finish in one call, which requires the nested workspace to go before the one around it.
  auto cleaned = process_due_task_worktree_cleanups(db_, "2026-01-03T00:00:00+00:00");
  ASSERT_TRUE(cleaned) << cleaned.error().text;
  EXPECT_EQ(*cleaned, 2);
  EXPECT_EQ(column("SELECT COUNT(*) FROM tasks WHERE worktree_cleanup_completed_at IS NOT NULL AND "
                   "worktree_cleanup_last_error IS NULL"),
            "2");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}).find("TSL-"), std::string::npos);
}

// A deleted task's workspace is due for clean-up at once; its row outlives the task, a failure is retried an hour
// later, and no other task's workspace is touched.
TEST_F(TaskFilesTest, DeletingATaskSchedulesItsWorkspaceCleanup) {
  const auto repo = make_repo("api");
  add_repository("r1", "api", repo, "main", false);
  const auto tasks_dir = work_ / "runtime" / "tasks";
  git(repo, {"worktree", "add", "-q", "-b", "task-1", (tasks_dir / "TSL-1" / "repos" / "api").string()});
  git(repo, {"worktree", "add", "-q", "-b", "task-2", (tasks_dir / "TSL-2" / "repos" / "api").string()});
  add_assignment("a1", "active", (tasks_dir / "TSL-1").string());
  add_task("t2", "TSL-2", "in_progress");
  add_assignment("a2", "active", (tasks_dir / "TSL-2").string(), "t2");
  // A locked worktree makes git refuse to remove it, which gives the first clean-up attempt a real
  // failure to record.
  git(repo, {"worktree", "lock", (tasks_dir / "TSL-1" / "repos" / "api").string()});

  auto deleted = delete_task(db_, "t1");
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_EQ(column("SELECT COUNT(*) FROM tasks WHERE id = 't1'"), "0");
  // The task's row is gone, so the workspace path and the project id are kept in a table of their
  // own; clean-up could not look them up any more. The assignment still being active does not
  // prevent this.
  EXPECT_EQ(column("SELECT workspace_root || ' ' || project_id FROM deleted_task_workspace_cleanups"),
            (tasks_dir / "TSL-1").string() + " p");
  // delete_task is given no time, so its due time is not under the test's control. A date this far
  // ahead is past it, and it makes the retry time predictable: one hour later, at 01:00.
  const std::string later = "2999-01-01T00:00:00+00:00";
  auto locked = process_due_task_worktree_cleanups(db_, later);
  ASSERT_TRUE(locked) << locked.error().text;
  EXPECT_EQ(*locked, 1);
  EXPECT_EQ(column("SELECT due_at FROM deleted_task_workspace_cleanups"), "2999-01-01T01:00:00+00:00");
  EXPECT_NE(column("SELECT last_error FROM deleted_task_workspace_cleanups"), "");
  EXPECT_TRUE(fs::exists(tasks_dir / "TSL-1"));

  git(repo, {"worktree", "unlock", (tasks_dir / "TSL-1" / "repos" / "api").string()});
  // Half an hour is too soon although the lock is gone: the retry time alone decides, and the next
  // call, exactly at 01:00, does the work.
  auto early = process_due_task_worktree_cleanups(db_, "2999-01-01T00:30:00+00:00");
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, 0);
  auto cleaned = process_due_task_worktree_cleanups(db_, "2999-01-01T01:00:00+00:00");
  ASSERT_TRUE(cleaned) << cleaned.error().text;
  EXPECT_EQ(*cleaned, 1);
  // With the task gone there is no row to mark as completed, so success is recorded by deleting
  // the clean-up row.
  EXPECT_EQ(column("SELECT COUNT(*) FROM deleted_task_workspace_cleanups"), "0");
  EXPECT_FALSE(fs::exists(tasks_dir / "TSL-1"));
  const auto listed = git(repo, {"worktree", "list", "--porcelain"});
  EXPECT_EQ(listed.find("TSL-1"), std::string::npos);
  // The other task's workspace is not touched.
  EXPECT_NE(listed.find("TSL-2"), std::string::npos);
  EXPECT_TRUE(fs::exists(tasks_dir / "TSL-2" / "repos" / "api"));
}

}  // namespace
}  // namespace tessellar::testing
