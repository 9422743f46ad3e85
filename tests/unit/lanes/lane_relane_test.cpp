// Moving a task to another lane (who may, what happens to the worker's claim, the note) and a role's reset
// returning its lanes to the queue.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/app_state.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_controls.hpp"
#include "lanes/lane_dispatch.hpp"
#include "lanes/lane_relane.hpp"
#include "lanes/lane_role_queue.hpp"
#include "lanes/lane_wiring.hpp"
#include "lanes_fixture.hpp"

namespace tessellar::lanes {
namespace {
namespace fs = std::filesystem;

class LaneRelaneTest : public testing::LanesDatabaseTest {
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
  records::TaskLaneAssignment dispatched(const records::TaskDetail& task) {
    auto made = dispatch_task_lane_in_transaction(db_, root_ / "runtime", sessions_, task.id, *app_);
    EXPECT_TRUE(made) << (made ? "" : made.error().text);
    return made ? made->assignment : records::TaskLaneAssignment{};
  }
  core::Outcome<Relaned> relane(const std::string& task_id, const std::string& lane,
                                std::optional<records::AuthorizationContext> actor,
                                std::optional<std::string> note = std::nullopt) {
    return reassign_task_to_lane_with_app(db_, root_ / "runtime", sessions_, *app_,
                                          RelaneRequest{task_id, lane, std::move(note), std::move(actor)});
  }
  fs::path sessions_;  // under the storage root, set in SetUp
  std::unique_ptr<core::AppState> state_;
  std::unique_ptr<core::AppHandle> app_;
};

TEST_F(LaneRelaneTest, WhoMayMoveATaskAndWhatItsWorkerKeeps) {
  const records::AuthorizationContext owner{"agent", "agent-1"};
  const auto task = make_task("Move me");
  const auto a = dispatched(task);
  EXPECT_EQ(relane(task.id, "lane-build", owner).error().text,
            "Task " + task.id +
                " is already in lane lane-build. Use the lane's normal completion or rework actions "
                "instead.");
  EXPECT_EQ(relane(task.id, "lane-nope", owner).error().text,
            "Workflow lane lane-nope does not exist for task " + task.id);
  EXPECT_EQ(relane(task.id, "lane-review", records::AuthorizationContext{"role", "role-1"}).error().text,
            "Unsupported actor type for task re-lane action: role");
  EXPECT_EQ(relane(task.id, "lane-review", records::AuthorizationContext{"agent", "agent-2"}).error().text,
            "This agent does not own the active task lane assignment");
  EXPECT_EQ(relane(task.id, "lane-review", std::nullopt).error().text,
            "No actor was given for the task lane assignment");

  auto moved = relane(task.id, "lane-role", owner, std::string("  try the role  "));
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(moved->task.current_lane_id, "lane-role");
  EXPECT_EQ(moved->task.assignee_id, "reviewer");
  EXPECT_EQ(moved->task.status, records::TaskStatus::ready);
  ASSERT_TRUE(moved->before);
  EXPECT_EQ(moved->before->id, a.id);
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = '" + a.id + "'"), "failed");
  EXPECT_EQ(scalar("SELECT result || '|' || notes FROM task_lane_runs"), "failure|try the role");
  EXPECT_EQ(scalar("SELECT author || '|' || origin_type || '|' || message FROM task_comments"),
            "Tessellar|system|Re-lane note for move to Role work:\n\ntry the role");
}

TEST_F(LaneRelaneTest, APausedLaneMovesOnlyForTheUserAndPausedOrQueuedWorkIsCanceled) {
  const auto task = make_task("Paused");
  dispatched(task);
  ASSERT_TRUE(pause_task_lane(db_, task.id, std::nullopt));
  EXPECT_EQ(relane(task.id, "lane-role", records::AuthorizationContext{"agent", "agent-1"}).error().text,
            "Only the user can re-lane task " + task.id + " while it has no active worker-owned assignment");
  ASSERT_TRUE(relane(task.id, "lane-role", records::AuthorizationContext::desktop_user(), std::string("elsewhere")));
  // The paused work is closed in the old lane and lets its agent go.
  EXPECT_EQ(scalar("SELECT status || ' ' || lane_id || ' ' || completion_notes FROM task_lane_assignments WHERE "
                   "worker_type = 'agent'"),
            "canceled lane-build elsewhere");
  EXPECT_EQ(scalar("SELECT status || ' ' || IFNULL(current_queue_entry_id, '-') FROM agent_runtime_states"), "idle -");
  EXPECT_EQ(scalar("SELECT group_concat(status) FROM agent_queue_entries"), "canceled");

  const auto queued_task = make_task("Queued", "lane-build");
  exec("UPDATE agent_runtime_states SET status = 'running', current_queue_entry_id = 'other-work'");
  const auto queued = dispatched(queued_task);
  ASSERT_EQ(queued.status, records::LaneAssignmentStatus::queued);
  ASSERT_TRUE(relane(queued_task.id, "lane-review", records::AuthorizationContext::desktop_user()));
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = '" + queued.id + "'"), "canceled");
  // The agent is busy with other work and keeps it.
  EXPECT_EQ(scalar("SELECT status || ' ' || current_queue_entry_id FROM agent_runtime_states"), "running other-work");

  // A role's paused work gives up its queue entry, its instance and its lane run.
  const auto role_task = make_task("Paused role work", "lane-role");
  const auto role_work = dispatched(role_task);
  ASSERT_TRUE(role_work.role_instance_id && role_work.session_id);
  ASSERT_TRUE(pause_task_lane(db_, role_task.id, std::nullopt));
  ASSERT_TRUE(relane(role_task.id, "lane-review", records::AuthorizationContext::desktop_user()));
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = '" + role_work.id + "'"), "canceled");
  EXPECT_EQ(scalar("SELECT status FROM role_queue_entries WHERE source_task_id = '" + role_task.id + "'"), "canceled");
  EXPECT_EQ(scalar("SELECT status || ' ' || IFNULL(session_id, '-') FROM role_instances WHERE id = '" +
                   *role_work.role_instance_id + "'"),
            "canceled -");
  EXPECT_EQ(scalar("SELECT group_concat(result) FROM task_lane_runs WHERE task_id = '" + role_task.id + "'"),
            "canceled");
}

TEST_F(LaneRelaneTest, ARoleResetReturnsItsLanesToTheQueue) {
  const auto task = make_task("Role work", "lane-role");
  const auto a = dispatched(task);
  ASSERT_EQ(a.status, records::LaneAssignmentStatus::active);
  ASSERT_TRUE(a.role_instance_id && a.runtime_cwd);
  const std::string instance = *a.role_instance_id;
  EXPECT_TRUE(reset_role_assignments_to_queue(db_, "role-2", std::nullopt)->empty());
  auto reset = reset_role_assignments_to_queue(db_, "role-1", std::string("  "));
  ASSERT_TRUE(reset) << reset.error().text;
  ASSERT_EQ(reset->size(), 1u);
  EXPECT_EQ(scalar("SELECT status || ' ' || IFNULL(session_id, '-') || ' ' || IFNULL(role_instance_id, '-') FROM "
                   "task_lane_assignments"),
            "queued - -");
  EXPECT_EQ(scalar("SELECT status || ' ' || IFNULL(assigned_instance_id, '-') FROM role_queue_entries"), "queued -");
  EXPECT_EQ(scalar("SELECT status || ' ' || IFNULL(last_error, '-') FROM role_instances"), "canceled -");
  EXPECT_EQ(scalar("SELECT result || ' ' || IFNULL(notes, '-') FROM task_lane_runs"), "canceled -");
  const auto after = reload(task.id);
  EXPECT_EQ(after.status, records::TaskStatus::ready);
  EXPECT_EQ(after.assignee_id, "reviewer");

  // An instance takes the entry again: the next activation makes the assignment active on its session.
  exec("UPDATE role_instances SET status = 'running', session_id = 's-role-2'");
  exec("UPDATE role_queue_entries SET status = 'assigned', assigned_instance_id = '" + instance + "'");
  auto activated = activate_queued_role_assignments(db_);
  ASSERT_TRUE(activated) << activated.error().text;
  ASSERT_EQ(activated->size(), 1u);
  EXPECT_EQ(activated->front().status, records::LaneAssignmentStatus::active);
  EXPECT_EQ(activated->front().session_id, "s-role-2");
  EXPECT_EQ(activated->front().runtime_cwd, a.runtime_cwd);
}

}  // namespace
}  // namespace tessellar::lanes
