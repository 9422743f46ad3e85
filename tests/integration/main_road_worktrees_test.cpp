// One agent works three tasks in turn in a lane with a worktree of its own, with the real Pi: each task's worktree
// sits beside the others in a folder of task workspaces outside the managed clone, no checkout shows another task's
// folders, and the agent keeps its own directory, even when a task's worktree had been recorded as its directory.
// While a task waits in the user's Review its changes are reviewed in its worktree, as git shows them there. A day
// after a task is completed its worktree is removed and git forgets it; the other tasks' stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main_road_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;
using tessellar::testing::FakeModelServer;

class MainRoadWorktreesTest : public MainRoadFixture {
 protected:
  // git's standard output in `repo`.
  static std::string git_out(const fs::path& repo, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    tessellar::testing::ChildProcess git(argv);
    const auto status = git.wait(30s);
    EXPECT_EQ(status, 0) << git.err();
    return git.out();
  }

  static bool lies_within(const fs::path& path, const fs::path& root) {
    const auto rel = path.lexically_normal().lexically_relative(root.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
  }

  std::string agent_runtime_cwd(const std::string& agent_id) {
    const auto state = rows("SELECT runtime_cwd FROM agent_runtime_states WHERE agent_id = '" + agent_id + "'");
    return state.empty() || !state[0]["runtime_cwd"].is_string() ? std::string()
                                                                 : state[0]["runtime_cwd"].get<std::string>();
  }

  // Dispatches the task, lets the model work its lane to the user's review, and waits for the agent to be idle;
  // answers the worktree the lane was worked in.
  fs::path work_lane(const RoadFlow& flow, const std::string& task) {
    ok("dispatch_task_lane", {{"taskId", task}});
    const njson assignment = wait_for_assignment(task);
    EXPECT_TRUE(assignment["runtime_cwd"].is_string()) << assignment.dump();
    EXPECT_TRUE(reaches_lane(task, flow.review_lane));
    EXPECT_TRUE(wait_until(
        [&] {
          const auto state = rows("SELECT status FROM agent_runtime_states WHERE agent_id = '" + flow.agent_id + "'");
          return !state.empty() && state[0]["status"] == "idle";
        },
        30s))
        << njson(rows("SELECT * FROM agent_runtime_states")).dump();
    return assignment["runtime_cwd"].is_string() ? fs::path(assignment["runtime_cwd"].get<std::string>()) : fs::path();
  }
};

TEST_F(MainRoadWorktreesTest, SuccessiveTasksOfAnAgentWorkInSiblingWorktreesThatTheCleanupRemoves) {
  const RoadProject project = make_project("Worktrees", "RD");
  const RoadFlow flow = make_agent_flow();
  ASSERT_FALSE(flow.review_lane.empty());
  const auto clone_row = rows("SELECT local_path FROM repositories WHERE id = '" + project.repository_id + "'");
  ASSERT_EQ(clone_row.size(), 1u);
  const fs::path clone = clone_row[0]["local_path"].get<std::string>();

  // The agent's main session carries on from task to task: one conversation, opened by the first task's prompt.
  std::vector<std::string> tasks;
  std::vector<FakeModelServer::Step> steps;
  for (int n = 1; n <= 3; ++n) {
    const std::string marker = "Nest-mark-" + std::to_string(n);
    tasks.push_back(make_task(project, marker + " build a part", flow.workflow_id, flow.build_lane));
    ASSERT_FALSE(tasks.back().empty());
    for (auto& step : lane_work_steps(tasks.back(), marker + ".md")) steps.push_back(std::move(step));
  }
  model_.script("Nest-mark-1", steps);

  std::vector<fs::path> worktrees;
  std::string own_dir;
  for (int n = 1; n <= 3; ++n) {
    const std::string marker = "Nest-mark-" + std::to_string(n);
    // The last task starts from an agent whose recorded directory is a task's worktree.
    if (n == 3)
      execute("UPDATE agent_runtime_states SET runtime_cwd = '" + worktrees[1].string() + "' WHERE agent_id = '" +
              flow.agent_id + "'");
    const fs::path worktree = work_lane(flow, tasks[n - 1]);
    ASSERT_FALSE(worktree.empty());
    worktrees.push_back(worktree);
    EXPECT_TRUE(fs::is_regular_file(worktree / ".git")) << worktree;
    EXPECT_EQ(road_read(worktree / (marker + ".md")), "paved by the road\n");

    // The agent keeps its own directory: none of the tasks' worktrees, the same after every task.
    const std::string runtime_cwd = agent_runtime_cwd(flow.agent_id);
    if (n == 1) own_dir = runtime_cwd;
    EXPECT_EQ(runtime_cwd, own_dir) << "after task " << n;
    EXPECT_FALSE(own_dir.empty());
    for (const auto& made : worktrees) EXPECT_FALSE(lies_within(runtime_cwd, made)) << runtime_cwd;
  }

  // Side by side in one folder of task workspaces, apart from the clone and its source.
  const fs::path tasks_folder = worktrees[0].parent_path().parent_path().parent_path();
  for (std::size_t i = 0; i < worktrees.size(); ++i) {
    EXPECT_EQ(worktrees[i], tasks_folder / ("RD-" + std::to_string(i + 1)) / "repos" / "app");
    EXPECT_FALSE(lies_within(worktrees[i], clone)) << worktrees[i];
    EXPECT_FALSE(lies_within(worktrees[i], repo_)) << worktrees[i];
  }
  bool in_task_workspaces = false;
  for (const auto& part : tasks_folder) in_task_workspaces = in_task_workspaces || part == "task-workspaces";
  EXPECT_TRUE(in_task_workspaces) << tasks_folder;
  const std::string listed = git_out(clone, {"worktree", "list", "--porcelain"});
  for (const auto& worktree : worktrees)
    EXPECT_NE(listed.find("worktree " + worktree.string() + "\n"), std::string::npos) << listed;

  // No checkout shows another task's folders: the clone is clean, the first worktree holds only its own file.
  EXPECT_EQ(git_out(clone, {"status", "--porcelain", "--untracked-files=all"}), "");
  EXPECT_EQ(git_out(worktrees[0], {"status", "--porcelain", "--untracked-files=all"}), "?? Nest-mark-1.md\n");

  // The second task waits in the user's Review, its lane done: its review is of its worktree, as git sees it there,
  // with the lane's new file and a committed rename, a binary file, an edit and a name with spaces and non-ASCII.
  {
    const fs::path& tree = worktrees[1];
    const std::vector<std::string> author{"-c", "user.name=Road", "-c", "user.email=road@example.invalid"};
    const auto git_as_road = [&](std::vector<std::string> args) {
      args.insert(args.begin(), author.begin(), author.end());
      return git_out(tree, args);
    };
    git_as_road({"mv", "README.md", "guide.md"});
    road_write(tree / "logo.bin", std::string("\0\1\2logo", 7));
    road_write(tree / "parts.txt", "1\n2\n3\n");
    git_as_road({"add", "logo.bin", "parts.txt"});
    git_as_road({"commit", "-q", "-m", "work"});
    road_write(tree / "parts.txt", "1\n2\n3\n4\n");
    road_write(tree / "notes f\u00fcr alle.txt", "a\nb\n");

    const njson view = ok("get_task_pull_request", {{"taskId", tasks[1]}});
    ASSERT_EQ(view["repositories"].size(), 1u) << view.dump();
    const njson& repo = view["repositories"][0];
    EXPECT_EQ(repo["reviewRootKind"], "task_worktree") << repo.dump().substr(0, 600);
    EXPECT_EQ(repo["reviewRootPath"], tree.string());
    const std::string base = repo.value("baseCommitHash", "");
    EXPECT_EQ(git_out(tree, {"merge-base", "HEAD", "main"}), base + "\n");

    // git's own account: the working tree against the base, then the untracked files, each line of them added.
    const auto nul_split = [](const std::string& text) {
      std::vector<std::string> parts;
      std::string part;
      for (char c : text)
        if (c == '\0') {
          parts.push_back(part);
          part.clear();
        } else {
          part += c;
        }
      return parts;
    };
    const std::map<char, std::string> kinds{{'A', "added"}, {'D', "deleted"}, {'M', "modified"}, {'R', "renamed"}};
    std::map<std::string, std::string> kind_of;
    const auto statuses = nul_split(git_out(tree, {"diff", "--name-status", "-z", "--find-renames", base}));
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      const char letter = statuses[i][0];
      if (letter == 'R') i += 1;
      kind_of[statuses[++i]] = kinds.at(letter);
    }
    njson expected = njson::array();
    const auto counts = nul_split(git_out(tree, {"diff", "--numstat", "-z", "--find-renames", base}));
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const auto tab = counts[i].find('\t'), tab2 = counts[i].find('\t', tab + 1);
      const std::string added = counts[i].substr(0, tab), removed = counts[i].substr(tab + 1, tab2 - tab - 1);
      std::string path = counts[i].substr(tab2 + 1);
      if (path.empty()) path = counts[i += 2];
      const bool binary = added == "-";
      expected.push_back(
          {path, kind_of.at(path), binary ? 0 : std::stoi(added), binary ? 0 : std::stoi(removed), binary});
    }
    for (const auto& path : nul_split(git_out(tree, {"ls-files", "--others", "--exclude-standard", "-z"}))) {
      const std::string text = road_read(tree / path);
      expected.push_back({path, "added", std::count(text.begin(), text.end(), '\n'), 0, false});
    }
    njson shown = njson::array();
    for (const njson& file : repo["files"])
      shown.push_back(
          {file["displayPath"], file["changeType"], file["additions"], file["deletions"], file["isBinary"]});
    std::sort(expected.begin(), expected.end());
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(expected.size(), 5u) << expected.dump();
    EXPECT_EQ(shown, expected);
  }

  // The user marks the first task done; its cleanup, made due, removes its worktree and git's record of it.
  ok("bulk_update_tasks", {{"input", {{"taskIds", {tasks[0]}}, {"input", {{"status", "completed"}}}}}});
  ASSERT_TRUE(wait_until(
      [&] {
        const auto row = rows("SELECT status FROM tasks WHERE id = '" + tasks[0] + "'");
        return !row.empty() && row[0]["status"] == "completed";
      },
      10s))
      << njson(rows("SELECT status, current_lane_id FROM tasks WHERE id = '" + tasks[0] + "'")).dump();
  execute("UPDATE tasks SET worktree_cleanup_due_at = '2000-01-01T00:00:00+00:00' WHERE id = '" + tasks[0] + "'");
  njson cleanup;
  ASSERT_TRUE(wait_until(
      [&] {
        ok("run_dispatcher_tick", njson::object());
        const auto row =
            rows("SELECT worktree_cleanup_completed_at, worktree_cleanup_last_error FROM tasks WHERE id = '" +
                 tasks[0] + "'");
        cleanup = row.empty() ? njson() : row[0];
        return !row.empty() && row[0]["worktree_cleanup_completed_at"].is_string();
      },
      30s))
      << cleanup.dump();
  EXPECT_TRUE(cleanup["worktree_cleanup_last_error"].is_null()) << cleanup.dump();
  EXPECT_FALSE(fs::exists(worktrees[0])) << worktrees[0];
  EXPECT_FALSE(fs::exists(worktrees[0].parent_path().parent_path()));
  const std::string after = git_out(clone, {"worktree", "list", "--porcelain"});
  EXPECT_EQ(after.find(worktrees[0].string() + "\n"), std::string::npos) << after;
  for (std::size_t i = 1; i < worktrees.size(); ++i) {
    EXPECT_NE(after.find("worktree " + worktrees[i].string() + "\n"), std::string::npos) << after;
    EXPECT_TRUE(fs::exists(worktrees[i] / ".git")) << worktrees[i];
  }
}

// Tasks moved into the agent's lane while its Pi is still ending the turn of the task before: each task's work runs
// in a Pi whose working directory is that task's worktree, so a file written by a relative path lands there alone.
TEST_F(MainRoadWorktreesTest, EachTaskMovedIntoTheLaneIsWorkedInItsOwnWorktree) {
  const RoadProject project = make_project("Own trees", "OT");
  const RoadFlow flow = make_agent_flow();
  ASSERT_FALSE(flow.review_lane.empty());

  // Three moved within a second of each other, then three more each as soon as the one before reached Review. The
  // turn that completes a lane ends slowly, so the next task always meets a Pi that is still busy.
  constexpr int count = 6;
  std::vector<std::string> tasks;
  std::vector<FakeModelServer::Step> steps;
  for (int n = 1; n <= count; ++n) {
    const std::string marker = "Own-tree-" + std::to_string(n);
    tasks.push_back(make_task(project, marker + " build a part", flow.workflow_id, flow.review_lane));
    ASSERT_FALSE(tasks.back().empty());
    steps.push_back({"bash", njson{{"command", "sleep 0.3; printf '" + marker + "' > " + marker + ".md"}}.dump(), ""});
    steps.push_back({"complete_lane_as_success",
                     njson{{"task_id", tasks.back()}, {"taskId", tasks.back()}, {"summary", "Planted"}}.dump(), ""});
    steps.push_back({"", "{}", "Lane finished.", 0, 1500});
  }
  model_.script("Own-tree-1", steps);

  auto move_in = [&](int n) { ok("reassign_task_to_lane", {{"taskId", tasks[n]}, {"laneId", flow.build_lane}}); };
  auto wait_for_review = [&](int n) {
    njson seen;
    EXPECT_TRUE(wait_until(
        [&] {
          seen = ok("get_task", {{"taskId", tasks[n]}});
          return seen.value("currentLaneId", "") == flow.review_lane &&
                 !rows("SELECT id FROM task_lane_assignments WHERE task_id = '" + tasks[n] +
                       "' AND status = 'completed'")
                      .empty();
        },
        120s))
        << "task " << n + 1 << ": " << seen.dump().substr(0, 1500) << "\n"
        << tool_results();
  };
  for (int n = 0; n < 3; ++n) move_in(n);
  for (int n = 0; n < 3; ++n) wait_for_review(n);
  for (int n = 3; n < count; ++n) {
    move_in(n);
    wait_for_review(n);
  }

  std::vector<fs::path> worktrees;
  for (int n = 0; n < count; ++n) {
    const auto row = rows("SELECT runtime_cwd FROM task_lane_assignments WHERE task_id = '" + tasks[n] +
                          "' AND status = 'completed'");
    ASSERT_EQ(row.size(), 1u) << "task " << n + 1;
    worktrees.emplace_back(row[0]["runtime_cwd"].get<std::string>());
  }
  for (int n = 0; n < count; ++n) {
    for (int m = 0; m < count; ++m) {
      const fs::path file = worktrees[m] / ("Own-tree-" + std::to_string(n + 1) + ".md");
      EXPECT_EQ(fs::exists(file), n == m) << file;
    }
  }
  // Nor in the agent's own directory.
  const std::string own_dir = agent_runtime_cwd(flow.agent_id);
  for (int n = 0; n < count; ++n)
    EXPECT_FALSE(fs::exists(fs::path(own_dir) / ("Own-tree-" + std::to_string(n + 1) + ".md"))) << own_dir;
}

// The review's file panel reads every file the pull-request view lists, where the view reviews it: while the lane
// works in the task's worktree and once the task waits in the user's Review. A new, an edited, a renamed and a binary
// file, each tracked as a file reference of the task.
TEST_F(MainRoadWorktreesTest, TheFilePanelReadsEachFileOfTheReviewInTheTasksWorktree) {
  road_write(repo_ / "notes.md", "first\n");
  road_write(repo_ / "guide-old.md", "guide\n");
  ASSERT_EQ(road_git(repo_, "add notes.md guide-old.md"), 0);
  ASSERT_EQ(road_git(repo_, "-c user.name=Road -c user.email=road@example.invalid commit -q -m more"), 0);
  const RoadProject project = make_project("Panel", "FP");
  const RoadFlow flow = make_agent_flow();
  ASSERT_FALSE(flow.review_lane.empty());
  const std::string task = make_task(project, "Panel-mark build the files", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  // The lane's work waits for the test's go-ahead, a file the test makes once it has read the files mid-lane.
  const fs::path go = base_ / "home" / "go-ahead";
  const std::string work =
      "printf 'fresh\\n' > added.txt && printf '\\377\\376bin' > logo.bin && "
      "printf 'edited\\n' >> notes.md && git mv guide-old.md guide.md && "
      "until [ -e '" +
      go.string() + "' ]; do sleep 0.1; done";
  model_.script("Panel-mark",
                {{"bash", njson{{"command", work}}.dump(), ""},
                 {"complete_lane_as_success", njson{{"taskId", task}, {"summary", "Files made"}}.dump(), ""},
                 {"", "{}", "Lane finished."}});
  ok("dispatch_task_lane", {{"taskId", task}});
  const njson assignment = wait_for_assignment(task);
  ASSERT_TRUE(assignment["runtime_cwd"].is_string()) << assignment.dump();
  const fs::path tree = assignment["runtime_cwd"].get<std::string>();
  ASSERT_TRUE(wait_until([&] { return fs::exists(tree / "guide.md"); }, 120s)) << tool_results();

  const std::map<std::string, std::string> on_disk{
      {"added.txt", "fresh\n"}, {"notes.md", "first\nedited\n"}, {"guide.md", "guide\n"}};
  // What the panel shows of each file the view lists: the task's references (as the task page has them), the file's
  // text through the file viewer, and the repository's worktree.
  const auto panel_reads_the_review = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const njson view = ok("get_task_pull_request", {{"taskId", task}});
    ASSERT_EQ(view["repositories"].size(), 1u) << view.dump();
    EXPECT_EQ(view["repositories"][0]["reviewRootPath"], tree.string());
    std::set<std::string> listed;
    for (const njson& file : view["repositories"][0]["files"]) listed.insert(file.value("newPath", ""));
    EXPECT_EQ(listed, (std::set<std::string>{"added.txt", "guide.md", "logo.bin", "notes.md"})) << view.dump();
    const njson known = ok("list_task_file_references", {{"taskId", task}});
    for (const auto& path : listed) {
      const bool tracked =
          std::any_of(known.begin(), known.end(), [&](const njson& r) { return r["relativePath"] == path; });
      if (!tracked)
        ok("add_task_file_reference",
           {{"taskId", task}, {"input", {{"repositoryId", project.repository_id}, {"relativePath", path}}}});
    }
    const njson detail = ok("get_task", {{"taskId", task}});
    ASSERT_EQ(detail["taskRepositories"].size(), 1u) << detail.dump().substr(0, 2000);
    EXPECT_EQ(detail["taskRepositories"][0]["taskWorktreePath"], tree.string());
    EXPECT_EQ(ok("list_task_repositories", {{"taskId", task}})[0]["taskWorktreePath"], tree.string());
    EXPECT_EQ(ok("list_task_file_references", {{"taskId", task}}), detail["fileReferences"]);
    ASSERT_EQ(detail["fileReferences"].size(), listed.size()) << detail["fileReferences"].dump();
    for (const njson& reference : detail["fileReferences"]) {
      const std::string path = reference["relativePath"];
      EXPECT_EQ(reference["exists"], true) << reference.dump();
      EXPECT_EQ(reference["absolutePath"], (tree / path).string());
      const njson read = door_.invoke("get_task_file_content", {{"path", reference["absolutePath"]}});
      if (path == "logo.bin")
        EXPECT_EQ(read.value("error", ""), "Unable to read file: it is a binary file of 5 bytes, not UTF-8 text")
            << read.dump();
      else
        EXPECT_EQ(read.value("result", njson()), njson(on_disk.at(path))) << path << ": " << read.dump();
    }
  };
  panel_reads_the_review("during the lane");
  // The rename's old name is the clone's file, not the task's: the task no longer has it.
  const njson old_name =
      ok("add_task_file_reference",
         {{"taskId", task}, {"input", {{"repositoryId", project.repository_id}, {"relativePath", "guide-old.md"}}}});
  EXPECT_EQ(old_name["exists"], false) << old_name.dump();
  EXPECT_EQ(old_name["absolutePath"], (tree / "guide-old.md").string());
  ok("remove_task_file_reference", {{"referenceId", old_name["id"]}});
  // The review's row of the rename names its old name and carries git's own header of it.
  const njson view = ok("get_task_pull_request", {{"taskId", task}});
  for (const njson& file : view["repositories"][0]["files"]) {
    if (file["displayPath"] != "guide.md") continue;
    EXPECT_EQ(file["changeType"], "renamed");
    EXPECT_EQ(file["oldPath"], "guide-old.md");
    EXPECT_NE(file.value("patch", "").find("similarity index 100%\nrename from guide-old.md\nrename to guide.md"),
              std::string::npos)
        << file.dump();
  }
  EXPECT_EQ(rows("SELECT status FROM task_lane_assignments WHERE task_id = '" + task + "'")[0]["status"], "active");

  road_write(go, "");
  ASSERT_TRUE(reaches_lane(task, flow.review_lane));
  panel_reads_the_review("in Review");
}

// A task sent back from the user's review while the agent works another task waits queued in the agent's lane; its
// place is still its worktree, which its details, its file references and its review read, not the shared clone. A
// reference added twice is one reference, added once.
TEST_F(MainRoadWorktreesTest, ATaskSentBackBehindAnotherKeepsItsWorktreeInView) {
  const RoadProject project = make_project("Back", "SB");
  const RoadFlow flow = make_agent_flow("fake-1", "", njson::object(), "fake", njson::object(), true);
  const std::string task = make_task(project, "Back-mark-one paves", flow.workflow_id, flow.build_lane);
  const std::string other = make_task(project, "Back-mark-two works meanwhile", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  ASSERT_FALSE(other.empty());
  // One conversation, the agent's session, works both tasks: the task's lane, the other's (held open until the test
  // lets it go), and the task's again.
  const fs::path go = base_ / "home" / "back-go";
  auto steps = lane_work_steps(task, "BACK.md");
  steps.push_back({"bash", njson{{"command", "until [ -e '" + go.string() + "' ]; do sleep 0.1; done"}}.dump(), ""});
  steps.push_back({"complete_lane_as_success", njson{{"taskId", other}, {"summary", "Other done"}}.dump(), ""});
  steps.push_back({"", "{}", "Other lane finished."});
  steps.push_back({"complete_lane_as_success", njson{{"taskId", task}, {"summary", "Again done"}}.dump(), ""});
  model_.script("Back-mark-one", steps);
  const fs::path tree = work_lane(flow, task);
  ASSERT_TRUE(fs::exists(tree / "BACK.md"));
  const njson input = {{"repositoryId", project.repository_id}, {"relativePath", "BACK.md"}};
  const njson added = ok("add_task_file_reference", {{"taskId", task}, {"input", input}});
  EXPECT_EQ(ok("add_task_file_reference", {{"taskId", task}, {"input", input}})["id"], added["id"]);
  EXPECT_EQ(
      rows("SELECT id FROM domain_events WHERE topic = 'task.file_reference_added' AND entity_id = '" + task + "'")
          .size(),
      1u);

  // The other task holds the agent until the test lets it go.
  ok("dispatch_task_lane", {{"taskId", other}});
  ASSERT_TRUE(wait_for_assignment(other).is_object());

  // Sent back: the task goes to the agent's lane again and waits there behind the other task.
  ok("complete_lane_as_failure",
     {{"taskId", task}, {"summary", "Back-summary: again"}, {"actuallyFailed", true}, {"notes", "Back-notes: redo"}});
  (void)door_.invoke("dispatch_task_lane", {{"taskId", task}});
  ASSERT_TRUE(wait_until(
      [&] {
        return !rows("SELECT id FROM task_lane_assignments WHERE task_id = '" + task + "' AND status = 'queued'")
                    .empty();
      },
      30s))
      << njson(rows("SELECT id, task_id, status FROM task_lane_assignments")).dump();
  const njson detail = ok("get_task", {{"taskId", task}});
  ASSERT_EQ(detail["taskRepositories"].size(), 1u) << detail.dump().substr(0, 2000);
  EXPECT_EQ(detail["taskRepositories"][0]["taskWorktreePath"], tree.string());
  ASSERT_EQ(detail["fileReferences"].size(), 1u) << detail["fileReferences"].dump();
  EXPECT_EQ(detail["fileReferences"][0]["exists"], true) << detail["fileReferences"].dump();
  EXPECT_EQ(detail["fileReferences"][0]["absolutePath"], (tree / "BACK.md").string());
  EXPECT_EQ(ok("get_task_pull_request", {{"taskId", task}})["repositories"][0]["reviewRootPath"], tree.string());

  road_write(go, "");
  EXPECT_TRUE(reaches_lane(other, flow.review_lane, 30s));
  EXPECT_TRUE(reaches_lane(task, flow.review_lane, 30s));
}

// After the agent's worktree lane failed, mail about that task wakes the agent: the work runs where the agent worked
// the task, so a file it writes by a relative path lands in the worktree, not in the shared clone. Mail about no task
// runs in the agent's own folder, and its prompt says so, since the session was last told it works in the worktree.
TEST_F(MainRoadWorktreesTest, MailAboutATaskAfterItsFailedLaneRunsInTheTasksWorktree) {
  const RoadProject project = make_project("Mail trees", "MT");
  const RoadFlow flow = make_agent_flow();
  const auto clone_row = rows("SELECT local_path FROM repositories WHERE id = '" + project.repository_id + "'");
  ASSERT_EQ(clone_row.size(), 1u);
  const fs::path clone = clone_row[0]["local_path"].get<std::string>();
  const std::string task = make_task(project, "Mail-tree-mark fail then answer", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  model_.script(
      "Mail-tree-mark",
      {{"complete_lane_as_failure",
        njson{{"task_id", task}, {"taskId", task}, {"summary", "Could not"}, {"actuallyFailed", true}}.dump(), ""},
       {"", "{}", "Lane failed."},
       {"write", njson{{"path", "MAIL-ANSWER.md"}, {"content", "answered\n"}}.dump(), ""},
       {"", "{}", "Answered the mail."},
       {"", "{}", "Noted."}});
  ok("dispatch_task_lane", {{"taskId", task}});
  const njson assignment = wait_for_assignment(task);
  ASSERT_TRUE(assignment["runtime_cwd"].is_string()) << assignment.dump();
  const fs::path worktree = assignment["runtime_cwd"].get<std::string>();
  const auto lane_failed_and_agent_free = [&] {
    const auto lane =
        rows("SELECT status FROM task_lane_assignments WHERE id = '" + assignment["id"].get<std::string>() + "'");
    const auto state = rows("SELECT status, current_queue_entry_id FROM agent_runtime_states WHERE agent_id = '" +
                            flow.agent_id + "'");
    return !lane.empty() && lane[0]["status"] == "failed" && !state.empty() &&
           state[0]["current_queue_entry_id"].is_null();
  };
  ASSERT_TRUE(wait_until(lane_failed_and_agent_free, 60s))
      << njson(rows("SELECT * FROM task_lane_assignments")).dump() << "\n"
      << tool_results();

  const auto send_mail = [&](const std::optional<std::string>& about, const std::string& body) {
    njson input = {{"projectId", project.project_id},
                   {"recipientType", "agent"},
                   {"recipientId", flow.agent_id},
                   {"senderLabel", "Planner"},
                   {"body", body}};
    if (about) input["taskId"] = *about;
    ok("send_mailbox_message", {{"input", input}});
  };
  send_mail(task, "Mail-tree: write the answer down");
  ASSERT_TRUE(
      wait_until([&] { return fs::exists(worktree / "MAIL-ANSWER.md") || fs::exists(clone / "MAIL-ANSWER.md"); }, 60s))
      << tool_results();
  EXPECT_EQ(road_read(worktree / "MAIL-ANSWER.md"), "answered\n");
  EXPECT_FALSE(fs::exists(clone / "MAIL-ANSWER.md"));

  ASSERT_TRUE(wait_until(
      [&] {
        const auto state =
            rows("SELECT current_queue_entry_id FROM agent_runtime_states WHERE agent_id = '" + flow.agent_id + "'");
        return !state.empty() && state[0]["current_queue_entry_id"].is_null();
      },
      30s));
  send_mail(std::nullopt, "Mail-tree: a word about nothing in particular");
  // The request's JSON writes each line break as \n.
  EXPECT_TRUE(wait_until(
      [&] { return model_saw("Runtime cwd: " + clone.string() + "\\n\\nUnread mail from Planner. Call"); }, 60s))
      << tool_results();
}

// A task of two repositories in a worktree lane works in the task's workspace, which holds both worktrees: the
// confined lane commits in each (wherever it was started, it finds the workspace), and each commit is in its own
// worktree.
class TwoRepositoryLaneTest : public MainRoadWorktreesTest {
 protected:
  void walk() {
    const fs::path lib = base_ / "lib";
    road_write(lib / "LIB.md", "# Lib\n");
    ASSERT_EQ(road_git(lib, "init -q -b main"), 0);
    ASSERT_EQ(road_git(lib, "add LIB.md"), 0);
    ASSERT_EQ(road_git(lib, "-c user.name=Road -c user.email=road@example.invalid commit -q -m start"), 0);
    // The application runs as the user who owns its repositories.
    if (!door_.launcher.empty())
      ASSERT_EQ(
          std::system(
              ("chown -R " + std::string(ordinary_user) + ":" + ordinary_user + " '" + lib.string() + "'").c_str()),
          0);
    const RoadProject project = make_project("Two repositories", "TR");
    const std::string lib_id =
        ok("create_repository",
           {{"projectId", project.project_id},
            {"input", {{"name", "lib"}, {"repositoryPath", lib.string()}, {"defaultBranch", "main"}}}})
            .value("id", "");
    ASSERT_FALSE(lib_id.empty());
    const RoadFlow flow = make_agent_flow();
    const std::string task = ok("create_task", {{"projectId", project.project_id},
                                                {"input",
                                                 {{"title", "Two-repos change both"},
                                                  {"type", "task"},
                                                  {"status", "ready"},
                                                  {"priority", "P2"},
                                                  {"assigneeType", "unassigned"},
                                                  {"workflowId", flow.workflow_id},
                                                  {"currentLaneId", flow.build_lane},
                                                  {"repositoryIds", {project.repository_id, lib_id}}}}})
                                 .value("id", "");
    ASSERT_FALSE(task.empty());
    const std::string commit = "git -c user.name=Lane -c user.email=lane@example.invalid commit -qm \"lane $r\"";
    model_.script("Two-repos",
                  {{"bash",
                    njson{{"command",
                           "w=$PWD; [ -d repos ] || w=$(cd ../.. && pwd)\n"
                           "for r in app lib; do (cd \"$w/repos/$r\" && echo $r > LANE.md && git add LANE.md && " +
                               commit + " && echo COMMITTED-IN-$r); done 2>&1; echo TWO-DONE"}}
                        .dump(),
                    ""},
                   {"complete_lane_as_success", njson{{"taskId", task}, {"summary", "Both changed"}}.dump(), ""},
                   {"", "{}", "Lane finished."}});
    ok("dispatch_task_lane", {{"taskId", task}});
    const njson assignment = wait_for_assignment(task);
    ASSERT_TRUE(reaches_lane(task, flow.review_lane));

    const fs::path workspace = assignment["runtime_cwd"].get<std::string>();
    EXPECT_EQ(workspace.parent_path().filename(), "tasks") << workspace;
    EXPECT_TRUE(model_saw("Runtime cwd: " + workspace.string() + "\\n")) << workspace;
    EXPECT_TRUE(model_saw("COMMITTED-IN-app")) << tool_results();
    EXPECT_TRUE(model_saw("COMMITTED-IN-lib")) << tool_results();
    EXPECT_FALSE(model_saw("ermission denied")) << tool_results();
    for (const std::string name : {"app", "lib"}) {
      const fs::path tree = workspace / "repos" / name;
      EXPECT_EQ(road_read(tree / "LANE.md"), name + "\n");
      // Read as the test's user, who may not own the worktree.
      EXPECT_EQ(git_out(tree, {"-c", "safe.directory=*", "log", "-1", "--format=%s"}), "lane " + name + "\n");
    }
  }
};

TEST_F(TwoRepositoryLaneTest, ATaskOfTwoRepositoriesIsWorkedInItsWorkspaceWithACommitInEach) {
  walk();
}

class UnprivilegedTwoRepositoryLaneTest : public TwoRepositoryLaneTest {
 protected:
  UnprivilegedTwoRepositoryLaneTest() { launch_as_ordinary_user(); }
};

TEST_F(UnprivilegedTwoRepositoryLaneTest, ATaskOfTwoRepositoriesIsWorkedInItsWorkspaceWithACommitInEach) {
  walk();
}

}  // namespace
