/*
 * Runs change events through the emit functions and checks both places they go: the remote
 * broadcast, read through a subscribed receiver, and the main window, read as JSON frames from a
 * WebSocket. The fixture starts the shell on a second thread and hands the emit functions a
 * callback into it, so a test emits on its own thread and reads the result back over the socket. A
 * test that expects a frame must connect the window first. The last test swaps the shell for a
 * callback that refuses, to check the error text.
 */
#include "core/app_events.hpp"
#include "json/tree_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/remote_state.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/wait.hpp"
#include "platform/desktop_shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessellar;

// The marker "#secret=" is eight characters long, so adding 8 to its position lands on the first
// character of the secret. With "x#secret=abc" the marker is at 1 and the result starts at 9,
// giving "abc". The URL must hold the marker.
std::string secret_of(const std::string& launch_url) {
  return launch_url.substr(launch_url.find("#secret=") + 8);
}

// A real shell on its own loop thread with a real WebSocket client connected as the main window.
class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("tessellar-events-test-" + std::to_string(random()));
    fs::create_directories(dir_);
    state_ = std::make_unique<core::AppState>(nullptr, dir_);
    // Listening comes before the loop thread starts, so a failure is reported here on the test
    // thread and the port is there for the client to use.
    ASSERT_TRUE(shell_.listen());
    loop_ = std::thread([this] { shell_.run(); });
    app_ = std::make_unique<core::AppHandle>(
        *state_, [this](std::string_view label, std::string_view event, std::string_view detail) {
          return shell_.emit_window_event(label, event, detail);
        });
  }

  // The order matters: the client goes first, then the loop is told to exit, and only then joined.
  // A join before the exit request would wait on a loop that nobody had stopped, and a thread
  // still joinable when destroyed ends the process.
  void TearDown() override {
    ws_.reset();
    shell_.request_exit();
    loop_.join();
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void connect_main_window() {
    // The secret is offered as the tail of a second subprotocol name: the secret "abc" gives
    // "tessellar, tessellar-secret.abc".
    const std::string protocols = "tessellar, tessellar-secret." + secret_of(shell_.launch_url());
    ws_.emplace(shell_.port(), "/events?window=main",
                std::map<std::string, std::string>{{"Sec-WebSocket-Protocol", protocols}, {"Origin", shell_.origin()}});
    ASSERT_TRUE(ws_->is_open()) << ws_->error();
    // The shell registers the window once its side of the handshake is done.
    ASSERT_TRUE(tessellar::testing::wait_until(
        [&] {
          // The answer has two layers: an error, or a flag telling whether a window took the
          // event. Only a true flag ends the wait, so both an error and a false are tried again,
          // every 5 ms for up to 10 seconds.
          auto taken = shell_.emit_window_event("main", "probe", "{}");
          return taken && *taken;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5)));
    // Takes the accepted probe off the socket. Left there, it would be the first frame a test
    // reads in place of its own event.
    EXPECT_EQ(next_frame()["event"], "probe");
  }

  // Takes one frame per call, in order of arrival, so a test has to read each frame it caused
  // before it looks at the next.
  nlohmann::json next_frame() { return json::parse_tree(ws_->read()); }

  fs::path dir_;
  std::unique_ptr<core::AppState> state_;
  platform::DesktopShell shell_;
  std::thread loop_;
  std::unique_ptr<core::AppHandle> app_;
  std::optional<tessellar::testing::WebSocketClient> ws_;
};

TEST_F(ShellFixture, ATaskChangeReachesTheBroadcastAndThenTheWindow) {
  connect_main_window();
  auto receiver = state_->remote().subscribe_remote_events();
  ASSERT_TRUE(core::emit_task_change(*app_, "task.updated", {"task-1", "task-2", "task-3"}));

  // Asked once, without a wait loop: the event has to be queued by the time the emit call returns.
  auto remote = receiver.try_recv();
  ASSERT_EQ(remote.status, core::RemoteEventReceiver::Status::received);
  EXPECT_EQ(remote.envelope->topic, "task.updated");
  // The envelope has room for one id and gets the first of the three; the payload below carries
  // the full list.
  EXPECT_EQ(remote.envelope->task_id, std::optional<std::string>("task-1"));
  EXPECT_EQ(remote.envelope->session_id, std::nullopt);
  EXPECT_EQ(remote.envelope->payload.get(),
            (nlohmann::json{{"reason", "task.updated"}, {"taskIds", {"task-1", "task-2", "task-3"}}}));

  const auto frame = next_frame();
  EXPECT_EQ(frame["event"], "tessellar:task-change");
  EXPECT_EQ(frame["detail"], (nlohmann::json{{"taskIds", {"task-1", "task-2", "task-3"}}, {"reason", "task.updated"}}));
}

// Test listeners poll with short reads until they are told to stop; a read that never timed out hung them.
TEST_F(ShellFixture, AReadWithNothingToReadTimesOutAndLeavesTheConnectionUsable) {
  connect_main_window();
  for (int i = 0; i < 2; ++i) EXPECT_THROW(ws_->read(std::chrono::milliseconds(150)), std::runtime_error);
  ASSERT_TRUE(core::emit_inbox_change(*app_, "after the quiet", {"delivery-2"}));
  // This read is the proof that the connection outlived both timeouts, since a closed one would
  // throw as well.
  const auto frame = next_frame();
  EXPECT_EQ(frame["event"], "tessellar:inbox-change");
  EXPECT_EQ(frame["detail"]["reason"], "after the quiet");
}

TEST_F(ShellFixture, AnEmptyListGivesNullIdsAndAnEmptyArray) {
  connect_main_window();
  auto receiver = state_->remote().subscribe_remote_events();
  ASSERT_TRUE(core::emit_session_change(*app_, "sessions.reload", {}));
  auto remote = receiver.try_recv();
  ASSERT_EQ(remote.status, core::RemoteEventReceiver::Status::received);
  EXPECT_EQ(remote.envelope->topic, "session.updated");
  EXPECT_EQ(remote.envelope->session_id, std::nullopt);
  const auto frame = next_frame();
  EXPECT_EQ(frame["event"], "tessellar:session-change");
  // Compared as text to pin down an empty array, not null or a missing key. The dump sorts keys
  // and adds no spaces, so "reason" comes before "sessionIds".
  EXPECT_EQ(frame["detail"].dump(), R"({"reason":"sessions.reload","sessionIds":[]})");
}

TEST_F(ShellFixture, ADetailWithQuotesAndLineBreaksArrivesIntact) {
  connect_main_window();
  // Each of these characters would break a detail pasted unescaped into JSON, a script string or
  // an HTML page.
  const std::string reason = "quote \" apostrophe ' newline \n end </script>";
  ASSERT_TRUE(core::emit_inbox_change(*app_, reason, {"delivery-1"}));
  const auto frame = next_frame();
  EXPECT_EQ(frame["event"], "tessellar:inbox-change");
  EXPECT_EQ(frame["detail"]["reason"], reason);
  EXPECT_EQ(frame["detail"]["deliveryIds"], (nlohmann::json{"delivery-1"}));
}

TEST_F(ShellFixture, ANotificationIntentCopiesItsIdsAndSendsTheWholeRecord) {
  connect_main_window();
  auto receiver = state_->remote().subscribe_remote_events();
  // The task and session ids stay unset, and must reach the envelope as no value, not as empty
  // strings.
  records::NotificationIntent intent;
  intent.id = "notification-mailbox-d1";
  intent.title = "Mail";
  intent.body = "You have mail";
  intent.tag = "mailbox:d1";
  intent.project_id = "project-1";
  intent.delivery_id = "d1";
  intent.occurred_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(core::emit_notification_intent(*app_, intent));
  auto remote = receiver.try_recv();
  ASSERT_EQ(remote.status, core::RemoteEventReceiver::Status::received);
  EXPECT_EQ(remote.envelope->topic, "notification.intent");
  EXPECT_EQ(remote.envelope->project_id, std::optional<std::string>("project-1"));
  EXPECT_EQ(remote.envelope->task_id, std::nullopt);
  EXPECT_EQ(remote.envelope->delivery_id, std::optional<std::string>("d1"));
  EXPECT_EQ(remote.envelope->session_id, std::nullopt);
  const auto frame = next_frame();
  EXPECT_EQ(frame["event"], "tessellar:notification-intent");
  // The expected text is parsed too, so key order and spacing play no part in the comparison.
  EXPECT_EQ(frame["detail"], json::parse_tree(json::to_text(intent)));
}

// No client connects here, so the call reports an error although the broadcast has gone out; a
// caller cannot take that error to mean nothing was sent.
TEST_F(ShellFixture, WithoutAMainWindowTheRemoteEventStillGoesOut) {
  auto receiver = state_->remote().subscribe_remote_events();
  auto result = core::emit_task_change(*app_, "task.created", {"task-9"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Main webview window unavailable while emitting tessellar:task-change");
  EXPECT_EQ(receiver.try_recv().status, core::RemoteEventReceiver::Status::received);
}

TEST(AppEventsWithoutShell, AShellThatRefusesIsReportedByEventName) {
  std::random_device random;
  const auto dir = fs::temp_directory_path() / ("tessellar-events-refused-" + std::to_string(random()));
  core::AppState state(nullptr, dir);
  // The handle is declared after the state it is built on, so it is destroyed first.
  const core::AppHandle app(state, [](std::string_view, std::string_view, std::string_view) {
    return std::expected<bool, std::string>(std::unexpected(std::string("window is closing")));
  });
  auto result = core::emit_window_event(app, "tessellar:pi-setup-change",
                                        json::JsonValue(nlohmann::json{{"reason", "pi.setup.models.saved"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Unable to deliver tessellar:pi-setup-change: window is closing");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
