// The remote routes of sessions, the supervisor, agents and roles on the real binary, through a paired device's
// HTTP calls and WebSocket: with the real packaged Pi against the scripted fake model where a route runs one, and
// each agent and role route beside the desktop row that calls the same body.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite.hpp"
#include "fake_model_pi.hpp"
#include "fake_model_server.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/wait.hpp"
#include "json/tree_text.hpp"
#include "pi_extension_switches.hpp"
#include "remote/remote_api.hpp"
#include "remote_app.hpp"

namespace remote_sessions_it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using remote_it::RemoteApp;
using tessellar::testing::HttpReply;
using tessellar::testing::WebSocketClient;

void sessions_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string sessions_read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One statement against the application's database, from outside, as another writer would.
void sessions_sql(const fs::path& root, const std::string& sql) {
  auto db = tessellar::core::sqlite::Connection::open((root / "tessellar.db").string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db) << db.error().text;
  (void)db->set_busy_timeout(10000);
  auto statement = db->prepare(sql);
  ASSERT_TRUE(statement) << statement.error().text;
  ASSERT_TRUE(statement->step()) << sql;
}

// A paired device's calls.
struct Device {
  const RemoteApp* app = nullptr;
  std::string token;

  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 std::map<std::string, std::string> more = {}) const {
    more.emplace("Authorization", "Bearer " + token);
    more.emplace("Content-Type", "application/json");
    return tessellar::testing::http_request(app->port, method, target, app->headers(std::move(more)), body);
  }
  // The answer of a call that must succeed.
  json ok(const std::string& method, const std::string& target, const std::string& body = "") const {
    const auto reply = call(method, target, body);
    EXPECT_EQ(reply.status, 200u) << method << " " << target << ": " << reply.body;
    return tessellar::json::parse_tree_or_discarded(reply.body);
  }
};

Device sessions_device(const RemoteApp& app, const std::string& label) {
  return Device{&app, app.pair(label)["token"].get<std::string>()};
}

// A paired device with its socket open, read past its `connected` frame.
struct ConnectedDevice {
  Device device;
  std::unique_ptr<WebSocketClient> socket;
};

ConnectedDevice connected_device(const RemoteApp& app, const std::string& label) {
  ConnectedDevice out{sessions_device(app, label), nullptr};
  out.socket = std::make_unique<WebSocketClient>(
      app.port, "/api/v1/ws", std::map<std::string, std::string>{{"Authorization", "Bearer " + out.device.token}});
  EXPECT_TRUE(out.socket->is_open()) << out.socket->error();
  if (out.socket->is_open()) (void)out.socket->read();
  return out;
}

std::string error_text(const HttpReply& reply) {
  const json body = tessellar::json::parse_tree_or_discarded(reply.body);
  return body.is_object() ? body.value("error", "") : reply.body;
}

bool sessions_has_message(const json& record, const std::string& kind, const std::string& text) {
  for (const auto& event : record["events"])
    if (event.value("kind", "") == kind && event.value("message", "").find(text) != std::string::npos) return true;
  return false;
}

int sessions_count_messages(const json& record, const std::string& kind, const std::string& text) {
  int count = 0;
  for (const auto& event : record["events"])
    count += event.value("kind", "") == kind && event.value("message", "").find(text) != std::string::npos;
  return count;
}

// The next event frame of the socket (other messages are skipped).
json next_socket_event(WebSocketClient& socket) {
  while (true) {
    const json message = tessellar::json::parse_tree(socket.read(90s));
    if (message.value("type", "") == "event") return message["event"];
  }
}

// ---- with the real Pi -----------------------------------------------------------------------------------------

class RemoteSessionRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = new tessellar::testing::FakeModelServer();
    home_ = remote_it::remote_fresh_dir("tessellar-remote-sessions-home-");
    sessions_write(home_ / "ext/tool.js", "export default function () {}\n");
    app_ = new RemoteApp(pi_env(), with_fake_model);
  }
  // The binary's environment: the packaged Pi against the fake model.
  static tessellar::testing::EnvChanges pi_env() {
    return {{"TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", TESSELLAR_PI_RUNTIME_DIR},
            {"TESSELLAR_PI_EXECUTABLE", std::nullopt},
            {"TESSELLAR_EXTENSION_PATH", (home_ / "ext/tool.js").string()},
            {"HOME", home_.string()},
            {"SHELL", "/bin/false"},
            {"HTTP_PROXY", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
            {"NO_PROXY", "127.0.0.1,localhost"}};
  }
  // An application of its own, whose followed sessions' Pi close after `idle_ms` of idleness.
  static std::unique_ptr<RemoteApp> app_closing_idle_pi_after(const std::string& idle_ms) {
    auto env = pi_env();
    env.insert_or_assign("TESSELLAR_SESSION_IDLE_CLOSE_MS", idle_ms);
    return std::make_unique<RemoteApp>(env, with_fake_model);
  }
  static void with_fake_model(const fs::path& root) {
    tessellar::testing::write_fake_model_agent(root, *model_);
    tessellar::testing::switch_off_pi_extensions(root);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
    delete model_;
    model_ = nullptr;
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  void SetUp() override { ASSERT_TRUE(app_->ready()) << app_->door.failure << app_->status.dump(); }

  std::string runtime_log() const { return sessions_read(app_->root() / "runtime/logs/runtime-log.jsonl"); }
  // Waits for the record until it shows no run in progress.
  json idle_record(const Device& device, const std::string& session, const std::string& assistant_text) const {
    json record;
    EXPECT_TRUE(tessellar::testing::wait_until(
        [&] {
          record = device.ok("GET", "/api/v1/sessions/" + session);
          return record["status"] != "active" && sessions_has_message(record, "assistant", assistant_text);
        },
        90s, 200ms))
        << record.dump();
    return record;
  }

  static tessellar::testing::FakeModelServer* model_;
  static RemoteApp* app_;
  static fs::path home_;
};
tessellar::testing::FakeModelServer* RemoteSessionRoutesTest::model_ = nullptr;
RemoteApp* RemoteSessionRoutesTest::app_ = nullptr;
fs::path RemoteSessionRoutesTest::home_;

TEST_F(RemoteSessionRoutesTest, APairedClientRunsASessionAndOnlyItsOwnSocketHearsTheStream) {
  const auto [phone, mine_socket] = connected_device(*app_, "Phone");
  const auto [tablet, theirs_socket] = connected_device(*app_, "Tablet");
  ASSERT_TRUE(mine_socket->is_open() && theirs_socket->is_open());
  WebSocketClient& mine = *mine_socket;
  WebSocketClient& theirs = *theirs_socket;

  // A body that is not JSON is no body: a standalone session in the default project.
  const json created = phone.ok("POST", "/api/v1/sessions", "not json");
  const std::string session = created.value("id", "");
  ASSERT_FALSE(session.empty()) << created.dump();
  EXPECT_EQ(created["subscribed"], true);
  EXPECT_NE(runtime_log().find("Create session request title=<none> project_slug=<default> agent_id=<none>"),
            std::string::npos);
  const std::string base = "/api/v1/sessions/" + session;
  EXPECT_EQ(phone.ok("POST", base + "/subscribe")["id"], session);

  // Refusals of the message route: the body's shape first, then the body's checks, all 400 but the shape.
  struct Refusal {
    std::string target, body;
    unsigned status;
    std::string text;
  };
  for (const auto& [target, body, status, text] : std::vector<Refusal>{
           {base + "/message", R"({"message":"   "})", 400, "Message cannot be empty"},
           {base + "/message", R"({"message":"hi","sendMode":"Queue"})", 400, "Unsupported session send mode: Queue"},
           {base + "/message", R"({"runId":"r1"})", 422, "Failed to deserialize the JSON body"},
           {"/api/v1/sessions/no-such-session/message", R"({"message":"hi"})", 400, "no-such-session"},
       }) {
    const auto reply = phone.call("POST", target, body);
    EXPECT_EQ(reply.status, status) << body << ": " << reply.body;
    EXPECT_NE(reply.body.find(text), std::string::npos) << body << ": " << reply.body;
  }

  // An idle session starts a prompt; its stream reaches the socket of the device that subscribed.
  const json sent = phone.ok("POST", base + "/message", R"({"message":" hi ","runId":"  "})");
  EXPECT_EQ(sent["deliveryMode"], "prompt");
  EXPECT_EQ(sent["message"], "hi");
  EXPECT_TRUE(sent.value("runId", "").starts_with("remote-run-")) << sent.dump();
  int streamed = 0;
  while (true) {
    const json event = next_socket_event(mine);
    if (event["topic"] != "session.stream") continue;
    EXPECT_EQ(event["sessionId"], session);
    ++streamed;
    if (event["payload"]["event"].value("type", "") == "agent_end") {
      EXPECT_EQ(event["payload"]["runId"], sent["runId"]);
      break;
    }
  }
  EXPECT_GT(streamed, 1);
  // The other device's socket, which never asked, hears none of it: everything it gets before an event published
  // after the run's end carries no stream.
  app_->create_draft_task("After the stream");
  while (true) {
    const json event = next_socket_event(theirs);
    EXPECT_NE(event["topic"], "session.stream") << event.dump();
    if (event["topic"] == "task.updated") break;
  }
  json record = idle_record(phone, session, "You said: hi");
  EXPECT_EQ(record["subscribed"], true);

  // While a run is in progress: the default and queue modes follow up, the interrupt mode steers, and the model
  // stays as it is.
  const auto mode_of = [&](const std::string& message, const std::string& run, const std::string& mode) {
    json body = {{"message", message}, {"runId", run}};
    if (!mode.empty()) body["sendMode"] = mode;
    return phone.ok("POST", base + "/message", body.dump()).value("deliveryMode", "");
  };
  EXPECT_EQ(mode_of(R"(call bash {"command":"sleep 90; echo done"})", "run-slow", ""), "prompt");
  EXPECT_EQ(mode_of("now", "run-2", "interrupt"), "steer");
  EXPECT_EQ(mode_of("queued", "run-3", " queue "), "follow_up");
  EXPECT_EQ(mode_of("later", "run-4", ""), "follow_up");
  const auto busy_model = phone.call("POST", base + "/model", R"({"provider":"fake","modelId":"fake-think"})");
  EXPECT_EQ(busy_model.status, 400u);
  EXPECT_EQ(error_text(busy_model), "Wait for the current response to finish before changing models");

  // The stop kills the run and notes it; the device is named in the log.
  const json stopped = phone.ok("POST", base + "/stop", R"({"notes":"  enough  "})");
  EXPECT_EQ(stopped["status"], "paused");
  EXPECT_TRUE(sessions_has_message(stopped, "system", "Session run stopped by operator. enough")) << stopped.dump();
  EXPECT_NE(runtime_log().find("Phone stopped session " + session), std::string::npos);
  EXPECT_EQ(phone.call("POST", "/api/v1/sessions/no-such-session/stop").status, 400u);

  EXPECT_EQ(phone.ok("POST", base + "/resume")["subscribed"], true);
  const json runtime = phone.ok("GET", base + "/runtime");
  EXPECT_EQ(runtime["sessionId"], session);
  EXPECT_EQ(runtime["source"], "live_runtime");
  EXPECT_EQ(phone.ok("GET", base + "/model")["currentModel"]["id"], "fake-1");
  EXPECT_EQ(phone.ok("POST", base + "/model", R"({"provider":"fake","modelId":"fake-think"})")["currentModel"]["id"],
            "fake-think");
  EXPECT_EQ(phone.call("POST", base + "/model", R"({"provider":"fake"})").status, 422u);
  EXPECT_GE(phone.ok("GET", base + "/stats").value("userMessages", 0), 1);
  const auto unknown_stats = phone.call("GET", "/api/v1/sessions/no-such-session/stats");
  EXPECT_EQ(unknown_stats.status, 404u) << unknown_stats.body;

  // The packaged Pi cannot reload in place: the runtime is restarted, and the reload recorded as done.
  const json reloaded = phone.ok("POST", base + "/reload");
  EXPECT_EQ(reloaded["controlOperation"]["kind"], "reload");
  EXPECT_EQ(reloaded["controlOperation"]["status"], "succeeded");
  EXPECT_EQ(phone.ok("POST", base + "/message", R"({"message":"after reload"})")["deliveryMode"], "prompt");
  idle_record(phone, session, "You said: after reload");

  // A stop of a live process counts as an interrupted run even when it runs nothing: it notes the stop and pauses.
  // A stop with no process at all notes nothing.
  for (const bool present : {true, false}) {
    const std::string flag = present ? "true" : "false";
    const json stopped = phone.ok("POST", base + "/stop");
    // Only a stop that interrupted something says "paused" itself; without a process the record reads as it loads.
    if (present) {
      EXPECT_EQ(stopped["status"], "paused");
    }
    EXPECT_EQ(sessions_count_messages(stopped, "system", "Session run stopped by operator."), 2) << flag;
    EXPECT_NE(runtime_log().find("Stopped session runtime " + session + " (runtime_present=" + flag +
                                 " interrupted_active_run=" + flag + ")"),
              std::string::npos)
        << flag;
  }

  // An id that names nothing is not found, not a fault of the server.
  bool listed = false;
  for (const auto& each : phone.ok("GET", "/api/v1/sessions")) listed = listed || each["id"] == session;
  EXPECT_TRUE(listed);
  const auto unknown_project = phone.call("GET", "/api/v1/sessions?projectId=no-such-project");
  EXPECT_EQ(unknown_project.status, 404u);
  EXPECT_EQ(error_text(unknown_project), "Project no-such-project was not found");
  EXPECT_EQ(phone.call("GET", "/api/v1/sessions/no-such-session").status, 404u);

  // Each follower's subscription is its own: the device that lets go leaves the window, which follows the session
  // it made, and another device following as they were; the last to let go ends the following.
  const auto window_follows = [&] {
    for (const auto& each : app_->door.ok("list_sessions", json::object()))
      if (each["id"] == session) return each["subscribed"] == true;
    return false;
  };
  ASSERT_TRUE(window_follows());
  EXPECT_EQ(tablet.ok("POST", base + "/subscribe")["subscribed"], true);
  EXPECT_EQ(phone.ok("POST", base + "/unsubscribe")["subscribed"], true);
  EXPECT_TRUE(window_follows());
  EXPECT_EQ(tablet.ok("POST", base + "/unsubscribe")["subscribed"], true);
  EXPECT_TRUE(window_follows());
  app_->door.ok("unsubscribe_session", {{"sessionId", session}});
  EXPECT_FALSE(window_follows());
  EXPECT_EQ(phone.ok("GET", base)["subscribed"], false);

  const auto dismissed = phone.call("DELETE", base);
  EXPECT_EQ(dismissed.status, 204u);
  EXPECT_TRUE(dismissed.body.empty());
  for (const auto& each : phone.ok("GET", "/api/v1/sessions")) EXPECT_NE(each["id"], session);
}

// A session that names nothing is told in the device's words, however the desktop's lookup found it missing, and
// an id of any size is quoted only in part.
// The Pi processes running on `session_path` (their command line names it).
std::vector<int> pi_processes_on(const std::string& session_path) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = sessions_read(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(" " + session_path + " ") != std::string::npos && cmdline.find("rpc") != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

// A page takes a session's stream from its socket's confirmation on, as the web client does: a device that begins
// following mid-reply is then given the reply so far, and the rest after it, each chunk once; asking again while it
// follows gives nothing twice.
TEST_F(RemoteSessionRoutesTest, ADeviceThatFollowsMidReplyGetsTheReplySoFarThenTheRestOnce) {
  const ConnectedDevice phone = connected_device(*app_, "Phone mid-reply");
  const ConnectedDevice tablet = connected_device(*app_, "Tablet mid-reply");
  ASSERT_TRUE(phone.socket->is_open() && tablet.socket->is_open());
  const std::string session = phone.device.ok("POST", "/api/v1/sessions")["id"].get<std::string>();
  const std::string base = "/api/v1/sessions/" + session;
  (void)phone.device.ok("POST", base + "/subscribe");
  (void)phone.device.ok("POST", base + "/message", R"({"message":"slow"})");

  const auto delta_of = [&](const json& event) -> std::optional<std::string> {
    if (event["topic"] != "session.stream" || event["sessionId"] != session) return std::nullopt;
    const json& inner = event["payload"]["event"];
    if (inner.value("type", "") != "message_update") return std::nullopt;
    const json& sub = inner["assistantMessageEvent"];
    if (sub.value("type", "") != "text_delta") return std::nullopt;
    return sub.value("delta", "");
  };
  // Two chunks of the reply have streamed.
  for (int chunks = 0; chunks < 2;) chunks += delta_of(next_socket_event(*phone.socket)).has_value();

  (void)tablet.device.ok("POST", base + "/subscribe");
  tablet.socket->send(json{{"type", "session.subscribe"}, {"sessionId", session}}.dump());
  tablet.socket->send(json{{"type", "session.subscribe"}, {"sessionId", session}}.dump());
  std::vector<json> heard;
  int confirmed = 0;
  while (true) {
    const json message = tessellar::json::parse_tree(tablet.socket->read(90s));
    if (message.value("type", "") == "subscription.confirmed") ++confirmed;
    if (message.value("type", "") != "event" || confirmed == 0) continue;
    const json& event = message["event"];
    if (event["topic"] != "session.stream" || event["sessionId"] != session) continue;
    heard.push_back(event);
    const json& inner = event["payload"]["event"];
    if (inner.value("type", "") == "message_end" && inner["message"].value("role", "") == "assistant") break;
  }
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front()["payload"]["event"].value("type", ""), "message_start") << heard.front().dump();
  std::string reply;
  std::vector<std::string> deltas;
  for (const auto& event : heard)
    if (auto delta = delta_of(event)) deltas.push_back(*delta);
  for (const auto& delta : deltas) reply += delta;
  EXPECT_EQ(reply, "slow0 slow1 slow2 slow3 slow4 slow5 slow6 slow7 slow8 slow9 ");
  // What streamed before came at once, as one chunk.
  ASSERT_FALSE(deltas.empty());
  EXPECT_TRUE(deltas.front().starts_with("slow0 slow1 ")) << deltas.front();
  (void)idle_record(phone.device, session, "slow9");
}

// Sessions a device opens and leaves idle keep no Pi: each followed session's Pi ends once it has been idle for the
// idle delay, and the next message starts one again. (On an application of its own, with a short delay.)
TEST_F(RemoteSessionRoutesTest, AnIdleFollowedSessionsPiEndsAndTheNextMessageStartsItAgain) {
  const auto owned = app_closing_idle_pi_after("1500");
  const RemoteApp& app = *owned;
  ASSERT_TRUE(app.ready()) << app.door.failure << app.status.dump();
  const Device phone = sessions_device(app, "Opener");
  std::vector<std::string> sessions, paths;
  for (int i = 0; i < 3; ++i) {
    const json created = phone.ok("POST", "/api/v1/sessions", "");
    ASSERT_EQ(created["subscribed"], true) << created.dump();
    sessions.push_back(created.value("id", ""));
    const json runtime = phone.ok("GET", "/api/v1/sessions/" + sessions.back() + "/runtime");
    ASSERT_EQ(runtime["source"], "live_runtime") << runtime.dump();
    paths.push_back(runtime.value("sessionPath", ""));
    ASSERT_FALSE(pi_processes_on(paths.back()).empty()) << paths.back();
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    EXPECT_TRUE(tessellar::testing::wait_until([&] { return pi_processes_on(paths[i]).empty(); }, 60s, 200ms))
        << sessions[i];
  }
  // Still followed, and answering: the message starts a Pi on the same transcript.
  const std::string base = "/api/v1/sessions/" + sessions[0];
  EXPECT_EQ(phone.ok("GET", base)["subscribed"], true);
  EXPECT_EQ(phone.ok("POST", base + "/message", R"({"message":"again"})")["deliveryMode"], "prompt");
  json record;
  EXPECT_TRUE(tessellar::testing::wait_until(
      [&] {
        record = phone.ok("GET", base);
        return sessions_has_message(record, "assistant", "You said: again");
      },
      90s, 200ms))
      << record.dump();
}

// A paired device keeps only so many sessions with a live Pi at once, however fast it asks: the next start, by any
// route, is refused with how many it runs and what to do, while the desktop and another device still start theirs;
// once one of its sessions is stopped, its next start goes. (On an application of its own, whose Pi never close as
// idle during the test.)
TEST_F(RemoteSessionRoutesTest, ADeviceRunsOnlySoManyLivePiAtOnceAndAStoppedOneFreesItsPlace) {
  const auto owned = app_closing_idle_pi_after("600000");
  const RemoteApp& app = *owned;
  ASSERT_TRUE(app.ready()) << app.door.failure << app.status.dump();
  const Device phone = sessions_device(app, "Busy phone");
  constexpr std::size_t limit = tessellar::remote::device_live_pi_limit;
  const std::string refusal = "This device already runs " + std::to_string(limit) +
                              " live sessions, the most one paired device may run at once. Stop one of them, or "
                              "wait until one closes after its idle time, before starting another.";

  std::vector<HttpReply> replies(limit + 2);
  {
    std::vector<std::thread> starts;
    for (auto& reply : replies) starts.emplace_back([&] { reply = phone.call("POST", "/api/v1/sessions"); });
    for (auto& start : starts) start.join();
  }
  std::vector<std::string> sessions;
  for (const auto& reply : replies) {
    if (reply.status == 200) {
      sessions.push_back(tessellar::json::parse_tree_or_discarded(reply.body).value("id", ""));
      continue;
    }
    EXPECT_EQ(reply.status, 429u) << reply.body;
    EXPECT_EQ(error_text(reply), refusal);
  }
  ASSERT_EQ(sessions.size(), limit);
  for (const auto& session : sessions)
    EXPECT_EQ(phone.ok("GET", "/api/v1/sessions/" + session + "/runtime")["source"], "live_runtime") << session;

  // The desktop is not held by the device's sessions; the device cannot wake that session's Pi once it is stopped.
  const std::string desk = app.door.ok("create_session", {{"title", "At the desk"}}).value("id", "");
  ASSERT_FALSE(desk.empty());
  app.door.ok("stop_session_runtime", {{"sessionId", desk}});
  for (const std::string route : {"/message", "/resume"}) {
    const auto woken = phone.call("POST", "/api/v1/sessions/" + desk + route, R"({"message":"wake up"})");
    EXPECT_EQ(woken.status, 429u) << route << ": " << woken.body;
    EXPECT_EQ(error_text(woken), refusal) << route;
  }
  // Viewing it starts no Pi and takes no place, however many stopped sessions the device browses.
  for (int view = 0; view < 3; ++view) {
    const json viewed = phone.ok("POST", "/api/v1/sessions/" + desk + "/subscribe");
    EXPECT_EQ(viewed["id"], desk) << viewed.dump();
    EXPECT_EQ(viewed["subscribed"], true) << viewed.dump();
  }
  EXPECT_NE(phone.ok("GET", "/api/v1/sessions/" + desk + "/runtime")["source"], "live_runtime");
  // Nor is another device.
  const Device tablet = sessions_device(app, "Tablet");
  const std::string theirs = tablet.ok("POST", "/api/v1/sessions").value("id", "");
  EXPECT_FALSE(theirs.empty());

  // A stopped session frees its place: the next start goes, and the one after is refused again.
  EXPECT_EQ(phone.ok("POST", "/api/v1/sessions/" + sessions[0] + "/stop")["status"], "paused");
  const json again = phone.ok("POST", "/api/v1/sessions");
  EXPECT_EQ(again["subscribed"], true) << again.dump();
  EXPECT_EQ(phone.call("POST", "/api/v1/sessions").status, 429u);
  // Opening an agent's session whose Pi already runs starts none either: the full device is answered.
  const json project = app.door.ok("create_project", {{"input", {{"name", "Full phone"}, {"taskPrefix", "FPH"}}}});
  const std::string ensure =
      "/api/v1/agents/agent-supervisor/sessions/ensure?projectId=" + project.value("id", std::string());
  const std::string supervisor =
      app.door.ok("ensure_agent_session", {{"agentId", "agent-supervisor"}, {"projectId", project.value("id", "")}})
          .value("id", "");
  ASSERT_FALSE(supervisor.empty());
  EXPECT_EQ(phone.ok("POST", ensure)["id"], supervisor);
  // A message to a session whose Pi lives starts none, so it is not refused.
  EXPECT_EQ(phone.ok("POST", "/api/v1/sessions/" + sessions[1] + "/message", R"({"message":"still here"})")
                .value("deliveryMode", ""),
            "prompt");
  idle_record(phone, sessions[1], "You said: still here");
}

TEST_F(RemoteSessionRoutesTest, ASessionThatNamesNothingIsNotFoundInTheDevicesWords) {
  const Device phone = sessions_device(*app_, "Lost phone");
  const std::string long_id(300, 's');
  struct Case {
    std::string method, id, path;
    unsigned status;
    std::string text;
  };
  for (const auto& [method, id, path, status, text] : std::vector<Case>{
           {"GET", "%E2%9C%93", "/stats", 404, "Session \u2713 was not found."},
           {"GET", "no-such-session", "/runtime", 404, "Session no-such-session was not found."},
           {"POST", "no-such-session", "/subscribe", 404, "Session no-such-session was not found."},
           {"GET", long_id, "/model", 404, "Session " + long_id.substr(0, 200) + "... was not found."},
           {"DELETE", "no-such-session", "", 400, "Session no-such-session was not found."},
           {"POST", "no-such-session", "/resume", 400, "Session no-such-session was not found."},
       }) {
    const auto reply = phone.call(method, "/api/v1/sessions/" + id + path);
    EXPECT_EQ(reply.status, status) << method << " " << path << ": " << reply.body;
    EXPECT_EQ(error_text(reply), text) << method << " " << path;
  }
}

TEST_F(RemoteSessionRoutesTest, TheSupervisorRouteMakesItsMainSessionOnFirstUse) {
  const Device phone = sessions_device(*app_, "Supervisor phone");
  const json project =
      app_->door.ok("create_project", {{"input", {{"name", "Remote supervised"}, {"taskPrefix", "RSV"}}}});
  const std::string project_id = project.value("id", "");
  ASSERT_FALSE(project_id.empty());
  const std::string base = "/api/v1/projects/" + project_id + "/supervisor";

  const json first = phone.ok("GET", base);
  const std::string session = first.value("id", "");
  ASSERT_FALSE(session.empty()) << first.dump();
  EXPECT_EQ(phone.ok("GET", base)["id"], session);
  // The agent session route opens the same main session.
  EXPECT_EQ(phone.ok("POST", "/api/v1/agents/agent-supervisor/sessions/ensure?projectId=" + project_id)["id"], session);

  const json sent = phone.ok("POST", base + "/message", R"({"message":"hello supervisor"})");
  EXPECT_EQ(sent["sessionId"], session);
  EXPECT_EQ(sent["deliveryMode"], "prompt");
  idle_record(phone, session, "You said: hello supervisor");

  struct Refusal {
    std::string method, target, body;
    unsigned status;
    std::string text;
  };
  for (const auto& [method, target, body, status, text] : std::vector<Refusal>{
           {"GET", "/api/v1/projects/no-such-project/supervisor", "", 404, "Project no-such-project was not found"},
           {"POST", "/api/v1/projects/no-such-project/supervisor/message", R"({"message":"hi"})", 404,
            "Project no-such-project was not found"},
           {"POST", base + "/message", R"({"message":" "})", 400, "Message cannot be empty"},
           {"POST", "/api/v1/agents/agent-supervisor/sessions/ensure?projectId=no-such-project", "", 404,
            "Project no-such-project was not found"},
       }) {
    const auto reply = phone.call(method, target, body);
    EXPECT_EQ(reply.status, status) << target << ": " << reply.body;
    EXPECT_EQ(error_text(reply), text) << target;
  }
}

TEST_F(RemoteSessionRoutesTest, ARoleIsDispatchedReleasedAndDisposedOfInItsOwnFolderOnly) {
  const Device phone = sessions_device(*app_, "Role phone");
  const json role = phone.ok("POST", "/api/v1/roles", R"({"name":"Remote reviewer","capacity":1})");
  const std::string role_id = role.value("id", "");
  ASSERT_FALSE(role_id.empty()) << role.dump();
  const auto enqueue = [&](const std::string& title) {
    return phone.ok("POST", "/api/v1/role-queue",
                    json{{"roleId", role_id}, {"sourceType", "manual"}, {"title", title}}.dump());
  };

  // The instance's run is held open on a tool until the test is done with it: with the model's plain answer the run
  // could end, and free the one place, before the test's next request.
  const fs::path held = home_ / "role-work-held";
  model_->script("Review the road",
                 {{"bash", json{{"command", "until [ -e '" + held.string() + "' ]; do sleep 0.2; done"}}.dump(), ""},
                  {"", "{}", "Reviewed."}});
  // The dispatch claims the entry for a new instance (the dispatcher's own tick may have been first).
  const std::string claimed = enqueue("Review the road").value("id", "");
  const json dispatched = phone.ok("POST", "/api/v1/roles/" + role_id + "/dispatch");
  json instance;
  for (const auto& each : dispatched["instances"])
    if (each["currentQueueEntryId"] == claimed) instance = each;
  ASSERT_TRUE(instance.is_object()) << dispatched.dump();
  const std::string instance_id = instance["id"];
  const std::string instance_path = "/api/v1/role-instances/" + instance_id;

  // With the one place taken, queued work waits and can be withdrawn once.
  const std::string waiting = enqueue("Wait your turn").value("id", "");
  EXPECT_EQ(phone.ok("DELETE", "/api/v1/role-queue/" + waiting)["status"], "queued");
  EXPECT_EQ(phone.call("DELETE", "/api/v1/role-queue/" + waiting).status, 404u);

  struct Refusal {
    std::string target, body;
    unsigned status;
    std::string text;
  };
  for (const auto& [target, body, status, text] : std::vector<Refusal>{
           {instance_path + "/dispose", "", 400,
            "Role instance " + instance_id + " is still assigned and cannot be disposed"},
           {instance_path + "/release", R"({"outcome":"done"})", 400,
            "Role release outcome must be one of: success, failure, canceled."},
           {instance_path + "/release", R"({"errorMessage":"x"})", 422, "Failed to deserialize the JSON body"},
           {"/api/v1/role-instances/no-such-instance/dispose", "", 404, "Role instance no-such-instance was not found"},
           {"/api/v1/roles/no-such-role/dispatch", "", 404, "Role no-such-role was not found"},
       }) {
    const auto reply = phone.call("POST", target, body);
    EXPECT_EQ(reply.status, status) << target << " " << body << ": " << reply.body;
    EXPECT_NE(reply.body.find(text), std::string::npos) << reply.body;
  }

  const json released = phone.ok("POST", instance_path + "/release", R"({"outcome":" Success "})");
  for (const auto& each : released["instances"]) {
    if (each["id"] != instance_id) continue;
    EXPECT_EQ(each["status"], "completed");
    EXPECT_TRUE(each["currentQueueEntryId"].is_null());
  }
  EXPECT_NE(runtime_log().find("Released role instance " + instance_id + " with outcome  Success "), std::string::npos);

  // Disposal removes the instance's own folder, and only where it really lies: a folder of the same name outside
  // the storage root, or reached through a link, stays.
  ASSERT_TRUE(instance["worktreePath"].is_string()) << instance.dump();
  const fs::path own = instance["worktreePath"].get<std::string>();
  ASSERT_TRUE(fs::exists(own)) << own;
  const fs::path outside = remote_it::remote_fresh_dir("tessellar-remote-outside-");
  const fs::path foreign = outside / "role-runtimes" / own.filename();
  sessions_write(foreign / "keep.txt", "mine\n");
  const fs::path linked_target = outside / "linked";
  sessions_write(linked_target / own.filename() / "keep.txt", "mine too\n");
  const fs::path linked_parent = app_->root() / "linked-in";
  fs::create_directories(linked_parent);
  fs::create_directory_symlink(linked_target, linked_parent / "role-runtimes");
  for (const fs::path& elsewhere : {foreign, linked_parent / "role-runtimes" / own.filename()}) {
    sessions_sql(app_->root(), "UPDATE role_instances SET worktree_path = '" + elsewhere.string() + "' WHERE id = '" +
                                   instance_id + "'");
    phone.ok("POST", instance_path + "/dispose");
  }
  EXPECT_TRUE(fs::exists(foreign / "keep.txt"));
  EXPECT_TRUE(fs::exists(linked_target / own.filename() / "keep.txt"));
  sessions_sql(app_->root(),
               "UPDATE role_instances SET worktree_path = '" + own.string() + "' WHERE id = '" + instance_id + "'");
  const json disposed = phone.ok("POST", instance_path + "/dispose");
  EXPECT_FALSE(fs::exists(own));
  for (const auto& each : disposed["instances"])
    if (each["id"] == instance_id) {
      EXPECT_EQ(each["status"], "completed");
    }
  std::error_code ignored;
  fs::remove_all(outside, ignored);

  // Resetting a role with nothing assigned answers its view.
  EXPECT_EQ(phone.ok("POST", "/api/v1/roles/" + role_id + "/reset-assignments")["role"]["id"], role_id);
  sessions_write(held, "");
}

// ---- without Pi ---------------------------------------------------------------------------------------------

class RemoteAgentRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new RemoteApp(tessellar::testing::EnvChanges{{"TESSELLAR_ENABLE_TEST_AUTHORIZATION", "1"}});
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(app_->ready()) << app_->door.failure << app_->status.dump();
    device_ = sessions_device(*app_, "Agents phone");
  }
  // Holds the agent's runtime busy, so that queued work stays queued whatever the dispatcher's timing.
  void hold_agent(const std::string& agent_id) {
    sessions_sql(app_->root(),
                 "UPDATE agent_runtime_states SET current_queue_entry_id = 'held' WHERE agent_id = '" + agent_id + "'");
  }
  static RemoteApp* app_;
  Device device_;
};
RemoteApp* RemoteAgentRoutesTest::app_ = nullptr;

TEST_F(RemoteAgentRoutesTest, EachReadingRouteAnswersAsItsDesktopRow) {
  struct Twin {
    std::string method, target, body, command;
    json args;
    unsigned failure_status = 0;  // 0: the row succeeds
  };
  const json input_without_name = {{"name", ""}};
  for (const auto& twin : std::vector<Twin>{
           {"GET", "/api/v1/agents", "", "list_agents", json::object()},
           {"GET",
            "/api/v1/agents?includeArchived=true&projectId=tessellar",
            "",
            "list_agents",
            {{"includeArchived", true}, {"projectId", "tessellar"}}},
           {"GET", "/api/v1/agents/agent-supervisor", "", "get_agent", {{"agentId", "agent-supervisor"}}},
           {"GET", "/api/v1/agents/no-such-agent", "", "get_agent", {{"agentId", "no-such-agent"}}, 404},
           {"POST",
            "/api/v1/agents/validate",
            input_without_name.dump(),
            "validate_agent",
            {{"input", input_without_name}}},
           {"GET", "/api/v1/agent-operations", "", "list_agent_operations", json::object()},
           {"GET",
            "/api/v1/agents/agent-supervisor/operations",
            "",
            "get_agent_operations",
            {{"agentId", "agent-supervisor"}}},
           {"GET",
            "/api/v1/agents/agent-supervisor/permissions",
            "",
            "get_agent_permissions",
            {{"agentId", "agent-supervisor"}}},
           {"GET",
            "/api/v1/agents/no-such-agent/permissions",
            "",
            "get_agent_permissions",
            {{"agentId", "no-such-agent"}},
            404},
           {"GET",
            "/api/v1/agents/agent-supervisor/skills",
            "",
            "get_agent_skill_links",
            {{"agentId", "agent-supervisor"}}},
           {"GET",
            "/api/v1/agents/no-such-agent/skills",
            "",
            "get_agent_skill_links",
            {{"agentId", "no-such-agent"}},
            404},
           {"GET", "/api/v1/roles", "", "list_roles", json::object()},
           {"GET", "/api/v1/roles?includeArchived=true", "", "list_roles", {{"includeArchived", true}}},
           {"GET", "/api/v1/roles/role-architect", "", "get_role", {{"roleId", "role-architect"}}},
           {"POST",
            "/api/v1/roles/validate",
            R"({"name":"","capacity":1})",
            "validate_role",
            {{"input", {{"name", ""}, {"capacity", 1}}}}},
           {"GET", "/api/v1/role-operations", "", "list_role_operations", json::object()},
           {"GET",
            "/api/v1/roles/role-architect/operations",
            "",
            "get_role_operations",
            {{"roleId", "role-architect"}}},
           {"GET",
            "/api/v1/roles/role-architect/permissions",
            "",
            "get_role_permissions",
            {{"roleId", "role-architect"}}},
           {"GET", "/api/v1/roles/role-architect/skills", "", "get_role_skill_links", {{"roleId", "role-architect"}}},
           {"GET",
            "/api/v1/role-instances/no-such-instance/permissions",
            "",
            "get_role_instance_permissions",
            {{"instanceId", "no-such-instance"}},
            404},
       }) {
    const auto reply = device_.call(twin.method, twin.target, twin.body);
    const json desktop = app_->door.invoke(twin.command, twin.args);
    if (twin.failure_status == 0) {
      ASSERT_EQ(reply.status, 200u) << twin.target << ": " << reply.body;
      EXPECT_EQ(desktop["ok"], true) << twin.command << ": " << desktop.dump();
      EXPECT_EQ(tessellar::json::parse_tree(reply.body), desktop["result"]) << twin.target;
    } else {
      EXPECT_EQ(reply.status, twin.failure_status) << twin.target << ": " << reply.body;
      EXPECT_EQ(desktop["ok"], false) << twin.command;
      EXPECT_EQ(error_text(reply), desktop.value("error", "")) << twin.target;
    }
  }
}

TEST_F(RemoteAgentRoutesTest, AgentsAreWrittenAndTheirWorkWaitsInAProjectThatExists) {
  // Inputs the reader refuses are answered to a paired device only; the body's own refusals after the reader's.
  EXPECT_EQ(app_->post("/api/v1/agents", R"({"description":"no name"})").status, 401u);
  EXPECT_EQ(device_.call("POST", "/api/v1/agents", R"({"description":"no name"})").status, 422u);
  EXPECT_EQ(device_.call("GET", "/api/v1/agents?includeArchived=1").status, 400u);
  const auto nameless = device_.call("POST", "/api/v1/agents", R"({"name":""})");
  EXPECT_EQ(nameless.status, 400u);
  EXPECT_TRUE(error_text(nameless).starts_with("Agent validation failed: ")) << nameless.body;
  EXPECT_NE(error_text(nameless).find("name: Agent name is required."), std::string::npos);
  const auto protected_archive = device_.call("POST", "/api/v1/agents/agent-supervisor/archive");
  EXPECT_EQ(protected_archive.status, 400u);
  EXPECT_EQ(device_.ok("GET", "/api/v1/agents/agent-supervisor")["archived"], false);

  const json project = app_->door.ok("create_project", {{"input", {{"name", "Remote agents"}, {"taskPrefix", "RAG"}}}});
  const std::string project_id = project.value("id", "");
  const json scoped =
      device_.ok("POST", "/api/v1/agents",
                 json{{"name", "Remote helper"}, {"scope", "project"}, {"projectId", project_id}}.dump());
  const std::string scoped_id = scoped.value("id", "");
  ASSERT_FALSE(scoped_id.empty()) << scoped.dump();
  EXPECT_EQ(
      device_.ok("PATCH", "/api/v1/agents/" + scoped_id,
                 json{{"name", "Remote helper two"}, {"scope", "project"}, {"projectId", project_id}}.dump())["name"],
      "Remote helper two");
  const json global = device_.ok("POST", "/api/v1/agents", R"({"name":"Remote global helper"})");
  const std::string global_id = global.value("id", "");
  ASSERT_FALSE(global_id.empty());
  (void)device_.ok("GET", "/api/v1/agents/" + scoped_id + "/operations?projectId=" + project_id);
  (void)device_.ok("GET", "/api/v1/agents/" + global_id + "/operations");
  hold_agent(scoped_id);
  hold_agent(global_id);

  // A project-scoped agent's work waits in its own project; a global one's in the project that asks, else in the
  // default project, also once the seeded project is gone.
  const auto queue = [&](const std::string& agent, const std::string& query) {
    return device_.ok("POST", "/api/v1/agent-queue" + query,
                      json{{"agentId", agent},
                           {"sourceType", "manual"},
                           {"deliveryMode", "prompt"},
                           {"title", "Remote work"},
                           {"message", "Look at the road"}}
                          .dump());
  };
  const json own = queue(scoped_id, "");
  EXPECT_EQ(own["projectId"], project_id);
  EXPECT_EQ(own["status"], "queued");
  EXPECT_EQ(queue(global_id, "?projectId=" + project_id)["projectId"], project_id);
  app_->door.ok("delete_project", {{"projectId", "tessellar"}});
  const json defaulted = queue(global_id, "");
  EXPECT_NE(defaulted["projectId"], "tessellar");
  bool exists = false;
  for (const auto& each : app_->door.ok("list_projects", json::object()))
    exists = exists || each["id"] == defaulted["projectId"];
  EXPECT_TRUE(exists) << defaulted.dump();
  const auto elsewhere = device_.call("POST", "/api/v1/agent-queue?projectId=no-such-project",
                                      json{{"agentId", scoped_id},
                                           {"sourceType", "manual"},
                                           {"deliveryMode", "prompt"},
                                           {"title", "t"},
                                           {"message", "m"}}
                                          .dump());
  EXPECT_EQ(elsewhere.status, 404u) << elsewhere.body;

  // Withdrawing queued work answers the entry as it stood; once.
  const std::string entry = own.value("id", "");
  EXPECT_EQ(device_.ok("DELETE", "/api/v1/agent-queue/" + entry)["status"], "queued");
  const auto twice = device_.call("DELETE", "/api/v1/agent-queue/" + entry);
  EXPECT_EQ(twice.status, 404u);
  EXPECT_EQ(error_text(twice), "Agent queue entry " + entry + " was not found");

  // The main session is set in the named project and leaves the rest of the runtime state alone.
  const json pointed = device_.ok("PATCH", "/api/v1/agents/" + scoped_id + "/main-session?projectId=" + project_id,
                                  R"({"mainSessionId":"session-remote-main"})");
  EXPECT_EQ(pointed["mainSessionId"], "session-remote-main") << pointed.dump();
  EXPECT_EQ(pointed["projectId"], project_id);
  const json operations = app_->door.ok("get_agent_operations", {{"agentId", scoped_id}, {"projectId", project_id}});
  EXPECT_EQ(operations["runtimeState"]["mainSessionId"], "session-remote-main") << operations.dump();
  EXPECT_EQ(device_.call("PATCH", "/api/v1/agents/" + scoped_id + "/main-session", R"({"mainSessionId":7})").status,
            422u);

  EXPECT_EQ(device_.ok("POST", "/api/v1/agents/" + scoped_id + "/archive")["archived"], true);
}

TEST_F(RemoteAgentRoutesTest, SkillLinksAreReadAsTheActorTheTestHeaderNames) {
  const json agent = device_.ok("POST", "/api/v1/agents", R"({"name":"Remote skill-less"})");
  const std::string agent_id = agent.value("id", "");
  struct Case {
    std::string header;
    unsigned status;
    std::string text;  // the error, or empty for a success
  };
  for (const auto& [header, status, text] : std::vector<Case>{
           {"", 200, ""},
           {" user : anyone ", 200, ""},
           {"agent", 400, "Test authorization header must use actor_type:actor_id format"},
           {"agent:  ", 400, "Test authorization header must include both actor type and actor id"},
           {"USER:x", 400, "Unsupported authorization actor type: USER"},
           {"agent:" + agent_id, 403, "Actor agent:" + agent_id + " does not have required permission skills.read"},
       }) {
    std::map<std::string, std::string> more;
    if (!header.empty()) more.emplace("x-tessellar-test-authorization", header);
    const auto reply = device_.call("GET", "/api/v1/roles/role-architect/skills", "", more);
    EXPECT_EQ(reply.status, status) << header << ": " << reply.body;
    if (!text.empty()) {
      EXPECT_EQ(error_text(reply), text) << header;
    }
    // The permission routes never read the header.
    EXPECT_EQ(device_.call("GET", "/api/v1/roles/role-architect/permissions", "", more).status, 200u) << header;
  }
  // A refused actor is refused before the path's agent is looked for.
  const auto unknown = device_.call("GET", "/api/v1/agents/no-such-agent/skills", "",
                                    {{"x-tessellar-test-authorization", "agent:" + agent_id}});
  EXPECT_EQ(unknown.status, 403u) << unknown.body;
}

}  // namespace remote_sessions_it

namespace remote_sessions_it {

// What a device reads when Pi cannot start for the session (its model gone, no model at all) or a skill's name is
// longer than a file name: what happened and what to do, with no path of this machine, on an application of its own.
TEST_F(RemoteSessionRoutesTest, ADeviceHearsWhyPiCannotRunAndWhatToDoWithoutAPathOfThisMachine) {
  auto app = std::make_unique<RemoteApp>(pi_env(), with_fake_model);
  ASSERT_TRUE(app->ready()) << app->door.failure;
  const Device phone = sessions_device(*app, "Phone");
  const std::string session = phone.ok("POST", "/api/v1/sessions", "{}").value("id", "");
  const std::string base = "/api/v1/sessions/" + session;
  phone.ok("POST", base + "/message", R"({"message":"hi"})");
  idle_record(phone, session, "You said: hi");
  phone.ok("POST", base + "/stop");
  sessions_write(app->root() / "runtime/pi/agent/models.json", R"({"providers":{}})");

  const std::string words =
      "Pi could not start: the session's model fake/fake-1 is not among the models Pi has now, and Pi has no model "
      "at all. Sign in to a provider or add a model in Settings \u2192 Harness, then choose it for this session.";
  for (const auto& [method, route, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/stats", ""}, {"GET", "/model", ""}, {"POST", "/compact", "{}"}}) {
    const auto reply = phone.call(method, base + route, body);
    EXPECT_EQ(reply.status, 409u) << route << ": " << reply.body;
    EXPECT_EQ(error_text(reply), words) << route;
    EXPECT_EQ(reply.body.find(TESSELLAR_PI_RUNTIME_DIR), std::string::npos) << route << ": " << reply.body;
  }

  // A name of 300 characters makes a skill whose slug a file can bear; a slug that long, given, is refused.
  std::string name;
  while (name.size() < 300) name += "Review carefully ";
  const json skill = phone.ok("POST", "/api/v1/skills", json{{"name", name}, {"markdownBody", "# Do it\n"}}.dump());
  const std::string slug = skill.value("slug", "");
  EXPECT_TRUE(slug.starts_with("review-carefully-review")) << skill.dump();
  EXPECT_LE(slug.size(), 64u);
  EXPECT_FALSE(slug.ends_with("-")) << slug;
  EXPECT_TRUE(fs::exists(app->root() / "skills" / (slug + ".md")));
  const auto refused =
      phone.call("POST", "/api/v1/skills",
                 json{{"name", "Long"}, {"slug", std::string(70, 'a')}, {"markdownBody", "# Do it\n"}}.dump());
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(error_text(refused), "Skill slug " + std::string(40, 'a') + "... is too long. Use at most 64 characters.");
}

}  // namespace remote_sessions_it
