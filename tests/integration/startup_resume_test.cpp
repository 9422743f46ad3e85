// Work that was under way when the application died: the real binary is killed with SIGKILL while its agents' Pis
// run a tool, and started again on the same storage root. The lane's assignment is still active on its session, so
// the next start prompts that session again (a new Pi on the old transcript), and the worker finishes the lane. Work
// queued for another agent outside any lane, cut off with its run, is queued again and handed to that agent anew.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time_text.hpp"
#include "main_road_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;
using tessellar::testing::FakeModelServer;

class StartupResumeTest : public MainRoadFixture {
 protected:
  StartupResumeTest() { pi_settings_ = R"({"defaultProvider":"fake","defaultModel":"fake-1"})"; }  // Pi's retries on

  // Whether the application's own log holds an entry of the target whose message contains `part`.
  bool resume_logged(const std::string& target, const std::string& part) {
    for (const auto& entry : ok("get_logs", njson::object()))
      if (entry.value("target", "") == target && entry.value("message", "").find(part) != std::string::npos)
        return true;
    return false;
  }
};

TEST_F(StartupResumeTest, ALaneAtWorkWhenTheAppIsKilledIsPromptedAgainInItsSessionAndCompleted) {
  const RoadProject project = make_project("Resume", "RS");
  const RoadFlow flow = make_agent_flow();
  ASSERT_FALSE(flow.review_lane.empty());
  const std::string task = make_task(project, "Resume-mark-one outlive a crash", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  // The second answer runs a long tool, during which the application dies; the third, after the restart, closes the
  // lane (the script counts the answers already in the transcript, so it goes on where the first process left it).
  model_.script(
      "Resume-mark-one",
      {{"get_task_context", njson{{"taskId", task}}.dump(), ""},
       {"bash", njson{{"command", "sleep 45"}}.dump(), ""},
       {"complete_lane_as_success",
        njson{{"task_id", task}, {"taskId", task}, {"summary", "Resume summary: done after restart"}}.dump(), ""},
       {"", "{}", "Lane finished after restart."}});

  // A second agent's own work, outside any lane, hangs on a long tool too; after the restart it answers at once. (Its
  // main session opens with a note that names it: the script follows its name.)
  const std::string helper =
      ok("create_agent", {{"input", {{"name", "Resume-mark-two Helper"}, {"provider", "fake"}, {"model", "fake-1"}}}})
          .value("id", "");
  model_.script("Resume-mark-two",
                {{"bash", njson{{"command", "sleep 45"}}.dump(), ""}, {"", "{}", "Helper done after restart."}});
  const std::string helper_entry = ok("enqueue_agent_work", {{"projectId", project.project_id},
                                                             {"input",
                                                              {{"agentId", helper},
                                                               {"sourceType", "manual"},
                                                               {"deliveryMode", "prompt"},
                                                               {"title", "Look around"},
                                                               {"message", "Resume-mark-two look around"}}}})
                                       .value("id", "");
  // A new task wakes the dispatcher, which hands that work to the helper.
  ASSERT_FALSE(make_task(project, "Resume wake the dispatcher", flow.workflow_id, flow.review_lane).empty());
  std::vector<njson> helper_state;
  ASSERT_TRUE(wait_until(
      [&] {
        helper_state = rows("SELECT runtime_cwd FROM agent_runtime_states WHERE agent_id = '" + helper + "'");
        return !helper_state.empty() && helper_state[0]["runtime_cwd"].is_string() &&
               road_processes_in(helper_state[0]["runtime_cwd"].get<std::string>()).size() >= 2;
      },
      90s))
      << njson(rows("SELECT * FROM agent_queue_entries")).dump();
  const fs::path helper_cwd = helper_state[0]["runtime_cwd"].get<std::string>();

  ok("dispatch_task_lane", {{"taskId", task}});
  const njson assignment = wait_for_assignment(task);
  ASSERT_TRUE(assignment["runtime_cwd"].is_string()) << assignment.dump();
  const std::string assignment_id = assignment["id"];
  const std::string session_id = assignment["session_id"];
  const fs::path workspace = assignment["runtime_cwd"].get<std::string>();
  ASSERT_TRUE(wait_until([&] { return model_.requests().size() >= 2; }, 60s)) << model_.requests().size();
  // The tool's process is up in the workspace beside Pi.
  ASSERT_TRUE(wait_until([&] { return road_processes_in(workspace).size() >= 2; }, 30s));

  door_.kill();
  // A SIGKILLed Pi orphans its tool's process (its own process group); a crash leaves it, the test does not.
  for (const fs::path& dir : {workspace, helper_cwd})
    for (int pid : road_processes_in(dir)) ::kill(pid, SIGKILL);
  EXPECT_TRUE(
      wait_until([&] { return road_processes_in(workspace).empty() && road_processes_in(helper_cwd).empty(); }, 10s));
  EXPECT_EQ(rows("SELECT status FROM agent_queue_entries WHERE id = '" + helper_entry + "'")[0]["status"],
            "dispatched");
  const auto left = rows("SELECT status, session_id FROM task_lane_assignments WHERE id = '" + assignment_id + "'");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["status"], "active");
  EXPECT_EQ(left[0]["session_id"], session_id);
  const std::size_t requests_before_restart = model_.requests().size();

  ASSERT_TRUE(door_.start(root_, door_env())) << door_.failure;

  // A Pi works in the workspace again, and the lane is completed by the same assignment on the same session.
  EXPECT_TRUE(wait_until([&] { return !road_processes_in(workspace).empty(); }, 90s))
      << "no process runs in " << workspace;
  njson seen;
  ASSERT_TRUE(wait_until(
      [&] {
        seen = ok("get_task", {{"taskId", task}});
        return seen.value("currentLaneId", "") == flow.review_lane;
      },
      120s))
      << seen.dump().substr(0, 2000) << "\n"
      << njson(rows("SELECT id, status, session_id FROM task_lane_assignments")).dump();

  const auto requests = model_.requests();
  ASSERT_GT(requests.size(), requests_before_restart);
  // The lane's first request after the restart (the helper's may come before it).
  std::string resumed_request;
  for (std::size_t i = requests_before_restart; i < requests.size() && resumed_request.empty(); ++i)
    if (requests[i].find("Resume-mark-one") != std::string::npos) resumed_request = requests[i];
  EXPECT_NE(resumed_request.find("Tessellar restarted while you were actively working task"), std::string::npos)
      << resumed_request.substr(0, 4000);
  // It went on from the old transcript: the lane prompt is still the conversation's opening.
  EXPECT_NE(resumed_request.find("Resume-mark-one"), std::string::npos);

  const auto after = rows("SELECT id, status, session_id FROM task_lane_assignments WHERE task_id = '" + task + "'");
  ASSERT_EQ(after.size(), 1u) << njson(after).dump();
  EXPECT_EQ(after[0]["id"], assignment_id);
  EXPECT_EQ(after[0]["status"], "completed");
  EXPECT_EQ(after[0]["session_id"], session_id);
  const auto runs = rows("SELECT result, summary FROM task_lane_runs WHERE task_id = '" + task + "'");
  ASSERT_EQ(runs.size(), 1u) << njson(runs).dump();
  EXPECT_EQ(runs[0]["result"], "success");
  EXPECT_EQ(runs[0]["summary"], "Resume summary: done after restart");

  // The lane's work in the agent's queue is settled by the resumed run, as the first run would have settled it,
  // and the agent is free again.
  std::vector<njson> entries;
  EXPECT_TRUE(wait_until(
      [&] {
        entries =
            rows("SELECT status FROM agent_queue_entries WHERE source_type = 'workflow_lane' AND source_task_id = '" +
                 task + "'");
        return entries.size() == 1 && entries[0]["status"] == "completed";
      },
      30s))
      << njson(entries).dump();
  EXPECT_TRUE(wait_until(
      [&] {
        const auto state = rows("SELECT status, current_queue_entry_id FROM agent_runtime_states WHERE agent_id = '" +
                                flow.agent_id + "'");
        return !state.empty() && state[0]["status"] == "idle" && state[0]["current_queue_entry_id"].is_null();
      },
      30s))
      << njson(rows("SELECT * FROM agent_runtime_states")).dump();

  // The helper's work was queued again at start-up and given to it anew: it is done, the helper free.
  EXPECT_TRUE(wait_until(
      [&] {
        const auto entry = rows("SELECT status FROM agent_queue_entries WHERE id = '" + helper_entry + "'");
        return !entry.empty() && entry[0]["status"] == "completed";
      },
      90s))
      << njson(rows("SELECT * FROM agent_queue_entries WHERE agent_id = '" + helper + "'")).dump();
  EXPECT_EQ(rows("SELECT status FROM agent_runtime_states WHERE agent_id = '" + helper + "'")[0]["status"], "idle");
  EXPECT_TRUE(resume_logged("startup.resume.assignment", assignment_id));
  EXPECT_TRUE(resume_logged("startup.resume.completed", "Resumed 1 active task session(s) on startup"));
  EXPECT_TRUE(wait_until([&] { return road_processes_in(workspace).empty(); }, 30s));
  EXPECT_TRUE(wait_until([&] { return road_processes_in(helper_cwd).empty(); }, 30s));
}

// Two tasks of one agent when the app dies: the one at work and the one queued behind it. After the restart the agent's
// one session works one lane at a time: the first is resumed (and whipped when its resumed turn stops short), and the
// second starts only once the first is done.
TEST_F(StartupResumeTest, AnAgentsQueuedTaskWaitsForItsResumedLaneAfterARestart) {
  const RoadProject project = make_project("Resume two", "RT");
  const RoadFlow flow = make_agent_flow();
  const std::string first = make_task(project, "Resume-mark-pair first", flow.workflow_id, flow.review_lane);
  const std::string second = make_task(project, "Resume-mark-later second", flow.workflow_id, flow.review_lane);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  auto complete = [](const std::string& task) {
    return FakeModelServer::Step{"complete_lane_as_success",
                                 njson{{"task_id", task}, {"taskId", task}, {"summary", "Done"}}.dump(), ""};
  };
  model_.script("Resume-mark-pair", {{"bash", njson{{"command", "sleep 45"}}.dump(), ""},
                                     {"", "{}", "Resumed, and resting here."},
                                     complete(first),
                                     {"", "{}", "First finished."},
                                     complete(second),
                                     {"", "{}", "Second finished."}});
  ok("reassign_task_to_lane", {{"taskId", first}, {"laneId", flow.build_lane}});
  const njson assignment = wait_for_assignment(first);
  ASSERT_TRUE(assignment["runtime_cwd"].is_string()) << assignment.dump();
  const fs::path workspace = assignment["runtime_cwd"].get<std::string>();
  ASSERT_TRUE(wait_until([&] { return road_processes_in(workspace).size() >= 2; }, 60s));
  ok("reassign_task_to_lane", {{"taskId", second}, {"laneId", flow.build_lane}});
  const auto status_of = [&](const std::string& task) {
    const auto row = rows("SELECT status FROM task_lane_assignments WHERE task_id = '" + task +
                          "' ORDER BY created_at DESC LIMIT 1");
    return row.empty() ? std::string() : row[0]["status"].get<std::string>();
  };
  ASSERT_TRUE(wait_until([&] { return status_of(second) == "queued"; }, 30s)) << status_of(second);

  door_.kill();
  for (int pid : road_processes_in(workspace)) ::kill(pid, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return road_processes_in(workspace).empty(); }, 10s));
  // Long past the whip's start-up grace: the resume begins it anew.
  start_assignment_long_ago(assignment["id"]);
  ASSERT_TRUE(door_.start(root_, door_env())) << door_.failure;

  // The resumed turn reaches the model while the second task still waits in the queue.
  ASSERT_TRUE(wait_until([&] { return model_saw("Tessellar restarted while you were actively working task"); }, 90s));
  EXPECT_EQ(status_of(second), "queued");
  // That turn stops without a completion at once: a whip follows by itself once the grace from the resume is over,
  // and the first lane is completed.
  ASSERT_TRUE(wait_until([&] { return model_saw("Keep working until you are done"); }, 60s))
      << njson(rows("SELECT id, task_id, status, whip_count FROM task_lane_assignments")).dump();
  const auto resumed = log_entries("startup.resume.assignment");
  const auto whipped =
      rows("SELECT last_whip_at FROM task_lane_assignments WHERE id = '" + assignment["id"].get<std::string>() + "'");
  ASSERT_FALSE(resumed.empty());
  ASSERT_TRUE(!whipped.empty() && whipped[0]["last_whip_at"].is_string());
  const auto resumed_at = tessellar::core::rfc3339_instant(resumed.back().value("timestamp", ""));
  const auto whipped_at = tessellar::core::rfc3339_instant(whipped[0]["last_whip_at"].get<std::string>());
  ASSERT_TRUE(resumed_at && whipped_at);
  EXPECT_GE(*whipped_at - *resumed_at, 14s);
  // Then the second task's lane runs in its own worktree, and both reach Review.
  for (const auto& task : {first, second}) {
    njson seen;
    EXPECT_TRUE(wait_until(
        [&] {
          seen = ok("get_task", {{"taskId", task}});
          return seen.value("currentLaneId", "") == flow.review_lane && status_of(task) == "completed";
        },
        90s))
        << task << ": " << seen.dump().substr(0, 1000) << "\n"
        << njson(rows("SELECT id, task_id, status, session_id FROM task_lane_assignments")).dump();
  }
}

// Two drafts of one agent's worktree lane, each published as the window publishes it (saved ready, then dispatched),
// the second once the first is active and its worker rests between turns, so that the agent looks idle. The agent's
// one session works one lane at a time: the second waits queued, through a close and a start again, and both are
// worked to Review.
TEST_F(StartupResumeTest, TwoDraftsPublishedIntoOneAgentsLaneAreWorkedOneAfterTheOtherAcrossARestart) {
  const RoadProject project = make_project("Publish two", "PT");
  const RoadFlow flow = make_agent_flow();
  njson input = {{"type", "task"},
                 {"status", "draft"},
                 {"priority", "P2"},
                 {"assigneeType", "unassigned"},
                 {"workflowId", flow.workflow_id},
                 {"currentLaneId", flow.build_lane},
                 {"repositoryIds", {project.repository_id}}};
  std::map<std::string, std::string> titles;
  const auto draft = [&](const std::string& title) {
    input["title"] = title;
    input["status"] = "draft";
    const std::string id = ok("create_task", {{"projectId", project.project_id}, {"input", input}}).value("id", "");
    titles[id] = title;
    return id;
  };
  const auto publish = [&](const std::string& task) {
    input["title"] = titles[task];
    input["status"] = "ready";
    ok("update_task", {{"taskId", task}, {"input", input}});
    ok("dispatch_task_lane", {{"taskId", task}});
  };
  const std::string first = draft("Publish-mark-pair first");
  const std::string second = draft("Publish-mark-pair second");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  auto complete = [](const std::string& task) {
    return FakeModelServer::Step{"complete_lane_as_success",
                                 njson{{"task_id", task}, {"taskId", task}, {"summary", "Done"}}.dump(), ""};
  };
  // The first lane's turn rests without completing; after the restart (its resume, or a whip) it completes, and then
  // the second lane's prompt is worked.
  model_.script("Publish-mark-pair", {{"", "{}", "Resting before the work."},
                                      complete(first),
                                      {"", "{}", "First finished."},
                                      complete(second),
                                      {"", "{}", "Second finished."}});
  const auto lanes_of = [&](const std::string& task) {
    return rows("SELECT status, session_id FROM task_lane_assignments WHERE task_id = '" + task +
                "' ORDER BY created_at DESC");
  };
  const auto agent_idle = [&] {
    const auto state = rows("SELECT status, current_queue_entry_id FROM agent_runtime_states WHERE agent_id = '" +
                            flow.agent_id + "'");
    return !state.empty() && state[0]["status"] == "idle" && state[0]["current_queue_entry_id"].is_null();
  };

  publish(first);
  ASSERT_TRUE(wait_for_assignment(first)["session_id"].is_string());
  // The lane's first turn is over (the agent is marked running from the dispatch until then).
  ASSERT_TRUE(wait_until([&] { return model_saw("Publish-mark-pair first") && agent_idle(); }, 60s))
      << njson(rows("SELECT * FROM agent_runtime_states")).dump();
  publish(second);
  const auto active_per_session = [&] {
    return rows(
        "SELECT session_id, COUNT(*) AS lanes FROM task_lane_assignments WHERE status = 'active' GROUP BY session_id "
        "HAVING COUNT(*) > 1");
  };
  EXPECT_EQ(lanes_of(first)[0]["status"], "active");
  EXPECT_EQ(lanes_of(second)[0]["status"], "queued") << njson(lanes_of(second)).dump();
  EXPECT_TRUE(active_per_session().empty()) << njson(active_per_session()).dump();

  EXPECT_EQ(door_.stop(), 0);
  ASSERT_TRUE(door_.start(root_, door_env())) << door_.failure;
  for (const auto& task : {first, second}) {
    njson seen;
    EXPECT_TRUE(wait_until(
        [&] {
          seen = ok("get_task", {{"taskId", task}});
          const auto lanes = lanes_of(task);
          return seen.value("currentLaneId", "") == flow.review_lane && !lanes.empty() &&
                 lanes[0]["status"] == "completed";
        },
        120s))
        << task << ": " << seen.dump().substr(0, 1000) << "\n"
        << njson(rows("SELECT id, task_id, status, session_id, whip_count FROM task_lane_assignments")).dump() << "\n"
        << tool_results();
  }
  EXPECT_TRUE(active_per_session().empty()) << njson(active_per_session()).dump();
}

// A clean quit while a lane's Pi is at work ends that Pi on purpose: the delivery it takes with it is logged as
// stopped, at info, never as a failed delivery.
TEST_F(StartupResumeTest, AQuitThatEndsALanesPiLogsItsDeliveryAsStoppedNotFailed) {
  const RoadProject project = make_project("Quit", "QT");
  const RoadFlow flow = make_agent_flow();
  const std::string task = make_task(project, "Quit-mark-one stop on quit", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  model_.script("Quit-mark-one", {{"bash", njson{{"command", "sleep 45"}}.dump(), ""}, {"", "{}", "Back again."}});
  ok("dispatch_task_lane", {{"taskId", task}});
  const njson assignment = wait_for_assignment(task);
  ASSERT_TRUE(assignment["runtime_cwd"].is_string()) << assignment.dump();
  const fs::path workspace = assignment["runtime_cwd"].get<std::string>();
  ASSERT_TRUE(wait_until([&] { return road_processes_in(workspace).size() >= 2; }, 60s));

  EXPECT_EQ(door_.stop(), 0);
  std::vector<std::string> failed, stopped;
  for (const auto& entry : log_entries("sessions.run.process_end")) {
    const std::string message = entry.value("message", "");
    if (message.find("failed active delivery") != std::string::npos) failed.push_back(entry.dump());
    if (message.find("stopped active delivery") != std::string::npos && entry.value("level", "") == "info")
      stopped.push_back(message);
  }
  EXPECT_TRUE(failed.empty()) << njson(failed).dump();
  EXPECT_EQ(stopped.size(), 1u) << njson(stopped).dump();
  ASSERT_TRUE(door_.start(root_, door_env())) << door_.failure;
}

}  // namespace
