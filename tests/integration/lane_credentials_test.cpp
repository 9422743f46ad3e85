// A lane's Pi reaches its providers through the application's relay: none of the user's keys, header secrets or
// sign-in tokens is in any file, variable or argument the lane's tools can read, yet the scripted model gets the real
// ones, streamed back as they come; a sign-in is refreshed by the application itself, once, in the managed file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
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
    const std::string task = make_task(project, marker + " lane", flow.workflow_id, flow.build_lane);
    model_.script(marker, {{"bash", njson{{"command", "echo " + prefix + "-TOOL-RAN"}}.dump(), ""},
                           {"", "{}", "Done.", 0, 6000}});
    ok("dispatch_task_lane", {{"taskId", task}});
    ASSERT_TRUE(wait_until([&] { return model_saw(prefix + "-TOOL-RAN"); }, 90s)) << tool_results();
  }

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

}  // namespace
