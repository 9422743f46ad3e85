// One agent's session works one lane at a time, in the order the lanes came: a lane moved in while the session
// frees up (its lane just completed, its Pi still ending the turn, the dispatcher about to hand it the next lane)
// joins the queue behind the lane already waiting and never runs beside it. Raced through the real binary and Pi.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "main_road_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;
using tessellar::testing::FakeModelServer;

class MainRoadOneSessionTest : public MainRoadFixture {};

TEST_F(MainRoadOneSessionTest, ALaneMovedInAsTheSessionFreesUpQueuesBehindTheWaitingOneAndNeverRunsBesideIt) {
  const RoadProject project = make_project("One session", "OS");
  const RoadFlow flow = make_agent_flow();
  ASSERT_FALSE(flow.review_lane.empty());

  // Each round: X runs a slow command, Y is moved in behind it, Z is moved in the moment X's lane completes, after
  // a delay that walks Z's move across the end of X's turn and the dispatcher's hand-off to Y.
  const std::vector<int> offsets_ms{0, 0, 5, 15, 30, 60, 120, 250, 500};
  const int rounds = static_cast<int>(offsets_ms.size());
  std::vector<std::array<std::string, 3>> tasks(rounds);
  std::vector<FakeModelServer::Step> steps;
  auto complete = [](const std::string& task) {
    return FakeModelServer::Step{"complete_lane_as_success",
                                 njson{{"task_id", task}, {"taskId", task}, {"summary", "Done"}}.dump(), ""};
  };
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      const std::string title = "One-session-" + std::to_string(r) + "-" + "XYZ"[k];
      tasks[r][k] = make_task(project, title, flow.workflow_id, flow.review_lane);
      ASSERT_FALSE(tasks[r][k].empty());
    }
    steps.push_back({"bash", njson{{"command", "sleep 1.5"}}.dump(), ""});
    steps.push_back(complete(tasks[r][0]));
    steps.push_back({"", "{}", "X finished.", 0, 300});
    steps.push_back(complete(tasks[r][1]));
    steps.push_back({"", "{}", "Y finished."});
    steps.push_back(complete(tasks[r][2]));
    steps.push_back({"", "{}", "Z finished."});
  }
  model_.script("One-session-0-X", steps);

  // Every lane seen active, in the order first seen, and any moment with two active lanes on one session.
  std::mutex seen_mutex;
  std::vector<std::string> activated;
  std::vector<std::string> doubles;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      const auto active = rows("SELECT task_id, session_id FROM task_lane_assignments WHERE status = 'active'");
      std::map<std::string, std::vector<std::string>> by_session;
      for (const auto& row : active)
        if (row["session_id"].is_string()) by_session[row["session_id"]].push_back(row["task_id"]);
      std::lock_guard lock(seen_mutex);
      for (const auto& row : active)
        if (std::find(activated.begin(), activated.end(), row["task_id"]) == activated.end())
          activated.push_back(row["task_id"]);
      for (const auto& [session, held] : by_session)
        if (held.size() > 1) doubles.push_back(session + ": " + njson(held).dump());
      std::this_thread::sleep_for(1ms);
    }
  });
  // Stopped on every way out, a failed wait's too.
  struct Joined {
    std::atomic<bool>& watching;
    std::thread& watcher;
    ~Joined() {
      watching = false;
      if (watcher.joinable()) watcher.join();
    }
  } joined{watching, watcher};

  auto status_of = [&](const std::string& task) {
    const auto found = rows("SELECT status FROM task_lane_assignments WHERE task_id = '" + task + "' AND lane_id = '" +
                            flow.build_lane + "' ORDER BY created_at DESC LIMIT 1");
    return found.empty() ? std::string() : found[0]["status"].get<std::string>();
  };
  auto move_in = [&](const std::string& task) {
    ok("reassign_task_to_lane", {{"taskId", task}, {"laneId", flow.build_lane}});
  };
  for (int r = 0; r < rounds; ++r) {
    const auto& [x, y, z] = tasks[r];
    move_in(x);
    ASSERT_TRUE(wait_until([&] { return status_of(x) == "active"; }, 60s)) << "round " << r << ": " << status_of(x);
    move_in(y);
    EXPECT_EQ(status_of(y), "queued") << "round " << r;
    ASSERT_TRUE(wait_until([&] { return status_of(x) == "completed"; }, 60s, 1ms))
        << "round " << r << ": " << status_of(x) << "\n"
        << tool_results();
    std::this_thread::sleep_for(std::chrono::milliseconds(offsets_ms[r]));
    move_in(z);
    ASSERT_TRUE(wait_until([&] { return status_of(y) == "completed" && status_of(z) == "completed"; }, 60s))
        << "round " << r << ": Y " << status_of(y) << ", Z " << status_of(z) << "\n"
        << tool_results();
  }
  watching = false;
  watcher.join();
  std::lock_guard lock(seen_mutex);

  for (int r = 0; r < rounds; ++r) {
    const auto at = [&](const std::string& task) {
      return std::find(activated.begin(), activated.end(), task) - activated.begin();
    };
    EXPECT_LT(at(tasks[r][1]), at(tasks[r][2])) << "round " << r << " (offset " << offsets_ms[r] << " ms)";
  }
  EXPECT_TRUE(doubles.empty()) << njson(doubles).dump();
  EXPECT_TRUE(rows("SELECT id FROM agent_queue_entries WHERE status NOT IN ('completed')").empty())
      << njson(rows("SELECT * FROM agent_queue_entries WHERE status NOT IN ('completed')")).dump();
  for (const auto& entry : log_entries("agent.queue.dispatch")) ADD_FAILURE() << entry.dump();
}

}  // namespace
