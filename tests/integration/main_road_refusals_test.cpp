// The main road's refusals: an agent of one project, working its lane, tries through its tool extension to comment
// on another project's task and to read another project's secret (it may use its own project's secrets only). Both
// are refused, the model sees why, both refusals are audited, and neither the other task nor the secret changes;
// the lane itself still completes. On the way the agent is told what it may do: its prompt documents exactly the
// tools its session offers and names no other, and names the lanes it may add todos to by their ids; a todo for a
// lane named otherwise is refused with those ids, one for the lane it hands over to is added.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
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
  ok("update_agent",
     {{"agentId", flow.agent_id},
      {"input",
       {{"name", "Road Builder"},
        {"provider", "fake"},
        {"model", "fake-1"},
        {"scope", "project"},
        {"projectId", project.project_id},
        {"directPermissions",
         {"tasks.read", "tasks.comment", "tasks.transition", "tasks.update", "projects.secrets.use"}}}}});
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

  const njson todo_by_name = {{"laneId", "Review"}, {"description", "Road: check the review"}};
  const njson todo_by_id = {{"laneId", flow.review_lane}, {"description", "Road: check the review"}};
  model_.script(
      "Road-mark-refuse",
      {{"add_task_todo", njson{{"taskId", task}, {"input", todo_by_name}}.dump(), ""},
       {"add_task_todo", njson{{"taskId", task}, {"input", todo_by_id}}.dump(), ""},
       {"comment_on_task", njson{{"taskId", other}, {"author", "worker"}, {"message", "Road: not my task"}}.dump(), ""},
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

  // The todo named by its lane's name was refused with the ids the agent may use, and the one for the lane it hands
  // over to stands.
  const std::string todo_refusal = "laneId: Workers on lane " + flow.build_lane + " can only create todos for " +
                                   flow.build_lane + ", " + flow.review_lane +
                                   ". Requested lane Review is not permitted.";
  EXPECT_NE(tool_results().find(todo_refusal), std::string::npos) << tool_results();
  const njson todos = ok("list_task_todos", {{"taskId", task}});
  ASSERT_EQ(todos.size(), 1u) << todos.dump();
  EXPECT_EQ(todos[0]["laneId"], flow.review_lane);

  // What the agent was told: the lane prompt, the first message of its conversation, against the tools its model
  // request offered (Pi's own besides).
  njson first_request;
  std::string prompt;
  for (const auto& body : model_.requests()) {
    const njson request = njson::parse(body, nullptr, false);
    for (const auto& message : request.value("messages", njson::array())) {
      if (message.value("role", "") != "user") continue;
      const njson& content = message["content"];
      const std::string text = content.is_string()                      ? content.get<std::string>()
                               : content.is_array() && !content.empty() ? content[0].value("text", "")
                                                                        : "";
      if (text.find("Road-mark-refuse") != std::string::npos) {
        prompt = text;
        first_request = request;
      }
      break;
    }
    if (!prompt.empty()) break;
  }
  ASSERT_FALSE(prompt.empty());
  std::set<std::string> offered;
  for (const auto& tool : first_request.value("tools", njson::array())) {
    const std::string name = tool["function"].value("name", "");
    if (name != "read" && name != "bash" && name != "edit" && name != "write") offered.insert(name);
    // What the command needs, the model is shown it needs.
    if (name == "add_task_todo") {
      const njson required = tool["function"]["parameters"]["properties"]["input"].value("required", njson::array());
      EXPECT_NE(std::find(required.begin(), required.end(), "laneId"), required.end()) << tool.dump();
    }
  }
  EXPECT_TRUE(offered.contains("add_task_todo") && offered.contains("get_project_secret")) << njson(offered).dump();
  std::set<std::string> documented;
  const auto help = prompt.find("Available Tessellar task tools");
  ASSERT_NE(help, std::string::npos);
  std::stringstream help_lines(prompt.substr(help, prompt.find("Critical completion rules:") - help));
  for (std::string line; std::getline(help_lines, line);) {
    const auto end = line.find_first_of("(:");
    if (line.starts_with("- ") && end != std::string::npos && line.substr(2, end - 2).find(' ') == std::string::npos)
      documented.insert(line.substr(2, end - 2));
  }
  EXPECT_EQ(documented, offered) << prompt;
  std::set<std::string> named;
  for (const auto& row : ok("list_tessellar_tools", njson::object())) {
    const std::regex word("(^|[^A-Za-z0-9_])" + row.value("name", "") + "($|[^A-Za-z0-9_])");
    if (std::regex_search(prompt, word)) named.insert(row.value("name", ""));
  }
  EXPECT_EQ(named, offered) << prompt;
  EXPECT_NE(prompt.find("Lanes add_task_todo takes as input.laneId here: " + flow.build_lane + " (Build, this lane), " +
                        flow.review_lane + " (Review, after success)."),
            std::string::npos)
      << prompt;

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
