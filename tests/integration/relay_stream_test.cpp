// The model relay as a lane's Pi meets it, through the real binary: one session's flood of held streaming calls leaves
// the bridge accepting, its own calls and another session's answered while the flooding caller is refused at once, in
// words; a stream the provider cuts reaches Pi cut, so that Pi retries it as it does straight against the provider;
// a caller that leaves ends its call upstream.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "json/tree_text.hpp"
#include "loopback_sockets.hpp"
#include "main_road_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;
using tessellar::testing::raw_status;
using tessellar::testing::RawConnection;

// A TCP forwarder in front of the scripted model: what each connection carried to the model, and whether its client
// (the relay, or Pi) ended it.
class Forwarder {
 public:
  explicit Forwarder(std::uint16_t to) : to_(to) {
    listener_ = tessellar::testing::listen_on_loopback(port_);
    if (listener_ < 0) throw std::runtime_error("forwarder: no port");
    accepting_ = std::thread([this] { accept_all(); });
  }
  ~Forwarder() {
    stop_ = true;
    accepting_.join();
    for (auto& thread : threads_) thread.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

  // Whether a connection carried `text` to the model, and whether its client has ended it since.
  bool carried(const std::string& text) { return find(text, false); }
  bool ended_by_client(const std::string& text) { return find(text, true); }

 private:
  struct Carried {
    std::string sent;
    bool ended_by_client = false;
  };
  bool find(const std::string& text, bool ended) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(carried_, [&](const auto& one) {
      return one->sent.find(text) != std::string::npos && (!ended || one->ended_by_client);
    });
  }
  void accept_all() {
    while (!stop_) {
      pollfd polled{listener_, POLLIN, 0};
      if (::poll(&polled, 1, 100) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = tessellar::testing::connect_to_loopback(to_, false);
      if (server < 0) {
        ::close(client);
        continue;
      }
      auto one = std::make_shared<Carried>();
      {
        std::lock_guard lock(mutex_);
        carried_.push_back(one);
      }
      threads_.emplace_back([this, client, server, one] { pump(client, server, *one); });
    }
  }
  void pump(int client, int server, Carried& one) {
    char buffer[65536];
    while (!stop_) {
      pollfd polled[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(polled, 2, 100) <= 0) continue;
      if (polled[0].revents != 0) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          std::lock_guard lock(mutex_);
          one.ended_by_client = true;
          break;
        }
        {
          std::lock_guard lock(mutex_);
          one.sent.append(buffer, static_cast<std::size_t>(n));
        }
        if (::send(server, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (polled[1].revents != 0) {
        const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(client, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    ::close(client);
    ::close(server);
  }

  std::uint16_t to_, port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Carried>> carried_;
  std::thread accepting_;
  // Added to by the accepting thread only, and joined after it.
  std::vector<std::thread> threads_;
};

// Where a lane's Pi reaches the relay, and its session's key.
struct LaneRelay {
  std::uint16_t port = 0;
  std::string host, path, key;
};

std::string model_call(const LaneRelay& lane, const std::string& content) {
  const std::string body =
      njson{
          {"model", "fake-1"}, {"stream", true}, {"messages", njson::array({{{"role", "user"}, {"content", content}}})}}
          .dump();
  return "POST " + lane.path + "/chat/completions HTTP/1.1\r\nHost: " + lane.host + "\r\nAuthorization: Bearer " +
         lane.key + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// An answer the model cuts short.
tessellar::testing::FakeModelServer::Step cut_answer() {
  tessellar::testing::FakeModelServer::Step step;
  step.cut = true;
  return step;
}

class RelayStreamTest : public MainRoadFixture {
 protected:
  RelayStreamTest() {
    njson models = tessellar::json::parse_tree(model_.models_json());
    models["providers"]["fake"]["baseUrl"] = "http://127.0.0.1:" + std::to_string(forwarder_.port()) + "/v1";
    models_json_ = models.dump();
    // Pi's own retries on, quick: a cut stream is one Pi retries.
    pi_settings_ = retrying_settings;
    extra_env_.insert_or_assign("TESSELLAR_BRIDGE_READ_TIMEOUT_SECONDS", "2");
  }

  static constexpr std::string_view retrying_settings =
      R"({"defaultProvider":"fake","defaultModel":"fake-1","retry":{"enabled":true,"maxRetries":2,"baseDelayMs":50}})";

  // A lane whose Pi is running: its bash has run and the model's next answer is held back, so that its session has
  // one model call under way.
  void run_lane(const std::string& prefix) {
    const RoadProject project = make_project("Relay " + prefix, prefix);
    const RoadFlow flow = make_agent_flow("fake-1", "", njson::object(), "fake");
    const std::string marker = prefix + "-relay-mark";
    const std::string task = make_task(project, marker + " lane", flow.workflow_id, flow.build_lane);
    model_.script(marker, {{"bash", njson{{"command", "echo " + prefix + "-TOOL-RAN"}}.dump(), ""},
                           {"", "{}", "Done.", 0, 60000}});
    ok("dispatch_task_lane", {{"taskId", task}});
    ASSERT_TRUE(wait_until([&] { return model_saw(prefix + "-TOOL-RAN"); }, 90s)) << tool_results();
  }

  // The relay of each lane started so far, as its Pi's models.json names it.
  std::vector<LaneRelay> lane_relays() {
    std::vector<LaneRelay> found;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "runtime/lanes")) {
      if (entry.path().filename() != "models.json") continue;
      const njson models = tessellar::json::parse_tree(road_read(entry.path()));
      const std::string base = models["providers"]["fake"]["baseUrl"];
      const std::string address = base.substr(std::string("http://").size());
      const std::string host = address.substr(0, address.find('/'));
      found.push_back({static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1))), host,
                       address.substr(address.find('/')), models["providers"]["fake"]["apiKey"]});
    }
    return found;
  }

  Forwarder forwarder_{model_.port()};
};

TEST_F(RelayStreamTest, OneSessionsFloodLeavesTheBridgeAndOtherSessionsAnsweredAndIsRefusedAtOnce) {
  run_lane("FA");
  run_lane("FB");
  const auto lanes = lane_relays();
  ASSERT_EQ(lanes.size(), 2u);
  const LaneRelay& flooder = lanes[0];
  const LaneRelay& other = lanes[1];

  // The rest of the flooding session's share of streaming calls (its Pi has one under way), each held open as its
  // answer streams slowly.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 7; ++i) {
    held.push_back(std::make_unique<RawConnection>(flooder.port));
    ASSERT_TRUE(held.back()->send(model_call(flooder, "slow")));
    EXPECT_EQ(raw_status(held.back()->read_until("data: ", 10s)), 200u) << i;
  }
  // And connections well past the bridge's bound, each only held open.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(flooder.port));

  const auto refused_call = [&] {
    RawConnection over(flooder.port);
    EXPECT_TRUE(over.send(model_call(flooder, "slow")));
    const auto asked = std::chrono::steady_clock::now();
    const std::string answer = over.read_to_close(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "refused at once";
    return answer;
  };
  const std::string refused = refused_call();
  EXPECT_EQ(raw_status(refused), 429u) << refused;
  EXPECT_NE(refused.find("Too many model calls at once: this session has 8 under way through the relay"),
            std::string::npos)
      << refused;

  // The bridge's own calls and the other session's model calls are answered meanwhile.
  const auto status =
      tessellar::testing::http_request(flooder.port, "GET", "/status", {{"Host", flooder.host}}, {}, 10s);
  EXPECT_EQ(status.status, 200u) << status.body;
  RawConnection answered(other.port);
  ASSERT_TRUE(answered.send(model_call(other, "hello")));
  const std::string whole = answered.read_until("[DONE]", 10s);
  EXPECT_EQ(raw_status(whole), 200u) << whole;

  // One line for the flood, however many calls it had refused.
  EXPECT_EQ(raw_status(refused_call()), 429u);
  const auto logged = log_entries("tool.bridge.relay.refused");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].dump().find("this session has 8 under way"), std::string::npos) << logged[0].dump();

  // A body streamed upstream as it comes is still bounded: too large, or too slow to come, it is refused.
  const std::string call = model_call(other, "hello");
  const std::string head = call.substr(0, call.find("Content-Length: "));
  RawConnection large(other.port);
  ASSERT_TRUE(large.send(head + "Content-Length: 100000000\r\n\r\n{"));
  EXPECT_EQ(raw_status(large.read_to_close(5s)), 413u);
  RawConnection slow(other.port);
  ASSERT_TRUE(slow.send(head + "Content-Length: 100\r\n\r\n{\"model\""));
  EXPECT_EQ(raw_status(slow.read_to_close(10s)), 408u);

  // Its calls ended, the session has its share again.
  model_.hurry();
  for (auto& call : held) EXPECT_NE(call->read_until("[DONE]", 20s).find("[DONE]"), std::string::npos);
  held.clear();
  idle.clear();
  ASSERT_TRUE(wait_until(
      [&] {
        RawConnection again(flooder.port);
        return again.send(model_call(flooder, "hello")) && raw_status(again.read_until("[DONE]", 10s)) == 200u;
      },
      10s));
}

TEST_F(RelayStreamTest, AKeyWhoseCommandTakesItsTimeHoldsUpNoOtherCallOnTheBridgesLoops) {
  run_lane("SK");
  const auto lanes = lane_relays();
  ASSERT_EQ(lanes.size(), 1u);
  const LaneRelay& lane = lanes[0];
  // From now on the provider's key is a command that marks its start, then takes its time.
  const fs::path began = base_ / "key-command-began";
  njson models = tessellar::json::parse_tree(models_json_);
  const std::string key = models["providers"]["fake"]["apiKey"];
  models["providers"]["fake"]["apiKey"] = "!touch '" + began.string() + "'; sleep 3; echo " + key;
  road_write(root_ / "runtime/pi/agent/models.json", models.dump());

  RawConnection slow(lane.port);
  ASSERT_TRUE(slow.send(model_call(lane, "hello")));
  ASSERT_TRUE(wait_until([&] { return fs::exists(began); }, 10s));
  // Connections enough to reach every loop of the bridge, the slow call's among them (they are served in turn).
  std::vector<std::unique_ptr<RawConnection>> others;
  for (int i = 0; i < 20; ++i) others.push_back(std::make_unique<RawConnection>(lane.port));
  const auto asked = std::chrono::steady_clock::now();
  for (auto& other : others) ASSERT_TRUE(other->send("GET /status HTTP/1.1\r\nHost: " + lane.host + "\r\n\r\n"));
  for (auto& other : others) EXPECT_EQ(raw_status(other->read_until("\r\n\r\n", 10s)), 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms) << "a loop waited for the key's command";

  // The slow call goes on once its key has come, with the command's key.
  const std::string whole = slow.read_until("[DONE]", 20s);
  EXPECT_EQ(raw_status(whole), 200u) << whole;
  model_.hurry();
}

TEST_F(RelayStreamTest, AStreamTheProviderCutsIsRetriedByTheLanesPiAsByPiStraightAgainstIt) {
  // Control: Pi on its own, straight against the provider, retries the cut stream.
  const fs::path direct = base_ / "direct";
  road_write(direct / "agent/models.json", model_.models_json());
  road_write(direct / "agent/auth.json", "{}");
  road_write(direct / "agent/settings.json", std::string(retrying_settings));
  fs::create_directories(direct / "home");
  model_.script("DIRECT-cut-mark", {cut_answer()});
  const std::string pi = (fs::path(TESSELLAR_PI_RUNTIME_DIR) / "bin/pi").string();
  const std::string command = "cd '" + direct.string() + "' && env -i PATH=/usr/bin:/bin HOME='" +
                              (direct / "home").string() + "' PI_CODING_AGENT_DIR='" + (direct / "agent").string() +
                              "' NO_PROXY=127.0.0.1 timeout 120 '" + pi +
                              "' -p --no-session 'DIRECT-cut-mark go' >pi.log 2>&1";
  (void)std::system(command.c_str());
  const auto calls_with = [&](const std::string& marker) {
    const auto requests = model_.requests();
    return std::ranges::count_if(requests, [&](const auto& body) { return body.find(marker) != std::string::npos; });
  };
  const auto straight = calls_with("DIRECT-cut-mark");
  ASSERT_GT(straight, 1) << road_read(direct / "pi.log");

  // A lane's Pi, through the relay, meets the same cut and retries it as often.
  const RoadProject project = make_project("Cut", "CU");
  const RoadFlow flow = make_agent_flow("fake-1", "", njson::object(), "fake");
  model_.script("LANE-cut-mark", {cut_answer()});
  const std::string task = make_task(project, "LANE-cut-mark lane", flow.workflow_id, flow.build_lane);
  ok("dispatch_task_lane", {{"taskId", task}});
  EXPECT_TRUE(wait_until([&] { return calls_with("LANE-cut-mark") >= straight; }, 30s))
      << calls_with("LANE-cut-mark") << " relayed calls against " << straight << " straight";
}

TEST_F(RelayStreamTest, ACallerThatLeavesEndsItsCallUpstream) {
  run_lane("LV");
  const auto lanes = lane_relays();
  ASSERT_EQ(lanes.size(), 1u);
  // As many callers as the session's share leave in turn: each gives its place back, so the share is whole after.
  for (int i = 0; i < 8; ++i) {
    const std::string mark = "SILENT-leave-" + std::to_string(i);
    model_.script(mark, {{"", "{}", "Too late.", 0, 60000}});
    {
      RawConnection leaving(lanes[0].port);
      ASSERT_TRUE(leaving.send(model_call(lanes[0], mark)));
      ASSERT_TRUE(wait_until([&] { return forwarder_.carried(mark); }, 10s)) << i;
    }
    EXPECT_TRUE(wait_until([&] { return forwarder_.ended_by_client(mark); }, 5s)) << i;
  }

  // Control: a caller that stays has its whole answer, however slowly it streams.
  RawConnection staying(lanes[0].port);
  ASSERT_TRUE(staying.send(model_call(lanes[0], "slow")));
  const std::string whole = staying.read_until("[DONE]", 20s);
  EXPECT_EQ(raw_status(whole), 200u);
  EXPECT_NE(whole.find("[DONE]"), std::string::npos) << whole;
}

}  // namespace
