// Notification texts and intents, and the fan-out: three outcomes in order, sinks on their own worker under a time
// limit so that the publisher never waits.
#include "mail/notifications.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "mail_test_support.hpp"

namespace tessellar::mail {
namespace {

using namespace std::chrono_literals;
using Channel = NotificationDeliveryChannel;
using Status = NotificationDeliveryStatus;

// Checks how notification texts are cut and joined, how intents are made from mail and tasks, and
// how one intent is sent out over telegram, the window event and web push. The intents are built
// from records filled in by hand, with the database supplying the project's name. Dispatching
// gives back a future whose get waits for the outcomes of all three ways. Telegram and web push
// come from the state's services, so a test has to set them before it dispatches.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(NotificationText, TruncatesTo140CharactersOnACharacterBoundary) {
  struct Case {
    std::string in, out;
  };
  // The ellipsis counts towards the limit: 141 letters become 139 and the ellipsis, 140 in all,
  // while exactly 140 stay as they are. Runs of white space, Unicode kinds included, shrink to one
  // blank and vanish at the ends.
  const std::vector<Case> cases{
      {repeat("a", 140), repeat("a", 140)},
      {repeat("a", 141), repeat("a", 139) + "\u2026"},
      {"  two\n\nwords\t", "two words"},
      {" \t\n\u00a0\u2003 ", ""},
      // Two-byte letters count once each; the cut never splits one.
      {repeat("\u00e9", 200), repeat("\u00e9", 139) + "\u2026"},
      {repeat("\U0001F600", 141), repeat("\U0001F600", 139) + "\u2026"},
      {"a\u2028b\u3000c", "a b c"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_notification_text(c.in), c.out) << c.in;
  // Parts that are blank or missing take their line with them: the blank title leaves "Alpha" and
  // "done", and the blank reply below leaves no newline after "Chat".
  EXPECT_EQ(build_session_reply_completed_notification_body(std::string("Alpha"), std::string(" "), "  done  "),
            "Alpha\ndone");
  EXPECT_EQ(build_session_reply_completed_notification_body(std::nullopt, std::string("Chat"), " "), "Chat");
}

// A Telegram way that waits until it is released.
class HangingTelegram final : public ChannelNotifications {
 public:
  explicit HangingTelegram(std::shared_future<void> released) : released_(std::move(released)) {}
  // Blocks the thread it runs on until the test fulfils the promise, so by then the time limit
  // must have ended the wait for it.
  core::Outcome<bool> deliver(const records::NotificationIntent&) override {
    released_.wait();
    return true;
  }
  // Short enough to keep the test quick, but clearly above the 50 ms the publisher is allowed. The
  // expected error text quotes this number.
  std::chrono::milliseconds time_limit() const override { return std::chrono::milliseconds(100); }

 private:
  // A shared future keeps the promise's state alive, so a call still waiting does not depend on
  // the test's local variables.
  std::shared_future<void> released_;
};

class NotificationsTest : public testing::MailDbTest {
 protected:
  records::MailboxMessage user_mail(std::optional<std::string> number, std::optional<std::string> title,
                                    std::string sender, std::string body) {
    records::MailboxMessage m;
    m.delivery_id = "mail-delivery-1";
    m.project_id = "p1";
    // The number decides whether the mail has a task at all; without one the task id stays empty
    // too.
    m.task_id = number ? std::optional<std::string>("t1") : std::nullopt;
    m.task_number = std::move(number);
    m.task_title = std::move(title);
    m.sender_label = std::move(sender);
    m.recipient_type = "user";
    m.body = std::move(body);
    m.created_at = "2026-03-01T10:00:00+00:00";
    return m;
  }
  records::TaskDetail task(std::string updated_at) {
    records::TaskDetail t;
    t.id = "t1";
    // No such project is seeded, so the label falls back to "Tessellar" in the expected bodies.
    t.project_id = "p-gone";
    t.number = "ALP-3";
    t.title = "Ship";
    t.updated_at = std::move(updated_at);
    return t;
  }
};

TEST_F(NotificationsTest, MailboxIntentHeaderAndBody) {
  struct Case {
    records::MailboxMessage mail;
    std::string body;
  };
  // A missing number or title drops out together with its separator, but an empty sender keeps its
  // place, hence "Alpha" followed by a separator and nothing more. A blank body adds no second
  // line.
  const std::vector<Case> cases{
      {user_mail("ALP-1", "Fix", "Builder", "Please\n look"),
       "Alpha \u00b7 Builder \u00b7 ALP-1 \u00b7 Fix\nPlease look"},
      {user_mail("ALP-1", std::nullopt, "Builder", "x"), "Alpha \u00b7 Builder \u00b7 ALP-1\nx"},
      {user_mail(std::nullopt, std::nullopt, "", " \n "), "Alpha \u00b7 "},
  };
  for (const Case& c : cases) {
    auto intent = mailbox_notification(db_, c.mail);
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->body, c.body);
    EXPECT_EQ(intent->title, "Tessellar \u2014 New message");
    EXPECT_EQ(intent->occurred_at, "2026-03-01T10:00:00+00:00");
  }
  auto to_agent = user_mail(std::nullopt, std::nullopt, "x", "y");
  to_agent.recipient_type = "agent";
  EXPECT_FALSE(mailbox_notification(db_, to_agent));
  // The recipient type is compared exactly: "User" with a capital gets no notification.
  to_agent.recipient_type = "User";
  EXPECT_FALSE(mailbox_notification(db_, to_agent));
  EXPECT_EQ(resolve_notification_project_label(db_, ""), "Tessellar");
  EXPECT_EQ(resolve_notification_project_label(db_, "p-gone"), "Tessellar");
}

TEST_F(NotificationsTest, TaskAttentionIntents) {
  auto approval = task_attention_notification(db_, task("u1"), "awaiting_user_approval", std::nullopt);
  ASSERT_TRUE(approval) << approval.error().text;
  EXPECT_EQ(approval->body,
            "Tessellar \u00b7 ALP-3 \u00b7 Ship\nOpen Tessellar to approve the lane or send it back for "
            "more work.");
  EXPECT_EQ(approval->action.target, records::NotificationActionTarget::review);
  // Only updated_at differs. It changes the id, so a later state of the task is a notification of
  // its own, while the tag stays the same for the same task and reason.
  auto later = task_attention_notification(db_, task("u2"), "awaiting_user_approval", std::nullopt);
  EXPECT_NE(approval->id, later->id);
  EXPECT_EQ(approval->tag, later->tag);
  EXPECT_EQ(approval->tag, "task-attention:task.awaiting_user_approval:t1");

  auto with_notes = task("u1");
  with_notes.active_lane_assignment.emplace();
  with_notes.active_lane_assignment->completion_notes = "Blocked\non   credentials";
  // A blank detail counts as none, so the completion notes are used, with their white space
  // collapsed. The next call gives "Why", which wins over the same notes.
  auto needs = task_attention_notification(db_, with_notes, "needs_user", std::string("  "));
  auto intervention = task_attention_notification(db_, with_notes, "awaiting_user_intervention", std::string("Why"));
  EXPECT_EQ(needs->body, "Tessellar \u00b7 ALP-3 \u00b7 Ship\nBlocked on credentials");
  EXPECT_EQ(intervention->body, "Tessellar \u00b7 ALP-3 \u00b7 Ship\nWhy");
  // Two reasons lead to one kind of event.
  EXPECT_EQ(needs->event_type, intervention->event_type);
  EXPECT_EQ(needs->title, "Tessellar \u2014 User intervention needed");
  EXPECT_EQ(task_attention_notification(db_, task("u1"), "done", std::nullopt).error().text,
            "Unsupported task attention notification reason: done");
}

TEST_F(NotificationsTest, FanOutNeverBlocksThePublisherAndReportsEachWay) {
  records::NotificationIntent intent;
  intent.id = "n1";
  // A way the state's services do not offer is skipped.
  auto bare = dispatch_notification_intent(app_, intent).get();
  // Outcomes come in this fixed order, skipped ways included. The window event counts as delivered
  // because the fixture's callback returns true.
  EXPECT_EQ(bare, (std::vector<NotificationDeliveryOutcome>{{Channel::telegram, Status::skipped, std::nullopt},
                                                            {Channel::app_event, Status::delivered, std::nullopt},
                                                            {Channel::web_push, Status::skipped, std::nullopt}}));

  // A way that hangs costs its time limit on the worker, never the publisher's time.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  state_.services().channel_notifications = std::make_shared<HangingTelegram>(released);
  // Refuses at once, to show that a way's own error text reaches its outcome unchanged.
  state_.services().web_push_notifications = std::make_shared<NotificationWay>(
      NotificationWay{[](const core::AppHandle&, const records::NotificationIntent&,
                         std::stop_token) -> core::Outcome<bool> { return core::failure("push service refused"); }});
  const auto start = std::chrono::steady_clock::now();
  auto pending = dispatch_notification_intent(app_, intent);
  // The telegram way can't finish before the release, so a publisher that waited for it would
  // spend at least its 100 ms limit and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
  const auto outcomes = pending.get();
  // Comes after the outcomes are in, which proves that they didn't need the hanging call to
  // return. It then lets that call end.
  release.set_value();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].status, Status::failed);
  EXPECT_EQ(outcomes[0].error, "Notification delivery through telegram did not finish within 100 ms");
  EXPECT_EQ(outcomes[1], (NotificationDeliveryOutcome{Channel::app_event, Status::delivered, std::nullopt}));
  EXPECT_EQ(outcomes[2], (NotificationDeliveryOutcome{Channel::web_push, Status::failed, "push service refused"}));
  // One from each dispatch: neither the hanging way before it nor the refusing one after it kept
  // the window event from going out.
  EXPECT_EQ(events_named("tessellar:notification-intent").size(), 2u);
}

}  // namespace
}  // namespace tessellar::mail
