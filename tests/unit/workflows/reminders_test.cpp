// Worker reminders: the limits of scheduling one, and the due pass that delivers, retries with back-off and drops,
// on a real database with a recording stand-in for the live sessions.
#include <gtest/gtest.h>

#include <chrono>

#include "core/failure.hpp"
#include "core/ids.hpp"
#include "records/agents.hpp"
#include "unit/mail/mail_test_support.hpp"
#include "workflows/schedule_times.hpp"
#include "workflows/worker_reminders.hpp"

namespace tessellar::workflows {
namespace {

using namespace std::chrono_literals;

// Stands in for the live sessions so that a due pass can be followed without any running. It
// resolves each agent to the session "s-main", and it keeps every steer call as "session: message"
// whether or not that call then fails. Tests therefore read `steered` as the list of tries, not of
// deliveries.
class RemindersTestSessions : public ReminderSessions {
 public:
  core::Outcome<MainSession> ensure_agent_main_session(const Connection&, const pi::SessionContext&, std::string_view,
                                                       std::string_view) override {
    return MainSession{std::string("s-main"), std::nullopt};
  }
  core::Outcome<void> steer(const core::AppHandle&, const std::filesystem::path&, const std::filesystem::path&,
                            std::string_view session_id, std::string_view, std::string_view message) override {
    // Recorded before the failure check, because the back-off test counts failed tries through
    // this list.
    steered.emplace_back(std::string(session_id) + ": " + std::string(message));
    if (failure) return core::failure(*failure);
    return {};
  }
  std::vector<std::string> steered;
  // While this holds a text, each steer call fails with it; when empty, steering succeeds.
  std::optional<std::string> failure;
};

class RemindersTest : public testing::MailDbTest {
 protected:
  // The base fixture comes first because `root_` is used here. The sessions object is built but
  // not handed to the app's services: each test does that itself, which lets one test run passes
  // while nothing can deliver yet. "s-main" serves the agent and "s-role" the role instances.
  void SetUp() override {
    MailDbTest::SetUp();
    sessions_ = std::make_shared<RemindersTestSessions>();
    const auto dir = root_ / "sessions";
    pi::register_session_context("s-main", root_, dir, dir / "s-main.jsonl");
    pi::register_session_context("s-role", root_, dir, dir / "s-role.jsonl");
  }
  // Passes both delays on unchanged, so a test can give one, both or neither.
  core::Outcome<records::WorkerReminder> remind(std::string actor_type, std::string actor_id,
                                                std::optional<std::int64_t> seconds,
                                                std::optional<std::int64_t> minutes = std::nullopt,
                                                std::string message = "check the build") {
    return schedule_reminder_for_authorization(
        db_, records::AuthorizationContext{std::move(actor_type), std::move(actor_id)}, std::nullopt,
        records::RemindMeInput{std::move(message), seconds, minutes});
  }

  // A reminder made due at `due`, as a worker in project p1 would have set it.
  void add_due(const std::string& id, const std::string& type, const std::string& actor, const std::string& due) {
    // Writes the row directly, past the scheduling checks, because those derive the due time from
    // the current clock and these tests need a fixed one.
    exec(
        "INSERT INTO worker_reminders (id, project_id, actor_type, actor_id, session_id, task_id, message, due_at, "
        "created_at, updated_at) VALUES ('" +
        id + "', 'p1', '" + type + "', '" + actor +
        "', 's-any', 't1', "
        "'look again', '" +
        due + "', '" + due + "', '" + due + "')");
  }

  // Returns how many reminders the pass finished. A dropped reminder counts just as a delivered
  // one does; one that waits or will be retried does not. A failing pass is reported and counts as
  // 0.
  std::size_t pass(std::chrono::system_clock::time_point at) {
    auto done = process_due_reminders_at(app_, at);
    EXPECT_TRUE(done) << done.error().text;
    return done.value_or(0);
  }

  // Shared with the app's services once a test assigns it there, so the test can still change
  // `failure` and read `steered` between passes.
  std::shared_ptr<RemindersTestSessions> sessions_;
  // Each pass is told its time, so tests step forward from this instant by adding durations
  // instead of sleeping.
  const std::chrono::system_clock::time_point t0_ = *parse_instant("2026-03-01T12:00:00+00:00");
};

TEST_F(RemindersTest, SchedulingRefusesWhatIsOutOfBounds) {
  struct Case {
    std::string actor_type;
    std::optional<std::int64_t> seconds, minutes;
    std::string message, error;  // "" for accepted
  };
  // About 4.6e18 minutes: multiplied by 60 this no longer fits in 64 bits. The case expects the
  // ordinary upper-limit message, so the limit has to hold without relying on a wrapped product.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
  // The limit is seven days in either unit: 10080 minutes * 60 = 604800 seconds is accepted, while
  // 10081 minutes gives 604860 and is refused.
  const Case cases[] = {
      {"agent", 604800, std::nullopt, "m", ""},
      {"agent", 604801, std::nullopt, "m", "Reminder delay must be 604800 seconds or less."},
      {"agent", std::nullopt, 10080, "m", ""},
      {"agent", std::nullopt, 10081, "m", "Reminder delay must be 604800 seconds or less."},
      {"agent", std::nullopt, huge, "m", "Reminder delay must be 604800 seconds or less."},
      {"agent", 0, std::nullopt, "m", "Reminder delay must be greater than zero."},
      {"agent", -5, std::nullopt, "m", "Reminder delay must be greater than zero."},
      {"agent", std::nullopt, -1, "m", "Reminder delay must be greater than zero."},
      {"agent", 60, 1, "m", "Provide exactly one of delaySeconds or delayMinutes."},
      {"agent", std::nullopt, std::nullopt, "m", "Provide exactly one of delaySeconds or delayMinutes."},
      {"agent", 60, std::nullopt, " \n\t ", "message: Reminder message is required."},
      {"user", 60, std::nullopt, "m", "remind_me only supports agent and role instance sessions, not user"},
      // Not bound to a task assignment.
      {"role_instance", 60, std::nullopt, "m", "Role reminders require an active assignment session."},
  };
  for (const auto& c : cases) {
    auto made = remind(c.actor_type, c.actor_type == "agent" ? "a1" : "ri-1", c.seconds, c.minutes, c.message);
    // The -99 marks an absent delay in the failure output; no case uses it as a real value.
    EXPECT_EQ(made ? "" : made.error().text, c.error)
        << c.actor_type << " " << c.seconds.value_or(-99) << "/" << c.minutes.value_or(-99);
  }
  // Called directly because `remind` always supplies an authorization context.
  EXPECT_EQ(schedule_reminder_for_authorization(db_, std::nullopt, std::nullopt, {"m", 5, std::nullopt}).error().text,
            "remind_me requires a worker authorization context");

  // An agent with no session anywhere: the default project and no session.
  auto made = remind("agent", "a1", 90, std::nullopt, "  look \n");
  ASSERT_TRUE(made) << made.error().text;
  // The message is stored trimmed, which is also why one of whitespace alone is refused above.
  EXPECT_EQ(made->message, "look");
  EXPECT_EQ(made->project_id, "tessellar");
  EXPECT_EQ(made->session_id, "");
  EXPECT_TRUE(made->due_at.ends_with("+00:00"));
  // Measured between the row's own two times rather than against the test's clock, so the result
  // is exact however long the call takes.
  EXPECT_EQ(*parse_instant(made->due_at) - *parse_instant(made->created_at), 90s);
}

TEST_F(RemindersTest, DeliveredWhenDueAndWaitingWhileNoSessionsSideIsThere) {
  add_due("worker-reminder-1", "agent", "a1", core::format_iso(t0_));
  // Nothing to deliver through yet: the reminder waits without a counted try, and each pass says so once.
  EXPECT_EQ(pass(t0_), 0u);
  EXPECT_EQ(logged("worker.reminder.unavailable").size(), 1u);
  EXPECT_EQ(pass(t0_ + 5s), 0u);
  EXPECT_EQ(logged("worker.reminder.unavailable").size(), 2u);
  // Waiting leaves no attempt row, so time spent without a sessions side does not use up the
  // limited tries.
  EXPECT_EQ(count("SELECT COUNT(*) FROM worker_reminder_attempts"), 0);

  state_.services().reminder_sessions = sessions_;
  add_due("worker-reminder-2", "agent", "a1", core::format_iso(t0_ + 1h));  // not yet due
  // The due time itself counts as due, and the delivered row is deleted, so the one row left below
  // is the reminder set for an hour later.
  EXPECT_EQ(pass(t0_), 1u);                                                 // due exactly now
  EXPECT_EQ(sessions_->steered, std::vector<std::string>{"s-main: look again"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM worker_reminders"), 1);
  EXPECT_EQ(logged("worker.reminder.sent"),
            std::vector<std::string>{"Delivered reminder worker-reminder-1 for agent:a1"});

  // The agent is renamed as well, to show that the drop message uses its current name while the
  // "agent:a1" part keeps the id.
  exec("UPDATE agents SET archived = 1, name = 'Builder' WHERE id = 'a1'");
  EXPECT_EQ(pass(t0_ + 2h), 1u);
  EXPECT_EQ(logged("worker.reminder.dropped"),
            std::vector<std::string>{"Dropped reminder worker-reminder-2 for agent:a1: agent Builder is archived"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM worker_reminders"), 0);
}

TEST_F(RemindersTest, AFailingDeliveryBacksOffAndIsDroppedAfterItsLastTry) {
  // The pause starts at 30 seconds and doubles with each failed try: the fourth gives 30 * 2 * 2 *
  // 2 = 240. From the sixth on, doubling would pass 600 (30 * 32 = 960), so the cap applies.
  EXPECT_EQ(reminder_retry_delay(1), 30s);
  EXPECT_EQ(reminder_retry_delay(2), 60s);
  EXPECT_EQ(reminder_retry_delay(4), 240s);
  EXPECT_EQ(reminder_retry_delay(30), 600s);

  state_.services().reminder_sessions = sessions_;
  sessions_->failure = "Pi exited";
  add_role_instance("ri-1", "r1", "running", std::string("s-role"));
  add_due("worker-reminder-1", "agent", "a1", core::format_iso(t0_));
  add_due("worker-reminder-2", "role_instance", "ri-1", core::format_iso(t0_));
  auto at = t0_;
  // Runs every try but the last. With the five tries named in the drop message, they fall at 0,
  // 30, 90 and 210 seconds after `t0_`, which leaves `at` at 450 seconds for the final one.
  for (int attempt = 1; attempt < max_reminder_attempts; ++attempt) {
    EXPECT_EQ(pass(at), 0u);
    // Inside the pause nothing is tried.
    EXPECT_EQ(pass(at + reminder_retry_delay(attempt) - 1s), 0u);
    at += reminder_retry_delay(attempt);
  }
  // Two reminders with four tries each make 8. A try made inside a pause would raise this number.
  EXPECT_EQ(sessions_->steered.size(), 2u * (max_reminder_attempts - 1));
  EXPECT_EQ(logged("worker.reminder.retry").size(), 2u * (max_reminder_attempts - 1));
  EXPECT_TRUE(events_named("tessellar:inbox-change").empty());

  // The last try fails too, but now both reminders are finished by being dropped, so the pass
  // reports 2 where the earlier failures reported 0.
  EXPECT_EQ(pass(at), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM worker_reminders"), 0);
  // The attempt rows go with their reminders, leaving no try count behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM worker_reminder_attempts"), 0);
  const auto dropped = logged("worker.reminder.dropped");
  ASSERT_EQ(dropped.size(), 2u);
  for (const auto& line : dropped) EXPECT_TRUE(line.ends_with("delivery failed 5 times: Pi exited")) << line;
  // The role's user hears of it; the agent's reminder goes without mail.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages"), 1);
  EXPECT_EQ(text("SELECT body FROM mailbox_messages"),
            "A scheduled reminder for role session ri-1 could not be delivered because its delivery failed 5 times "
            "(Pi exited). Original reminder: look again");
  EXPECT_EQ(events_named("tessellar:inbox-change").size(), 1u);
}

TEST_F(RemindersTest, ARoleReminderWhoseSessionEndedIsDroppedWithOneMail) {
  state_.services().reminder_sessions = sessions_;
  add_role_instance("ri-done", "r1", "completed", std::string("s-role"));
  add_due("worker-reminder-1", "role_instance", "ri-done", core::format_iso(t0_));
  EXPECT_EQ(pass(t0_), 1u);
  // The role session's state is looked at before delivery, so an ended one is never steered and no
  // retry is spent on it.
  EXPECT_TRUE(sessions_->steered.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages WHERE body LIKE '%because the role session is completed.%'"),
            1);
  EXPECT_EQ(logged("worker.reminder.dropped"),
            std::vector<std::string>{"Dropped reminder worker-reminder-1 for role_instance:ri-done: role session is "
                                     "completed"});
  // The dropped row is gone, so a later pass neither finds it again nor handles it twice.
  EXPECT_EQ(pass(t0_ + 1h), 0u);
}

}  // namespace
}  // namespace tessellar::workflows
