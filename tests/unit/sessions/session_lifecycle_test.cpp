/*
 * Follows a session record from creation through rotation, close and a new binding, with its row
 * in the database and its transcript on disk checked together. The fixture stores one project,
 * workflow, task, agent, role instance and active assignment, and lane_context describes a session
 * for them. The tests then look at the rows, the links between them and the number of transcript
 * files, because a failed or repeated attempt must leave neither half behind.
 */
#include "sessions/session_lifecycle.hpp"

#include <chrono>
#include <thread>

#include "sessions/session_rows.hpp"
#include "sessions_test_support.hpp"

namespace tessellar::sessions {
namespace {
namespace fs = std::filesystem;

class SessionLifecycleTest : public testing::SessionsDbTest {
 protected:
  // The base sets up the database the helpers write to, so it goes first. After that, rows are
  // added before the ones that name them: the assignment comes last because it refers to the task,
  // workflow and agent.
  void SetUp() override {
    SessionsDbTest::SetUp();
    add_project("p1", "alpha");
    add_workflow("w1", "l1");
    add_task("t1", "p1", "in_progress", std::string("w1"), std::string("l1"));
    add_role("r1");
    add_agent("a1");
    add_role_instance("ri1", "r1", "running");
    add_assignment("as1", "t1", "w1", "l1", "agent", std::string("a1"), "active", std::nullopt);
  }
  SessionCreateContext lane_context() {
    SessionCreateContext c;
    c.title = "Lane work";
    c.project_id = "p1";
    c.task_id = "t1";
    c.workflow_id = "w1";
    c.lane_id = "l1";
    c.assignment_id = "as1";
    // The two directories differ on purpose, so the stored runtime_cwd shows which one was taken:
    // the assignment's.
    c.assignment_runtime_cwd = "/work/assignment";
    c.runtime_cwd = "/work/other";
    c.worker_type = "agent";
    c.worker_id = "a1";
    c.agent_id = "a1";
    c.session_kind = "task_assignment";
    return c;
  }
  CanonicalSessionRow row(const std::string& id) {
    // The outer value tells whether the read worked, the inner one whether the row exists. If
    // either is missing the test is marked failed and a blank row is returned, so callers can go
    // on comparing fields.
    auto found = load_session_row(db_, id);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : CanonicalSessionRow{};
  }
  std::size_t transcripts() {
    std::size_t n = 0;
    std::error_code ec;
    // With the error code passed in, a directory that was never created ends the loop at once and
    // counts as 0 instead of throwing.
    for (auto it = fs::directory_iterator(sessions_dir("alpha"), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
};

TEST_F(SessionLifecycleTest, CreateIsRetriedWhileAnotherConnectionHoldsTheWriteLock) {
  // With no busy timeout SQLite reports a held lock at once, so the waiting has to come from the
  // retries of create_session_record.
  ASSERT_TRUE(db_.set_busy_timeout(0));
  auto other = core::open_connection_at(core::database_file_path(root_));
  ASSERT_TRUE(other);
  // IMMEDIATE takes the write lock right away, before any statement writes.
  ASSERT_TRUE(other->execute("BEGIN IMMEDIATE"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    (void)other->execute("COMMIT");
  });
  SessionCreateContext context = lane_context();
  context.agent_runtime = AgentRuntimeUpdate{"p1", "a1", "", std::nullopt, std::nullopt, std::nullopt};
  const auto started = std::chrono::steady_clock::now();
  auto created = create_session_record(db_, "/work/x", sessions_dir("alpha"), context);
  // Joined before the first assertion: a failed ASSERT leaves the function, and destroying a
  // thread that is still joinable ends the whole process.
  release.join();
  ASSERT_TRUE(created) << created.error().text;
  // The lock is held for 400 ms, but the thread starts before the clock is read, so 50 ms are
  // allowed for that gap.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(350));
  // One row and one transcript show that the attempts made under the lock left nothing extra.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(transcripts(), 1u);
  const CanonicalSessionRow stored = row(created->record.id);
  EXPECT_EQ(stored.assignment_id, "as1");
  EXPECT_EQ(stored.runtime_cwd, "/work/assignment");
  // The agent_runtime part of the context makes the new session the agent's main one, in the same
  // call that creates it.
  EXPECT_EQ(text("SELECT main_session_id FROM agent_runtime_states WHERE agent_id = 'a1'"), created->record.id);
  EXPECT_EQ(text("SELECT status FROM agent_runtime_states WHERE agent_id = 'a1'"), "idle");
}

TEST_F(SessionLifecycleTest, FailedCreateLeavesNoRowLinkOrTranscript) {
  SessionCreateContext context = lane_context();
  context.role_instance_id = "ri1";
  context.bind_role_instance_session = true;
  // No agent has this id, so the session row is refused. The role instance binding is requested as
  // well, so that the empty link checked below means something.
  context.agent_id = "no-such-agent";
  auto created = create_session_record(db_, "/work/x", sessions_dir("alpha"), context);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().text.starts_with("Unable to upsert canonical session row")) << created.error().text;
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(transcripts(), 0u);
  EXPECT_EQ(text("SELECT session_id FROM role_instances WHERE id = 'ri1'"), std::nullopt);

  // A missing assignment is dropped, not an error.
  SessionCreateContext loose = lane_context();
  loose.assignment_id = "gone";
  auto made = create_session_record(db_, "/work/x", sessions_dir("alpha"), loose);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(row(made->record.id).assignment_id, std::nullopt);
  EXPECT_EQ(row(made->record.id).primary_assignment_id, std::nullopt);
}

TEST_F(SessionLifecycleTest, RotateBindAndClose) {
  // Refused rather than missing: the remote door answers it 400.
  const auto unknown = rotate_session_record(db_, "/w", sessions_dir("alpha"), "nobody", lane_context());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().text.starts_with("Session nobody is missing its canonical session row"));
  EXPECT_EQ(unknown.error().code, core::FailureCode::stale);
  EXPECT_EQ(transcripts(), 0u);

  auto first = create_session_record(db_, "/work/x", sessions_dir("alpha"), lane_context());
  ASSERT_TRUE(first) << first.error().text;
  const std::string old_id = first->record.id;
  // The old session is retired and its successor created in one call. The old row loses its
  // current task but keeps the primary one, and the two rows point at each other.
  auto second = rotate_session_record(db_, "/work/x", sessions_dir("alpha"), old_id, lane_context());
  ASSERT_TRUE(second) << second.error().text;
  const CanonicalSessionRow old_row = row(old_id);
  EXPECT_EQ(old_row.lifecycle_state, "superseded");
  EXPECT_EQ(old_row.session_status, "closed");
  EXPECT_EQ(old_row.list_visibility, "hidden");
  EXPECT_EQ(old_row.hidden_reason, "superseded");
  EXPECT_EQ(old_row.task_id, std::nullopt);
  EXPECT_EQ(old_row.primary_task_id, "t1");  // kept, as a close keeps it
  EXPECT_EQ(text("SELECT superseded_by_session_id FROM sessions WHERE id = '" + old_id + "'"), second->record.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = '" + old_id +
                  "' AND closed_at IS NOT NULL AND "
                  "archived_at IS NOT NULL"),
            1);
  EXPECT_EQ(text("SELECT supersedes_session_id FROM sessions WHERE id = '" + second->record.id + "'"), old_id);

  const std::string id = second->record.id;
  // The last argument asks for the archive. Repeating the close with false does not undo it:
  // archived_at stays set.
  ASSERT_TRUE(close_active_assignment_session(db_, id, std::nullopt, true));
  CanonicalSessionRow closed = row(id);
  EXPECT_EQ(closed.lifecycle_state, "archived");
  EXPECT_EQ(closed.task_id, std::nullopt);
  EXPECT_EQ(closed.primary_assignment_id, "as1");
  ASSERT_TRUE(close_active_assignment_session(db_, id, std::nullopt, false));  // keeps the archive time
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = '" + id + "' AND archived_at IS NOT NULL"), 1);
  EXPECT_EQ(row(id).primary_task_id, "t1");

  SessionBindContext bind;
  bind.task_id = "t1";
  // Binding reopens the session: the state is active again and both the close and the archive time
  // are cleared. The context names a task but no worker, and no worker is read back, although the
  // session was created for agent a1.
  ASSERT_TRUE(bind_session_context(db_, id, bind));
  const CanonicalSessionRow bound = row(id);
  EXPECT_EQ(bound.lifecycle_state, "active");
  EXPECT_EQ(bound.session_status, "active");
  EXPECT_EQ(bound.worker_type, std::nullopt);
  EXPECT_EQ(bound.owner_worker_type, std::nullopt);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM sessions WHERE id = '" + id + "' AND closed_at IS NULL AND archived_at IS NULL"), 1);
}

}  // namespace
}  // namespace tessellar::sessions
