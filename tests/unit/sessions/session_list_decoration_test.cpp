// The session list's view of a session (its task, active task, worker and list state) read from a real database,
// and the archiving of a worker's session when its task is done.
#include "sessions/session_list_decoration.hpp"

#include <map>
#include <utility>

#include "fixtures/statement_log.hpp"

#include "records/lanes.hpp"
#include "records/sessions.hpp"
#include "records/tasks.hpp"
#include "sessions/session_inventory.hpp"
#include "sessions/session_visibility.hpp"
#include "sessions_test_support.hpp"

namespace tessellar::sessions {
namespace {

using ListState = SessionListDecoration::ListState;

class SessionListDecorationTest : public testing::SessionsDbTest {
 protected:
  void SetUp() override {
    SessionsDbTest::SetUp();
    add_project("p1", "alpha");
    add_workflow("w1", "l1");
    add_task("t1", "p1", "in_progress", std::string("w1"), std::string("l1"));
    add_agent("a1");
    add_role("r1");
    // Stored without a session. Tests that need the link add it later, once the session row
    // exists.
    add_assignment("as1", "t1", "w1", "l1", "agent", std::string("a1"), "active", std::nullopt);
  }
  // Reads the session alone, with a query of its own and no list loaded beforehand. A failed read
  // is reported and gives a blank decoration, so the checks that follow do not open an empty
  // result.
  SessionListDecoration decorate(const std::string& id) {
    auto decoration = load_session_list_decoration(db_, id);
    EXPECT_TRUE(decoration) << (decoration ? "" : decoration.error().text);
    return decoration ? *decoration : SessionListDecoration{};
  }
  // Built in memory and never stored. It carries just the worker type, the worker and the session,
  // which is what the archiving tests vary.
  static records::TaskLaneAssignment finished(const std::string& worker_type, const Opt& worker, const Opt& session) {
    records::TaskLaneAssignment assignment;
    assignment.worker_type = worker_type;
    assignment.worker_id = worker;
    assignment.session_id = session;
    return assignment;
  }
};

TEST_F(SessionListDecorationTest, AnOpenAssignmentMakesTheSessionActiveWithItsTaskAndWorker) {
  add_session_row("s1", ", assignment_id, task_id, worker_type, worker_id", ", 'as1', 't1', 'agent', 'a1'");
  // The session row and the assignment name each other, so one side has to be filled in by an
  // update after both exist.
  exec("UPDATE task_lane_assignments SET session_id = 's1' WHERE id = 'as1'");
  const auto d = decorate("s1");
  EXPECT_EQ(d.list_state, ListState::active);
  EXPECT_EQ(d.active_task_id, "t1");
  EXPECT_EQ(d.task_id, "t1");
  EXPECT_EQ(d.task_title, "Task t1");
  EXPECT_EQ(d.task_project_id, "p1");
  EXPECT_EQ(d.worker_type, "agent");
  EXPECT_EQ(d.worker_name, "a1");

  // Once the task is done the assignment no longer counts and the bound session reads as closed.
  exec("UPDATE tasks SET status = 'completed' WHERE id = 't1'");
  // The row still names t1, so the task is shown even though it is no longer the active one.
  const auto done = decorate("s1");
  EXPECT_EQ(done.list_state, ListState::closed);
  EXPECT_EQ(done.active_task_id, std::nullopt);
  EXPECT_EQ(done.task_id, "t1");
}

// A list reads the open assignments once for all its sessions, not once each, and decorates each session as it
// reads alone: by its open assignment (active or held), by the open one its row names, or by none.
TEST_F(SessionListDecorationTest, AListReadsTheOpenAssignmentsOnceAndDecoratesEachSessionAsAlone) {
  add_task("t2", "p1", "in_progress", std::string("w1"), std::string("l1"));
  // Already completed, so even an assignment with the status "active" does not keep its session
  // open.
  add_task("t3", "p1", "completed", std::string("w1"), std::string("l1"));
  add_session_row("s-active", ", assignment_id", ", 'as1'");
  exec("UPDATE task_lane_assignments SET session_id = 's-active' WHERE id = 'as1'");
  add_session_row("s-held");
  // A pause by the user still counts as open. The completed assignment added next for the same
  // session must not get in its way.
  add_assignment("as-held", "t2", "w1", "l1", "agent", std::string("a1"), "paused_by_user", std::string("s-held"));
  add_assignment("as-old", "t2", "w1", "l1", "agent", std::string("a1"), "completed", std::string("s-held"));
  // Has no session of its own. The link runs the other way, from the assignment_id of the
  // "s-named" row below.
  add_assignment("as-named", "t2", "w1", "l1", "agent", std::string("a1"), "queued", std::nullopt);
  add_session_row("s-named", ", assignment_id", ", 'as-named'");
  add_session_row("s-done");
  add_assignment("as-done", "t3", "w1", "l1", "agent", std::string("a1"), "active", std::string("s-done"));
  // The session had to be there before the assignment could name it, so its link back is added
  // last.
  exec("UPDATE sessions SET assignment_id = 'as-done' WHERE id = 's-done'");
  add_session_row("s-none");
  const std::vector<std::string> sessions = {"s-active", "s-held", "s-named", "s-done", "s-none"};

  const auto list = load_session_list_assignments(db_, sessions.size());
  ASSERT_TRUE(list);
  // Being open makes a session active, but a task is given just for an assignment whose status is
  // "active" too: "s-active" gets t1, while the paused and the queued one get none. "s-done" reads
  // as closed because t3 is completed, and "s-none" has nothing that would set a state.
  const std::map<std::string, std::pair<ListState, Opt>> expected = {
      {"s-active", {ListState::active, std::string("t1")}}, {"s-held", {ListState::active, std::nullopt}},
      {"s-named", {ListState::active, std::nullopt}},       {"s-done", {ListState::closed, std::nullopt}},
      {"s-none", {ListState::unspecified, std::nullopt}},
  };
  for (const auto& id : sessions) {
    const auto alone = decorate(id);
    // The third argument hands over the assignments loaded above in place of a query per session.
    // Both ways are held to the same expected pair, and the titles are compared with each other.
    const auto listed = load_session_list_decoration(db_, id, &*list);
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_EQ(std::pair(alone.list_state, alone.active_task_id), expected.at(id)) << id;
    EXPECT_EQ(std::pair(listed->list_state, listed->active_task_id), expected.at(id)) << id;
    EXPECT_EQ(listed->active_task_title, alone.active_task_title) << id;
  }

  // The stored inventory: its sessions' own reads of the open assignments are not run.
  testing::StatementLog log(db_.handle());
  auto built = build_stored_inventory(db_, {});
  ASSERT_TRUE(built) << built.error().text;
  EXPECT_EQ(built->size(), sessions.size());
  // The counts match on pieces of SQL text, so they have to be kept in step with the queries. The
  // first two pieces belong to the reads for a single session; the third belongs to the read
  // shared by all five, which runs once.
  EXPECT_EQ(log.count_holding("WHERE a.session_id = ?1 AND a.status"), 0u);
  EXPECT_EQ(log.count_holding("WHERE s.id = ?1 AND a.status"), 0u);
  EXPECT_EQ(log.count_holding("a.session_id IS NOT NULL"), 1u);
}

TEST_F(SessionListDecorationTest, TheWorkerIsNamedByItsTypeFromTheSessionRowElseFromItsAssignment) {
  // This row names role r1, while the assignment "as3" added below for the same session names
  // agent a1. The expected "role" and "r1" show that the row wins.
  add_session_row("s-role", ", task_id, worker_type, worker_id", ", 't1', 'role', 'r1'");
  // Gives just an owner type and no worker id; for a user the name is the fixed text "User".
  add_session_row("s-user", ", task_id, owner_worker_type", ", 't1', 'user'");
  add_session_row("s-bare", ", task_id", ", 't1'");
  // The bare row names no worker, so the type and the name come from this assignment. Being
  // completed does not matter here, unlike for the list state.
  add_assignment("as2", "t1", "w1", "l1", "agent", std::string("a1"), "completed", std::string("s-bare"));
  add_assignment("as3", "t1", "w1", "l1", "agent", std::string("a1"), "completed", std::string("s-role"));
  struct Case {
    std::string session;
    Opt worker_type, worker_name;
  };
  const std::vector<Case> cases = {
      {"s-role", std::string("role"), std::string("r1")},
      {"s-user", std::string("user"), std::string("User")},
      {"s-bare", std::string("agent"), std::string("a1")},
  };
  for (const auto& c : cases) {
    const auto d = decorate(c.session);
    EXPECT_EQ(d.worker_type, c.worker_type) << c.session;
    EXPECT_EQ(d.worker_name, c.worker_name) << c.session;
    // Read from the table, so the test does not depend on how task numbers are handed out.
    EXPECT_EQ(d.task_number, text("SELECT number FROM tasks WHERE id = 't1'")) << c.session;
    EXPECT_EQ(d.task_title, "Task t1") << c.session;
  }
}

TEST_F(SessionListDecorationTest, ARoleSessionWithoutItsTaskReadsAsStaleWithoutBeingWritten) {
  // Has a worker and a role but no task, neither in the row nor through an assignment or a lane
  // run.
  add_session_row("s-role", ", worker_type, worker_id, role_id", ", 'role', 'r1', 'r1'");
  // Read twice so that the second pass would meet anything the first had stored. The two queries
  // after the loop show that hidden and its reason exist in the decoration alone, while the row
  // stays visible.
  for (int pass = 0; pass < 2; ++pass) {
    const auto d = decorate("s-role");
    EXPECT_EQ(d.list_state, ListState::hidden);
    EXPECT_EQ(d.hidden_reason, "stale_role_session");
    EXPECT_EQ(d.worker_name, "r1");
    EXPECT_FALSE(d.is_agent_session);
  }
  EXPECT_EQ(text("SELECT hidden_reason FROM sessions WHERE id = 's-role'"), std::nullopt);
  EXPECT_EQ(text("SELECT list_visibility FROM sessions WHERE id = 's-role'"), "active");
}

TEST_F(SessionListDecorationTest, AnAgentSessionStaysMessageableEvenWhenHidden) {
  add_session_row("s-agent", ", session_kind, agent_id", ", 'agent_main', 'a1'");
  exec("UPDATE sessions SET session_kind = 'agent_main' WHERE id = 's-agent'");
  auto d = decorate("s-agent");
  // No assignment or task sets a state here, so none is forced on the record.
  EXPECT_EQ(d.list_state, ListState::unspecified);
  EXPECT_TRUE(d.is_agent_session);
  // The row has no worker_type; the type comes from the agent it names.
  EXPECT_EQ(d.worker_type, "agent");
  // Its Pi stopped, it still takes a message: the next one starts it again.
  for (const auto view : {records::SessionRecordView::detail, records::SessionRecordView::list}) {
    records::SessionRecord stopped;
    stopped.id = "s-agent";
    // A closed status would be the natural reason to refuse a message, so the record starts with
    // it.
    stopped.status = "closed";
    apply_session_list_decoration(stopped, d, view);
    EXPECT_EQ(stopped.messageability, records::SessionMessageability::messageable);
  }

  // A dismissal without a reason reads as the user's.
  exec("UPDATE sessions SET dismissed_at = 't9' WHERE id = 's-agent'");
  // The decoration is a copy taken before the update, so it has to be read again to show the
  // dismissal.
  d = decorate("s-agent");
  EXPECT_EQ(d.list_state, ListState::hidden);
  EXPECT_EQ(d.hidden_reason, "user_dismissed");
  records::SessionRecord record;
  record.id = "s-agent";
  // Starts as "idle" so that it is plain which of the two views changes the status.
  record.status = "idle";
  apply_session_list_decoration(record, d, records::SessionRecordView::detail);
  EXPECT_EQ(record.list_visibility, records::SessionListVisibilityState::hidden);
  EXPECT_EQ(record.messageability, records::SessionMessageability::messageable);
  EXPECT_EQ(record.worker_name, "a1");
  // Alone it keeps its status, messageable as it is; a list shows it closed.
  EXPECT_EQ(record.status, "idle");
  // Applied to the same record, after the detail view: the list view overwrites the status with
  // "closed", so the order of the two calls matters for the check of "idle" above.
  apply_session_list_decoration(record, d, records::SessionRecordView::list);
  EXPECT_EQ(record.status, "closed");
}

TEST_F(SessionListDecorationTest, TheNewestLaneRunNamesTheTaskOfOtherwiseUnboundSessions) {
  add_task("t2", "p1", "done");
  add_session_row("s-run");
  // "run-b" started at t3 and "run-a" at t1, so the session is given t2, even though "run-b" has
  // no completion time.
  exec(
      "INSERT INTO task_lane_runs (id, task_id, lane_id, session_id, result, started_at, completed_at) VALUES "
      "('run-a', 't1', 'l1', 's-run', 'success', 't1', 't2'), ('run-b', 't2', 'l1', 's-run', 'success', 't3', NULL)");
  const auto d = decorate("s-run");
  EXPECT_EQ(d.task_id, "t2");
  // A lane run leads to a task but names no worker. The state is closed because the task it leads
  // to is done.
  EXPECT_EQ(d.worker_type, std::nullopt);
  EXPECT_EQ(d.list_state, ListState::closed);
}

TEST_F(SessionListDecorationTest, ASupersededSessionTakesItsAgentOnlyFromTheAgentsMainSession) {
  // The row names agent a1, but on a superseded session that is not enough to make it an agent
  // session.
  add_session_row("s-old", ", agent_id, lifecycle_state", ", 'a1', 'superseded'");
  EXPECT_FALSE(decorate("s-old").is_agent_session);
  // Makes "s-old" the main session of a1. The session row itself is unchanged, so the different
  // answer comes from this link alone.
  add_agent_runtime("p1", "a1", std::string("s-old"));
  const auto d = decorate("s-old");
  EXPECT_TRUE(d.is_agent_session);
  EXPECT_EQ(d.worker_name, "a1");
}

TEST_F(SessionListDecorationTest, AutoArchiveHidesOnlyAFinishedWorkersTaskSession) {
  add_session_row("s-lane", ", task_id, primary_assignment_id", ", 't1', 'as1'");
  add_session_row("s-main", ", session_kind", ", 'agent_main'");
  exec("UPDATE sessions SET session_kind = 'agent_main' WHERE id = 's-main'");
  // Dismissed by time, with no stored reason; the expected "user_dismissed" below therefore has to
  // be worked out.
  add_session_row("s-dismissed", ", task_id, dismissed_at", ", 't1', 't5'");
  struct Case {
    std::string worker_type;
    Opt session;
    records::TaskStatus task_status;
    Opt expected;
  };
  // Each of the first four cases breaks one condition and gives no reason: a user as worker, no
  // session, a task still in review, an agent's main session. A session the user dismissed keeps
  // that reason even though its task is completed. The last case meets every condition. All cases
  // share one database, so the one that really archives "s-lane" must come after the others that
  // use it.
  const std::vector<Case> cases = {
      {"user", std::string("s-lane"), records::TaskStatus::completed, std::nullopt},
      {"agent", std::nullopt, records::TaskStatus::completed, std::nullopt},
      {"agent", std::string("s-lane"), records::TaskStatus::in_review, std::nullopt},
      {"agent", std::string("s-main"), records::TaskStatus::completed, std::nullopt},
      {"agent", std::string("s-dismissed"), records::TaskStatus::completed, std::string("user_dismissed")},
      {"role", std::string("s-lane"), records::TaskStatus::canceled, std::string("task_canceled")},
  };
  for (const auto& c : cases) {
    // A result without a reason is a success that left the session alone; an error would stop the
    // test at the next line.
    auto reason =
        auto_archive_session_for_task_status(db_, finished(c.worker_type, std::string("a1"), c.session), c.task_status);
    ASSERT_TRUE(reason) << reason.error().text;
    EXPECT_EQ(*reason, c.expected) << c.worker_type << " " << c.session.value_or("-") << " "
                                   << records::task_status_name(c.task_status);
  }
  // Only "s-lane" was written to. For "s-dismissed" the column is still empty, so the reason
  // returned above was reported but not stored.
  EXPECT_EQ(text("SELECT list_visibility FROM sessions WHERE id = 's-lane'"), "hidden");
  EXPECT_EQ(text("SELECT hidden_reason FROM sessions WHERE id = 's-dismissed'"), std::nullopt);
  EXPECT_EQ(text("SELECT hidden_reason FROM sessions WHERE id = 's-main'"), std::nullopt);
  // An archived session cannot be brought back from the list; the remote door answers the refusal 400.
  auto restored = restore_user_dismissed_session(db_, "s-lane");
  ASSERT_FALSE(restored);
  // The text repeats the stored reason, here "task_canceled" from the last case of the table, so
  // this check depends on the loop having run first.
  EXPECT_EQ(restored.error().text,
            "Session s-lane was auto-archived (task_canceled) and cannot be resumed from the session list");
  EXPECT_EQ(restored.error().code, core::FailureCode::invalid);
}

}  // namespace
}  // namespace tessellar::sessions
