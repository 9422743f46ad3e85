// The main road when the worker stops early: an agent that ends its turn without calling a completion tool is
// reminded by the dispatcher to keep working, and the reminder reaches the worker's Pi as its next prompt; one whose
// Pi dies is taken up again in a new Pi at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main_road_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;

class MainRoadWhipTest : public MainRoadFixture {};

// Whether `pid` runs below `ancestor`: other runs of the road on this machine run the same tools.
bool runs_below(int pid, int ancestor) {
  for (int round = 0; pid > 1 && round < 64; ++round) {
    const std::string stat = road_read(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto comm_end = stat.rfind(')');
    if (comm_end == std::string::npos) return false;
    std::istringstream fields(stat.substr(comm_end + 1));
    std::string state;
    if (!(fields >> state >> pid)) return false;
    if (pid == ancestor) return true;
  }
  return false;
}

TEST_F(MainRoadWhipTest, AWorkerThatEndsItsTurnWithoutACompletionToolIsWhipped) {
  const auto [flow, task, assignment_id] =
      dispatch_scripted_lane("RW", "Road-mark-whip", {{"", "{}", "I had a look and stopped here."}});
  ASSERT_FALSE(assignment_id.empty());

  // The run ends without a completion: the agent is free while its lane stays active.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto state = rows("SELECT status, current_queue_entry_id FROM agent_runtime_states WHERE agent_id = '" +
                                flow.agent_id + "'");
        return !state.empty() && state[0]["status"] == "idle" && state[0]["current_queue_entry_id"].is_null();
      },
      60s))
      << njson(rows("SELECT * FROM agent_runtime_states")).dump()
      << njson(rows("SELECT id, status, run_id FROM agent_queue_entries")).dump();
  EXPECT_EQ(rows("SELECT status FROM task_lane_assignments WHERE id = '" + assignment_id + "'")[0]["status"], "active");

  // Ticks of the dispatcher past the start-up grace: the whip reaches the model.
  start_assignment_long_ago(assignment_id);
  const auto whipped = [&] { return model_saw("Keep working until you are done"); };
  ASSERT_TRUE(wait_until(
      [&] {
        if (whipped()) return true;
        ok("run_dispatcher_tick", njson::object());
        return wait_until(whipped, 5s);
      },
      90s))
      << njson(rows("SELECT * FROM task_lane_assignments")).dump();
  // The whip is on record once its event is.
  const std::vector<std::string> topics = wait_for_task_topic(task, "task.whip.sent");
  EXPECT_NE(std::find(topics.begin(), topics.end(), "task.whip.sent"), topics.end()) << njson(topics).dump();
  const auto counted = rows("SELECT whip_count FROM task_lane_assignments WHERE id = '" + assignment_id + "'");
  EXPECT_EQ(counted[0]["whip_count"], "1");
}

// A worker's Pi that dies early in its lane: the task says so at once and the lane goes on in a new Pi, well before
// the whips' start-up grace would have let it.
TEST_F(MainRoadWhipTest, ALaneWhosePiDiesEarlyIsRestartedAtOnce) {
  const RoadProject project = make_project("Road", "RD");
  const RoadFlow flow = make_agent_flow();
  const std::string task = make_task(project, "Road-mark-dies scripted lane", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  model_.script("Road-mark-dies",
                {{"bash", njson{{"command", "sleep 61"}}.dump(), ""},
                 {"complete_lane_as_success", njson{{"taskId", task}, {"summary", "Picked up again"}}.dump(), ""},
                 {"", "{}", "Done after the restart."}});
  ok("dispatch_task_lane", {{"taskId", task}});
  const njson assignment = wait_for_assignment(task);
  ASSERT_TRUE(assignment["session_id"].is_string()) << assignment.dump();
  const std::string session = assignment["session_id"];
  // The Pi is at work in its tool when it is killed: the sleep is its own, not another Pi's.
  int pi = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto binding = road_read(road_binding_file(root_, session));
        if (binding.empty()) return false;
        pi = njson::parse(binding).value("pid", 0);
        const auto sleeps = road_processes_with_argument("61");
        return pi > 0 && std::ranges::any_of(sleeps, [&](int sleep) { return runs_below(sleep, pi); });
      },
      60s));
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pi, SIGKILL), 0);

  // Said on the task at once.
  const auto topics = wait_for_task_topic(task, "task.runtime.worker_exited");
  EXPECT_NE(std::find(topics.begin(), topics.end(), "task.runtime.worker_exited"), topics.end())
      << njson(topics).dump();
  // The lane goes on in a new Pi of the same session and is completed, sooner than the grace's end.
  ASSERT_TRUE(wait_until(
      [&] {
        return ok("get_task", {{"taskId", task}}).value("currentLaneId", "") == flow.review_lane;
      },
      30s))
      << njson(rows("SELECT * FROM task_lane_assignments")).dump() << tool_results();
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 12s);
}

// The agent's next task, queued behind its first for longer than the whips' grace (the queued assignment is made a
// minute old), counts its grace from its own start: a dispatcher tick right after its first, lazy answer does not
// whip it. Handed to the user after its whips, the lane names no task on the agent's session, and resumed it has its
// whips again.
TEST_F(MainRoadWhipTest, ANextTaskCountsItsGraceFromItsOwnStartAndAResumedEscalationIsWhippedAgain) {
  const RoadProject project = make_project("Road", "RN");
  const RoadFlow flow = make_agent_flow();
  const std::string first = make_task(project, "Road-mark-first works first", flow.workflow_id, flow.build_lane);
  const std::string next = make_task(project, "Road-mark-next comes next", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(next.empty());
  auto first_steps = lane_work_steps(first, "FIRST.md");
  first_steps[0].delay_ms = 1500;  // holds the first lane open while the next one queues
  model_.script("Road-mark-first", first_steps);
  model_.script("Road-mark-next", {{"", "{}", "I looked and stopped."}, {"", "{}", "Stopped again."}});
  ok("dispatch_task_lane", {{"taskId", first}});
  ASSERT_TRUE(wait_for_assignment(first).is_object());
  ok("dispatch_task_lane", {{"taskId", next}});
  std::vector<njson> queued;
  ASSERT_TRUE(wait_until(
      [&] {
        queued = rows("SELECT id, status FROM task_lane_assignments WHERE task_id = '" + next + "'");
        return !queued.empty();
      },
      30s));
  ASSERT_EQ(queued[0]["status"], "queued");
  const std::string assignment_id = queued[0]["id"];
  start_assignment_long_ago(assignment_id);

  // The next lane goes active and its worker answers without completing: the agent is idle with the lane open.
  const auto idle_in_lane = [&] {
    const auto state =
        rows("SELECT a.status, s.status AS agent FROM task_lane_assignments a, agent_runtime_states s WHERE a.id = '" +
             assignment_id + "' AND s.agent_id = '" + flow.agent_id + "'");
    return !state.empty() && state[0]["status"] == "active" && state[0]["agent"] == "idle";
  };
  ASSERT_TRUE(wait_until([&] { return model_saw("Road-mark-next") && idle_in_lane(); }, 90s))
      << njson(rows("SELECT * FROM task_lane_assignments")).dump();
  const auto graced = [&] {
    for (const auto& entry : log_entries("task.whip.skipped"))
      if (entry.value("message", "").find(assignment_id + " is still within the startup grace window") !=
          std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(tick_until(graced, 30s)) << njson(log_entries("task.whip.skipped")).dump();
  EXPECT_FALSE(model_saw("Keep working until you are done"));
  EXPECT_EQ(rows("SELECT whip_count FROM task_lane_assignments WHERE id = '" + assignment_id + "'")[0]["whip_count"],
            "0");

  // Its whips spent: the next tick hands the lane to the user, and the session works no task now.
  execute("UPDATE task_lane_assignments SET whip_count = 10, last_whip_at = NULL WHERE id = '" + assignment_id + "'");
  start_assignment_long_ago(assignment_id);
  const auto escalated = [&] {
    return rows("SELECT status FROM task_lane_assignments WHERE id = '" + assignment_id + "'")[0]["status"] ==
           "awaiting_user_intervention";
  };
  ASSERT_TRUE(tick_until(escalated)) << njson(rows("SELECT * FROM task_lane_assignments")).dump();
  const njson sessions = ok("list_sessions", {{"projectId", project.project_id}});
  for (const auto& session : sessions)
    EXPECT_NE(session.value("activeTaskId", ""), next) << session.dump().substr(0, 1000);

  // Resumed, the lane has its whips again: once past its new grace, its worker's lazy answer is whipped.
  ok("resume_task_lane", {{"taskId", next}});
  const auto resumed = rows("SELECT status, whip_count FROM task_lane_assignments WHERE id = '" + assignment_id + "'");
  EXPECT_EQ(resumed[0]["status"], "active");
  EXPECT_EQ(resumed[0]["whip_count"], "0");
  ASSERT_TRUE(wait_until(
      [&] { return model_saw("The user has requested more work be done on this lane") && idle_in_lane(); }, 60s))
      << njson(rows("SELECT * FROM agent_runtime_states")).dump();
  start_assignment_long_ago(assignment_id);
  const auto whipped = [&] { return model_saw("Keep working until you are done"); };
  ASSERT_TRUE(tick_until(whipped, 60s)) << njson(rows("SELECT * FROM task_lane_assignments")).dump();
  EXPECT_TRUE(wait_until(
      [&] {
        return rows("SELECT whip_count FROM task_lane_assignments WHERE id = '" + assignment_id +
                    "'")[0]["whip_count"] == "1";
      },
      10s));
}

}  // namespace
