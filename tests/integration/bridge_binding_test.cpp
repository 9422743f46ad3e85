// The tool bridge of the real binary holding a live agent process: the real Pi works a lane (held in a long shell
// command of its own) and the test takes the secret, client id and session id from that process's environment, the
// bridge's address from its instance record, and calls over real HTTP. The secret acts only as its binding: another
// session's id, another actor's context and a replay after the process ended are refused and audited; the status
// route shows a caller without the secret only the health body; and a burst of bad requests (slow headers,
// oversized and broken bodies, misbound calls) never stops the bound client.
#include <gtest/gtest.h>
#include <signal.h>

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

#include "fixtures/http_client.hpp"
#include "main_road_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;

// The environment of a process, as /proc shows it.
std::map<std::string, std::string> binding_process_env(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> env;
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

int binding_parent_pid(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (name) state ppid ...": the name may hold spaces, so read after its closing parenthesis.
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string state;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

int binding_count_lines(const std::string& text, const std::vector<std::string>& parts) {
  int count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
    count += all;
  }
  return count;
}

class BridgeBindingTest : public MainRoadFixture {
 protected:
  std::pair<unsigned, njson> invoke(const njson& request) {
    const auto reply =
        tessellar::testing::http_request(port_, "POST", "/invoke", {{"Host", "127.0.0.1"}}, request.dump());
    return {reply.status, njson::parse(reply.body, nullptr, false)};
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
  std::map<std::string, std::string> env;
  int pi_pid = 0;
  ASSERT_TRUE(road_wait_until(
      [&] {
        // The shell command's processes inherit the environment: the Pi process is the one whose parent is none
        // of them.
        const auto pids = road_processes_in(assignment["runtime_cwd"].get<std::string>());
        for (int pid : pids) {
          auto found = binding_process_env(pid);
          if (found.contains("TESSELLAR_BRIDGE_TOKEN") && found["TESSELLAR_BRIDGE_SESSION_ID"] == session &&
              std::find(pids.begin(), pids.end(), binding_parent_pid(pid)) == pids.end()) {
            env = std::move(found);
            pi_pid = pid;
            return true;
          }
        }
        return false;
      },
      60s));
  // The shell command has started: the turn is running.
  ASSERT_TRUE(road_wait_until([&] { return model_.requests().size() >= 1; }, 30s));

  // The address the process was given is the one of the instance record.
  njson record;
  for (const auto& entry : fs::directory_iterator(root_ / "bridge")) {
    if (entry.path().filename().string().starts_with("bridge-instance-")) record = njson::parse(road_read(entry.path()));
  }
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["url"], env["TESSELLAR_BRIDGE_URL"]);
  EXPECT_EQ(record["instanceId"], env["TESSELLAR_BRIDGE_INSTANCE_ID"]);
  const std::string url = record["url"];
  port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));

  const njson actor = njson::parse(env["TESSELLAR_AUTH_CONTEXT_JSON"]);
  ASSERT_EQ(actor, (njson{{"actorType", "agent"}, {"actorId", flow.agent_id}}));
  const njson good = {{"token", env["TESSELLAR_BRIDGE_TOKEN"]},
                      {"command", "get_task"},
                      {"clientId", env["TESSELLAR_BRIDGE_CLIENT_ID"]},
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
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto [status, answer] = invoke(r.request);
    EXPECT_EQ(status, 400u);
    EXPECT_EQ(answer, (njson{{"success", false}, {"error", r.error}}));
  }

  // The diagnostics need the secret; without it the route answers the health body alone.
  const auto health = tessellar::testing::http_request(port_, "GET", "/status", {{"Host", "127.0.0.1"}});
  EXPECT_EQ(njson::parse(health.body)["data"],
            (njson{{"instanceId", record["instanceId"]}, {"service", "tessellar-tool-bridge"}}));
  const auto own = tessellar::testing::http_request(port_, "GET", "/status",
                                                    {{"Host", "127.0.0.1"},
                                                     {"X-Tessellar-Bridge-Client", env["TESSELLAR_BRIDGE_CLIENT_ID"]},
                                                     {"X-Tessellar-Bridge-Token", env["TESSELLAR_BRIDGE_TOKEN"]}});
  const njson diagnostics = njson::parse(own.body)["data"];
  EXPECT_EQ(diagnostics["instance"]["instanceId"], record["instanceId"]);
  ASSERT_TRUE(diagnostics["clients"].is_array()) << own.body.substr(0, 2000);
  ASSERT_EQ(diagnostics["clients"].size(), 1u);
  EXPECT_EQ(diagnostics["clients"][0]["clientId"], env["TESSELLAR_BRIDGE_CLIENT_ID"]);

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
      std::this_thread::sleep_for(20ms);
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
            raw.send("POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 9\r\n\r\nnot json!");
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
  ASSERT_TRUE(road_wait_until([&] { return ::kill(pi_pid, 0) != 0; }, 30s));
  {
    const auto [status, answer] = invoke(good);
    EXPECT_EQ(status, 400u);
    const std::string error = answer.value("error", "");
    EXPECT_TRUE(error == "Tessellar bridge session " + session + " has no live runtime for this client" ||
                error == "Invalid Tessellar bridge token")
        << answer.dump();
  }

  // Each refusal left its audit line: the misbound calls (the three refusals and the burst's 50), the foreign
  // contexts, and the replay, which names the session's own actor and session.
  const std::string log = road_read(root_ / "runtime/logs/runtime-log.jsonl");
  const std::string agent = "actor=agent:" + flow.agent_id;
  EXPECT_EQ(binding_count_lines(log, {"auth.audit", "bridge.invoke.get_task", agent, "object=session:" + other_session,
                                      "outcome=denied"}),
            51);
  EXPECT_EQ(binding_count_lines(log, {"auth.audit", "bridge.invoke.get_task", "actor=user:desktop-user",
                                      "outcome=denied"}),
            1);
  EXPECT_EQ(binding_count_lines(log, {"auth.audit", "bridge.invoke.get_task", "actor=agent:agent-supervisor",
                                      "outcome=denied"}),
            1);
  EXPECT_EQ(binding_count_lines(log, {"auth.audit", "bridge.invoke.get_task", agent, "object=session:" + session + " ",
                                      "outcome=denied"}),
            1);
}

}  // namespace
