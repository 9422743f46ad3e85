// A worker's mailbox: what an actor sees, who may look, marking read, and the sender built from the actor.
#include "mail/worker_mail.hpp"

#include "mail_test_support.hpp"

namespace tessellar::mail {
namespace {

using records::AuthorizationContext;

// SetUp leaves three unread mails: one for a1 about t2, one for the lane of t1, which as1 gives to
// a1 and ri1, and one for a2. The third should never show up in a list below; if it did, the
// recipient filter would be leaking.
class WorkerMailTest : public testing::MailDbTest {
 protected:
  void SetUp() override {
    MailDbTest::SetUp();
    add_role_instance("ri1", "r1", "running");
    add_assignment("as1", "t1", "w1", "l1", "agent", std::string("a1"), "active", std::string("s-lane"),
                   std::string("ri1"));
    // Direct mail to a1 in another project, then lane mail of t1, then mail to someone else.
    direct_ = send_ok(input("agent", std::string("a1"), "direct", std::string("t2"))).delivery_id;
    // Lane mail names no recipient: it is sent to whoever holds the active assignment of t1.
    lane_ = send_ok(input("active_assignment", std::nullopt, "lane", std::string("t1"))).delivery_id;
    send_ok(input("agent", std::string("a2"), "not yours"));
  }
  // Returns the ids in the order listed, so comparisons check the order as well. A refused listing
  // fails the test here and gives an empty list, which lets the remaining expectations still run.
  std::vector<std::string> unread(const Actor& actor, const std::optional<std::string>& session,
                                  const std::optional<std::string>& task) {
    auto listed = list_unread_mail_for_authorization(db_, actor, session, task);
    EXPECT_TRUE(listed) << listed.error().text;
    std::vector<std::string> ids;
    for (const auto& m : listed.value_or(std::vector<records::MailboxMessage>{})) ids.push_back(m.delivery_id);
    return ids;
  }
  // Gives the error text, or "listed" when the listing succeeds, so one string comparison covers
  // both outcomes.
  std::string refusal(const Actor& actor, const std::optional<std::string>& task) {
    auto listed = list_unread_mail_for_authorization(db_, actor, std::nullopt, task);
    return listed ? std::string("listed") : listed.error().text;
  }
  std::string direct_, lane_;
};

TEST_F(WorkerMailTest, UnreadMailForAnAuthorization) {
  using V = std::vector<std::string>;
  const AuthorizationContext agent{"agent", "a1"};
  EXPECT_EQ(unread(agent, std::nullopt, std::nullopt), V{direct_});
  // The direct mail is listed although it was sent about t2: naming t1 adds the lane mail to a1's
  // own mail and takes nothing away.
  EXPECT_EQ(unread(agent, std::nullopt, std::string("t1")), (V{direct_, lane_}));
  // s-lane is the session recorded on as1, so the lane is found without naming a task.
  EXPECT_EQ(unread(agent, std::string("s-lane"), std::nullopt), (V{direct_, lane_}));
  // The user looking at the task sees the lane mail and its agent's direct mail; a caller naming nobody sees none.
  EXPECT_EQ(unread(AuthorizationContext{"user", "desktop-user"}, std::nullopt, std::string("t1")), (V{direct_, lane_}));
  // Naming a task without an actor is an error, whereas naming neither, as further down, gives an
  // empty list.
  EXPECT_EQ(list_unread_mail_for_authorization(db_, std::nullopt, std::nullopt, std::string("t1")).error().text,
            "No actor was given for the task lane assignment");
  EXPECT_EQ(unread(AuthorizationContext{"role_instance", "ri1"}, std::nullopt, std::string("t1")), (V{direct_, lane_}));
  // A task with no queued or active assignment falls back to the session, else shows no lane mail.
  EXPECT_EQ(unread(agent, std::nullopt, std::string("t2")), V{direct_});
  EXPECT_EQ(unread(std::nullopt, std::nullopt, std::nullopt), V{});

  EXPECT_EQ(refusal(AuthorizationContext{"agent", "a2"}, std::string("t1")),
            "This agent does not own the active task lane assignment");
  EXPECT_EQ(refusal(AuthorizationContext{"role_instance", "ri-other"}, std::string("t1")),
            "This role instance does not own the active task lane assignment");
  EXPECT_EQ(refusal(AuthorizationContext{"role", "r1"}, std::string("t1")),
            "Unsupported actor type for task lane completion: role");
  // The same role is refused for t1 but not for t2: t2 has no assignment here whose owner could be
  // checked.
  EXPECT_EQ(refusal(AuthorizationContext{"role", "r1"}, std::string("t2")), "listed");
}

TEST_F(WorkerMailTest, MarkReadTakesOnlyTheMailboxAndAnEmptyListTakesAllOfIt) {
  const AuthorizationContext agent{"agent", "a1"};
  const std::optional<std::string> t1 = std::string("t1");
  // An id outside the mailbox is skipped, not reported as an error, and the count below shows that
  // no row was touched.
  auto outside = mark_mail_read_for_authorization(db_, agent, std::nullopt, t1, std::vector<std::string>{"nope"});
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_message_deliveries WHERE read_at IS NOT NULL"), 0);

  // The session passed in is stored with the read mark; the later calls pass none, and their rows
  // keep read_session_id empty.
  auto one = mark_mail_read_for_authorization(db_, agent, std::string("s-lane"), t1, std::vector<std::string>{lane_});
  ASSERT_TRUE(one) << one.error().text;
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().read_session_id, "s-lane");
  EXPECT_TRUE(one->front().read_at);

  // With lane_ already read, this new mail and direct_ are the two left unread, which is the size
  // both passes below expect.
  send_ok(input("active_assignment", std::nullopt, "more", std::string("t1")));
  for (const auto& ids : {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{})}) {
    SCOPED_TRACE(ids ? "empty list" : "no list");
    auto all = mark_mail_read_for_authorization(db_, agent, std::nullopt, t1, ids);
    ASSERT_TRUE(all) << all.error().text;
    ASSERT_EQ(all->size(), 2u);
    // The marked mails come back newest first, the reverse of the unread list, so the oldest one
    // is at the back.
    EXPECT_EQ(all->back().delivery_id, direct_) << "newest first";
    EXPECT_FALSE(all->front().read_session_id);
    EXPECT_TRUE(list_unread_mail_for_authorization(db_, agent, std::nullopt, t1)->empty());
    // Makes everything but lane_ unread again, so the second pass starts from the same two mails.
    // Without it the empty list would find nothing left to mark.
    exec("UPDATE mailbox_message_deliveries SET read_at = NULL, read_session_id = NULL WHERE id <> '" + lane_ + "'");
  }
}

TEST_F(WorkerMailTest, SenderFollowsTheActor) {
  // A display name of spaces counts as none, so the label for ri1 falls back to r1 in the last
  // case.
  exec("UPDATE role_instances SET display_name = '  ' WHERE id = 'ri1'");
  auto labelled = input("user", std::nullopt);
  labelled.sender_label = "Scheduler";
  auto blank = input("user", std::nullopt);
  // A blank label is treated like a missing one and becomes "User".
  blank.sender_label = " ";
  struct Case {
    Actor actor;
    records::SendMailboxMessageInput in;
    std::string type, label;
    std::optional<std::string> id;
  };
  // The requested label "Scheduler" counts for a user or when there is no actor. An agent, role or
  // role instance gets a label taken from its own identity, so it can't send under another name.
  // Without an actor the sender id is desktop-user.
  const std::vector<Case> cases{
      {std::nullopt, labelled, "user", "Scheduler", "desktop-user"},
      {std::nullopt, blank, "user", "User", "desktop-user"},
      {AuthorizationContext{"user", "u7"}, labelled, "user", "Scheduler", "u7"},
      {AuthorizationContext{"agent", "a2"}, labelled, "agent", "a2", "a2"},
      {AuthorizationContext{"role", "r1"}, labelled, "role", "r1", "r1"},
      {AuthorizationContext{"role_instance", "ri1"}, labelled, "role_instance", "r1", "ri1"},
  };
  for (const Case& c : cases) {
    auto sent = send_mailbox_message_from_authorization(app_, db_, c.actor, std::nullopt, c.in);
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(sent->sender_type, c.type);
    EXPECT_EQ(sent->sender_label, c.label);
    EXPECT_EQ(sent->sender_id, c.id);
  }
  auto bad =
      send_mailbox_message_from_authorization(app_, db_, AuthorizationContext{"robot", "x"}, std::nullopt, labelled);
  EXPECT_EQ(bad.error().text, "Unsupported mailbox sender type: robot");
  // A role instance has to be found before it can send, so an unknown id is an error and not a
  // sender with a made-up label.
  auto missing = send_mailbox_message_from_authorization(app_, db_, AuthorizationContext{"role_instance", "ri9"},
                                                         std::nullopt, labelled);
  EXPECT_EQ(missing.error().text, "Role instance ri9 was not found");
}

}  // namespace
}  // namespace tessellar::mail
