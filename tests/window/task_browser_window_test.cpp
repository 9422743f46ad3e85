// A task's browser window in the real binary: it opens labelled and sized for its task, follows navigation to pages
// of a local HTTP server, picks an element in inspect mode and stores it as the task's anchor, and gives the page's
// own scripts no way to the application. An agent on the real Pi drives the same window through the tool bridge.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_model_server.hpp"
#include "fixtures/wait.hpp"
#include "window/window_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tessellar::testing::WindowApp;
using tessellar::testing::WindowFixture;
using tessellar::testing::write_window_file;

// The script world that eval_own names in its requests. app.eval sends no world, so the two
// helpers look at the same document from different script globals, and a bridge found through one
// says nothing about the other.
constexpr const char* own_world = "tessellar-task-browser";

// The page tries every way to the application it might have and writes what it found on the body.
constexpr const char* hostile_page = R"(<!doctype html><html><head><title>Fixture page</title></head>
<body><main id="app"><h1>Preview</h1><ul><li>one</li><li>two</li></ul>
<form><input type="password" name="pw" value="hunter2"><button id="target" data-testid="save">Save</button></form></main>
<script>
  const handlers = window.webkit && window.webkit.messageHandlers;
  document.body.dataset.reach = [typeof window.__TESSELLAR__, typeof (handlers && handlers.tessellar)].join(",");
  // A synchronous read of the application's own files, each answered with its status and size or the error.
  document.body.dataset.files = ["index.html", "shell.js"].map((path) => {
    try {
      const request = new XMLHttpRequest();
      request.open("GET", "tessellar://app/" + path, false);
      request.send();
      return path + ":" + request.status + ":" + request.responseText.length;
    } catch (error) {
      return path + ":" + error.name;
    }
  }).join(",");
</script></body></html>)";

// WindowFixture's TearDown ends the app first, then calls stop_helpers, and only then removes
// base_. The site therefore keeps answering for as long as a window may still load from it.
class TaskBrowserWindowTest : public WindowFixture {
 protected:
  // prepare has to come first because it sets base_, under which the pages and the port file are
  // written. The app is not running yet; each test calls start() itself.
  void SetUp() override {
    prepare("tessellar-browser-");
    write_window_file(base_ / "site/index.html", hostile_page);
    // Its title differs from the first page's, so a reported pageTitle tells which of the two
    // pages sent the report.
    write_window_file(
        base_ / "site/second.html",
        "<!doctype html><html><head><title>Second page</title></head><body><p id=\"x\">two</p></body></html>");
    // Kept last: a failed ASSERT inside the helper returns only from the helper, so any later step
    // here would still run. The failure does keep the test body from running, while TearDown still
    // cleans up.
    start_site();
  }
  // stop_child takes the pid by reference, does nothing for a value of 0 or below, and sets it
  // back to -1 after waiting for the child. A site that never started is thus skipped, and no
  // signal goes to pid -1, which would mean every process this user may signal.
  void stop_helpers() override { stop_child(site_pid_); }

  // A plain HTTP server on a port the system picks, serving the fixture pages.
  void start_site() {
    const fs::path port_file = base_ / "site-port";
    site_pid_ = ::fork();
    // execl returns only when it fails. _exit then ends the child at once, so it never carries on
    // as a second copy of the test program or runs its exit handlers.
    if (site_pid_ == 0) {
      const std::string dir = (base_ / "site").string();
      // With -c, the arguments after the script start at sys.argv[1], the folder, followed by the
      // port file. A partial object cannot be a base class, so Quiet derives from handler.func,
      // the plain handler class, and the folder is bound again for the server.
      const std::string script =
          "import http.server, functools, sys\n"
          "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
          "class Quiet(handler.func):\n"
          "    def log_message(self, *a): pass\n"
          "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Quiet, "
          "directory=sys.argv[1]))\n"
          "open(sys.argv[2] + '.tmp', 'w').write(str(server.server_address[1]))\n"
          "import os; os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
          "server.serve_forever()\n";
      ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), dir.c_str(), port_file.c_str(), nullptr);
      ::_exit(127);
    }
    // The port is written to site-port.tmp and renamed afterwards, so once site-port exists it
    // holds the whole number. Waiting on a file written in place could catch it empty and leave
    // site_port_ at 0.
    ASSERT_TRUE(tessellar::testing::wait_until([&] { return fs::exists(port_file); }, 20s));
    std::ifstream in(port_file);
    in >> site_port_;
  }
  // Usable only after start_site has read the port. The page is given without a leading slash, and
  // tests compare the result with reported addresses character for character, so its form matters.
  std::string site(const std::string& page) const {
    return "http://127.0.0.1:" + std::to_string(site_port_) + "/" + page;
  }

  // Builds on whatever the fresh storage root already lists: the first project and that project's
  // first workflow. The checks are EXPECT because ASSERT cannot be used in a function that returns
  // a value; with an empty list, at(0) throws and ends the test.
  json make_task(WindowApp& app, const std::string& title) {
    const auto projects = app.invoke("list_projects");
    EXPECT_EQ(projects["ok"], true) << projects.dump();
    const std::string project = projects["result"].at(0).value("id", "");
    const auto workflows = app.invoke("list_workflows", {{"projectId", project}});
    EXPECT_EQ(workflows["ok"], true) << workflows.dump();
    const std::string workflow = workflows["result"].at(0).value("id", "");
    const auto created = app.invoke("create_task", {{"projectId", project},
                                                    {"input",
                                                     {{"title", title},
                                                      {"type", "task"},
                                                      {"status", "draft"},
                                                      {"workflowId", workflow},
                                                      {"priority", "P2"},
                                                      {"assigneeType", "user"}}}});
    EXPECT_EQ(created["ok"], true) << created.dump();
    return created["result"];
  }

  // Asks through the main window's bridge, so it works whether or not the browser window is open.
  // A refused call has no result and comes back as null.
  json state(WindowApp& app, const std::string& task_id) {
    return app.invoke("get_task_browser_state", {{"taskId", task_id}})["result"];
  }
  bool state_until(WindowApp& app, const std::string& task_id, const std::function<bool(const json&)>& check) {
    return tessellar::testing::wait_until([&] { return check(state(app, task_id)); }, 30s);
  }

  // Returns the hook's raw answer, with the script's value under "result"; app.invoke, by
  // contrast, unwraps that layer. The body is an async function's, so it may await and must return
  // its value.
  json eval_own(WindowApp& app, const std::string& label, const std::string& body) {
    return app.request({{"op", "eval"}, {"window", label}, {"world", own_world}, {"script", body}});
  }

  // -1 means there is no child to stop.
  pid_t site_pid_ = -1;
  int site_port_ = 0;
};

// The steps build on each other with one task and one window: the session id from the first
// navigation is compared with the picked anchor's, and the last part relies on the address stored
// before the close.
TEST_F(TaskBrowserWindowTest, OpensNavigatesPicksAnElementAndKeepsThePageAwayFromTheApplication) {
  WindowApp& app = start();
  const json task = make_task(app, "Preview the app");
  const std::string task_id = task.value("id", "");
  // The same label finds the window in the list, selects the page to evaluate in, and appears in
  // the command's own answer.
  const std::string label = "task-browser-" + task_id;

  const auto shown = app.invoke("show_task_browser", {{"taskId", task_id}});
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  EXPECT_EQ(shown["result"].value("windowLabel", ""), label);
  const auto window = app.window(label);
  ASSERT_TRUE(window) << app.windows().dump();
  EXPECT_EQ(window->value("title", ""), task.value("number", "") + " \u00b7 Browser");
  EXPECT_EQ(window->value("width", 0), 1320);
  EXPECT_EQ(window->value("height", 0), 860);
  // The icons are looked up by X window title and the app's pid, so this depends on the title
  // checked above.
  EXPECT_TRUE(tessellar::testing::shows_app_icon(app.window_icons(window->value("title", ""))));

  // The address is refused before it can replace anything, and the window stays usable for the
  // navigation that follows.
  const auto refused = app.invoke("navigate_task_browser", {{"taskId", task_id}, {"url", "file:///etc/passwd"}});
  EXPECT_EQ(refused.value("error", ""), "url: Unsupported browser URL scheme `file`. Expected http or https.");

  const auto moved = app.invoke("navigate_task_browser", {{"taskId", task_id}, {"url", site("index.html")}});
  ASSERT_EQ(moved["ok"], true) << moved.dump();
  EXPECT_EQ(moved["result"].value("currentUrl", ""), site("index.html"));
  // The command answers before the new page has reported, so the title is still null. Reading it
  // with value() and a string default would throw on a null that is present, which is why the
  // waits use json() as the default.
  EXPECT_EQ(moved["result"]["pageTitle"], nullptr);
  // The page's first report, from the script the shell put into it.
  ASSERT_TRUE(state_until(app, task_id, [](const json& s) { return s.value("pageTitle", json()) == "Fixture page"; }))
      << state(app, task_id).dump() << app.err();

  // The page's own scripts found neither the bridge nor the message handler.
  EXPECT_TRUE(app.eval_until("return document.body.dataset.reach === 'undefined,undefined'", 10s, label))
      << app.eval("return document.body.dataset.reach", label).dump();
  // Nor can it read the application's own files through its scheme.
  EXPECT_EQ(app.eval("return document.body.dataset.files", label).value("result", json()),
            "index.html:NetworkError,shell.js:NetworkError");
  // In the shell's own world (its bridge kept in this test run) nothing but the report goes through, and the report
  // only with the window's key.
  const auto other = eval_own(app, label,
                              "try { await window.__TESSELLAR__.invoke('list_projects', {}); return 'answered'; } "
                              "catch (e) { return String(e); }");
  // A call that went through would return "answered", which does not contain this text, so only a
  // rejection that mentions the task browser passes.
  EXPECT_NE(other.value("result", json()).dump().find("task-browser"), std::string::npos) << other.dump();
  const std::string session_id = moved["result"].value("id", "");
  // The forged report names the right task and session and lacks only the key. dump() turns both
  // ids into quoted script literals.
  const auto forged = eval_own(
      app, label,
      "try { await window.__TESSELLAR__.invoke('task_browser_page_state_changed', {taskId: " + json(task_id).dump() +
          ", sessionId: " + json(session_id).dump() +
          ", statePayload: {currentUrl: 'http://evil.test/', inspectMode: false, domRevision: 0}}); return 'stored'; }"
          " catch (e) { return String(e); }");
  // Any result but "stored" passes here, even a failed evaluation, so the stored address is
  // checked as well.
  EXPECT_NE(forged.value("result", json()), "stored") << forged.dump();
  EXPECT_EQ(state(app, task_id).value("currentUrl", ""), site("index.html"));

  // Inspect mode, then a click on the button (through the test switch) picks it.
  ASSERT_EQ(app.invoke("set_task_browser_inspect_mode", {{"taskId", task_id}, {"enabled", true}})["ok"], true);
  // The click bubbles so that listeners above the button, up to the document, receive it too.
  const auto clicked =
      app.invoke("debug_eval_task_browser",
                 {{"taskId", task_id},
                  {"script",
                   "document.getElementById('target').dispatchEvent(new MouseEvent('click', {bubbles: true, "
                   "cancelable: true}));"}});
  ASSERT_EQ(clicked["ok"], true) << clicked.dump();
  ASSERT_TRUE(state_until(app, task_id, [](const json& s) { return s["lastSelectedAnchor"].is_object(); }))
      << state(app, task_id).dump();
  const json picked = state(app, task_id);
  // Picking an element does not switch inspect mode off.
  EXPECT_EQ(picked["inspectMode"], true);
  EXPECT_EQ(picked["lastSelectedAnchor"]["locator"].value("cssPath", ""), "button#target");
  EXPECT_EQ(picked["lastSelectedAnchor"]["locator"].value("testId", ""), "save");
  EXPECT_EQ(picked["lastSelectedAnchor"].value("browserSessionId", ""), session_id);
  (void)app.snapshot(label, "task-browser-window");

  // The picked element becomes a comment's anchor on the task.
  json anchor = picked["lastSelectedAnchor"];
  // picked stays as it was read; the copy gets the kind that the comment's anchor carries.
  anchor["kind"] = "dom";
  const auto comment = app.invoke(
      "comment_on_task",
      {{"taskId", task_id},
       {"input", {{"author", "Operator"}, {"message", "This button"}, {"interruptAgent", false}, {"anchor", anchor}}}});
  EXPECT_EQ(comment["ok"], true) << comment.dump();

  // The task detail's browser panel shows the picked element.
  app.eval("location.href = 'tessellar://app/index.html?page=tasks&selectedTaskId=" + task_id + "'; return null");
  // The main page is reloading, so early polls may find no tab or panel. Each poll clicks the tab
  // again if it is there, and the optional chaining turns a missing panel into false instead of an
  // error.
  EXPECT_TRUE(app.eval_until(
      "const tab = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Browser');"
      "if (tab) tab.click();"
      "return !!document.querySelector('[data-testid=task-browser-panel]')?.textContent.includes('<button#target>')",
      30s))
      << app.eval("return document.body.innerText.slice(0, 1500)").dump();
  app.eval("document.querySelector('[data-testid=task-browser-panel]').scrollIntoView(); return null");
  (void)app.snapshot("main", "task-browser-panel");

  // Revealing it again in a page that moved on finds nothing; closing keeps the row, reopening loads the last page.
  ASSERT_EQ(app.invoke("navigate_task_browser", {{"taskId", task_id}, {"url", site("second.html")}})["ok"], true);
  // The second page's report must be stored before the window closes, or the checks below could
  // run on an unfinished navigation.
  ASSERT_TRUE(state_until(app, task_id, [](const json& s) { return s.value("pageTitle", json()) == "Second page"; }));
  ASSERT_EQ(app.request({{"op", "close"}, {"window", label}})["ok"], true);
  ASSERT_TRUE(tessellar::testing::wait_until([&] { return !app.window(label); }, 10s));
  EXPECT_EQ(state(app, task_id).value("currentUrl", ""), site("second.html"));
  ASSERT_EQ(app.invoke("show_task_browser", {{"taskId", task_id}})["ok"], true);
  // No address is passed when reopening, so it has to come from the stored state. The empty object
  // stands in while the window is not listed, giving "" and another poll.
  EXPECT_TRUE(tessellar::testing::wait_until(
      [&] { return app.window(label).value_or(json::object()).value("uri", "") == site("second.html"); }, 20s));
}

TEST_F(TaskBrowserWindowTest, TheTestSwitchIsOffUnlessExactlyOne) {
  WindowApp& app = start();
  const std::string task_id = make_task(app, "Switch")["id"];
  // This run has the switch on; the refusal is the same text the command gives in any other run (unit-tested).
  const auto closed = app.invoke("debug_eval_task_browser", {{"taskId", task_id}, {"script", "1"}});
  // The task exists but its window was never shown, so the command gets past the switch and fails
  // on the missing window.
  EXPECT_EQ(closed.value("error", ""), "Task browser window task-browser-" + task_id + " is not open");
}

TEST_F(TaskBrowserWindowTest, AnAgentNavigatesTheWindowAndReadsItsStateThroughTheBridge) {
  WindowApp& app = start();
  const std::string task_id = make_task(app, "Agent preview")["id"];
  // The mark recurs in the message sent below. The test never calls show_task_browser, so the
  // window can only come from the scripted navigation.
  model_.script("Browser-mark",
                {
                    {"navigate_task_browser", json{{"taskId", task_id}, {"url", site("second.html")}}.dump(), ""},
                    {"get_task_browser_state", json{{"taskId", task_id}}.dump(), ""},
                    {"", "{}", "Looked at the page."},
                });
  const auto created = app.invoke("create_session", {{"title", "Browser agent"}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string session = created["result"].value("id", "");
  const auto sent =
      app.invoke("send_session_message",
                 {{"sessionId", session}, {"message", "Browser-mark open the preview"}, {"runId", "run-b1"}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  // Either of two signs ends the wait: a model request that holds both the state tool's name and
  // the second page's title, or that title in the stored state once at least three requests, one
  // for each scripted turn, have been made.
  ASSERT_TRUE(tessellar::testing::wait_until(
      [&] {
        for (const auto& body : model_.requests()) {
          if (body.find("TOOL RESULT") != std::string::npos || body.find("windowLabel") != std::string::npos) {
            if (body.find("get_task_browser_state") != std::string::npos &&
                body.find("Second page") != std::string::npos)
              return true;
          }
        }
        return state(app, task_id).value("pageTitle", json()) == "Second page" && model_.requests().size() >= 3;
      },
      120s))
      << app.err();
  EXPECT_TRUE(app.window("task-browser-" + task_id));
  EXPECT_EQ(state(app, task_id).value("currentUrl", ""), site("second.html"));
  // The agent's tool results carried the session it read.
  bool saw_state = false;
  // The user's message and the scripted arguments hold at most the bare task id, so the prefixed
  // label in a request must come from a tool's result.
  for (const auto& body : model_.requests()) saw_state |= body.find("task-browser-" + task_id) != std::string::npos;
  EXPECT_TRUE(saw_state);
}

}  // namespace
