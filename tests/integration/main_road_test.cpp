// The main road of the real binary: a task lane dispatched through the desktop door is worked by the real packaged
// Pi against the scripted fake model, which calls Tessellar's tools through the agent's extension and Pi's own
// tools in the task's workspace, until the lane is completed and the task stands in its next lane. What a user
// would see is checked on the way: the assignment and lane run, the Pi process in the task's worktree, the window's
// events, the comment, the file, the domain events, the idle agent, and no process left once the session idles out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/tree_text.hpp"
#include "main_road_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;
using tessellar::testing::FakeModelServer;

class MainRoadTest : public MainRoadFixture {};

TEST_F(MainRoadTest, AnAgentWorksItsLaneThroughTheBridgeAndTheTaskMovesOn) {
  const RoadProject project = make_project("Road", "RD");
  // Pi's own default (settings.json) is fake-1: the lane's Pi works with the agent's model only if it was given.
  const RoadFlow flow = make_agent_flow("fake-think", "high");
  ASSERT_FALSE(flow.review_lane.empty());
  const std::string& build_lane = flow.build_lane;
  const std::string& review_lane = flow.review_lane;
  const std::string& agent_id = flow.agent_id;
  const std::string task = make_task(project, "Road-mark-one pave the road", flow.workflow_id, build_lane);
  ASSERT_FALSE(task.empty());
  script_lane_work("Road-mark-one", task);

  ok("dispatch_task_lane", {{"taskId", task}});

  // The assignment, its session and the Pi process in the task's worktree.
  const njson first = wait_for_assignment(task);
  ASSERT_TRUE(first["runtime_cwd"].is_string()) << first.dump();
  const std::vector<njson> assignment{first};
  EXPECT_EQ(assignment[0]["lane_id"], build_lane);
  EXPECT_EQ(assignment[0]["worker_type"], "agent");
  const fs::path workspace = assignment[0]["runtime_cwd"].get<std::string>();
  EXPECT_NE(workspace, repo_);
  EXPECT_TRUE(fs::is_regular_file(workspace / ".git")) << workspace;  // a worktree has a .git file, a clone a folder
  // The prompt and the task's repositories name that same worktree.
  EXPECT_NE(first["prompt"].get<std::string>().find("available in this session at " + workspace.string()),
            std::string::npos)
      << first["prompt"];
  const njson task_repositories = ok("list_task_repositories", {{"taskId", task}});
  ASSERT_EQ(task_repositories.size(), 1u) << task_repositories.dump();
  EXPECT_EQ(task_repositories[0].value("taskWorktreePath", ""), workspace.string());
  std::vector<int> pi_processes;
  EXPECT_TRUE(wait_until(
      [&] {
        pi_processes = road_processes_in(workspace);
        return !pi_processes.empty();
      },
      30s))
      << "no process runs in " << workspace;

  // The task reaches its next lane.
  njson seen;
  ASSERT_TRUE(wait_until(
      [&] {
        seen = ok("get_task", {{"taskId", task}});
        return seen.value("currentLaneId", "") == review_lane;
      },
      120s))
      << seen.dump().substr(0, 3000) << "\nlast request: "
      << model_.requests().back().substr(model_.requests().back().size() > 6000 ? model_.requests().back().size() - 6000
                                                                                : 0);

  // The model's calls went through: it saw the task, the comment stands, the file is in the worktree.
  const auto requests = model_.requests();
  ASSERT_GE(requests.size(), 4u);
  for (const auto& request : requests)
    EXPECT_EQ(tessellar::json::parse_tree_or_discarded(request).value("model", ""), "fake-think");
  EXPECT_NE(requests[1].find("Road-mark-one"), std::string::npos);
  const njson comments = ok("list_task_comments", {{"taskId", task}});
  bool commented = false;
  for (const auto& c : comments) commented = commented || c.value("message", "") == "Road comment: on it";
  EXPECT_TRUE(commented) << comments.dump() << "\n" << tool_results();
  EXPECT_EQ(road_read(workspace / "ROAD.md"), "paved by the road\n");
  EXPECT_FALSE(fs::exists(repo_ / "ROAD.md"));
  const auto clone = rows("SELECT local_path FROM repositories WHERE id = '" + project.repository_id + "'");
  ASSERT_EQ(clone.size(), 1u);
  EXPECT_FALSE(fs::exists(fs::path(clone[0]["local_path"].get<std::string>()) / "ROAD.md"));

  // The lane run holds the summary; the dispatch and the transition are domain events of the task.
  const auto runs = rows("SELECT * FROM task_lane_runs WHERE task_id = '" + task + "'");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0]["lane_id"], build_lane);
  EXPECT_EQ(runs[0]["result"], "success");
  EXPECT_EQ(runs[0]["summary"], "Road summary: paved");
  const std::vector<std::string> topics = wait_for_task_topic(task, "task.transition_success");
  EXPECT_NE(std::find(topics.begin(), topics.end(), "task.dispatched"), topics.end()) << njson(topics).dump();
  EXPECT_NE(std::find(topics.begin(), topics.end(), "task.transition_success"), topics.end()) << njson(topics).dump();

  // The window heard of the task's changes and of the session's stream.
  EXPECT_TRUE(wait_until(
      [&] {
        bool task_change = false, stream = false;
        for (const auto& frame : frames()) {
          const std::string name = frame.value("event", "");
          task_change = task_change || (name == "tessellar:task-change" && frame.contains("detail") &&
                                        frame["detail"].value("reason", "") == "task.transition.success");
          stream = stream || (name.find("session") != std::string::npos || name.find("stream") != std::string::npos);
        }
        return task_change && stream;
      },
      10s))
      << njson(frames()).dump().substr(0, 4000);

  // The transcript holds the conversation.
  const auto session_rows =
      rows("SELECT * FROM sessions WHERE id = '" + assignment[0]["session_id"].get<std::string>() + "'");
  ASSERT_FALSE(session_rows.empty());
  ASSERT_TRUE(session_rows[0]["transcript_path"].is_string()) << session_rows[0].dump();
  // The lane may move on before Pi has written the model's last words.
  std::string transcript;
  EXPECT_TRUE(wait_until(
      [&] {
        transcript = road_read(session_rows[0]["transcript_path"].get<std::string>());
        return transcript.find("Lane finished.") != std::string::npos;
      },
      20s))
      << transcript.substr(transcript.size() > 4000 ? transcript.size() - 4000 : 0);
  EXPECT_NE(transcript.find("comment_on_task"), std::string::npos) << transcript.substr(0, 4000);
  // The agent's thinking level was given to the session, and the model Pi took is on record.
  EXPECT_NE(transcript.find("\"thinkingLevel\":\"high\""), std::string::npos) << transcript.substr(0, 4000);
  const auto snapshots = rows("SELECT model_id, source FROM session_model_snapshots WHERE session_id = '" +
                              assignment[0]["session_id"].get<std::string>() + "'");
  EXPECT_FALSE(snapshots.empty());
  for (const auto& snapshot : snapshots) EXPECT_EQ(snapshot["model_id"], "fake-think") << snapshot.dump();
  // Read back, the transcript holds each of its entries once, the opening note of the session among them.
  const njson record = ok("get_session_record", {{"sessionId", assignment[0]["session_id"]}});
  std::vector<std::string> ids;
  int ready_notes = 0;
  for (const auto& event : record.value("events", njson::array())) {
    ids.push_back(event.value("id", ""));
    ready_notes += event.value("message", "") == "Real pi session ready. Send a message to begin.";
  }
  std::sort(ids.begin(), ids.end());
  const auto twice = std::adjacent_find(ids.begin(), ids.end());
  EXPECT_TRUE(twice == ids.end()) << "entry " << (twice == ids.end() ? "" : *twice) << " read twice";
  EXPECT_EQ(ready_notes, 1) << record.dump().substr(0, 4000);
  // Pi reopened the transcript in the worktree it was started in.
  EXPECT_NE(transcript.substr(0, transcript.find('\n')).find("\"cwd\":\"" + workspace.string() + "\""),
            std::string::npos)
      << transcript.substr(0, 400);

  // The agent is idle again, and no Pi process is left once its session idles out.
  EXPECT_TRUE(wait_until(
      [&] {
        const auto state = rows("SELECT status FROM agent_runtime_states WHERE agent_id = '" + agent_id + "'");
        return !state.empty() && state[0]["status"] == "idle";
      },
      30s))
      << njson(rows("SELECT * FROM agent_runtime_states")).dump();
  EXPECT_TRUE(wait_until([&] { return road_processes_in(workspace).empty(); }, 30s));
}

// A worker that splits its own task goes on: the subtask is made, the bridge still answers the worker's next calls,
// and its completion closes the lane; the parent, blocked by its open subtask, waits in its lane for it.
TEST_F(MainRoadTest, AWorkerThatMakesASubtaskOfItsOwnTaskGoesOnAndClosesItsLane) {
  const RoadProject project = make_project("Road", "RS");
  const RoadFlow flow = make_agent_flow(
      "fake-1", "", {{"directPermissions", {"tasks.read", "tasks.comment", "tasks.create", "tasks.transition"}}});
  ASSERT_FALSE(flow.review_lane.empty());
  const std::string task = make_task(project, "Road-mark-split split the road", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  const njson subtask_input = {{"title", "Road half"},
                               {"type", "task"},
                               {"status", "ready"},
                               {"priority", "P2"},
                               {"assigneeType", "unassigned"},
                               {"workflowId", flow.workflow_id},
                               {"currentLaneId", flow.review_lane}};
  model_.script("Road-mark-split",
                {{"create_subtask", njson{{"parentTaskId", task}, {"input", subtask_input}}.dump(), ""},
                 {"comment_on_task",
                  njson{{"taskId", task}, {"author", "worker"}, {"message", "Road comment: split in two"}}.dump(), ""},
                 {"complete_lane_as_success", njson{{"taskId", task}, {"summary", "Road: split"}}.dump(), ""},
                 {"", "{}", "Split."}});

  ok("dispatch_task_lane", {{"taskId", task}});
  const njson assignment = wait_for_assignment(task);
  ASSERT_TRUE(assignment["id"].is_string()) << assignment.dump();
  std::vector<njson> closed;
  ASSERT_TRUE(wait_until(
      [&] {
        closed = rows("SELECT status FROM task_lane_assignments WHERE id = '" + assignment["id"].get<std::string>() +
                      "' AND status NOT IN ('queued', 'active')");
        return !closed.empty();
      },
      120s))
      << tool_results();
  EXPECT_EQ(closed[0]["status"], "completed") << tool_results();
  EXPECT_EQ(tool_results().find("no live runtime"), std::string::npos) << tool_results();

  const njson parent = ok("get_task", {{"taskId", task}});
  ASSERT_EQ(parent["children"].size(), 1u) << parent.dump().substr(0, 2000);
  EXPECT_EQ(parent["children"][0].value("title", ""), "Road half");
  EXPECT_EQ(parent.value("status", ""), "blocked");
  EXPECT_EQ(parent["currentLaneId"], flow.build_lane);
  bool commented = false;
  for (const auto& c : ok("list_task_comments", {{"taskId", task}}))
    commented = commented || c.value("message", "") == "Road comment: split in two";
  EXPECT_TRUE(commented) << tool_results();
  const auto runs = rows("SELECT result, summary FROM task_lane_runs WHERE task_id = '" + task + "'");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["summary"], "Road: split");
}

// The reviewer's words reach the worker both ways a task is sent back for work: "Needs work" on a lane held for the
// user's approval (the lane goes on in its session), and the user's own review completed as a failure (the task goes
// back to the agent's lane). Each time the words are in the agent's next prompt and a comment on the task.
TEST_F(MainRoadTest, ASendBacksWordsReachTheWorkersNextPromptAndTheTask) {
  const RoadProject project = make_project("Road", "SB");
  const RoadFlow flow = make_agent_flow("fake-1", "", {{"name", "Send Back Builder"}}, "fake",
                                        {{"requireUserApprovalOnSuccess", true}}, true);
  const std::string task = make_task(project, "Send-back-mark pave it", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  // The agent completes each time it is asked to work, without reading comments: the held lane's continuation and
  // the next lane's prompt carry the reviewer's words, so its session has read them.
  const auto complete = [&](const std::string& summary) -> FakeModelServer::Step {
    return {"complete_lane_as_success", njson{{"taskId", task}, {"summary", summary}}.dump(), ""};
  };
  model_.script("Send-back-mark", {complete("First pass"),
                                   {"", "{}", "First pass done."},
                                   complete("Second pass"),
                                   {"", "{}", "Second pass done."},
                                   complete("Third pass"),
                                   {"", "{}", "Third pass done."}});
  const auto wait_for_approval = [&](const std::string& summary) {
    ASSERT_TRUE(wait_until(
        [&] {
          return !rows("SELECT id FROM task_lane_assignments WHERE task_id = '" + task +
                       "' AND status = 'awaiting_user_approval' AND completion_summary = '" + summary + "'")
                      .empty();
        },
        120s))
        << tool_results();
  };
  const auto reviewer_comment = [&](const std::string& words) {
    for (const njson& c : ok("list_task_comments", {{"taskId", task}}))
      if (c.value("message", "").find(words) != std::string::npos) return c;
    return njson();
  };

  ok("dispatch_task_lane", {{"taskId", task}});
  wait_for_approval("First pass");

  // Needs work on the held lane: the notes go into the lane's session and onto the task.
  const std::string held_notes = "Held-notes: the kerb is crooked";
  ok("mark_task_needs_work", {{"taskId", task}, {"notes", held_notes}});
  wait_for_approval("Second pass");
  EXPECT_TRUE(model_saw(held_notes)) << tool_results();
  const njson first = reviewer_comment(held_notes);
  ASSERT_TRUE(first.is_object()) << ok("list_task_comments", {{"taskId", task}}).dump();
  EXPECT_EQ(first["originType"], "user");
  EXPECT_EQ(first["message"], "Needs work (sent back from Build):\n\n" + held_notes);

  // Approved into the user's Review, then sent back from it: the summary and the notes reach the agent's new lane.
  ok("approve_task_review", {{"taskId", task}});
  ASSERT_TRUE(wait_until(
      [&] {
        return ok("get_task", {{"taskId", task}}).value("currentLaneId", "") == flow.review_lane;
      },
      30s));
  const std::string summary = "Review-summary: not yet", notes = "Review-notes: widen the pavement";
  ok("complete_lane_as_failure", {{"taskId", task}, {"summary", summary}, {"actuallyFailed", true}, {"notes", notes}});
  EXPECT_EQ(ok("get_task", {{"taskId", task}}).value("currentLaneId", ""), flow.build_lane);
  const njson second = reviewer_comment(notes);
  ASSERT_TRUE(second.is_object()) << ok("list_task_comments", {{"taskId", task}}).dump();
  EXPECT_EQ(second["message"], "Needs work (sent back from Review):\n\n" + summary + "\n\n" + notes);
  ok("dispatch_task_lane", {{"taskId", task}});
  wait_for_approval("Third pass");
  const auto requests = model_.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const std::string& body) {
    return body.find(summary) != std::string::npos && body.find(notes) != std::string::npos;
  })) << tool_results();
}

}  // namespace

namespace {

// What the agents' list and an agent's page say of an agent while its lanes run, set beside the board: the agent
// works while a lane's turn streams and between its turns while the task stays in the lane, the live figure is the
// work out with the agent now, and its finished work is counted apart.
using tessellar::testing::FakeModelServer;

class AgentOperationsRoadTest : public MainRoadFixture {};

TEST_F(AgentOperationsRoadTest, AnAgentReadsRunningWithItsLanesAndCountsItsFinishedWorkApart) {
  const RoadProject project = make_project("Road", "AO");
  const RoadFlow flow = make_agent_flow();
  ASSERT_FALSE(flow.review_lane.empty());
  const std::string first = make_task(project, "Ops-mark-one first lane", flow.workflow_id, flow.build_lane);
  const std::string second = make_task(project, "Ops-mark-two second lane", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // The first lane's turn streams for a while and ends without completing the lane; the second's answers at once.
  FakeModelServer::Step slow{"", "{}", "Looking into it.", 0, 4000};
  model_.script("Ops-mark-one", {slow});
  model_.script("Ops-mark-two", {FakeModelServer::Step{"", "{}", "On it.", 0, 0}});

  const auto listed = [&] {
    const njson agents = ok("list_agent_operations", {{"projectId", project.project_id}});
    for (const auto& a : agents)
      if (a["agent"]["id"] == flow.agent_id) return a;
    return njson();
  };
  const auto detail = [&] {
    return ok("get_agent_operations", {{"agentId", flow.agent_id}, {"projectId", project.project_id}});
  };
  const auto open_entries = [](const njson& d) {
    std::vector<std::string> out;
    for (const auto& e : d["queueEntries"])
      if (e["status"] == "queued" || e["status"] == "dispatched") out.push_back(e["status"].get<std::string>());
    return out;
  };

  ok("dispatch_task_lane", {{"taskId", first}});
  ASSERT_TRUE(wait_for_assignment(first)["id"].is_string());
  // While the turn streams.
  ASSERT_TRUE(wait_until([&] { return model_saw("Ops-mark-one"); }, 60s));
  {
    const njson row = listed();
    EXPECT_EQ(row["runtimeState"]["status"], "running") << row.dump();
    EXPECT_EQ(row["dispatchedCount"], 1) << row.dump();
    const njson d = detail();
    EXPECT_EQ(d["runtimeState"]["status"], "running") << d.dump();
    EXPECT_EQ(open_entries(d), std::vector<std::string>{"dispatched"}) << d.dump();
  }

  // The second lane waits for the busy agent, and is counted queued.
  ok("dispatch_task_lane", {{"taskId", second}});
  {
    const njson row = listed();
    EXPECT_EQ(row["runtimeState"]["status"], "running") << row.dump();
    EXPECT_EQ(row["queuedCount"], 1) << row.dump();
  }

  // The first turn ends with its task still in the lane (the agent's whip to keep working comes and goes): the agent
  // still works that lane, the second still waits, and nothing it was handed has finished.
  model_.hurry();
  ASSERT_TRUE(wait_until(
      [&] {
        return rows("SELECT id FROM agent_queue_entries WHERE agent_id = '" + flow.agent_id +
                    "' AND status = 'dispatched'")
            .empty();
      },
      60s));
  EXPECT_EQ(rows("SELECT status FROM tasks WHERE id = '" + first + "'")[0]["status"], "in_progress");
  {
    const njson row = listed();
    EXPECT_EQ(row["runtimeState"]["status"], "running") << row.dump();
    EXPECT_EQ(row["queuedCount"], 1) << row.dump();
    EXPECT_EQ(row["dispatchedCount"], 1) << row.dump();
    EXPECT_EQ(row["finishedCount"], 0) << row.dump();
    const njson d = detail();
    EXPECT_EQ(d["runtimeState"]["status"], "running") << d.dump();
    EXPECT_EQ(open_entries(d), (std::vector<std::string>{"dispatched", "queued"})) << d.dump();
  }

  // The first lane completed by hand: the agent takes up the second, and the first is its finished work.
  ok("complete_lane_as_success", {{"taskId", first}, {"summary", "Done by hand."}});
  ASSERT_TRUE(tick_until([&] { return model_saw("Ops-mark-two"); }, 60s));
  ASSERT_TRUE(wait_until([&] { return listed()["queuedCount"] == 0; }, 30s)) << listed().dump();
  {
    const njson row = listed();
    EXPECT_EQ(row["runtimeState"]["status"], "running") << row.dump();
    EXPECT_EQ(row["dispatchedCount"], 1) << row.dump();
    EXPECT_EQ(row["finishedCount"], 1) << row.dump();
  }
}

}  // namespace

namespace {

// An agent's next task while its Pi still runs, idle, in the last task's worktree: a new Pi works the lane in the new
// worktree, and the old one ends, so that the session has one Pi again, and none once it idles out.
class NextTaskRoadTest : public MainRoadFixture {};

TEST_F(NextTaskRoadTest, AnAgentsNextTaskIsWorkedByOnePiInItsOwnWorktree) {
  const RoadProject project = make_project("Road", "NT");
  const RoadFlow flow = make_agent_flow();
  const std::string first = make_task(project, "Next-mark-one first lane", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(first.empty());
  auto steps = lane_work_steps(first, "FIRST.md");
  model_.script("Next-mark-one", steps);
  const auto lane_of = [&](const std::string& task) {
    return rows("SELECT current_lane_id FROM tasks WHERE id = '" + task + "'")[0]["current_lane_id"];
  };
  ok("dispatch_task_lane", {{"taskId", first}});
  ASSERT_TRUE(wait_until([&] { return lane_of(first) == flow.review_lane; }, 60s));

  // The conversation goes on from the first lane's, whose script takes the second lane's steps after its own.
  const std::string second = make_task(project, "Next-mark-two second lane", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(second.empty());
  const auto more = lane_work_steps(second, "SECOND.md");
  steps.insert(steps.end(), more.begin(), more.end());
  model_.script("Next-mark-one", steps);
  ok("dispatch_task_lane", {{"taskId", second}});
  ASSERT_TRUE(wait_until([&] { return lane_of(second) == flow.review_lane; }, 60s));

  const auto assignment = [&](const std::string& task) {
    return rows(
        "SELECT a.session_id, a.runtime_cwd, s.session_path FROM task_lane_assignments a JOIN sessions s ON "
        "s.id = a.session_id WHERE a.task_id = '" +
        task + "'")[0];
  };
  const njson one = assignment(first), two = assignment(second);
  ASSERT_EQ(one["session_id"], two["session_id"]);
  ASSERT_NE(one["runtime_cwd"], two["runtime_cwd"]);
  EXPECT_TRUE(fs::exists(fs::path(two["runtime_cwd"].get<std::string>()) / "SECOND.md"));
  EXPECT_FALSE(fs::exists(fs::path(one["runtime_cwd"].get<std::string>()) / "SECOND.md"));
  const std::string session_path = two["session_path"];
  // The retired Pi ended beside the new one's start, and the new one at its idle close: none is left behind (a busy
  // machine may reach the idle close before a count of the one that works).
  EXPECT_TRUE(wait_until([&] { return road_processes_with_argument(session_path).empty(); }, 30s))
      << road_processes_with_argument(session_path).size() << " Pis of the session";
}

}  // namespace
