// The task record commands of the real binary through its desktop door: a task is created, listed, read, changed,
// commented on, given a todo and an attachment that makes the round trip, and the window hears of each change; and a
// task's pull-request view of a repository with binary files, a quoted name and a rename edited again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.hpp"
#include "desktop_door.hpp"
#include "fixtures/http_client.hpp"
#include "json/tree_text.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs two scenarios against a program started afresh for each test, with its data under a random
// temporary directory. Commands go in through the door, and their answers are compared as JSON;
// change events come back over a separate socket opened with the door's port and secret. Where a
// state has to be planted, the first test opens the program's database file under root_ itself and
// then asks the program what it makes of the rows. The second test builds a git repository with
// door_write and door_git, registers it, changes the working copy and compares the resulting view
// row by row. The steps within a test build on each other, so their order matters.
class TaskDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("tessellar-task-door-it-" + std::to_string(random()));
    fs::create_directories(root_);
    // A start that fails ends SetUp here and gtest skips the test body, so the port and secret are
    // read from a running door only. TearDown still runs.
    ASSERT_TRUE(door_.start(root_)) << door_.failure;
    port_ = door_.port();
    secret_ = door_.secret();
  }
  void TearDown() override {
    // The program is stopped before its directory is removed, since its database lies there. The
    // exit code is checked too, so a test whose commands all passed still fails on a bad shutdown.
    EXPECT_EQ(door_.stop(), 0);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  // invoke hands back the whole answer, with its ok flag and error text, and serves the calls
  // expected to be refused. ok hands back the result itself and serves the calls expected to
  // succeed.
  json invoke(const std::string& command, const json& args) { return door_.invoke(command, args); }
  json ok(const std::string& command, const json& args) { return door_.ok(command, args); }

  fs::path root_;
  tessellar::testing::DesktopDoor door_;
  // Port and secret are needed here for the event socket alone; commands go through door_.
  std::uint16_t port_ = 0;
  std::string secret_;
};

TEST_F(TaskDoorTest, ATaskIsCreatedReadChangedCommentedOnAndCarriesTodosAndAttachments) {
  // The socket is open before the first change is made, so the creation's event is there to be
  // read.
  tessellar::testing::WebSocketClient events(port_, "/events?window=main", {{"X-Tessellar-Secret", secret_}});
  ASSERT_TRUE(events.is_open()) << events.error();
  // Skips frames of other events and takes the next task change. Each call uses up one change, so
  // the calls must follow the commands in the same order; a further change sent in between would
  // be taken for the next expected one.
  const auto next_task_change = [&] {
    for (;;) {
      const json frame = tessellar::json::parse_tree(events.read());
      if (frame["event"] == "tessellar:task-change") return frame["detail"];
    }
  };

  // The install's own project and workflow.
  const json projects = ok("list_projects", json::object());
  // Fatal, because indexing an empty const array below would be undefined behaviour.
  ASSERT_FALSE(projects.empty());
  const std::string project = projects[0]["id"];
  const json workflows = ok("list_workflows", json::object());
  ASSERT_FALSE(workflows.empty());
  const json workflow = ok("get_workflow", {{"workflowId", workflows[0]["id"]}});
  ASSERT_FALSE(workflow["lanes"].empty());
  const std::string lane = workflow["lanes"][0]["id"];

  // Stays mutable because it is the base of later inputs: the update sends it whole with a new
  // title, and the subtask and the spoiled row start from copies of it.
  json input = {{"title", "Ship the door"}, {"type", "task"},         {"status", "draft"},
                {"priority", "P1"},         {"assigneeType", "user"}, {"workflowId", workflow["id"]},
                {"currentLaneId", lane}};
  const json created = ok("create_task", {{"projectId", project}, {"input", input}});
  const std::string task = created["id"];
  EXPECT_EQ(next_task_change(), (json{{"taskIds", {task}}, {"reason", "task.created"}}));

  const json listed = ok("list_tasks", {{"projectId", project}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], task);
  EXPECT_EQ(ok("get_task", {{"taskId", task}})["title"], "Ship the door");

  input["title"] = "Ship the task door";
  EXPECT_EQ(ok("update_task", {{"taskId", task}, {"input", input}})["title"], "Ship the task door");
  EXPECT_EQ(next_task_change()["reason"], "task.updated");

  const json comment =
      ok("comment_on_task",
         {{"taskId", task}, {"input", {{"author", "Operator"}, {"message", "first pass"}, {"interruptAgent", false}}}});
  EXPECT_EQ(comment["originType"], "user");
  EXPECT_EQ(next_task_change()["reason"], "task.commented");
  const json comments = ok("list_task_comments", {{"taskId", task}});
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0]["message"], "first pass");

  const json todo =
      ok("add_task_todo", {{"taskId", task}, {"input", {{"description", "write tests"}, {"laneId", lane}}}});
  EXPECT_EQ(ok("mark_task_todo_finished", {{"todoId", todo["id"]}})["completed"], true);
  EXPECT_EQ(ok("list_task_todos", {{"taskId", task}})[0]["completed"], true);
  EXPECT_EQ(ok("list_unfinished_task_todos", {{"taskId", task}}), json::array());

  const json attachment = ok("add_task_attachment", {{"taskId", task},
                                                     {"input",
                                                      {{"fileName", "notes.txt"},
                                                       {"mediaType", "text/plain"},
                                                       {"base64Data", "aGVsbG8="},
                                                       {"caption", "greeting"}}}});
  const std::string attachment_id = attachment["id"];
  EXPECT_EQ(attachment["previewText"], "hello");
  // The list answers the attachments with their previews: the text, and an image as a data URL.
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  // No caption is given here, unlike the first attachment, so this also covers an input that
  // leaves it out.
  ok("add_task_attachment",
     {{"taskId", task}, {"input", {{"fileName", "dot.png"}, {"mediaType", "image/png"}, {"base64Data", png}}}});
  const json attachments = ok("list_task_attachments", {{"taskId", task}});
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0]["id"], attachment_id);
  EXPECT_EQ(attachments[0]["previewText"], "hello");
  EXPECT_EQ(attachments[0]["imageDataUrl"], nullptr);
  EXPECT_EQ(attachments[1]["previewText"], nullptr);
  EXPECT_EQ(attachments[1]["imageDataUrl"], "data:image/png;base64," + png);
  EXPECT_EQ(ok("get_task_attachment_content", {{"attachmentId", attachment_id}})["base64Data"], "aGVsbG8=");
  // The test does not make the "saved" directory, so the download has to cope with a missing
  // parent.
  const fs::path saved = root_ / "saved" / "notes.txt";
  EXPECT_EQ(ok("download_task_attachment", {{"attachmentId", attachment_id}, {"destinationPath", saved.string()}}),
            saved.string());
  std::ifstream in(saved);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
  EXPECT_EQ(ok("get_task", {{"taskId", task}})["attachmentCount"], 2);
  ok("remove_task_attachment", {{"attachmentId", attachment_id}});
  EXPECT_EQ(ok("list_task_attachments", {{"taskId", task}}).size(), 1u);

  // The name is kept as given; the file on disk is named without line breaks or reordering marks, and fits.
  struct Named {
    std::string given;
    std::string on_disk;
  };
  // In the first name the line break and the U+202E mark each become a dash. The second is 300 + 4
  // = 304 characters long and is cut to 196 + 4 = 200, losing from the stem so that the extension
  // survives. On disk the attachment's id and a dash come before the name.
  for (const auto& [given, on_disk] :
       std::vector<Named>{{"two\nlines\u202Etxt.exe", "two-lines-txt.exe"},
                          {std::string(300, 'n') + ".txt", std::string(196, 'n') + ".txt"}}) {
    const json named =
        ok("add_task_attachment",
           {{"taskId", task}, {"input", {{"fileName", given}, {"mediaType", "text/plain"}, {"base64Data", "aGk="}}}});
    EXPECT_EQ(named["fileName"], given);
    const fs::path stored = named.value("storedPath", "");
    EXPECT_EQ(stored.filename().string(), named.value("id", "") + "-" + on_disk);
    EXPECT_TRUE(fs::exists(stored)) << stored;
    EXPECT_EQ(named["previewText"], "hi");
    ok("remove_task_attachment", {{"attachmentId", named["id"]}});
  }

  // The detail shows, on the user's comments only, when the session of the task's current assignment read them;
  // that session may have read them under an earlier assignment (an agent's main session goes from lane to lane).
  {
    auto db = tessellar::core::open_connection_at(root_ / "tessellar.db");
    ASSERT_TRUE(db) << db.error().text;
    const std::string wf = workflow["id"], user_comment = comment["id"];
    // Builds one VALUES row. Both assignments get the same agent and the same session-door, which
    // is what lets a receipt from the earlier one count for the current one.
    const auto assignment = [&](const std::string& id, const std::string& status) {
      return "('" + id + "', '" + task + "', '" + wf + "', '" + lane + "', 'agent', 'agent-door', '" + status +
             "', 'session-door', 'x', 'x', 'x')";
    };
    const auto receipt = [&](const std::string& comment_id, const std::string& assignment_id, const std::string& at) {
      return "('" + comment_id + "', '" + task + "', '" + assignment_id +
             "', 'agent', 'agent-door', 'session-door', '" + at + "', 'x', 'x')";
    };
    // The receipts go in last because they name the assignments and the comment inserted before
    // them.
    for (const std::string& sql :
         {"INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
          "session_id, started_at, created_at, updated_at) VALUES " +
              assignment("assignment-earlier", "completed") + ", " + assignment("assignment-now", "paused_by_user"),
          "INSERT INTO task_comments (id, task_id, author, origin_type, origin_id, message, created_at, updated_at) "
          "VALUES ('comment-of-agent', '" +
              task + "', 'Builder', 'agent', 'agent-door', 'done', 'x', 'x')",
          "INSERT INTO task_comment_receipts (comment_id, task_id, assignment_id, worker_type, worker_id, session_id, "
          "read_at, created_at, updated_at) VALUES " +
              receipt(user_comment, "assignment-earlier", "2030-01-02T00:00:00Z") + ", " +
              receipt("comment-of-agent", "assignment-now", "2030-01-03T00:00:00Z")}) {
      auto done = db->execute(sql);
      ASSERT_TRUE(done) << done.error().text;
    }
    const json detail = ok("get_task", {{"taskId", task}});
    // The paused assignment is the task's active one; the completed one is not.
    EXPECT_EQ(detail["activeLaneAssignment"].value("id", ""), "assignment-now") << detail.dump().substr(0, 800);
    std::map<std::string, json> read_at;
    // Keyed by comment id, so the order of the comments does not matter. The user's comment gets
    // its time from the earlier assignment's receipt, while the agent's stays null although its
    // receipt belongs to the current assignment.
    for (const auto& c : detail["comments"]) read_at[c["id"]] = c["activeAssignmentReadAt"];
    EXPECT_EQ(read_at,
              (std::map<std::string, json>{{user_comment, "2030-01-02T00:00:00Z"}, {"comment-of-agent", nullptr}}));
  }

  // A subtask's assignee type is one of the known ones, whatever the lane's owner would make it.
  for (const char* type : {"", "robot"}) {
    json sub = input;
    sub["title"] = "Part of the door";
    sub["assigneeType"] = type;
    EXPECT_EQ(
        invoke("create_subtask", {{"parentTaskId", task}, {"input", sub}}),
        (json{{"ok", false}, {"error", "assigneeType: Assignee type must be one of: user, agent, role, unassigned."}}))
        << type;
  }
  // The refusals above left no half-made child behind.
  EXPECT_EQ(ok("get_task", {{"taskId", task}})["children"].size(), 0u);

  EXPECT_EQ(invoke("get_task", {{"taskId", "task-missing"}}),
            (json{{"ok", false}, {"error", "Task task-missing was not found"}}));
  // A row whose stored status names none is listed marked with it, beside the rest of the board, and logged; setting
  // its status makes it readable again, and it can be deleted in that state.
  {
    json spoiled_input = input;
    spoiled_input["title"] = "Spoiled row";
    const std::string spoiled = ok("create_task", {{"projectId", project}, {"input", spoiled_input}})["id"];
    // Writes the unknown status straight into the row. The ASSERTs return from this lambda only,
    // which is why it returns nothing; the test itself goes on after a failure here.
    const auto spoil = [&] {
      auto db = tessellar::core::open_connection_at(root_ / "tessellar.db");
      ASSERT_TRUE(db) << db.error().text;
      auto done = db->execute("UPDATE tasks SET status = 'shelved' WHERE id = '" + spoiled + "'");
      ASSERT_TRUE(done) << done.error().text;
    };
    const auto listed_ids = [&] {
      std::vector<std::string> ids;
      for (const json& t : ok("list_tasks", {{"projectId", project}})) ids.push_back(t["id"]);
      return ids;
    };
    // A row without an unknownStatus maps to null, so a readable task and a marked one can be
    // compared in one map.
    const auto marks = [&] {
      std::map<std::string, json> out;
      for (const json& t : ok("list_tasks", {{"projectId", project}})) out[t["id"]] = t.value("unknownStatus", json());
      return out;
    };
    spoil();
    EXPECT_EQ(marks(), (std::map<std::string, json>{{task, json()}, {spoiled, "shelved"}}));
    // Exactly one line is expected because marks() has listed the board once since spoil().
    // Another listing placed before this count could change it.
    int flagged = 0;
    for (const json& entry : ok("get_logs", json::object()))
      flagged += entry.value("target", "") == "task.list" &&
                 entry.value("message", "").find("task " + spoiled + " marked: its stored status 'shelved'") !=
                     std::string::npos;
    EXPECT_EQ(flagged, 1);

    // The outer input holds the task ids, the inner one the fields to set on each of them.
    const json fixed = ok("bulk_update_tasks", {{"input", {{"taskIds", {spoiled}}, {"input", {{"status", "draft"}}}}}});
    EXPECT_EQ(fixed["tasks"][0]["status"], "draft") << fixed.dump().substr(0, 400);
    EXPECT_EQ(listed_ids().size(), 2u);

    EXPECT_EQ(marks(), (std::map<std::string, json>{{task, json()}, {spoiled, json()}}));

    // Spoiled again, so that the deletion meets the unreadable status and not the repaired one.
    spoil();
    EXPECT_EQ(ok("delete_task", {{"taskId", spoiled}})["title"], "Spoiled row");
    EXPECT_EQ(listed_ids(), std::vector<std::string>{task});
    EXPECT_EQ(invoke("get_task", {{"taskId", spoiled}})["error"], "Task " + spoiled + " was not found");
  }

  const json deleted = ok("delete_task", {{"taskId", task}});
  EXPECT_EQ(deleted["title"], "Ship the task door");
  EXPECT_EQ(ok("list_tasks", {{"projectId", project}}), json::array());
}

// git in `repo`, with an author of its own for commits; the test fails when git does.
void door_git(const fs::path& repo, std::vector<std::string> args) {
  tessellar::platform::ProcessRequest request;
  request.argv = {"git", "-c", "user.name=Door", "-c", "user.email=door@example.invalid", "-C", repo.string()};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  // Two separate failures: git could not be run at all, or it ran and returned an error.
  const auto ran = tessellar::platform::run_process(request);
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_EQ(ran->exit_code, 0) << ran->stderr_text;
}

// Replaces the file's content, making parent directories as needed. Binary mode keeps the bytes as
// given, and the temporary stream closes at the end of the statement, so the next git call sees
// the whole file.
void door_write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The view lists each changed file once, as git does: binary files added and deleted as such, a name git quotes in
// its patch headers with its patch, a file renamed in a commit and edited since as one file of both origins, a script
// replaced by a link as one modified file, and a file deleted in a commit and made again untracked as the deletion
// and then the addition.
TEST_F(TaskDoorTest, ThePullRequestViewListsEachChangedFileOnceAsGitDoes) {
  // Lies beside root_, not inside it, so TearDown does not remove it and the test does so at its
  // end.
  const fs::path source = root_.string() + "-source";
  door_write(source / "old.txt", "1\n2\n3\n4\n5\n");
  // The explicit length keeps the leading NUL, at which a plain C string would end; the NUL is
  // what makes git treat the file as binary.
  door_write(source / "gone.bin", std::string("\0\1gone", 6));
  door_write(source / "run.sh", "#!/bin/sh\necho run\n");
  // Removed, the line "-- one" reads "--- one" in a patch, just like a file header. The two
  // deletions expected below show that such lines are counted as content.
  door_write(source / "dashes.txt", "-- one\n-- two\n");
  door_git(source, {"init", "-q", "-b", "main"});
  door_git(source, {"add", "-A"});
  door_git(source, {"commit", "-q", "-m", "base"});

  const std::string project = ok("list_projects", json::object())[0]["id"];
  const json repository =
      ok("create_repository",
         {{"projectId", project},
          {"input", {{"name", "app"}, {"repositoryPath", source.string()}, {"defaultBranch", "main"}}}});
  const fs::path clone = repository["repositoryPath"].get<std::string>();
  // The branch starts at main, the repository's default branch, so the commit below is what the
  // view reports as committed.
  door_git(clone, {"checkout", "-q", "-b", "work"});
  door_git(clone, {"mv", "old.txt", "new.txt"});
  door_git(clone, {"rm", "-q", "gone.bin", "dashes.txt"});
  door_write(clone / "a\"b c\" d.bin", std::string("\0\2odd", 5));
  door_git(clone, {"add", "-A"});
  door_git(clone, {"commit", "-q", "-m", "work"});
  // One line added after the committed rename: this makes the file's origin "mixed" and gives its
  // single addition.
  door_write(clone / "new.txt", "1\n2\n3\n4\n5\n6\n");
  // Not added to the index, so the new file is untracked while the commit holds its deletion.
  door_write(clone / "dashes.txt", "-- again\n");
  // The script has to go first, since a link cannot be created over an existing path.
  fs::remove(clone / "run.sh");
  fs::create_symlink("new.txt", clone / "run.sh");

  const json workflow = ok("get_workflow", {{"workflowId", ok("list_workflows", json::object())[0]["id"]}});
  const json task = ok("create_task", {{"projectId", project},
                                       {"input",
                                        {{"title", "Review the odd shapes"},
                                         {"type", "task"},
                                         {"status", "draft"},
                                         {"priority", "P2"},
                                         {"assigneeType", "user"},
                                         {"workflowId", workflow["id"]},
                                         {"currentLaneId", workflow["lanes"][0]["id"]},
                                         {"repositoryIds", {repository["id"]}}}}});
  const json view = ok("get_task_pull_request", {{"taskId", task["id"]}});
  ASSERT_EQ(view["repositories"].size(), 1u) << view.dump();
  const json& repo = view["repositories"][0];
  ASSERT_EQ(repo["status"], "changed") << repo.dump();
  // Each file is cut down to eight values so that one comparison covers the content, the order and
  // the absence of extra files. The patch counts only as present or not.
  json shown = json::array();
  for (const json& file : repo["files"]) {
    shown.push_back({file["displayPath"], file["changeType"], file["oldPath"], file["origin"], file["isBinary"],
                     file["additions"], file["deletions"], file["patch"].is_string()});
  }
  // Rows come in order of path, the deletion of dashes.txt before its addition. Binary files count
  // 0 lines either way. For run.sh the two script lines are the deletions, and the link's target,
  // which git stores as the content, is the one addition.
  EXPECT_EQ(shown, (json{{"a\"b c\" d.bin", "added", nullptr, "committed", true, 0, 0, true},
                         {"dashes.txt", "deleted", "dashes.txt", "committed", false, 0, 2, true},
                         {"dashes.txt", "added", nullptr, "uncommitted", false, 1, 0, true},
                         {"gone.bin", "deleted", "gone.bin", "committed", true, 0, 0, true},
                         {"new.txt", "renamed", "old.txt", "mixed", false, 1, 0, true},
                         {"run.sh", "modified", "run.sh", "uncommitted", false, 1, 2, true}}))
      << shown.dump();
  // The link's patch holds the script's removal and the link's addition.
  for (const json& file : repo["files"])
    if (file["displayPath"] == "run.sh") {
      const std::string patch = file["patch"];
      EXPECT_NE(patch.find("-echo run"), std::string::npos) << patch;
      EXPECT_NE(patch.find("+new.txt"), std::string::npos) << patch;
    }
  // The three counts add up to the six rows: the two binaries and the deleted dashes.txt are
  // committed, new.txt is mixed, and the new dashes.txt and run.sh are uncommitted.
  EXPECT_EQ(repo["committedFileCount"], 3);
  EXPECT_EQ(repo["mixedFileCount"], 1);
  EXPECT_EQ(repo["uncommittedFileCount"], 2);
  EXPECT_EQ(repo["hasUncommittedChanges"], true);
  std::error_code ec;
  fs::remove_all(source, ec);
}

}  // namespace
