// Creating sessions against the real Pi and the fake model: a standalone session, an agent's main session and its
// successor, a contextual successor asked for twice, a lane session that only the lane runtime may rotate, and the
// lane assignment that a stop and a dismissal leave open on its session.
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
  ASSERT_TRUE(created) << created.error().text;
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
  EXPECT_EQ(refused.error().text, "agent a1 may not stop session " + created->id);
  EXPECT_NE(live::maybe_runtime(*state_, created->id), nullptr);

  // Without a title and without an agent the session is named by its id.
  auto untitled = create_session(*app_, std::nullopt, std::string("alpha"), std::nullopt);
  ASSERT_TRUE(untitled) << untitled.error().text;
  EXPECT_NE(untitled->id, created->id);
  EXPECT_EQ(untitled->title, "Session " + untitled->id.substr(0, 8));

  // The transcript opens with the configured opener, given the path as its one argument.
  const auto opened_list = base_ / "opened.txt";
  testing::write_file(base_ / "bin/opener", "#!/bin/sh\necho \"$1\" >> " + opened_list.string() + "\n");
  std::filesystem::permissions(base_ / "bin/opener", std::filesystem::perms::owner_all);
  env_.set("TESSELLAR_OPEN_PATH_COMMAND", (base_ / "bin/opener").string());
  auto opened = open_session_file(created->id);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(read_text(opened_list), *opened + "\n");
  testing::write_file(base_ / "bin/refuse", "#!/bin/sh\necho ' no viewer ' >&2\nexit 3\n");
  std::filesystem::permissions(base_ / "bin/refuse", std::filesystem::perms::owner_all);
  env_.set("TESSELLAR_OPEN_PATH_COMMAND", (base_ / "bin/refuse").string());
  EXPECT_EQ(open_session_file(created->id).error().text,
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
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->title, "a1 main session");
  EXPECT_EQ(column(first->id, "session_kind"), "agent_main");
  EXPECT_EQ(value("SELECT main_session_id FROM agent_runtime_states WHERE agent_id = 'a1'"), first->id);

  // A second creation succeeds the first: the predecessor is superseded and hidden, its runtime gone.
  auto second = create_session(*app_, std::nullopt, std::string("alpha"), std::string("a1"));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(column(first->id, "superseded_by_session_id"), second->id);
  EXPECT_EQ(column(second->id, "supersedes_session_id"), first->id);
  EXPECT_EQ(column(first->id, "list_visibility"), "hidden");
  EXPECT_EQ(live::maybe_runtime(*state_, first->id), nullptr);
  EXPECT_EQ(value("SELECT main_session_id FROM agent_runtime_states WHERE agent_id = 'a1'"), second->id);

  // Two contextual creations for the same predecessor give one successor, and the chain does not grow.
  auto third = create_contextual_session(*app_, second->id, std::nullopt, std::nullopt);
  ASSERT_TRUE(third) << third.error().text;
  auto again = create_contextual_session(*app_, second->id, std::nullopt, std::nullopt);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->id, third->id);
  // The successor of its own main session is what the agent's state names from now on.
  EXPECT_EQ(value("SELECT main_session_id FROM agent_runtime_states WHERE agent_id = 'a1'"), third->id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE supersedes_session_id = " + testing::sql_text(second->id)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE session_kind = 'agent_main'"), 3);
}

// With another agent given: it takes the session the user is in when it has a runtime state in the project (the
// successor becomes its main session), else the predecessor's own agent goes on; a session of no agent gives the
// given agent a fresh session titled like it, superseding nothing.
TEST_F(SessionCreationTest, AGivenAgentSucceedsTheSessionOnlyWhereItWorksInTheProject) {
  add_agent("a1");
  add_agent("a2");
  add_agent("a3");
  auto main = create_session(*app_, std::string("Planning"), std::string("alpha"), std::string("a1"));
  ASSERT_TRUE(main) << main.error().text;

  // a2 has no runtime state in the project: a1's main session goes on, and a2 gets nothing.
  auto continued = create_contextual_session(*app_, main->id, std::nullopt, std::string("a2"));
  ASSERT_TRUE(continued) << continued.error().text;
  EXPECT_EQ(column(continued->id, "supersedes_session_id"), main->id);
  EXPECT_EQ(column(continued->id, "agent_id"), "a1");
  EXPECT_EQ(continued->title, "Planning");
  EXPECT_EQ(value("SELECT main_session_id FROM agent_runtime_states WHERE agent_id = 'a1'"), continued->id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runtime_states WHERE agent_id = 'a2'"), 0);

  // Once a2 works in the project, the session the user is in becomes a2's main session.
  // (a2 works in this project only: a global agent keeps one runtime state for every project.)
  exec("UPDATE agents SET scope = 'project', project_id = 'p1' WHERE id = 'a2'");
  add_agent_runtime("p1", "a2", std::nullopt);
  auto taken = create_contextual_session(*app_, continued->id, std::nullopt, std::string("a2"));
  ASSERT_TRUE(taken) << taken.error().text;
  EXPECT_EQ(column(taken->id, "supersedes_session_id"), continued->id);
  EXPECT_EQ(column(taken->id, "agent_id"), "a2");
  EXPECT_EQ(column(taken->id, "session_kind"), "agent_main");
  EXPECT_EQ(taken->title, "Planning");
  EXPECT_EQ(value("SELECT main_session_id FROM agent_runtime_states WHERE agent_id = 'a2'"), taken->id);

  // A standalone session and an agent new to the project: a fresh main session of it, the predecessor left alone.
  auto notes = create_session(*app_, std::string("Notes"), std::string("alpha"), std::nullopt);
  ASSERT_TRUE(notes) << notes.error().text;
  auto fresh = create_contextual_session(*app_, notes->id, std::nullopt, std::string("a3"));
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(column(fresh->id, "supersedes_session_id"), "(null)");
  EXPECT_EQ(column(notes->id, "superseded_by_session_id"), "(null)");
  EXPECT_EQ(column(fresh->id, "session_kind"), "agent_main");
  EXPECT_EQ(fresh->title, "Notes");
  EXPECT_EQ(value("SELECT main_session_id FROM agent_runtime_states WHERE agent_id = 'a3'"), fresh->id);

  // With an agent given, the answer is announced once, after the creation, under the record's own title.
  std::vector<std::string> announced;  // newest first
  for (const auto& entry : state_->log_entries()) {
    if (entry.target == "agent.session.create") announced.push_back(entry.message);
  }
  const auto at = [&](const std::string& line) {
    EXPECT_EQ(std::count(announced.begin(), announced.end(), line), 1) << line;
    return std::find(announced.begin(), announced.end(), line) - announced.begin();
  };
  EXPECT_LT(at("Returning contextual agent session " + fresh->id + " (title=Notes) for agent a3"),
            at("Created contextual agent session " + fresh->id + " from " + notes->id +
               " for agent a3 in project slug <default>"));
  at("Returning contextual agent session " + taken->id + " (title=Planning) for agent a2");
}

TEST_F(SessionCreationTest, LaneSessionsAreRotatedByTheLaneRuntimeAndKeptByStopAndDismissal) {
  auto created = create_session(*app_, std::string("Lane work"), std::string("alpha"), std::nullopt);
  ASSERT_TRUE(created) << created.error().text;
  const std::string session = created->id;
  add_agent("a1");
  add_workflow("w1", "l1");
  add_task("t1", "p1", "in_progress", std::string("w1"), std::string("l1"));
  add_assignment("as1", "t1", "w1", "l1", "agent", std::string("a1"), "active", session);

  auto rotated = create_contextual_session(*app_, session, std::nullopt, std::nullopt);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().text,
            "Unable to rotate the session of lane assignment as1: the lane runtime is not running");

  // The live runtime is idle: its process still goes, the transcript notes the stop and the record comes back
  // paused. The lane assignment stays open on the same session.
  ASSERT_NE(live::maybe_runtime(*state_, session), nullptr);
  auto stopped = stop_session_runtime(*app_, session, std::string("  enough "));
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_EQ(stopped->status, "paused");
  EXPECT_EQ(live::maybe_runtime(*state_, session), nullptr);
  EXPECT_NE(transcript_of(sessions_dir("alpha"), session).find("Session run stopped by operator. enough"),
            std::string::npos);
  EXPECT_EQ(value("SELECT status FROM task_lane_assignments WHERE id = 'as1'"), "active");
  EXPECT_EQ(value("SELECT session_id FROM task_lane_assignments WHERE id = 'as1'"), session);
  // Stopped again, nothing is live: nothing is written and the record keeps the status its loading gives.
  auto again = stop_session_runtime(*app_, session, std::nullopt);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(value("SELECT json_extract(payload_json, '$.notes') FROM domain_events WHERE topic = "
                  "'session.stopped_by_user'"),
            "  enough ");

  ASSERT_TRUE(delete_session(*app_, session));
  EXPECT_EQ(column(session, "hidden_reason"), "user_dismissed");
  EXPECT_EQ(value("SELECT status FROM task_lane_assignments WHERE id = 'as1'"), "active");
  EXPECT_EQ(value("SELECT session_id FROM task_lane_assignments WHERE id = 'as1'"), session);
}

}  // namespace
}  // namespace tessellar::session_commands
