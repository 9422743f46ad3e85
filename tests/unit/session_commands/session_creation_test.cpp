// Creating sessions against the real Pi and the fake model: a standalone session, an agent's main session and its
// successor, a contextual successor asked for twice, a lane session that only the lane runtime may rotate, and the
// lane assignment that a stop pauses and a dismissal lets go of.
#include <gtest/gtest.h>

#include "../agents_runtime/agents_runtime_fixture.hpp"
#include "core/session_tracking.hpp"
#include "live/session_runtime.hpp"
#include "records/agents.hpp"
#include "records/sessions.hpp"
#include "session_commands/session_commands.hpp"

namespace tessellar::session_commands {
namespace {

class SessionCreationTest : public testing::AgentsRuntimeTest {
 protected:
  std::string column(const std::string& session, const std::string& name) {
    return value("SELECT " + name + " FROM sessions WHERE id = " + testing::sql_text(session));
  }
};

TEST_F(SessionCreationTest, AStandaloneSessionRunsFollowedAndIsRecorded) {
  auto created = create_session(*app_, std::string("  Notes  "), std::string("alpha"), std::nullopt);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->title, "Notes");
  EXPECT_TRUE(created->subscribed);
  EXPECT_EQ(column(created->id, "session_kind"), "standalone");
  EXPECT_EQ(column(created->id, "project_id"), "p1");
  EXPECT_NE(live::maybe_runtime(*state_, created->id), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM domain_events WHERE topic = 'session.created' AND entity_id = " +
                  testing::sql_text(created->id)),
            1);

  // Through the bridge an agent may not stop the operator's own session; the runtime keeps running.
  add_agent("a1");
  const records::AuthorizationContext agent{"agent", "a1"};
  auto refused = stop_session_runtime(*app_, created->id, std::nullopt, &agent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "agent a1 may not stop session " + created->id);
  EXPECT_NE(live::maybe_runtime(*state_, created->id), nullptr);

  // Without a title and without an agent the session is named by its id.
  auto untitled = create_session(*app_, std::nullopt, std::string("alpha"), std::nullopt);
  ASSERT_TRUE(untitled) << untitled.error();
  EXPECT_NE(untitled->id, created->id);
  EXPECT_EQ(untitled->title, "Session " + untitled->id.substr(0, 8));

  // The transcript opens with the configured opener, given the path as its one argument.
  const auto opened_list = base_ / "opened.txt";
  testing::write_file(base_ / "bin/opener", "#!/bin/sh\necho \"$1\" >> " + opened_list.string() + "\n");
  std::filesystem::permissions(base_ / "bin/opener", std::filesystem::perms::owner_all);
  env_.set("TESSELLAR_OPEN_PATH_COMMAND", (base_ / "bin/opener").string());
  auto opened = open_session_file(created->id);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(read_text(opened_list), *opened + "\n");
  testing::write_file(base_ / "bin/refuse", "#!/bin/sh\necho ' no viewer ' >&2\nexit 3\n");
  std::filesystem::permissions(base_ / "bin/refuse", std::filesystem::perms::owner_all);
  env_.set("TESSELLAR_OPEN_PATH_COMMAND", (base_ / "bin/refuse").string());
  EXPECT_EQ(open_session_file(created->id).error(),
            "Unable to open " + *opened + " with " + (base_ / "bin/refuse").string() + ": no viewer");
  // Without a command of its own it takes the desktop's opener, the one every other open goes through.
  env_.unset("TESSELLAR_OPEN_PATH_COMMAND");
  env_.set("TESSELLAR_OPEN_COMMAND", (base_ / "bin/opener").string());
  ASSERT_TRUE(open_session_file(created->id));
  EXPECT_EQ(read_text(opened_list), *opened + "\n" + *opened + "\n");
}

TEST_F(SessionCreationTest, AnAgentsMainSessionIsSucceededOnceForOnePredecessor) {
  add_agent("a1");
  auto first = create_session(*app_, std::string("   "), std::string("alpha"), std::string("a1"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->title, "a1 main session");
  EXPECT_EQ(column(first->id, "session_kind"), "agent_main");
  EXPECT_EQ(value("SELECT main_session_id FROM agent_runtime_states WHERE agent_id = 'a1'"),
            first->id);

  // A second creation succeeds the first: the predecessor is superseded and hidden, its runtime gone.
  auto second = create_session(*app_, std::nullopt, std::string("alpha"), std::string("a1"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(column(first->id, "superseded_by_session_id"), second->id);
  EXPECT_EQ(column(second->id, "supersedes_session_id"), first->id);
  EXPECT_EQ(column(first->id, "list_visibility"), "hidden");
  EXPECT_EQ(live::maybe_runtime(*state_, first->id), nullptr);
  EXPECT_EQ(value("SELECT main_session_id FROM agent_runtime_states WHERE agent_id = 'a1'"),
            second->id);

  // Two contextual creations for the same predecessor give one successor, and the chain does not grow.
  auto third = create_contextual_session(*app_, second->id, std::nullopt, std::nullopt);
  ASSERT_TRUE(third) << third.error();
  auto again = create_contextual_session(*app_, second->id, std::nullopt, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, third->id);
  // The successor of its own main session is what the agent's state names from now on.
  EXPECT_EQ(value("SELECT main_session_id FROM agent_runtime_states WHERE agent_id = 'a1'"), third->id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE supersedes_session_id = " + testing::sql_text(second->id)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE session_kind = 'agent_main'"), 3);
}

TEST_F(SessionCreationTest, LaneSessionsAreRotatedByTheLaneRuntimeAndReleasedByStopAndDismissal) {
  auto created = create_session(*app_, std::string("Lane work"), std::string("alpha"), std::nullopt);
  ASSERT_TRUE(created) << created.error();
  const std::string session = created->id;
  add_agent("a1");
  add_workflow("w1", "l1");
  add_task("t1", "p1", "in_progress", std::string("w1"), std::string("l1"));
  add_assignment("as1", "t1", "w1", "l1", "agent", std::string("a1"), "active", session);

  auto rotated = create_contextual_session(*app_, session, std::nullopt, std::nullopt);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error(), "Unable to rotate the session of lane assignment as1: the lane runtime is not running");

  auto stopped = stop_session_runtime(*app_, session, std::string("  enough "));
  ASSERT_TRUE(stopped) << stopped.error();
  // Nothing was running: the stop ends the process and the lane's work, and pauses no run.
  EXPECT_NE(stopped->status, "paused");
  EXPECT_EQ(live::maybe_runtime(*state_, session), nullptr);
  EXPECT_EQ(value("SELECT status FROM task_lane_assignments WHERE id = 'as1'"), "paused_by_user");
  EXPECT_EQ(value("SELECT session_id FROM task_lane_assignments WHERE id = 'as1'"), session);
  EXPECT_EQ(value("SELECT json_extract(payload_json, '$.notes') FROM domain_events WHERE topic = "
                  "'session.stopped_by_user'"),
            "  enough ");

  ASSERT_TRUE(delete_session(*app_, session));
  EXPECT_EQ(column(session, "hidden_reason"), "user_dismissed");
  EXPECT_EQ(value("SELECT session_id FROM task_lane_assignments WHERE id = 'as1'"), "(null)");
}

}  // namespace
}  // namespace tessellar::session_commands
