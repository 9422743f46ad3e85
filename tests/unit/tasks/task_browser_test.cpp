/*
 * Checks how browser addresses are put into normal form or refused, how a task's browser session
 * row is created and updated, and how the page script receives its arguments. The session tests
 * start from one project and one task inserted by the fixture. ensure_task_browser_session creates
 * the row, its id must accompany each page report, and get_task_browser_session reads back what
 * was kept. Refusals are compared by message text, so rewording an error breaks these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/api.hpp"
#include "tasks/browser_url.hpp"
#include "tasks/task_browser.hpp"
#include "unit/core/storage_root_fixture.hpp"

namespace tessellar::tasks {
namespace {

using records::TaskBrowserPageState;

// Each pair is an input and its exact normal form: outer whitespace is trimmed, scheme and host
// are lower-cased, and a default port is dropped while 5173 and 8080 stay. In the third case
// `/a/./b/../c` resolves to `/a/c` and the space in the query becomes `%20`.
TEST(BrowserUrlTest, AcceptsHttpAndAboutBlankInNormalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ABOUT:Blank \n", "about:blank"},
      {"HTTP://Example.COM", "http://example.com/"},
      {"https://example.com:443/a/./b/../c?q=1 2#top", "https://example.com/a/c?q=1%202#top"},
      {"http://127.0.0.1:5173/app", "http://127.0.0.1:5173/app"},
      {"http://user:pw@host:80/", "http://user:pw@host/"},
      {"http:\\\\host\\path", "http://host/path"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
  };
  for (const auto& [given, expected] : cases) {
    auto url = validate_browser_url(given);
    ASSERT_TRUE(url) << given << ": " << url.error().text;
    EXPECT_EQ(*url, expected) << given;
  }
}

// The scheme is reported in lower case even when given as `FILE`. Empty text and `tasks/12` share
// one message because neither has a scheme, and 99999 lies above the highest port, 65535.
TEST(BrowserUrlTest, RefusesOtherSchemesRelativeAddressesAndBadHosts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://example.com/file", "url: Unsupported browser URL scheme `ftp`. Expected http or https."},
      {"FILE:///etc/passwd", "url: Unsupported browser URL scheme `file`. Expected http or https."},
      {"javascript:alert(1)", "url: Unsupported browser URL scheme `javascript`. Expected http or https."},
      {"tasks/12", "url: Invalid browser URL: relative URL without a base"},
      {"", "url: Invalid browser URL: relative URL without a base"},
      {"http://", "url: Invalid browser URL: empty host"},
      {"http://exa mple.com/", "url: Invalid browser URL: invalid domain character"},
      {"http://example.com:99999/", "url: Invalid browser URL: invalid port number"},
  };
  for (const auto& [given, expected] : cases) {
    auto url = validate_browser_url(given);
    // The streamed part runs only when the assertion fails, so `*url` is read only when there is a
    // value.
    ASSERT_FALSE(url) << given << " gave " << *url;
    EXPECT_EQ(url.error().text, expected) << given;
  }
}

class TaskBrowserSessionTest : public testing::StorageRootDatabaseTest {
 protected:
  // The base class must run first because exec needs its database, and the project goes in before
  // the task that refers to it.
  void SetUp() override {
    StorageRootDatabaseTest::SetUp();
    exec(
        "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p1', 'p1', 'P', 'TSL', "
        "'t', 't')");
    exec(
        "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, "
        "assignee_type, created_at, updated_at) VALUES ('task-a', 'p1', 1, 'TSL-1', 'T', 'task', 'ready', 'P2', "
        "'user', 't', 't')");
  }

  // Builds a report that is acceptable as long as the address is, so a test can change one field
  // and know what caused the outcome. No anchor is selected unless the test adds one.
  static TaskBrowserPageState report(std::string url) {
    TaskBrowserPageState state;
    state.current_url = std::move(url);
    state.page_title = "Preview";
    state.inspect_mode = true;
    state.dom_revision = 3;
    state.last_mutation_at = "2026-12-16T10:00:00.000Z";
    state.last_ready_state = "complete";
    state.reason = "selection";
    return state;
  }

  // Builds the anchor by parsing JSON text. The session id is spliced in unescaped, so it must not
  // contain quotes or backslashes. The attributes deliberately mix plain ones with a typed value,
  // an event handler and a token.
  static records::TaskCommentDomAnchor anchor(std::string session_id) {
    auto read = json::read_text<records::TaskCommentDomAnchor>(
        R"json({"kind":"dom","browserSessionId":")json" + session_id +
        R"json(","url":"http://127.0.0.1/","pageTitle":null,"domRevision":2,
            "locator":{"cssPath":"form > input","xpath":"/html/body/form/input","ordinalPath":[{"tag":"html","index":0}]},
            "snapshot":{"tagName":"input","id":"pw","classList":["a"],"textPreview":null,
              "attributes":{"type":"password","value":"hunter2","data-x":"1","onclick":"steal()","data-csrf-token":"t0k","name":"password"},
              "outerHtmlSnippet":"<input type=\"password\" value=\"hunter2\" data-csrf-token='t0k' data-x=\"1\">"}})json");
    EXPECT_TRUE(read) << read.error().message;
    return *read;
  }
};

TEST_F(TaskBrowserSessionTest, FirstUseCreatesOneRowAndUnknownTasksGetNone) {
  auto missing = ensure_task_browser_session(db_, "task-x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Task task-x was not found");

  auto first = ensure_task_browser_session(db_, "task-a");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->id.starts_with("task-browser-session-"));
  EXPECT_EQ(first->id.size(), std::string("task-browser-session-").size() + 32);
  EXPECT_EQ(first->window_label, "task-browser-task-a");
  EXPECT_EQ(first->current_url, "about:blank");
  EXPECT_EQ(first->last_ready_state, "loading");
  auto again = ensure_task_browser_session(db_, "task-a");
  ASSERT_TRUE(again);
  // The whole rows are compared, id included, so a second call must return the existing session
  // and not create another.
  EXPECT_EQ(*again, *first);

  // A stored anchor that does not read makes the session unreadable.
  exec("UPDATE task_browser_sessions SET last_selected_anchor_json = '{\"url\":1}'");
  // The stored text is valid JSON of the wrong shape. Only the start of the message is compared,
  // since the parser's own detail follows it.
  auto broken = get_task_browser_session(db_, "task-a");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with(
      "Unable to load task browser session for task-a: Unable to parse selected browser anchor: "))
      << broken.error().text;
}

TEST_F(TaskBrowserSessionTest, PageReportsAreStoredAsCheckedOutsideInput) {
  auto session = ensure_task_browser_session(db_, "task-a");
  ASSERT_TRUE(session);

  // The session id in the report must match the task's current one, so a report from another
  // session cannot overwrite this row.
  auto wrong = update_task_browser_session_page_state(db_, "task-a", "task-browser-session-other", report("http://x/"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text,
            "Task browser session mismatch for task-a: expected " + session->id + ", got task-browser-session-other");

  // An address the window could not open again is refused and nothing changes.
  auto blob = update_task_browser_session_page_state(db_, "task-a", session->id, report("blob:http://x/1"));
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().text, "url: Unsupported browser URL scheme `blob`. Expected http or https.");
  auto unknown = report("http://x/");
  unknown.reason = "<script>";
  EXPECT_FALSE(update_task_browser_session_page_state(db_, "task-a", session->id, unknown));
  // Still `about:blank` after three refusals: the wrong session, the `blob` address and the
  // unknown reason. None of them stored a part of its report.
  EXPECT_EQ(get_task_browser_session(db_, "task-a").value()->current_url, "about:blank");

  // Unlike the address and reason, these fields are adjusted and not refused: revision -5 becomes
  // 0, an unknown ready state becomes empty, and a title of 5000 characters is cut to 1024.
  auto state = report("HTTP://Preview.Local:8080/app");
  state.dom_revision = -5;
  state.last_ready_state = "weird";
  state.page_title = std::string(5000, 't');
  state.selected_anchor = anchor(session->id);
  auto stored = update_task_browser_session_page_state(db_, "task-a", session->id, state);
  ASSERT_TRUE(stored) << stored.error().text;
  auto read = get_task_browser_session(db_, "task-a");
  // Two checks are needed: the outer one for a failed read, the inner one for a task without a
  // session.
  ASSERT_TRUE(read && *read);
  const auto& row = **read;
  EXPECT_EQ(row, *stored);
  EXPECT_EQ(row.current_url, "http://preview.local:8080/app");
  EXPECT_EQ(row.dom_revision, 0);
  EXPECT_EQ(row.last_ready_state, std::nullopt);
  EXPECT_TRUE(row.inspect_mode);
  EXPECT_EQ(row.page_title->size(), 1024u);
  ASSERT_TRUE(row.last_selected_anchor);
  const auto& snapshot = row.last_selected_anchor->snapshot;
  // Of six attributes, `value`, `onclick` and `data-csrf-token` are dropped. `name` stays although
  // its content is `password`, so that word as an attribute's content does not remove it.
  EXPECT_EQ(snapshot.attributes,
            (std::map<std::string, std::string>{{"data-x", "1"}, {"name", "password"}, {"type", "password"}}));
  // In the markup the sensitive attributes stay but their contents are emptied, and the single
  // quotes around the token come out as double quotes.
  EXPECT_EQ(snapshot.outer_html_snippet, "<input type=\"password\" value=\"\" data-csrf-token=\"\" data-x=\"1\">");
}

TEST(TaskBrowserPageScriptTest, FillsItsPlaceholdersAsScriptLiterals) {
  const auto script = task_browser_page_script(false, "task-\"a\u2028", "task-browser-session-1", true, "key-1");
  EXPECT_EQ(script.find("__TESSELLAR_TASK_ID__"), std::string::npos);
  EXPECT_NE(script.find(R"(})(false, "task-\"a\u2028", "task-browser-session-1", true, "key-1");)"), std::string::npos)
      << script.substr(script.rfind("})("));
}

}  // namespace
}  // namespace tessellar::tasks
