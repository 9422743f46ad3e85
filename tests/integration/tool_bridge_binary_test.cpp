// The tool bridge of the real binary, through real HTTP on 127.0.0.1: its routes and error answers, the token
// refusal, its limits (body size, slow headers, a burst of bad requests beside a working client), its instance
// record and the stale-instance cleanup a start runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/http_client.hpp"
#include "json/tree_text.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessellar::testing::ChildProcess;
using tessellar::testing::raw_status;
using tessellar::testing::RawConnection;

fs::path bridge_test_dir() {
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("tessellar-bridge-it-" + std::to_string(random()));
  fs::create_directories(dir / "bridge");
  return dir;
}

std::string bridge_test_read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ToolBridgeBinaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(bridge_test_dir());
    // Left behind by earlier runs: a damaged record and one whose owner is gone; a text file is none of its business.
    std::ofstream(*root_ / "bridge/broken.json") << "{\"service\":";
    nlohmann::json gone = {{"service", "tessellar-tool-bridge"},
                           {"instanceId", "bridge-instance-gone"},
                           {"url", "http://127.0.0.1:1"},
                           {"ownerPid", 999999999},
                           {"executablePath", nullptr},
                           {"schemaVersion", 1},
                           {"appVersion", "0.1.0"},
                           {"startedAt", "2020-01-01T00:00:00+00:00"},
                           {"heartbeatAt", "2020-01-01T00:00:00+00:00"}};
    std::ofstream(*root_ / "bridge/gone.json") << gone.dump();
    std::ofstream(*root_ / "bridge/notes.txt") << "keep";
    child_ = new ChildProcess({TESSELLAR_BINARY, "--tessellar-home", root_->string(), "--headless"},
                              {{"TESSELLAR_BRIDGE_READ_TIMEOUT_SECONDS", "2"}});
    ASSERT_TRUE(child_->wait_for_line("Tessellar listening at", 60s)) << child_->out() << child_->err();
    for (const auto& entry : fs::directory_iterator(*root_ / "bridge")) {
      if (entry.path().filename().string().starts_with("bridge-instance-")) record_path_ = new fs::path(entry.path());
    }
    ASSERT_NE(record_path_, nullptr);
    record_ = new nlohmann::json(tessellar::json::parse_tree(bridge_test_read(*record_path_)));
    const std::string url = (*record_)["url"];
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }

  static void TearDownTestSuite() {
    child_->signal(SIGTERM);
    EXPECT_EQ(child_->wait(30s), 0);
    delete child_;
    delete record_;
    delete record_path_;
    std::error_code ec;
    fs::remove_all(*root_, ec);
    delete root_;
  }

  static tessellar::testing::HttpReply call(std::string_view method, std::string_view target,
                                            const std::string& body = "",
                                            std::map<std::string, std::string> headers = {}) {
    headers.emplace("Host", "127.0.0.1");
    return tessellar::testing::http_request(port_, method, target, headers, body);
  }

  static fs::path* root_;
  static ChildProcess* child_;
  static fs::path* record_path_;
  static nlohmann::json* record_;
  static std::uint16_t port_;
};

fs::path* ToolBridgeBinaryTest::root_ = nullptr;
ChildProcess* ToolBridgeBinaryTest::child_ = nullptr;
fs::path* ToolBridgeBinaryTest::record_path_ = nullptr;
nlohmann::json* ToolBridgeBinaryTest::record_ = nullptr;
std::uint16_t ToolBridgeBinaryTest::port_ = 0;

TEST_F(ToolBridgeBinaryTest, RoutesAndErrorAnswers) {
  struct Case {
    std::string name, method, target, body;
    unsigned status;
    std::string error_prefix;  // empty: a success
  };
  const std::vector<Case> cases = {
      {"status", "GET", "/status", "", 200, ""},
      {"status with a query", "GET", "/status?x=1", "", 400, "Unsupported route"},
      {"status with a slash", "GET", "/status/", "", 400, "Unsupported route"},
      {"post to status", "POST", "/status", "{}", 400, "Unsupported route"},
      {"get of invoke", "GET", "/invoke", "", 400, "Unsupported route"},
      {"empty body", "POST", "/invoke", "", 400, "Unable to parse tool bridge request: "},
      {"not json", "POST", "/invoke", "nope", 400, "Unable to parse tool bridge request: "},
      {"no token", "POST", "/invoke", R"({"command":"get_task"})", 400, "Unable to parse tool bridge request: "},
      {"no command", "POST", "/invoke", R"({"token":"t"})", 400, "Unable to parse tool bridge request: "},
      {"a list", "POST", "/invoke", "[1]", 400, "Unable to parse tool bridge request: "},
      {"not utf-8", "POST", "/invoke", "{\"token\":\"\xff\",\"command\":\"x\"}", 400,
       "Unable to read tool bridge request: "},
      // The process's own token is handed to no agent; a call needs its session's secret and client id.
      {"wrong token", "POST", "/invoke", R"({"token":"bridge-x","command":"get_task","clientId":"c"})", 400,
       "Invalid Tessellar bridge token"},
      {"no client", "POST", "/invoke", R"({"token":"bridge-x","command":"get_task"})", 400,
       "Invalid Tessellar bridge token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.at("Content-Type"), "text/plain; charset=UTF-8");
    const auto body = tessellar::json::parse_tree(reply.body);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(body["success"].get<bool>());
      EXPECT_FALSE(body.contains("error"));
    } else {
      EXPECT_EQ(body.size(), 2u) << reply.body;
      EXPECT_FALSE(body["success"].get<bool>());
      EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.error_prefix)) << reply.body;
    }
  }

  // Only a caller that names the bridge's own address, from no page: anything else is refused before its body is
  // read, and each refusal is audited (in the audit log, which no other traffic trims).
  auto refusals = [] {
    std::ifstream in(*root_ / "runtime/logs/audit-log.jsonl");
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
      count += line.find("action=bridge.invoke actor=unauthenticated permission=none object=none outcome=denied") !=
               std::string::npos;
    return count;
  };
  const std::size_t before = refusals();
  struct Foreign {
    std::string name;
    std::map<std::string, std::string> headers;
    unsigned status;
    std::string error;
  };
  const std::string own_host = "127.0.0.1:" + std::to_string(port_);
  const std::vector<Foreign> foreign = {
      {"a rebinding name", {{"Host", "bridge.evil.example"}}, 421, "Unknown host"},
      {"another port", {{"Host", "127.0.0.1:1"}}, 421, "Unknown host"},
      {"a page's origin",
       {{"Host", own_host}, {"Origin", "http://evil.example"}},
       403,
       "Cross-origin requests are refused"},
      {"a cross-site fetch",
       {{"Host", own_host}, {"Sec-Fetch-Site", "cross-site"}},
       403,
       "Cross-origin requests are refused"},
  };
  for (const auto& f : foreign) {
    SCOPED_TRACE(f.name);
    const auto reply =
        call("POST", "/invoke", R"({"token":"bridge-x","command":"get_task","clientId":"c"})", f.headers);
    EXPECT_EQ(reply.status, f.status);
    EXPECT_EQ(tessellar::json::parse_tree_or_discarded(reply.body),
              (nlohmann::json{{"success", false}, {"error", f.error}}));
  }
  EXPECT_EQ(refusals(), before + foreign.size());
}

TEST_F(ToolBridgeBinaryTest, StatusWithoutASecretIsOnlyTheHealthBody) {
  const auto reply = call("GET", "/status", "",
                          {{"X-Tessellar-Bridge-Client", "bridge-client-x"}, {"X-Tessellar-Bridge-Token", "bridge-x"}});
  const auto body = tessellar::json::parse_tree(reply.body);
  EXPECT_EQ(body["data"],
            (nlohmann::json{{"instanceId", (*record_)["instanceId"]}, {"service", "tessellar-tool-bridge"}}));
  // Refused calls were neither tracked nor let into the diagnostics of anyone.
  EXPECT_EQ(reply.body.find("recentRequests"), std::string::npos);
}

TEST_F(ToolBridgeBinaryTest, TheInstanceRecordIsOwnerOnlyAndTheStartCleanedUpWhatEarlierRunsLeft) {
  struct stat dir_stat {};
  struct stat file_stat {};
  ASSERT_EQ(::stat((*root_ / "bridge").c_str(), &dir_stat), 0);
  ASSERT_EQ(::stat(record_path_->c_str(), &file_stat), 0);
  EXPECT_EQ(dir_stat.st_mode & 0777, 0700u);
  EXPECT_EQ(file_stat.st_mode & 0777, 0600u);
  EXPECT_EQ((*record_)["service"], "tessellar-tool-bridge");
  EXPECT_EQ((*record_)["ownerPid"], child_->pid());
  EXPECT_EQ((*record_)["executablePath"], fs::canonical(TESSELLAR_BINARY).string());
  EXPECT_EQ((*record_)["url"], "http://127.0.0.1:" + std::to_string(port_));
  // Declared key order, two-space indentation.
  EXPECT_TRUE(
      bridge_test_read(*record_path_).starts_with("{\n  \"service\": \"tessellar-tool-bridge\",\n  \"instanceId\""));

  EXPECT_FALSE(fs::exists(*root_ / "bridge/broken.json"));
  EXPECT_FALSE(fs::exists(*root_ / "bridge/gone.json"));
  EXPECT_TRUE(fs::exists(*root_ / "bridge/notes.txt"));
  const std::string log = bridge_test_read(*root_ / "runtime/logs/runtime-log.jsonl");
  EXPECT_NE(log.find("startup action=remove_metadata reason=owner_process_missing instance=Some("), std::string::npos)
      << log;
  EXPECT_NE(log.find("bridge-instance-gone"), std::string::npos);
  EXPECT_NE(log.find("pid=Some(999999999)"), std::string::npos);
  EXPECT_NE(log.find("startup action=remove_metadata reason=invalid_metadata:Unable to parse bridge instance record"),
            std::string::npos);
  EXPECT_NE(log.find("Started Tessellar tool bridge at http://127.0.0.1:"), std::string::npos);
}

TEST_F(ToolBridgeBinaryTest, LimitsAreAnsweredInTheBridgesOwnForm) {
  // A body over the limit is refused from its Content-Length, before it is read.
  {
    RawConnection raw(port_);
    raw.send("POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n");
    const auto answer = raw.read_to_close();
    EXPECT_EQ(raw_status(answer), 413u);
    EXPECT_NE(answer.find(R"({"success":false,"error":"Request body too large"})"), std::string::npos);
  }
  // Headers that never finish get 408 once the read time is up (2 s here).
  {
    RawConnection raw(port_);
    raw.send("POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    const auto answer = raw.read_to_close(10s);
    EXPECT_EQ(raw_status(answer), 408u);
    EXPECT_NE(answer.find(R"("success":false)"), std::string::npos);
  }
  // A kept-alive connection that asks again within its idle time (2 s here) stays open for longer than that, and once
  // left idle it is closed unanswered.
  {
    RawConnection raw(port_);
    for (int i = 0; i < 5; ++i) {
      if (i > 0) std::this_thread::sleep_for(800ms);
      ASSERT_TRUE(raw.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << "request " << i;
      const auto answer = raw.read_until("}}");
      ASSERT_EQ(raw_status(answer), 200u) << "request " << i << ": " << answer;
    }
    EXPECT_EQ(raw.read_to_close(10s), "");
  }
  // A request that asks for continuation gets the interim answer before its final one.
  {
    RawConnection raw(port_);
    const std::string body = R"({"token":"t","command":"get_task"})";
    raw.send(
        "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nExpect: 100-continue\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n");
    const auto interim = raw.read_until("\r\n\r\n");
    raw.send(body);
    const auto answer = interim + raw.read_to_close();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n")) << answer;
    EXPECT_NE(answer.find("HTTP/1.1 400 Bad Request"), std::string::npos);
    EXPECT_NE(answer.find("Invalid Tessellar bridge token"), std::string::npos);
  }
}

// A request that is on the socket, whole or in part, as the answer before it goes out is served where that answer
// was made; what of it is still missing is waited for within the read time, as for any request.
TEST_F(ToolBridgeBinaryTest, AKeptAliveConnectionServesItsNextRequestsInOrderHoweverMuchOfThemHasCome) {
  const std::string status = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string body = R"({"token":"t","command":"get_task"})";
  const std::string invoke =
      "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string healthy = "\"service\":\"tessellar-tool-bridge\"}}";
  const std::string refused = "Invalid Tessellar bridge token";
  const auto statuses = [](const std::string& answers) {
    std::vector<unsigned> found;
    for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1))
      found.push_back(raw_status(std::string_view(answers).substr(at)));
    return found;
  };
  // Three sent at once: three answers, in the order asked.
  {
    RawConnection raw(port_);
    raw.send(status + invoke + body + "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto answers = raw.read_to_close();
    EXPECT_EQ(statuses(answers), (std::vector<unsigned>{200, 400, 200})) << answers;
    EXPECT_LT(answers.find(refused), answers.rfind(healthy)) << answers;
  }
  // The next request's header came with the one before, its body only after that one's answer; then the next
  // header came in two pieces, the first with the request before it.
  {
    RawConnection raw(port_);
    raw.send(status + invoke);
    EXPECT_EQ(statuses(raw.read_until(healthy)), std::vector<unsigned>{200});
    raw.send(body + "GET /status HTTP/1.1\r\n");
    EXPECT_EQ(statuses(raw.read_until(refused)), std::vector<unsigned>{400});
    raw.send("Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(statuses(raw.read_until(healthy)), std::vector<unsigned>{200});
  }
  // The next request sent as soon as its answer came, whole or begun then and finished a while later, and one sent
  // a while after the answer.
  {
    RawConnection raw(port_);
    raw.send(status);
    EXPECT_EQ(statuses(raw.read_until(healthy)), std::vector<unsigned>{200});
    raw.send(invoke + body);
    EXPECT_EQ(statuses(raw.read_until(refused)), std::vector<unsigned>{400});
    raw.send("GET /status HTTP/1.1\r\n");
    std::this_thread::sleep_for(30ms);
    raw.send("Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(statuses(raw.read_until(healthy)), std::vector<unsigned>{200});
    std::this_thread::sleep_for(30ms);
    raw.send(status);
    EXPECT_EQ(statuses(raw.read_until(healthy)), std::vector<unsigned>{200});
    // Each sent as soon as the answer before came: one that waits for its continuation, one the server cannot read,
    // then one that ends the connection.
    raw.send("POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_TRUE(raw.read_until("\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n"));
    raw.send(body);
    EXPECT_EQ(statuses(raw.read_until(refused)), std::vector<unsigned>{400});
    raw.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n");
    const auto unreadable = raw.read_to_close();
    EXPECT_EQ(statuses(unreadable), std::vector<unsigned>{400}) << unreadable;
  }
  {
    RawConnection raw(port_);
    raw.send(status);
    EXPECT_EQ(statuses(raw.read_until(healthy)), std::vector<unsigned>{200});
    raw.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto last = raw.read_to_close();
    EXPECT_EQ(statuses(last), std::vector<unsigned>{200}) << last;
  }
  // Many sent at once that are answered before any body runs (no route serves them): every one answered, and the
  // bridge still there.
  {
    RawConnection raw(port_);
    constexpr int many = 30000;
    std::string burst;
    for (int i = 0; i < many; ++i) burst += "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    burst += "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::thread sender([&] { raw.send(burst); });
    const auto answers = raw.read_to_close(60s);
    sender.join();
    const auto found = statuses(answers);
    ASSERT_EQ(found.size(), many + 1u);
    EXPECT_EQ(std::count(found.begin(), found.end(), 400u), many);
    EXPECT_EQ(found.back(), 200u);
  }
  // A next request begun with the one before and never finished gets its 408 once the read time is up (2 s here).
  {
    RawConnection raw(port_);
    raw.send(status + "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    const auto answers = raw.read_to_close(10s);
    EXPECT_EQ(statuses(answers), (std::vector<unsigned>{200, 408})) << answers;
  }
}

TEST_F(ToolBridgeBinaryTest, ABurstOfBadRequestsNeverStopsAGoodClient) {
  std::atomic<bool> done{false};
  std::atomic<int> good{0};
  std::atomic<int> failed{0};
  std::thread client([&] {
    while (!done) {
      try {
        const auto reply = call("GET", "/status");
        (reply.status == 200 ? good : failed)++;
      } catch (...) {
        failed++;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> attackers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 200; ++i) {
    attackers.emplace_back([&, i] {
      try {
        RawConnection raw(port_);
        if (i % 2 == 0) {
          // Slow: half a header, then nothing.
          raw.send("POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        } else {
          raw.send("POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\n\r\nnot json!");
        }
        const auto answer = raw.read_to_close(15s);
        if (raw_status(answer) >= 400) answered++;
      } catch (...) {
      }
    });
  }
  for (auto& t : attackers) t.join();
  done = true;
  client.join();
  EXPECT_EQ(answered.load(), 200);
  EXPECT_GT(good.load(), 5);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(call("GET", "/status").status, 200u);
}

}  // namespace
