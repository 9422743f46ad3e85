// The main road with the packaged Pi extensions as a user starts with them (both switched on): the lane's Pi loads
// them, its model delegates to a subagent through pi-subagents' tool, called as its description names the call, the
// subagent (a Pi of its own against the same fake model) answers, and the lane completes with the answer in hand.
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

class MainRoadSubagentsTest : public MainRoadFixture {
 protected:
  MainRoadSubagentsTest() {
    pi_extensions_as_installed_ = true;
    // The lane's Pi and the subagent's start with both extensions loaded: on a busy machine that can outlast the 90 s
    // a delivery's start is given.
    extra_env_.insert_or_assign("TESSELLAR_SESSION_DELIVERY_START_TIMEOUT_MS", "300000");
  }
};

TEST_F(MainRoadSubagentsTest, ALaneWorkerDelegatesToASubagentAndCompletes) {
  const RoadProject project = make_project("Road", "RS");
  const RoadFlow flow = make_agent_flow();
  const std::string task = make_task(project, "Road-mark-sub delegate the survey", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  // Called as its description names it, the tool runs in the foreground: the call returns with the subagent's answer.
  model_.script("Road-mark-sub",
                {{"subagent", njson{{"agent", "delegate"}, {"task", "survey the road"}}.dump(), ""},
                 {"complete_lane_as_success",
                  njson{{"taskId", task}, {"summary", "Road summary: surveyed by a subagent"}}.dump(), ""},
                 {"", "{}", "Lane finished."}});

  // The dispatch waits for the lane's first Pi, whose cold extension cache the test allows 300 s.
  ok("dispatch_task_lane", {{"taskId", task}}, std::chrono::seconds(300));
  const njson assignment = wait_for_assignment(task);
  ASSERT_TRUE(assignment["runtime_cwd"].is_string()) << assignment.dump();

  // The lane's Pi was started with both packaged extensions.
  const fs::path bundled = fs::path(TESSELLAR_PI_RUNTIME_DIR).parent_path() / "extensions/bundled";
  const std::string subagents = (bundled / "pi-subagents/src/extension/index.ts").string();
  const std::string processes = (bundled / "pi-processes/dist/tessellar-extension.mjs").string();
  EXPECT_TRUE(wait_until([&] { return !road_processes_with_argument(subagents).empty(); }, 120s));
  EXPECT_FALSE(road_processes_with_argument(processes).empty());

  ASSERT_TRUE(reaches_lane(task, flow.review_lane, 400s));

  // The subagent's own conversation reached the model, and its answer came back to the worker as the tool's result.
  const auto requests = model_.requests();
  // The worker was told the tool runs in the foreground.
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& body) {
    return body.find("Runs in the foreground: the call returns when the children are done") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& body) {
    const njson request = tessellar::json::parse_tree_or_discarded(body);
    for (const auto& message : request.value("messages", njson::array())) {
      if (message.value("role", "") == "tool" &&
          message["content"].dump().find("You said: Task: survey the road") != std::string::npos)
        return true;
    }
    return false;
  })) << tool_results();
}

}  // namespace
