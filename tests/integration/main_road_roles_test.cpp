// The main road on the seeded Development workflow, whose lanes are owned by roles: dispatching the Plan lane
// provisions a single-use Architect instance with a Pi session of its own in the task's shared workspace; the
// scripted model works the lane through the bridge and Pi's own tools, and completing the lane releases the
// instance and moves the task on to Implement. A release by hand whose freed capacity cannot be used answers so.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "main_road_fixture.hpp"

namespace {

// The fixture's namespace brings fs, njson and the time literals.
using namespace tessellar::testing::road;

class MainRoadRolesTest : public MainRoadFixture {};

TEST_F(MainRoadRolesTest, ARoleInstanceIsProvisionedWorksThePlanLaneAndIsReleased) {
  const RoadProject project = make_project("Road roles", "RR");
  const std::string plan_lane = "lane-development-plan";
  const std::string implement_lane = "lane-development-implement";
  const std::string task = make_task(project, "Road-roles-one plan the road", "workflow-development", plan_lane);
  ASSERT_FALSE(task.empty());
  // Only the Plan lane's prompt holds its entry instruction, so the next lanes' instances are not driven.
  script_lane_work("leave an implementation-ready plan", task, "repos/app/ROAD.md");

  ok("dispatch_task_lane", {{"taskId", task}});

  // A fresh Architect instance took the role's queue entry and works in the task's workspace.
  const njson assignment = wait_for_assignment(task);
  ASSERT_TRUE(assignment["role_instance_id"].is_string()) << assignment.dump();
  EXPECT_EQ(assignment["lane_id"], plan_lane);
  EXPECT_EQ(assignment["worker_type"], "role");
  EXPECT_EQ(assignment["worker_id"], "role-architect");
  const std::string instance_id = assignment["role_instance_id"];
  const std::string session_id = assignment["session_id"];
  const fs::path workspace = assignment["runtime_cwd"].get<std::string>();
  const auto provisioned = rows("SELECT * FROM role_instances WHERE id = '" + instance_id + "'");
  ASSERT_EQ(provisioned.size(), 1u);
  EXPECT_EQ(provisioned[0]["role_id"], "role-architect");
  EXPECT_EQ(provisioned[0]["worktree_path"], workspace.string());
  EXPECT_EQ(provisioned[0]["session_id"], session_id);
  EXPECT_TRUE(fs::is_regular_file(workspace / "repos/app/.git")) << workspace;
  const njson task_repositories = ok("list_task_repositories", {{"taskId", task}});
  ASSERT_EQ(task_repositories.size(), 1u) << task_repositories.dump();
  EXPECT_EQ(task_repositories[0].value("taskWorktreePath", ""), (workspace / "repos/app").string());
  const auto transcript_row = rows("SELECT transcript_path FROM sessions WHERE id = '" + session_id + "'");
  ASSERT_EQ(transcript_row.size(), 1u);
  const std::string transcript_path = transcript_row[0]["transcript_path"];
  EXPECT_TRUE(wait_until([&] { return !road_processes_with_argument(transcript_path).empty(); }, 30s))
      << "no Pi process for " << transcript_path;

  // The lane is done and the task stands in Implement.
  njson seen;
  ASSERT_TRUE(wait_until(
      [&] {
        seen = ok("get_task", {{"taskId", task}});
        return seen.value("currentLaneId", "") == implement_lane;
      },
      120s))
      << seen.dump().substr(0, 3000) << "\n"
      << tool_results();

  // What the model did: a comment and a file in the task's worktree of the repository.
  const njson comments = ok("list_task_comments", {{"taskId", task}});
  bool commented = false;
  for (const auto& c : comments) commented = commented || c.value("message", "") == "Road comment: on it";
  EXPECT_TRUE(commented) << comments.dump() << "\n" << tool_results();
  EXPECT_EQ(road_read(workspace / "repos/app/ROAD.md"), "paved by the road\n");
  EXPECT_FALSE(fs::exists(repo_ / "ROAD.md"));

  // The lane run and the assignment are closed as a success; the instance is released with its queue entry.
  const auto runs = rows("SELECT * FROM task_lane_runs WHERE task_id = '" + task + "' AND lane_id = '" + plan_lane +
                         "'");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["session_id"], session_id);
  EXPECT_EQ(runs[0]["result"], "success");
  EXPECT_EQ(runs[0]["summary"], "Road summary: paved");
  const auto closed = rows("SELECT status FROM task_lane_assignments WHERE id = '" +
                           assignment["id"].get<std::string>() + "'");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["status"], "completed");
  const auto released = rows("SELECT * FROM role_instances WHERE id = '" + instance_id + "'");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]["status"], "completed") << released[0].dump();
  EXPECT_TRUE(released[0]["session_id"].is_null()) << released[0].dump();
  EXPECT_TRUE(released[0]["current_queue_entry_id"].is_null()) << released[0].dump();
  const auto entries = rows("SELECT status FROM role_queue_entries WHERE role_id = 'role-architect' AND "
                            "source_task_id = '" + task + "'");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["status"], "completed");
  const std::vector<std::string> topics = wait_for_task_topic(task, "task.transition_success");
  EXPECT_NE(std::find(topics.begin(), topics.end(), "task.transition_success"), topics.end()) << njson(topics).dump();

  // The Architect's session was closed with the release: its Pi is gone.
  EXPECT_TRUE(wait_until([&] { return road_processes_with_argument(transcript_path).empty(); }, 60s));
}

// The operator releases a role instance by hand and the queue it freed capacity for cannot be dispatched (the
// database refuses new instances): the release stands, and its answer is that failure, not a success.
TEST_F(MainRoadRolesTest, AReleaseWhoseFreedCapacityCannotBeDispatchedAnswersTheFailure) {
  const njson role = ok("create_role", {{"input",
                                         {{"name", "Road Reviewer"},
                                          {"provider", "fake"},
                                          {"model", "fake-1"},
                                          {"capacity", 1},
                                          {"directPermissions", {"tasks.read"}}}}});
  const std::string role_id = role.value("id", "");
  const auto work = [&](const std::string& title) {
    return ok("enqueue_role_work", {{"input",
                                     {{"roleId", role_id},
                                      {"sourceType", "manual"},
                                      {"title", title},
                                      {"summary", title},
                                      {"entryPrompt", "Road-release-mark " + title}}}})
        .value("id", "");
  };
  const std::string first = work("first");
  ok("dispatch_role_queue", {{"roleId", role_id}});
  const auto instances = rows("SELECT id FROM role_instances WHERE role_id = '" + role_id + "'");
  ASSERT_EQ(instances.size(), 1u);
  const std::string instance = instances[0]["id"];
  const std::string second = work("second");
  EXPECT_EQ(rows("SELECT status FROM role_queue_entries WHERE id = '" + second + "'")[0]["status"], "queued");
  {
    auto db = tessellar::core::sqlite::Connection::open((root_ / "tessellar.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db) << db.error().text;
    (void)db->set_busy_timeout(5000);
    const auto made = db->execute(
        "CREATE TRIGGER refuse_role_instances BEFORE INSERT ON role_instances BEGIN SELECT RAISE(ABORT, 'road: no more "
        "instances'); END");
    ASSERT_TRUE(made) << made.error().text;
  }

  const njson released = door_.invoke("release_role_instance",
                                      {{"instanceId", instance}, {"outcome", "success"}, {"errorMessage", nullptr}});
  ASSERT_EQ(released["ok"], false) << released.dump().substr(0, 2000);
  EXPECT_NE(released["error"].get<std::string>().find("road: no more instances"), std::string::npos) << released.dump();
  // The release itself is stored; the second entry still waits.
  const auto after = rows("SELECT status, current_queue_entry_id FROM role_instances WHERE id = '" + instance + "'");
  EXPECT_EQ(after[0]["status"], "completed");
  EXPECT_TRUE(after[0]["current_queue_entry_id"].is_null());
  EXPECT_EQ(rows("SELECT status FROM role_queue_entries WHERE id = '" + first + "'")[0]["status"], "completed");
  EXPECT_EQ(rows("SELECT status FROM role_queue_entries WHERE id = '" + second + "'")[0]["status"], "queued");
}

}  // namespace
