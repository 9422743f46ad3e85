// The desktop shell of the real binary, through a real HTTP and WebSocket client: who is let in and who is not.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/http_client.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessellar::testing::ChildProcess;
using tessellar::testing::HttpReply;

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::random_device random;
    root_ = new fs::path(fs::temp_directory_path() / ("tessellar-shell-it-" + std::to_string(random())));
    child_ = new ChildProcess({TESSELLAR_BINARY, "--tessellar-home", root_->string(), "--headless"});
    const auto line = child_->wait_for_line("Tessellar listening at http://127.0.0.1:", 60s);
    ASSERT_TRUE(line) << child_->out() << child_->err();
    const std::string url = line->substr(line->find("http://"));
    const auto port_start = std::string("http://127.0.0.1:").size();
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(port_start, url.find('/', port_start) - port_start)));
    secret_ = new std::string(url.substr(url.find("#secret=") + 8));
  }

  static void TearDownTestSuite() {
    child_->signal(SIGTERM);
    EXPECT_EQ(child_->wait(30s), 0);
    EXPECT_FALSE(child_->group_has_members());
    delete child_;
    delete secret_;
    std::error_code ec;
    fs::remove_all(*root_, ec);
    delete root_;
  }

  static std::string host() { return "127.0.0.1:" + std::to_string(port_); }
  static std::string origin() { return "http://" + host(); }

  HttpReply request(std::string_view method, const std::string& target,
                    const std::map<std::string, std::string>& headers, const std::string& body = "") {
    return tessellar::testing::http_request(port_, method, target, headers, body);
  }

  HttpReply invoke(std::map<std::string, std::string> headers, const std::string& body) {
    headers.emplace("Content-Type", "application/json");
    return request("POST", "/invoke", headers, body);
  }

  // The status of a WebSocket handshake: 101 when accepted (with the chosen subprotocol in `protocol`).
  unsigned handshake(const std::map<std::string, std::string>& headers, std::string* protocol = nullptr,
                     const std::string& target = "/events?window=main") {
    tessellar::testing::WebSocketClient ws(port_, target, headers);
    const auto& response = ws.handshake();
    if (protocol) {
      const auto chosen = response.headers.find("Sec-WebSocket-Protocol");
      *protocol = chosen == response.headers.end() ? "" : chosen->second;
    }
    if (ws.is_open()) ws.close();
    return response.status;
  }

  static fs::path* root_;
  static ChildProcess* child_;
  static std::uint16_t port_;
  static std::string* secret_;
};

fs::path* ShellTest::root_ = nullptr;
ChildProcess* ShellTest::child_ = nullptr;
std::uint16_t ShellTest::port_ = 0;
std::string* ShellTest::secret_ = nullptr;

TEST_F(ShellTest, ThePageIsServedOnlyUnderTheLoopbackAddressAndPort) {
  const auto page = request("GET", "/", {{"Host", host()}});
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(page.body.find("src=\"/shell.js\""), std::string::npos);
  const std::string policy = page.headers.at("Content-Security-Policy");
  EXPECT_NE(policy.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(policy.find("connect-src 'self' http://" + host() + " ws://" + host() + ";"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(request("GET", "/shell.js", {{"Host", host()}}).status, 200u);
  for (const std::string& foreign : {std::string("localhost:") + std::to_string(port_), std::string("127.0.0.1:1"),
                                     std::string("evil.example"), std::string("")}) {
    EXPECT_EQ(request("GET", "/", {{"Host", foreign}}).status, 421u) << foreign;
    EXPECT_EQ(invoke({{"Host", foreign}, {"X-Tessellar-Secret", *secret_}}, R"({"command":"get_task"})").status, 421u)
        << foreign;
  }
}

TEST_F(ShellTest, AnInvokeNeedsTheSecretAndTheShellsOwnOrigin) {
  const std::string call = R"({"command":"get_task","args":{"taskId":"task-1"}})";
  EXPECT_EQ(invoke({{"Host", host()}}, call).status, 401u);
  EXPECT_EQ(invoke({{"Host", host()}, {"X-Tessellar-Secret", std::string(64, '0')}}, call).status, 401u);
  EXPECT_EQ(invoke({{"Host", host()}, {"X-Tessellar-Secret", secret_->substr(1)}}, call).status, 401u);
  EXPECT_EQ(invoke({{"Host", host()}, {"Cookie", "secret=" + *secret_}}, call).status, 401u);
  EXPECT_EQ(
      invoke({{"Host", host()}, {"X-Tessellar-Secret", *secret_}, {"Origin", "http://evil.example"}}, call).status,
      403u);
  EXPECT_EQ(invoke({{"Host", host()}, {"X-Tessellar-Secret", *secret_}, {"Sec-Fetch-Site", "cross-site"}}, call).status,
            403u);

  const auto preflight =
      request("OPTIONS", "/invoke",
              {{"Host", host()}, {"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 403u);
  EXPECT_FALSE(preflight.headers.contains("Access-Control-Allow-Origin"));

  const auto answered = invoke({{"Host", host()}, {"X-Tessellar-Secret", *secret_}, {"Origin", origin()}}, call);
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(answered.body),
            (nlohmann::json{{"ok", false}, {"error", "Command get_task not found"}}));
  EXPECT_FALSE(answered.headers.contains("Access-Control-Allow-Origin"));

  const auto bad = invoke({{"Host", host()}, {"X-Tessellar-Secret", *secret_}}, "[1,2]");
  EXPECT_EQ(nlohmann::json::parse(bad.body)["ok"], false);
  EXPECT_EQ(request("GET", "/invoke", {{"Host", host()}, {"X-Tessellar-Secret", *secret_}}).status, 405u);
}

TEST_F(ShellTest, TheEventsSocketNeedsTheSecretAndTheShellsOwnOrigin) {
  const std::string offered = "tessellar, tessellar-secret." + *secret_;
  EXPECT_EQ(handshake({{"Origin", origin()}}), 401u);
  EXPECT_EQ(handshake({{"Origin", origin()}, {"Sec-WebSocket-Protocol", "tessellar, tessellar-secret.abc"}}), 401u);
  EXPECT_EQ(handshake({{"Origin", "http://evil.example"}, {"Sec-WebSocket-Protocol", offered}}), 403u);
  EXPECT_EQ(handshake({{"Origin", origin()}, {"Sec-WebSocket-Protocol", offered}}, nullptr, "/events?window=Main%20"),
            400u);
  std::string chosen;
  EXPECT_EQ(handshake({{"Origin", origin()}, {"Sec-WebSocket-Protocol", offered}}, &chosen), 101u);
  EXPECT_EQ(chosen, "tessellar");
  EXPECT_EQ(handshake({{"X-Tessellar-Secret", *secret_}}), 101u);
}

TEST_F(ShellTest, CommandsAreDispatchedByExactNameThroughTheRealTransport) {
  const std::map<std::string, std::string> headers{{"Host", host()}, {"X-Tessellar-Secret", *secret_}};
  auto call = [&](const nlohmann::json& body) { return nlohmann::json::parse(invoke(headers, body.dump()).body); };

  EXPECT_EQ(call({{"command", "report_client_error"}, {"args", {{"target", "web.ui"}, {"message", "a \"b\"\nc"}}}}),
            (nlohmann::json{{"ok", true}, {"result", nullptr}}));
  const auto logs = call({{"command", "get_logs"}});
  ASSERT_EQ(logs["ok"], true) << logs.dump();
  EXPECT_EQ(logs["result"][0]["target"], "web.ui");
  EXPECT_EQ(logs["result"][0]["message"], "a \"b\"\nc");

  for (const char* near : {"Get_logs", "get_logs ", "get_log"}) {
    EXPECT_EQ(call({{"command", near}, {"args", nlohmann::json::object()}}),
              (nlohmann::json{{"ok", false}, {"error", std::string("Command ") + near + " not found"}}));
  }
  EXPECT_EQ(call({{"command", "report_client_error"}, {"args", nlohmann::json::array()}})["error"],
            "invalid args `target` for command `report_client_error`: command report_client_error missing required "
            "key target");
}

}  // namespace
