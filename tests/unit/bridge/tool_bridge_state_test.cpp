// The bridge's own bookkeeping: request and client diagnostics, paging of list answers, and the stale-instance
// cleanup over real record files and real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/bridge_dispatch.hpp"
#include "bridge/bridge_paging.hpp"
#include "bridge/bridge_records.hpp"
#include "bridge/instance_records.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/ids.hpp"
#include "fixtures/wait.hpp"
#include "scoped_env.hpp"

namespace tessellar::bridge {
namespace {

namespace fs = std::filesystem;
using njson = nlohmann::json;

// Builds the smallest request these tests need. The token is the same for all of them, and
// `request_id` stays at its default unless a test sets it. A nullopt client makes a request that
// belongs to no client.
ToolBridgeRequest bridge_state_request(std::optional<std::string> client, std::string command = "get_task") {
  ToolBridgeRequest request;
  request.token = "t";
  request.command = std::move(command);
  request.client_id = std::move(client);
  return request;
}

// Plays the end of a request: success follows from the absence of an error, then the bridge is
// told. The record comes by value, so the caller's copy from `record_request_start` stays as the
// start returned it.
void bridge_state_finish(ToolBridgeConfig& bridge, records::BridgeRequestDiagnostics record,
                         std::optional<std::string> error) {
  record.finished_at = core::now_iso();
  record.success = !error;
  record.error = std::move(error);
  bridge.record_request_finish(record);
}

TEST(ToolBridgeState, RecentRequestsAndClientsFollowStartsAndFinishes) {
  ToolBridgeConfig bridge("http://127.0.0.1:1", "bridge-instance-x", core::now_iso(), "/nonexistent/x.json", 1);
  // Past the 50 kept more than twice over: the newest 50, newest first, each as it was finished.
  for (int i = 0; i < 121; ++i) {
    auto request = bridge_state_request(std::nullopt);
    request.request_id = "r" + std::to_string(i);
    // Each request finishes before the next one starts, so newest first means the same by start or
    // by finish. Odd numbers fail with their own text and even ones succeed, which shows that a
    // finish landed on its own entry.
    bridge_state_finish(bridge, bridge.record_request_start(request, std::nullopt, std::nullopt),
                        i % 2 ? std::optional<std::string>("failed " + std::to_string(i)) : std::nullopt);
  }
  auto snapshot = bridge.diagnostics();
  ASSERT_EQ(snapshot.recent_requests.size(), 50u);
  for (int at = 0; at < 50; ++at) {
    const auto& kept = snapshot.recent_requests[static_cast<std::size_t>(at)];
    // Position 0 holds r120 and position 49 holds r71; r0 to r70 have been pushed out.
    const int i = 120 - at;
    EXPECT_EQ(kept.request_id, "r" + std::to_string(i));
    EXPECT_EQ(kept.success, i % 2 == 0);
    EXPECT_EQ(kept.error, i % 2 ? std::optional<std::string>("failed " + std::to_string(i)) : std::nullopt);
    EXPECT_FALSE(kept.client_id);
  }
  EXPECT_TRUE(snapshot.clients.empty());  // no client id: no client
  // The record file is missing: the heartbeat falls back to the start.
  EXPECT_EQ(snapshot.instance.heartbeat_at, snapshot.instance.started_at);

  // The client is shown under the session and actor it is bound to, whatever the request claims.
  auto claiming = bridge_state_request("c1");
  claiming.session_id = "s-claimed";
  claiming.authorization = records::AuthorizationContext{"agent", "a-claimed"};
  auto first = bridge.record_request_start(claiming, "s1", records::AuthorizationContext{"agent", "a1"});
  // Starts while the first request is still open, so two are in flight. It brings neither session
  // nor actor, and that absence must not wipe what the first start bound.
  auto second = bridge.record_request_start(bridge_state_request("c1", "list_tasks"), std::nullopt, std::nullopt);
  // Takes a new snapshot on every call, so each check sees the state after the step just before
  // it. `front()` needs at least one client, so call it only after a start that carried a client
  // id.
  auto client = [&] { return bridge.diagnostics().clients.front(); };
  EXPECT_EQ(client().in_flight_request_count, 2);
  EXPECT_EQ(client().session_id, std::optional<std::string>("s1"));  // kept when a later request has none
  EXPECT_EQ(client().actor_id, std::optional<std::string>("a1"));
  EXPECT_EQ(first.session_id, std::optional<std::string>("s1"));
  EXPECT_EQ(client().last_command, std::optional<std::string>("list_tasks"));
  bridge_state_finish(bridge, first, "boom");
  // A failure alone does not make the client inactive while another of its requests is still open.
  EXPECT_TRUE(client().active);
  EXPECT_EQ(client().in_flight_request_count, 1);
  bridge_state_finish(bridge, second, "bang");
  // Nothing is in flight now and the latest finish failed, so the client is inactive. The success
  // below makes it active again with nothing in flight and clears its last error.
  EXPECT_FALSE(client().active);
  EXPECT_EQ(client().in_flight_request_count, 0);
  EXPECT_EQ(client().last_error, std::optional<std::string>("bang"));
  bridge_state_finish(bridge, bridge.record_request_start(bridge_state_request("c1"), std::nullopt, std::nullopt),
                      std::nullopt);
  EXPECT_TRUE(client().active);
  EXPECT_EQ(client().last_error, std::nullopt);
  // Counts the three starts made under c1; the 121 requests without a client id add nothing.
  EXPECT_EQ(client().request_count, 3);
  // A finish of a client that never started changes no client.
  auto stray = bridge.record_request_start(bridge_state_request(std::nullopt), std::nullopt, std::nullopt);
  // The id is put on after the start, so the bridge first meets this client at the finish.
  stray.client_id = "never";
  bridge_state_finish(bridge, stray, std::nullopt);
  EXPECT_EQ(bridge.diagnostics().clients.size(), 1u);
  EXPECT_EQ(bridge.diagnostics().instance.active_client_count, 1);
}

TEST(ToolBridgeState, PagingReadsAndCutsAsTheBridgeDoes) {
  struct Case {
    njson payload;
    std::int64_t page, size;
    bool count_only;
  };
  // A page that is not a positive JSON integer within the signed 64-bit range reads as 1; even 2.0
  // does, since JSON holds it as a float. A page size of 50 comes out as 10, while 0 and -3 come
  // out as 1. Only a real boolean turns on `countOnly`: the text "yes" leaves it off.
  const std::vector<Case> cases = {
      {nullptr, 1, 10, false},
      {{{"pageSize", 50}}, 1, 10, false},
      {{{"pageSize", 0}}, 1, 1, false},
      {{{"pageSize", -3}}, 1, 1, false},
      {{{"page", 0}}, 1, 10, false},
      {{{"page", -1}}, 1, 10, false},
      {{{"page", 2.5}}, 1, 10, false},
      {{{"page", 2.0}}, 1, 10, false},
      {{{"page", "2"}}, 1, 10, false},
      {{{"page", 3}, {"countOnly", "yes"}}, 3, 10, false},
      {{{"page", 18446744073709551615ull}}, 1, 10, false},
      {{{"countOnly", true}, {"pageSize", 4}}, 1, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    const auto paging = normalize_tool_pagination(tessellar::json::JsonValue(c.payload));
    EXPECT_EQ(paging.page, c.page);
    EXPECT_EQ(paging.page_size, c.size);
    EXPECT_EQ(paging.count_only, c.count_only);
  }

  std::vector<records::AuthorizationContext> items;
  // With 10 to a page, 23 items make two full pages and a last one of three, so both a full and a
  // partial page are covered.
  for (int i = 1; i <= 23; ++i) items.push_back({"agent", std::to_string(i)});
  auto page = [&](std::int64_t number, bool count_only, bool newest_first) {
    return paged_result(items, ToolPagination{number, 10, count_only}, "items", newest_first).value().get();
  };
  // `data` is const, so "items" has to be there: nlohmann's const `operator[]` does not add a
  // missing key.
  auto ids = [](const njson& data) {
    std::vector<std::string> out;
    for (const auto& item : data["items"]) out.push_back(item["actorId"]);
    return out;
  };
  // Page 3 skips (3 - 1) * 10 = 20 items and gets the remaining three. Page 4 would skip 30, past
  // the end, and is an empty page rather than an error.
  EXPECT_EQ(ids(page(3, false, false)), (std::vector<std::string>{"21", "22", "23"}));
  EXPECT_EQ(page(3, false, false)["hasMore"], false);
  EXPECT_EQ(page(3, false, false)["nextPage"], nullptr);
  EXPECT_EQ(page(4, false, false)["returnedCount"], 0);
  // Counting leaves out the items but still works out the paging: 10 of 23 lie within page 1, so
  // there is more and the next page is 2.
  const auto counted = page(1, true, false);
  EXPECT_EQ(counted, (njson{{"items", njson::array()},
                            {"totalCount", 23},
                            {"page", 1},
                            {"pageSize", 10},
                            {"returnedCount", 0},
                            {"hasMore", true},
                            {"nextPage", 2}}));
  // Newest first picks pages from the end of the list but keeps the list's order inside each page:
  // page 1 is 14 to 23, page 2 is 4 to 13, and page 3 is what is left, 1 to 3.
  EXPECT_EQ(ids(page(1, false, true)).front(), "14");
  EXPECT_EQ(ids(page(1, false, true)).back(), "23");
  EXPECT_EQ(ids(page(2, false, true)).front(), "4");
  EXPECT_EQ(ids(page(3, false, true)), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(page(3, false, true)["hasMore"], false);
  EXPECT_EQ(page(4, false, true)["items"], njson::array());
}

class ToolBridgeCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The random suffix keeps test processes running at the same time out of each other's records.
    // The directory is not created here, and the cleanup test relies on that.
    root_ = fs::temp_directory_path() / ("tessellar-bridge-cleanup-" + std::to_string(random()));
    env_.set("TESSELLAR_STORAGE_ROOT", root_.string());
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A record as a running bridge writes it, `age` old.
  void record(const std::string& file, const std::string& instance, std::uint32_t pid,
              std::optional<std::string> executable, std::chrono::seconds age) {
    BridgeInstanceRecord r;
    r.instance_id = instance;
    r.url = "http://127.0.0.1:1";
    r.owner_pid = pid;
    r.executable_path = std::move(executable);
    r.app_version = "0.1.0";
    r.started_at = r.heartbeat_at = core::format_iso(std::chrono::system_clock::now() - age);
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(write_bridge_instance_record(root_ / "bridge" / file, r));
  }
  pid_t sleeper() {
    const pid_t pid = ::fork();
    // The child must never return into the test. If the exec fails, `_exit` ends it without
    // running the exit handlers or flushing the buffers it copied from the parent.
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children_.push_back(pid);
    // Until the child runs /bin/sleep, whose name its process then carries.
    EXPECT_TRUE(testing::wait_until(
        [&] {
          // Between fork and exec the child is still this test binary, so a cleanup run too early
          // would find the recorded program under the "reused" pid. A file that cannot be read yet
          // just means another try.
          std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
          std::string name;
          return std::getline(comm, name) && name == "sleep";
        },
        std::chrono::seconds(10), std::chrono::milliseconds(2)));
    return pid;
  }
  // `waitpid` with WNOHANG gives 0 while the child runs and its pid once it has ended. This works
  // only for children of this process.
  bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

  fs::path root_;
  testing::ScopedEnv env_;
  std::vector<pid_t> children_;
};

TEST_F(ToolBridgeCleanupTest, EachKindOfRecordGetsItsAction) {
  // Runs before the directory exists: a missing bridge directory gives an empty list, not an
  // error.
  EXPECT_TRUE(cleanup_stale_bridge_instances("bridge-instance-me", root_ / "bridge/me.json").value().empty());
  fs::create_directories(root_ / "bridge");
  const auto self = current_executable_path();
  ASSERT_TRUE(self);
  const pid_t other_program = sleeper();
  const pid_t same_program_elsewhere = sleeper();
  // Each temporary stream closes at the end of its statement, so the files are complete before the
  // cleanup reads them. The empty one cannot be parsed; the other two lack the .json ending and
  // are passed over.
  std::ofstream(root_ / "bridge/empty.json") << "";
  std::ofstream(root_ / "bridge/notes.txt") << "x";
  std::ofstream(root_ / "bridge/plain") << "x";
  record("me.json", "bridge-instance-me", 1, self, std::chrono::hours(1));
  // Carries the caller's instance id under another file name: the id alone is enough to leave it
  // out of the cleanup.
  record("alias.json", "bridge-instance-me", 1, self, std::chrono::hours(1));
  // The pid lies above the highest Linux hands out, so no process can have it. The heartbeat is
  // brand new, which shows that freshness does not save a record whose owner is gone.
  record("gone.json", "bridge-instance-gone", 999999999, std::nullopt, std::chrono::seconds(0));
  // The pid runs /bin/sleep, not this program: not the owner, and never signalled.
  record("reused.json", "bridge-instance-reused", other_program, self, std::chrono::hours(1));
  // The owner runs, but under another executable: never terminated, however old.
  record("foreign.json", "bridge-instance-foreign", same_program_elsewhere, fs::canonical("/bin/sleep").string(),
         std::chrono::hours(1));
  // This process with a fresh heartbeat: not stale.
  record("fresh.json", "bridge-instance-fresh", static_cast<std::uint32_t>(::getpid()), self, std::chrono::seconds(29));

  auto events = cleanup_stale_bridge_instances("bridge-instance-me", root_ / "bridge/me.json");
  ASSERT_TRUE(events) << events.error().text;
  std::map<std::string, std::string> by_instance;
  for (const auto& event : *events) {
    EXPECT_TRUE(event.success);
    EXPECT_TRUE(event.id.starts_with("bridge-cleanup-"));
    // The unparsable record has no instance id to report and is filed under "?".
    by_instance[event.instance_id.value_or("?")] = event.action + " " + event.reason;
  }
  // Nine files were written; the two of this instance and the two without .json give no event.
  // Counting the events themselves also catches a doubled one, which the map would hide.
  EXPECT_EQ(events->size(), 5u);
  EXPECT_TRUE(by_instance["?"].starts_with("remove_metadata invalid_metadata:Unable to parse bridge instance record "));
  EXPECT_EQ(by_instance["bridge-instance-gone"], "remove_metadata owner_process_missing");
  EXPECT_EQ(by_instance["bridge-instance-reused"], "remove_metadata owner_process_missing");
  EXPECT_EQ(by_instance["bridge-instance-foreign"], "skip_cleanup not_stale_or_not_verified");
  EXPECT_EQ(by_instance["bridge-instance-fresh"], "skip_cleanup not_stale_or_not_verified");
  EXPECT_TRUE(alive(other_program));
  EXPECT_TRUE(alive(same_program_elsewhere));
  for (const auto* kept : {"me.json", "alias.json", "notes.txt", "plain", "foreign.json", "fresh.json"}) {
    EXPECT_TRUE(fs::exists(root_ / "bridge" / kept)) << kept;
  }
  for (const auto* removed : {"empty.json", "gone.json", "reused.json"}) {
    EXPECT_FALSE(fs::exists(root_ / "bridge" / removed)) << removed;
  }
}

TEST(ToolBridgeHealth, OnlyALoopbackBridgeOfTheSameInstanceIsHealthy) {
  BridgeInstanceRecord record;
  record.instance_id = "bridge-instance-x";
  // In turn: no port, a port above 65535, a path after the port, the IPv6 loopback, another host,
  // and last a well-formed address on which nothing is expected to listen.
  for (const auto* url : {"http://127.0.0.1", "http://127.0.0.1:99999", "http://127.0.0.1:1/status", "http://[::1]:80",
                          "http://example.com:80", "http://127.0.0.1:1"}) {
    record.url = url;
    EXPECT_FALSE(bridge_instance_is_healthy(record)) << url;
  }
}

}  // namespace
}  // namespace tessellar::bridge
