/*
 * Checks how a comment gets tied to a file, a pull request diff or a browser element, and which
 * inputs are refused with which text. SetUp builds a real git checkout and a folder without git,
 * then rows that link them to task-a in different ways. Tests fill a TaskCommentInput, send it
 * through add(), and compare either the stored anchor or the exact error. The pull request view
 * comes from a replaceable source, which a test installs before adding a diff comment and TearDown
 * clears.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tasks/comment_anchors.hpp"
#include "tasks/comment_receipts.hpp"
#include "tasks/comments.hpp"
#include "unit/core/storage_root_fixture.hpp"

namespace tessellar::tasks {
namespace {

namespace fs = std::filesystem;
using records::TaskCommentInput;

class CommentAnchorsTest : public testing::StorageRootDatabaseTest {
 protected:
  void SetUp() override {
    // The base class goes first, since the paths below derive from root_ and the rows need the
    // database.
    StorageRootDatabaseTest::SetUp();
    // A repository of the user's own, outside the storage root.
    repo_ = root_.parent_path() / (root_.filename().string() + "-repo");
    plain_ = root_ / "plain";
    fs::create_directories(repo_ / "src");
    fs::create_directories(plain_);
    git({"init", "-q"});
    write(repo_ / "src/a.txt", "one\n");
    git({"add", "src/a.txt"});
    // Name and email are given on the command line, so the commit works on a machine with no git
    // identity configured.
    git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "first"});
    head_ = git({"rev-parse", "HEAD"});
    // Written after the commit and not added, so git sees it as untracked while src/a.txt stays
    // unchanged.
    write(repo_ / "src/new.txt", "untracked\n");
    write(plain_ / "b.txt", "no git here\n");

    exec(
        "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p1', 'p1', 'P', 'TSL', "
        "'t', 't')");
    // Three kinds of repository: r1 has a git checkout, r2 a folder without git, and r3 no local
    // path at all.
    exec(
        "INSERT INTO repositories (id, project_id, slug, name, local_path, created_at, updated_at) VALUES ('r1', "
        "'p1', 'api', 'API', '" +
        repo_.string() + "', 't', 't'), ('r2', 'p1', 'plain', 'Plain', '" + plain_.string() +
        "', 't', 't'), ('r3', 'p1', 'bare', 'Bare', NULL, 't', 't')");
    exec(
        "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, "
        "assignee_type, created_at, updated_at) VALUES ('task-a', 'p1', 1, 'TSL-1', 'T', 'task', 'ready', 'P2', "
        "'user', 't', 't')");
    // r2 is left out on purpose of the cases below: it has a file reference on the task but is not
    // one of the task's repositories.
    exec(
        "INSERT INTO task_repositories (task_id, repository_id, created_at) VALUES ('task-a', 'r1', 't'), "
        "('task-a', 'r3', 't')");
    // f4 repeats the path of f1 under r3, so a comment on r3 has a matching reference and its
    // outcome turns on locating the file.
    exec(
        "INSERT INTO task_file_references (id, project_id, task_id, repository_id, relative_path, created_at) VALUES "
        "('f1', 'p1', 'task-a', 'r1', 'src/a.txt', 't'), ('f2', 'p1', 'task-a', 'r1', 'src/new.txt', 't'), "
        "('f3', 'p1', 'task-a', 'r2', 'b.txt', 't'), ('f4', 'p1', 'task-a', 'r3', 'src/a.txt', 't')");
  }
  void TearDown() override {
    std::error_code ec;
    // repo_ is a sibling of the storage root, so it is removed here by name. The error_code form
    // reports a failed removal without throwing, and the rest of the teardown still runs.
    fs::remove_all(repo_, ec);
    // The sources are set without any fixture or database object, so one left in place would carry
    // over into the next test of the process.
    set_comment_sources({});
    StorageRootDatabaseTest::TearDown();
  }

  // Runs git inside repo_ and returns its output. A failed run is recorded as a test failure and
  // gives whatever output there is, or an empty string when the process did not start.
  std::string git(std::vector<std::string> args) {
    platform::ProcessRequest request;
    request.argv = {"git", "-C", repo_.string()};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    auto result = platform::run_process(request);
    EXPECT_TRUE(result && result->exit_code == 0) << (result ? result->stderr_text : result.error().text());
    // Git ends its output with a newline, which has to go before head_ can equal a stored commit
    // hash.
    std::string out = result ? result->stdout_text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // Does not create folders, so SetUp makes src and plain_ before the first write.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  // Fills the separate repository, path and line fields and leaves anchor and diff_anchor unset.
  // With all three arguments empty it gives a plain comment, which the diff and browser tests use
  // as their base.
  static TaskCommentInput flat(std::optional<std::string> repository, std::optional<std::string> path,
                               std::optional<std::int64_t> line_start) {
    TaskCommentInput in;
    in.author = "Ada";
    in.message = "look here";
    in.repository_id = std::move(repository);
    in.relative_path = std::move(path);
    in.line_start = line_start;
    return in;
  }
  core::Outcome<records::TaskComment> add(const TaskCommentInput& in) {
    return add_task_comment(db_, "task-a", in, CommentWriter::user());
  }

  fs::path repo_;
  fs::path plain_;
  std::string head_;
};

TEST_F(CommentAnchorsTest, FileRangeRules) {
  struct Case {
    std::optional<std::int64_t> line_start, line_end, column_start, column_end;
    std::optional<std::string> selected;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases{
      {10, 12, 30, 5, std::nullopt, ""},
      {10, 10, 30, 5, std::nullopt, "columnEnd: Column end must be on or after the starting column."},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "lineStart: File-anchored comments require a starting line number."},
      {0, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "lineStart: File-anchored comments require a positive starting line."},
      {5, 4, std::nullopt, std::nullopt, std::nullopt,
       "lineEnd: File-anchored comments must end on or after the starting line."},
      {5, 5, 3, std::nullopt, std::nullopt,
       "columnStart/columnEnd: Column anchors must provide both start and end values."},
      {5, 5, 0, 2, std::nullopt, "columnStart: Column anchors must be positive."},
      {5, 5, std::nullopt, std::nullopt, "picked", "selectedText: Text selections require both start and end columns."},
  };
  for (const auto& c : cases) {
    // Repository and path are valid in every case, so the outcome depends on the lines, columns
    // and selected text alone.
    auto in = flat("r1", "src/a.txt", c.line_start);
    in.line_end = c.line_end;
    in.column_start = c.column_start;
    in.column_end = c.column_end;
    in.selected_text = c.selected;
    auto added = add(in);
    if (c.error.empty()) {
      EXPECT_TRUE(added) << added.error().text;
    } else {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().text, c.error);
    }
  }
  EXPECT_EQ(add(flat(std::nullopt, "src/a.txt", 1)).error().text,
            "repositoryId: File-anchored comments require a repository id.");
  // A path of spaces counts as missing, not as a file reference that failed to match.
  EXPECT_EQ(add(flat("r1", "  ", 1)).error().text, "relativePath: File-anchored comments require a relative path.");
}

TEST_F(CommentAnchorsTest, FileAnchorCarriesTheGitState) {
  auto clean = add(flat("r1", "src/a.txt", 7));
  ASSERT_TRUE(clean) << clean.error().text;
  EXPECT_EQ(clean->line_start, 7);
  // No end line was given, so it takes the start: 7 becomes the range 7 to 7.
  EXPECT_EQ(clean->line_end, 7);
  EXPECT_EQ(clean->anchor_commit_hash, head_);
  EXPECT_EQ(clean->anchor_has_uncommitted_changes, false);
  ASSERT_TRUE(clean->anchor);
  // std::get throws if the anchor holds another kind, so this line also proves that the flat
  // fields became a file anchor.
  const auto& file = std::get<records::TaskCommentFileAnchor>(clean->anchor->value);
  EXPECT_EQ(file.commit_hash, head_);
  // Read back exactly as stored.
  EXPECT_EQ(*load_task_comment(db_, clean->id), *clean);

  auto untracked = add(flat("r1", "src/new.txt", 1));
  ASSERT_TRUE(untracked) << untracked.error().text;
  // An untracked file counts as an uncommitted change, even though the commit knows nothing of it.
  EXPECT_EQ(untracked->anchor_has_uncommitted_changes, true);

  auto outside_git = add(flat("r2", "b.txt", 1));
  ASSERT_TRUE(outside_git) << outside_git.error().text;
  // Without git both values are absent. A false here would claim that the file is known to be
  // unchanged.
  EXPECT_FALSE(outside_git->anchor_commit_hash);
  EXPECT_FALSE(outside_git->anchor_has_uncommitted_changes);

  // The path is well formed, but none of f1 to f4 names it in r1, and a comment may target just
  // the files the task refers to.
  EXPECT_EQ(add(flat("r1", "src/other.txt", 1)).error().text,
            "relativePath: No tracked task file reference matched src/other.txt in repository r1.");
}

TEST_F(CommentAnchorsTest, CallerAbsolutePathMustLieInTheTasksRepositories) {
  // r3 has no checkout of its own, so only the caller's path could locate the file.
  auto in = flat("r3", "src/a.txt", 1);
  // This file exists and lies in r2's folder, but r2 is not linked to task-a, so its folder gives
  // no permission.
  in.absolute_path = (plain_ / "b.txt").string();
  auto refused = add(in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "absolutePath: " + in.absolute_path.value() + " does not lie inside a repository of task task-a.");
  // The text starts with the checkout's path, yet src/../.. climbs to its parent. A comparison of
  // prefixes without resolving the dots would accept it.
  in.absolute_path = (repo_ / "src/../../plain/b.txt").string();
  EXPECT_FALSE(add(in));

  // Its local source, when it has one, is one of the task's checkouts.
  exec("UPDATE repositories SET remote_url = '" + repo_.string() + "' WHERE id = 'r3'");
  // The same repository now points at repo_, so the path is accepted and the commit hash is read
  // from that checkout.
  in.absolute_path = (repo_ / "src/a.txt").string();
  auto accepted = add(in);
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(accepted->anchor_commit_hash, head_);
  // A link inside the checkout that leads out of it is outside.
  fs::create_directory_symlink(plain_, repo_ / "escape");
  // As text the path has no dots and stays below repo_; it is refused because the link is followed
  // before the comparison.
  in.absolute_path = (repo_ / "escape/b.txt").string();
  EXPECT_FALSE(add(in));

  // Alone, a path makes no anchor.
  auto bare = flat(std::nullopt, std::nullopt, std::nullopt);
  // With no repository, file or line there is nothing to locate, so a path outside every checkout
  // does not fail the comment.
  bare.absolute_path = "/etc/passwd";
  auto plain = add(bare);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_FALSE(plain->anchor);
}

// A view with the two shapes the path rules need: a deleted file with just an old path, and a
// renamed one with both. The hash is a made-up word, so a test can tell that it came from this
// view and not from git.
records::TaskPullRequestDetail pull_request_view() {
  records::TaskPullRequestDetail view;
  view.task_id = "task-a";
  records::TaskPullRequestRepository repo;
  repo.repository_id = "r1";
  repo.head_commit_hash = "headhash";
  repo.has_uncommitted_changes = true;
  records::TaskPullRequestFile deleted;
  deleted.old_path = "gone.txt";
  deleted.display_path = "gone.txt";
  records::TaskPullRequestFile renamed;
  renamed.old_path = "old.txt";
  renamed.new_path = "new.txt";
  renamed.display_path = "new.txt";
  repo.files = {deleted, renamed};
  view.repositories = {repo};
  return view;
}

TEST_F(CommentAnchorsTest, DiffAnchorRules) {
  CommentSources sources;
  // Ignores its arguments and hands every caller the same view, so no pull request or git state is
  // involved.
  sources.pull_request = [](const auto&, const auto&) { return pull_request_view(); };
  set_comment_sources(sources);
  records::TaskDiffCommentAnchor diff;
  // The spaces around the kind are tolerated by the check. Letter case is not forgiven for the
  // side, as the "Old" case below shows.
  diff.kind = " task_pr ";
  diff.repository_id = "r1";
  diff.side = "old";
  diff.old_path = "gone.txt";
  diff.old_line_start = 3;
  TaskCommentInput in = flat(std::nullopt, std::nullopt, std::nullopt);
  in.diff_anchor = diff;
  auto deleted = add(in);
  ASSERT_TRUE(deleted) << deleted.error().text;
  // A deleted file has no new path, so the comment's path is taken from the old one. Line, hash
  // and change flag are filled in the same way, from the anchor's old side and from the view.
  EXPECT_EQ(deleted->relative_path, "gone.txt");
  EXPECT_EQ(deleted->line_start, 3);
  EXPECT_EQ(deleted->line_end, 3);
  EXPECT_EQ(deleted->anchor_commit_hash, "headhash");
  EXPECT_EQ(deleted->anchor_has_uncommitted_changes, true);
  EXPECT_EQ(deleted->diff_anchor, diff);  // kept exactly, spaces included
  EXPECT_EQ(*load_task_comment(db_, deleted->id), *deleted);
  // The task's own reads (its detail and the agent's context) keep both anchors, bounded or not.
  for (const std::optional<std::int64_t> limit : {std::optional<std::int64_t>(), std::optional<std::int64_t>(1)}) {
    // An absent limit and a limit of 1 should give the same single comment, so reading with a
    // bound must not drop or alter the anchors.
    auto listed = load_task_comments_read_by_assignment(db_, "task-a", std::nullopt, limit);
    ASSERT_TRUE(listed) << listed.error().text;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front(), *deleted);
  }

  // Starts from an empty anchor, so nothing set for the deleted file leaks into the renamed one.
  diff = records::TaskDiffCommentAnchor{};
  diff.kind = "task_pr";
  diff.repository_id = "r1";
  diff.old_path = "old.txt";
  diff.new_path = "new.txt";
  diff.side = "old";
  diff.old_line_start = 2;
  // The caller's own hash is kept over the "headhash" of the view, which serves when none is
  // given.
  diff.head_commit_hash = "mine";
  in.diff_anchor = diff;
  auto renamed = add(in);
  ASSERT_TRUE(renamed) << renamed.error().text;
  // The path shown is the new name although the comment sits on the old side.
  EXPECT_EQ(renamed->relative_path, "new.txt");
  EXPECT_EQ(renamed->anchor_commit_hash, "mine");

  struct Case {
    records::TaskDiffCommentAnchor anchor;
    std::string error;
  };
  // Copies the accepted anchor and changes one aspect, so each error below comes from that change.
  auto with = [&](auto change) {
    auto copy = diff;
    change(copy);
    return copy;
  };
  // The base anchor has old_line_start 2 and no new line. Switching the side to new therefore
  // lacks a start, and an old_line_end of 1 falls before the start.
  const std::vector<Case> cases{
      {with([](auto& d) { d.kind = "github"; }), "diffAnchor.kind: PR comments currently support only `task_pr`."},
      {with([](auto& d) { d.side = "Old"; }), "diffAnchor.side: PR comments must target the `old` or `new` side."},
      {with([](auto& d) { d.repository_id = "r9"; }),
       "diffAnchor.repositoryId: Repository r9 is not associated with task task-a."},
      {with([](auto& d) {
         // The old path is dropped too, so that neither path names a file of the view.
         d.new_path = "nope.txt";
         d.old_path.reset();
       }),
       "diffAnchor: No current PR diff file matched None / Some(\"nope.txt\") in repository r1."},
      {with([](auto& d) { d.old_line_start.reset(); }),
       "diffAnchor.oldLineStart: PR comments on the old side require a starting line."},
      {with([](auto& d) { d.side = "new"; }),
       "diffAnchor.newLineStart: PR comments on the new side require a starting line."},
      {with([](auto& d) { d.old_line_end = 1; }), "diffAnchor: PR comment line ranges must end on or after the start."},
  };
  for (const auto& c : cases) {
    in.diff_anchor = c.anchor;
    auto added = add(in);
    ASSERT_FALSE(added) << c.error;
    EXPECT_EQ(added.error().text, c.error);
  }

  // in.diff_anchor still holds the last refused case, yet the error speaks of two targets, so that
  // check comes before the diff's own rules.
  records::TaskCommentFileAnchor file;
  file.repository_id = "r1";
  in.anchor = records::TaskCommentAnchor{file};
  EXPECT_EQ(add(in).error().text,
            "anchor/diffAnchor: Comments must target either a standard anchor or a PR diff anchor, not both.");
}

TEST_F(CommentAnchorsTest, DomAnchorRules) {
  records::TaskCommentDomAnchor dom;
  dom.browser_session_id = "task-browser-session-1";
  dom.url = "http://127.0.0.1/page";
  dom.dom_revision = 4;
  dom.snapshot.tag_name = "button";
  dom.snapshot.text_preview = "Save";
  dom.locator.css_path = "main > button";
  TaskCommentInput in = flat(std::nullopt, std::nullopt, std::nullopt);
  in.anchor = records::TaskCommentAnchor{dom};
  // The task has no browser session row yet. This reads differently from the next case, where a
  // session exists under another id.
  EXPECT_EQ(add(in).error().text, "Task browser session for task-a was not found");

  exec(
      "INSERT INTO task_browser_sessions (id, task_id, window_label, created_at, updated_at) VALUES "
      "('task-browser-session-2', 'task-a', 'task-browser-x', 't', 't')");
  EXPECT_EQ(add(in).error().text,
            "anchor.browserSessionId: Browser session task-browser-session-1 is not attached to task task-a.");
  // Renames the one session row to the id the anchor names, after which the same input is
  // accepted.
  exec("UPDATE task_browser_sessions SET id = 'task-browser-session-1'");
  auto added = add(in);
  ASSERT_TRUE(added) << added.error().text;
  // The input carried no selected text; it was filled from the element's text preview.
  EXPECT_EQ(added->selected_text, "Save");
  EXPECT_FALSE(added->repository_id);
  EXPECT_EQ(*load_task_comment(db_, added->id), *added);

  auto blank = dom;
  // Session and element are valid by now, so the blank address is the sole reason left to refuse.
  blank.url = "  ";
  in.anchor = records::TaskCommentAnchor{blank};
  EXPECT_EQ(add(in).error().text, "anchor.url: DOM-anchored comments require a page URL.");
}

}  // namespace
}  // namespace tessellar::tasks
