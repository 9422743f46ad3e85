// The main road on the seeded Development workflow, whose lanes are owned by roles: dispatching the Plan lane
// provisions a single-use Architect instance with a Pi session of its own in the task's shared workspace; the
// scripted model works the lane through the bridge and Pi's own tools, and completing the lane releases the
// instance and moves the task on to Implement, whose role starts with the move. A re-lane into a role's lane and a
// recovered stale one start their role at once as well; a task with an open blocker moved into a lane stays blocked;
// on a root whose Pi is not set up, nothing starts until it is. A release by hand whose freed capacity cannot be used
// answers so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "json/tree_text.hpp"
#include "main_road_fixture.hpp"

namespace {

// The fixture's namespace brings fs, njson and the time literals.
using namespace tessellar::testing::road;

class MainRoadRolesTest : public MainRoadFixture {
 protected:
  // Whether a Pi runs on the assignment's session: one started with the session's transcript.
  bool pi_runs_for(const njson& assignment) {
    const auto found =
        rows("SELECT transcript_path FROM sessions WHERE id = '" + assignment["session_id"].get<std::string>() + "'");
    return !found.empty() && found[0]["transcript_path"].is_string() &&
           !road_processes_with_argument(found[0]["transcript_path"].get<std::string>()).empty();
  }
};

TEST_F(MainRoadRolesTest, ARoleInstanceIsProvisionedWorksThePlanLaneAndIsReleased) {
  const RoadProject project = make_project("Road roles", "RR");
  const std::string plan_lane = "lane-development-plan";
  const std::string implement_lane = "lane-development-implement";
  const std::string task = make_task(project, "Road-roles-one plan the road", "workflow-development", plan_lane);
  ASSERT_FALSE(task.empty());
  // A draft that waits on the task: the transition's change names it too.
  const std::string dependent = ok("create_task", {{"projectId", project.project_id},
                                                   {"input",
                                                    {{"title", "Road-roles-one waits"},
                                                     {"type", "task"},
                                                     {"status", "draft"},
                                                     {"priority", "P2"},
                                                     {"assigneeType", "unassigned"},
                                                     {"workflowId", "workflow-development"},
                                                     {"currentLaneId", plan_lane}}}})
                                    .value("id", "");
  ASSERT_FALSE(dependent.empty());
  ok("add_task_dependency", {{"blockerTaskId", task}, {"blockedTaskId", dependent}});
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
  ASSERT_TRUE(reaches_lane(task, implement_lane));

  // What the model did: a comment and a file in the task's worktree of the repository.
  const njson comments = ok("list_task_comments", {{"taskId", task}});
  bool commented = false;
  for (const auto& c : comments) commented = commented || c.value("message", "") == "Road comment: on it";
  EXPECT_TRUE(commented) << comments.dump() << "\n" << tool_results();
  EXPECT_EQ(road_read(workspace / "repos/app/ROAD.md"), "paved by the road\n");
  EXPECT_FALSE(fs::exists(repo_ / "ROAD.md"));

  // The lane run and the assignment are closed as a success; the instance is released with its queue entry.
  const auto runs =
      rows("SELECT * FROM task_lane_runs WHERE task_id = '" + task + "' AND lane_id = '" + plan_lane + "'");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["session_id"], session_id);
  EXPECT_EQ(runs[0]["result"], "success");
  EXPECT_EQ(runs[0]["summary"], "Road summary: paved");
  const auto closed =
      rows("SELECT status FROM task_lane_assignments WHERE id = '" + assignment["id"].get<std::string>() + "'");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["status"], "completed");
  const auto released = rows("SELECT * FROM role_instances WHERE id = '" + instance_id + "'");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]["status"], "completed") << released[0].dump();
  EXPECT_TRUE(released[0]["session_id"].is_null()) << released[0].dump();
  EXPECT_TRUE(released[0]["current_queue_entry_id"].is_null()) << released[0].dump();
  const auto entries = rows(
      "SELECT status FROM role_queue_entries WHERE role_id = 'role-architect' AND "
      "source_task_id = '" +
      task + "'");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["status"], "completed");
  const std::vector<std::string> topics = wait_for_task_topic(task, "task.transition_success");
  EXPECT_NE(std::find(topics.begin(), topics.end(), "task.transition_success"), topics.end()) << njson(topics).dump();
  // The transition's event names the lane the task stands in now; its change names the task once (though the next
  // lane was dispatched for it) and the task waiting on it.
  for (const auto& event : task_events(task)) {
    if (event["topic"] != "task.transition_success") continue;
    EXPECT_EQ(tessellar::json::parse_tree(event["payload_json"].get<std::string>())["laneId"], implement_lane)
        << event.dump();
  }
  njson transition_change;
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& frame : frames())
          if (frame.value("event", "") == "tessellar:task-change" &&
              frame["detail"].value("reason", "") == "task.transition.success")
            transition_change = frame["detail"];
        return !transition_change.is_null();
      },
      10s));
  EXPECT_EQ(transition_change["taskIds"], njson({task, dependent})) << transition_change.dump();

  // The Architect's session was closed with the release: its Pi is gone, and the session retired for the success.
  EXPECT_TRUE(wait_until([&] { return road_processes_with_argument(transcript_path).empty(); }, 60s));
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& entry : ok("get_logs", njson::object()))
          if (entry.value("target", "") == "sessions.retire" &&
              entry.value("message", "") == "Retiring session " + session_id + " (task.transition.success)")
            return true;
        return false;
      },
      30s));

  // The completion started the next lane's role with it, though the project's automatic dispatch is off: a Senior
  // Developer instance works Implement on a Pi of its own.
  std::vector<njson> next;
  ASSERT_TRUE(wait_until(
      [&] {
        next = rows("SELECT * FROM task_lane_assignments WHERE task_id = '" + task + "' AND lane_id = '" +
                    implement_lane + "'");
        return next.size() == 1 && next[0]["status"] == "active" && next[0]["session_id"].is_string();
      },
      60s))
      << njson(next).dump();
  EXPECT_EQ(next[0]["worker_id"], "role-senior-developer");
  EXPECT_TRUE(wait_until([&] { return pi_runs_for(next[0]); }, 30s)) << "no Pi process for the Implement lane";
}

// The task's change events heard by the window with this reason.
bool window_heard(const std::vector<njson>& frames, const std::string& task_id, const std::string& reason) {
  for (const auto& frame : frames) {
    if (frame.value("event", "") != "tessellar:task-change" || !frame.contains("detail")) continue;
    const njson& detail = frame["detail"];
    if (detail.value("reason", "") == reason && detail.dump().find(task_id) != std::string::npos) return true;
  }
  return false;
}

// Moves into a role's lane start the role with the move, though the project's automatic dispatch is off (as this
// road's project has it): a re-lane out of the user's Review, and a stale lane the dispatcher recovers. A task with an
// open blocker moved into a lane waits there blocked.
TEST_F(MainRoadRolesTest, ARoleLaneStartsWithTheMoveAndARecoveredOneIsDispatchedAgain) {
  const RoadProject project = make_project("Road role moves", "RM");
  const std::string review = "lane-development-review";
  const std::string verify = "lane-development-verify";
  const std::string task = make_task(project, "Road-moves-one verify the road", "workflow-development", review);
  const std::string waiting = make_task(project, "Road-moves-two waits for one", "workflow-development", review);
  ASSERT_FALSE(task.empty());
  ASSERT_FALSE(waiting.empty());

  // An open blocker holds the task blocked in the lane it is moved into, from the move's own answer on.
  ok("add_task_dependency", {{"blockerTaskId", task}, {"blockedTaskId", waiting}});
  const njson held = ok("reassign_task_to_lane", {{"taskId", waiting}, {"laneId", "lane-development-plan"}});
  EXPECT_EQ(held.value("status", ""), "blocked") << held.dump().substr(0, 2000);
  EXPECT_EQ(held.value("currentLaneId", ""), "lane-development-plan");
  EXPECT_EQ(ok("get_task", {{"taskId", waiting}}).value("status", ""), "blocked");

  // Out of the user's lane into QA's: the QA instance and its Pi start with the move, no dispatcher tick asked. The
  // move is answered before the worker starts: as soon as a move that only queues (QA has one instance, busy now).
  const auto timed_move = [&](const std::string& moved) {
    const auto asked = std::chrono::steady_clock::now();
    ok("reassign_task_to_lane", {{"taskId", moved}, {"laneId", verify}});
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  };
  const auto into_free_lane = timed_move(task);
  const njson first = wait_for_assignment(task);
  ASSERT_TRUE(first["role_instance_id"].is_string()) << first.dump();
  EXPECT_EQ(first["lane_id"], verify);
  EXPECT_EQ(first["worker_id"], "role-qa");
  EXPECT_EQ(first["status"], "active");
  EXPECT_TRUE(wait_until([&] { return model_saw("Verify the delivered work against the acceptance criteria"); }, 60s))
      << "the Verify lane's prompt never reached the model";
  EXPECT_TRUE(rows("SELECT id FROM task_lane_assignments WHERE task_id = '" + waiting + "'").empty());

  // The lane's assignment loses its session, as a crash can leave it, and is past the recovery's age guard (which
  // reads its making and start, not its last write): the dispatcher's recovery releases it and dispatches the lane
  // again at once.
  const std::string first_id = first["id"];
  const std::string long_ago = tessellar::core::format_iso(std::chrono::system_clock::now() - std::chrono::minutes(1));
  execute("UPDATE task_lane_assignments SET session_id = NULL, created_at = '" + long_ago + "', started_at = '" +
          long_ago + "', updated_at = '" + long_ago + "' WHERE id = '" + first_id + "'");
  std::vector<njson> again;
  const auto restarted = [&] {
    again = rows("SELECT * FROM task_lane_assignments WHERE task_id = '" + task + "' AND id <> '" + first_id + "'");
    return again.size() == 1 && again[0]["status"] == "active" && again[0]["session_id"].is_string();
  };
  ASSERT_TRUE(tick_until(restarted))
      << njson(rows("SELECT * FROM task_lane_assignments WHERE task_id = '" + task + "'")).dump();
  const auto released = rows("SELECT status, pending_outcome FROM task_lane_assignments WHERE id = '" + first_id + "'");
  EXPECT_EQ(released[0]["status"], "canceled");
  EXPECT_EQ(released[0]["pending_outcome"], "runtime_cleanup");
  EXPECT_EQ(again[0]["lane_id"], verify);
  EXPECT_NE(again[0]["role_instance_id"], first["role_instance_id"]);
  EXPECT_TRUE(wait_until([&] { return pi_runs_for(again[0]); }, 30s)) << "no Pi process for the restarted lane";
  EXPECT_TRUE(wait_until([&] { return window_heard(frames(), task, "task.runtime.assignment_restarted"); }, 10s))
      << njson(frames()).dump().substr(0, 4000);

  // A move while QA's one instance is busy queues.
  const std::string queued = make_task(project, "Road-moves-three waits for QA", "workflow-development", review);
  ASSERT_FALSE(queued.empty());
  const auto into_queue = timed_move(queued);
  const auto queued_lane = rows("SELECT status FROM task_lane_assignments WHERE task_id = '" + queued + "'");
  ASSERT_EQ(queued_lane.size(), 1u);
  EXPECT_EQ(queued_lane[0]["status"], "queued");
  std::cerr << "move into the free role lane " << into_free_lane.count() << " ms, into its queue " << into_queue.count()
            << " ms\n";
  EXPECT_LT(into_free_lane, std::max(4 * into_queue, std::chrono::milliseconds(400)));
}

// A fresh root whose Pi has no model yet: the banner says dispatch is blocked, and no automatic path hands work to a
// worker. The tasks wait ready in their lanes, the moved one saying why on itself, in the answer and in the log; saving
// Pi's models wakes the dispatcher, and they go.
class PiNotSetUpRoadTest : public MainRoadRolesTest {
 protected:
  PiNotSetUpRoadTest() { models_json_ = R"({"providers":{}})"; }
};

TEST_F(PiNotSetUpRoadTest, NoAutomaticPathStartsWorkUntilPiIsSetUpAndThenTheTasksGo) {
  const njson info = ok("get_app_info", njson::object());
  ASSERT_TRUE(info.value("dispatchBlocked", false)) << info.dump().substr(0, 2000);
  const RoadProject project = make_project("Road unset", "RU", AutoDispatch::on);
  const std::string plan = "lane-development-plan";
  const std::string moved =
      make_task(project, "Road-unset-one moved in", "workflow-development", "lane-development-review");
  const std::string created = make_task(project, "Road-unset-two made ready", "workflow-development", plan);
  ASSERT_FALSE(moved.empty());
  ASSERT_FALSE(created.empty());
  const auto assignments = [&] { return rows("SELECT * FROM task_lane_assignments"); };

  // A move into the role's lane starts nothing, and neither does a dispatcher tick over the ready tasks.
  const njson after_move = ok("reassign_task_to_lane", {{"taskId", moved}, {"laneId", plan}});
  EXPECT_EQ(after_move.value("status", ""), "ready") << after_move.dump().substr(0, 2000);
  EXPECT_TRUE(assignments().empty()) << njson(assignments()).dump();
  ASSERT_EQ(after_move["followOnWarnings"].size(), 1u) << after_move["followOnWarnings"].dump();
  const std::string reason = after_move["followOnWarnings"][0];
  EXPECT_TRUE(reason.starts_with("Pi has no model configured yet: No Pi models are configured yet.")) << reason;
  // Said once on the task, however often it is moved in.
  ok("reassign_task_to_lane", {{"taskId", moved}, {"laneId", "lane-development-review"}});
  ok("reassign_task_to_lane", {{"taskId", moved}, {"laneId", plan}});
  const njson comments = ok("get_task", {{"taskId", moved}})["comments"];
  ASSERT_EQ(comments.size(), 1u) << comments.dump();
  EXPECT_EQ(comments[0]["message"], "Waiting to start: " + reason);
  EXPECT_EQ(comments[0]["originType"], "system");
  const auto skipped = log_entries("task.transition.auto_dispatch.blocked");
  ASSERT_EQ(skipped.size(), 3u);  // the move out to the user's lane too
  EXPECT_EQ(skipped[0]["message"], "Skipped auto-dispatch after re-laning task " + moved + " because " + reason);
  ok("run_dispatcher_tick", njson::object());
  EXPECT_TRUE(assignments().empty()) << njson(assignments()).dump();
  for (const auto& id : {moved, created}) EXPECT_EQ(ok("get_task", {{"taskId", id}}).value("status", ""), "ready");

  // Pi gets its model: the save wakes the dispatcher, whose tick hands both tasks to the Architect, one now and one
  // queued behind it.
  ok("save_pi_models_json", {{"content", model_.models_json()}});
  bool woken = false;
  for (const auto& entry : log_entries("dispatcher.tick.requested"))
    woken |= entry.value("message", "").ends_with(" after pi.setup.models.saved");
  EXPECT_TRUE(woken) << "the save did not wake the dispatcher";
  std::vector<njson> found;
  const auto dispatched = [&] {
    found = rows("SELECT status FROM task_lane_assignments ORDER BY status");
    return found.size() == 2 && found[0]["status"] == "active" && found[1]["status"] == "queued";
  };
  ASSERT_TRUE(wait_until(dispatched, 30s)) << njson(assignments()).dump();
  EXPECT_TRUE(wait_until([&] { return model_saw("leave an implementation-ready plan"); }, 60s))
      << "the Plan lane's prompt never reached the model";
  for (const auto& id : {moved, created})
    EXPECT_EQ(ok("get_task", {{"taskId", id}}).value("status", ""), "in_progress");
}

// The note on a task that waited for Pi's set-up is the app's own, for the user: the lane started once Pi has its model
// completes at its worker's first call, with nothing unread in its way.
TEST_F(PiNotSetUpRoadTest, ALaneStartedAfterTheSetUpNoteCompletesAtItsFirstCall) {
  const RoadProject project = make_project("Road noted", "RN");
  const RoadFlow flow = make_agent_flow();
  const std::string task = make_task(project, "Road-noted-mark wait, then go", flow.workflow_id, flow.review_lane);
  ASSERT_FALSE(task.empty());
  ok("reassign_task_to_lane", {{"taskId", task}, {"laneId", flow.build_lane}});
  const njson comments = ok("get_task", {{"taskId", task}})["comments"];
  ASSERT_EQ(comments.size(), 1u) << comments.dump();
  EXPECT_TRUE(comments[0].value("message", "").starts_with("Waiting to start: Pi has no model configured yet"))
      << comments.dump();

  ok("save_pi_models_json", {{"content", model_.models_json()}});
  model_.script("Road-noted-mark",
                {{"complete_lane_as_success", njson{{"taskId", task}, {"summary", "Went at once"}}.dump(), ""},
                 {"", "{}", "Done at the first call."}});
  ok("dispatch_task_lane", {{"taskId", task}});
  EXPECT_TRUE(reaches_lane(task, flow.review_lane, 60s));
  // The first call was the one that completed: nothing was refused.
  EXPECT_EQ(tool_results().find("unread comment"), std::string::npos) << tool_results();
}

// Manual work the user queues for a role and dispatches starts the instance's Pi on what the user wrote; when its
// run ends the instance is free again and the entry done.
TEST_F(MainRoadRolesTest, ManualRoleWorkTheUserDispatchesStartsItsPi) {
  make_project("Road roles", "RM");
  model_.script("Road-mark-manual", {{"", "{}", "Surveyed."}});
  const njson entry = ok("enqueue_role_work", {{"input",
                                                {{"roleId", "role-architect"},
                                                 {"sourceType", "manual"},
                                                 {"title", "Road-mark-manual survey the road"},
                                                 {"summary", "Look around."},
                                                 {"entryPrompt", "Answer in one word."}}}});
  ASSERT_TRUE(entry.contains("id")) << entry.dump();
  const std::string entry_id = entry["id"];

  ok("dispatch_role_queue", {{"roleId", "role-architect"}});
  const auto instance =
      rows("SELECT id, status, session_id FROM role_instances WHERE current_queue_entry_id = '" + entry_id + "'");
  ASSERT_EQ(instance.size(), 1u) << njson(rows("SELECT * FROM role_instances")).dump();
  ASSERT_TRUE(instance[0]["session_id"].is_string()) << instance[0].dump();
  const std::string instance_id = instance[0]["id"];

  // The model gets the work as the instance's prompt, and the run's end settles the instance and the entry.
  // (The request's JSON writes each line break as \n.)
  ASSERT_TRUE(wait_until(
      [&] { return model_saw(R"(Road-mark-manual survey the road\n\nLook around.\n\nAnswer in one word.)"); }, 60s))
      << njson(rows("SELECT * FROM role_instances WHERE id = '" + instance_id + "'")).dump();
  EXPECT_TRUE(wait_until(
      [&] {
        const auto done = rows("SELECT status FROM role_queue_entries WHERE id = '" + entry_id + "'");
        return !done.empty() && done[0]["status"] == "completed";
      },
      60s))
      << njson(rows("SELECT * FROM role_queue_entries WHERE id = '" + entry_id + "'")).dump();
  const auto settled =
      rows("SELECT status, current_queue_entry_id FROM role_instances WHERE id = '" + instance_id + "'");
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0]["status"], "idle");
  EXPECT_TRUE(settled[0]["current_queue_entry_id"].is_null());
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
