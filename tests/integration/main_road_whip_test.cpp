// The main road when the worker stops early: an agent that ends its turn without calling a completion tool is
// reminded by the dispatcher to keep working, and the reminder reaches the worker's Pi as its next prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main_road_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;

class MainRoadWhipTest : public MainRoadFixture {};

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

}  // namespace
