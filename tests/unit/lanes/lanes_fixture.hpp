#pragma once
// A project (prefix TSL) whose workflow "wf" runs lane-build (agent "builder"), then lane-review (the user), with
// lane-role (role "reviewer") beside them; agent and role rows whose ids differ from their slugs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/app_state.hpp"
#include "lanes/lane_wiring.hpp"
#include "records/tasks.hpp"
#include "tasks/task_views.hpp"
#include "tasks/tasks.hpp"
#include "unit/core/storage_root_fixture.hpp"

namespace tessellar::testing {

class LanesDatabaseTest : public StorageRootDatabaseTest {
 protected:
  void SetUp() override {
    StorageRootDatabaseTest::SetUp();
    exec(
        "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('project-a', 'project-a', "
        "'Project A', 'TSL', 'x', 'x')");
    exec("INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES ('wf', 'wf', 'Flow', 'x', 'x')");
    exec(
        "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, "
        "assigned_entity_id, success_transition_type, success_target_lane_id, failure_transition_type, created_at, "
        "updated_at) VALUES "
        "('lane-build', 'wf', 'build', 'Build', 1, 'agent', 'builder', 'lane', 'lane-review', 'end', 'x', 'x'), "
        "('lane-review', 'wf', 'review', 'Review', 2, 'user', NULL, 'end', NULL, 'end', 'x', 'x'), "
        "('lane-role', 'wf', 'role', 'Role work', 3, 'role', 'reviewer', 'end', NULL, 'end', 'x', 'x')");
    // Both hold the permission their lanes' completion tools need: a dispatch refuses a worker without it.
    exec(
        "INSERT INTO agents (id, slug, name, system_prompt, scope, direct_permissions, created_at, updated_at) "
        "VALUES ('agent-1', 'builder', 'Builder', '  Build carefully.  ', 'global', '[\"tasks.transition\"]', 'x', "
        "'x')");
    exec(
        "INSERT INTO roles (id, slug, name, capacity, direct_permissions, created_at, updated_at) VALUES ('role-1', "
        "'reviewer', 'Reviewer', 1, '[\"tasks.transition\"]', 'x', 'x')");
  }

  records::TaskDetail make_task(const std::string& title, const std::string& lane = "lane-build",
                                const std::optional<std::string>& description = std::nullopt) {
    records::TaskUpsertInput in;
    in.title = title;
    in.type = "task";
    in.status = "ready";
    in.priority = "P2";
    in.assignee_type = "unassigned";
    in.workflow_id = "wf";
    in.current_lane_id = lane;
    in.description = description;
    auto made = tasks::create_task(db_, std::string("project-a"), in);
    EXPECT_TRUE(made) << (made ? "" : made.error().text);
    return made ? *made : records::TaskDetail{};
  }

  records::TaskDetail reload(const std::string& id) {
    auto task = tasks::get_task(db_, id);
    EXPECT_TRUE(task) << (task ? "" : task.error().text);
    return task ? *task : records::TaskDetail{};
  }

  // A state with the lane runtime wired, for the steps that take the application handle. What they hand to threads
  // of their own (the notification fan-out) may reach the state after the test, so it is never freed.
  const core::AppHandle& lanes_app() {
    if (!lanes_app_) {
      auto* state = new core::AppState(nullptr, root_ / "logs");
      lanes::wire_lane_runtime(*state);
      lanes_app_ = std::make_unique<core::AppHandle>(*state, nullptr);
    }
    return *lanes_app_;
  }

  std::string scalar(const std::string& sql) {
    auto statement = db_.prepare(sql);
    EXPECT_TRUE(statement) << sql;
    if (!statement) return {};
    auto row = statement->step();
    if (!row || !*row) return "(none)";
    if (statement->is_null(0)) return "(null)";
    return statement->column_text(0);
  }

  std::unique_ptr<core::AppHandle> lanes_app_;
};

}  // namespace tessellar::testing
