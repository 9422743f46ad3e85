// The task lane controls of the real binary through its desktop door, with the real packaged Pi against the fake
// model provider: a task's agent lane dispatched (its prompt reaches the model), paused, resumed, completed into
// the user's approval, sent back as needing work, completed again and approved, which starts a second task that
// waited on it; that one is stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.hpp"
#include "desktop_door.hpp"
#include "fake_model_pi.hpp"
#include "fake_model_server.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/wait.hpp"
#include "json/tree_text.hpp"
#include "pi_extension_switches.hpp"
#include "scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class TaskLanesDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("tessellar-lanes-door-it-" + std::to_string(random()));
    fs::create_directories(root_ / "home");
    env_.set("HOME", (root_ / "home").string());
    env_.set("SHELL", "/bin/false");
    env_.set("TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", TESSELLAR_PI_RUNTIME_DIR);
    env_.unset("TESSELLAR_PI_EXECUTABLE");
    write(root_ / "ext/tool.js", "export default function () {}\n");
    env_.set("TESSELLAR_EXTENSION_PATH", (root_ / "ext/tool.js").string());
    tessellar::testing::write_fake_model_agent(root_, server_);
    tessellar::testing::switch_off_pi_extensions(root_);
    ASSERT_TRUE(door_.start(root_)) << door_.failure;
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
  json invoke(const std::string& command, const json& args) { return door_.invoke(command, args); }
  json ok(const std::string& command, const json& args) { return door_.ok(command, args); }
  // A workflow whose one lane is the agent's and needs the user's approval.
  void seed_agent_lane() {
    auto db = tessellar::core::open_connection_at(root_ / "tessellar.db");
    ASSERT_TRUE(db) << db.error().text;
    for (const char* sql :
         {"INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES ('wf-door', 'wf-door', 'Door flow', "
          "'x', 'x')",
          "INSERT INTO agents (id, slug, name, scope, direct_permissions, created_at, updated_at) VALUES "
          "('agent-door', 'door-builder', 'Door Builder', 'global', '[\"tasks.transition\"]', 'x', 'x')",
          "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, "
          "assigned_entity_id, success_transition_type, failure_transition_type, require_user_approval_on_success, "
          "created_at, updated_at) VALUES ('lane-door', 'wf-door', 'build', 'Build', 1, 'agent', 'door-builder', "
          "'end', 'end', 1, 'x', 'x')"}) {
      auto done = db->execute(sql);
      ASSERT_TRUE(done) << done.error().text;
    }
  }
  std::string make_task(const std::string& project, const std::string& title) {
    // Draft, so that the dispatcher leaves it to the door.
    const json created = ok("create_task", {{"projectId", project},
                                            {"input",
                                             {{"title", title},
                                              {"type", "task"},
                                              {"status", "draft"},
                                              {"priority", "P2"},
                                              {"assigneeType", "unassigned"},
                                              {"workflowId", "wf-door"},
                                              {"currentLaneId", "lane-door"}}}});
    return created.value("id", "");
  }
  void make_ready(const std::string& task) {
    auto db = tessellar::core::open_connection_at(root_ / "tessellar.db");
    ASSERT_TRUE(db) << db.error().text;
    auto done = db->execute("UPDATE tasks SET status = 'ready' WHERE id = '" + task + "'");
    ASSERT_TRUE(done) << done.error().text;
  }
  // The newest payload of a task's domain event of this topic, null when there is none.
  json last_event_payload(const std::string& task, const std::string& topic) {
    auto db = tessellar::core::open_connection_at(root_ / "tessellar.db");
    if (!db) return nullptr;
    auto stmt = db->prepare(
        "SELECT payload_json FROM domain_events WHERE entity_id = ?1 AND topic = ?2 ORDER BY sequence DESC LIMIT 1");
    if (!stmt || !stmt->bind(1, task) || !stmt->bind(2, topic)) return nullptr;
    auto more = stmt->step();
    if (!more || !*more) return nullptr;
    return tessellar::json::parse_tree_or_discarded(stmt->column_text(0));
  }
  // One text from the database, "-" for no row.
  std::string text_of(const std::string& sql) {
    auto db = tessellar::core::open_connection_at(root_ / "tessellar.db");
    if (!db) return db.error().text;
    auto stmt = db->prepare(sql);
    if (!stmt) return stmt.error().text;
    auto more = stmt->step();
    if (!more || !*more) return "-";
    return stmt->column_text(0);
  }
  bool model_saw(const std::string& text) {
    return tessellar::testing::wait_until(
        [&] {
          for (const auto& body : server_.requests())
            if (body.find(text) != std::string::npos) return true;
          return false;
        },
        30s);
  }
  std::string status_of(const json& task) {
    return task["activeLaneAssignment"].is_null() ? "none" : task["activeLaneAssignment"]["status"].get<std::string>();
  }

  fs::path root_;
  tessellar::testing::ScopedEnv env_;
  tessellar::testing::FakeModelServer server_;
  tessellar::testing::DesktopDoor door_;
};

TEST_F(TaskLanesDoorTest, AnAgentLaneIsDispatchedPausedResumedCompletedSentBackApprovedAndAnotherStopped) {
  seed_agent_lane();
  const json projects = ok("list_projects", json::object());
  ASSERT_FALSE(projects.empty());
  const std::string project = projects[0]["id"];
  const std::string task = make_task(project, "Door lane");
  ASSERT_FALSE(task.empty());
  make_ready(task);

  const json dispatched = ok("dispatch_task_lane", {{"taskId", task}});
  EXPECT_EQ(status_of(dispatched), "active") << dispatched.dump().substr(0, 600);
  EXPECT_EQ(dispatched["followOnWarnings"], json::array());
  EXPECT_TRUE(model_saw("You are an agent working inside Tessellar on task"));

  const json paused = ok("pause_task_lane", {{"taskId", task}, {"notes", "hold on"}});
  EXPECT_EQ(status_of(paused), "paused_by_user");
  EXPECT_EQ(paused["status"], "in_review");
  EXPECT_EQ(invoke("pause_task_lane", {{"taskId", task}})["error"],
            "Task " + task + " is not active or queued and cannot be paused");

  const json resumed = ok("resume_task_lane", {{"taskId", task}});
  EXPECT_EQ(status_of(resumed), "active");
  EXPECT_TRUE(model_saw("The user has requested more work be done on this lane."));
  // The pause ended the worker's Pi; the resume went into the idle new one as a prompt, not as a queued follow-up.
  std::vector<std::string> starts;
  bool promoted = false;
  for (const auto& entry : ok("get_logs", json::object())) {
    const std::string message = entry.value("message", "");
    if (entry.value("target", "") == "sessions.run.start" && message.find(" task-delivery-") != std::string::npos)
      starts.push_back(message);
    promoted = promoted || entry.value("target", "") == "sessions.run.promoted";
  }
  ASSERT_EQ(starts.size(), 1u) << json(starts).dump();
  EXPECT_NE(starts[0].find("starting prompt delivery task-delivery-"), std::string::npos) << starts[0];
  EXPECT_FALSE(promoted);

  // A failure or an intervention without its flag (left out or null) is refused by the completion, which logs it,
  // and changes nothing; a task that is not there is refused first.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> unflagged = {
      {"complete_lane_as_failure", "actuallyFailed", "task.transition.failure.failed",
       "actuallyFailed is required for complete_lane_as_failure"},
      {"request_user_intervention", "actuallyBlocked", "task.transition.needs_user.failed",
       "actuallyBlocked is required for request_user_intervention"}};
  for (const auto& [command, flag, target, refusal] : unflagged) {
    json args = {{"taskId", task}, {"summary", "Not really"}};
    EXPECT_EQ(invoke(command, args)["error"], refusal);
    args[flag] = nullptr;
    EXPECT_EQ(invoke(command, args)["error"], refusal);
    EXPECT_EQ(invoke(command, {{"taskId", "task-nope"}, {"summary", "Not really"}})["error"],
              "Task task-nope was not found");
    int logged = 0;
    for (const auto& entry : ok("get_logs", json::object()))
      logged +=
          entry.value("target", "") == target && entry.value("message", "") == "Task " + task + " failed: " + refusal;
    EXPECT_EQ(logged, 2) << command;
  }
  EXPECT_EQ(status_of(ok("get_task", {{"taskId", task}})), "active");

  // A failure report that is no failure keeps the lane with its worker; then the success closes it. Both log lines
  // name the task.
  const json kept =
      ok("complete_lane_as_failure", {{"taskId", task}, {"summary", "Half a door"}, {"actuallyFailed", false}});
  EXPECT_EQ(status_of(kept), "active") << kept.dump().substr(0, 600);
  const json completed =
      ok("complete_lane_as_success", {{"taskId", task}, {"summary", "Built the door"}, {"notes", "first pass"}});
  EXPECT_EQ(status_of(completed), "awaiting_user_approval") << completed.dump().substr(0, 600);
  std::vector<std::string> transitions;
  for (const auto& entry : ok("get_logs", json::object())) {
    const std::string target = entry.value("target", "");
    if (target == "task.transition" || target == "task.transition.continue_working")
      transitions.push_back(entry.value("message", ""));
  }
  std::sort(transitions.begin(), transitions.end());
  EXPECT_EQ(transitions,
            (std::vector<std::string>{
                "Completed task lane " + task + " with outcome success",
                "Kept task lane " + task + " in progress after failure requested continue-working guidance"}));
  EXPECT_EQ(invoke("complete_lane_as_success", {{"taskId", task}, {"summary", std::string(501, 'x')}})["ok"], false);

  const json rework = ok("mark_task_needs_work", {{"taskId", task}, {"notes", "  one more hinge"}});
  EXPECT_EQ(status_of(rework), "active");
  EXPECT_EQ(rework["status"], "in_progress");
  // Reactivated on its lane: the event names that lane as the target and carries the notes as they came.
  const json needs_work = last_event_payload(task, "task.review_needs_work");
  ASSERT_TRUE(needs_work.is_object()) << rework.dump().substr(0, 400);
  EXPECT_EQ(needs_work["notes"], "  one more hinge");
  EXPECT_EQ(needs_work["targetLaneId"], needs_work["laneId"]);
  EXPECT_EQ(needs_work["targetLaneId"], rework["currentLaneId"]);

  const json again = ok("complete_lane_as_success", {{"taskId", task}, {"summary", "Added the hinge"}});
  EXPECT_EQ(status_of(again), "awaiting_user_approval");
  // A second task waits on this one: the approval starts it, and both of the approval's task changes name the same
  // rows, so a window that reads again on either misses none.
  const std::string second = make_task(project, "Door stop");
  ok("add_task_dependency", {{"blockerTaskId", task}, {"blockedTaskId", second}});
  make_ready(second);
  tessellar::testing::WebSocketClient events(door_.port(), "/events?window=main",
                                             {{"X-Tessellar-Secret", door_.secret()}});
  ASSERT_TRUE(events.is_open()) << events.error();
  const json approved = ok("approve_lane_completion", {{"taskId", task}});
  EXPECT_EQ(approved["status"], "completed");
  EXPECT_EQ(status_of(approved), "none");
  // The dispatcher's tick may take the dependent up between the approval's commit and the approval's own follow-up
  // (on a busy machine the approval comes about when the program's first tick does): it is then the tick's dispatch.
  std::map<std::string, json> changes;
  const auto seen_all = [&] {
    return changes.contains("task.review.approved") &&
           (changes.contains("task.transition.auto_dispatch") || changes.contains("task.runtime.auto_dispatch"));
  };
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !seen_all() && std::chrono::steady_clock::now() < until;) {
    json frame;
    try {
      frame = tessellar::json::parse_tree_or_discarded(events.read(1s));
    } catch (const std::exception&) {
      continue;
    }
    if (!frame.is_object() || frame.value("event", "") != "tessellar:task-change") continue;
    const std::string reason = frame["detail"].value("reason", "");
    const json& ids = frame["detail"]["taskIds"];
    // The tick's own change names the task it started.
    if (reason == "task.runtime.auto_dispatch" && ids != json::array({second})) continue;
    if (reason == "task.transition.auto_dispatch" || reason == "task.review.approved" ||
        reason == "task.runtime.auto_dispatch")
      changes[reason] = ids;
  }
  ASSERT_TRUE(seen_all()) << json(changes).dump();
  EXPECT_EQ(changes["task.review.approved"], json({task, second}));
  if (changes.contains("task.transition.auto_dispatch"))
    EXPECT_EQ(changes["task.transition.auto_dispatch"], changes["task.review.approved"]);

  // The rework's run can still be answering after the approval: the lane then waits in the agent's queue, and the
  // agent takes it up as soon as that run ends.
  const std::string first_status = status_of(ok("get_task", {{"taskId", second}}));
  EXPECT_TRUE(first_status == "active" || first_status == "queued") << first_status;
  ASSERT_TRUE(tessellar::testing::wait_until(
      [&] {
        return status_of(ok("get_task", {{"taskId", second}})) == "active";
      },
      60s));
  // Each manual whip counts: the counts after it are stored and carried by its event.
  ok("manual_task_whip", {{"taskId", second}});
  const json whipped = ok("manual_task_whip", {{"taskId", second}});
  EXPECT_EQ(whipped["activeLaneAssignment"]["whipCount"], 2);
  std::vector<json> whips;
  for (const auto& event : whipped["domainEvents"]) {
    if (event["topic"] == "task.whip.sent") whips.push_back(event["payload"]);
  }
  ASSERT_EQ(whips.size(), 2u);
  std::vector<std::int64_t> counts;
  for (const auto& whip : whips) counts.push_back(whip["whipCount"]);
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2}));
  for (const auto& whip : whips) EXPECT_GE(whip["unansweredWhipCount"].get<std::int64_t>(), 1);
  const json stopped = ok("stop_task_activity", {{"taskId", second}, {"notes", "not now"}});
  EXPECT_EQ(stopped["status"], "ready");
  EXPECT_EQ(status_of(stopped), "none");
  EXPECT_EQ(invoke("manual_task_whip", {{"taskId", second}})["error"],
            "Task " + second + " does not have an active lane assignment to whip");
  EXPECT_EQ(ok("run_dispatcher_tick", json::object()), json(nullptr));
}

// The user moves a paused lane's task to another lane: the paused work is closed in the old lane with the note, its
// agent is let go, and the agent takes the next task's lane at once.
TEST_F(TaskLanesDoorTest, ARelaneOfAPausedLaneClosesItAndLetsItsAgentGo) {
  seed_agent_lane();
  {
    auto db = tessellar::core::open_connection_at(root_ / "tessellar.db");
    ASSERT_TRUE(db) << db.error().text;
    auto done = db->execute(
        "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, "
        "assigned_entity_id, success_transition_type, failure_transition_type, require_user_approval_on_success, "
        "created_at, updated_at) VALUES ('lane-check', 'wf-door', 'check', 'Check', 2, 'user', NULL, 'end', 'end', 0, "
        "'x', 'x')");
    ASSERT_TRUE(done) << done.error().text;
  }
  const std::string project = ok("list_projects", json::object())[0]["id"];
  const std::string task = make_task(project, "Paused move");
  make_ready(task);
  EXPECT_EQ(status_of(ok("dispatch_task_lane", {{"taskId", task}})), "active");
  EXPECT_TRUE(model_saw("You are an agent working inside Tessellar on task"));
  EXPECT_EQ(status_of(ok("pause_task_lane", {{"taskId", task}})), "paused_by_user");

  const json moved = ok("reassign_task_to_lane", {{"taskId", task}, {"laneId", "lane-check"}, {"notes", "mine now"}});
  EXPECT_EQ(moved["currentLaneId"], "lane-check");
  EXPECT_EQ(moved["status"], "in_review");
  EXPECT_EQ(status_of(moved), "none");
  EXPECT_EQ(moved["followOnWarnings"], json::array());
  EXPECT_EQ(text_of("SELECT group_concat(status || ' ' || lane_id || ' ' || IFNULL(completion_notes, '-')) FROM "
                    "task_lane_assignments WHERE task_id = '" +
                    task + "'"),
            "canceled lane-door mine now");
  EXPECT_EQ(text_of("SELECT group_concat(result || ' ' || IFNULL(notes, '-')) FROM task_lane_runs WHERE task_id = '" +
                    task + "'"),
            "canceled mine now");
  EXPECT_EQ(text_of("SELECT status || ' ' || IFNULL(current_queue_entry_id, '-') FROM agent_runtime_states WHERE "
                    "agent_id = 'agent-door'"),
            "idle -");
  EXPECT_EQ(text_of("SELECT COUNT(*) FROM agent_queue_entries WHERE source_task_id = '" + task +
                    "' AND status = 'paused_by_user'"),
            "0");

  // Held by the paused work, the agent would leave the next lane queued for good.
  const std::string next = make_task(project, "Next door");
  make_ready(next);
  ok("dispatch_task_lane", {{"taskId", next}});
  EXPECT_TRUE(tessellar::testing::wait_until(
      [&] {
        return status_of(ok("get_task", {{"taskId", next}})) == "active";
      },
      30s));
  ok("stop_task_activity", {{"taskId", next}});
}

}  // namespace
