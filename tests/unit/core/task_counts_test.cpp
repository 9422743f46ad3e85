/*
 * Changes rows through plain SQL and checks that the count columns of tasks follow, kept up to
 * date by database triggers. The fixture seeds a small task tree; the main test then applies a
 * chain of changes, comparing one task with a literal and the whole table with a fresh recount
 * after each. The chain is cumulative, so moving a step alters what the later ones expect. A
 * second test drops a trigger and checks that ensure_task_count_triggers repairs both the trigger
 * and the counts.
 */
#include "core/task_counts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "storage_root_fixture.hpp"

namespace tessellar {
namespace {

class TaskCountsTest : public testing::StorageRootDatabaseTest {
 protected:
  void SetUp() override {
    // The base class opens db_ on a new storage root, so it has to run before the inserts.
    StorageRootDatabaseTest::SetUp();
    exec(
        "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p', 'p', 'P', 'P', 't', "
        "'t')");
    // Tasks a and b stand at the top; c and d are children of a and go in after it. Task a thus
    // starts with two children, one of them in progress and both open: 2/0/1/2.
    add_task("a", 1, "ready", "NULL");
    add_task("b", 2, "ready", "NULL");
    add_task("c", 3, "in_progress", "'a'");
    add_task("d", 4, "ready", "'a'");
  }

  // The parent goes into the SQL as it stands, so callers pass NULL or an id with its own quotes,
  // such as 'a'. The id and status get their quotes here.
  void add_task(const std::string& id, int number, const std::string& status, const std::string& parent) {
    exec(
        "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, "
        "assignee_type, parent_task_id, created_at, updated_at) VALUES ('" +
        id + "', 'p', " + std::to_string(number) + ", 'P-" + std::to_string(number) + "', 'T', 'feature', '" + status +
        "', 'P2', 'user', " + parent + ", 't', 't')");
  }

  // comments/unread runs children/completed/in-progress/open blocked-by/blocking/open-blockers attachments
  std::string counts(const std::string& id) {
    return scalar(
        "SELECT comment_count || '/' || unread_comment_count || ' ' || lane_run_count || ' ' || child_count "
        "|| '/' || completed_child_count || '/' || in_progress_child_count || '/' || open_child_count || "
        "' ' || blocked_by_count || '/' || blocking_count || '/' || open_blocker_count || ' ' || "
        "attachment_count FROM tasks WHERE id = '" +
        id + "'");
  }

  // The subquery sorts by id so that two readings of the same rows give the same text and can be
  // compared as strings.
  std::string all_counts() {
    return scalar(
        "SELECT group_concat(id || '=' || comment_count || '/' || unread_comment_count || '/' || lane_run_count || "
        "'/' || child_count || '/' || completed_child_count || '/' || in_progress_child_count || '/' || "
        "open_child_count || '/' || blocked_by_count || '/' || blocking_count || '/' || open_blocker_count || '/' || "
        "attachment_count, ' ') FROM (SELECT * FROM tasks ORDER BY id)");
  }

  // Failures come back as text because fatal gtest assertions need a function returning void; the
  // text then shows up in the failed comparison.
  std::string scalar(const std::string& sql) {
    auto stmt = db_.prepare(sql);
    if (!stmt) return "prepare failed: " + stmt.error().text;
    auto row = stmt->step();
    if (!row || !*row) return "<no row>";
    return stmt->column_text(0);
  }

  // What the triggers kept must be what counting every task from scratch gives.
  void expect_kept_counts_match_a_recount() {
    // Read before the recount, which overwrites these columns.
    const std::string kept = all_counts();
    auto savepoint = core::sqlite::Savepoint::begin(db_, "recount_check");
    ASSERT_TRUE(savepoint) << savepoint.error().text;
    ASSERT_TRUE(core::recount_all_tasks(db_));
    EXPECT_EQ(all_counts(), kept);
    // The recount would otherwise mend a wrong count, and the following steps would no longer
    // start from what the triggers produced.
    savepoint->rollback();
  }
};

TEST_F(TaskCountsTest, EveryChangeToASourceRowKeepsTheTaskCountsRight) {
  // The task checked need not be the row changed: completing c is checked on its parent a, whose
  // completed children go from 0 to 1.
  struct Step {
    const char* sql;
    const char* task;
    const char* counts;
  };
  // The first row changes nothing and checks the seed. Of two new comments on a only the agent's
  // is unread (2/1), and a receipt of another user does not lower that number. INSERT OR REPLACE
  // swaps a receipt for the same key, where SQLite fires delete triggers only with recursive
  // triggers on, so the count must stay at 0. Archiving d leaves it among the children of a but no
  // longer open: 2/1/0/0. Completing blocker a keeps the dependency of b while its open blockers
  // drop to 0.
  const Step steps[] = {
      {"SELECT 1", "a", "0/0 0 2/0/1/2 0/0/0 0"},
      // Comments and their unread state for the desktop user.
      {"INSERT INTO task_comments (id, task_id, author, origin_type, message, created_at, updated_at) VALUES "
       "('c1', 'a', 'bot', 'agent', 'm', 't', 't'), ('c2', 'a', 'me', 'user', 'm', 't', 't')",
       "a", "2/1 0 2/0/1/2 0/0/0 0"},
      {"INSERT INTO task_comment_user_receipts (comment_id, task_id, user_id, read_at, created_at, updated_at) "
       "VALUES ('c1', 'a', 'desktop-user', 't', 't', 't'), ('c2', 'a', 'someone-else', 't', 't', 't')",
       "a", "2/0 0 2/0/1/2 0/0/0 0"},
      {"INSERT OR REPLACE INTO task_comment_user_receipts (comment_id, task_id, user_id, read_at, created_at, "
       "updated_at) VALUES ('c1', 'a', 'desktop-user', 't2', 't', 't')",
       "a", "2/0 0 2/0/1/2 0/0/0 0"},
      {"DELETE FROM task_comment_user_receipts WHERE comment_id = 'c1' AND user_id = 'desktop-user'", "a",
       "2/1 0 2/0/1/2 0/0/0 0"},
      {"UPDATE task_comments SET origin_type = 'user' WHERE id = 'c1'", "a", "2/0 0 2/0/1/2 0/0/0 0"},
      {"UPDATE task_comments SET task_id = 'b', origin_type = 'agent' WHERE id = 'c1'", "b", "1/1 0 0/0/0/0 0/0/0 0"},
      {"INSERT INTO task_comment_user_receipts (comment_id, task_id, user_id, read_at, created_at, updated_at) "
       "VALUES ('c1', 'b', 'desktop-user', 't', 't', 't')",
       "b", "1/0 0 0/0/0/0 0/0/0 0"},
      {"DELETE FROM task_comments WHERE id = 'c1'", "b", "0/0 0 0/0/0/0 0/0/0 0"},
      // Children by status, archiving, moving and deleting.
      {"UPDATE tasks SET status = 'completed' WHERE id = 'c'", "a", "1/0 0 2/1/0/1 0/0/0 0"},
      {"UPDATE tasks SET archived = 1 WHERE id = 'd'", "a", "1/0 0 2/1/0/0 0/0/0 0"},
      {"UPDATE tasks SET parent_task_id = 'b', status = 'in_progress' WHERE id = 'c'", "b", "0/0 0 1/0/1/1 0/0/0 0"},
      {"DELETE FROM tasks WHERE id = 'd'", "a", "1/0 0 0/0/0/0 0/0/0 0"},
      // Dependencies and the state of their blockers.
      {"INSERT INTO task_dependencies (id, project_id, blocker_task_id, blocked_task_id, created_at) VALUES ('d1', "
       "'p', 'a', 'b', 't')",
       "b", "0/0 0 1/0/1/1 1/0/1 0"},
      {"UPDATE tasks SET status = 'completed' WHERE id = 'a'", "b", "0/0 0 1/0/1/1 1/0/0 0"},
      {"UPDATE tasks SET status = 'ready' WHERE id = 'a'", "b", "0/0 0 1/0/1/1 1/0/1 0"},
      {"UPDATE task_dependencies SET blocked_task_id = 'c' WHERE id = 'd1'", "c", "0/0 0 0/0/0/0 1/0/1 0"},
      // Lane runs and attachments.
      {"INSERT INTO task_lane_runs (id, task_id, lane_id, session_id, result, started_at) VALUES ('r1', 'a', 'l', "
       "'s', 'success', 't'), ('r2', 'a', 'l', 's', 'success', 't')",
       "a", "1/0 2 0/0/0/0 0/1/0 0"},
      {"UPDATE task_lane_runs SET task_id = 'b' WHERE id = 'r2'", "b", "0/0 1 1/0/1/1 0/0/0 0"},
      {"DELETE FROM task_lane_runs WHERE id = 'r1'", "a", "1/0 0 0/0/0/0 0/1/0 0"},
      {"INSERT INTO task_attachments (id, project_id, task_id, file_name, media_type, byte_size, stored_path, "
       "created_at) VALUES ('f1', 'p', 'c', 'x.png', 'image/png', 1, 'x', 't')",
       "c", "0/0 0 0/0/0/0 1/0/1 1"},
      // Deleting a blocker takes its dependency with it.
      {"DELETE FROM tasks WHERE id = 'a'", "c", "0/0 0 0/0/0/0 0/0/0 1"},
      {"DELETE FROM task_attachments", "c", "0/0 0 0/0/0/0 0/0/0 0"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sql);
    exec(step.sql);
    EXPECT_EQ(counts(step.task), step.counts);
    // The literal covers one task; this also catches a stale count on another, such as a after its
    // comment moved to b.
    expect_kept_counts_match_a_recount();
  }
}

TEST_F(TaskCountsTest, MissingTriggersAreInstalledAgainAndTheCountsRecounted) {
  exec(
      "INSERT INTO task_comments (id, task_id, author, origin_type, message, created_at, updated_at) VALUES ('c1', "
      "'a', 'bot', 'agent', 'm', 't', 't')");
  // With this trigger gone the next comment is stored but not counted, so a still shows 1/1 with
  // two comments in the table.
  exec("DROP TRIGGER task_counts_comment_insert");
  exec(
      "INSERT INTO task_comments (id, task_id, author, origin_type, message, created_at, updated_at) VALUES ('c2', "
      "'a', 'bot', 'agent', 'm', 't', 't')");
  EXPECT_EQ(counts("a"), "1/1 0 2/0/1/2 0/0/0 0");

  // Putting the trigger back would not count c2 by itself; 2/2 shows that the existing rows were
  // counted again.
  ASSERT_TRUE(core::ensure_task_count_triggers(db_));
  EXPECT_EQ(counts("a"), "2/2 0 2/0/1/2 0/0/0 0");
  // A recount alone would also give 2/2, so a third comment proves that the new trigger works.
  exec(
      "INSERT INTO task_comments (id, task_id, author, origin_type, message, created_at, updated_at) VALUES ('c3', "
      "'a', 'bot', 'agent', 'm', 't', 't')");
  EXPECT_EQ(counts("a"), "3/3 0 2/0/1/2 0/0/0 0");

  // Current triggers: nothing is written.
  const auto changes = db_.total_changes();
  // total_changes grows even when an UPDATE writes equal values, so an unchanged total means no
  // recount ran.
  ASSERT_TRUE(core::ensure_task_count_triggers(db_));
  EXPECT_EQ(db_.total_changes(), changes);
}

}  // namespace
}  // namespace tessellar
