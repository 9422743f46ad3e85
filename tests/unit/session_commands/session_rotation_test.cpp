// Fresh sessions for bound work against the real Pi and the fake model, with the lane runtime's rotation in the
// services: an agent lane's session is succeeded and its assignment moved and restarted on the successor, a role lane's
// and a role instance's session follow their instance, a session that an agent's state names continues as its main
// session, and a rotation that fails leaves the predecessor as it was, with no successor left behind.
#include <gtest/gtest.h>

#include "../agents_runtime/agents_runtime_fixture.hpp"
#include "lanes/session_rotation.hpp"
#include "pi/session_files.hpp"
#include "records/lanes.hpp"
#include "records/sessions.hpp"
#include "session_commands/session_commands.hpp"
#include "session_commands/session_lane_hooks.hpp"
#include "tasks/assignment_reads.hpp"

namespace tessellar::session_commands {
namespace {

using testing::wait_until;

namespace fs = std::filesystem;

class SessionRotationTest : public testing::AgentsRuntimeTest {
 protected:
  void SetUp() override {
    AgentsRuntimeTest::SetUp();
    state_->services().session_lane_hooks = lanes::lane_session_rotation(*state_);
    add_workflow("w1", "l1");
  }
  // A session of project alpha, on disk and in the database.
  std::string add_alpha_session(const std::string& id, const std::string& kind = "standalone") {
    const auto path =
        write_transcript(sessions_dir("alpha") / (id + ".jsonl"), id, "hello there", runtime_root("alpha").string());
    add_session_row(id, ", project_id", ", 'p1'");
    exec("UPDATE sessions SET session_path = " + testing::sql_text(path.string()) +
         ", session_kind = " + testing::sql_text(kind) + " WHERE id = " + testing::sql_text(id));
    return id;
  }
  std::string column(const std::string& session, const std::string& name) {
    return value("SELECT " + name + " FROM sessions WHERE id = " + testing::sql_text(session));
  }
  core::Outcome<RotatedSession> rotate(const std::string& session) {
    auto assignment = tasks::assignment_reads::get_active_assignment_for_session(db_, session);
    if (!assignment) return core::failure(assignment.error().text);
    if (!*assignment) return core::failure("no open assignment on " + session);
    return session_lane_hooks(*state_).rotate_assignment_session(db_, **assignment, session);
  }
  std::size_t transcripts() const {
    std::size_t found = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sessions_dir("alpha"), ec)) found += entry.is_regular_file();
    return found;
  }
  // The defaults are the session's last model and thinking level changes in its transcript, which each later Pi
  // starts with.
  bool applied_defaults(const std::string& session, const std::string& model, const std::string& thinking) {
    const std::vector<std::string> wanted{"--model", "fake/" + model, "--thinking", thinking};
    return wait_until(
        [&] {
          auto path = pi::get_session_path(sessions_dir("alpha"), session);
          return path && pi::transcript_model_launch_args(*path) == wanted;
        },
        std::chrono::seconds(60));
  }
  bool transcript_shows(const std::string& session, const std::string& text) {
    return wait_until([&] { return transcript_of(sessions_dir("alpha"), session).find(text) != std::string::npos; },
                      std::chrono::seconds(60));
  }
};

TEST_F(SessionRotationTest, AnAgentLaneMovesOntoTheSuccessorAndStartsThere) {
  add_agent("a1");  // global: one runtime state for every project
  exec("UPDATE agents SET provider = 'fake', model = 'fake-think', thinking_level = 'high' WHERE id = 'a1'");
  const std::string source = add_alpha_session("s-lane", "agent_main");
  add_agent_runtime("tessellar", "a1", source);
  add_task("t1", "p1", "in_progress", std::string("w1"), std::string("l1"));
  add_assignment("as1", "t1", "w1", "l1", "agent", std::string("a1"), "active", source, std::nullopt,
                 runtime_root("alpha").string());
  exec("UPDATE task_lane_assignments SET prompt = 'Carry on with the lane' WHERE id = 'as1'");

  auto record = create_contextual_session(*app_, source, std::nullopt, std::nullopt);
  ASSERT_TRUE(record) << record.error().text;
  const std::string successor = record->id;
  EXPECT_EQ(column(source, "superseded_by_session_id"), successor);
  EXPECT_EQ(column(source, "list_visibility"), "hidden");
  EXPECT_EQ(value("SELECT status FROM task_lane_assignments WHERE id = 'as1'"), "canceled");
  const std::string moved =
      value("SELECT id FROM task_lane_assignments WHERE session_id = " + testing::sql_text(successor));
  EXPECT_EQ(value("SELECT status || ' ' || worker_id || ' ' || prompt FROM task_lane_assignments WHERE id = " +
                  testing::sql_text(moved)),
            "active a1 Carry on with the lane");
  EXPECT_EQ(column(successor, "session_kind"), "agent_main");
  EXPECT_EQ(column(successor, "assignment_id"), moved);
  EXPECT_EQ(column(successor, "agent_id") + " " + column(successor, "role_instance_id"), "a1 (null)");
  EXPECT_EQ(value("SELECT main_session_id FROM agent_runtime_states WHERE agent_id = 'a1'"), successor);
  // The agent's model and thinking level went to the successor's Pi (which keeps them as its defaults), and the
  // lane's prompt ran there.
  EXPECT_TRUE(applied_defaults(successor, "fake-think", "high"));
  EXPECT_TRUE(transcript_shows(successor, "Carry on with the lane"));

  // Asked again for the same predecessor: the same successor, no second replacement.
  auto again = create_contextual_session(*app_, source, std::nullopt, std::nullopt);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->id, successor);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_lane_assignments WHERE task_id = 't1'"), 2);
}

TEST_F(SessionRotationTest, RoleSessionsFollowTheirInstance) {
  add_role("r1");
  exec("UPDATE roles SET provider = 'fake', model = 'fake-think', thinking_level = 'low' WHERE id = 'r1'");
  // A role lane: the successor belongs to the instance, with no agent.
  const std::string lane_source = add_alpha_session("s-role-lane", "role_instance");
  add_role_instance("ri1", "r1", "running", lane_source);
  add_task("t1", "p1", "in_progress", std::string("w1"), std::string("l1"));
  add_assignment("as1", "t1", "w1", "l1", "role", std::string("r1"), "active", lane_source, std::string("ri1"));
  auto rotated = rotate(lane_source);
  ASSERT_TRUE(rotated) << rotated.error().text;
  EXPECT_EQ(rotated->task_id, "t1");
  EXPECT_EQ(rotated->project_id, "p1");
  EXPECT_EQ(column(rotated->session_id, "session_kind"), "role_instance");
  EXPECT_EQ(column(rotated->session_id, "agent_id") + " " + column(rotated->session_id, "role_instance_id"),
            "(null) ri1");
  EXPECT_EQ(value("SELECT session_id FROM role_instances WHERE id = 'ri1'"), rotated->session_id);
  EXPECT_EQ(value("SELECT role_instance_id FROM task_lane_assignments WHERE session_id = " +
                  testing::sql_text(rotated->session_id)),
            "ri1");
  // The role's model and thinking level wait for the successor's first Pi, here a model query's.
  auto model = get_session_model_state(*app_, rotated->session_id);
  ASSERT_TRUE(model) << model.error().text;
  EXPECT_EQ(model->current_model ? model->current_model->id : "", "fake-think");
  EXPECT_EQ(model->current_thinking_level, "low");
  EXPECT_TRUE(applied_defaults(rotated->session_id, "fake-think", "low"));

  // An instance's own session outside any lane: succeeded for the instance.
  const std::string own = add_alpha_session("s-role-own", "role_instance");
  add_role_instance("ri2", "r1", "idle", own);
  auto successor = create_contextual_session(*app_, own, std::nullopt, std::nullopt);
  ASSERT_TRUE(successor) << successor.error().text;
  EXPECT_EQ(column(own, "superseded_by_session_id"), successor->id);
  EXPECT_EQ(column(successor->id, "role_instance_id"), "ri2");
  EXPECT_EQ(value("SELECT session_id FROM role_instances WHERE id = 'ri2'"), successor->id);

  // A finished instance holds nothing: a fresh standalone session that supersedes nothing.
  const std::string done = add_alpha_session("s-role-done", "role_instance");
  add_role_instance("ri3", "r1", "completed", done);
  auto fresh = create_contextual_session(*app_, done, std::nullopt, std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(column(fresh->id, "session_kind"), "standalone");
  EXPECT_EQ(column(done, "superseded_by_session_id"), "(null)");
}

// A role instance's assignment that is not the session's open one (its lane is no longer the task's current lane)
// but that the session's row still names moves onto the instance's successor with it; a completed one stays behind.
TEST_F(SessionRotationTest, ARoleInstancesAssignmentFoundThroughItsSessionMovesWithIt) {
  add_role("r1");
  add_task("t1", "p1", "in_progress", std::string("w1"), std::string("l1"));
  exec("UPDATE tasks SET current_lane_id = 'l-next' WHERE id = 't1'");
  const std::string source = add_alpha_session("s-role-fallback", "role_instance");
  add_role_instance("ri1", "r1", "waiting", source);
  add_assignment("as1", "t1", "w1", "l1", "role", std::string("r1"), "queued", source, std::string("ri1"));
  exec("UPDATE sessions SET assignment_id = 'as1' WHERE id = " + testing::sql_text(source));
  ASSERT_FALSE(*tasks::assignment_reads::get_active_assignment_for_session(db_, source));

  auto successor = create_contextual_session(*app_, source, std::nullopt, std::nullopt);
  ASSERT_TRUE(successor) << successor.error().text;
  EXPECT_EQ(column(source, "superseded_by_session_id"), successor->id);
  EXPECT_EQ(column(successor->id, "role_instance_id"), "ri1");
  EXPECT_EQ(value("SELECT session_id FROM role_instances WHERE id = 'ri1'"), successor->id);
  const std::string moved =
      value("SELECT id FROM task_lane_assignments WHERE session_id = " + testing::sql_text(successor->id));
  EXPECT_NE(moved, "(null)");
  EXPECT_NE(moved, "as1");
  EXPECT_EQ(column(successor->id, "assignment_id"), moved);
  EXPECT_EQ(value("SELECT session_id FROM task_lane_assignments WHERE id = 'as1'"), "(null)");

  // The same with the row naming an assignment that is done: the instance's session alone is succeeded.
  const std::string done = add_alpha_session("s-role-done-lane", "role_instance");
  add_role_instance("ri2", "r1", "idle", done);
  add_assignment("as2", "t1", "w1", "l1", "role", std::string("r1"), "completed", done, std::string("ri2"));
  exec("UPDATE sessions SET assignment_id = 'as2' WHERE id = " + testing::sql_text(done));
  auto alone = create_contextual_session(*app_, done, std::nullopt, std::nullopt);
  ASSERT_TRUE(alone) << alone.error().text;
  EXPECT_EQ(column(alone->id, "role_instance_id"), "ri2");
  EXPECT_EQ(value("SELECT session_id FROM task_lane_assignments WHERE id = 'as2'"), done);
}

TEST_F(SessionRotationTest, ASessionThatAnAgentsStateNamesContinuesAsItsMainSession) {
  add_agent("a1");
  exec("UPDATE agents SET provider = 'fake', model = 'fake-think', thinking_level = 'medium' WHERE id = 'a1'");
  const std::string source = add_alpha_session("s-named");
  add_agent_runtime("tessellar", "a1", source);
  auto successor = create_contextual_session(*app_, source, std::nullopt, std::nullopt);
  ASSERT_TRUE(successor) << successor.error().text;
  EXPECT_EQ(column(successor->id, "session_kind"), "agent_main");
  EXPECT_EQ(column(source, "superseded_by_session_id"), successor->id);
  EXPECT_EQ(value("SELECT main_session_id FROM agent_runtime_states WHERE agent_id = 'a1'"), successor->id);
  EXPECT_TRUE(applied_defaults(successor->id, "fake-think", "medium"));
}

TEST_F(SessionRotationTest, AFailedRotationLeavesThePredecessorAndNoSuccessor) {
  add_agent("a1");  // no runtime state
  add_agent("a2");
  add_agent_runtime("tessellar", "a2", std::nullopt);
  struct Case {
    std::string worker_type;
    std::optional<std::string> worker;
    std::string status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"user", std::nullopt, "active", "Unsupported assignment worker type user for session rotation"},
      {"agent", std::string("a1"), "active", "Agent runtime state for a1 in project p1 was not found"},
      {"role", std::string("r1"), "active", "Assignment as2 is missing a role instance id"},
      // Fails after the successor was written: its row and its transcript go again.
      {"agent", std::string("a2"), "paused_by_user", "Assignment as3 is not open and cannot rotate sessions"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.error);
    const std::string n = std::to_string(i);
    const std::string source = add_alpha_session("s-fail-" + n);
    const fs::path lane_dir = base_ / ("lane-" + n);
    add_task("t" + n, "p1", "in_progress", std::string("w1"), std::string("l1"));
    add_assignment("as" + n, "t" + n, "w1", "l1", c.worker_type, c.worker, c.status, source, std::nullopt,
                   lane_dir.string());
    const auto sessions_before = count("SELECT COUNT(*) FROM sessions");
    const auto files_before = transcripts();
    auto rotated = rotate(source);
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error().text, c.error);
    EXPECT_TRUE(fs::is_directory(lane_dir));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), sessions_before);
    EXPECT_EQ(transcripts(), files_before);
    EXPECT_EQ(column(source, "superseded_by_session_id"), "(null)");
    EXPECT_EQ(value("SELECT status FROM task_lane_assignments WHERE id = 'as" + n + "'"), c.status);
  }
}

}  // namespace
}  // namespace tessellar::session_commands
