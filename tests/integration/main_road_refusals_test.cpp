// The main road's refusals: an agent of one project, working its lane, tries through its tool extension to comment
// on another project's task and to read another project's secret (it may use its own project's secrets only). Both
// are refused, the model sees why, both refusals are audited, and neither the other task nor the secret changes;
// the lane itself still completes. On the way the agent is told what it may do: its prompt documents exactly the
// tools its session offers and names no other, and names the lanes it may add todos to by their ids; a todo for a
// lane named otherwise is refused with those ids, one for the lane it hands over to is added.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text_pattern.hpp"
#include "json/tree_text.hpp"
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
  ASSERT_TRUE(reaches_lane(task, flow.review_lane));

  // The model saw both refusals, in the design's words: the project each names is resolved before the command
  // runs, so the secret's refusal is the scope's too.
  std::string answers;
  for (const auto& body : model_.requests()) answers += body;
  const std::string scope_error = "Agent Road Builder is scoped to project " + project.project_id +
                                  " and cannot operate in project " + other_project["id"].get<std::string>();
  int refused = 0;
  for (const auto& message :
       tessellar::json::parse_tree_or_discarded(model_.requests().back()).value("messages", njson::array()))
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
    const njson request = tessellar::json::parse_tree_or_discarded(body);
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
    const tessellar::core::TextPattern word("(^|[^A-Za-z0-9_])" + row.value("name", "") + "($|[^A-Za-z0-9_])");
    if (word.found_in(prompt)) named.insert(row.value("name", ""));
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
  const auto session =
      rows("SELECT transcript_path FROM sessions WHERE id = '" + assignment[0]["session_id"].get<std::string>() + "'");
  ASSERT_TRUE(!session.empty() && session[0]["transcript_path"].is_string());
  EXPECT_TRUE(wait_until(
      [&] { return road_read(session[0]["transcript_path"].get<std::string>()).find("fertig ✓") != std::string::npos; },
      30s));
}

// A worker made without the permission its lane's completion tools need (an agent or a role without a policy) is
// never handed the lane: the user's dispatch is refused with a text that names the worker and what it lacks, and the
// automatic dispatch holds the lane for the user with that text instead of starting a Pi that could only be whipped.
// Once the user grants the permission and resumes, the lane runs.
TEST_F(MainRoadRefusalsTest, AWorkerWithoutTheLanesPermissionsIsRefusedAndItsLaneHeldForTheUser) {
  const RoadProject project = make_project("Road", "RP");
  const RoadFlow flow = make_agent_flow("fake-1", "", {{"directPermissions", {"tasks.read"}}});
  ASSERT_FALSE(flow.review_lane.empty());
  const std::string agent_slug = ok("get_agent", {{"agentId", flow.agent_id}}).value("slug", "");
  const njson role = ok("create_role", {{"input", {{"name", "Road Planner"}, {"capacity", 1}}}});
  const std::string role_slug = role.value("slug", "");
  const njson role_flow = ok("create_workflow", {{"input",
                                                  {{"name", "Road role flow"},
                                                   {"lanes",
                                                    {{{"id", "lane-road-plan"},
                                                      {"key", "plan"},
                                                      {"name", "Plan"},
                                                      {"order", 1},
                                                      {"assignedEntityType", "role"},
                                                      {"assignedEntityId", role_slug},
                                                      {"successTransitionType", "end"},
                                                      {"failureTransitionType", "end"}}}}}}});
  ASSERT_TRUE(role_flow.contains("id")) << role_flow.dump();
  const std::string agent_task =
      make_task(project, "Road-mark-unpermitted no tools for me", flow.workflow_id, flow.build_lane);
  const std::string role_task = make_task(project, "Road-mark-unpermitted-role", role_flow["id"], "lane-road-plan");
  ASSERT_FALSE(agent_task.empty());
  ASSERT_FALSE(role_task.empty());
  const std::string agent_number = ok("get_task", {{"taskId", agent_task}}).value("number", "");
  const std::string role_number = ok("get_task", {{"taskId", role_task}}).value("number", "");

  struct Case {
    std::string task, refusal;
  };
  const std::vector<Case> cases{
      {agent_task, "Agent Road Builder (" + agent_slug + ") cannot work lane Build of task " + agent_number +
                       ": it lacks tasks.transition, which the lane's completion tools (complete_lane_as_success, "
                       "complete_lane_as_failure, request_user_intervention) need. Grant it through a policy or the "
                       "agent's direct permissions in Settings > Agents, then dispatch the task again."},
      {role_task, "Role Road Planner (" + role_slug + ") cannot work lane Plan of task " + role_number +
                      ": it lacks tasks.transition, which the lane's completion tools (complete_lane_as_success, "
                      "complete_lane_as_failure, request_user_intervention) need. Grant it through a policy or the "
                      "role's direct permissions in Settings > Roles, then dispatch the task again."},
  };
  const auto assignments = [&](const std::string& task) {
    return rows(
        "SELECT status, session_id, pending_outcome, completion_summary FROM task_lane_assignments WHERE "
        "task_id = '" +
        task + "'");
  };

  // The user's dispatch is refused and writes nothing.
  for (const auto& c : cases) {
    const njson refused = door_.invoke("dispatch_task_lane", {{"taskId", c.task}});
    EXPECT_EQ(refused["ok"], false) << refused.dump();
    EXPECT_EQ(refused.value("error", ""), c.refusal);
    EXPECT_TRUE(assignments(c.task).empty());
    EXPECT_EQ(ok("get_task", {{"taskId", c.task}}).value("status", ""), "ready");
  }
  EXPECT_TRUE(rows("SELECT 1 FROM agent_queue_entries").empty());
  EXPECT_TRUE(rows("SELECT 1 FROM role_queue_entries WHERE role_id = '" + role.value("id", "") + "'").empty());

  // The automatic dispatch holds each lane for the user with the refusal, and later ticks leave it so: no Pi, no
  // whip, no second assignment.
  ok("update_task_automation_settings", {{"projectSlug", project.slug}, {"autoDispatchOnBlockerCompletion", true}});
  for (int tick = 0; tick < 3; ++tick) ok("run_dispatcher_tick", njson::object());
  for (const auto& c : cases) {
    const auto held = assignments(c.task);
    ASSERT_EQ(held.size(), 1u) << njson(held).dump();
    EXPECT_EQ(held[0]["status"], "awaiting_user_intervention");
    EXPECT_EQ(held[0]["pending_outcome"], "needs_user");
    EXPECT_EQ(held[0]["completion_summary"], c.refusal);
    EXPECT_TRUE(held[0]["session_id"].is_null());
    const njson task = ok("get_task", {{"taskId", c.task}});
    EXPECT_EQ(task.value("status", ""), "in_review") << task.dump().substr(0, 2000);
    EXPECT_EQ(task.value("assigneeType", ""), "user");
  }
  EXPECT_FALSE(model_saw("Road-mark-unpermitted"));
  EXPECT_TRUE(rows("SELECT 1 FROM agent_queue_entries").empty());

  // Granted the permission, the agent's lane is dispatched again on the user's resume and worked to its end.
  ok("update_task_automation_settings", {{"projectSlug", project.slug}, {"autoDispatchOnBlockerCompletion", false}});
  ok("update_agent", {{"agentId", flow.agent_id},
                      {"input",
                       {{"name", "Road Builder"},
                        {"provider", "fake"},
                        {"model", "fake-1"},
                        {"directPermissions", {"tasks.read", "tasks.comment", "tasks.transition"}}}}});
  model_.script(
      "Road-mark-unpermitted no tools",
      {{"complete_lane_as_success", njson{{"taskId", agent_task}, {"summary", "Road: allowed now"}}.dump(), ""},
       {"", "{}", "Done."}});
  ok("resume_task_lane", {{"taskId", agent_task}});
  EXPECT_TRUE(reaches_lane(agent_task, flow.review_lane));
}

}  // namespace
