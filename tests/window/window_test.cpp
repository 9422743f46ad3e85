// The real binary with its native windows under the runner's display and session bus: the interface from the
// embedded assets, commands through the window's message handler, window events into the page, a live session's
// stream, the logs and agent terminal windows, the label check of a window that is not the application's, desktop
// notifications with and without a notification service, and the end of the app when its main window closes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_model_server.hpp"
#include "fixtures/wait.hpp"
#include "json/tree_text.hpp"
#include "window/window_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tessellar::testing::shows_app_icon;
using tessellar::testing::wait_until;
using tessellar::testing::WindowApp;
using tessellar::testing::WindowFixture;
using tessellar::testing::write_window_file;

class WindowTest : public WindowFixture {
 protected:
  void SetUp() override { prepare("tessellar-window-"); }
  void stop_helpers() override { stop_child(notifier_pid_); }

  // The fake notification service on the runner's session bus, writing what it is sent to a file.
  void start_notification_service() {
    notifications_ = base_ / "notifications.jsonl";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    notifier_pid_ = ::fork();
    if (notifier_pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      const std::string script = TESSELLAR_FAKE_NOTIFICATIONS;
      const std::string file = notifications_.string();
      ::execl("/usr/bin/python3", "python3", script.c_str(), file.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string said;
    char c = 0;
    while (said.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) said += c;
    ::close(out[0]);
    ASSERT_EQ(said, "ready\n") << "the fake notification service did not start";
  }
  std::vector<json> notifications_received() const {
    std::vector<json> lines;
    std::ifstream in(notifications_);
    for (std::string line; std::getline(in, line);) lines.push_back(tessellar::json::parse_tree(line));
    return lines;
  }

  fs::path notifications_;
  pid_t notifier_pid_ = -1;
};

TEST_F(WindowTest, TheMainWindowShowsTheEmbeddedInterfaceAndAnswersCommandsThroughItsHandler) {
  auto& app = start();
  const auto main = app.window("main");
  ASSERT_TRUE(main) << app.windows().dump();
  EXPECT_EQ(main->value("title", ""), "Tessellar");
  EXPECT_EQ(main->value("width", 0), 1440);
  EXPECT_EQ(main->value("height", 0), 920);
  EXPECT_EQ(app.windows().size(), 1u);

  // The page comes from the app's own scheme: no port, no secret anywhere in its address.
  const auto where = app.eval("return { href: location.href, port: location.port, hash: location.hash }")["result"];
  EXPECT_TRUE(where.value("href", "").starts_with("tessellar://app/index.html")) << where.dump();
  EXPECT_EQ(where["port"], "");
  EXPECT_EQ(where["hash"], "");
  EXPECT_EQ(app.eval("return window.__TESSELLAR__.transport")["result"], "window");
  EXPECT_EQ(app.eval("return window.__TESSELLAR__.label")["result"], "main");

  const auto info = app.invoke("get_app_info");
  ASSERT_EQ(info["ok"], true) << info.dump();
  EXPECT_EQ(info["result"]["appName"], "Tessellar") << info.dump();
  // A command's own error text reaches the page unchanged; so does an unknown name.
  const auto refused = app.invoke("get_task", {{"taskId", "no-such-task"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused.value("error", "").find("no-such-task"), std::string::npos) << refused.dump();
  EXPECT_EQ(app.invoke("no_such_command")["ok"], false);

  // Served pages carry no content security policy of the window's own, and an outside address never loads in it.
  app.eval("window.location.href = 'https://example.test/'; return null");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app.eval("return location.href")["result"].get<std::string>().starts_with("tessellar://app/"));

  EXPECT_TRUE(app.eval_until("return !!document.querySelector('nav, aside, header')", 20s));
  EXPECT_TRUE(shows_app_icon(app.window_icons("Tessellar")));
  // A window manager or a launcher groups the window by its class.
  EXPECT_EQ(app.window_class("Tessellar"), "\"tessellar\", \"Tessellar\"");
  const auto shot = app.snapshot("main", "window-main");
  EXPECT_EQ(shot["ok"], true) << shot.dump();
}

TEST_F(WindowTest, WindowEventsReachThePageWithTheirDetailIntact) {
  auto& app = start();
  app.eval("window.__seen = []; window.addEventListener('tessellar:probe', (e) => __seen.push(e.detail)); return null");
  // Line and paragraph separators and a closing script tag stay text: they must not end the evaluated script.
  const std::string text = "a\u2028b\u2029c</script><b>\"quoted\"</b>";
  const json detail = {{"text", text}, {"n", 3}};
  ASSERT_EQ(app.request({{"op", "emit"},
                         {"window", "main"},
                         {"event", "tessellar:probe"},
                         {"detail", detail.dump(-1, ' ', false)}})["ok"],
            true);
  ASSERT_TRUE(app.eval_until("return __seen.length === 1", 10s));
  EXPECT_EQ(app.eval("return __seen[0]")["result"], detail);

  // A change made through a command comes back as the back end's window event.
  app.eval(
      "window.__changes = [];"
      "window.addEventListener('tessellar:session-change', (e) => __changes.push(e.detail)); return null");
  const auto created = app.invoke("create_session", {{"title", "Announced"}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string session = created["result"].value("id", "");
  EXPECT_TRUE(
      app.eval_until("return __changes.some((d) => (d.sessionIds || []).includes(" + json(session).dump() + "))", 10s))
      << app.eval("return __changes").dump();
}

TEST_F(WindowTest, ALiveSessionsStreamShowsInTheWindow) {
  auto& app = start();
  const auto created = app.invoke("create_session", {{"title", "Window session"}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string session = created["result"].value("id", "");
  ASSERT_FALSE(session.empty());
  // The Sessions page with the session open, then the message: the reply is drawn from the stream as it comes.
  app.eval("window.__before = true; location.href = 'tessellar://app/index.html?page=sessions&selectedSessionId=" +
           session + "'; return null");
  // The new document, not the one the address was changed in.
  ASSERT_TRUE(
      app.eval_until("return !window.__before && document.body.innerText.includes('Send a message to begin')", 30s))
      << app.eval("return document.body.innerText.slice(0, 1500)").dump() << "\nexit: " << app.wait(1s).value_or(-1)
      << "\n"
      << app.err().substr(app.err().size() > 4000 ? app.err().size() - 4000 : 0);
  app.eval(
      "window.__stream = []; window.addEventListener('tessellar:session-stream', (e) => __stream.push(e.detail));"
      "return null");
  const auto sent =
      app.invoke("send_session_message", {{"sessionId", session}, {"message", "hello window"}, {"runId", "run-w1"}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_TRUE(app.eval_until("return JSON.stringify(__stream).includes('Hello from fake model')", 90s))
      << app.eval("return JSON.stringify(__stream).slice(0, 2000)").dump();
  EXPECT_TRUE(
      app.eval_until("return document.body.innerText.includes('Hello from fake model. You said: hello window')", 30s))
      << app.eval("return document.body.innerText.slice(0, 1500)").dump();
  app.snapshot("main", "window-session-stream");
}

TEST_F(WindowTest, TheLogsAndAgentTerminalWindowsOpenWithTheirLabelsAndSizes) {
  auto& app = start();
  ASSERT_EQ(app.invoke("open_logs_window")["ok"], true);
  ASSERT_TRUE(wait_until([&] { return app.window("logs").has_value(); }, 10s));
  const auto logs = *app.window("logs");
  EXPECT_EQ(logs.value("title", ""), "Tessellar Logs");
  EXPECT_TRUE(wait_until(
      [&] {
        const auto now = app.window("logs");
        return now && now->value("width", 0) == 980 && now->value("height", 0) == 760;
      },
      10s))
      << app.windows().dump();
  EXPECT_TRUE(app.eval_until("return document.body.textContent.includes('Tessellar diagnostics')", 20s, "logs"))
      << app.eval("return document.body.innerText.slice(0, 500)", "logs").dump();
  EXPECT_TRUE(shows_app_icon(app.window_icons("Tessellar Logs")));
  // Opening it again shows the same window.
  ASSERT_EQ(app.invoke("open_logs_window")["ok"], true);
  EXPECT_EQ(app.windows().size(), 2u);
  app.snapshot("logs", "window-logs");

  // An agent's main session in its terminal window.
  const auto agents = app.invoke("list_agents", {{"projectId", nullptr}});
  ASSERT_EQ(agents["ok"], true) << agents.dump();
  ASSERT_FALSE(agents["result"].empty()) << agents.dump();
  const std::string agent = agents["result"][0].value("id", "");
  const auto opened = app.invoke("open_agent_session_terminal", {{"agentId", agent}, {"projectId", nullptr}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  const std::string label = "agent-terminal-" + opened["result"].value("id", "");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto now = app.window(label);
        return now && now->value("width", 0) == 1180 && now->value("height", 0) == 820;
      },
      10s))
      << app.windows().dump();
  EXPECT_TRUE(
      app.eval_until("return document.querySelector('.agent-terminal-window')?.dataset.ready === 'true'", 60s, label))
      << app.eval("return document.body.innerText.slice(0, 500)", label).dump();
  app.snapshot(label, "window-agent-terminal");
  EXPECT_TRUE(shows_app_icon(app.window_icons(app.window(label).value_or(json::object()).value("title", ""))));

  // Closing the terminal window lets the session go.
  ASSERT_EQ(app.request({{"op", "close"}, {"window", label}})["ok"], true);
  EXPECT_TRUE(wait_until([&] { return !app.window(label).has_value(); }, 10s));
  json buffer;
  EXPECT_TRUE(wait_until(
      [&] {
        buffer = app.invoke("get_agent_terminal_buffer", {{"sessionId", opened["result"].value("id", "")}});
        return buffer.value("ok", false) && buffer["result"] == "";
      },
      10s))
      << buffer.dump().substr(0, 300) << app.err().substr(app.err().size() > 3000 ? app.err().size() - 3000 : 0);
}

TEST_F(WindowTest, APageInAWindowThatIsNotTheApplicationsCannotCallItsCommands) {
  auto& app = start();
  // A task browser's window may send only its page state, and only with the secret its injected script holds; a
  // label no table row names gets no bridge at all.
  ASSERT_EQ(app.request({{"op", "open"}, {"window", "task-browser-test"}, {"title", "Browser"}})["ok"], true);
  ASSERT_EQ(app.request({{"op", "open"}, {"window", "stranger"}, {"title", "Stranger"}})["ok"], true);
  ASSERT_TRUE(app.eval_until("return !!window.__TESSELLAR__", 20s, "task-browser-test"));
  const auto refused = app.invoke("get_app_info", json::object(), "task-browser-test");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "Command get_app_info is not allowed from window task-browser-test");
  const auto page_state = app.invoke("task_browser_page_state_changed", json::object(), "task-browser-test");
  EXPECT_EQ(page_state.value("error", ""),
            "Command task_browser_page_state_changed is not allowed from window "
            "task-browser-test");

  ASSERT_TRUE(app.eval_until("return document.readyState === 'complete'", 20s, "stranger"));
  EXPECT_EQ(app.eval("return typeof window.__TESSELLAR__", "stranger")["result"], "undefined");
  EXPECT_EQ(app.eval("return typeof window.webkit?.messageHandlers?.tessellar", "stranger")["result"], "undefined");
  // The main window still answers.
  EXPECT_EQ(app.invoke("get_app_info")["ok"], true);
}

TEST_F(WindowTest, ANotificationReachesTheSessionsNotificationService) {
  start_notification_service();
  auto& app = start();
  const auto status = app.invoke("get_system_notification_environment_status");
  ASSERT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["result"]["platform"], "linux");
  EXPECT_EQ(status["result"]["nativeSupported"], true) << status.dump();
  EXPECT_EQ(app.invoke("get_system_notification_permission_state")["result"], "granted");
  EXPECT_EQ(app.invoke("request_system_notification_permission")["result"], "granted");

  const json request = {{"title", "Tessellar \u2014 Approval needed"},
                        {"body", "Project \u00b7 TSL-1 \u00b7 Ship it\nOpen Tessellar to approve the lane."},
                        {"tag", "task-attention:x:1"},
                        {"iconPath", "icon.png"}};
  const auto sent = app.invoke("send_system_notification", {{"request", request}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_EQ(sent["result"], true);
  // The same tag replaces the notification it showed; an icon path outside the resources is never handed over.
  auto again = request;
  again["iconPath"] = "/etc/passwd";
  ASSERT_EQ(app.invoke("send_system_notification", {{"request", again}})["result"], true);
  const auto received = notifications_received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["summary"], request["title"]);
  EXPECT_EQ(received[0]["body"], request["body"]);
  EXPECT_EQ(received[0]["appName"], "Tessellar");
  EXPECT_EQ(received[0]["actions"], json::array({"default", "Open Tessellar"}));
  EXPECT_EQ(received[1]["replacesId"], received[0]["id"]);
  EXPECT_EQ(received[1]["appIcon"], "");
  // The resources' icon.png is the application's icon; a notification without an icon file of its own carries the
  // same icon as pixels.
  const fs::path icon_file = received[0].value("imagePath", "");
  EXPECT_EQ(icon_file.filename(), "icon.png") << received[0].dump();
  EXPECT_TRUE(fs::is_regular_file(icon_file)) << icon_file;
  const auto image = received[1]["imageData"];
  ASSERT_TRUE(image.is_object()) << received[1].dump();
  EXPECT_EQ(image["width"], 128);
  EXPECT_EQ(image["height"], 128);
  EXPECT_EQ(image["rowstride"], 512);
  EXPECT_EQ(image["hasAlpha"], true);
  EXPECT_EQ(image["channels"], 4);
  const std::string pixels = image.value("pixels", "");
  ASSERT_EQ(pixels.size(), 128u * 128u * 4u * 2u);
  // A transparent corner, and the yellow tile right of the hexagon's centre.
  EXPECT_EQ(pixels.substr(6, 2), "00");
  EXPECT_EQ(pixels.substr((64u * 128u + 88u) * 8u, 8), "ffc94dff");

  // Mail to the operator: the intent reaches the window, whose interface shows it through the same service.
  const auto mailed =
      app.invoke("send_mailbox_message", {{"input", {{"recipientType", "user"}, {"body", "Hello   operator"}}}});
  ASSERT_EQ(mailed["ok"], true) << mailed.dump();
  ASSERT_TRUE(wait_until([&] { return notifications_received().size() == 3; }, 20s));
  const auto mail = notifications_received()[2];
  EXPECT_EQ(mail["summary"], "Tessellar \u2014 New message");
  EXPECT_NE(mail.value("body", "").find("Hello operator"), std::string::npos) << mail.dump();

  const auto nul =
      app.invoke("send_system_notification", {{"request", {{"title", std::string("a\0b", 3)}, {"body", "x"}}}});
  EXPECT_EQ(nul["error"], "System notification title contains an embedded NUL byte and cannot be delivered.");
}

TEST_F(WindowTest, WithoutANotificationServiceTheCommandsSaySoAndSendNothing) {
  auto& app = start();
  const auto status = app.invoke("get_system_notification_environment_status")["result"];
  EXPECT_EQ(status["nativeSupported"], false);
  EXPECT_NE(status.value("reason", "").find("org.freedesktop.Notifications"), std::string::npos) << status.dump();
  EXPECT_EQ(app.invoke("get_system_notification_permission_state")["result"], "unsupported");
  EXPECT_EQ(app.invoke("request_system_notification_permission")["result"], "unsupported");
  const auto sent = app.invoke("send_system_notification", {{"request", {{"title", "t"}, {"body", "b"}}}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_EQ(sent["result"], false);
  const auto logged = app.invoke("get_logs");
  EXPECT_NE(logged.dump().find("System notification transport unavailable for None"), std::string::npos);
}

TEST_F(WindowTest, ClosingTheMainWindowEndsTheAppAndItsChildren) {
  auto& app = start();
  const auto created = app.invoke("create_session", {{"title", "Held open"}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string session = created["result"].value("id", "");
  // A slow reply keeps the session's Pi running while the window closes.
  ASSERT_EQ(app.invoke("send_session_message", {{"sessionId", session}, {"message", "slow"}, {"runId", "run-c"}})["ok"],
            true);
  std::set<pid_t> children;
  ASSERT_TRUE(wait_until(
      [&] {
        children = app.descendants();
        return children.size() >= 3;  // WebKit's processes and the session's Pi
      },
      30s));
  ASSERT_EQ(app.request({{"op", "close"}, {"window", "main"}})["ok"], true);
  const auto status = app.wait(30s);
  ASSERT_TRUE(status) << app.out();
  EXPECT_EQ(*status, 0) << app.err();
  EXPECT_TRUE(wait_until(
      [&] {
        for (pid_t child : children) {
          if (::kill(child, 0) == 0) {
            if (const char state = tessellar::testing::proc_state(child); state != '\0' && state != 'Z') return false;
          }
        }
        return true;
      },
      10s));
}

}  // namespace
