// A due reminder of an agent reaches its main session: the sessions side in the state's services starts the session's
// live runtime (the real Pi against the fake model) and the reminder's text is what the model is sent.
#include <gtest/gtest.h>

#include "agents_runtime/agent_dispatch.hpp"
#include "agents_runtime/reminder_sessions.hpp"
#include "agents_runtime_fixture.hpp"
#include "core/app_state.hpp"
#include "pi/session_contexts.hpp"
#include "records/agents.hpp"
#include "records/reminders.hpp"
#include "workflows/worker_reminders.hpp"

namespace tessellar::agents_runtime {
namespace {

using testing::wait_until;

using ReminderSessionsTest = testing::AgentsRuntimeTest;

TEST_F(ReminderSessionsTest, ADueAgentReminderIsSentIntoItsMainSession) {
  add_agent("a1");
  auto context = pi::session_context_for_project_id("p1");
  ASSERT_TRUE(context) << context.error().text;
  auto main = ensure_main_session(*state_, context->project_runtime_root, context->sessions_dir, "p1", "a1");
  ASSERT_TRUE(main) << main.error().text;
  ASSERT_TRUE(main->main_session_id);
  records::RemindMeInput input;
  input.message = "Reminder: look at the build again";
  input.delay_seconds = 60;
  auto scheduled = workflows::schedule_reminder_for_authorization(db_, records::AuthorizationContext{"agent", "a1"},
                                                                  *main->main_session_id, input);
  ASSERT_TRUE(scheduled) << scheduled.error().text;
  const auto later = std::chrono::system_clock::now() + std::chrono::minutes(2);

  // Before the state has a sessions side the reminder waits.
  auto waiting = workflows::process_due_reminders_at(*app_, later);
  ASSERT_TRUE(waiting) << waiting.error().text;
  EXPECT_EQ(*waiting, 0u);
  EXPECT_TRUE(*workflows::get_worker_reminder(db_, scheduled->id));

  state_->services().reminder_sessions = live_reminder_sessions(*state_);
  auto delivered = workflows::process_due_reminders_at(*app_, later);
  ASSERT_TRUE(delivered) << delivered.error().text;
  EXPECT_EQ(*delivered, 1u);
  EXPECT_FALSE(*workflows::get_worker_reminder(db_, scheduled->id));
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& request : server_.requests())
          if (request.find("look at the build again") != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(live::maybe_runtime(*state_, *main->main_session_id));
}

}  // namespace
}  // namespace tessellar::agents_runtime
