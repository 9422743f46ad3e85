// Model limits in the real binary: a worker's lane runs on a Z.ai model whose quota the fake quota service reports
// over its threshold; the dispatcher's usage check pauses the lane and ends its Pi, and stops a session the user
// opened on that model, whose model the prompt gate learnt from its running Pi, and the gate refuses its next message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_quota_server.hpp"
#include "json/tree_text.hpp"
#include "main_road_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;

class ModelLimitsTest : public MainRoadFixture {
 protected:
  // Provider "zai" polls its quota at its own base address; its model talks to the fake model server, and is Pi's
  // default, so a session opened without a model runs it too.
  void use_quota_model() {
    const fs::path agent_dir = root_ / "runtime/pi/agent";
    njson models = tessellar::json::parse_tree(model_.models_json());
    models["providers"]["zai"] = {{"baseUrl", quota_.base_url()},
                                  {"api", "openai-completions"},
                                  {"apiKey", "quota-key"},
                                  {"compat", {{"supportsDeveloperRole", false}, {"supportsReasoningEffort", false}}},
                                  {"models", njson::array({{{"id", "glm-road"},
                                                            {"name", "GLM Road"},
                                                            {"baseUrl", model_.base_url()},
                                                            {"contextWindow", 200000},
                                                            {"maxTokens", 8192}}})}};
    road_write(agent_dir / "models.json", models.dump(2));
    road_write(agent_dir / "auth.json", R"({"zai":{"type":"api_key","key":"quota-key"}})");
    road_write(agent_dir / "settings.json",
               R"({"defaultProvider":"zai","defaultModel":"glm-road","retry":{"enabled":false}})");
  }

  bool request_seen(const std::string& marker) {
    return wait_until(
        [&] {
          for (const auto& request : model_.requests())
            if (request.find(marker) != std::string::npos) return true;
          return false;
        },
        60s);
  }

  tessellar::testing::FakeQuotaServer quota_;
};

TEST_F(ModelLimitsTest, ACappedModelPausesItsLaneAndStopsAndGatesAUserSessionOnIt) {
  use_quota_model();
  quota_.answer(200, R"({"success":true,"data":{"limits":[{"type":"TOKENS_LIMIT","unit":3,"percentage":95,)"
                     R"("nextResetTime":"2030-01-01T00:00:00Z"},{"type":"TOKENS_LIMIT","unit":6,"percentage":10}]}})");

  const RoadProject project = make_project("Limits", "LM");
  const RoadFlow flow = make_agent_flow("glm-road", "", njson::object(), "zai");
  ASSERT_FALSE(flow.build_lane.empty());
  const std::string task = make_task(project, "Limit-mark-lane hold the road", flow.workflow_id, flow.build_lane);
  // The model holds its answer, so the lane is mid-run when the limit is found.
  model_.script("Limit-mark-lane", {{"", "{}", "Still working.", 0, 10000}});
  ok("dispatch_task_lane", {{"taskId", task}});
  const njson assignment = wait_for_assignment(task);
  ASSERT_TRUE(assignment["session_id"].is_string()) << assignment.dump();
  const fs::path workspace = assignment["runtime_cwd"].get<std::string>();
  ASSERT_TRUE(request_seen("Limit-mark-lane"));

  // A session the user opened, on Pi's default model, which no command named: the gate asks its running Pi.
  const std::string session = ok("create_session", {{"title", "Limits session"}}).value("id", "");
  ASSERT_FALSE(session.empty());
  model_.script("Limit-mark-chat", {{"", "{}", "Thinking it over.", 0, 10000}});
  ok("send_session_message",
     {{"sessionId", session}, {"message", "Limit-mark-chat talk to me"}, {"runId", "run-limit-1"}});
  ASSERT_TRUE(request_seen("Limit-mark-chat"));
  const auto snapshot =
      rows("SELECT provider, model_id, api, source FROM session_model_snapshots WHERE session_id = '" + session + "'");
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0], (njson{{"provider", "zai"},
                                {"model_id", "glm-road"},
                                {"api", "openai-completions"},
                                {"source", "runtime_observed"}}));

  ok("save_harness_model_limit_policy",
     {{"modelRef", {{"provider", "zai"}, {"modelId", "glm-road"}, {"api", "openai-completions"}}},
      {"rolling5hPercent", 80}});
  std::vector<njson> paused;
  ASSERT_TRUE(wait_until(
      [&] {
        ok("run_dispatcher_tick", njson::object());
        paused = rows("SELECT status, completion_notes FROM task_lane_assignments WHERE id = '" +
                      assignment["id"].get<std::string>() + "'");
        return !paused.empty() && paused[0]["status"] == "paused_by_user";
      },
      30s))
      << (paused.empty() ? "no assignment" : paused[0].dump()) << "\n"
      << ok("get_logs", njson::object()).dump().substr(0, 3000);

  EXPECT_EQ(quota_.authorizations().front(), "Bearer quota-key");
  const std::string reason = paused[0]["completion_notes"];
  EXPECT_EQ(reason.rfind("Auto-paused by Harness model limit: zai/glm-road exceeded rolling_5h_percent (95% >= "
                         "configured 80%). Source: z.ai /monitor/usage/quota/limit.",
                         0),
            0u)
      << reason;
  EXPECT_EQ(ok("get_task", {{"taskId", task}}).value("status", ""), "in_review");
  const std::vector<std::string> topics = wait_for_task_topic(task, "task.model_limit_paused");
  EXPECT_NE(std::find(topics.begin(), topics.end(), "task.model_limit_paused"), topics.end()) << njson(topics).dump();
  // The lane's Pi is ended; the user's session is stopped beside it and its next message refused. The save woke the
  // dispatcher, whose own tick may still be stopping them while the test's ticks answer at once.
  EXPECT_TRUE(wait_until([&] { return road_processes_in(workspace).empty(); }, 30s)) << workspace;
  const auto session_paused = [&] {
    return rows("SELECT 1 FROM domain_events WHERE topic = 'session.model_limit_paused' AND entity_id = '" + session +
                "'");
  };
  EXPECT_TRUE(wait_until([&] { return !session_paused().empty(); }, 30s));
  EXPECT_EQ(session_paused().size(), 1u);
  const njson refused = door_.invoke("send_session_message",
                                     {{"sessionId", session}, {"message", "one more thing"}, {"runId", "run-limit-2"}});
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused.value("error", ""), "Harness blocked this prompt because the current model is capped. " + reason);

  // The ended run leaves the pause as it stands, for the user to resume.
  const auto after = rows("SELECT status, completion_notes FROM task_lane_assignments WHERE task_id = '" + task + "'");
  ASSERT_EQ(after.size(), 1u) << njson(after).dump();
  EXPECT_EQ(after[0], paused[0]);
}

}  // namespace
