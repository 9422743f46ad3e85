// One change event fanned out by the remote server of the real binary to 50 WebSocket clients: how long after the
// first client the last one has it, at the median over the events of one run (goal: within 20 ms).
//
//   bench_remote_fanout [--quick] [--events N]
//
// Exit status is 0 whatever the figures are; 1 when the binary does not start or the clients cannot connect.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "door.hpp"
#include "json/tree_text.hpp"
#include "measure.hpp"

namespace bench_remote_fanout {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Drives both sides of the server from one process: the desktop door turns remote access on and
// creates tasks, while one thread per WebSocket client stamps what arrives. All stamps come from
// the same steady clock, so they can be subtracted across clients without any correction.
int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const std::size_t clients = quick ? 5 : 50;
  int events = quick ? 5 : 40;
  // The bound leaves room for the value after the flag, so a trailing `--events` is ignored.
  // Counts below 5, and text `atoi` reads as 0, become 5; `--events 12` gives 12.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--events") == 0) events = std::max(5, std::atoi(argv[i + 1]));
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("tessellar-bench-fanout-" + std::to_string(random()));
  fs::create_directories(root);
  bench::Door door;
  if (!door.start(root)) {
    std::fprintf(stderr, "the binary did not start: %s\n", door.failure.c_str());
    return 1;
  }
  const json status =
      door.invoke("update_remote_access_settings",
                  {{"input", {{"enabled", true}, {"useTailscale", false}, {"bindHost", "127.0.0.1"}, {"port", 0}}}});
  const std::string base = status["result"]["settings"]["baseUrl"].get<std::string>();
  const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  const std::string code = door.invoke("create_remote_pairing_code", json::object())["result"]["code"];
  const auto paired = tessellar::testing::http_request(
      port, "POST", "/api/v1/pair/complete",
      {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Content-Type", "application/json"}},
      json{{"code", code}}.dump());
  // One pairing serves the whole run: every client below connects with this same token.
  const std::string token = tessellar::json::parse_tree(paired.body)["token"];

  std::vector<std::unique_ptr<tessellar::testing::WebSocketClient>> sockets;
  for (std::size_t i = 0; i < clients; ++i) {
    sockets.push_back(std::make_unique<tessellar::testing::WebSocketClient>(
        port, "/api/v1/ws", std::map<std::string, std::string>{{"Authorization", "Bearer " + token}}));
    if (!sockets.back()->is_open()) {
      std::fprintf(stderr, "client %zu was refused\n", i);
      return 1;
    }
    (void)sockets.back()->read();
  }
  // Arrival times per event id, one per client.
  std::mutex mutex;
  // Keyed by event id because readers progress at their own pace: one may be on its third event
  // while another is still on its first.
  std::map<std::string, std::vector<Clock::time_point>> arrivals;
  std::atomic<int> done{0};
  std::vector<std::thread> readers;
  for (auto& socket : sockets) {
    // `ws` is copied into the lambda because `socket` changes with each turn of the loop; the rest
    // is shared by reference and outlives the threads, which are joined below.
    readers.emplace_back([&, ws = socket.get()] {
      int seen = 0;
      while (seen < events) {
        std::string text;
        try {
          text = ws->read(std::chrono::seconds(30));
        } catch (...) {
          // A failed read ends only this reader, so the join below still returns; events it did
          // not get are left out of the figures.
          break;
        }
        // Stamped before parsing and before taking the lock, so neither adds to the measured
        // delay.
        const auto now = Clock::now();
        const json message = tessellar::json::parse_tree_or_discarded(text);
        if (!message.is_object() || message["type"] != "event") continue;
        std::lock_guard lock(mutex);
        arrivals[message["event"]["id"].get<std::string>()].push_back(now);
        // Counts any message of type `event`, whichever change caused it.
        ++seen;
      }
      ++done;
    });
  }
  const json workflows = door.invoke("list_workflows", json::object())["result"];
  const json workflow = door.invoke("get_workflow", {{"workflowId", workflows[0]["id"]}})["result"];
  const json projects = door.invoke("list_projects", json::object())["result"];
  for (int i = 0; i < events; ++i) {
    door.invoke("create_task", {{"projectId", projects[0]["id"]},
                                {"input",
                                 {{"title", "Fan-out " + std::to_string(i)},
                                  {"type", "task"},
                                  {"status", "draft"},
                                  {"priority", "P2"},
                                  {"assigneeType", "user"},
                                  {"workflowId", workflow["id"]},
                                  {"currentLaneId", workflow["lanes"][0]["id"]}}}});
    // Spaces the changes out, so that one event's delivery is less likely to queue behind the one
    // before.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After the joins no thread writes `arrivals`, so it is read without the lock.
  for (auto& reader : readers) reader.join();
  std::vector<double> spreads;
  for (const auto& [id, times] : arrivals) {
    // A partial set would understate the spread, as the missing client may be the slowest: 49
    // stamps out of 50 are dropped.
    if (times.size() != clients) continue;
    // Stamps are stored in the order the lock was won, which need not be time order, so both ends
    // are searched for. Arrivals at 3.0, 7.5 and 3.4 ms give a spread of 4.5 ms.
    const auto [first, last] = std::minmax_element(times.begin(), times.end());
    spreads.push_back(bench::millis(*last - *first));
  }
  door.stop();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (spreads.empty()) {
    std::fprintf(stderr, "no event reached all %zu clients\n", clients);
    return 1;
  }
  const double median = bench::median(spreads);
  std::printf(
      "remote fan-out to %zu clients: %zu events, last client after the first: median %.2f ms, worst %.2f ms "
      "(goal: median within 20 ms) %s\n",
      clients, spreads.size(), median, *std::max_element(spreads.begin(), spreads.end()),
      median <= 20.0 ? "met" : "missed");
  return 0;
}

}  // namespace bench_remote_fanout
