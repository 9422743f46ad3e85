// A lane's Pi reaches its providers through the application's relay: none of the user's keys, header secrets or
// sign-in tokens is in any file, variable or argument the lane's tools can read, yet the scripted model gets the real
// ones, streamed back as they come; a sign-in is refreshed by the application itself, once, in the managed file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "json/tree_text.hpp"
#include "main_road_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;

const std::vector<std::string> secrets = {"KEY-SECRET-fake",   "HEADER-SECRET-team", "ACCESS-OLD",  "REFRESH-USER",
                                          "ENV-SECRET-openai", "ACCESS-NEW",         "REFRESH-NEW", "MODEL-SECRET-one"};

class LaneCredentialsTest : public MainRoadFixture {
 protected:
  LaneCredentialsTest() {
    njson models = tessellar::json::parse_tree(model_.models_json());
    models["providers"]["fake"]["apiKey"] = "KEY-SECRET-fake";
    models["providers"]["fake"]["headers"] = {{"X-Secret-Team", "HEADER-SECRET-team"}};
    // A model's own header: the relay reads that request's body whole to find its model.
    models["providers"]["fake"]["models"][0]["headers"] = {{"X-Secret-Model", "MODEL-SECRET-one"}};
    // The user's own address for the built-in provider they signed in to.
    models["providers"]["anthropic"] = {{"baseUrl", "http://127.0.0.1:" + std::to_string(model_.port())}};
    models_json_ = models.dump();
    // Long expired: the first request of a lane has the application refresh it.
    auth_json_ = R"({"anthropic":{"type":"oauth","access":"ACCESS-OLD","refresh":"REFRESH-USER","expires":1}})";
    extra_env_.insert_or_assign("OPENAI_API_KEY", "ENV-SECRET-openai");
    extra_env_.insert_or_assign("TESSELLAR_SIGN_IN_TOKEN_URL",
                                "http://127.0.0.1:" + std::to_string(model_.port()) + "/v1/oauth/token");
    model_.sign_in_tokens("ACCESS-NEW", "REFRESH-NEW");
  }

  // Each secret found in the lanes' folders, and in the environment and arguments of every process of a lane.
  std::vector<std::string> secrets_a_lane_can_read() {
    std::vector<std::string> found;
    const auto look = [&](const std::string& where, const std::string& text) {
      for (const auto& secret : secrets)
        if (text.find(secret) != std::string::npos) found.push_back(secret + " in " + where);
    };
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_ / "runtime/lanes", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) look(it->path().string(), road_read(it->path()));
    const std::string lanes = (root_ / "runtime/lanes").string();
    for (const int pid : road_processes_where([&](const fs::path& process) {
           return road_read(process / "environ").find(lanes) != std::string::npos;
         })) {
      const fs::path process = "/proc/" + std::to_string(pid);
      look(process / "environ", road_read(process / "environ"));
      look(process / "cmdline", road_read(process / "cmdline"));
    }
    return found;
  }

  // The lane's Pi is running (its bash has run and the model's next answer is held back).
  void run_lane(const std::string& prefix, const std::string& provider, const std::string& model) {
    const RoadProject project = make_project("Credentials", prefix);
    const RoadFlow flow = make_agent_flow(model, "", njson::object(), provider);
    const std::string marker = prefix + "-credentials-mark";
    const std::string task = lane_task_ = make_task(project, marker + " lane", flow.workflow_id, flow.build_lane);
    model_.script(marker, {{"bash", njson{{"command", "echo " + prefix + "-TOOL-RAN"}}.dump(), ""},
                           {"", "{}", "Done.", 0, 6000}});
    ok("dispatch_task_lane", {{"taskId", task}});
    ASSERT_TRUE(wait_until([&] { return model_saw(prefix + "-TOOL-RAN"); }, 90s)) << tool_results();
  }

  std::string lane_task_;  // the last lane's task

  // A request to the relay where the session's Pi reaches it, its key in `key_header` ("Name: value" with {key} for the
  // key), and the answer once the relay closes it.
  std::string relay_call(const std::string& session, const std::string& path, const std::string& key_header,
                         const std::string& more_headers = "") {
    const njson lane_models =
        tessellar::json::parse_tree(road_read(root_ / "runtime/lanes" / session / "agent/models.json"));
    const std::string base = lane_models["providers"]["fake"]["baseUrl"];
    const std::string key = last_key_ = lane_models["providers"]["fake"]["apiKey"];
    const std::string address = base.substr(std::string("http://").size());
    const std::string host = address.substr(0, address.find('/'));
    const auto fill = [&](std::string text) {
      for (std::size_t at; (at = text.find("{key}")) != std::string::npos;) text.replace(at, 5, key);
      return text;
    };
    const std::string body = R"({"model":"fake-1","stream":true,"messages":[{"role":"user","content":"hello"}]})";
    tessellar::testing::RawConnection connection(
        static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1))));
    EXPECT_TRUE(connection.send(
        "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + fill(key_header) + "\r\n" + fill(more_headers) +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    // A kept-alive answer ends with its stream, a refusal with its close.
    return connection.read_until("[DONE]", 20s);
  }
  std::string last_key_;

  void expect_no_credential_yet_real_ones_streamed() {
    run_lane("CA", "fake", "fake-1");
    EXPECT_EQ(secrets_a_lane_can_read(), std::vector<std::string>());
    const auto sent = model_.credentials();
    ASSERT_FALSE(sent.empty());
    for (const auto& header : sent) {
      EXPECT_EQ(header.find("tessellar-relay-"), std::string::npos) << header;
      if (header.starts_with("authorization")) EXPECT_EQ(header, "authorization: Bearer KEY-SECRET-fake");
    }
    EXPECT_NE(std::find(sent.begin(), sent.end(), "x-secret-team: HEADER-SECRET-team"), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "x-secret-model: MODEL-SECRET-one"), sent.end());

    // The relay as the lane's Pi reaches it: an answer's pieces come as the model sends them, and no key but the
    // session's opens it.
    const njson lane_models = tessellar::json::parse_tree(road_read(
        *std::find_if(fs::recursive_directory_iterator(root_ / "runtime/lanes"), fs::recursive_directory_iterator(),
                      [](const auto& entry) { return entry.path().filename() == "models.json"; })));
    const std::string base = lane_models["providers"]["fake"]["baseUrl"],
                      key = lane_models["providers"]["fake"]["apiKey"];
    const std::string address = base.substr(std::string("http://").size());
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
    const std::string path = address.substr(address.find('/'));
    const auto request = [&](const std::string& bearer) {
      const std::string body = R"({"model":"fake-1","stream":true,"messages":[{"role":"user","content":"slow"}]})";
      return "POST " + path + "/chat/completions HTTP/1.1\r\nHost: " + address.substr(0, address.find('/')) +
             "\r\nAuthorization: Bearer " + bearer +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    tessellar::testing::RawConnection refused(port);
    ASSERT_TRUE(refused.send(request("tessellar-relay-forged")));
    EXPECT_EQ(tessellar::testing::raw_status(refused.read_to_close()), 401u);

    tessellar::testing::RawConnection streamed(port);
    ASSERT_TRUE(streamed.send(request(key)));
    const auto started = std::chrono::steady_clock::now();
    const std::string first = streamed.read_until("data: ", 10s);
    const auto first_at = std::chrono::steady_clock::now();
    EXPECT_EQ(tessellar::testing::raw_status(first), 200u) << first;
    const std::string rest = streamed.read_until("data: [DONE]", 20s);
    EXPECT_NE(rest.find("[DONE]"), std::string::npos) << rest;
    // Ten pieces 300 ms apart: the first came long before the last.
    EXPECT_GT(std::chrono::steady_clock::now() - first_at, 2s);
    EXPECT_LT(first_at - started, 2s);
  }

  void expect_one_refresh_by_the_application() {
    const fs::path managed = root_ / "runtime/pi/agent/auth.json";
    run_lane("CB", "anthropic", "claude-sonnet-4-6");
    const auto refreshes = model_.token_requests();
    ASSERT_EQ(refreshes.size(), 1u);
    const njson refresh = tessellar::json::parse_tree(refreshes[0]);
    EXPECT_EQ(refresh["grant_type"], "refresh_token");
    EXPECT_EQ(refresh["refresh_token"], "REFRESH-USER");
    const auto sent = model_.credentials();
    EXPECT_GE(std::count(sent.begin(), sent.end(), "authorization: Bearer ACCESS-NEW"), 2) << "both model requests";
    for (const auto& header : sent) EXPECT_EQ(header.find("ACCESS-OLD"), std::string::npos) << header;
    const njson stored = tessellar::json::parse_tree(road_read(managed))["anthropic"];
    EXPECT_EQ(stored["access"], "ACCESS-NEW");
    EXPECT_EQ(stored["refresh"], "REFRESH-NEW");
    EXPECT_GT(stored["expires"].get<long long>(), 1);
    EXPECT_EQ(secrets_a_lane_can_read(), std::vector<std::string>());
  }
};

TEST_F(LaneCredentialsTest, ALaneHoldsNoCredentialYetItsModelGetsTheRealOnesStreamed) {
  expect_no_credential_yet_real_ones_streamed();
}

TEST_F(LaneCredentialsTest, TheApplicationRefreshesASignInOnceWhileALaneRuns) {
  expect_one_refresh_by_the_application();
}

// The same with the application run as a user without privileges, who owns the managed files it refreshes.
class UnprivilegedLaneCredentialsTest : public LaneCredentialsTest {
 protected:
  UnprivilegedLaneCredentialsTest() { launch_as_ordinary_user(); }
};

TEST_F(UnprivilegedLaneCredentialsTest, ALaneHoldsNoCredentialAndTheApplicationRefreshesTheSignIn) {
  expect_no_credential_yet_real_ones_streamed();
  if (HasFailure()) return;
  expect_one_refresh_by_the_application();
}

// What a lane's key opens: its own provider on its API's paths, the credential in that API's header only; nothing
// else is sent upstream, and no other provider's command runs. The key ends with its Pi and with its session.
class RelayGrantsTest : public LaneCredentialsTest {
 protected:
  RelayGrantsTest() {
    marks_ = base_dir_for_marks();
    njson models = tessellar::json::parse_tree(models_json_);
    // The lane's own key is a command, which the application runs; another provider's command never runs.
    models["providers"]["fake"]["apiKey"] =
        "!touch '" + (marks_ / "own-ran").string() + "'; sleep 0.3; echo KEY-CMD-SECRET-fake";
    models["providers"]["other"] = {{"baseUrl", model_.base_url()},
                                    {"api", "openai-completions"},
                                    {"apiKey", "!touch '" + (marks_ / "other-ran").string() + "'; echo OTHER-SECRET"},
                                    {"models", njson::array({{{"id", "other-1"}}})}};
    models["providers"]["openai"] = {{"baseUrl", model_.base_url()}};
    models_json_ = models.dump();
    // A sign-in the relay does not serve, a day long.
    njson auth = tessellar::json::parse_tree(auth_json_);
    auth["openai-codex"] = {{"type", "oauth"},
                            {"access", "CODEX-ACCESS"},
                            {"refresh", "CODEX-REFRESH-USER"},
                            {"expires", 4102444800000},
                            {"accountId", "account"}};
    auth_json_ = auth.dump();
  }

  static fs::path base_dir_for_marks() {
    const fs::path dir = fs::temp_directory_path() / ("relay-grants-marks-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }
  ~RelayGrantsTest() override { fs::remove_all(marks_); }

  fs::path marks_;
};

TEST_F(RelayGrantsTest, AKeyOpensItsOwnProviderPathAndHeaderOnlyAndEndsWithItsPiAndItsSession) {
  // Every command line of the machine while the lane runs: the own command's text is in none.
  std::atomic<bool> watching = true;
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  bool saw_command = false;
  std::thread watcher([&] {
    while (watching) {
      for (const int pid : road_processes_where([](const fs::path&) { return true; })) {
        std::string line = road_read("/proc/" + std::to_string(pid) + "/cmdline");
        std::ranges::replace(line, '\0', ' ');
        std::lock_guard lock(seen_mutex);
        if (line.find("tessellar_key_command") != std::string::npos) saw_command = true;
        if (line.find("KEY-CMD-SECRET") != std::string::npos) seen.push_back(line);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  run_lane("GA", "fake", "fake-1");
  const std::string session = wait_for_assignment(lane_task_)["session_id"];
  // The lane holds that sign-in's access token, never its refresh token.
  const std::string lane_auth = road_read(root_ / "runtime/lanes" / session / "agent/auth.json");
  EXPECT_NE(lane_auth.find("CODEX-ACCESS"), std::string::npos) << lane_auth;
  EXPECT_EQ(lane_auth.find("CODEX-REFRESH-USER"), std::string::npos) << lane_auth;

  // The control: the session's own path with its key, the credential where the API carries it.
  const std::string own = relay_call(session, "/relay/fake/chat/completions", "Authorization: Bearer {key}",
                                     "X-Secret-Reflect: k={key}\r\n");
  EXPECT_EQ(tessellar::testing::raw_status(own), 200u) << own;
  const std::string key = last_key_;
  const auto sent = model_.credentials();
  EXPECT_NE(std::ranges::find(sent, "authorization: Bearer KEY-CMD-SECRET-fake"), sent.end());
  EXPECT_NE(std::ranges::find(sent, "x-secret-reflect: k=" + key), sent.end()) << "another header stays as it came";
  for (const auto& header : sent) EXPECT_EQ(header.find("x-secret-reflect: k=KEY"), std::string::npos) << header;
  watching = false;
  watcher.join();
  EXPECT_TRUE(saw_command) << "the watcher saw the command's shell";
  EXPECT_EQ(seen, std::vector<std::string>());

  const auto before = model_.paths();
  struct Case {
    std::string path, key_header;
    unsigned status;
  };
  const std::vector<Case> refused = {
      {"/relay/other/chat/completions", "Authorization: Bearer {key}", 403},
      {"/relay/openai/responses", "Authorization: Bearer {key}", 403},
      {"/relay/anthropic/v1/messages?beta=true", "x-api-key: {key}", 403},
      {"/relay/fake/files", "Authorization: Bearer {key}", 404},
      {"/relay/fake/organization/api_keys", "Authorization: Bearer {key}", 404},
      {"/relay/fake/chat/completions", "x-api-key: {key}", 403},
  };
  for (const auto& c : refused) {
    const std::string answer = relay_call(session, c.path, c.key_header);
    EXPECT_EQ(tessellar::testing::raw_status(answer), c.status) << c.path << "\n" << answer;
  }
  EXPECT_EQ(model_.paths(), before) << "nothing was sent upstream";
  EXPECT_TRUE(model_.token_requests().empty()) << "no sign-in was refreshed for a refused call";
  EXPECT_FALSE(fs::exists(marks_ / "other-ran")) << "another provider's command never runs";
  EXPECT_TRUE(fs::exists(marks_ / "own-ran"));
  for (const auto& header : model_.credentials())
    for (const char* secret : {"OTHER-SECRET", "ENV-SECRET-openai", "ACCESS-OLD"})
      EXPECT_EQ(header.find(secret), std::string::npos) << header;

  // Its Pi stopped: its key opens nothing.
  ok("stop_session_runtime", {{"sessionId", session}});
  EXPECT_EQ(tessellar::testing::raw_status(
                relay_call(session, "/relay/fake/chat/completions", "Authorization: Bearer {key}")),
            401u);

  // A live lane's session deleted: its key opens nothing, and its lane keeps no credential file.
  run_lane("GB", "fake", "fake-1");
  const std::string deleted = wait_for_assignment(lane_task_)["session_id"];
  const fs::path agent = root_ / "runtime/lanes" / deleted / "agent";
  const std::string lane_models = road_read(agent / "models.json");
  ok("delete_session", {{"sessionId", deleted}});
  EXPECT_FALSE(fs::exists(agent / "auth.json"));
  EXPECT_FALSE(fs::exists(agent / "models.json"));
  road_write(agent / "models.json", lane_models);
  EXPECT_EQ(tessellar::testing::raw_status(
                relay_call(deleted, "/relay/fake/chat/completions", "Authorization: Bearer {key}")),
            401u);
}

}  // namespace
