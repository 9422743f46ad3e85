/*
 * Checks what create_task stores and refuses, along with the effects of deleting, updating and
 * nesting tasks that depend on creation. Most tests take a valid input from the fixture, spoil or
 * clear a few fields, and compare the result. The create helper serves the cases that must
 * succeed, while create_task is called directly where a refusal or its code is examined. Later
 * reads go back to the database, because a task returned earlier does not follow later changes.
 */
#include <gtest/gtest.h>

#include "task_fixture.hpp"

namespace tessellar::testing {
namespace {

using tasks::create_task;

TEST_F(TaskServiceTest, NumbersAreNeverReusedAfterTheHighestTaskIsDeleted) {
  auto first = create(input("one"));
  auto second = create(input("two"));
  EXPECT_EQ(first.number, "TSL-1");
  EXPECT_EQ(second.number, "TSL-2");
  // The deleted task held the highest number, so counting on from the remaining rows would hand
  // out TSL-2 again.
  ASSERT_TRUE(tasks::delete_task(db_, second.id));
  // A new task must not inherit the deleted task's number (and so its workspace).
  EXPECT_EQ(create(input("three")).number, "TSL-3");
  add_project("project-b", "OTH", "2000-01-01T00:00:00+00:00");
  // Numbering is separate for each project: this one starts at 1 although the first project has
  // already used three numbers.
  EXPECT_EQ(create(input("other"), "project-b").number, "OTH-1");
}

TEST_F(TaskServiceTest, IdsAreSimpleUuids) {
  auto task = create(input("one"));
  ASSERT_EQ(task.id.size(), std::string("task-").size() + 32);
  // The search starts at 5 to skip `task-`. The remaining 32 characters must be lower-case hex
  // digits, so a UUID written with hyphens would fail.
  EXPECT_EQ(task.id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
}

TEST_F(TaskServiceTest, ValidationCollectsEveryBrokenRuleInOrder) {
  // A title of spaces counts as missing, and `p1` is refused because priorities are matched with
  // their case. Both problems must appear in one message.
  auto in = input("  ");
  in.priority = "p1";
  auto made = create_task(db_, "project-a", in);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text,
            "title: Task title is required. priority: Task priority must be one of: P0, P1, P2, P3, P4.");
  EXPECT_EQ(made.error().code, core::FailureCode::invalid);

  in = input("x");
  // The messages follow the validator's order and not the order of these assignments: attempts,
  // assignee, workflow, lane. Removing the workflow while naming a lane yields two separate
  // complaints.
  in.workflow_id.reset();
  in.current_lane_id = "lane-x";
  in.assignee_type = "agent";
  in.whip_max_attempts = 0;
  made = create_task(db_, "project-a", in);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text,
            "whipMaxAttempts: Task whip max attempts must be at least 1. assigneeId: Agent/role tasks require an "
            "assignee id. workflowId: Workflow selection is required when creating a task. currentLaneId: A current "
            "lane requires a workflow selection.");

  in = input("x");
  // Here the workflow is still set, so the lane is checked against it and gets a different message
  // from the one above.
  in.current_lane_id = "lane-nowhere";
  in.status = "Ready";
  made = create_task(db_, "project-a", in);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text,
            "status: Task status must be one of: draft, ready, in_progress, blocked, in_review, completed, canceled. "
            "currentLaneId: Lane does not belong to the selected workflow.");
  EXPECT_EQ(made.error().code, core::FailureCode::invalid);

  // A refusal that names a missing record is a missing record, whatever else it refuses.
  in = input(" ");
  in.workflow_id = "wf-gone";
  made = create_task(db_, "project-a", in);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text, "title: Task title is required. workflowId: Workflow was not found.");
  // The text still lists the blank title first, but the code is not_found and not invalid. Callers
  // that branch on the code therefore see the missing workflow.
  EXPECT_EQ(made.error().code, core::FailureCode::not_found);
  EXPECT_FALSE(create_task(db_, "missing", input("x")));
  EXPECT_EQ(create_task(db_, "missing", input("x")).error().text, "Project missing was not found");
}

TEST_F(TaskServiceTest, TagsAreNormalisedAndChecked) {
  auto in = input("tags");
  // Tags are trimmed and lower-cased before duplicates are merged, and blank ones are dropped.
  // These four entries therefore leave two, returned in sorted order.
  in.tags = {"  Backend ", "backend", "API", " "};
  EXPECT_EQ(create(in).tags, (std::vector<std::string>{"api", "backend"}));

  // The message says `tags[0]` although `a/b` is given second; it comes first once the tags are
  // sorted.
  in.tags = {"ok", "a/b"};
  auto made = create_task(db_, "project-a", in);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text,
            "tags[0]: Task tags may only contain lowercase letters, digits, hyphens, and underscores.");
  // One character over the limit of 32.
  in.tags = {std::string(33, 'a')};
  EXPECT_EQ(create_task(db_, "project-a", in).error().text, "tags[0]: Task tags must be 32 characters or fewer.");
  in.tags.clear();
  // Makes 21 different tags, one over the limit. They must differ, because the limit applies to
  // unique entries.
  for (int i = 0; i < 21; ++i) in.tags.push_back("t" + std::to_string(i));
  EXPECT_EQ(create_task(db_, "project-a", in).error().text, "tags: Task tags must contain at most 20 unique entries.");
  // Full Unicode lower-casing: the upper-case form folds before the character check rejects it.
  EXPECT_EQ(tasks::normalize_task_tags({"ÄRGER"}), (std::vector<std::string>{"ärger"}));
}

TEST_F(TaskServiceTest, FirstLaneAndItsOwnerAreTakenFromTheWorkflow) {
  auto in = input("lane");
  // With no lane given, the task starts in the workflow's first lane. That lane's owner also
  // replaces the `user` assignee set on the next line.
  in.current_lane_id.reset();
  in.assignee_type = "user";
  auto task = create(in);
  EXPECT_EQ(task.current_lane_id, "lane-build");
  EXPECT_EQ(task.assignee_type, "agent");
  EXPECT_EQ(task.assignee_id, "agent-builder");
}

TEST_F(TaskServiceTest, RepositoriesAndDefaultProject) {
  exec(
      "INSERT INTO repositories (id, project_id, slug, name, created_at, updated_at) VALUES ('repo-a', 'project-a', "
      "'a', 'A', 'x', 'x'), ('repo-b', 'project-a', 'b', 'B', 'x', 'x'), ('repo-c', 'project-a', 'c', 'C', 'x', 'x')");
  auto in = input("repos");
  // The single id disagrees with the list on purpose. The list wins: repo-b is ignored, ` repo-a `
  // is trimmed, the ids come back sorted, and the first of them becomes the main repository.
  in.repository_id = "repo-b";
  in.repository_ids = {"repo-c", " repo-a "};
  auto task = create(in);
  EXPECT_EQ(task.repository_id, "repo-a");
  EXPECT_EQ(task.repository_ids, (std::vector<std::string>{"repo-a", "repo-c"}));

  exec("UPDATE projects SET default_repository_id = 'repo-b' WHERE id = 'project-a'");
  add_project("project-old", "OLD", "1999-01-01T00:00:00+00:00");
  // A project id of blanks counts as none given, so a project is chosen for the task. The input
  // names no repository, so that project's default, repo-b, is used.
  auto made = create_task(db_, std::string("   "), input("default"));
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(made->project_id, "project-a");
  EXPECT_EQ(made->repository_ids, (std::vector<std::string>{"repo-b"}));
}

TEST_F(TaskServiceTest, NoProjectAtAll) {
  exec("DELETE FROM projects");
  EXPECT_EQ(create_task(db_, std::nullopt, input("x")).error().text, "Create a project first before creating tasks.");
}

TEST_F(TaskServiceTest, CompletedAtCreationSchedulesWorktreeCleanup) {
  auto task = create(input("done", "completed"));
  auto stmt = db_.prepare(
      "SELECT completed_at, (julianday(worktree_cleanup_due_at) - julianday(completed_at)) * 86400 FROM tasks WHERE "
      "id = ?1");
  // value_or(false) turns a failed step into a test failure, just like a query that finds no row.
  ASSERT_TRUE(stmt && stmt->bind(1, task.id) && stmt->step().value_or(false));
  EXPECT_FALSE(stmt->is_null(0));
  // julianday counts in days, so multiplying by 86400 gives seconds, and the expected gap is
  // exactly one day. The tolerance absorbs floating-point rounding.
  EXPECT_NEAR(std::stod(stmt->column_text(1)), 86400.0, 0.01);
  // Reopening clears the schedule.
  ASSERT_TRUE(tasks::update_task(db_, task.id, input("done", "ready")));
  auto cleared =
      db_.prepare("SELECT completed_at IS NULL AND worktree_cleanup_due_at IS NULL FROM tasks WHERE id = ?1");
  ASSERT_TRUE(cleared && cleared->bind(1, task.id) && cleared->step().value_or(false));
  EXPECT_EQ(cleared->column_int64(0), 1);
}

TEST_F(TaskServiceTest, SubtasksBlockTheirParentAndHierarchyRules) {
  auto parent = create(input("parent"));
  auto child = tasks::create_subtask(db_, parent.id, input("child"));
  ASSERT_TRUE(child) << child.error().text;
  auto reread = reload(parent.id);
  EXPECT_EQ(reread.status, records::TaskStatus::blocked);
  // The flag records that the block was set automatically, not by hand.
  EXPECT_EQ(auto_flag(parent.id), 1);
  EXPECT_EQ(reread.children.size(), 1u);
  EXPECT_EQ(reload(child->id).lineage.size(), 1u);

  auto grandchild = tasks::create_subtask(db_, child->id, input("grandchild", "draft"));
  ASSERT_TRUE(grandchild);
  // The lineage runs from the topmost ancestor down to the direct parent and leaves out the task
  // itself, so the grandchild has two entries and the child one.
  auto lineage = grandchild->lineage;
  ASSERT_EQ(lineage.size(), 2u);
  EXPECT_EQ(lineage[0].id, parent.id);
  EXPECT_EQ(lineage[1].id, child->id);

  auto in = input("parent");
  // The grandchild already sits two levels below this task, so the check has to climb the whole
  // chain and not just compare direct parents.
  in.parent_task_id = grandchild->id;
  auto cycle = tasks::update_task(db_, parent.id, in);
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().text, "parentTaskId: Parent would create a hierarchy cycle.");
  in.parent_task_id = parent.id;
  EXPECT_EQ(tasks::update_task(db_, parent.id, in).error().text, "parentTaskId: A task cannot be its own parent.");
  // The parent's project is looked up before anything else, so a missing parent surfaces as a
  // failed query and not as a validation message.
  EXPECT_EQ(tasks::create_subtask(db_, "task-missing", input("x")).error().text,
            "Unable to resolve parent task project: Query returned no rows");
}

}  // namespace
}  // namespace tessellar::testing
