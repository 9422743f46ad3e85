// The session commands of the real binary through its desktop door, with the real packaged Pi against the scripted
// fake model provider: a session is created, messaged in each send mode, followed over the window's WebSocket,
// stopped, resumed, asked for and given its model, compacted, reloaded, listed and dismissed; and a stop that comes
// while a send is still in the program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_door.hpp"
#include "fake_model_pi.hpp"
#include "fake_model_server.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/wait.hpp"
#include "json/tree_text.hpp"
#include "pi_extension_switches.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class SessionDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("tessellar-session-door-it-" + std::to_string(random()));
    // Pi compacts nothing of a session as short as this one unless it keeps almost nothing back.
    tessellar::testing::write_fake_model_agent(
        root_, server_,
        R"({"defaultProvider":"fake","defaultModel":"fake-1","retry":{"enabled":false},"compaction":{"keepRecentTokens":1}})");
    tessellar::testing::switch_off_pi_extensions(root_);
    write(root_ / "ext/tool.js", "export default function () {}\n");
    fs::create_directories(root_ / "home");
    ASSERT_TRUE(door_.start(root_, {{"TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", TESSELLAR_PI_RUNTIME_DIR},
                                    {"TESSELLAR_PI_EXECUTABLE", std::nullopt},
                                    {"TESSELLAR_EXTENSION_PATH", (root_ / "ext/tool.js").string()},
                                    {"HOME", (root_ / "home").string()},
                                    {"SHELL", "/bin/false"}}))
        << door_.failure;
  }
  void TearDown() override {
    EXPECT_EQ(door_.stop(), 0);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  json ok(const std::string& command, const json& args) { return door_.ok(command, args); }
  std::string error_of(const std::string& command, const json& args) {
    json answer = door_.invoke(command, args);
    EXPECT_EQ(answer["ok"], false) << command << ": " << answer.dump();
    return answer.value("error", "");
  }
  // Polls the record until `done` holds (or the limit passes).
  template <class Done>
  json record_when(const std::string& session, Done done, std::chrono::seconds limit = 60s) {
    json record;
    if (!tessellar::testing::wait_until(
            [&] {
              return done(record = ok("get_session_record", {{"sessionId", session}}));
            },
            limit, 100ms))
      ADD_FAILURE() << "record never reached the state: " << record.dump();
    return record;
  }
  static bool has_message(const json& record, const std::string& kind, const std::string& text) {
    for (const auto& event : record["events"]) {
      if (event.value("kind", "") == kind && event.value("message", "").find(text) != std::string::npos) return true;
    }
    return false;
  }
  static bool idle(const json& record) {
    return !record["controlCapabilities"].is_null() && record["status"] != "active";
  }

  tessellar::testing::FakeModelServer server_;
  fs::path root_;
  tessellar::testing::DesktopDoor door_;
};

// The window hears the session's stream: the next frame of one session of the type (any type when empty).
json next_stream_event(tessellar::testing::WebSocketClient& events, const std::string& session,
                       const std::string& type) {
  for (;;) {
    const json frame = tessellar::json::parse_tree(events.read(60s));
    if (frame.value("event", "") != "tessellar:session-stream") continue;
    json detail = frame["detail"];
    if (detail.is_string()) detail = tessellar::json::parse_tree(detail.get<std::string>());
    if (detail.value("sessionId", "") == session && (type.empty() || detail["event"].value("type", "") == type))
      return detail;
  }
}

TEST_F(SessionDoorTest, ASessionIsCreatedMessagedFollowedStoppedResumedAndControlled) {
  tessellar::testing::WebSocketClient events(door_.port(), "/events?window=main",
                                             {{"X-Tessellar-Secret", door_.secret()}});
  ASSERT_TRUE(events.is_open()) << events.error();

  const json created = ok("create_session", {{"title", "  Door session  "}});
  const std::string session = created.value("id", "");
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(created["title"], "Door session");
  EXPECT_EQ(created["subscribed"], true);
  EXPECT_TRUE(created.contains("controlCapabilities"));

  // Refusals before anything is sent; the run id may be left out or null.
  EXPECT_EQ(error_of("send_session_message", {{"sessionId", session}, {"message", "  "}}), "Message cannot be empty");
  EXPECT_EQ(error_of("send_session_message",
                     {{"sessionId", session}, {"message", "hi"}, {"runId", nullptr}, {"sendMode", "Queue"}}),
            "Unsupported session send mode: Queue");

  // An idle runtime starts a prompt, and its stream reaches the window.
  const json sent = ok("send_session_message", {{"sessionId", session}, {"message", " hi "}, {"runId", " "}});
  EXPECT_EQ(sent["deliveryMode"], "prompt");
  EXPECT_EQ(sent["message"], "hi");
  EXPECT_TRUE(sent.value("runId", "").starts_with("remote-run-")) << sent.dump();
  const json end = next_stream_event(events, session, "agent_end");
  EXPECT_EQ(end["runId"], sent["runId"]);
  json record = record_when(session, [](const json& r) {
    return idle(r) && has_message(r, "assistant", "Hello from fake model. You said: hi");
  });

  // While a run is in progress: the standard and queue modes follow up, the interrupt mode steers. Each send checks
  // the Pi setup with a Pi process of its own, which takes seconds: the run outlasts them by far.
  const auto send = [&](const std::string& message, const json& run, const json& mode) {
    json args = {{"sessionId", session}, {"message", message}};
    if (!run.is_null()) args["runId"] = run;
    if (!mode.is_null()) args["sendMode"] = mode;
    return ok("send_session_message", args);
  };
  EXPECT_EQ(send(R"(call bash {"command":"sleep 30; echo done"})", "run-slow", nullptr)["deliveryMode"], "prompt");
  EXPECT_EQ(send("now", "run-2", "interrupt")["deliveryMode"], "steer");
  const json queued = send("queued", " run-3 ", " queue ");
  EXPECT_EQ(queued["deliveryMode"], "follow_up");
  EXPECT_EQ(queued["runId"], "run-3");
  const json later = send("later", nullptr, nullptr);
  EXPECT_EQ(later["deliveryMode"], "follow_up");
  EXPECT_TRUE(later.value("runId", "").starts_with("remote-run-")) << later.dump();

  // The stop kills the run; the transcript notes who stopped it and why.
  const json stopped = ok("stop_session_runtime", {{"sessionId", session}, {"notes", "  enough  "}});
  EXPECT_EQ(stopped["status"], "paused");
  EXPECT_TRUE(has_message(stopped, "system", "Session run stopped by operator. enough")) << stopped.dump();
  // Pi has ended its part of the run before the note: read again, the note is still the last word, and the list,
  // which the window reads after every change, says paused too.
  const json reread = ok("get_session_record", {{"sessionId", session}});
  EXPECT_EQ(reread["status"], "paused");
  EXPECT_EQ(reread["events"].back().value("message", ""), "Session run stopped by operator. enough") << reread.dump();
  EXPECT_EQ(ok("list_sessions", json::object())[0]["status"], "paused");

  const json resumed = ok("resume_session", {{"sessionId", session}});
  EXPECT_EQ(resumed["subscribed"], true);

  const json model = ok("get_session_model_state", {{"sessionId", session}});
  EXPECT_EQ(model["currentModel"]["id"], "fake-1");
  const json changed = ok("set_session_model", {{"sessionId", session}, {"provider", "fake"}, {"modelId", "fake-1"}});
  EXPECT_EQ(changed["currentModel"]["provider"], "fake");
  const json stats = ok("get_session_stats", {{"sessionId", session}});
  EXPECT_GE(stats.value("userMessages", 0), 1);

  const json compacted = ok("compact_session", {{"sessionId", session}, {"customInstructions", " keep it short "}});
  EXPECT_EQ(compacted["controlOperation"]["kind"], "compact");
  EXPECT_EQ(compacted["controlOperation"]["status"], "succeeded");

  // The packaged Pi cannot reload in place: the process is restarted and the reload recorded as done.
  const json reloaded = ok("reload_session", {{"sessionId", session}});
  EXPECT_EQ(reloaded["subscribed"], true);
  EXPECT_EQ(reloaded["controlOperation"]["kind"], "reload");
  EXPECT_EQ(reloaded["controlOperation"]["status"], "succeeded");
  EXPECT_EQ(reloaded["controlCapabilities"]["reload"]["status"], "supported");
  // The restarted process still answers.
  EXPECT_EQ(
      ok("send_session_message", {{"sessionId", session}, {"message", "again"}, {"runId", "run-5"}})["deliveryMode"],
      "prompt");
  record =
      record_when(session, [](const json& r) { return idle(r) && has_message(r, "assistant", "You said: again"); });

  const json listed = ok("list_sessions", json::object());
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], session);
  EXPECT_EQ(ok("unsubscribe_session", {{"sessionId", session}})["subscribed"], false);

  EXPECT_EQ(ok("delete_session", {{"sessionId", session}}), json());
  EXPECT_EQ(ok("list_sessions", json::object()), json::array());
  // A dismissed session is still read by id, and resuming brings it back.
  EXPECT_EQ(ok("get_session_record", {{"sessionId", session}})["id"], session);
  ok("resume_session", {{"sessionId", session}});
  EXPECT_EQ(ok("list_sessions", json::object()).size(), 1u);
}

// The packaged Pi processes of the program on `root` running now (other runners' Pi share the packaged runtime).
std::set<std::string> pi_processes(const fs::path& root) {
  // A process that ends while it is read fails the read; it is not running now.
  const auto read = [](const fs::path& file) {
    std::string text;
    try {
      std::ifstream in(file);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      text.clear();
    }
    return text;
  };
  std::set<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read(entry.path() / "cmdline").find(TESSELLAR_PI_RUNTIME_DIR) == std::string::npos) continue;
    if (read(entry.path() / "environ").find(root.string()) != std::string::npos) found.insert(pid);
  }
  return found;
}

// A window that follows a session again mid-reply is sent the reply so far from its message's start, then the rest,
// each chunk once: the record holds the reply only once it ended. The window builds the reply as the web store
// does: a message's start begins it afresh, each chunk extends it.
TEST_F(SessionDoorTest, AWindowThatFollowsAgainMidReplyGetsTheWholeReply) {
  tessellar::testing::WebSocketClient events(door_.port(), "/events?window=main",
                                             {{"X-Tessellar-Secret", door_.secret()}});
  ASSERT_TRUE(events.is_open()) << events.error();
  const std::string session = ok("create_session", {{"title", "Mid-reply"}}).value("id", "");
  ASSERT_FALSE(session.empty());
  (void)ok("send_session_message", {{"sessionId", session}, {"message", "slow"}});
  std::string reply;
  int chunks = 0;
  int starts = 0;
  // Folds the session's frames into the reply until one of type `until`.
  const auto fold = [&](const std::string& until) {
    for (;;) {
      const json detail = next_stream_event(events, session, "");
      const json& event = detail["event"];
      const std::string type = event.value("type", "");
      if (type == "message_start" && event["message"].value("role", "") == "assistant") {
        reply.clear();
        ++starts;
      }
      if (type == "message_update" && event["assistantMessageEvent"].value("type", "") == "text_delta") {
        reply += event["assistantMessageEvent"].value("delta", "");
        ++chunks;
      }
      if (type == until || (until == "chunk" && chunks == 2)) return;
    }
  };
  fold("chunk");
  (void)ok("unsubscribe_session", {{"sessionId", session}});
  // Chunks stream meanwhile, which the window does not hear.
  std::this_thread::sleep_for(700ms);
  (void)ok("subscribe_session", {{"sessionId", session}});
  fold("message_end");
  EXPECT_EQ(reply, "slow0 slow1 slow2 slow3 slow4 slow5 slow6 slow7 slow8 slow9 ");
  EXPECT_LE(starts, 2);
}

TEST_F(SessionDoorTest, AStopThatComesWhileTheSendIsStillInTheProgramStopsTheRunTheSendStarts) {
  const std::string session = ok("create_session", {{"title", "Overtaken"}}).value("id", "");
  ASSERT_FALSE(session.empty());
  // A changed setup makes the send's Pi setup check ask a Pi of its own again, which holds the send for seconds
  // before its run exists.
  write(root_ / "runtime/pi/agent/auth.json", R"({"unused-provider":{"type":"api_key","key":"unused"}})");
  const std::set<std::string> before = pi_processes(root_);
  const std::string message = R"(call bash {"command":"sleep 30; echo done"})";
  auto sending = std::async(std::launch::async, [&] {
    return door_.invoke("send_session_message", {{"sessionId", session}, {"message", message}, {"runId", "run-late"}});
  });
  ASSERT_TRUE(tessellar::testing::wait_until(
      [&] {
        for (const auto& pid : pi_processes(root_))
          if (!before.contains(pid)) return true;
        return false;
      },
      30s, 10ms));
  ASSERT_NE(sending.wait_for(0s), std::future_status::ready) << "the send answered before the stop could overtake it";

  const json stopped = ok("stop_session_runtime", {{"sessionId", session}});
  const json sent = sending.get();
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  // The send answers as it does for any run it started; the stop then stopped that run.
  EXPECT_EQ(sent["result"]["deliveryMode"], "prompt") << sent.dump();
  EXPECT_EQ(stopped["status"], "paused");
  EXPECT_TRUE(has_message(stopped, "user", message)) << stopped.dump();
  EXPECT_EQ(stopped["events"].back().value("message", ""), "Session run stopped by operator.");
  const json reread = ok("get_session_record", {{"sessionId", session}});
  EXPECT_EQ(reread["status"], "paused");
  EXPECT_EQ(reread["events"].back().value("message", ""), "Session run stopped by operator.") << reread.dump();
}

}  // namespace
