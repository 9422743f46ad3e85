// Lane dispatch: the table of outcomes (idle agent, busy agent, role with and without an instance, a transition's
// role lane, reuse versus stale), its refusals, the one-unit write that a failure leaves nothing of, and two
// dispatches at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "fixtures/statement_log.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_dispatch.hpp"
#include "lanes/lane_stale.hpp"
#include "lanes/lane_transitions.hpp"
#include "lanes/lane_wiring.hpp"
#include "lanes_fixture.hpp"
#include "tasks/task_repositories.hpp"

namespace tessellar::lanes {
namespace {
namespace fs = std::filesystem;

class LaneDispatchTest : public testing::LanesDatabaseTest {
 protected:
  void SetUp() override {
    LanesDatabaseTest::SetUp();
    sessions_ = root_ / "sessions";
    fs::create_directories(sessions_);
    state_ = std::make_unique<core::AppState>(nullptr, root_ / "logs");
    // The role runtime calls back into the lanes, as it does in the application.
    wire_lane_runtime(*state_);
    app_ = std::make_unique<core::AppHandle>(*state_, nullptr);
  }
  core::Outcome<LaneDispatch> dispatch(const std::string& task_id) {
    return dispatch_task_lane_in_transaction(db_, root_ / "runtime", sessions_, task_id, *app_);
  }
  fs::path sessions_;  // under the storage root, set in SetUp
  std::unique_ptr<core::AppState> state_;
  std::unique_ptr<core::AppHandle> app_;
};

TEST_F(LaneDispatchTest, IdleAgentGetsAnActiveAssignmentWithALaneRun) {
  const auto task = make_task("Idle agent");
  auto made = dispatch(task.id);
  ASSERT_TRUE(made) << made.error().text;
  const auto& a = made->assignment;
  EXPECT_TRUE(made->created);
  EXPECT_TRUE(a.id.starts_with("task-assignment-"));
  EXPECT_EQ(a.status, records::LaneAssignmentStatus::active);
  EXPECT_EQ(a.worker_type, "agent");
  EXPECT_EQ(a.worker_id, "agent-1");
  ASSERT_TRUE(a.session_id);
  EXPECT_NE(a.prompt->find("Assigned worker: agent Builder (builder)"), std::string::npos);
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM task_lane_runs WHERE completed_at IS NULL AND session_id = '" + *a.session_id + "'"),
      "1");
  EXPECT_EQ(scalar("SELECT status FROM agent_queue_entries"), "dispatched");
  EXPECT_EQ(scalar("SELECT status || ' ' || main_session_id FROM agent_runtime_states WHERE agent_id = 'agent-1'"),
            "running " + *a.session_id);
  // The task names its owner by slug, the assignment its worker by id.
  const auto after = reload(task.id);
  EXPECT_EQ(after.status, records::TaskStatus::in_progress);
  EXPECT_EQ(after.assignee_type, "agent");
  EXPECT_EQ(after.assignee_id, "builder");
}

TEST_F(LaneDispatchTest, BusyAgentGetsAQueuedAssignment) {
  const auto first = make_task("First");
  ASSERT_TRUE(dispatch(first.id));
  const auto second = make_task("Second");
  auto made = dispatch(second.id);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(made->assignment.status, records::LaneAssignmentStatus::queued);
  EXPECT_FALSE(made->assignment.session_id);
  EXPECT_FALSE(made->assignment.runtime_cwd);
  EXPECT_EQ(scalar("SELECT status FROM agent_queue_entries WHERE source_task_id = '" + second.id + "'"), "queued");
  EXPECT_EQ(reload(second.id).status, records::TaskStatus::in_progress);
}

// Between two turns of its lane the agent looks idle, its entry settled; its one session still holds the lane, so a
// second task's lane waits queued.
TEST_F(LaneDispatchTest, AnIdleAgentWhoseSessionHoldsAnotherLaneGetsAQueuedAssignment) {
  const auto first = make_task("First");
  auto held = dispatch(first.id);
  ASSERT_TRUE(held) << held.error().text;
  exec("UPDATE agent_runtime_states SET status = 'idle', current_queue_entry_id = NULL");
  const auto second = make_task("Second");
  auto made = dispatch(second.id);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(made->assignment.status, records::LaneAssignmentStatus::queued);
  EXPECT_FALSE(made->assignment.session_id);
  EXPECT_EQ(scalar("SELECT status FROM agent_runtime_states WHERE agent_id = 'agent-1'"), "idle");
}

TEST_F(LaneDispatchTest, RoleLaneWithAndWithoutAnInstance) {
  exec(
      "INSERT INTO role_instances (id, role_id, display_name, status, session_id, worktree_path, created_at, "
      "updated_at) VALUES ('inst-1', 'role-1', 'Reviewer 1', 'running', 's-role', '" +
      (root_ / "inst").string() + "', 'x', 'x')");
  const auto waiting = make_task("Waits", "lane-role");
  auto queued = dispatch(waiting.id);
  ASSERT_TRUE(queued) << queued.error().text;
  EXPECT_EQ(queued->assignment.status, records::LaneAssignmentStatus::queued);
  EXPECT_TRUE(queued->assignment.role_queue_entry_id);
  EXPECT_FALSE(queued->assignment.role_instance_id);

  // Spare capacity: the role runtime provisions an instance for each waiting entry, the older first.
  exec("UPDATE roles SET capacity = 3 WHERE id = 'role-1'");
  const auto taken = make_task("Taken", "lane-role");
  testing::StatementLog log(db_.handle());
  auto active = dispatch(taken.id);
  ASSERT_TRUE(active) << active.error().text;
  // The task's bounded context is built once: the role's queue, run in between, leaves the task as it was.
  EXPECT_EQ(log.count_holding("FROM tasks t WHERE t.parent_task_id = ?1 ORDER BY t.archived ASC, t.sequence_number "
                              "DESC, t.created_at DESC LIMIT ?2"),
            1u);
  const auto& a = active->assignment;
  EXPECT_EQ(a.status, records::LaneAssignmentStatus::active);
  ASSERT_TRUE(a.role_instance_id);
  EXPECT_NE(*a.role_instance_id, "inst-1");
  EXPECT_EQ(
      scalar("SELECT session_id || ' ' || worktree_path FROM role_instances WHERE id = '" + *a.role_instance_id + "'"),
      a.session_id.value_or("-") + " " + a.runtime_cwd.value_or("-"));
  EXPECT_NE(a.prompt->find("Runtime cwd: " + a.runtime_cwd.value_or("-")), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_lane_runs WHERE session_id = '" + a.session_id.value_or("-") + "'"), "1");
  EXPECT_EQ(reload(taken.id).assignee_id, "reviewer");
}

// A transition's follow-on dispatch runs the role's queue as any dispatch does: the role starts with the move.
TEST_F(LaneDispatchTest, AFollowOnDispatchGivesARoleLaneItsInstance) {
  const auto task = make_task("After a transition", "lane-role");
  auto made = dispatch_task_lane_from_stores(db_, root_ / "runtime", sessions_, task.id, *app_);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(made->assignment.status, records::LaneAssignmentStatus::active);
  EXPECT_TRUE(made->assignment.role_instance_id);
  EXPECT_TRUE(made->assignment.session_id);
}

TEST_F(LaneDispatchTest, AHealthyAssignmentIsReusedAndAStaleOneReplaced) {
  const auto task = make_task("Reuse");
  auto first = dispatch(task.id);
  ASSERT_TRUE(first) << first.error().text;
  auto again = dispatch(task.id);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->assignment.id, first->assignment.id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_queue_entries"), "1");

  // The session's transcript is gone: the assignment no longer stands.
  exec("UPDATE sessions SET session_path = '/nowhere/gone.jsonl'");
  auto replaced = dispatch(task.id);
  ASSERT_TRUE(replaced) << replaced.error().text;
  EXPECT_TRUE(replaced->created);
  EXPECT_NE(replaced->assignment.id, first->assignment.id);
  EXPECT_EQ(scalar("SELECT status || ' ' || pending_outcome || ' ' || completion_notes FROM task_lane_assignments "
                   "WHERE id = '" +
                   first->assignment.id + "'"),
            "canceled runtime_cleanup assignment session " + *first->assignment.session_id + " is missing");
}

TEST_F(LaneDispatchTest, RefusalsAndAFailureLeaveNothingWritten) {
  const auto review = make_task("User lane", "lane-review");
  EXPECT_EQ(dispatch(review.id).error().text, "Task " + review.id +
                                                  " is currently in user-owned lane Review and cannot be dispatched to "
                                                  "runtime");
  const auto blocked = make_task("Blocked");
  exec("UPDATE tasks SET status = 'blocked' WHERE id = '" + blocked.id + "'");
  EXPECT_EQ(dispatch(blocked.id).error().text,
            "Task " + blocked.id + " is blocked and cannot be dispatched until it becomes runnable");

  // The role's instance cannot be given a working directory: its queue entry is rolled back with the rest.
  const auto workspaces = tasks::project_shared_task_workspaces_root(db_, "project-a");
  ASSERT_TRUE(workspaces);
  fs::create_directories(fs::path(*workspaces).parent_path());
  std::ofstream(*workspaces) << "not a folder";
  const auto role = make_task("No workspace", "lane-role");
  EXPECT_TRUE(dispatch(role.id).error().text.starts_with("Unable to create role runtime cwd "));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM role_queue_entries"), "0");
  EXPECT_EQ(reload(role.id).status, records::TaskStatus::ready);
  fs::remove(*workspaces);

  exec("UPDATE workflow_lanes SET assigned_entity_id = 'nobody' WHERE id = 'lane-build'");
  const auto orphan = make_task("Orphan");
  EXPECT_EQ(dispatch(orphan.id).error().text, "Agent nobody was not found");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runtime_states"), "0");
}

// A role without the permission its lane's completion tools need is refused as forbidden before anything is written;
// the lane an automatic dispatch then holds for the user has no worker runtime, which the stale test leaves alone.
TEST_F(LaneDispatchTest, AnUnpermittedWorkerIsRefusedAndItsHeldLaneIsNotStale) {
  exec("UPDATE roles SET direct_permissions = '[]'");
  const auto task = make_task("Unpermitted", "lane-role");
  auto refused = dispatch(task.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, core::FailureCode::forbidden);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM role_queue_entries"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_lane_assignments"), "0");

  auto held = hold_lane_for_user(db_, task.id, refused.error().text);
  ASSERT_TRUE(held) << held.error().text;
  EXPECT_EQ(held->status, records::LaneAssignmentStatus::awaiting_user_intervention);
  EXPECT_EQ(held->worker_id, "role-1");
  EXPECT_EQ(held->completion_summary, refused.error().text);
  const auto after = reload(task.id);
  EXPECT_EQ(after.status, records::TaskStatus::in_review);
  EXPECT_EQ(after.assignee_type, "user");
  auto stale = stale_assignment_reason_with_options(db_, *held, false);
  ASSERT_TRUE(stale) << stale.error().text;
  EXPECT_FALSE(*stale) << **stale;
}

TEST_F(LaneDispatchTest, TwoDispatchesAtOnceMakeOneAssignment) {
  const auto task = make_task("Race");
  std::vector<std::string> ids(2), errors(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto own = core::open_connection_at(root_ / "tessellar.db");
      if (!own) {
        errors[i] = own.error().text;
        return;
      }
      auto made = dispatch_task_lane_in_transaction(*own, root_ / "runtime", sessions_, task.id, *app_);
      if (made)
        ids[i] = made->assignment.id;
      else
        errors[i] = made.error().text;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_lane_assignments"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_queue_entries"), "1");
}

}  // namespace
}  // namespace tessellar::lanes
