// The first hour of a new user, as the window walks it: a project on an existing repository, an agent left to its
// own model, a workflow whose Build lane has no worktree of its own and whose Review lane is the user's, the agent's
// session opened before any work, a task created ready (which the dispatcher takes at once) and the user's own
// Dispatch right after. Pi runs with its default settings. The lane prompt must reach the worker once, on the agent's
// model, in the task's own workspace outside the managed clone, and the task must reach Review.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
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

class FirstHourRoadTest : public MainRoadFixture {
 protected:
  FirstHourRoadTest() {
    // Pi as installed: no default model and its own retries on, so only the agent's settings name the model.
    pi_settings_ = "{}";
  }

  std::string log_text() { return road_read(root_ / "runtime/logs/runtime-log.jsonl"); }

  // A workflow of agent lanes worked in the task's shared workspace (no worktree of their own), each handing on to
  // the next, then Review (the user's). The lanes are named and keyed as given.
  RoadFlow make_shared_workspace_flow(const std::vector<std::pair<std::string, std::string>>& agent_lanes) {
    RoadFlow flow;
    njson lanes = njson::array();
    for (std::size_t i = 0; i < agent_lanes.size(); ++i) {
      const std::string next = i + 1 < agent_lanes.size() ? "lane-" + agent_lanes[i + 1].first : "lane-first-review";
      lanes.push_back({{"id", "lane-" + agent_lanes[i].first},
                       {"key", agent_lanes[i].first},
                       {"name", agent_lanes[i].first},
                       {"order", static_cast<int>(i) + 1},
                       {"assignedEntityType", "agent"},
                       {"assignedEntityId", agent_lanes[i].second},
                       {"useSeparateWorktree", false},
                       {"successTransitionType", "lane"},
                       {"successTargetLaneId", next},
                       {"failureTransitionType", "end"}});
    }
    lanes.push_back({{"id", "lane-first-review"},
                     {"key", "review"},
                     {"name", "Review"},
                     {"order", static_cast<int>(agent_lanes.size()) + 1},
                     {"assignedEntityType", "user"},
                     {"successTransitionType", "end"},
                     {"failureTransitionType", "end"}});
    const njson workflow = ok("create_workflow", {{"input", {{"name", "First hour"}, {"lanes", lanes}}}});
    flow.workflow_id = workflow.value("id", "");
    flow.build_lane = "lane-" + agent_lanes.front().first;
    flow.review_lane = "lane-first-review";
    return flow;
  }

  njson make_user_agent(const std::string& name, const std::string& provider, const std::string& model,
                        const std::string& thinking) {
    return ok("create_agent", {{"input",
                                {{"name", name},
                                 {"provider", provider},
                                 {"model", model},
                                 {"thinkingLevel", thinking},
                                 {"directPermissions", {"tasks.read", "tasks.comment", "tasks.transition"}}}}});
  }

  // The bodies of the model requests of the conversation that opened with `opening`.
  std::vector<njson> conversation(const std::string& opening) {
    std::vector<njson> out;
    for (const auto& request : model_.requests()) {
      const njson body = tessellar::json::parse_tree_or_discarded(request);
      for (const auto& message : body.value("messages", njson::array())) {
        if (message.value("role", "") != "user") continue;
        if (message.dump().find(opening) != std::string::npos) out.push_back(body);
        break;
      }
    }
    return out;
  }

  // Whether the task stands in `lane` within `limit`.
  bool reaches_lane(const std::string& task, const std::string& lane, std::chrono::seconds limit) {
    njson seen;
    const bool reached = wait_until(
        [&] {
          seen = ok("get_task", {{"taskId", task}});
          return seen.value("currentLaneId", "") == lane;
        },
        limit);
    if (!reached) {
      const std::string log = log_text();
      ADD_FAILURE() << seen.dump().substr(0, 2000) << "\n" << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
    }
    return reached;
  }
};

TEST_F(FirstHourRoadTest, TheFirstDispatchReachesTheWorkerOnceOnItsModelInTheTaskWorkspace) {
  const RoadProject project = make_project("First hour", "FH", AutoDispatch::on);
  const std::string& slug = project.slug;
  const njson agent = make_user_agent("Checker", "fake", "fake-think", "high");
  const std::string agent_id = agent.value("id", "");
  const RoadFlow flow = make_shared_workspace_flow({{"Build", agent.value("slug", "")}});
  ASSERT_FALSE(flow.workflow_id.empty());

  // The user looks at the agent's session first: its Pi starts before any lane work.
  const njson session = ok("ensure_agent_session", {{"agentId", agent_id}, {"projectId", project.project_id}});
  ASSERT_TRUE(session.contains("id")) << session.dump();

  // The worker reports where it stands, then closes the lane.
  const auto clone = rows("SELECT local_path FROM repositories WHERE id = '" + project.repository_id + "'");
  ASSERT_EQ(clone.size(), 1u);
  const fs::path clone_path = clone[0]["local_path"].get<std::string>();
  const std::string task = make_task(project, "First-mark check the road", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  // The session opened with the agent's briefing, so that opens the conversation the lane prompt joins. The markers
  // are split by shell quotes, so that only the commands' output holds them whole.
  const std::vector<tessellar::testing::FakeModelServer::Step> work = {
      {"bash", njson{{"command", "echo WHE\"\"RE=$(pwd)"}}.dump(), ""},
      {"complete_lane_as_success", njson{{"taskId", task}, {"summary", "Checked"}}.dump(), ""},
      {"", "{}", "Lane finished."}};
  model_.script("You are Checker (checker) inside Tessellar.", work);
  model_.script("First-mark", work);
  // The user's Dispatch, right after the save that woke the dispatcher. It joins the run the dispatcher started; on
  // a busy machine that run may already have closed the lane, and then the task stands in the user's Review lane,
  // where Dispatch says so.
  const njson dispatched = door_.invoke("dispatch_task_lane", {{"taskId", task}});
  if (dispatched["ok"] != true) {
    EXPECT_NE(dispatched.dump().find("is currently in user-owned lane Review"), std::string::npos) << dispatched.dump();
  }

  ASSERT_TRUE(reaches_lane(task, flow.review_lane, 180s));

  // One delivery of the lane prompt, started once and never failed.
  const auto assignment = rows("SELECT * FROM task_lane_assignments WHERE task_id = '" + task + "'");
  ASSERT_EQ(assignment.size(), 1u) << njson(assignment).dump();
  int lane_prompts = 0;
  for (const auto& request : model_.requests()) {
    const njson body = tessellar::json::parse_tree_or_discarded(request);
    int users = 0;
    for (const auto& message : body.value("messages", njson::array()))
      if (message.value("role", "") == "user" && message.dump().find("First-mark") != std::string::npos) ++users;
    lane_prompts = std::max(lane_prompts, users);
  }
  EXPECT_EQ(lane_prompts, 1) << "the lane prompt reached the model more than once";
  EXPECT_TRUE(log_entries("sessions.run.start_attempt_failed").empty()) << log_text();
  EXPECT_TRUE(log_entries("sessions.run.start_failed").empty()) << log_text();
  EXPECT_EQ(log_text().find("already processing a message immediately after dispatch"), std::string::npos);

  // Every request went out on the agent's model, which is on record for the session.
  const auto requests = model_.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests)
    EXPECT_EQ(tessellar::json::parse_tree_or_discarded(request).value("model", ""), "fake-think")
        << request.substr(0, 400);
  const std::string session_id = assignment[0]["session_id"];
  const auto snapshots = rows("SELECT model_id FROM session_model_snapshots WHERE session_id = '" + session_id + "'");
  ASSERT_FALSE(snapshots.empty());
  EXPECT_EQ(snapshots[0]["model_id"], "fake-think");

  // The worker started where its prompt says, in the task's workspace under the project's folder, and the managed
  // clone holds nothing of the task.
  const fs::path workspace = root_ / "projects" / slug / "task-workspaces" / "tasks" / "FH-1";
  EXPECT_EQ(assignment[0]["runtime_cwd"], workspace.string());
  EXPECT_NE(assignment[0]["prompt"].get<std::string>().find("Runtime cwd: " + workspace.string()), std::string::npos)
      << assignment[0]["prompt"];
  EXPECT_TRUE(model_saw("WHERE=" + workspace.string())) << "the worker's Pi ran elsewhere";
  // Seen from outside: a lane reads the clone's git folder, which its worktree shares, but not the clone's files.
  EXPECT_EQ(road_git(clone_path, "diff --quiet HEAD"), 0) << "the managed clone shows the task's changes";
  EXPECT_EQ(road_git(clone_path, "ls-files --others --error-unmatch ."), 256) << "the managed clone holds new files";
  EXPECT_TRUE(fs::is_regular_file(workspace / "repos" / "app" / ".git")) << workspace;
}

// Two agents, as the second hour goes: the builder mails a third agent by the slug it can see and hands on; the
// checker's lane, dispatched by the builder's completion, runs on the checker's own model (a Z.ai one whose quota is
// nearly spent), its prompt documents only the tools the session offers under their schema names, and saving a
// model limit pauses the checker's running lane.
class TwoAgentRoadTest : public FirstHourRoadTest {
 protected:
  // Provider "zai" polls its quota at the fake quota service; its model talks to the fake model server.
  TwoAgentRoadTest() {
    njson models = tessellar::json::parse_tree(model_.models_json());
    models["providers"]["zai"] = {{"baseUrl", quota_.base_url()},
                                  {"api", "openai-completions"},
                                  {"apiKey", "quota-key"},
                                  {"compat", {{"supportsDeveloperRole", false}, {"supportsReasoningEffort", false}}},
                                  {"models", njson::array({{{"id", "glm-road"},
                                                            {"name", "GLM Road"},
                                                            {"baseUrl", model_.base_url()},
                                                            {"reasoning", true},
                                                            {"contextWindow", 200000},
                                                            {"maxTokens", 8192}}})}};
    models_json_ = models.dump(2);
    auth_json_ = R"({"zai":{"type":"api_key","key":"quota-key"}})";
  }
  tessellar::testing::FakeQuotaServer quota_;
};

TEST_F(TwoAgentRoadTest, TheCheckerWorksOnItsModelWithTheToolsItIsOfferedAndItsCappedModelPausesIt) {
  quota_.answer(200, R"({"success":true,"data":{"limits":[{"type":"TOKENS_LIMIT","unit":3,"percentage":95,)"
                     R"("nextResetTime":"2030-01-01T00:00:00Z"},{"type":"TOKENS_LIMIT","unit":6,"percentage":10}]}})");
  const RoadProject project = make_project("Two agents", "TA", AutoDispatch::on);
  const njson builder = make_user_agent("Builder", "fake", "fake-think", "high");
  const njson checker = make_user_agent("Checker", "zai", "glm-road", "high");
  const njson notifier = make_user_agent("Notifier", "fake", "fake-1", "off");
  const RoadFlow flow =
      make_shared_workspace_flow({{"Build-two", builder.value("slug", "")}, {"Check-two", checker.value("slug", "")}});
  ASSERT_FALSE(flow.workflow_id.empty());

  const std::string task = make_task(project, "Two-mark pass it on", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  model_.script(
      "Current lane: Build-two",
      {{"send_mail",
        njson{{"recipientType", "agent"}, {"recipientId", "notifier"}, {"taskId", task}, {"body", "Heads up"}}.dump(),
        ""},
       {"complete_lane_as_success", njson{{"taskId", task}, {"summary", "Built"}}.dump(), ""},
       {"", "{}", "Built."}});
  // The checker holds its lane in a long command, so the lane is mid-run when the limit is found.
  model_.script("Current lane: Check-two", {{"bash", njson{{"command", "sleep 90"}}.dump(), ""}, {"", "{}", "Held."}});
  ok("dispatch_task_lane", {{"taskId", task}});

  // The builder's mail reached the notifier, named by its slug.
  ASSERT_TRUE(reaches_lane(task, "lane-Check-two", 180s));
  EXPECT_TRUE(wait_until(
      [&] {
        return !rows("SELECT 1 FROM mailbox_message_deliveries WHERE recipient_type = 'agent' AND recipient_id = '" +
                     notifier.value("id", "") + "'")
                    .empty();
      },
      10s))
      << njson(rows("SELECT * FROM mailbox_message_deliveries")).dump();

  // The checker's lane runs on the checker's model, on record for the lane's pause.
  std::vector<njson> checking;
  ASSERT_TRUE(wait_until(
      [&] {
        checking = conversation("Current lane: Check-two");
        return !checking.empty();
      },
      120s))
      << log_text().substr(log_text().size() > 8000 ? log_text().size() - 8000 : 0);
  for (const auto& request : conversation("Current lane: Check-two")) EXPECT_EQ(request.value("model", ""), "glm-road");
  for (const auto& request : conversation("Current lane: Build-two"))
    EXPECT_EQ(request.value("model", ""), "fake-think");
  const auto check_assignment =
      rows("SELECT * FROM task_lane_assignments WHERE task_id = '" + task + "' AND lane_id = 'lane-Check-two'");
  ASSERT_EQ(check_assignment.size(), 1u);
  const std::string check_session = check_assignment[0]["session_id"];
  EXPECT_TRUE(wait_until(
      [&] {
        return !rows("SELECT 1 FROM session_model_snapshots WHERE session_id = '" + check_session +
                     "' AND model_id = 'glm-road'")
                    .empty();
      },
      30s));

  // The prompt names the ids the tools take, and documents the offered tools by their schemas' argument names.
  const std::string prompt = check_assignment[0]["prompt"];
  EXPECT_NE(prompt.find("Ids for Tessellar tools: task " + task + ", project " + project.project_id +
                        ", current lane lane-Check-two, agent " + checker.value("id", "")),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("task_id"), std::string::npos) << prompt;
  std::map<std::string, njson> offered;
  for (const auto& tool : checking.front().value("tools", njson::array()))
    offered[tool["function"].value("name", "")] = tool["function"].value("parameters", njson::object());
  ASSERT_TRUE(offered.contains("complete_lane_as_success")) << checking.front().value("tools", njson()).dump();
  std::stringstream lines(prompt.substr(prompt.find("Available Tessellar task tools")));
  int documented = 0;
  for (std::string line; std::getline(lines, line) && line.rfind("Critical completion rules", 0) != 0;) {
    const auto open = line.find('(');
    if (line.rfind("- ", 0) != 0 || open == std::string::npos || line.find("): ") == std::string::npos) continue;
    const std::string name = line.substr(2, open - 2);
    if (name.find(' ') != std::string::npos) continue;
    ++documented;
    ASSERT_TRUE(offered.contains(name)) << name << " is documented but not offered";
    std::stringstream args(line.substr(open + 1, line.find("): ") - open - 1));
    for (std::string arg; std::getline(args, arg, ',');) {
      for (char drop : {' ', '?'}) arg.erase(std::remove(arg.begin(), arg.end(), drop), arg.end());
      for (const auto& part : {arg.substr(0, arg.find('|')),
                               arg.find('|') == std::string::npos ? std::string() : arg.substr(arg.find('|') + 1)})
        if (!part.empty()) {
          EXPECT_TRUE(offered[name].value("properties", njson::object()).contains(part))
              << name << " documents " << part << "; its schema: " << offered[name].dump();
        }
    }
  }
  EXPECT_GE(documented, 10);
  EXPECT_EQ(prompt.find("- add_task_todo("), std::string::npos);  // tasks.update is not the checker's

  // A model limit saved while the checker's model is nearly spent pauses the running lane.
  ok("save_harness_model_limit_policy",
     {{"modelRef", {{"provider", "zai"}, {"modelId", "glm-road"}, {"api", "openai-completions"}}},
      {"rolling5hPercent", 50}});
  std::vector<njson> paused;
  EXPECT_TRUE(wait_until(
      [&] {
        ok("run_dispatcher_tick", njson::object());
        paused = rows("SELECT status FROM task_lane_assignments WHERE id = '" +
                      check_assignment[0]["id"].get<std::string>() + "'");
        return !paused.empty() && paused[0]["status"] == "paused_by_user";
      },
      60s))
      << (paused.empty() ? "no assignment" : paused[0].dump());
}

// A lazy worker, with the Pi's idle close as installed: the turn that ends without a completion leaves the session
// idle at once, and the dispatcher's whip reaches the same live Pi, not a new one a minute and a half later.
class LazyWorkerRoadTest : public FirstHourRoadTest {
 protected:
  LazyWorkerRoadTest() { extra_env_.insert_or_assign("TESSELLAR_SESSION_IDLE_CLOSE_MS", std::nullopt); }
};

TEST_F(LazyWorkerRoadTest, TheWhipReachesTheLivePiSoonAfterTheLazyTurn) {
  const RoadProject project = make_project("Lazy", "LZ", AutoDispatch::on);
  const njson agent = make_user_agent("Idler", "fake", "fake-1", "off");
  const RoadFlow flow = make_shared_workspace_flow({{"Build", agent.value("slug", "")}});
  const std::string task = make_task(project, "Lazy-mark look around", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  model_.script("Lazy-mark", {{"", "{}", "I had a look and stopped here."}});
  ok("dispatch_task_lane", {{"taskId", task}});
  const njson assignment = wait_for_assignment(task);
  ASSERT_TRUE(assignment["session_id"].is_string()) << assignment.dump();
  const std::string session = assignment["session_id"];
  const fs::path workspace = assignment["runtime_cwd"].get<std::string>();

  // The lazy turn ends: the session is idle while its Pi still runs.
  ASSERT_TRUE(wait_until([&] { return model_saw("Lazy-mark"); }, 120s));
  EXPECT_TRUE(wait_until(
      [&] {
        const auto row = rows("SELECT session_status FROM sessions WHERE id = '" + session + "'");
        return !row.empty() && row[0]["session_status"] == "idle";
      },
      30s))
      << njson(rows("SELECT session_status FROM sessions WHERE id = '" + session + "'")).dump();
  const std::vector<int> lazy_pi = road_processes_in(workspace);
  ASSERT_FALSE(lazy_pi.empty()) << "no Pi runs in " << workspace;

  // Ticks past the start-up grace: the whip reaches the model well before an idle Pi would be closed.
  start_assignment_long_ago(assignment["id"]);
  const auto whipped = [&] { return model_saw("Keep working until you are done"); };
  ASSERT_TRUE(wait_until(
      [&] {
        if (whipped()) return true;
        ok("run_dispatcher_tick", njson::object());
        return wait_until(whipped, 5s);
      },
      60s))
      << njson(rows("SELECT * FROM task_lane_assignments")).dump() << "\n"
      << log_text().substr(log_text().size() > 6000 ? log_text().size() - 6000 : 0);
  const std::vector<int> whipped_pi = road_processes_in(workspace);
  for (int pid : lazy_pi)
    EXPECT_NE(std::find(whipped_pi.begin(), whipped_pi.end(), pid), whipped_pi.end()) << "the whip needed a new Pi";
}

// Headless with no window open (a paired phone alone): a session the user opened streams its reply, and the
// absent window is no error.
class HeadlessRoadTest : public FirstHourRoadTest {
 protected:
  HeadlessRoadTest() { window_open_ = false; }
};

TEST_F(HeadlessRoadTest, AStreamingSessionWithNoWindowLogsNoErrors) {
  (void)make_project("Headless", "HL", AutoDispatch::on);
  const std::string session = ok("create_session", {{"title", "Headless chat"}}).value("id", "");
  ASSERT_FALSE(session.empty());
  ok("send_session_message", {{"sessionId", session}, {"message", "long 30"}, {"runId", "run-headless-1"}});
  ASSERT_TRUE(wait_until([&] { return !log_entries("sessions.run.agent_end").empty(); }, 120s)) << log_text();
  std::vector<njson> errors;
  for (const auto& entry : log_entries("sessions.rpc.emit_failed")) errors.push_back(entry);
  EXPECT_TRUE(errors.empty()) << njson(errors).dump().substr(0, 2000);
  EXPECT_LE(log_entries("sessions.rpc.emit_skipped").size(), 1u);
}

}  // namespace
