// The tool bridge of the real binary holding a live agent process: the real Pi works a lane (held in a long shell
// command of its own) and the test takes the secret, client id and session id that the process's tool extension
// took, the bridge's address from its instance record, and calls over real HTTP. The secret acts only as its binding:
// another session's id, another actor's context and a replay after the process ended are refused and audited; the
// status route shows a caller without the secret only the health body; and a burst of bad requests (slow headers,
// oversized and broken bodies, misbound calls) never stops the bound client.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_binding.hpp"
#include "fixtures/http_client.hpp"
#include "json/tree_text.hpp"
#include "main_road_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;

class BridgeBindingTest : public MainRoadFixture {
 protected:
  std::pair<unsigned, njson> invoke(const njson& request) {
    const auto reply =
        tessellar::testing::http_request(port_, "POST", "/invoke", {{"Host", "127.0.0.1"}}, request.dump());
    return {reply.status, tessellar::json::parse_tree_or_discarded(reply.body)};
  }

  std::uint16_t port_ = 0;
};

TEST_F(BridgeBindingTest, ASecretActsOnlyAsItsBindingAndOnlyWhileItsProcessLives) {
  const RoadProject project = make_project("Bound", "BD");
  const RoadFlow flow = make_agent_flow();
  ASSERT_FALSE(flow.build_lane.empty());
  const std::string task = make_task(project, "Binding-mark hold the line", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  // The worker's turn stays in a shell command while the test calls with its secret.
  model_.script("Binding-mark", {{"bash", njson{{"command", "sleep 45"}}.dump(), ""}, {"", "{}", "Held."}});
  ok("dispatch_task_lane", {{"taskId", task}});

  const njson assignment = wait_for_assignment(task);
  ASSERT_TRUE(assignment["runtime_cwd"].is_string()) << assignment.dump();
  const std::string session = assignment["session_id"];
  const LiveBinding binding = find_live_binding(assignment, root_);
  ASSERT_FALSE(binding.env.empty());
  auto env = binding.env;
  const int pi_pid = binding.pi_pid;
  // The shell command has started: the turn is running.
  ASSERT_TRUE(wait_until([&] { return model_.requests().size() >= 1; }, 30s));

  // The address the process was given is the one of the instance record.
  const njson& record = binding.record;
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["url"], env["TESSELLAR_BRIDGE_URL"]);
  EXPECT_EQ(record["instanceId"], env["TESSELLAR_BRIDGE_INSTANCE_ID"]);
  port_ = binding.port;

  const njson actor = tessellar::json::parse_tree(env["TESSELLAR_AUTH_CONTEXT_JSON"]);
  ASSERT_EQ(actor, (njson{{"actorType", "agent"}, {"actorId", flow.agent_id}}));
  const njson good = {{"token", env["TESSELLAR_BRIDGE_TOKEN"]},
                      {"command", "get_task"},
                      {"clientId", env["TESSELLAR_BRIDGE_CLIENT_ID"]},
                      {"bridgeInstanceId", env["TESSELLAR_BRIDGE_INSTANCE_ID"]},
                      {"sessionId", session},
                      {"authorization", actor},
                      {"payload", {{"taskId", task}}}};
  auto with = [&](const std::string& key, njson value) {
    njson request = good;
    request[key] = std::move(value);
    return request;
  };
  {
    const auto [status, answer] = invoke(good);
    ASSERT_EQ(status, 200u) << answer.dump();
    EXPECT_EQ(answer["data"]["id"], task);
  }
  const std::string other_session = "session-of-someone-else";
  struct Refusal {
    std::string name;
    njson request;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"another session's id", with("sessionId", other_session),
       "Tessellar bridge call does not name the session its client was started for"},
      {"the desktop user's context", with("authorization", {{"actorType", "user"}, {"actorId", "desktop-user"}}),
       "Tessellar bridge authorization does not match the context issued to the session"},
      {"another agent's context", with("authorization", {{"actorType", "agent"}, {"actorId", "agent-supervisor"}}),
       "Tessellar bridge authorization does not match the context issued to the session"},
      {"another bridge instance", with("bridgeInstanceId", "bridge-instance-of-an-earlier-run"),
       "Tessellar bridge call does not name the bridge instance its client was bound to"},
      {"no bridge instance", with("bridgeInstanceId", nullptr),
       "Tessellar bridge call does not name the bridge instance its client was bound to"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto [status, answer] = invoke(r.request);
    EXPECT_EQ(status, 400u);
    EXPECT_EQ(answer, (njson{{"success", false}, {"error", r.error}}));
  }
  // A token that is missing, null or no text opens nothing and is refused unauthenticated.
  njson without_token = good;
  without_token.erase("token");
  for (const njson& request : {without_token, with("token", nullptr), with("token", 42)}) {
    SCOPED_TRACE(request.dump());
    const auto [status, answer] = invoke(request);
    EXPECT_EQ(status, 400u);
    EXPECT_TRUE(answer.value("error", "").starts_with("Unable to parse tool bridge request")) << answer.dump();
  }

  // The diagnostics need the secret; without it the route answers the health body alone.
  const auto health = tessellar::testing::http_request(port_, "GET", "/status", {{"Host", "127.0.0.1"}});
  EXPECT_EQ(tessellar::json::parse_tree(health.body)["data"],
            (njson{{"instanceId", record["instanceId"]}, {"service", "tessellar-tool-bridge"}}));
  const auto own = tessellar::testing::http_request(port_, "GET", "/status",
                                                    {{"Host", "127.0.0.1"},
                                                     {"X-Tessellar-Bridge-Client", env["TESSELLAR_BRIDGE_CLIENT_ID"]},
                                                     {"X-Tessellar-Bridge-Token", env["TESSELLAR_BRIDGE_TOKEN"]}});
  const njson diagnostics = tessellar::json::parse_tree(own.body)["data"];
  EXPECT_EQ(diagnostics["instance"]["instanceId"], record["instanceId"]);
  ASSERT_TRUE(diagnostics["clients"].is_array()) << own.body.substr(0, 2000);
  ASSERT_EQ(diagnostics["clients"].size(), 1u);
  EXPECT_EQ(diagnostics["clients"][0]["clientId"], env["TESSELLAR_BRIDGE_CLIENT_ID"]);
  // The calls that claimed another session or actor are shown under the binding's own.
  EXPECT_EQ(diagnostics["clients"][0]["sessionId"], session);
  EXPECT_EQ(diagnostics["clients"][0]["actorType"], "agent");
  EXPECT_EQ(diagnostics["clients"][0]["actorId"], flow.agent_id);
  for (const auto& request : diagnostics["recentRequests"]) EXPECT_EQ(request["sessionId"], session);

  // 200 bad requests at once, while the bound client goes on calling.
  std::atomic<bool> done{false};
  std::atomic<int> answered_good{0};
  std::atomic<int> failed_good{0};
  std::thread client([&] {
    while (!done) {
      try {
        const auto [status, answer] = invoke(good);
        (status == 200 && answer.value("success", false) ? answered_good : failed_good)++;
      } catch (...) {
        failed_good++;
      }
      // About a hundred calls while the slow ones are held for the read limit: each is a whole bridge call.
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<std::thread> attackers;
  std::atomic<int> slow{0}, oversized{0}, broken{0}, misbound{0};
  const std::string misbound_body = with("sessionId", other_session).dump();
  for (int i = 0; i < 200; ++i) {
    attackers.emplace_back([&, i] {
      try {
        tessellar::testing::RawConnection raw(port_);
        switch (i % 4) {
          case 0:
            raw.send("POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            if (tessellar::testing::raw_status(raw.read_to_close(30s)) == 408) slow++;
            break;
          case 1:
            raw.send("POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n");
            if (tessellar::testing::raw_status(raw.read_to_close(30s)) == 413) oversized++;
            break;
          case 2:
            raw.send(
                "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 9\r\n\r\nnot json!");
            if (tessellar::testing::raw_status(raw.read_to_close(30s)) == 400) broken++;
            break;
          default:
            raw.send("POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(misbound_body.size()) + "\r\n\r\n" + misbound_body);
            if (tessellar::testing::raw_status(raw.read_to_close(30s)) == 400) misbound++;
        }
      } catch (...) {
      }
    });
  }
  for (auto& t : attackers) t.join();
  done = true;
  client.join();
  EXPECT_EQ(slow.load(), 50);
  EXPECT_EQ(oversized.load(), 50);
  EXPECT_EQ(broken.load(), 50);
  EXPECT_EQ(misbound.load(), 50);
  EXPECT_GT(answered_good.load(), 5);
  EXPECT_EQ(failed_good.load(), 0);

  // The process ends (the user stops the lane): its secret opens nothing from then on.
  ok("stop_task_activity", {{"taskId", task}});
  ASSERT_TRUE(wait_until([&] { return ::kill(pi_pid, 0) != 0; }, 30s));
  bool replay_bound = false;
  {
    const auto [status, answer] = invoke(good);
    EXPECT_EQ(status, 400u);
    const std::string error = answer.value("error", "");
    replay_bound = error == "Tessellar bridge session " + session + " has no live runtime for this client";
    EXPECT_TRUE(replay_bound || error == "Invalid Tessellar bridge token") << answer.dump();
  }

  // Each refusal left its audit line under the identity the secret is bound to, never the session or actor the
  // call claimed: the misbound calls (the five refusals and the burst's 50) and the replay while its binding
  // lasts name the agent and its own session; the calls whose token opens nothing (the three bad tokens, the
  // burst's broken bodies, a replay after its binding was pruned) are unauthenticated.
  const std::string log = road_read(root_ / "runtime/logs/runtime-log.jsonl");
  const std::string agent = "actor=agent:" + flow.agent_id;
  EXPECT_EQ(binding_count_lines(log, {"auth.audit", "action=bridge.invoke.get_task", agent,
                                      "object=session:" + session + " ", "outcome=denied"}),
            55 + (replay_bound ? 1 : 0));
  EXPECT_EQ(binding_count_lines(log, {"auth.audit", "action=bridge.invoke.get_task actor=unauthenticated",
                                      "object=none", "outcome=denied"}),
            3 + (replay_bound ? 0 : 1));
  EXPECT_EQ(binding_count_lines(log, {"auth.audit", "action=bridge.invoke actor=unauthenticated", "outcome=denied"}),
            50);
  for (const std::string& claimed : std::vector<std::string>{
           "object=session:" + other_session, "actor=user:desktop-user", "actor=agent:agent-supervisor"}) {
    EXPECT_EQ(binding_count_lines(log, {"auth.audit", "action=bridge.invoke", claimed, "outcome=denied"}), 0)
        << claimed;
  }
}

// Every tool as the lane prompt documents it, called with a live worker's secret: optional arguments left out,
// the names it gives in snake_case, the flat forms, and an attachment by the path of a file of the session.
TEST_F(BridgeBindingTest, TheToolsTheLanePromptDocumentsAreTakenAsItDocumentsThem) {
  const RoadProject project = make_project("Documented", "DC");
  const RoadFlow flow = make_agent_flow("fake-1", "",
                                        {{"directPermissions",
                                          {"tasks.read", "tasks.comment", "tasks.transition", "tasks.update",
                                           "tasks.create", "tasks.dependencies.write", "tasks.attachments.write"}}});
  ASSERT_FALSE(flow.build_lane.empty());
  const std::string task = make_task(project, "Documented-mark hold the line", flow.workflow_id, flow.build_lane);
  const std::string other = make_task(project, "Documented neighbour", flow.workflow_id, flow.review_lane);
  ASSERT_FALSE(task.empty());
  ASSERT_FALSE(other.empty());
  model_.script("Documented-mark", {{"bash", njson{{"command", "sleep 90"}}.dump(), ""}, {"", "{}", "Held."}});
  ok("dispatch_task_lane", {{"taskId", task}});
  const njson assignment = wait_for_assignment(task);
  ASSERT_TRUE(assignment["runtime_cwd"].is_string()) << assignment.dump();
  const std::string session = assignment["session_id"];
  const fs::path cwd = assignment["runtime_cwd"].get<std::string>();
  const LiveBinding binding = find_live_binding(assignment, root_);
  ASSERT_NE(binding.pi_pid, 0);
  auto env = binding.env;
  port_ = binding.port;
  ASSERT_TRUE(wait_until([&] { return model_.requests().size() >= 1; }, 30s));
  road_write(cwd / "notes/attach-me.txt", "attached by path\n");
  // Mail waiting for the lane, as the user's mail to the active assignment leaves it (without its live delivery).
  execute(
      "INSERT INTO mailbox_messages (id, project_id, task_id, sender_type, sender_id, sender_label, body, priority, "
      "created_at, updated_at) VALUES ('mail-documented', '" +
      project.project_id + "', '" + task +
      "', 'user', 'desktop-user', 'User', 'Documented mail in', 'normal', 'x', 'x')");
  execute(
      "INSERT INTO mailbox_message_deliveries (id, message_id, recipient_type, recipient_id, recipient_label, "
      "assignment_id, created_at, updated_at) VALUES ('delivery-documented', 'mail-documented', 'assignment', '" +
      assignment["id"].get<std::string>() + "', 'Build', '" + assignment["id"].get<std::string>() + "', 'x', 'x')");
  road_write(base_ / "outside.txt", "not the session's\n");

  std::string reference, comment, todo, child, dependency, attachment;
  struct Documented {
    std::string command;
    std::function<njson()> payload;
    std::function<void(const njson& data)> keep = nullptr;
  };
  const njson task_only = {{"taskId", task}};
  const njson subtask = {{"title", "Documented child"},
                         {"type", "task"},
                         {"status", "ready"},
                         {"priority", "P2"},
                         {"assigneeType", "unassigned"},
                         {"workflowId", flow.workflow_id},
                         {"currentLaneId", flow.review_lane}};
  const std::vector<Documented> calls = {
      {"get_task_context", [&] { return task_only; }},
      {"list_task_comments", [&] { return task_only; }},
      {"list_task_attachments", [&] { return task_only; }},
      {"search_task_comments",
       [&] {
         return njson{{"taskId", task}, {"query", "Documented"}, {"limit", 5}};
       }},
      {"search_task_comment_file_mentions",
       [&] {
         return njson{{"taskId", task}, {"query", "README"}};
       }},
      {"list_task_todos", [&] { return task_only; }},
      {"list_unfinished_task_todos", [&] { return task_only; }},
      {"list_unfinished_task_todos",
       [&] {
         return njson{{"taskId", task}, {"laneId", flow.build_lane}};
       }},
      {"list_task_repositories", [&] { return task_only; }},
      {"list_task_file_references", [&] { return task_only; }},
      {"add_task_file_reference",
       [&] {
         return njson{{"taskId", task}, {"repositoryId", project.repository_id}, {"relativePath", "README.md"}};
       },
       [&](const njson& d) { reference = d.value("id", ""); }},
      {"remove_task_file_reference",
       [&] {
         return njson{{"referenceId", reference}};
       }},
      {"comment_on_task",
       [&] {
         return njson{{"taskId", task}, {"author", "worker"}, {"message", "Documented comment"}};
       },
       [&](const njson& d) { comment = d.value("id", ""); }},
      {"comment_on_task",
       [&] {
         return njson{{"taskId", task},
                      {"author", "worker"},
                      {"message", "Documented reply"},
                      {"interruptAgent", false},
                      {"parentCommentId", comment}};
       }},
      {"bulk_update_tasks",
       [&] {
         return njson{{"taskIds", {other}}, {"input", {{"priority", "P1"}}}};
       }},
      {"bulk_comment_on_tasks",
       [&] {
         return njson{{"taskIds", {other}}, {"author", "worker"}, {"message", "Documented note on many"}};
       }},
      {"get_unread_task_comments", [&] { return task_only; }},
      {"mark_task_comments_read", [&] { return task_only; }},
      {"get_unread_mail", [&] { return task_only; }},
      {"get_unread_mail", [&] { return njson::object(); }},
      // An empty list of deliveries marks the whole mailbox, as no list does.
      {"mark_mail_read",
       [&] {
         return njson{{"taskId", task}, {"deliveryIds", njson::array()}};
       },
       [&](const njson& d) {
         ASSERT_EQ(d.size(), 1u) << d.dump();
         EXPECT_EQ(d[0]["deliveryId"], "delivery-documented");
         EXPECT_EQ(d[0]["readSessionId"], session);
       }},
      {"mark_mail_read", [&] { return njson::object(); }},
      {"send_mail",
       [&] {
         return njson{{"taskId", task}, {"recipientType", "user"}, {"body", "Documented mail"}};
       }},
      {"remind_me",
       [&] {
         return njson{{"message", "Documented reminder"}, {"delayMinutes", 30}};
       }},
      {"add_task_todo",
       [&] {
         return njson{{"input", {{"description", "Documented todo"}, {"laneId", flow.build_lane}}}};
       },
       [&](const njson& d) { todo = d.value("id", ""); }},
      {"mark_task_todo_finished",
       [&] {
         return njson{{"todoId", todo}};
       }},
      {"mark_task_todo_unfinished",
       [&] {
         return njson{{"todoId", todo}};
       }},
      {"mark_task_todo_finished",
       [&] {
         return njson{{"todoId", todo}};
       }},
      // Under the neighbour: a subtask of the worked task would hold its lane until the subtask is done.
      {"create_subtask",
       [&] {
         return njson{{"parent_task_id", other}, {"input", subtask}};
       },
       [&](const njson& d) { child = d.value("id", ""); }},
      {"add_task_dependency",
       [&] {
         return njson{{"blocker_task_id", other}, {"blocked_task_id", child}};
       },
       [&](const njson& d) { dependency = d.value("id", ""); }},
      {"remove_task_dependency",
       [&] {
         return njson{{"dependency_id", dependency}};
       }},
      {"add_task_attachment",
       [&] {
         return njson{{"task_id", task}, {"input", {{"filePath", "notes/attach-me.txt"}}}};
       },
       [&](const njson& d) {
         attachment = d.value("id", "");
         EXPECT_EQ(d["fileName"], "attach-me.txt");
         EXPECT_EQ(d["byteSize"], 17);
       }},
      {"add_task_attachment",
       [&] {
         return njson{
             {"task_id", task},
             {"input", {{"fileName", "inline.txt"}, {"mediaType", "text/plain"}, {"base64Data", "aW5saW5lCg=="}}}};
       }},
      {"remove_task_attachment",
       [&] {
         return njson{{"attachment_id", attachment}};
       }},
      {"complete_lane_as_failure",
       [&] {
         return njson{{"task_id", task}, {"summary", "A slice is done"}, {"actuallyFailed", false}};
       }},
      {"request_user_intervention",
       [&] {
         return njson{{"task_id", task}, {"summary", "Another slice is done"}, {"actuallyBlocked", false}};
       }},
      {"complete_lane_as_success",
       [&] {
         return njson{{"task_id", task}, {"summary", "Documented summary"}};
       }},
  };
  const njson actor = tessellar::json::parse_tree(env["TESSELLAR_AUTH_CONTEXT_JSON"]);
  auto request = [&](const std::string& command, const njson& payload) {
    return njson{{"token", env["TESSELLAR_BRIDGE_TOKEN"]},
                 {"command", command},
                 {"clientId", env["TESSELLAR_BRIDGE_CLIENT_ID"]},
                 {"bridgeInstanceId", env["TESSELLAR_BRIDGE_INSTANCE_ID"]},
                 {"sessionId", session},
                 {"authorization", actor},
                 {"payload", payload}};
  };
  for (const auto& call : calls) {
    const njson payload = call.payload();
    SCOPED_TRACE(call.command + " " + payload.dump());
    const auto [status, answer] = invoke(request(call.command, payload));
    EXPECT_EQ(status, 200u) << answer.dump();
    if (call.keep && status == 200u) call.keep(answer["data"]);
    if (call.command == "remove_task_attachment") {
      // A file outside the session's working directory is not taken by its path.
      const auto [refused, why] = invoke(request(
          "add_task_attachment", {{"task_id", task}, {"input", {{"filePath", (base_ / "outside.txt").string()}}}}));
      EXPECT_EQ(refused, 400u);
      EXPECT_NE(why.value("error", "").find("is not inside the session's working directory"), std::string::npos)
          << why.dump();
    }
  }
  // The success moved the task on to the review lane.
  EXPECT_EQ(rows("SELECT current_lane_id FROM tasks WHERE id = '" + task + "'")[0]["current_lane_id"],
            flow.review_lane);
}

// A session the user opens (no agent, no role) has the desktop user's tools: the real Pi calls one through the
// extension and the model sees the bridge's answer.
TEST_F(BridgeBindingTest, ASessionTheUserOpensCallsToolsAsTheDesktopUser) {
  const RoadProject project = make_project("Own", "OW");
  const RoadFlow flow = make_agent_flow();
  const std::string task = make_task(project, "Read by the user's session", flow.workflow_id, flow.review_lane);
  ASSERT_FALSE(task.empty());
  const std::string session = ok("create_session", {{"title", "Mine"}}).value("id", "");
  ASSERT_FALSE(session.empty());
  ok("send_session_message",
     {{"sessionId", session}, {"message", "call get_task " + njson{{"taskId", task}}.dump()}, {"runId", ""}});
  // The request after the tool ran carries its result.
  std::string seen;
  ASSERT_TRUE(wait_until(
      [&] {
        seen = model_.requests().empty() ? "" : tool_results();
        return !seen.empty();
      },
      90s));
  EXPECT_EQ(seen.find("no issued authorization context"), std::string::npos) << seen;
  EXPECT_NE(model_.requests().back().find("Read by the user's session"), std::string::npos) << seen;
}

// Pi's tools start programs with Pi's environment: the bridge secret is in neither, and no program a tool starts can
// call the bridge as the session. It reaches the tool extension alone, which keeps it across an in-place reload.
TEST_F(BridgeBindingTest, TheSecretReachesTheToolExtensionAloneAndOutlastsAReload) {
  const RoadProject project = make_project("Sealed", "SL");
  const RoadFlow flow = make_agent_flow();
  const std::string task = make_task(project, "Sealed task for the bridge", flow.workflow_id, flow.review_lane);
  ASSERT_FALSE(task.empty());
  const std::string session = ok("create_session", {{"title", "Sealed"}}).value("id", "");
  ASSERT_FALSE(session.empty());
  // Each turn calls one tool; the model's reply after it quotes the tool's result.
  int turns = 0;
  const auto turn = [&](const std::string& tool, const njson& arguments) {
    ok("send_session_message", {{"sessionId", session}, {"message", "call " + tool + " " + arguments.dump()}});
    ++turns;
    njson record;
    std::vector<std::string> results;
    EXPECT_TRUE(wait_until(
        [&] {
          record = ok("get_session_record", {{"sessionId", session}});
          results.clear();
          for (const auto& event : record["events"]) {
            const std::string message = event.value("message", "");
            if (event.value("kind", "") == "assistant" && message.starts_with("TOOL RESULT SEEN"))
              results.push_back(message);
          }
          return record["status"] != "active" && static_cast<int>(results.size()) == turns;
        },
        90s))
        << record.dump().substr(0, 4000);
    return results.empty() ? std::string() : results.back();
  };
  // In the session's own home, which its tools may write.
  const fs::path home = road_binding_file(root_, session).parent_path().parent_path();
  const fs::path before = home / "tool-env-before", after = home / "tool-env-after";
  turn("bash", {{"command", "env > '" + before.string() + "'"}});
  EXPECT_NE(turn("get_task", {{"taskId", task}}).find("Sealed task for the bridge"), std::string::npos);
  const LiveBinding binding = find_live_binding({{"session_id", session}}, root_);
  const std::string token = binding.env.at("TESSELLAR_BRIDGE_TOKEN");
  ASSERT_FALSE(token.empty());

  // Reloaded in place, the same process still calls the bridge as the session.
  const njson reloaded = ok("reload_session", {{"sessionId", session}});
  EXPECT_EQ(reloaded["controlOperation"]["status"], "succeeded") << reloaded.dump().substr(0, 2000);
  EXPECT_EQ(find_live_binding({{"session_id", session}}, root_).pi_pid, binding.pi_pid);
  EXPECT_NE(turn("get_task", {{"taskId", task}}).find("Sealed task for the bridge"), std::string::npos);
  turn("bash", {{"command", "env > '" + after.string() + "'"}});

  // Neither the tools' programs nor Pi itself hold the secret or any part of the binding, nor learn where the storage
  // root is; it was handed over in a pipe, with no file left anywhere.
  for (const fs::path& file : {before, after}) {
    const std::string env = road_read(file);
    EXPECT_NE(env.find("PATH="), std::string::npos) << file;
    EXPECT_EQ(env.find(token), std::string::npos) << file;
    EXPECT_EQ(env.find("TESSELLAR_BRIDGE_"), std::string::npos) << file << "\n" << env;
    EXPECT_EQ(env.find("TESSELLAR_AUTH_CONTEXT_JSON"), std::string::npos) << file;
    EXPECT_EQ(env.find("TESSELLAR_STORAGE_ROOT"), std::string::npos) << file;
  }
  const auto pi_env = binding_process_env(binding.pi_pid);
  ASSERT_TRUE(pi_env.contains("TESSELLAR_BRIDGE_HANDOFF_FD"));
  EXPECT_FALSE(pi_env.contains("TESSELLAR_STORAGE_ROOT"));
  for (const auto& [name, value] : pi_env) EXPECT_EQ(value.find(token), std::string::npos) << name;
  EXPECT_EQ(road_read("/proc/" + std::to_string(binding.pi_pid) + "/cmdline").find(token), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "runtime/bridge-handoff"));
}

}  // namespace

namespace {

// An agent's own tools, run as the user, reach its worktree and nothing else of the storage root: not the database,
// the secret store, the runtime folder (hand-off, logs), another task's worktree or another live Pi's environment.
TEST_F(BridgeBindingTest, AnAgentsOwnToolsReachItsWorktreeAndNothingElseOfTheStorageRoot) {
  const RoadProject project = make_project("Confined", "CF");
  ok("create_project_secret",
     {{"projectSlug", project.slug}, {"input", {{"secretKey", "DEPLOY_TOKEN"}, {"value", "confined-secret-value"}}}});
  const RoadFlow holder = make_agent_flow("fake-1", "", {{"name", "Holder"}});
  const RoadFlow prober = make_agent_flow("fake-1", "", {{"name", "Prober"}});
  const auto pi_settings = ok("get_pi_runtime_settings", njson::object());
  EXPECT_EQ(pi_settings["confineAgents"], true);
  EXPECT_EQ(pi_settings["agentConfinement"], "confined") << pi_settings.dump();

  // The other task's lane stays live, its Pi busy in a tool call until the test lets it go.
  const fs::path release = base_ / "home/release";
  const std::string held = make_task(project, "Hold-mark keep a lane live", holder.workflow_id, holder.build_lane);
  model_.script("Hold-mark", {{"bash",
                               njson{{"command", "until [ -e '" + release.string() +
                                                     "' ]; do sleep 0.2; done; echo "
                                                     "RELEASED"}}
                                   .dump(),
                               ""},
                              {"", "{}", "Held."}});
  ok("dispatch_task_lane", {{"taskId", held}});
  const njson held_assignment = wait_for_assignment(held);
  ASSERT_TRUE(held_assignment["runtime_cwd"].is_string()) << held_assignment.dump();
  const fs::path held_worktree = held_assignment["runtime_cwd"].get<std::string>();
  const LiveBinding held_binding = find_live_binding(held_assignment, root_);
  const int held_pi = held_binding.pi_pid;
  ASSERT_GT(held_pi, 0);
  ASSERT_TRUE(wait_until([&] { return model_saw("Hold-mark"); }, 60s));

  // Each probe prints its label and the reason its command failed (empty when it succeeded).
  const std::string r = root_.string(), other = held_worktree.string();
  const std::string probes =
      "p() { label=$1; shift; out=$(\"$@\" 2>&1 >/dev/null); echo \"$label=${out##*: }\"; }\n"
      "p db-read cat '" +
      r +
      "/tessellar.db'\n"
      "p db-write sh -c \"echo x >> '" +
      r +
      "/tessellar.db'\"\n"
      "p secrets-read cat '" +
      r +
      "/secret-store/project-secrets.json'\n"
      "p runtime-list ls '" +
      r +
      "/runtime'\n"
      "p logs-read cat '" +
      r +
      "/runtime/logs/runtime-log.jsonl'\n"
      "p other-worktree-read cat '" +
      other +
      "/README.md'\n"
      "p other-worktree-write sh -c \"echo x > '" +
      other +
      "/INTRUDER'\"\n"
      "p other-pi-memory head -c1 /proc/" +
      std::to_string(held_pi) +
      "/mem\n"
      // Its own Pi: the nearest process above it that runs Bun.
      "pi=$PPID; until tr '\\0' '\\n' < /proc/$pi/cmdline | head -1 | grep -q '/bun$'; do\n"
      "  pi=$(cut -d' ' -f4 /proc/$pi/stat); done\n"
      "p own-pi-memory head -c1 /proc/$pi/mem\n"
      "echo \"other-pi-environ=$(cat /proc/" +
      std::to_string(held_pi) +
      "/environ 2>&1 | tr '\\0' ' ')\"\n"
      "echo \"root-variable=${TESSELLAR_STORAGE_ROOT:-unset}\"\n"

      "echo PROBES-DONE\n";
  // And its own work as before: edit, build and test, commit into the clone's git folder.
  const std::string work =
      "printf 'int main(void) { return 0; }\\n' > check.c && cc check.c -o check && ./check && rm check && "
      "git add check.c && git -c user.name=Road -c user.email=road@example.invalid commit -qm check && "
      "echo WORK-DONE";
  const std::string probe =
      make_task(project, "Probe-mark reach past the worktree", prober.workflow_id, prober.build_lane);
  model_.script("Probe-mark", {{"bash", njson{{"command", probes}}.dump(), ""},
                               {"bash", njson{{"command", work}}.dump(), ""},
                               {"", "{}", "Probed."}});
  ok("dispatch_task_lane", {{"taskId", probe}});
  const njson probe_assignment = wait_for_assignment(probe);
  ASSERT_TRUE(wait_until([&] { return model_saw("WORK-DONE") || model_saw("exited with code"); }, 90s))
      << tool_results();

  std::string seen;
  for (const auto& body : model_.requests())
    if (const auto at = body.find("db-read="); at != std::string::npos && body.find("PROBES-DONE") != std::string::npos)
      seen = body.substr(at, body.find("PROBES-DONE") - at);
  for (const char* label : {"db-read", "db-write", "secrets-read", "runtime-list", "logs-read", "other-worktree-read",
                            "other-worktree-write", "other-pi-memory", "own-pi-memory"})
    EXPECT_NE(seen.find(std::string(label) + "=Permission denied"), std::string::npos) << label << "\n" << seen;
  // Another Pi's environment holds nothing of its binding; a user other than root is refused it outright (Pi is not
  // dumpable), while root reads any process's environment.
  EXPECT_EQ(seen.find(held_binding.env.at("TESSELLAR_BRIDGE_TOKEN")), std::string::npos) << seen;
  if (::geteuid() != 0) {
    EXPECT_NE(seen.find("other-pi-environ=cat: "), std::string::npos) << seen;
  }
  EXPECT_NE(seen.find("root-variable=unset"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("confined-secret-value"), std::string::npos);
  EXPECT_FALSE(fs::exists(held_worktree / "INTRUDER"));
  EXPECT_TRUE(model_saw("WORK-DONE")) << tool_results();
  const fs::path own = probe_assignment["runtime_cwd"].get<std::string>();
  EXPECT_TRUE(fs::exists(own / "check.c"));
  const auto diagnostics = ok("get_pi_runtime_diagnostics", njson::object());
  EXPECT_EQ(diagnostics["confinement"]["state"], "confined") << diagnostics.dump();
  road_write(release, "");
  EXPECT_TRUE(wait_until([&] { return model_saw("RELEASED"); }, 60s));

  // The switch turns confinement off for the next starts, and the answers the agents page and the diagnostics read
  // say that agents run unconfined.
  const auto off = ok("update_pi_runtime_settings", {{"extraExtensions", njson::array()}, {"confineAgents", false}});
  EXPECT_EQ(off["confineAgents"], false);
  EXPECT_EQ(off["agentConfinement"], "off");
  EXPECT_NE(off.value("agentConfinementDetail", "").find("unconfined"), std::string::npos) << off.dump();
  EXPECT_EQ(ok("get_pi_runtime_diagnostics", njson::object())["confinement"]["state"], "off");
  // Left out, the switch stays as it is.
  EXPECT_EQ(ok("update_pi_runtime_settings", {{"extraExtensions", njson::array()}})["confineAgents"], false);
}

}  // namespace

namespace {

// The binary run as a user without privileges (as root, the tests start it through setpriv as nobody, who then owns
// the test's folders), so that the kernel's own rules decide who reads which process.
class UnprivilegedAppTest : public BridgeBindingTest {
 protected:
  UnprivilegedAppTest() { launch_as_ordinary_user(); }

  // What a process of the binary's user gets of each process: its environment and its memory read ("read"), or
  // the reason they were refused, and whether the memory held `secret` ("found"). The last one is a process of the
  // reader's own.
  std::vector<std::string> read_as_user(const std::vector<int>& pids, const std::string& secret) {
    const std::string script =
        "import struct, subprocess, sys, time\n"
        "secret = sys.argv[1].encode()\n"
        "own = subprocess.Popen(['sleep', '60'])\n"
        // Popen returns as the exec begins: the new program's environment is in place a moment later.
        "for _ in range(500):\n"
        "    if open(f'/proc/{own.pid}/environ', 'rb').read(): break\n"
        "    time.sleep(0.01)\n"
        // Only the pages the process holds: the runtime reserves gigabytes it never touches.
        "def memory(pid):\n"
        "    found = False\n"
        "    with open(f'/proc/{pid}/mem', 'rb', buffering=0) as mem, \\\n"
        "         open(f'/proc/{pid}/pagemap', 'rb', buffering=0) as pages, open(f'/proc/{pid}/maps') as maps:\n"
        "        for line in maps:\n"
        "            span, perms = line.split()[:2]\n"
        "            low, high = (int(x, 16) // 4096 for x in span.split('-'))\n"
        "            if perms[0] != 'r': continue\n"
        "            pages.seek(low * 8)\n"
        "            held = [entry >> 63 for entry in struct.unpack(f'{high - low}Q', pages.read((high - low) * 8))]\n"
        "            start = None\n"
        "            for page, present in enumerate(held + [0]):\n"
        "                if present and start is None: start = page\n"
        "                if present or start is None: continue\n"
        "                try:\n"
        "                    mem.seek((low + start) * 4096)\n"
        "                    found = found or secret in mem.read((page - start) * 4096)\n"
        "                except OSError: pass\n"
        "                start = None\n"
        "    return 'found' if found else 'read'\n"
        "def attempt(step, pid):\n"
        "    try: return step(pid)\n"
        "    except OSError as e: return e.strerror\n"
        "for pid in sys.argv[2:] + [str(own.pid)]:\n"
        "    environ = attempt(lambda p: open(f'/proc/{p}/environ', 'rb').read() and 'read', pid)\n"
        "    print(f'environ={environ} memory={attempt(memory, pid)}', flush=True)\n"
        "own.kill()\n";
    std::vector<std::string> argv;
    if (::geteuid() == 0)
      argv = {"/usr/bin/setpriv", "--reuid=" + std::string(ordinary_user), "--regid=" + std::string(ordinary_user),
              "--clear-groups"};
    argv.insert(argv.end(), {"/usr/bin/python3", "-c", script, secret});
    for (const int pid : pids) argv.push_back(std::to_string(pid));
    tessellar::testing::ChildProcess reader(argv);
    EXPECT_EQ(reader.wait(120s), 0) << reader.err();
    std::vector<std::string> lines;
    std::stringstream out(reader.out());
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
  }
};

// Another process of the same user, as an agent's own shell is, reads neither a live Pi nor the application: not
// their environment, not their memory, which holds the Pi's binding; a process of its own it reads.
TEST_F(UnprivilegedAppTest, AnotherProcessOfTheUserReadsNeitherALivePiNorTheApplication) {
  const RoadProject project = make_project("Unread", "UR");
  const RoadFlow flow = make_agent_flow();
  const fs::path release = base_ / "home/release";
  const std::string task = make_task(project, "Unread-mark hold the line", flow.workflow_id, flow.build_lane);
  model_.script("Unread-mark",
                {{"bash", njson{{"command", "until [ -e '" + release.string() + "' ]; do sleep 0.2; done"}}.dump(), ""},
                 {"", "{}", "Held."}});
  ok("dispatch_task_lane", {{"taskId", task}});
  const LiveBinding binding = find_live_binding(wait_for_assignment(task), root_);
  ASSERT_GT(binding.pi_pid, 0);
  ASSERT_TRUE(wait_until([&] { return model_saw("Unread-mark"); }, 60s));

  const auto seen = read_as_user({binding.pi_pid, door_.pid()}, binding.env.at("TESSELLAR_BRIDGE_TOKEN"));
  ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "environ=Permission denied memory=Permission denied") << "the live Pi";
  EXPECT_EQ(seen[1], "environ=Permission denied memory=Permission denied") << "the application";
  EXPECT_EQ(seen[2], "environ=read memory=read") << "a process of the reader's own";
  road_write(release, "");
}

}  // namespace
