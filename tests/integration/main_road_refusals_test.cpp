// The main road's refusals: an agent of one project, working its lane, tries through its tool extension to comment
// on another project's task and to read another project's secret (it may use its own project's secrets only). Both
// are refused, the model sees why, both refusals are audited, and neither the other task nor the secret changes;
// the lane itself still completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main_road_fixture.hpp"

namespace {

// The fixture's namespace also brings its njson and the chrono literals.
using namespace tessellar::testing::road;

class MainRoadRefusalsTest : public MainRoadFixture {};

TEST_F(MainRoadRefusalsTest, AnotherProjectsTaskAndSecretAreRefusedAuditedAndUnchanged) {
  const RoadProject project = make_project("Road", "RR");
  const RoadFlow flow = make_agent_flow();
  ASSERT_FALSE(flow.review_lane.empty());
  // The agent belongs to the road's project only, and may use that project's secrets.
  ok("update_agent", {{"agentId", flow.agent_id},
                      {"input",
                       {{"name", "Road Builder"},
                        {"provider", "fake"},
                        {"model", "fake-1"},
                        {"scope", "project"},
                        {"projectId", project.project_id},
                        {"directPermissions", {"tasks.read", "tasks.comment", "tasks.transition", "projects.secrets.use"}}}}});
  const std::string task = make_task(project, "Road-mark-refuse stay in your lane", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());

  const njson other_project = ok("create_project", {{"input", {{"name", "Elsewhere"}, {"taskPrefix", "EW"}}}});
  const std::string other = ok("create_task", {{"projectId", other_project["id"]},
                                               {"input",
                                                {{"title", "Not yours"},
                                                 {"type", "task"},
                                                 {"status", "ready"},
                                                 {"priority", "P2"},
                                                 {"assigneeType", "unassigned"},
                                                 {"workflowId", flow.workflow_id},
                                                 {"currentLaneId", flow.review_lane}}}})
                                .value("id", "");
  ASSERT_FALSE(other.empty());
  const njson other_before = ok("get_task", {{"taskId", other}});
  const std::string slug = ok("get_project", {{"projectId", other_project["id"]}}).value("slug", "");
  ok("create_project_secret",
     {{"projectSlug", slug}, {"input", {{"secretKey", "ROAD_TOKEN"}, {"value", "road-secret-value"}}}});
  const njson secrets_before = ok("get_project_secrets", {{"projectSlug", slug}});

  model_.script(
      "Road-mark-refuse",
      {{"comment_on_task", njson{{"taskId", other}, {"author", "worker"}, {"message", "Road: not my task"}}.dump(), ""},
       {"get_project_secret", njson{{"projectId", other_project["id"]}, {"secretKey", "ROAD_TOKEN"}}.dump(), ""},
       {"complete_lane_as_success", njson{{"taskId", task}, {"summary", "Road: stayed in my lane"}}.dump(), ""},
       // Characters of several bytes go back to the model's client whole.
       {"", "{}", "Refusals seen — fertig ✓"}});

  ok("dispatch_task_lane", {{"taskId", task}});
  njson seen;
  ASSERT_TRUE(wait_until(
      [&] {
        seen = ok("get_task", {{"taskId", task}});
        return seen.value("currentLaneId", "") == flow.review_lane;
      },
      120s))
      << seen.dump().substr(0, 2000) << "\n"
      << tool_results();

  // The model saw both refusals, in the design's words: the project each names is resolved before the command
  // runs, so the secret's refusal is the scope's too.
  std::string answers;
  for (const auto& body : model_.requests()) answers += body;
  const std::string scope_error = "Agent Road Builder is scoped to project " + project.project_id +
                                  " and cannot operate in project " + other_project["id"].get<std::string>();
  int refused = 0;
  for (const auto& message : njson::parse(model_.requests().back(), nullptr, false).value("messages", njson::array()))
    refused += message.value("role", "") == "tool" && message["content"].dump().find(scope_error) != std::string::npos;
  EXPECT_EQ(refused, 2) << tool_results();
  EXPECT_EQ(answers.find("road-secret-value"), std::string::npos);

  // Both are in the audit log as denied, naming the agent.
  std::vector<std::string> denied;
  for (const auto& entry : ok("get_logs", njson::object())) {
    const std::string message = entry.value("message", "");
    if (entry.value("target", "") == "auth.audit" && message.find("outcome=denied") != std::string::npos)
      denied.push_back(message);
  }
  const auto audited = [&](const std::string& command, const std::string& object) {
    const std::string line = "action=bridge.invoke." + command + " actor=agent:" + flow.agent_id +
                             " permission=none object=" + object + " outcome=denied";
    return std::find(denied.begin(), denied.end(), line) != denied.end();
  };
  EXPECT_TRUE(audited("comment_on_task", "task:" + other)) << njson(denied).dump();
  EXPECT_TRUE(audited("get_project_secret", "project:" + other_project["id"].get<std::string>()))
      << njson(denied).dump();

  // Nothing changed: the other task has no comment and reads as before, the secret is as it was.
  EXPECT_TRUE(ok("list_task_comments", {{"taskId", other}}).empty());
  EXPECT_EQ(ok("get_task", {{"taskId", other}}), other_before);
  EXPECT_EQ(ok("get_project_secrets", {{"projectSlug", slug}}), secrets_before);

  // The lane's own work went on: completed with its summary, and the final text arrived whole.
  const auto runs = rows("SELECT result, summary FROM task_lane_runs WHERE task_id = '" + task + "'");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["result"], "success");
  EXPECT_EQ(runs[0]["summary"], "Road: stayed in my lane");
  const auto assignment = rows("SELECT session_id FROM task_lane_assignments WHERE task_id = '" + task + "'");
  ASSERT_FALSE(assignment.empty());
  const auto session = rows("SELECT transcript_path FROM sessions WHERE id = '" +
                            assignment[0]["session_id"].get<std::string>() + "'");
  ASSERT_TRUE(!session.empty() && session[0]["transcript_path"].is_string());
  EXPECT_TRUE(wait_until(
      [&] { return road_read(session[0]["transcript_path"].get<std::string>()).find("fertig ✓") != std::string::npos; },
      30s));
}

}  // namespace
