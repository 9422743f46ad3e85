// The task routes of the remote API through the real binary: each route against the desktop row it mirrors (the same
// arguments give the same stored result, events and audit lines), the statuses of their failures, attachments by form
// and by base64, the file viewer's confinement, and one lane dispatched from a paired device and worked by the real Pi
// (beside one whose worker cannot start, which the phone is refused).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/wait.hpp"
#include "json/tree_text.hpp"
#include "main_road_fixture.hpp"
#include "remote_app.hpp"

namespace remote_tasks_it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using remote_it::RemoteApp;
using tessellar::testing::http_request;
using tessellar::testing::HttpReply;
using tessellar::testing::raw_status;
using tessellar::testing::RawConnection;
using tessellar::testing::wait_until;

// One draw from the system's random source, as decimal text. It goes into lane ids, the id of a
// task that must not exist and the name of a source folder, so that a name made by one run or test
// does not meet the same name made by another.
std::string remote_tasks_suffix() {
  return std::to_string(std::random_device()());
}

// The rows of a query against a storage root's database, each column as text or null.
std::vector<json> remote_tasks_rows(const fs::path& root, const std::string& sql) {
  // This helper returns a value, so it cannot use gtest's ASSERT macros, which need a void
  // function. A failed open or prepare is recorded with ADD_FAILURE and gives an empty list; the
  // caller goes on, and its own check on the number of rows then fails too.
  std::vector<json> out;
  // The running app has the same database open. A read-only connection beside it lets the test see
  // what was stored without going through either interface, and the busy timeout of five seconds
  // waits out a write the app may be making at that moment.
  auto db = tessellar::core::sqlite::Connection::open((root / "tessellar.db").string(), SQLITE_OPEN_READONLY);
  if (!db) {
    ADD_FAILURE() << db.error().text;
    return out;
  }
  (void)db->set_busy_timeout(5000);
  auto statement = db->prepare(sql);
  if (!statement) {
    ADD_FAILURE() << statement.error().text;
    return out;
  }
  // SQL null stays JSON null and everything else becomes text, numbers included: a count of 2
  // arrives as "2". Compare with strings, and test for null before calling get<std::string>().
  while (statement->step().value_or(false)) {
    json row = json::object();
    for (int c = 0; c < statement->column_count(); ++c) {
      const auto value = statement->column_optional_text(c);
      row[statement->column_name(c)] = value ? json(*value) : json();
    }
    out.push_back(std::move(row));
  }
  return out;
}

// The payloads of a task's domain events with the topic, oldest first.
std::vector<json> remote_tasks_events(const fs::path& root, const std::string& task_id, const std::string& topic) {
  // The query picks by entity and orders by sequence; the topic is filtered here, which keeps that
  // order among the events that remain. Tests rely on it when they read the newest event with
  // back() or the second with [1]. The id is pasted into the SQL as it stands, so pass ids the app
  // made, which hold no quote.
  std::vector<json> out;
  for (const auto& row : remote_tasks_rows(
           root, "SELECT topic, payload_json FROM domain_events WHERE entity_id = '" + task_id + "' ORDER BY sequence"))
    if (row["topic"] == topic)
      out.push_back(tessellar::json::parse_tree_or_discarded(row["payload_json"].get<std::string>()));
  return out;
}

// One app serves the whole suite: it is started once, one device is paired with it, and one
// project with a two-lane workflow is made through the desktop. Tests therefore share a database
// and a log. Each test makes its own task and checks events and log lines by that task's id or by
// ids made from it, which keeps the tests independent of their order.
class RemoteTaskRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new RemoteApp();
    // An early return leaves the token and the lane ids empty. gtest still runs the tests after
    // this, and SetUp then stops each one with the app's own failure text, so the reason is shown
    // there.
    if (!app_->ready()) return;
    const json paired = app_->pair("Route phone");
    token_ = paired.value("token", "");
    device_id_ = paired["device"].value("id", "");
    project_ = desk("create_project", {{"input", {{"name", "Remote tasks"}, {"taskPrefix", "RT"}}}}).value("id", "");
    // Lane ids are chosen by the test instead of the app, so they carry the random suffix. Both
    // lanes belong to the user and end the flow on success and on failure; tasks placed in them
    // need no agent, which lets these tests run without a worker.
    const std::string suffix = remote_tasks_suffix();
    const json workflow = desk("create_workflow", {{"input",
                                                    {{"name", "Remote flow"},
                                                     {"lanes",
                                                      {{{"id", "lane-rt-first-" + suffix},
                                                        {"key", "first"},
                                                        {"name", "First"},
                                                        {"order", 1},
                                                        {"assignedEntityType", "user"},
                                                        {"successTransitionType", "end"},
                                                        {"failureTransitionType", "end"}},
                                                       {{"id", "lane-rt-second-" + suffix},
                                                        {"key", "second"},
                                                        {"name", "Second"},
                                                        {"order", 2},
                                                        {"assignedEntityType", "user"},
                                                        {"successTransitionType", "end"},
                                                        {"failureTransitionType", "end"}}}}}}});
    workflow_ = workflow.value("id", "");
    // The ids are taken over just when both lanes came back, in the order they were sent.
    // Otherwise first_lane_ stays empty, and SetUp reports that before a test can build a task
    // input with no lane in it.
    if (workflow.contains("lanes") && workflow["lanes"].size() == 2) {
      first_lane_ = workflow["lanes"][0]["id"];
      second_lane_ = workflow["lanes"][1]["id"];
    }
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    // Checked before each test because a failed suite setup does not by itself keep the tests from
    // running. The assertions are fatal, and gtest skips the test body after a fatal failure in
    // SetUp.
    ASSERT_TRUE(app_->ready()) << app_->door.failure << app_->status.dump();
    ASSERT_FALSE(token_.empty());
    ASSERT_FALSE(first_lane_.empty());
  }

  // Sends one request as the paired device. Headers passed in `more` win, because map::emplace
  // leaves an existing key alone: a caller that gives Content-Type text/plain keeps it, and JSON
  // is the default for a body without one. An empty body gets no Content-Type at all. Pass
  // with_token = false to send the same request as a stranger.
  static HttpReply send(const std::string& method, const std::string& target, const std::string& body = "",
                        std::map<std::string, std::string> more = {}, bool with_token = true) {
    if (with_token) more.emplace("Authorization", "Bearer " + token_);
    if (!body.empty()) more.emplace("Content-Type", "application/json");
    return http_request(app_->port, method, target, app_->headers(std::move(more)), body);
  }
  // The answer of a route that must succeed.
  static json ok(const std::string& method, const std::string& target, const json& body = nullptr) {
    // A null body means that no body is sent, not the JSON text null. The status check is not
    // fatal, so a refused request still returns its parsed error object, and the caller's
    // comparisons show what came instead.
    const auto reply = send(method, target, body.is_null() ? "" : body.dump());
    EXPECT_EQ(reply.status, 200u) << method << " " << target << ": " << reply.body;
    return tessellar::json::parse_tree_or_discarded(reply.body);
  }
  // The desktop side of each comparison: the same command the desktop window would call, without
  // HTTP, token or device. Tests use it both to prepare records and to read back what a route
  // stored.
  static json desk(const std::string& command, const json& args) { return app_->door.ok(command, args); }
  static std::string desk_error(const std::string& command, const json& args) {
    const json answer = app_->door.invoke(command, args);
    // An answer without an "ok" field counts as success here and fails the check, so a changed
    // answer shape cannot pass for the expected refusal. The error text is returned for comparison
    // with the one the route gave.
    EXPECT_EQ(answer.value("ok", true), false) << command << ": " << answer.dump();
    return answer.value("error", "");
  }
  // A complete task input, given in the same form to the route and to the desktop command. It is
  // ready, assigned to the user and placed in the user's first lane; tests change single fields of
  // the returned copy when they need a draft or another priority.
  static json task_input(const std::string& title) {
    return {{"title", title},         {"type", "task"},          {"status", "ready"},           {"priority", "P2"},
            {"assigneeType", "user"}, {"workflowId", workflow_}, {"currentLaneId", first_lane_}};
  }
  static std::string new_task(const std::string& title) {
    return desk("create_task", {{"projectId", project_}, {"input", task_input(title)}}).value("id", "");
  }
  // The app log's lines under the target, oldest first.
  static std::vector<std::string> log_lines(const std::string& target) {
    std::vector<std::string> out;
    for (const auto& entry : desk("get_logs", json::object()))
      if (entry.value("target", "") == target) out.push_back(entry.value("message", ""));
    // Turned round to give the promised order, oldest line first, from the order in which get_logs
    // lists its entries.
    std::reverse(out.begin(), out.end());
    return out;
  }
  // Looks for a part of a line anywhere in the log of the shared app. Lines left by earlier tests
  // are still there, so the part should hold an id of the calling test when the check is about one
  // task; without it a line from elsewhere would satisfy it.
  static bool logged(const std::string& target, const std::string& part) {
    const auto lines = log_lines(target);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }

  static RemoteApp* app_;
  static std::string token_, device_id_, project_, workflow_, first_lane_, second_lane_;
};
RemoteApp* RemoteTaskRoutesTest::app_ = nullptr;
std::string RemoteTaskRoutesTest::token_, RemoteTaskRoutesTest::device_id_, RemoteTaskRoutesTest::project_,
    RemoteTaskRoutesTest::workflow_, RemoteTaskRoutesTest::first_lane_, RemoteTaskRoutesTest::second_lane_;

TEST_F(RemoteTaskRoutesTest, ReadingRoutesAnswerWhatTheirDesktopRowsAnswer) {
  const std::string task = new_task("Remote read");
  desk("add_task_todo", {{"taskId", task}, {"input", {{"description", "Read it"}, {"laneId", first_lane_}}}});
  desk("comment_on_task",
       {{"taskId", task}, {"input", {{"author", "Desk"}, {"message", "From the desk"}, {"interruptAgent", false}}}});
  struct Mirror {
    std::string target, command;
    json args;
  };
  // Each entry pairs a GET target with the command and arguments it must equal. In the third one
  // the tags decode to " , ," and the sort direction to a single space: blank values count as not
  // given, so the answer must be the same list as with the project alone. The last but one shows a
  // number in the query string, limit=5, reaching the command as the number 5.
  const std::vector<Mirror> mirrors = {
      {"/api/v1/tasks/" + task, "get_task", {{"taskId", task}}},
      {"/api/v1/tasks?projectId=" + project_, "list_tasks", {{"projectId", project_}}},
      {"/api/v1/tasks?projectId=" + project_ + "&tags=%20,%20,&sortDirection=%20",
       "list_tasks",
       {{"projectId", project_}}},
      {"/api/v1/projects/" + project_ + "/tasks?sortBy=title",
       "list_tasks",
       {{"projectId", project_}, {"sortBy", "title"}}},
      {"/api/v1/tasks/" + task + "/todos", "list_task_todos", {{"taskId", task}}},
      {"/api/v1/tasks/" + task + "/todos/unfinished?laneId=" + first_lane_,
       "list_unfinished_task_todos",
       {{"taskId", task}, {"laneId", first_lane_}}},
      {"/api/v1/tasks/" + task + "/comments", "list_task_comments", {{"taskId", task}}},
      {"/api/v1/tasks/" + task + "/messages", "list_task_messages", {{"taskId", task}}},
      {"/api/v1/tasks/" + task + "/file-references", "list_task_file_references", {{"taskId", task}}},
      {"/api/v1/tasks/" + task + "/repositories", "list_task_repositories", {{"taskId", task}}},
      {"/api/v1/tasks/" + task + "/pull-request", "get_task_pull_request", {{"taskId", task}}},
      {"/api/v1/tasks/" + task + "/comment-file-mentions?query=READ&limit=5",
       "search_task_comment_file_mentions",
       {{"taskId", task}, {"query", "READ"}, {"limit", 5}}},
      {"/api/v1/task-schedules?projectId=" + project_, "list_task_schedules", {{"projectId", project_}}},
  };
  // The pull-request view stamps when it was made.
  const auto unstamped = [](json value) {
    // Works on a copy, and removes the key at the top level only; arrays and null pass through
    // unchanged. The two answers are made one after the other, so their stamps differ even when
    // everything else agrees.
    if (value.is_object()) value.erase("generatedAt");
    return value;
  };
  for (const auto& mirror : mirrors) {
    EXPECT_EQ(unstamped(ok("GET", mirror.target)), unstamped(desk(mirror.command, mirror.args))) << mirror.target;
  }
  // The unfinished list compares the lane as sent; the todo list of the task holds the one todo.
  EXPECT_EQ(ok("GET", "/api/v1/tasks/" + task + "/todos/unfinished?laneId=%20" + first_lane_), json::array());
  EXPECT_EQ(ok("GET", "/api/v1/tasks/" + task + "/todos").size(), 1u);
}

TEST_F(RemoteTaskRoutesTest, ChangingRoutesStoreWhatTheDesktopRowsStoreAndNameTheDevice) {
  // Task records: created through the route, read back through the desktop.
  const json created = ok("POST", "/api/v1/tasks?projectId=" + project_, task_input("Remote made"));
  const std::string task = created.value("id", "");
  ASSERT_FALSE(task.empty()) << created.dump();
  // Compares the whole record, not chosen fields: the route must answer the task in the same form
  // as get_task, so a field added to one and not to the other fails here.
  EXPECT_EQ(created, desk("get_task", {{"taskId", task}}));
  EXPECT_EQ(created["currentLaneId"], first_lane_);
  EXPECT_EQ(remote_tasks_events(app_->root(), task, "task.created").size(), 1u);
  // A task or comment made from the phone is audited as the desktop user with permission none, the
  // same line the desktop row writes. The lane controls further down differ: they are audited
  // under the device's id with tasks.control. Keep the two groups apart when a route is added or
  // moved.
  EXPECT_TRUE(logged("auth.audit", "action=create_task actor=user:desktop-user permission=none object=" + task));

  // The change sends a full task input with two fields replaced, not just the two fields.
  json changed_input = task_input("Remote renamed");
  changed_input["priority"] = "P0";
  const json changed = ok("PATCH", "/api/v1/tasks/" + task, changed_input);
  EXPECT_EQ(changed["title"], "Remote renamed");
  EXPECT_EQ(changed, desk("get_task", {{"taskId", task}}));
  const json subtask = ok("POST", "/api/v1/tasks/" + task + "/subtasks", task_input("Remote child"));
  EXPECT_EQ(subtask["parentTaskId"], task);

  // Todos: the lane is trimmed when stored; finishing twice answers twice.
  const json todo =
      ok("POST", "/api/v1/tasks/" + task + "/todos", {{"description", " Check "}, {"laneId", " " + first_lane_ + " "}});
  EXPECT_EQ(todo["laneId"], first_lane_);
  EXPECT_EQ(todo["description"], "Check");
  const std::string todo_id = todo.value("id", "");
  EXPECT_EQ(ok("POST", "/api/v1/task-todos/" + todo_id + "/finish")["completed"], true);
  EXPECT_EQ(ok("POST", "/api/v1/task-todos/" + todo_id + "/finish")["completed"], true);
  const json unfinished = ok("POST", "/api/v1/task-todos/" + todo_id + "/unfinish");
  EXPECT_EQ(unfinished["completed"], false);
  EXPECT_EQ(desk("list_task_todos", {{"taskId", task}}), json::array({unfinished}));
  EXPECT_EQ(ok("DELETE", "/api/v1/task-todos/" + todo_id)["id"], todo_id);

  // Comments: stored as the desktop row stores them, its log line before its audit line.
  const json comment = ok("POST", "/api/v1/tasks/" + task + "/comments",
                          {{"author", "Phone"}, {"message", "From the phone"}, {"interruptAgent", true}});
  const std::string comment_id = comment.value("id", "");
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The same test is used below for error texts whose tail is not fixed.
  EXPECT_EQ(comment_id.rfind("task-comment-", 0), 0u) << comment.dump();
  EXPECT_EQ(comment["originType"], "user");
  EXPECT_EQ(desk("list_task_comments", {{"taskId", task}}), json::array({comment}));
  const auto added = remote_tasks_events(app_->root(), task, "task.comment_added");
  ASSERT_EQ(added.size(), 1u);
  // The request's interruptAgent becomes the event's interrupt. The flag is sent as true because a
  // lost value would be hard to tell from false.
  EXPECT_EQ(added[0]["interrupt"], true);
  EXPECT_TRUE(logged("task.commented", "Added comment " + comment_id + " to task " + task));
  EXPECT_TRUE(
      logged("auth.audit", "action=comment_on_task actor=user:desktop-user permission=none object=" + comment_id));
  const json reply =
      ok("POST", "/api/v1/tasks/" + task + "/comments",
         {{"author", "Phone"}, {"message", "A reply"}, {"interruptAgent", false}, {"parentCommentId", comment_id}});
  const json impact = ok("GET", "/api/v1/task-comments/" + comment_id + "/delete-impact");
  EXPECT_EQ(impact["replyCount"], 1);
  // Counts the comment together with what goes with it: one reply and the comment itself make 2,
  // while replyCount leaves the comment out and is 1. The empty list after the delete below
  // confirms it, since the reply was not deleted on its own.
  EXPECT_EQ(impact["cascadeDeletedCount"], 2);
  EXPECT_EQ(ok("PATCH", "/api/v1/task-comments/" + reply.value("id", ""), {{"message", "Edited"}})["message"],
            "Edited");
  EXPECT_EQ(ok("POST", "/api/v1/tasks/" + task + "/comments/read")["id"], task);
  EXPECT_EQ(ok("DELETE", "/api/v1/task-comments/" + comment_id)["id"], comment_id);
  EXPECT_EQ(desk("list_task_comments", {{"taskId", task}}), json::array());

  // Dependencies.
  const std::string other = new_task("Remote blocker");
  const json dependency = ok("POST", "/api/v1/task-dependencies", {{"blockerTaskId", other}, {"blockedTaskId", task}});
  EXPECT_EQ(dependency["blockedTaskId"], task);
  EXPECT_EQ(dependency["blocker"]["id"], other);
  // Sent with send() because ok() would record the expected 409 as a failure. The second request
  // is the same pair in the same direction.
  const auto again =
      send("POST", "/api/v1/task-dependencies", json{{"blockerTaskId", other}, {"blockedTaskId", task}}.dump());
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(tessellar::json::parse_tree(again.body), json({{"error", "That dependency already exists."}}));
  EXPECT_EQ(ok("DELETE", "/api/v1/task-dependencies/" + dependency.value("id", ""))["id"], dependency["id"]);

  // Lane controls act as the user by the device: the audit line and the event name it.
  const json moved = ok("POST", "/api/v1/tasks/" + task + "/reassign", {{"laneId", second_lane_}, {"notes", "phone"}});
  EXPECT_EQ(moved["currentLaneId"], second_lane_);
  // The control route answers the task plus a followOnWarnings list that get_task does not have.
  // The lambda adds the empty list to the desktop's record so that the two can be compared whole,
  // which also proves that the move gave no warnings.
  EXPECT_EQ(moved, [&] {
    json read = desk("get_task", {{"taskId", task}});
    read["followOnWarnings"] = json::array();
    return read;
  }());
  const auto relaned = remote_tasks_events(app_->root(), task, "task.relaned");
  ASSERT_EQ(relaned.size(), 1u);
  EXPECT_EQ(relaned[0]["targetLaneId"], second_lane_);
  EXPECT_TRUE(logged("auth.audit", "action=reassign_task_to_lane actor=user:" + device_id_ +
                                       " permission=tasks.control object=" + task));
  // The desktop's own re-lane names the desktop user.
  desk("reassign_task_to_lane", {{"taskId", task}, {"laneId", first_lane_}});
  // The count includes the phone's move from above: one event by the device and one by the
  // desktop, both on this task.
  EXPECT_EQ(remote_tasks_events(app_->root(), task, "task.relaned").size(), 2u);
  EXPECT_TRUE(logged("auth.audit",
                     "action=reassign_task_to_lane actor=user:desktop-user permission=tasks.control object=" + task));

  // Schedules: made for the default project when none is named, the desktop reading the same record.
  const json schedule_input = {
      {"task", task_input("Every morning")},
      {"oneShot", false},
      {"overlapPolicy", "skip"},
      {"trigger", {{"type", "time"}, {"kind", "daily"}, {"time_of_day", "09:30"}, {"timezone", "Europe/Berlin"}}}};
  // The project id is a single encoded space, which counts as naming none.
  const json schedule = ok("POST", "/api/v1/task-schedules?projectId=%20", schedule_input);
  const std::string schedule_id = schedule.value("id", "");
  ASSERT_FALSE(schedule_id.empty()) << schedule.dump();
  EXPECT_EQ(ok("GET", "/api/v1/task-schedules/" + schedule_id),
            desk("get_task_schedule", {{"scheduleId", schedule_id}}));
  EXPECT_EQ(ok("DELETE", "/api/v1/task-schedules/" + schedule_id)["id"], schedule_id);

  // Deleting answers the task as it was.
  const json deleted = ok("DELETE", "/api/v1/tasks/" + other);
  EXPECT_EQ(deleted["id"], other);
  // The route answered the deleted record, so its answer alone does not prove the removal. The
  // desktop must now fail to find it.
  EXPECT_EQ(desk_error("get_task", {{"taskId", other}}), "Task " + other + " was not found");
}

// Runs a table of requests that must fail and compares status and complete error body. Where a
// desktop command exists for the comparison, its text is fetched live instead of being written
// down here, so rewording a message in one place keeps the test true and rewording it for just one
// side breaks it.
TEST_F(RemoteTaskRoutesTest, FailuresAnswerTheDesktopTextWithTheirStatus) {
  const std::string task = new_task("Remote failures");
  // A draft has no lane of its own to complete: a task ready in the user's lane is the user's to complete.
  json draft_input = task_input("Remote draft");
  draft_input["status"] = "draft";
  const std::string draft = desk("create_task", {{"projectId", project_}, {"input", draft_input}}).value("id", "");
  const std::string missing = "task-missing-" + remote_tasks_suffix();
  // A row gives its expected text in one of two ways. With a command, the desktop is asked with
  // args and its error is the expected one, and `text` stays empty; without a command, `text` is
  // the full message. The route's request runs first and the desktop's second, on the same task,
  // so a row must not change anything that would alter the second refusal.
  struct Case {
    std::string method, target;
    json body;
    unsigned status;
    std::string command;  // the desktop row whose failure text the route answers; empty to compare with `text`
    json args;
    std::string text;
  };
  const json notes = {{"notes", "n"}};
  // The same missing task gives different statuses by route: pause answers 400 where approve
  // answers 404, though both carry the desktop's text. The pause row with the body "not json"
  // expects the refusal of the pause itself, not a complaint about the JSON, because the notes are
  // optional there.
  const std::vector<Case> cases = {
      // A missing task is 404, also where the body words it otherwise or the route fixes 500; the lane controls
      // answer 400 for every failure, a missing task too.
      {"GET", "/api/v1/tasks/" + missing, nullptr, 404, "get_task", {{"taskId", missing}}, ""},
      {"DELETE", "/api/v1/tasks/" + missing, nullptr, 404, "delete_task", {{"taskId", missing}}, ""},
      {"POST",
       "/api/v1/tasks/" + missing + "/subtasks",
       task_input("x"),
       404,
       "create_subtask",
       {{"parentTaskId", missing}, {"input", task_input("x")}},
       ""},
      {"GET",
       "/api/v1/tasks/" + missing + "/pull-request",
       nullptr,
       404,
       "get_task_pull_request",
       {{"taskId", missing}},
       ""},
      {"GET", "/api/v1/tasks/" + missing + "/todos", nullptr, 404, "", nullptr, "Task " + missing + " was not found"},
      {"POST", "/api/v1/tasks/" + missing + "/pause", notes, 400, "pause_task_lane", {{"taskId", missing}}, ""},
      {"POST", "/api/v1/tasks/" + missing + "/resume", nullptr, 400, "resume_task_lane", {{"taskId", missing}}, ""},
      {"POST",
       "/api/v1/tasks/" + missing + "/stop-activity",
       nullptr,
       400,
       "stop_task_activity",
       {{"taskId", missing}},
       ""},
      {"POST",
       "/api/v1/tasks/" + missing + "/needs-work",
       nullptr,
       400,
       "mark_task_needs_work",
       {{"taskId", missing}},
       ""},
      {"POST", "/api/v1/tasks/" + missing + "/approve", nullptr, 404, "approve_task_review", {{"taskId", missing}}, ""},
      {"POST",
       "/api/v1/tasks/" + missing + "/approve-review",
       nullptr,
       404,
       "approve_task_review",
       {{"taskId", missing}},
       ""},
      {"POST",
       "/api/v1/tasks/" + missing + "/approve-completion",
       nullptr,
       404,
       "approve_lane_completion",
       {{"taskId", missing}},
       ""},
      {"POST",
       "/api/v1/tasks/" + missing + "/manual-whip",
       nullptr,
       404,
       "manual_task_whip",
       {{"taskId", missing}},
       ""},
      {"POST",
       "/api/v1/tasks/" + missing + "/reset-runtime",
       nullptr,
       404,
       "reset_task_runtime",
       {{"taskId", missing}},
       ""},
      {"POST",
       "/api/v1/tasks/" + missing + "/complete/success",
       {{"summary", "s"}},
       404,
       "complete_lane_as_success",
       {{"taskId", missing}, {"summary", "s"}},
       ""},
      // The lane controls' own refusals, with the desktop's texts.
      {"POST", "/api/v1/tasks/" + task + "/pause", "not json", 400, "pause_task_lane", {{"taskId", task}}, ""},
      {"POST", "/api/v1/tasks/" + task + "/resume", nullptr, 400, "resume_task_lane", {{"taskId", task}}, ""},
      {"POST", "/api/v1/tasks/" + task + "/needs-work", nullptr, 400, "mark_task_needs_work", {{"taskId", task}}, ""},
      {"POST", "/api/v1/tasks/" + task + "/approve", nullptr, 400, "approve_task_review", {{"taskId", task}}, ""},
      {"POST",
       "/api/v1/tasks/" + task + "/approve-completion",
       nullptr,
       400,
       "approve_lane_completion",
       {{"taskId", task}},
       ""},
      {"POST", "/api/v1/tasks/" + task + "/manual-whip", nullptr, 400, "", nullptr,
       "Task " + task + " does not have an active lane assignment to whip"},
      {"POST",
       "/api/v1/tasks/" + draft + "/complete/failure",
       {{"summary", "s"}, {"actuallyFailed", true}},
       400,
       "complete_lane_as_failure",
       {{"taskId", draft}, {"summary", "s"}, {"actuallyFailed", true}},
       ""},
      {"POST",
       "/api/v1/tasks/" + task + "/reassign",
       {{"laneId", "lane-nope"}},
       404,
       "",
       nullptr,
       "Workflow lane lane-nope does not exist for task " + task},
      {"POST",
       "/api/v1/tasks/" + task + "/reassign",
       {{"laneId", first_lane_}},
       400,
       "reassign_task_to_lane",
       {{"taskId", task}, {"laneId", first_lane_}},
       ""},
      // Records, todos, links and schedules.
      {"POST",
       "/api/v1/tasks/" + task + "/todos",
       {{"description", "d"}},
       400,
       "",
       nullptr,
       "laneId: A workflow lane is required for task todos."},
      {"POST", "/api/v1/task-todos/todo-nope/finish", nullptr, 404, "", nullptr, "Task todo todo-nope was not found"},
      {"POST",
       "/api/v1/tasks/" + task + "/comments",
       {{"author", "  "}, {"message", "m"}, {"interruptAgent", false}},
       400,
       "",
       nullptr,
       "author: Comment author is required."},
      {"POST",
       "/api/v1/task-dependencies",
       {{"blockerTaskId", task}, {"blockedTaskId", task}},
       400,
       "",
       nullptr,
       "A task cannot depend on itself."},
      {"DELETE", "/api/v1/task-dependencies/dep-nope", nullptr, 404, "", nullptr,
       "Task dependency dep-nope was not found"},
      {"GET", "/api/v1/tasks?projectId=project-nope", nullptr, 404, "", nullptr, "Project project-nope was not found"},
      {"GET", "/api/v1/tasks?projectId=" + project_ + "&tagMatch=ANY", nullptr, 400, "", nullptr,
       "tagMatch: Unsupported task tag match mode `ANY`. Expected `all` or `any`."},
      {"GET", "/api/v1/projects/" + project_ + "/tasks?sortBy=size", nullptr, 400, "", nullptr,
       "sortBy: Unsupported task sort field `size`. Expected one of `updatedAt`, `createdAt`, `priority`, `number`, "
       "`title`, or `tags`."},
      {"GET", "/api/v1/task-schedules?projectId=project-nope", nullptr, 404, "", nullptr,
       "Project project-nope was not found"},
      {"DELETE", "/api/v1/task-attachments/attachment-nope", nullptr, 404, "", nullptr,
       "Task attachment attachment-nope was not found"},
      {"GET", "/api/v1/task-attachments/attachment-nope/content", nullptr, 404, "", nullptr,
       "Task attachment attachment-nope was not found"},
  };
  for (const auto& c : cases) {
    // Three kinds of body: null sends nothing, a JSON string is sent as its bare text without
    // quotes (so "not json" arrives as exactly those eight characters), and an object is sent as
    // JSON.
    const std::string body = c.body.is_null() ? "" : c.body.is_string() ? c.body.get<std::string>() : c.body.dump();
    const auto reply = send(c.method, c.target, body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << ": " << reply.body;
    const std::string text = c.command.empty() ? c.text : desk_error(c.command, c.args);
    EXPECT_EQ(tessellar::json::parse_tree_or_discarded(reply.body), json({{"error", text}}))
        << c.method << " " << c.target;
  }
  // The schedule load failure carries no keyword: 400.
  const auto schedule = send("GET", "/api/v1/task-schedules/schedule-nope");
  // Only the start of the message is compared, since the reason after the colon comes from the
  // failed load.
  EXPECT_EQ(schedule.status, 400u);
  EXPECT_EQ(tessellar::json::parse_tree(schedule.body)
                .value("error", "")
                .rfind("Unable to load task schedule schedule-nope: ", 0),
            0u);
  // A failed pause is logged by the body; the device's own line only follows success.
  EXPECT_TRUE(logged("task.control.pause.failed", "Task " + task + " failed: "));
  // The table above did send a pause for this task, and it was refused. A line here would mean
  // that the device is reported as having paused a task that never stopped.
  EXPECT_FALSE(logged("remote.api.task.pause", task));

  // The input is read only for a paired device: a bad body is refused to one and, without a token, never looked at;
  // a token in the URL is no token.
  const auto no_flag = send("POST", "/api/v1/tasks/" + task + "/complete/failure", R"({"summary":"s"})");
  // Two different refusals of a bad body. Valid JSON without the required actuallyFailed is 422;
  // text that is not JSON is 400 with a plain message. The loop below repeats both bodies without
  // a token and expects 401 for each, which shows that the token is checked before the body is
  // parsed.
  EXPECT_EQ(no_flag.status, 422u) << no_flag.body;
  const auto not_json = send("POST", "/api/v1/tasks/" + task + "/comments", "{");
  EXPECT_EQ(not_json.status, 400u);
  EXPECT_EQ(not_json.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << not_json.body;
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/tasks/" + task + "/complete/failure", R"({"summary":"s"})"},
           {"/api/v1/tasks/" + task + "/comments", "{"}}) {
    const auto refused = send("POST", target, body, {}, false);
    EXPECT_EQ(refused.status, 401u) << target;
    EXPECT_EQ(tessellar::json::parse_tree_or_discarded(refused.body), json({{"error", "Missing remote device token"}}))
        << target;
  }
  const auto in_url = send("GET", "/api/v1/tasks/" + task + "?token=" + token_, "", {}, false);
  EXPECT_EQ(in_url.status, 401u);
  EXPECT_EQ(tessellar::json::parse_tree(in_url.body), json({{"error", "Missing remote device token"}}));
}

// A database another connection holds for writing is a fault of this desktop for the moment, not of the request: the
// lock SQLite reported reaches the phone as 503 through every caller that said what it was doing, and the same
// request goes through once the lock is let go. The app waits a quarter second for a lock here, a minute otherwise.
TEST(RemoteTaskRoutesLockTest, ADatabaseLockedMidRequestAnswers503) {
  // A separate app and no shared fixture: the short lock timeout is given through the environment
  // at start and would otherwise apply to the other tests too. For the same reason the test builds
  // its own project, workflow and tasks.
  RemoteApp app(tessellar::testing::EnvChanges{{"TESSELLAR_DATABASE_BUSY_TIMEOUT_MS", "250"}});
  ASSERT_TRUE(app.ready()) << app.door.failure;
  const std::string token = app.pair("Lock phone").value("token", "");
  const std::string project =
      app.door.ok("create_project", {{"input", {{"name", "Locked"}, {"taskPrefix", "LK"}}}}).value("id", "");
  const json workflow = app.door.ok("create_workflow", {{"input",
                                                         {{"name", "Locked flow"},
                                                          {"lanes",
                                                           {{{"key", "only"},
                                                             {"name", "Only"},
                                                             {"order", 1},
                                                             {"assignedEntityType", "user"},
                                                             {"successTransitionType", "end"},
                                                             {"failureTransitionType", "end"}}}}}}});
  const auto new_task = [&](const std::string& title) {
    return app.door
        .ok("create_task", {{"projectId", project},
                            {"input",
                             {{"title", title},
                              {"type", "task"},
                              {"status", "ready"},
                              {"priority", "P2"},
                              {"assigneeType", "user"},
                              {"workflowId", workflow.value("id", "")},
                              {"currentLaneId", workflow["lanes"][0].value("id", "")}}}})
        .value("id", "");
  };
  const std::string blocker = new_task("Locked blocker");
  const std::string blocked = new_task("Locked blocked");
  const std::string body = json{{"blockerTaskId", blocker}, {"blockedTaskId", blocked}}.dump();
  // Sends the same request each time it is called, so the locked attempt and the later ones differ
  // in nothing but the lock.
  const auto post = [&] {
    return http_request(app.port, "POST", "/api/v1/task-dependencies",
                        app.headers({{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}),
                        body);
  };

  // Opened for writing, because the lock taken next is a write lock and a read-only connection
  // could not hold it.
  auto holder =
      tessellar::core::sqlite::Connection::open((app.root() / "tessellar.db").string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder) << holder.error().text;
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write. The app
  // can then wait its 250 ms and must give up. The lock is let go before the answer is checked, so
  // a failed expectation does not leave the app blocked.
  ASSERT_TRUE(holder->execute("BEGIN IMMEDIATE"));
  const auto locked = post();
  ASSERT_TRUE(holder->execute("ROLLBACK"));
  EXPECT_EQ(locked.status, 503u) << locked.body;
  // The text before the colon says what the app was doing; the ending is SQLite's own message.
  // Checking the ending shows that the cause survived the wording added on the way up.
  EXPECT_TRUE(
      tessellar::json::parse_tree_or_discarded(locked.body).value("error", "").ends_with(": database is locked"))
      << locked.body;

  // Released, the request goes through; the app's own writers (a device's use stamp, the dispatcher) may still hold
  // the lock for longer than the short wait this app is given, and are waited out as a phone would retry.
  auto after = post();
  // At most 40 pauses of 250 ms, so ten seconds of waiting besides the requests themselves. Only a
  // 503 is tried again; a different failure ends the loop and is reported below.
  for (int tries = 0; after.status == 503u && tries < 40; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    after = post();
  }
  // A 200 also proves that the locked attempt stored nothing: had the dependency been written
  // then, the same pair would now be refused as a duplicate with 409.
  EXPECT_EQ(after.status, 200u) << after.body;
  EXPECT_EQ(tessellar::json::parse_tree_or_discarded(after.body).value("blockedTaskId", ""), blocked);
}

// Dispatch needs the real Pi (the road test below); without it the Pi check alone takes seconds.
TEST_F(RemoteTaskRoutesTest, LaneControlsWithoutAWorkerRunTheDesktopBodiesAndNameTheDevice) {
  const std::string task = new_task("Remote controls");
  // Stopping what runs (here nothing) from the phone: the body's event, audit and log lines, then the device's own.
  const json stopped = ok("POST", "/api/v1/tasks/" + task + "/stop-activity", {{"notes", "enough"}});
  // Nothing was running, so the stop is accepted and the task keeps its status. It is still
  // recorded: the checks below find one event, one log line of the action, and one of the device.
  EXPECT_EQ(stopped["status"], "ready");
  EXPECT_EQ(stopped["followOnWarnings"], json::array());
  const auto stop_events = remote_tasks_events(app_->root(), task, "task.control_stopped");
  ASSERT_EQ(stop_events.size(), 1u);
  EXPECT_EQ(stop_events[0]["notes"], "enough");
  EXPECT_EQ(stop_events[0]["onBehalfOfUser"], true);
  // The actor is the user, identified by the paired device's id and not by the desktop user's. The
  // device's own log line uses the label it was paired with, "Route phone".
  EXPECT_EQ(stop_events[0]["actor"], json({{"actorType", "user"}, {"actorId", device_id_}}));
  EXPECT_TRUE(logged("task.control.stopped", "Stopped task activity for task " + task));
  EXPECT_TRUE(logged("remote.api.task.stop_activity", "Route phone stopped task activity for " + task));
  EXPECT_TRUE(logged("auth.audit", "action=stop_task_activity actor=user:" + device_id_));
  // Without a body, and with one that is no JSON, there are no notes.
  const auto no_notes =
      send("POST", "/api/v1/tasks/" + task + "/stop-activity", "{not json", {{"Content-Type", "text/plain"}});
  // A text/plain body that is broken JSON is accepted, and the action runs. The event below must
  // hold null for the notes, not the raw text and not the "enough" of the first call.
  EXPECT_EQ(no_notes.status, 200u) << no_notes.body;
  const auto both = remote_tasks_events(app_->root(), task, "task.control_stopped");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both[1]["notes"].is_null());
  // The reset leaves the task ready.
  const json reset = ok("POST", "/api/v1/tasks/" + task + "/reset-runtime");
  EXPECT_EQ(reset["status"], "ready");
  EXPECT_TRUE(logged("task.runtime.reset", "Reset task runtime for task " + task));
}

// Requests are written by hand here, because what they declare and what they send differ on
// purpose. The stop route can do without its body, so an unreadable one must leave the action
// working; the comment route needs its body and must refuse. The same two defects, too long and
// cut short, are tried on both.
TEST_F(RemoteTaskRoutesTest, ABodyThatCannotBeBufferedIsNoBodyWhereItIsOptionalAndRefusedElsewhere) {
  const std::string task = new_task("Remote unreadable bodies");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(app_->port) + "\r\n";
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  // The two request heads stop before the blank line, so that each case can add its own headers,
  // the blank line and a body.
  const std::string stop = "POST /api/v1/tasks/" + task + "/stop-activity HTTP/1.1\r\n" + host + auth;
  const std::string comment = "POST /api/v1/tasks/" + task + "/comments HTTP/1.1\r\n" + host + auth;
  const std::string json_type = "Content-Type: application/json\r\n";
  // More than 2 MiB in chunks, so that the limit is only met while reading.
  std::string chunked = json_type + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(64 * 1024, ' ');
  // A chunk's size is written in hexadecimal: 10000 is 65536, the length of the chunk of spaces.
  // 32 of them make exactly 2 MiB (2097152 bytes), so the 33rd is the one that goes over. No
  // Content-Length announces the total, and the server finds out while reading.
  for (int i = 0; i < 33; ++i) chunked += "10000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    std::string name, request;
    bool cut;  // the client stops sending before the body is whole
    unsigned status;
    std::string text;  // the plain answer of a refusal; empty when the action runs
  };
  // 2097153 is one byte over 2 MiB. That first case sends just the start of the body and keeps the
  // connection open, so it passes only if the action runs without waiting for the rest. In the cut
  // cases the 100 declared bytes do not arrive and the client ends its side.
  const std::vector<Case> cases = {
      {"an optional body declared over the limit", stop + json_type + "Content-Length: 2097153\r\n\r\n{\"notes\"",
       false, 200, ""},
      {"an optional body over the limit in chunks", stop + chunked, false, 200, ""},
      {"an optional body cut short", stop + json_type + "Content-Length: 100\r\n\r\n{\"notes\":\"x", true, 200, ""},
      {"a required body over the limit in chunks", comment + chunked, false, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"a required body cut short", comment + json_type + "Content-Length: 100\r\n\r\n{\"author\"", true, 400,
       "Failed to buffer the request body: partial message"},
  };
  // The number of stop events before the loop. Each accepted case raises it by exactly one through
  // ++stops below, so an action that did not run, or ran twice, is noticed in the case that caused
  // it.
  std::size_t stops = remote_tasks_events(app_->root(), task, "task.control_stopped").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(app_->port);
    (void)connection.send(c.request);  // the server may answer and close before it has all
    // Ends the sending side while the answer can still be read. The server sees the body end
    // early; without this it would go on waiting for the missing bytes.
    if (c.cut) connection.finish_sending();
    const std::string answer = connection.read_to_close(60s);
    EXPECT_EQ(raw_status(answer), c.status) << answer.substr(0, 500);
    const auto head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << answer.substr(0, 500);
    if (c.text.empty()) {
      // The action ran, without notes.
      const auto events = remote_tasks_events(app_->root(), task, "task.control_stopped");
      ASSERT_EQ(events.size(), ++stops);
      EXPECT_TRUE(events.back()["notes"].is_null()) << events.back().dump();
    } else {
      // The refusal is bare text, not the usual JSON error object, so everything after the
      // header's blank line is compared directly.
      EXPECT_EQ(answer.substr(head_end + 4), c.text);
      EXPECT_NE(answer.find("text/plain; charset=utf-8"), std::string::npos) << answer.substr(0, head_end);
    }
  }
  // Neither refused comment left a record behind.
  EXPECT_EQ(desk("list_task_comments", {{"taskId", task}}), json::array());
}

TEST_F(RemoteTaskRoutesTest, APathParameterThatIsNotUtf8IsRefusedInPlainText) {
  const std::string task = new_task("Remote path texts");
  struct Case {
    std::string method, target, parameter;
  };
  // Four ways to be invalid UTF-8: FF is no byte of UTF-8 at all, C3 opens a two-byte character
  // but 28 does not continue it, 80 is a continuation with nothing before it, and ED A0 80 spells
  // a surrogate, which UTF-8 excludes. The parameter is the name that the refusal must mention for
  // that route.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/tasks/%FF", "task_id"},
      {"POST", "/api/v1/tasks/%C3%28/pause", "task_id"},
      {"DELETE", "/api/v1/task-attachments/a%80b", "attachment_id"},
      {"POST", "/api/v1/sessions/%ED%A0%80/stop", "session_id"},
  };
  for (const auto& c : cases) {
    const auto reply = send(c.method, c.target);
    EXPECT_EQ(reply.status, 400u) << c.target;
    EXPECT_EQ(reply.body, "Invalid URL: Invalid UTF-8 in `" + c.parameter + "`") << c.target;
    EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=utf-8") << c.target;
    // Without a token the path is not read.
    EXPECT_EQ(send(c.method, c.target, "", {}, false).status, 401u) << c.target;
  }
  // Valid UTF-8, percent-encoded, still reaches the route.
  const auto accented = send("GET", "/api/v1/tasks/t%C3%A2che-nope");
  // C3 A2 is a valid two-byte character, so this gets past the path check and fails later as an
  // ordinary unknown task. The desktop is given the same id as text, and both messages must agree,
  // which shows that the route decoded it correctly.
  EXPECT_EQ(accented.status, 404u);
  EXPECT_EQ(tessellar::json::parse_tree_or_discarded(accented.body),
            json({{"error", desk_error("get_task", {{"taskId", "t\u00e2che-nope"}})}}));
  EXPECT_EQ(ok("GET", "/api/v1/tasks/" + task)["id"], task);
}

// ---- attachments -------------------------------------------------------------------------------------------------

struct FormPart {
  std::string name;
  // Left out of the form when not set. An absent file name and an absent content type are
  // different cases for the upload: the first makes the part no file, the second falls back to a
  // general type.
  std::optional<std::string> file_name, content_type;
  std::string body;
};

// Builds a multipart body byte by byte. It starts with a preamble, text before the first boundary
// that a reader must skip; each part ends with a line break that belongs to the boundary and not
// to the content; the last boundary has two more dashes. Names go in unescaped, so do not pass
// quotes or line breaks.
std::string remote_tasks_form(const std::string& boundary, const std::vector<FormPart>& parts) {
  std::string out = "preamble\r\n";
  for (const auto& part : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.file_name) out += "; filename=\"" + *part.file_name + "\"";
    out += "\r\n";
    if (part.content_type) out += "Content-Type: " + *part.content_type + "\r\n";
    out += "\r\n" + part.body + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

TEST_F(RemoteTaskRoutesTest, AttachmentsUploadByFormOrBase64AndDownloadAsFiles) {
  const std::string task = new_task("Remote attachments");
  const std::string target = "/api/v1/tasks/" + task + "/attachments";
  const std::string boundary = "----tessellarBoundary42";
  // Does not use send(), which would label the body as JSON. The boundary is written in quotes
  // here and without them in the broken upload below, so both spellings of the parameter are
  // covered.
  const auto upload = [&](const std::vector<FormPart>& parts, const std::string& type = "multipart/form-data") {
    return http_request(app_->port, "POST", target,
                        app_->headers({{"Authorization", "Bearer " + token_},
                                       {"Content-Type", type + "; boundary=\"" + boundary + "\""}}),
                        remote_tasks_form(boundary, parts));
  };
  // Chosen to trip a reader that searches carelessly: line breaks, a line starting with two dashes
  // that is not the boundary, and a zero byte. The length must be given, or the string would stop
  // at that zero. The text has 37 characters; 38 also takes the literal's closing zero, so the
  // content ends in a zero byte too.
  const std::string bytes("line one\r\n--not the boundary\r\n\0binary", 38);
  struct FormCase {
    std::vector<FormPart> parts;
    std::string type;
    unsigned status;
    std::string media_type_or_error;
  };
  // Which media type wins: a mediaType field does, whether it comes before the file or after it;
  // without one, the part's own Content-Type; without either, application/octet-stream. A part
  // named file but without a file name does not count as a file. Unknown fields are ignored, and
  // the form type is matched without regard to case.
  const std::vector<FormCase> forms = {
      {{{"mediaType", {}, {}, "text/x-first"},
        {"file", "notes.txt", "text/plain", bytes},
        {"caption", {}, {}, "A caption"}},
       "MULTIPART/Form-Data",
       200,
       "text/x-first"},
      {{{"file", "notes.txt", "text/plain", bytes},
        {"mediaType", {}, {}, "text/x-after"},
        {"extra", {}, {}, "ignored"}},
       "multipart/form-data",
       200,
       "text/x-after"},
      {{{"file", "notes.txt", "text/plain", bytes}}, "multipart/form-data", 200, "text/plain"},
      {{{"file", "notes.txt", {}, bytes}}, "multipart/form-data", 200, "application/octet-stream"},
      {{{"file", {}, "text/plain", bytes}},
       "multipart/form-data",
       400,
       "Task attachment uploads require a file field."},
      {{{"caption", {}, {}, "only"}}, "multipart/form-data", 400, "Task attachment uploads require a file field."},
  };
  std::string form_attachment;
  for (const auto& form : forms) {
    const auto reply = upload(form.parts, form.type);
    ASSERT_EQ(reply.status, form.status) << reply.body;
    const json answer = tessellar::json::parse_tree(reply.body);
    if (form.status != 200) {
      EXPECT_EQ(answer, json({{"error", form.media_type_or_error}}));
      continue;
    }
    EXPECT_EQ(answer["mediaType"], form.media_type_or_error);
    // Where it is stored, below the storage root: this desktop's path is not the device's business.
    const fs::path stored = answer.value("storedPath", "");
    EXPECT_TRUE(stored.is_relative() && fs::exists(app_->root() / stored)) << answer.dump();
    EXPECT_EQ(answer["byteSize"], bytes.size());
    // Keeps the first upload, the one with a caption and text/x-first, for the download and delete
    // checks further down. The order of the table matters for that.
    if (form_attachment.empty()) {
      form_attachment = answer.value("id", "");
      EXPECT_EQ(answer["caption"], "A caption");
    }
  }
  // The part is opened but no closing boundary follows, so the form ends in the middle of a part.
  const auto broken = http_request(app_->port, "POST", target,
                                   app_->headers({{"Authorization", "Bearer " + token_},
                                                  {"Content-Type", "multipart/form-data; boundary=" + boundary}}),
                                   "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nno end");
  EXPECT_EQ(broken.status, 400u);
  EXPECT_EQ(tessellar::json::parse_tree(broken.body)
                .value("error", "")
                .rfind("Unable to read multipart attachment upload: ", 0),
            0u);

  // The content comes back byte for byte, as a download.
  const auto content = send("GET", "/api/v1/task-attachments/" + form_attachment + "/content");
  ASSERT_EQ(content.status, 200u) << content.body;
  // Equal to the last byte, the zeros included, and the length header below must say 38. A copy
  // that treated the content as a C string would end at the first zero.
  EXPECT_EQ(content.body, bytes);
  EXPECT_EQ(content.headers.at("content-type"), "text/x-first");
  EXPECT_EQ(content.headers.at("content-disposition"), "attachment; filename=\"notes.txt\"");
  EXPECT_EQ(content.headers.at("x-content-type-options"), "nosniff");
  EXPECT_EQ(content.headers.at("content-length"), std::to_string(bytes.size()));

  // Base64 in JSON, the desktop's form: the same stored record as the desktop row makes.
  const json base64 = {
      {"fileName", "page \"1\".html"}, {"mediaType", "text/html\nX-Evil: 1"}, {"base64Data", "PGI+aGk8L2I+"}};
  const json by_json = ok("POST", target, base64);
  const json by_desk = desk("add_task_attachment", {{"taskId", task}, {"input", base64}});
  // Only fields that depend on the input are compared; these are two separate attachments, so
  // their ids differ.
  for (const char* key : {"fileName", "mediaType", "byteSize", "caption", "previewText", "taskId"})
    EXPECT_EQ(by_json[key], by_desk[key]) << key;
  // Four accepted forms, one JSON upload by the route and one by the desktop make six. The two
  // refused forms and the broken one must not have left an event.
  EXPECT_EQ(remote_tasks_events(app_->root(), task, "task.attachment_added").size(), 6u);
  // A page is never served as one.
  const auto page = send("GET", "/api/v1/task-attachments/" + by_json.value("id", "") + "/content");
  EXPECT_EQ(page.body, "<b>hi</b>");
  // The media type sent was text/html followed by a line break and something that looks like
  // another header. The answer falls back to a type browsers do not display, so neither the page
  // nor the extra line reaches the client. In the file name below, the quotes become underscores,
  // since a quote would end the quoted name early.
  EXPECT_EQ(page.headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(page.headers.at("content-disposition"), "attachment; filename=\"page _1_.html\"");
  // The same JSON that was accepted above, with nothing changed but its Content-Type: the type
  // decides, not the content.
  const auto not_json = send("POST", target, base64.dump(), {{"Content-Type", "text/plain"}});
  EXPECT_EQ(not_json.status, 400u);
  EXPECT_EQ(tessellar::json::parse_tree(not_json.body)
                .value("error", "")
                .rfind("Unable to parse attachment JSON payload: ", 0),
            0u)
      << not_json.body;

  // The desktop's limit holds for both forms: the body refuses what the server lets through.
  const std::string big(25 * 1024 * 1024 + 1, 'x');
  const auto too_big = upload({{"file", "big.bin", {}, big}});
  EXPECT_EQ(too_big.status, 400u);
  EXPECT_NE(too_big.body.find("above the limit of 26214400 bytes"), std::string::npos) << too_big.body.substr(0, 300);

  // One larger than the socket takes at once: the rest goes out as the client reads, after the header, in order.
  std::string large(8 * 1024 * 1024, '\0');
  // A pattern that does not line up with buffer sizes: 251 and 4093 are primes, so neighbouring
  // blocks of a power of two differ. A block lost, repeated or sent out of order changes the
  // content, which a file of equal bytes would hide.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  const auto large_upload = upload({{"file", "large.bin", {}, large}});
  ASSERT_EQ(large_upload.status, 200u) << large_upload.body;
  const auto large_content = send(
      "GET", "/api/v1/task-attachments/" + tessellar::json::parse_tree(large_upload.body).value("id", "") + "/content");
  ASSERT_EQ(large_content.status, 200u);
  EXPECT_EQ(large_content.headers.at("content-length"), std::to_string(large.size()));
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings of 8 MiB on a
  // mismatch.
  EXPECT_TRUE(large_content.body == large) << large_content.body.size() << " bytes";

  // Deleting answers the removed record; its content is gone.
  EXPECT_EQ(ok("DELETE", "/api/v1/task-attachments/" + form_attachment)["id"], form_attachment);
  EXPECT_EQ(send("GET", "/api/v1/task-attachments/" + form_attachment + "/content").status, 404u);
}

TEST_F(RemoteTaskRoutesTest, AnUploadIsRefusedOnItsHeadersBeforeItsBodyIsRead) {
  const std::string task = new_task("Remote upload gate");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(app_->port) + "\r\n";
  struct Gate {
    std::string head;
    unsigned status;
  };
  // Each declares a body that is never sent: the answer comes from the headers alone.
  const std::vector<Gate> gates = {
      {"POST /api/v1/tasks/" + task + "/attachments HTTP/1.1\r\n" + host +
           "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 30000000\r\n\r\n",
       401},
      {"POST /api/v1/tasks/" + task + "/attachments HTTP/1.1\r\n" + host + "Authorization: Bearer wrong\r\n" +
           "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n",
       401},
      {"POST /api/v1/tasks/" + task + "/attachments HTTP/1.1\r\n" + host + "Authorization: Bearer " + token_ +
           "\r\nContent-Type: application/json\r\nContent-Length: 40000000\r\n\r\n",
       413},
      // Every route refuses a caller without a token on its headers, whatever it declares.
      {"POST /api/v1/tasks/" + task + "/comments HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 3000000\r\n\r\n",
       401},
      // Every other route keeps the JSON limit.
      {"POST /api/v1/tasks/" + task + "/comments HTTP/1.1\r\n" + host + "Authorization: Bearer " + token_ +
           "\r\nContent-Type: application/json\r\nContent-Length: 3000000\r\n\r\n",
       413},
  };
  for (const auto& gate : gates) {
    RawConnection connection(app_->port);
    ASSERT_TRUE(connection.send(gate.head));
    // Nothing but the head has been sent, and the connection stays open. A server that wanted the
    // body before deciding would not answer, and the wait would run out after 30 seconds.
    const std::string answer = connection.read_until("\r\n\r\n", 30s);
    EXPECT_EQ(raw_status(answer), gate.status) << gate.head << "\n" << answer;
  }
}

// ---- the file viewer ---------------------------------------------------------------------------------------------

TEST_F(RemoteTaskRoutesTest, FileContentComesOnlyFromManagedCheckouts) {
  // Placed next to the storage root and not in it, so the repository stands for a folder of the
  // user's own. Its files must not be readable through the route, even though a managed checkout
  // is made from it.
  const fs::path source = app_->root().parent_path() / ("remote-tasks-source-" + remote_tasks_suffix());
  fs::create_directories(source);
  std::ofstream(source / "README.md") << "# Remote\n";
  const std::string git = "git -C '" + source.string() + "' ";
  // The commands are joined with &&, so a failing step gives a result other than 0. The author is
  // set on the command line because the machine running the test may have no git identity, and the
  // commit would then fail.
  ASSERT_EQ(std::system((git + "init -q -b main && " + git + "add README.md && " + git +
                         "-c user.name=R -c user.email=r@example.invalid commit -q -m start")
                            .c_str()),
            0);
  const json repository =
      desk("create_repository",
           {{"projectId", project_},
            {"input", {{"name", "viewer"}, {"repositoryPath", source.string()}, {"defaultBranch", "main"}}}});
  // The path in the answer is the checkout the app manages, not the source path that was sent.
  // Everything placed below goes into this checkout.
  const fs::path checkout = repository.value("repositoryPath", "");
  ASSERT_TRUE(fs::is_regular_file(checkout / "README.md")) << repository.dump();
  // A single byte E9 is "é" in Latin-1 but an unfinished character in UTF-8, so the file cannot be
  // shown as text.
  std::ofstream(checkout / "latin1.txt") << "caf\xe9";
  fs::create_symlink("/etc/hosts", checkout / "hosts-link");
  // Opening a pipe for reading blocks until someone writes to it, and nobody does here. The route
  // has to recognise the file type beforehand, or the request would hang.
  ASSERT_EQ(::mkfifo((checkout / "pipe").c_str(), 0600), 0);
  std::ofstream(checkout / "big.txt") << std::string(8 * 1024 * 1024 + 1, 'a');

  const auto read = [&](const std::string& path) {
    std::string encoded;
    for (const char c : path) {
      // The cast is needed because isalnum is undefined for negative values, which plain char can
      // hold. Other characters become a percent sign and two hex digits: a space is 0x20, its
      // upper half 2 and its lower half 0, so it is sent as %20.
      const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_';
      const char* hex = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(c);
      encoded += plain ? std::string(1, c) : std::string{'%', hex[byte >> 4], hex[byte & 15]};
    }
    return send("GET", "/api/v1/task-file-content?path=" + encoded);
  };
  const auto inside = read((checkout / "README.md").string());
  EXPECT_EQ(inside.status, 200u) << inside.body;
  EXPECT_EQ(inside.body, "# Remote\n");
  EXPECT_EQ(inside.headers.at("content-type"), "text/plain; charset=utf-8");
  // The client's own path is no root: only the managed checkout is.
  for (const std::string& path : {(source / "README.md").string(), std::string("/etc/hosts"), std::string("README.md"),
                                  (checkout / ".." / ".." / ".." / ".." / ".." / "tessellar.db").string(),
                                  (checkout / "hosts-link").string(), (checkout / ".git" / "config").string()}) {
    // All of these get the same answer as a file that does not exist, so the client cannot tell
    // from it whether the file is there. They cover the source repository, an absolute path
    // elsewhere, a relative path, a climb out of the checkout with "..", a link that leads
    // outside, and git's own files inside the checkout.
    const auto refused = read(path);
    EXPECT_EQ(refused.status, 404u) << path << ": " << refused.body;
    // A path below the storage root is named relative to it: a paired client learns nothing of the desktop's folders.
    std::string shown = path;
    const std::string below_root = app_->root().lexically_normal().string() + "/";
    // Searches again from the same position, because erasing moves the rest of the text up to it.
    // With a root /r, the path /r/a/../b is shown as a/../b: the dots are kept as sent, and only
    // the root is taken away. Paths outside the root are shown whole, as the client wrote them.
    for (auto at = shown.find(below_root); at != std::string::npos; at = shown.find(below_root, at))
      shown.erase(at, below_root.size());
    EXPECT_EQ(tessellar::json::parse_tree_or_discarded(refused.body),
              json({{"error", "File does not exist: " + shown}}))
        << path;
  }
  for (const std::string name : {"latin1.txt", "pipe", "big.txt"}) {
    const auto unreadable = read((checkout / name).string());
    // These lie inside the checkout, so the place is allowed and the content is the problem: 400
    // with a reason, unlike the 404 above. They are the file with the lone Latin-1 byte, the pipe,
    // and the one a byte longer than 8 MiB.
    EXPECT_EQ(unreadable.status, 400u) << name << ": " << unreadable.body.substr(0, 200);
    EXPECT_EQ(tessellar::json::parse_tree(unreadable.body).value("error", "").rfind("Unable to read file: ", 0), 0u)
        << unreadable.body;
  }
  EXPECT_EQ(read((checkout / "README.md").string()).body,
            desk("get_task_file_content", {{"path", (checkout / "README.md").string()}}));
  // The source folder lies outside the storage root, so the test removes it itself. Errors go into
  // a variable that is not read, since a leftover folder should not fail a test that has passed.
  std::error_code ignored;
  fs::remove_all(source, ignored);
}

// ---- one lane from a paired device, worked by the real Pi --------------------------------------------------------

class RemoteTaskRoadTest : public tessellar::testing::road::MainRoadFixture {
 protected:
  // Remote access on, one device paired: its port and token.
  void pair_device() {
    // Port 0 lets the system pick a free port, so the real one has to be read from the answer's
    // base URL: the digits after its last colon, 49152 for one ending in :49152. The last colon is
    // used because the scheme has one as well.
    const json status =
        ok("update_remote_access_settings",
           {{"input", {{"enabled", true}, {"useTailscale", false}, {"bindHost", "127.0.0.1"}, {"port", 0}}}});
    const std::string base = status["settings"].value("baseUrl", "");
    ASSERT_NE(base.rfind(':'), std::string::npos) << status.dump();
    port_ = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    const std::string code = ok("create_remote_pairing_code", {{"input", nullptr}})["code"];
    // token_ is still empty at this point, so phone() sends no Authorization header and the
    // pairing code is what admits the request. Once the token is stored below, later calls carry
    // it.
    const auto paired = phone("POST", "/api/v1/pair/complete", json{{"code", code}, {"label", "Road phone"}}.dump());
    ASSERT_EQ(paired.status, 200u) << paired.body;
    const json answer = tessellar::json::parse_tree(paired.body);
    token_ = answer.value("token", "");
    device_id_ = answer["device"].value("id", "");
  }
  // The road fixture's counterpart of send(): it answers the raw reply without checking it, so
  // each caller must look at the status itself.
  HttpReply phone(const std::string& method, const std::string& target, const std::string& body = "") const {
    std::map<std::string, std::string> headers{{"Host", "127.0.0.1:" + std::to_string(port_)}};
    if (!token_.empty()) headers.emplace("Authorization", "Bearer " + token_);
    if (!body.empty()) headers.emplace("Content-Type", "application/json");
    return http_request(port_, method, target, headers, body);
  }

  std::uint16_t port_ = 0;
  std::string token_, device_id_;
};

TEST_F(RemoteTaskRoadTest, ALaneDispatchedFromAPhoneIsWorkedByPiAndApprovedFromThePhone) {
  // An ASSERT inside pair_device returns from that function alone. The wrapper ends the test as
  // well, which would otherwise go on with port 0 and no token.
  ASSERT_NO_FATAL_FAILURE(pair_device());
  const RoadProject project = make_project("Remote road", "RR");
  const json agent =
      ok("create_agent", {{"input",
                           {{"name", "Remote Builder"},
                            {"provider", "fake"},
                            {"model", "fake-1"},
                            {"directPermissions", {"tasks.read", "tasks.comment", "tasks.transition"}}}}});
  // The lane belongs to the agent, named by its slug, and asks for the user's approval on success.
  // That stops the finished work at awaiting_user_approval, the state the test waits for, and
  // leaves the last step to the phone. Since success ends the flow, the approval then completes
  // the task.
  const json workflow = ok("create_workflow", {{"input",
                                                {{"name", "Remote road flow"},
                                                 {"lanes",
                                                  {{{"id", "lane-remote-road-" + remote_tasks_suffix()},
                                                    {"key", "build"},
                                                    {"name", "Build"},
                                                    {"order", 1},
                                                    {"assignedEntityType", "agent"},
                                                    {"assignedEntityId", agent.value("slug", "")},
                                                    {"useSeparateWorktree", true},
                                                    {"requireUserApprovalOnSuccess", true},
                                                    {"successTransitionType", "end"},
                                                    {"failureTransitionType", "end"}}}}}}});
  ASSERT_EQ(workflow["lanes"].size(), 1u) << workflow.dump();
  const std::string task =
      make_task(project, "Remote-road-mark built from the phone", workflow["id"], workflow["lanes"][0]["id"]);
  ASSERT_FALSE(task.empty());
  // Prepared before the dispatch, with the mark that also stands in the task's title, so the work
  // is in place when the worker starts.
  script_lane_work("Remote-road-mark", task);

  // A lane whose agent cannot start (Pi does not know its model) is refused to the phone with the reason.
  const json ghost = ok("create_agent", {{"input",
                                          {{"name", "Remote Ghost"},
                                           {"provider", "fake"},
                                           {"model", "fake-gone"},
                                           {"directPermissions", {"tasks.read", "tasks.transition"}}}}});
  const json ghost_flow = ok("create_workflow", {{"input",
                                                  {{"name", "Remote ghost flow"},
                                                   {"lanes",
                                                    {{{"id", "lane-remote-ghost-" + remote_tasks_suffix()},
                                                      {"key", "build"},
                                                      {"name", "Build"},
                                                      {"order", 1},
                                                      {"assignedEntityType", "agent"},
                                                      {"assignedEntityId", ghost.value("slug", "")},
                                                      {"successTransitionType", "end"},
                                                      {"failureTransitionType", "end"}}}}}}});
  ASSERT_EQ(ghost_flow["lanes"].size(), 1u) << ghost_flow.dump();
  const std::string ghost_task =
      make_task(project, "Remote-ghost-mark never starts", ghost_flow["id"], ghost_flow["lanes"][0]["id"]);
  const auto refused = phone("POST", "/api/v1/tasks/" + ghost_task + "/dispatch");
  EXPECT_NE(refused.status, 200u) << refused.body.substr(0, 300);
  EXPECT_NE(refused.body.find("Model not found: fake/fake-gone"), std::string::npos) << refused.body.substr(0, 300);
  // The refusal must come before the dispatch is recorded. An event here would tell of a worker
  // that never ran.
  EXPECT_TRUE(remote_tasks_events(root_, ghost_task, "task.dispatched").empty());

  const auto dispatched = phone("POST", "/api/v1/tasks/" + task + "/dispatch");
  ASSERT_EQ(dispatched.status, 200u) << dispatched.body;
  EXPECT_EQ(tessellar::json::parse_tree(dispatched.body)["activeLaneAssignment"]["workerType"], "agent");
  // The worker does its lane through the bridge; the phone sees the task wait for the user's approval.
  json seen;
  ASSERT_TRUE(wait_until(
      [&] {
        // `seen` lives outside the lambda so that the last answer can be printed if the wait
        // fails. The assignment may be null while the task changes state, and value() throws on
        // anything but an object, hence the check first; an unreadable answer just leads to
        // another try.
        seen = tessellar::json::parse_tree_or_discarded(phone("GET", "/api/v1/tasks/" + task).body);
        return seen.is_object() && seen["activeLaneAssignment"].is_object() &&
               seen["activeLaneAssignment"].value("status", "") == "awaiting_user_approval";
      },
      120s))
      << seen.dump().substr(0, 2000) << "\n"
      << tool_results();
  const json comments = tessellar::json::parse_tree(phone("GET", "/api/v1/tasks/" + task + "/comments").body);
  // Fatal, because the next line reads the first element, which an empty list does not have.
  ASSERT_FALSE(comments.empty());
  EXPECT_EQ(comments[0]["message"], "Road comment: on it");

  const auto approved = phone("POST", "/api/v1/tasks/" + task + "/approve");
  ASSERT_EQ(approved.status, 200u) << approved.body;
  EXPECT_EQ(tessellar::json::parse_tree(approved.body)["status"], "completed");
  // Asked again through the desktop, so that the completion is known to be stored and not merely
  // part of the route's answer.
  EXPECT_EQ(ok("get_task", {{"taskId", task}})["status"], "completed");

  // The events and audit lines name the phone, the device's own line follows the approval.
  const auto dispatch_events = remote_tasks_events(root_, task, "task.dispatched");
  ASSERT_EQ(dispatch_events.size(), 1u);
  // Dispatch and approval both carry the device's id as the user who acted. The worker's own steps
  // on the same task are not looked at here.
  EXPECT_EQ(dispatch_events[0]["actor"], json({{"actorType", "user"}, {"actorId", device_id_}}));
  const auto approvals = remote_tasks_events(root_, task, "task.review_approved");
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0]["actor"], json({{"actorType", "user"}, {"actorId", device_id_}}));
  // One pass over the log looks for two lines from different writers: the audit line with the
  // device's id, and the route's own line with the label "Road phone". The second must match in
  // full, while the first may go on after the id.
  bool audited = false, named = false;
  for (const auto& entry : ok("get_logs", json::object())) {
    const std::string message = entry.value("message", "");
    audited = audited || (entry["target"] == "auth.audit" &&
                          message.find("action=approve_task_review actor=user:" + device_id_) != std::string::npos);
    named = named || (entry["target"] == "remote.api.task.approve" && message == "Road phone approved task " + task);
  }
  EXPECT_TRUE(audited);
  EXPECT_TRUE(named);
}

}  // namespace remote_tasks_it
