/*
 * Checks how a session id is resolved to the worker behind it and to the actor it may act as.
 * Assignments, session rows, role instances and agent runtime state can each name a worker, and
 * the tests set these sources against each other to fix which one wins. The authorization actor
 * and the runtime actor are read from the same kinds of rows but differ in when they fall back to
 * the desktop user.
 */
#include "sessions/session_ownership.hpp"

#include "records/agents.hpp"
#include "records/tasks.hpp"
#include "sessions_test_support.hpp"

namespace tessellar::sessions {
namespace {

class SessionOwnershipTest : public testing::SessionsDbTest {
 protected:
  // The project, workflow and role come before the agent and tasks that name them. Two tasks are
  // needed because an assignment counts as open or closed by its task: t1 is in progress, t-done
  // is completed.
  void SetUp() override {
    SessionsDbTest::SetUp();
    add_project("p1", "alpha");
    add_workflow("w1", "l1");
    add_role("r1");
    add_agent("a1", std::string("r1"));
    add_task("t1", "p1", "in_progress", std::string("w1"), std::string("l1"));
    add_task("t-done", "p1", "completed", std::string("w1"), std::string("l1"));
  }
  // Two layers can be empty: the outer one holds a database error, the inner one means that no
  // context exists for the id. Either is a failure here, so ids expected to be unknown must call
  // the loader directly.
  SessionWorkerContext context(const std::string& id) {
    auto found = load_session_worker_context(db_, id);
    EXPECT_TRUE(found && *found) << id << ": " << (found ? "no context" : found.error().text);
    return found && *found ? **found : SessionWorkerContext{};
  }
  // Flattens the actor to "type:id" for the tables; "none" stands for a session that resolves to
  // no actor.
  std::string actor(const std::string& id) {
    auto found = load_session_authorization_actor(db_, id);
    EXPECT_TRUE(found) << found.error().text;
    if (!found || !*found) return "none";
    return (*found)->actor_type + ":" + (*found)->actor_id;
  }
};

TEST_F(SessionOwnershipTest, ClassificationAndActorTable) {
  // An open agent-lane assignment named by the row.
  add_assignment("as-agent", "t1", "w1", "l1", "agent", std::string("a1"), "active", std::string("lane-agent"));
  // The link runs both ways: the assignment names the session and the row names the assignment.
  add_session_row("lane-agent", ", project_id, assignment_id", ", 'p1', 'as-agent'");
  // A role lane whose instance nobody names: owner "role", no actor.
  add_assignment("as-role", "t1", "w1", "l1", "role", std::string("r1"), "queued", std::string("lane-role"));
  // A row naming both an agent and a primary task: the agent's main session.
  add_session_row("agent-main", ", project_id, agent_id, primary_task_id", ", 'p1', 'a1', 't1'");
  // A row whose assignment is closed (its task completed) is classified from the row.
  add_assignment("as-closed", "t-done", "w1", "l1", "agent", std::string("a1"), "active", std::string("stale"));
  // The assignment itself still says "active"; it is the completed t-done that closes it. The
  // primary task then makes this a task_session, and a1 is not its actor.
  add_session_row("stale", ", project_id, assignment_id, primary_task_id", ", 'p1', 'as-closed', 't-done'");
  // A role instance with a primary task.
  add_role_instance("ri1", "r1", "running");
  add_session_row("ri-task", ", project_id, role_instance_id, primary_task_id", ", 'p1', 'ri1', 't1'");
  // Found only through the agent runtime state, the row having no project.
  add_agent_runtime("p1", "a1", std::string("runtime-main"));
  // The row names no agent either; the link to a1 is in the runtime state added just above.
  add_session_row("runtime-main");
  // A plain project session, with and without an owner type.
  add_session_row("plain", ", project_id", ", 'p1'");
  // An owner type without an owner id is enough to stop the fallback to the desktop user, and too
  // little to name an actor.
  add_session_row("owned", ", project_id, owner_worker_type", ", 'p1', 'user'");

  struct Case {
    std::string id, kind, actor;
  };
  // Kind and actor are settled separately: "stale" and "ri-task" are both a task_session, but the
  // first acts as the desktop user and the second as its role instance.
  for (const Case& c : std::vector<Case>{{"lane-agent", "task_assignment", "agent:a1"},
                                         {"lane-role", "task_assignment", "none"},
                                         {"agent-main", "agent_main_session", "agent:a1"},
                                         {"stale", "task_session", "user:desktop-user"},
                                         {"ri-task", "task_session", "role_instance:ri1"},
                                         {"runtime-main", "agent_main_session", "agent:a1"},
                                         {"plain", "project_session", "user:desktop-user"},
                                         {"owned", "project_session", "none"}}) {
    EXPECT_EQ(context(c.id).kind, c.kind) << c.id;
    EXPECT_EQ(actor(c.id), c.actor) << c.id;
  }
  const SessionWorkerContext lane = context("lane-agent");
  // The session row gives no role; r1 is the role that a1 holds.
  EXPECT_EQ(lane.role_id, "r1");
  EXPECT_EQ(lane.assignment_id, "as-agent");
  EXPECT_EQ(context("lane-role").owner_worker_type, "role");
  const SessionWorkerContext ri = context("ri-task");
  // Owner and actor differ for a role instance: the owner is the role r1, while the actor is the
  // instance ri1.
  EXPECT_EQ(ri.owner_worker_type, "role");
  EXPECT_EQ(ri.owner_worker_id, "r1");
  // Being classed as the agent's main session does not drop the primary task.
  EXPECT_EQ(context("agent-main").task_id, "t1");
  EXPECT_EQ(context("runtime-main").role_id, "r1");

  // An unknown id is a success without a context, not an error, so callers have to test both
  // layers.
  auto unknown = load_session_worker_context(db_, "nobody");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(actor("nobody"), "none");
}

TEST_F(SessionOwnershipTest, AnAgentProcessActsAsTheDesktopUserOnlyInASessionThatNamesNoWorker) {
  add_assignment("as-agent", "t1", "w1", "l1", "agent", std::string("a1"), "active", std::string("lane-agent"));
  add_session_row("lane-agent", ", project_id, assignment_id", ", 'p1', 'as-agent'");
  add_assignment("as-role", "t1", "w1", "l1", "role", std::string("r1"), "queued", std::string("lane-role"));
  add_assignment("as-closed", "t-done", "w1", "l1", "agent", std::string("a1"), "active", std::string("stale"));
  add_session_row("stale", ", project_id, assignment_id, primary_task_id", ", 'p1', 'as-closed', 't-done'");
  add_session_row("plain", ", project_id", ", 'p1'");
  add_session_row("owned", ", project_id, owner_worker_type", ", 'p1', 'user'");
  // No project, worker or owner at all: still a session that names no worker, so the desktop user
  // is allowed.
  add_session_row("loose");
  // The agent a-gone was not added. A named worker that cannot be found gives no actor, rather
  // than the desktop user's rights.
  add_session_row("worker-gone", ", worker_type, worker_id", ", 'agent', 'a-gone'");
  struct Case {
    std::string id, actor;
  };
  // The difference from the authorization actor shows in "stale": there it resolves to the desktop
  // user, here to none, because its row still names an assignment. An id without any session gets
  // none too.
  for (const Case& c : std::vector<Case>{{"lane-agent", "agent:a1"},
                                         {"plain", "user:desktop-user"},
                                         {"loose", "user:desktop-user"},
                                         {"lane-role", "none"},
                                         {"owned", "none"},
                                         {"stale", "none"},
                                         {"worker-gone", "none"},
                                         {"nobody", "none"}}) {
    auto found = load_session_runtime_actor(db_, c.id);
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(*found ? (*found)->actor_type + ":" + (*found)->actor_id : "none", c.actor) << c.id;
  }
}

TEST_F(SessionOwnershipTest, RoleInstanceFoundOnlyWhileLiveAndWorkerSessionPrefersAssignments) {
  // The instance does name the session "finished", but it is completed, so the lookup does not use
  // it and finds no context.
  add_role_instance("ri-done", "r1", "completed", std::string("finished"));
  auto finished = load_session_worker_context(db_, "finished");
  ASSERT_TRUE(finished) << finished.error().text;
  EXPECT_FALSE(*finished);

  add_session_row("main", ", project_id, agent_id, session_kind", ", 'p1', 'a1', 'agent_main'");
  // Makes "main" a full candidate as a1's main session, so that the result below shows a real
  // preference for the assignment's session "lane".
  exec("UPDATE sessions SET session_kind = 'agent_main', updated_at = 't9' WHERE id = 'main'");
  add_assignment("as1", "t1", "w1", "l1", "agent", std::string("a1"), "active", std::string("lane"));
  add_session_row("lane", ", worker_type, worker_id, assignment_id", ", 'agent', 'a1', 'as1'");
  auto found = load_worker_session_from_authorization(db_, records::AuthorizationContext{"agent", "a1"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "lane");
  // The desktop user is not a worker, so the call succeeds without a session.
  EXPECT_EQ(*load_worker_session_from_authorization(db_, records::AuthorizationContext{"user", "desktop-user"}),
            std::nullopt);
  // The way back from session to assignment; it is open because t1 is still in progress.
  auto open = load_session_open_assignment(db_, "lane");
  ASSERT_TRUE(open && *open);
  EXPECT_EQ((*open)->id, "as1");
}

}  // namespace
}  // namespace tessellar::sessions
