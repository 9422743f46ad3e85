/*
 * Checks how dependencies and subtasks move tasks in and out of the blocked status. In
 * add_task_dependency the first id is the blocker and the second the task it holds up. A stored
 * flag separates automatic blocks, which may be lifted again, from blocks set by hand, which stay.
 * The tests change edges, parents or statuses and then reload the affected task, since records
 * fetched earlier keep their old status. Bulk updates and deletion are covered too.
 */
#include <gtest/gtest.h>

#include "task_fixture.hpp"
#include "tasks/task_dependencies.hpp"

namespace tessellar::testing {
namespace {

using tasks::add_task_dependency;

TEST_F(TaskServiceTest, DependencyGuards) {
  auto a = create(input("a"));
  auto b = create(input("b"));
  auto c = create(input("c"));
  // These two edges form the chain a, b, c that the later refusals rely on.
  ASSERT_TRUE(add_task_dependency(db_, a.id, b.id));
  ASSERT_TRUE(add_task_dependency(db_, b.id, c.id));
  EXPECT_EQ(add_task_dependency(db_, a.id, a.id).error().text, "A task cannot depend on itself.");
  EXPECT_EQ(add_task_dependency(db_, a.id, b.id).error().text, "That dependency already exists.");
  EXPECT_EQ(add_task_dependency(db_, b.id, a.id).error().text, "That dependency would create a cycle.");
  // No direct edge joins a and c, so this is caught only by following the chain through b.
  EXPECT_EQ(add_task_dependency(db_, c.id, a.id).error().text, "That dependency would create a cycle.");
  // The message names the side that is missing, so the two lookups are checked separately.
  EXPECT_EQ(add_task_dependency(db_, "task-none", a.id).error().text, "Blocker task task-none was not found");
  EXPECT_EQ(add_task_dependency(db_, a.id, "task-none").error().text, "Blocked task task-none was not found");
  add_project("project-b", "OTH", "2000-01-01T00:00:00+00:00");
  auto other = create(input("other"), "project-b");
  EXPECT_EQ(add_task_dependency(db_, a.id, other.id).error().text,
            "Task dependencies must stay within a single project.");
  EXPECT_EQ(tasks::remove_task_dependency(db_, "task-dependency-x").error().text,
            "Task dependency task-dependency-x was not found");
}

TEST_F(TaskServiceTest, AutomaticBlockingAndUnblocking) {
  auto blocker = create(input("blocker"));
  auto working = create(input("working", "in_progress"));
  // Adding the edge changes the status in the same call: the returned record already shows
  // blocked, although the task was in progress.
  auto dep = add_task_dependency(db_, blocker.id, working.id);
  ASSERT_TRUE(dep) << dep.error().text;
  EXPECT_EQ(dep->blocked.status, records::TaskStatus::blocked);
  EXPECT_EQ(auto_flag(working.id), 1);
  EXPECT_TRUE(dep->blocked.dependency_blocked);

  // Completing the blocker and reconciling returns the task to ready, not to in_progress.
  auto done = input("blocker", "completed");
  ASSERT_TRUE(tasks::update_task(db_, blocker.id, done));
  // The list repeats one id and includes an unknown one; neither may make the call fail.
  ASSERT_TRUE(
      tasks::reconcile_dependency_statuses(db_, {working.id, working.id, "task-none"}, "2026-01-01T00:00:00+00:00"));
  EXPECT_EQ(reload(working.id).status, records::TaskStatus::ready);
  EXPECT_EQ(auto_flag(working.id), 0);
  // The count covers edges, not open blockers: the completed blocker still counts as 1 while the
  // task is ready.
  EXPECT_EQ(reload(working.id).blocked_by_count, 1);

  // A block set by hand stays when the last blocker goes.
  auto open = create(input("open blocker"));
  // This task is blocked before the edge exists, so adding the edge must not turn the block into
  // an automatic one. Otherwise removing the edge would release it.
  auto manual = create(input("manual", "blocked"));
  auto edge = add_task_dependency(db_, open.id, manual.id);
  ASSERT_TRUE(edge);
  ASSERT_TRUE(tasks::remove_task_dependency(db_, edge->id));
  EXPECT_EQ(reload(manual.id).status, records::TaskStatus::blocked);

  // An automatic block is lifted when its edge is removed; a draft is never blocked.
  auto ready = create(input("ready"));
  auto draft = create(input("draft", "draft"));
  auto r = add_task_dependency(db_, open.id, ready.id);
  // The edge to a draft is accepted and stored; only the draft's status is left alone.
  ASSERT_TRUE(add_task_dependency(db_, open.id, draft.id));
  EXPECT_EQ(reload(ready.id).status, records::TaskStatus::blocked);
  EXPECT_EQ(reload(draft.id).status, records::TaskStatus::draft);
  ASSERT_TRUE(tasks::remove_task_dependency(db_, r->id));
  EXPECT_EQ(reload(ready.id).status, records::TaskStatus::ready);
}

TEST_F(TaskServiceTest, ArchivedBlockersStillBlockArchivedChildrenDoNot) {
  auto blocker = create(input("blocker"));
  // An update takes a full input, so the title is repeated along with the archived flag.
  auto archived = input("blocker");
  archived.archived = true;
  ASSERT_TRUE(tasks::update_task(db_, blocker.id, archived));
  auto blocked = create(input("blocked"));
  ASSERT_TRUE(add_task_dependency(db_, blocker.id, blocked.id));
  EXPECT_EQ(reload(blocked.id).status, records::TaskStatus::blocked);

  auto parent = create(input("parent"));
  auto child = tasks::create_subtask(db_, parent.id, input("child"));
  ASSERT_TRUE(child);
  EXPECT_EQ(reload(parent.id).status, records::TaskStatus::blocked);
  auto hide = input("child");
  // The parent is given again so that the child stays attached. The parent's return to ready then
  // comes from the archiving, not from losing its child.
  hide.parent_task_id = parent.id;
  hide.archived = true;
  ASSERT_TRUE(tasks::update_task(db_, child->id, hide));
  auto after = reload(parent.id);
  EXPECT_EQ(after.status, records::TaskStatus::ready);
  // An archived child still counts as a child but no longer as a blocking one.
  EXPECT_EQ(after.child_count, 1);
  EXPECT_EQ(after.blocked_child_count, 0);
}

TEST_F(TaskServiceTest, UpdatesKeepOrClearProvenanceAndMoveParents) {
  auto blocker = create(input("blocker"));
  auto task = create(input("task"));
  ASSERT_TRUE(add_task_dependency(db_, blocker.id, task.id));
  // The task is already blocked automatically. Saving it with the same status, as when only the
  // title is edited, must keep the flag, or the block could no longer lift by itself.
  auto same = input("renamed", "blocked");
  ASSERT_TRUE(tasks::update_task(db_, task.id, same));
  EXPECT_EQ(auto_flag(task.id), 1);
  auto whip = input("renamed", "blocked");
  whip.whip_max_attempts = 0;
  EXPECT_EQ(tasks::update_task(db_, task.id, whip).error().text,
            "whipMaxAttempts: Task whip max attempts must be at least 1.");
  // Choosing another status by hand ends the automatic block and clears its flag, even though the
  // dependency is still there.
  auto by_hand = input("renamed", "draft");
  auto updated = tasks::update_task(db_, task.id, by_hand);
  ASSERT_TRUE(updated);
  EXPECT_EQ(auto_flag(task.id), 0);
  EXPECT_EQ(updated->whip_max_attempts, 10);

  auto old_parent = create(input("old parent"));
  auto new_parent = create(input("new parent"));
  auto child = tasks::create_subtask(db_, old_parent.id, input("child"));
  ASSERT_TRUE(child);
  auto move = input("child");
  move.parent_task_id = new_parent.id;
  // One move has to settle both parents: the old one has no open child left and returns to ready,
  // while the new one becomes blocked.
  ASSERT_TRUE(tasks::update_task(db_, child->id, move));
  EXPECT_EQ(reload(old_parent.id).status, records::TaskStatus::ready);
  EXPECT_EQ(reload(new_parent.id).status, records::TaskStatus::blocked);

  auto refresh = tasks::collect_task_refresh_ids(db_, child->id);
  ASSERT_TRUE(refresh);
  // The task comes first, then its current parent. The old parent is not in the list, so a caller
  // that needs to refresh it must remember its id from before the move.
  EXPECT_EQ(*refresh, (std::vector<std::string>{child->id, new_parent.id}));
}

TEST_F(TaskServiceTest, BulkUpdatesApplyWholeOrNotAtAll) {
  auto a = create(input("a"));
  auto b = create(input("b"));
  records::BulkTaskUpdateInput bulk;
  // The first id appears twice, yet the count below is 2, so duplicates are updated once. The
  // results follow the order of first appearance, which makes index 1 the second task.
  bulk.task_ids = {a.id, b.id, a.id};
  bulk.input.priority = "P0";
  auto result = tasks::bulk_update_tasks(db_, bulk);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->updated_count, 2);
  EXPECT_EQ(result->tasks[1].priority, "P0");

  bulk.input.priority = "bad";
  EXPECT_FALSE(tasks::bulk_update_tasks(db_, bulk));
  // Still the value from the earlier successful call, so the refused update wrote nothing to this
  // task.
  EXPECT_EQ(reload(a.id).priority, "P0");
  // Both the ids and the fields are empty here, and the complaint about ids comes first. The next
  // call supplies an id to reach the second check.
  EXPECT_EQ(tasks::bulk_update_tasks(db_, {{}, {}}).error().text, "taskIds: Provide at least one task id.");
  EXPECT_EQ(tasks::bulk_update_tasks(db_, {{a.id}, {}}).error().text,
            "input: Provide at least one shared task field to update.");
}

TEST_F(TaskServiceTest, DeletingAParentKeepsChildrenAndBlockedTasksStayBlocked) {
  auto parent = create(input("parent"));
  auto child = tasks::create_subtask(db_, parent.id, input("child"));
  auto blocked = create(input("blocked"));
  // The task to be deleted is now both a parent and a blocker, so one deletion exercises both
  // relations.
  ASSERT_TRUE(child && add_task_dependency(db_, parent.id, blocked.id));
  auto attachments = root_ / "projects" / "project-a" / "attachments" / parent.id;
  std::filesystem::create_directories(attachments);
  // The row points to a file that is never written; only its directory exists. Deletion must cope
  // with the absent file and still remove the directory.
  exec(
      "INSERT INTO task_attachments (id, project_id, task_id, file_name, media_type, byte_size, stored_path, "
      "created_at) VALUES ('att', 'project-a', '" +
      parent.id + "', 'gone.txt', 'text/plain', 1, '" + (attachments / "gone.txt").string() + "', 'x')");
  auto deleted = tasks::delete_task(db_, parent.id);
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_EQ(deleted->id, parent.id);
  EXPECT_FALSE(std::filesystem::exists(attachments));
  // The child outlives its parent and merely loses the link to it.
  EXPECT_FALSE(reload(child->id).parent_task_id);
  // Deleting the blocker does not release the task, unlike removing the edge with
  // remove_task_dependency, which returns an automatically blocked task to ready.
  EXPECT_EQ(reload(blocked.id).status, records::TaskStatus::blocked);
  EXPECT_EQ(tasks::delete_task(db_, parent.id).error().text, "Task " + parent.id + " was not found");
}

}  // namespace
}  // namespace tessellar::testing
