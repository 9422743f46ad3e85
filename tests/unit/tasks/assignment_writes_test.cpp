/*
 * Checks which status changes of a lane assignment the writer accepts and what a cancel leaves in
 * the row. Each test inserts assignments for one task with held(), calls the write functions
 * directly on the database, and compares the row() text before moving on. Because the writes build
 * on each other within a test, the order of the calls decides which rows are still open at each
 * step.
 */
#include "tasks/assignment_writes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "unit/tasks/task_fixture.hpp"

namespace tessellar::tasks {
namespace {

namespace writes = assignment_writes;
using records::LaneAssignmentStatus;
using enum records::LaneAssignmentStatus;

class AssignmentWritesTest : public testing::TaskServiceTest {
 protected:
  // Every row gets the same lane and worker, so several rows of one task count as duplicates of
  // each other. Session and folder are built from the id, so row() shows whether a write kept
  // them.
  records::TaskLaneAssignment held(const std::string& task_id, const std::string& id, LaneAssignmentStatus status) {
    records::TaskLaneAssignment a;
    a.id = id;
    a.task_id = task_id;
    a.workflow_id = "wf";
    a.lane_id = "lane-build";
    a.worker_type = "agent";
    a.worker_id = "agent-builder";
    a.status = status;
    a.session_id = "s-" + id;
    a.runtime_cwd = "/work/" + id;
    a.completion_summary = "said before";
    a.started_at = a.created_at = a.updated_at = "2026-01-01T00:00:00+00:00";
    auto done = writes::insert(db_, a);
    EXPECT_TRUE(done) << (done ? "" : done.error().text);
    return a;
  }
  // In SQL, joining text with NULL gives NULL, so each nullable column becomes '-' first. A
  // missing row and a failed statement both read "(none)".
  std::string row(const std::string& id) {
    auto stmt = db_.prepare(
        "SELECT status || '|' || IFNULL(pending_outcome, '-') || '|' || IFNULL(completion_summary, '-') || "
        "'|' || IFNULL(completion_notes, '-') || '|' || IFNULL(session_id, '-') || '|' || "
        "IFNULL(runtime_cwd, '-') FROM task_lane_assignments WHERE id = '" +
        id + "'");
    if (!stmt || !stmt->step().value_or(false)) return "(none)";
    return stmt->column_text(0);
  }
};

#ifdef NDEBUG
constexpr bool debug_build = false;
#else
constexpr bool debug_build = true;
#endif

// Every arrow the writer refuses is one the drawing lacks, or one of another step's: a debug build stops on it, a
// release one refuses it. Nothing is written for it either way.
TEST_F(AssignmentWritesTest, MovesThatAreNotTheWritersArrowAreRefused) {
  // This style starts the test program anew for each death check rather than continuing from a
  // bare fork, which is the sounder choice if threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto task = create(input("Refusals"));
  auto born_paused = held(task.id, "as-new", active);
  // A new id makes sure the insert is refused for its status and not for colliding with as-new.
  born_paused.id = "as-paused";
  born_paused.status = paused_by_user;
  const std::string t = "2026-02-01T00:00:00+00:00";
  struct Case {
    std::string name;
    std::function<core::Outcome<void>()> write;
  };
  // The from-status is an argument, and some cases name one the stored row does not have: as-new
  // is active while the hold says queued. The refusal text quotes the status passed in, not the
  // stored one.
  const std::vector<Case> cases{
      {"a new assignment that is already paused", [&] { return writes::insert(db_, born_paused); }},
      {"a pause of work waiting on its user",
       [&] { return writes::pause(db_, "as-new", awaiting_user_approval, std::nullopt, t); }},
      {"a hold of queued work",
       [&] { return writes::hold_for_user(db_, "as-new", queued, awaiting_user_approval, "s", {}, t); }},
      {"a close of queued work", [&] { return writes::close(db_, "as-new", queued, completed, t); }},
      {"a close as canceled, which is a cancel", [&] { return writes::close(db_, "as-new", active, canceled, t); }},
      {"a reactivation of running work", [&] { return writes::reactivate(db_, "as-new", active, active, t); }},
      {"a reactivation into a closed status",
       [&] { return writes::reactivate(db_, "as-new", paused_by_user, completed, t); }},
  };
  for (const auto& c : cases) {
    core::Outcome<void> got;
    EXPECT_DEBUG_DEATH(got = c.write(), "not the writer's arrow") << c.name;
    // In a debug build the write ran in a child process that died, so got was not assigned here
    // and has nothing to check.
    if (debug_build) continue;
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, core::FailureCode::wrong_state) << c.name;
    if (c.name == "a pause of work waiting on its user")
      EXPECT_EQ(got.error().text, "Lane assignment as-new cannot move from awaiting_user_approval to paused_by_user");
  }
  EXPECT_EQ(row("as-new"), "active|-|said before|-|s-as-new|/work/as-new");
  EXPECT_EQ(row("as-paused"), "(none)");
}

// The one cancel: outcome and summary go, the notes say why, the worker stays on record unless another open
// assignment takes it over, and a closed row is never reopened or rewritten.
TEST_F(AssignmentWritesTest, ACancelHasOneFormAndLeavesClosedRowsAlone) {
  const auto task = create(input("Cancels"));
  held(task.id, "as-kept", active);
  held(task.id, "as-stop", active);
  held(task.id, "as-dup", queued);
  held(task.id, "as-done", active);
  const std::string t = "2026-02-01T00:00:00+00:00";
  // Closed before any cancel, so the later calls have a completed row they must pass over.
  ASSERT_TRUE(writes::close(db_, "as-done", active, completed, t));

  // The result is the number of rows canceled; -1 stands for a failed call, which keeps an error
  // apart from a cancel that matched nothing.
  EXPECT_EQ(writes::cancel(db_, "as-stop", {"stopped", std::nullopt, false}, t).value_or(-1), 1);
  EXPECT_EQ(row("as-stop"), "canceled|-|-|stopped|s-as-stop|/work/as-stop");
  EXPECT_EQ(writes::cancel(db_, "as-done", {"again", std::nullopt, false}, t).value_or(-1), 0);
  EXPECT_EQ(row("as-done"), "completed|-|said before|-|s-as-done|/work/as-done");

  // Of the four rows, as-kept is excluded by id and as-stop and as-done are closed, which leaves
  // as-dup.
  auto ids = writes::cancel_duplicates_of_task_lane(db_, task.id, "lane-build", "as-kept", "duplicate", t);
  ASSERT_TRUE(ids) << ids.error().text;
  EXPECT_EQ(*ids, std::vector<std::string>{"as-dup"});
  // Session and folder are gone here, while as-stop kept its own, because as-kept is still open
  // for the same worker.
  EXPECT_EQ(row("as-dup"), "canceled|-|-|duplicate|-|-");
  EXPECT_EQ(row("as-kept"), "active|-|said before|-|s-as-kept|/work/as-kept");

  EXPECT_EQ(
      writes::cancel_open_of_task(db_, task.id, {"let go", std::string_view("runtime_cleanup"), false}, t).value_or(-1),
      1);
  // The optional second value of the request lands in pending_outcome; the earlier cancels passed
  // none and read '-' there. The count was 1 because as-kept was the last open row.
  EXPECT_EQ(row("as-kept"), "canceled|runtime_cleanup|-|let go|s-as-kept|/work/as-kept");
}

}  // namespace
}  // namespace tessellar::tasks
