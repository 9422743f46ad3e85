// The file rows through the real desktop dispatch: file references resolved against the task's workspace, and the
// file viewer, which serves only files inside a known checkout and never a repository's ".git".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "json/tree_text.hpp"
#include "unit/commands/task_rows_fixture.hpp"

namespace tessellar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks where a task's file references point and which paths the file viewer agrees to open. The
// fixture registers one repository with its checkout on disk, and work_in_workspace adds an active
// lane whose working directory is a second tree, with the repository's copy under repos/web. The
// tests put files in one tree, the other, or outside both, then compare the replies. References
// are resolved again on each listing, so their paths change once a lane is at work.
class TaskFileRowsTest : public TaskRowsTest {
 protected:
  // The base fixture has to run first, as the paths hang off its root and the insert needs its
  // database and project. The workspace is just a path at this point; its directories appear when
  // a test puts a file there.
  void SetUp() override {
    TaskRowsTest::SetUp();
    checkout_ = root_ / "checkout";
    workspace_ = root_ / "workspace";
    exec(
        "INSERT INTO repositories (id, project_id, slug, name, local_path, created_at, updated_at) VALUES ('repo-web', "
        "'project-a', 'web', 'Web', '" +
        checkout_.string() + "', 'x', 'x')");
    put(checkout_ / "src" / "a.txt", "checkout a");
  }

  // Creates the parent directories as needed and writes the bytes as given, including NULs and
  // names that are not valid UTF-8.
  static void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // The task's lane working in the workspace, as the lane runtime leaves it.
  void work_in_workspace(const std::string& task_id) {
    // runtime_cwd is the column that matters here: it ties the task to the workspace tree. The id
    // is fixed, so one task per test can have such a lane.
    exec(
        "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
        "session_id, runtime_cwd, started_at, created_at, updated_at) VALUES ('asg-ws', '" +
        task_id + "', 'wf', 'lane-review', 'agent', 'agent-builder', 'active', 'session-1', '" + workspace_.string() +
        "', 'x', 'x', 'x')");
  }

  fs::path checkout_;
  fs::path workspace_;
};

TEST_F(TaskFileRowsTest, FileReferencesResolveAgainstTheWorkspaceFirstAndOneIsTheDefault) {
  const std::string task = create_row("Files");
  take_task_changes();
  const json first = ok("add_task_file_reference",
                        {{"taskId", task}, {"input", {{"repositoryId", "repo-web"}, {"relativePath", "src/a.txt"}}}});
  // This file does not exist anywhere. A reference to it is accepted all the same, and the
  // listings report it as not there.
  const json second =
      ok("add_task_file_reference",
         {{"taskId", task}, {"input", {{"repositoryId", "repo-web"}, {"relativePath", "src/new.txt"}}}});
  const std::string first_id = first["id"];
  // The first reference does not become the default by itself; that takes an explicit command.
  EXPECT_EQ(first["isDefault"], false);
  EXPECT_EQ(domain_events("task.file_reference_added").front().payload.get(),
            (json{{"taskId", task}, {"referenceId", first_id}, {"relativePath", "src/a.txt"}}));
  EXPECT_EQ(logged("task.file_reference.added").front(), "Added file reference " + first_id + " to task " + task);
  // The path is refused when the reference is added, so a reference that climbs out of the
  // repository is not stored, and the listing below has two rows.
  EXPECT_EQ(refused("add_task_file_reference",
                    {{"taskId", task}, {"input", {{"repositoryId", "repo-web"}, {"relativePath", "../x"}}}}),
            "relativePath: File path must stay inside the repository root.");

  // Without a lane at work, references read from the repository's checkout.
  json listed = ok("list_task_file_references", {{"taskId", task}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["absolutePath"], (checkout_ / "src" / "a.txt").string());
  EXPECT_EQ(listed[0]["exists"], true);
  EXPECT_EQ(listed[1]["exists"], false);

  // With one, the workspace's copy wins where it exists; a file in neither place points at the workspace.
  work_in_workspace(task);
  // The slug of the repository, not its id or its checkout's directory name, forms the path in the
  // workspace: repos, then web, then the relative path.
  put(workspace_ / "repos" / "web" / "src" / "a.txt", "workspace a");
  listed = ok("list_task_file_references", {{"taskId", task}});
  EXPECT_EQ(listed[0]["absolutePath"], (workspace_ / "repos" / "web" / "src" / "a.txt").string());
  EXPECT_EQ(listed[1]["absolutePath"], (workspace_ / "repos" / "web" / "src" / "new.txt").string());
  EXPECT_EQ(listed[1]["exists"], false);
  // Both copies exist with different text, so the content proves which file the listed path leads
  // to.
  EXPECT_EQ(ok("get_task_file_content", {{"path", listed[0]["absolutePath"]}}), "workspace a");
  // Neither the references nor the lane's workspace make the repository one of the task's own.
  EXPECT_EQ(ok("list_task_repositories", {{"taskId", task}}), json::array());

  // Setting the second and then the first makes the mark move twice; a task has one default, so
  // the second must have lost it below.
  EXPECT_EQ(ok("set_default_task_file_reference", {{"referenceId", second["id"]}})["isDefault"], true);
  EXPECT_EQ(ok("set_default_task_file_reference", {{"referenceId", first_id}})["isDefault"], true);
  listed = ok("list_task_file_references", {{"taskId", task}});
  EXPECT_EQ(listed[0]["id"], first_id);
  EXPECT_EQ(listed[1]["isDefault"], false);

  EXPECT_EQ(ok("remove_task_file_reference", {{"referenceId", first_id}})["relativePath"], "src/a.txt");
  EXPECT_EQ(ok("list_task_file_references", {{"taskId", task}}).size(), 1u);
  EXPECT_EQ(domain_events("task.file_reference_removed").size(), 1u);
  // Two additions and one removal: choosing a default announces no task change.
  EXPECT_EQ(take_task_changes(),
            (std::vector<std::pair<std::string, std::vector<std::string>>>{{"task.file_reference.added", {task}},
                                                                           {"task.file_reference.added", {task}},
                                                                           {"task.file_reference.removed", {task}}}));
}

TEST_F(TaskFileRowsTest, TheFileViewerServesOnlyFilesInsideKnownCheckouts) {
  const std::string task = create_row("Worked");
  work_in_workspace(task);
  // Exists in the workspace's copy alone, so opening it shows that the workspace counts as a known
  // checkout too.
  put(workspace_ / "repos" / "web" / "b.txt", "worktree b");
  // Inside the workspace but outside any repository copy, so it has to be refused.
  put(workspace_ / "notes.txt", "beside the worktrees");
  put(checkout_ / ".git" / "config", "[core]");
  // A nested directory with the name in capitals: the check applies at any depth and ignores case.
  put(checkout_ / "sub" / ".GIT" / "HEAD", "ref");
  // The length is passed because a plain literal would end at its NUL and lose the third byte.
  put(checkout_ / "bin.dat", std::string("\xff\xfe\x00", 3));
  // Three letters, three control bytes and six letters make the 12 bytes that the refusal below
  // reports.
  put(checkout_ / "logo.bin", std::string("PNG\0\1\2binary", 12));
  // The NUL is byte 8,001, just beyond the stretch that is searched for one, so this file still
  // counts as text.
  put(checkout_ / "late-nul.txt", std::string(8000, 'a') + std::string(1, '\0'));
  // Names that are not UTF-8, which the review shows as git quotes them.
  put(checkout_ / "latin1 \xE9t\xE9.txt", "latin one");
  put(checkout_ / "d\xE9" / "x.txt", "below");
  put(root_ / "outside.txt", "outside");
  fs::create_directories(checkout_ / "folder");
  // One link leads out of the checkout and one, placed outside, leads in. Judging by the path's
  // spelling would get both wrong.
  fs::create_symlink(root_ / "outside.txt", checkout_ / "link-out");
  fs::create_symlink(checkout_ / "src" / "a.txt", root_ / "link-in");
  // A pipe without a writer would block an ordinary open for reading, so a viewer that did not
  // guard against it would hang this test.
  ASSERT_EQ(::mkfifo((checkout_ / "pipe").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    std::string answer;  // the text, or "!" and the refusal
  };
  // The refusal repeats the path as it was asked for. A forbidden file gets the same words as one
  // that does not exist, so the answer does not reveal which it was.
  const auto missing = [](const fs::path& path) { return "!File does not exist: " + path.string(); };
  const std::vector<Case> cases = {
      {checkout_ / "src" / "a.txt", "checkout a"},
      {workspace_ / "repos" / "web" / "b.txt", "worktree b"},
      {root_ / "link-in", "checkout a"},  // what counts is the file that was opened
      {checkout_ / "src" / ".." / ".." / "outside.txt", missing(checkout_ / "src" / ".." / ".." / "outside.txt")},
      {root_ / "outside.txt", missing(root_ / "outside.txt")},
      {checkout_ / "link-out", missing(checkout_ / "link-out")},
      {workspace_ / "notes.txt", missing(workspace_ / "notes.txt")},
      {checkout_ / ".git" / "config", missing(checkout_ / ".git" / "config")},
      {checkout_ / "sub" / ".GIT" / "HEAD", missing(checkout_ / "sub" / ".GIT" / "HEAD")},
      {checkout_ / "gone.txt", missing(checkout_ / "gone.txt")},
      {checkout_ / "bin.dat", "!Unable to read file: it is a binary file of 3 bytes, not UTF-8 text"},
      // UTF-8 all through, but binary to git: a NUL among its first 8,000 bytes.
      {checkout_ / "logo.bin", "!Unable to read file: it is a binary file of 12 bytes, not UTF-8 text"},
      {checkout_ / "late-nul.txt", std::string(8000, 'a') + std::string(1, '\0')},
      {checkout_ / "folder", "!Unable to read file: Is a directory"},
      {checkout_ / "\"latin1 \\351t\\351.txt\"", "latin one"},
      {checkout_ / "\"d\\351/x.txt\"", "below"},
      // A UTF-8 name in quotes is a name of its own.
      {checkout_ / "\"src/a.txt\"", missing(checkout_ / "\"src/a.txt\"")},
      {checkout_ / "pipe", "!Unable to read file: Invalid argument"},
  };
  for (const auto& c : cases) {
    auto reply = call("get_task_file_content", {{"path", c.path.string()}});
    // Folds both outcomes into one string, with "!" marking a refusal, so a single comparison
    // covers each case.
    const std::string got = reply ? tessellar::json::parse_tree(*reply).get<std::string>() : "!" + reply.error();
    EXPECT_EQ(got, c.answer) << c.path;
  }

  // A reference by the quoted name opens the file by its bytes.
  put(workspace_ / "repos" / "web" / "latin1 \xE9t\xE9.txt", "latin worktree");
  // The C++ escapes leave a backslash and three digits in the string. Octal 351 is 3*64 + 5*8 + 1
  // = 233, the byte E9 in the real file name.
  const std::string quoted = "\"latin1 \\351t\\351.txt\"";
  const json reference = ok("add_task_file_reference",
                            {{"taskId", task}, {"input", {{"repositoryId", "repo-web"}, {"relativePath", quoted}}}});
  EXPECT_EQ(reference["exists"], true) << reference.dump();
  // The path keeps the quoted spelling, since the raw bytes are not UTF-8 and could not travel in
  // JSON text. The viewer undoes the quoting when it opens the file.
  EXPECT_EQ(reference["absolutePath"], (workspace_ / "repos" / "web" / quoted).string());
  EXPECT_EQ(ok("get_task_file_content", {{"path", reference["absolutePath"]}}), "latin worktree");
}

}  // namespace
}  // namespace tessellar::testing
