/*
 * Seeds one project, one workflow and its lanes by SQL, and wraps the task service so that a test
 * can create or reload a task in one call. SetUp runs the base's setup first, since the inserts
 * and the helpers all work on the database it provides. A failed create or reload is recorded as a
 * test failure and gives back an empty detail, so the test runs on.
 */
#pragma once
// A project with a two-lane workflow (lane-build owned by an agent, then lane-review owned by the user) on a fresh
// database.
#include <string>

#include "records/tasks.hpp"
#include "tasks/tasks.hpp"
#include "unit/core/storage_root_fixture.hpp"

namespace tessellar::testing {

class TaskServiceTest : public StorageRootDatabaseTest {
 protected:
  void SetUp() override {
    StorageRootDatabaseTest::SetUp();
    add_project("project-a", "TSL", "2026-01-01T00:00:00+00:00");
    exec("INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES ('wf', 'wf', 'Flow', 'x', 'x')");
    // lane_order, not the order of these rows, puts lane-build before lane-review. No transition
    // leads to lane-extra.
    exec(
        "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, "
        "assigned_entity_id, success_transition_type, success_target_lane_id, created_at, updated_at) VALUES "
        "('lane-review', 'wf', 'review', 'Review', 2, 'user', NULL, 'end', NULL, 'x', 'x'), "
        "('lane-build', 'wf', 'build', 'Build', 1, 'agent', 'agent-builder', 'lane', 'lane-review', 'x', 'x'), "
        "('lane-extra', 'wf', 'extra', 'Extra', 3, 'user', NULL, 'end', NULL, 'x', 'x')");
  }

  // The id doubles as slug and name. Values are pasted into the SQL, so they must hold no single
  // quote.
  void add_project(const std::string& id, const std::string& prefix, const std::string& updated_at) {
    exec("INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('" + id + "', '" + id +
         "', '" + id + "', '" + prefix + "', 'x', '" + updated_at + "')");
  }

  // Tasks start in the user's lane; a test about the agent's lane must set current_lane_id itself.
  static records::TaskUpsertInput input(const std::string& title, const std::string& status = "ready") {
    records::TaskUpsertInput in;
    in.title = title;
    in.type = "task";
    in.status = status;
    in.priority = "P2";
    in.assignee_type = "unassigned";
    in.workflow_id = "wf";
    in.current_lane_id = "lane-review";
    return in;
  }

  records::TaskDetail create(const records::TaskUpsertInput& in, const std::string& project = "project-a") {
    auto made = tasks::create_task(db_, project, in);
    EXPECT_TRUE(made) << (made ? "" : made.error().text);
    return made ? *made : records::TaskDetail{};
  }

  records::TaskDetail reload(const std::string& id) {
    auto task = tasks::get_task(db_, id);
    EXPECT_TRUE(task) << (task ? "" : task.error().text);
    return task ? *task : records::TaskDetail{};
  }

  // Returns -1 when the statement cannot be prepared.
  std::int64_t auto_flag(const std::string& id) {
    auto stmt = db_.prepare("SELECT auto_blocked_by_dependencies FROM tasks WHERE id = ?1");
    EXPECT_TRUE(stmt && stmt->bind(1, id) && stmt->step().value_or(false));
    return stmt ? stmt->column_int64(0) : -1;
  }
};

}  // namespace tessellar::testing
