// An agent's terminal against the real Pi: an agent that never had a main session gets one when its terminal opens,
// once the agents runtime is wired; without it the terminal refuses as before.
#include <gtest/gtest.h>

#include "agents_runtime/runtime_commands.hpp"
#include "agents_runtime_fixture.hpp"
#include "core/session_tracking.hpp"
#include "live/agent_terminal.hpp"
#include "live/agent_terminal_commands.hpp"
#include "records/sessions.hpp"

namespace tessellar::agents_runtime {
namespace {

using testing::wait_until;

using TerminalMainSessionTest = testing::AgentsRuntimeTest;

TEST_F(TerminalMainSessionTest, OpeningTheTerminalEnsuresTheMainSessionFirst) {
  add_agent("a1");
  auto refused = live::open_agent_session_terminal(*app_, "a1", std::string("p1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Agent a1 does not have a main session");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);

  state_->services().agent_main_sessions = agent_terminal_main_sessions();
  auto opened = live::open_agent_session_terminal(*app_, "a1", std::string("p1"));
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(value("SELECT main_session_id FROM agent_runtime_states WHERE agent_id = 'a1'"), opened->id);
  EXPECT_EQ(value("SELECT session_kind FROM sessions WHERE id = " + testing::sql_text(opened->id)), "agent_main");
  EXPECT_FALSE(opened->subscribed);
  auto held = state_->sessions().get_terminal_session(opened->id);
  ASSERT_TRUE(held) << held.error().text;
  auto terminal = std::dynamic_pointer_cast<live::AgentTerminalSession>(*held);
  ASSERT_NE(terminal, nullptr);
  // The terminal took the session: no live runtime was started on its transcript.
  EXPECT_EQ(live::maybe_runtime(*state_, opened->id), nullptr);

  ASSERT_TRUE(live::shutdown_agent_terminal_session(*state_, opened->id));
  EXPECT_TRUE(wait_until([&] { return terminal->ended(); }, std::chrono::seconds(20)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE session_kind = 'agent_main'"), 1);
}

}  // namespace
}  // namespace tessellar::agents_runtime
