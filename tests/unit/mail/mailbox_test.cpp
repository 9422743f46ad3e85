// Sending mail: the checks and their order, the project rules, the recipient kinds, and delivery to agents and to
// lane workers' live sessions (against a recording stand-in of the live runtime's delivery).
#include "mail/mailbox.hpp"

#include <map>
#include <memory>

#include "mail/inbox.hpp"
#include "mail/live_delivery.hpp"
#include "mail/worker_mail.hpp"
#include "mail_test_support.hpp"

namespace tessellar::mail {
namespace {

using testing::RecordingLiveDelivery;

// Sends mail through the fixture's helpers and checks the returned message, the stored rows, the
// agent queue and the calls that reach the live delivery. To the shared seed it adds an active
// assignment with a session on t1 and a queued one without a session on t2, and that difference
// decides what is pushed. No live delivery is registered at the start, so a test that expects a
// push must put a RecordingLiveDelivery into the state's services before it sends.
class MailboxTest : public testing::MailDbTest {
 protected:
  void SetUp() override {
    MailDbTest::SetUp();
    add_assignment("as-active", "t1", "w1", "l1", "agent", std::string("a1"), "active", std::string("s-lane"));
    add_assignment("as-queued", "t2", "w1", "l1", "agent", std::string("a2"), "queued", std::nullopt);
  }
  std::string queue_column(const std::string& column) {
    return text("SELECT " + column + " FROM agent_queue_entries ORDER BY created_at DESC, id DESC LIMIT 1")
        .value_or("<none>");
  }
};

TEST_F(MailboxTest, RecipientKindsAreStoredAsTheTableSays) {
  // The first three fields are what the sender gives, the other four what the message must hold
  // afterwards.
  struct Case {
    std::string type;
    std::optional<std::string> id, task;
    std::string stored_type, stored_label;
    std::optional<std::string> stored_id, assignment;
  };
  // The label joins the agent and the task number. The number is read back from the database,
  // because the fixture doesn't choose it here.
  const std::string lane_label = "a1 \u00b7 " + text("SELECT number FROM tasks WHERE id = 't1'").value_or("");
  // The last two rows reach the same assignment, once by its id and once through task t1, and must
  // be stored alike: type assignment, with agent a1 as the recipient and as-active kept beside it.
  // A user recipient needs no id and gets "desktop-user".
  const std::vector<Case> cases{
      {"user", std::nullopt, std::nullopt, "user", "User", "desktop-user", std::nullopt},
      {"agent", "a2", std::nullopt, "agent", "a2", "a2", std::nullopt},
      {"assignment", "as-active", std::nullopt, "assignment", lane_label, "a1", "as-active"},
      {"active_assignment", std::nullopt, "t1", "assignment", lane_label, "a1", "as-active"},
  };
  for (const Case& c : cases) {
    // The blanks and the newline around the body are there to be trimmed. The assignment sends
    // succeed although no live delivery is registered.
    const auto sent = send_ok(input(c.type, c.id, "  Hi there \n", c.task));
    EXPECT_EQ(sent.recipient_type, c.stored_type) << c.type;
    EXPECT_EQ(sent.recipient_label, c.stored_label) << c.type;
    EXPECT_EQ(sent.recipient_id, c.stored_id) << c.type;
    EXPECT_EQ(sent.assignment_id, c.assignment) << c.type;
    EXPECT_EQ(sent.body, "Hi there") << c.type;
    EXPECT_EQ(sent.priority, "normal") << c.type;
    EXPECT_EQ(sent.sender_label, "User") << c.type;
  }
}

TEST_F(MailboxTest, RefusalsComeInOrderAndLeaveNothingStored) {
  // From here a2 can only be refused as archived, so the project rule further down needs an agent
  // of its own.
  exec("UPDATE agents SET archived = 1 WHERE id = 'a2'");
  // The name differs from the id on purpose: the scope error quotes the name, "Scoped", while the
  // archived error quotes "a2".
  exec(
      "INSERT INTO agents (id, slug, name, scope, project_id, created_at, updated_at) VALUES ('a-p2', 'a-p2', "
      "'Scoped', 'project', 'p2', 't0', 't0')");
  add_task("t-user", "p1", "in_progress", std::string("w1"), std::string("l1"));
  // An active lane owned by the user, which has no agent to receive mail: the active_assignment
  // case for t-user must be refused and not fall back to the user's inbox.
  add_assignment("as-user", "t-user", "w1", "l1", "user", std::nullopt, "active", std::nullopt);
  auto with_priority = [&](std::string priority) {
    auto in = input("user", std::nullopt);
    in.priority = std::move(priority);
    return in;
  };
  auto with_project = [&](std::string project) {
    // "Nobody" is no valid recipient type, so getting the project's error proves that the project
    // is looked up before the recipient is checked.
    auto in = input("Nobody", std::nullopt);
    in.project_id = std::move(project);
    return in;
  };
  struct Case {
    records::SendMailboxMessageInput in;
    std::string error;
    core::FailureCode code;  // the remote door answers its status from it
  };
  // Several rows hold more than one fault, and the expected error tells which check runs first.
  // The first row has a blank body, a missing task and an unknown recipient type, and only the
  // body is reported. When checks are reordered, these rows fail.
  const std::vector<Case> cases{
      // The body is checked first, the project before the recipient.
      {input("Nobody", std::nullopt, " \t ", std::string("t-missing")), "body: Message body is required.",
       core::FailureCode::invalid},
      {with_priority("Interrupt"), "priority: Unsupported priority Interrupt.", core::FailureCode::invalid},
      {input("Nobody", std::nullopt, "x", std::string("t-missing")), "Task t-missing was not found",
       core::FailureCode::not_found},
      {with_project("p-missing"), "Project p-missing was not found", core::FailureCode::not_found},
      {input("User", std::nullopt), "recipientType: Unsupported recipient type User.", core::FailureCode::invalid},
      {input("agent", std::string("  ")), "recipientId: Agent recipient id is required.", core::FailureCode::invalid},
      {input("agent", std::string("a-missing")), "Agent a-missing was not found", core::FailureCode::not_found},
      {input("agent", std::string("a2")), "Agent a2 is archived and cannot accept runtime work",
       core::FailureCode::invalid},
      {input("agent", std::string("a-p2")), "Agent Scoped is scoped to project p2 and cannot operate in project p1",
       core::FailureCode::forbidden},
      {input("assignment", std::nullopt), "recipientId: Assignment recipient id is required.",
       core::FailureCode::invalid},
      {input("assignment", std::string("as-missing")), "Assignment as-missing was not found",
       core::FailureCode::not_found},
      {input("assignment", std::string("as-queued")), "Assignment as-queued is not active and cannot receive mail.",
       core::FailureCode::invalid},
      {input("active_assignment", std::nullopt),
       "taskId: taskId is required when sending mail to the active assignment.", core::FailureCode::invalid},
      {input("active_assignment", std::nullopt, "x", std::string("t-user")),
       "User-owned lanes do not expose an active assignment mailbox.", core::FailureCode::invalid},
  };
  for (const Case& c : cases) {
    const auto failure = send_error(c.in);
    EXPECT_EQ(failure.text, c.error);
    EXPECT_EQ(failure.code, c.code) << c.error;
  }
  // Counted after all the refusals, so one that had already written its message or queue entry
  // would show here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_queue_entries"), 0);

  // Blanks around a priority are trimmed but its case counts: " interrupt " is accepted where
  // "Interrupt" was refused above.
  auto spaced = with_priority(" interrupt ");
  EXPECT_EQ(send_ok(spaced).priority, "interrupt");
}

TEST_F(MailboxTest, ProjectComesFromTaskThenProjectThenSessionThenSenderThenNewest) {
  // The second and third arguments are further columns and their values. Both sessions are in p2,
  // because p1 is what a send falls back to and would prove nothing. Only s-a2 carries an agent
  // and an active state, which the sender step below needs.
  add_session_row("s-p2", ", project_id", ", 'p2'");
  add_session_row("s-a2", ", project_id, agent_id, lifecycle_state", ", 'p2', 'a2', 'active'");

  // The two sources disagree: t2 belongs to p2, the input names p1. The task wins.
  auto task_and_project = input("user", std::nullopt, "x", std::string("t2"));
  task_and_project.project_id = "p1";
  EXPECT_EQ(send_ok(task_and_project).project_id, "p2");

  auto project = input("user", std::nullopt);
  project.project_id = "p2";
  EXPECT_EQ(send_ok(project).project_id, "p2");

  // Called directly, because send_ok always passes no session.
  auto from_session = send_mailbox_message_internal(app_, db_, {"user", "User", "desktop-user"}, std::string("s-p2"),
                                                    input("user", std::nullopt));
  ASSERT_TRUE(from_session) << from_session.error().text;
  EXPECT_EQ(from_session->project_id, "p2");

  // Neither task, project nor session is given, so p2 can only come from the sender, agent a2,
  // through its active session s-a2.
  EXPECT_EQ(send_ok(input("user", std::nullopt), {"agent", "a2", "a2"}).project_id, "p2");
  // The most recently updated project.
  exec("UPDATE projects SET updated_at = 't9' WHERE id = 'p2'");
  EXPECT_EQ(send_ok(input("user", std::nullopt)).project_id, "p2");

  // With no project left the last fallback has nothing to choose, and the send is refused.
  exec("DELETE FROM tasks; DELETE FROM projects");
  EXPECT_EQ(send_error(input("user", std::nullopt)).text,
            "Create a project first before sending mail without a task context.");
}

TEST_F(MailboxTest, AgentMailIsQueuedWorkWhoseModeFollowsTheAgentNotThePriority) {
  // An urgent mail to an agent that is not running: the queue entry must still be a "prompt",
  // since the mode depends on what the agent is doing.
  auto urgent = input("agent", std::string("a2"), "Look", std::string("t1"));
  urgent.priority = "interrupt";
  const auto idle = send_ok(urgent);
  EXPECT_TRUE(idle.last_notified_at);
  EXPECT_EQ(queue_column("delivery_mode"), "prompt");
  EXPECT_EQ(queue_column("title"), "Mail for task t1");
  EXPECT_EQ(queue_column("source_type"), "mail");
  // Priority and task change the words alone: "Important" at the start, the task id inside both
  // calls, and a closing request to continue the current work.
  EXPECT_EQ(queue_column("message"),
            "Important unread mail from User about task t1. Call get_unread_mail(t1), review the unread mail, respond "
            "if needed, then call mark_mail_read(t1) before you continue or complete the lane. After handling the "
            "mail, continue your current work.");

  // An update touches only a row that exists, so this has to come after the first send; "steer"
  // below would not appear if no row had matched.
  exec("UPDATE agent_runtime_states SET status = 'running' WHERE agent_id = 'a2'");
  // Normal priority, yet it is steered in because the agent is running, the reverse of the first
  // case.
  send_ok(input("agent", std::string("a2"), "Again"));
  EXPECT_EQ(queue_column("delivery_mode"), "steer");
  EXPECT_EQ(queue_column("title"), "Mailbox delivery");
  EXPECT_EQ(queue_column("message"),
            "Unread mail from User. Call get_unread_mail(), review the unread mail, respond if needed, then call "
            "mark_mail_read() before you continue with other Tessellar work.");
  // One session change for each of the two mails to the agent.
  EXPECT_EQ(events_named("tessellar:session-change").size(), 2u);

  // Mail to the user is never marked notified.
  EXPECT_FALSE(send_ok(input("user", std::nullopt)).last_notified_at);
}

TEST_F(MailboxTest, PriorityChoosesSteerOrQueuedFollowUpInTheLiveSession) {
  auto live = std::make_shared<RecordingLiveDelivery>();
  // Has to be registered before the sends, which look for it while they run.
  state_.services().live_mail_delivery = live;
  // Two ways to address the same lane: by assignment id, and as the active assignment of t1. The
  // loop below checks that both reach as-active and its session.
  auto normal = input("assignment", std::string("as-active"), "Plain", std::string("t1"));
  auto urgent = input("active_assignment", std::nullopt, "Now", std::string("t1"));
  urgent.priority = "interrupt";
  EXPECT_TRUE(send_ok(normal).last_notified_at);
  EXPECT_TRUE(send_ok(urgent).last_notified_at);

  ASSERT_EQ(live->calls.size(), 2u);
  EXPECT_FALSE(live->calls[0].interrupt);
  EXPECT_TRUE(live->calls[1].interrupt);
  for (const auto& call : live->calls) {
    EXPECT_EQ(call.assignment_id, "as-active");
    EXPECT_EQ(call.session_id, "s-lane");
    // The project context carries the slug "alpha", not the display name "Alpha".
    EXPECT_EQ(call.project_slug, "alpha");
    EXPECT_EQ(call.source, "task-mail");
  }
  // Searching backwards from position 0 finds the text only at the very start, so this checks the
  // beginning of the notice.
  EXPECT_EQ(live->calls[0].notice.rfind("Unread mail from User about task t1.", 0), 0u) << live->calls[0].notice;
  EXPECT_EQ(live->calls[1].notice.rfind("Important unread mail from User about task t1.", 0), 0u);

  // A lane that is not running gets nothing pushed; the mail waits for the worker's mailbox check.
  const auto queued = send_ok(input("active_assignment", std::nullopt, "Later", std::string("t2")));
  // The count stays at two. The same queued assignment is refused when it is addressed by its id,
  // but is accepted here through its task.
  EXPECT_EQ(live->calls.size(), 2u);
  // Counts as notified although nothing was pushed, unlike a push that failed.
  EXPECT_TRUE(queued.last_notified_at);
}

TEST_F(MailboxTest, StoredMailIsSentEvenWhenTheLiveRuntimeIsMissingAndTheNextTickDeliversIt) {
  // Nothing registered yet: the send succeeds, the delivery stays unnotified, one warning.
  const auto sent = send_ok(input("assignment", std::string("as-active"), "Wait for me", std::string("t1")));
  // An unset time marks the delivery as still owed, which is what lets a later retry pick it up.
  EXPECT_FALSE(sent.last_notified_at);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_message_deliveries"), 1);
  const auto warnings = logged("mail.assignment_notification_failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Mailbox delivery " + sent.delivery_id +
                             " for active assignment as-active was saved, but live notification delivery degraded: " +
                             std::string(live_delivery_unavailable));

  // Ticks while it keeps failing warn no more.
  auto retried = retry_undelivered_mail(app_, db_);
  ASSERT_TRUE(retried) << retried.error().text;
  // The result is the number of mails delivered in this tick; a delivery that fails again is no
  // error of the tick.
  EXPECT_EQ(*retried, 0u);
  EXPECT_EQ(logged("mail.assignment_notification_failed").size(), 1u);

  auto live = std::make_shared<RecordingLiveDelivery>();
  live->failure = "session busy restarting";
  state_.services().live_mail_delivery = live;
  // With 99 as the fallback, a tick that itself failed can't be mistaken for one that delivered
  // nothing.
  EXPECT_EQ(retry_undelivered_mail(app_, db_).value_or(99), 0u);
  EXPECT_EQ(logged("mail.assignment_notification_failed").size(), 1u);

  live->failure.reset();
  EXPECT_EQ(retry_undelivered_mail(app_, db_).value_or(99), 1u);
  EXPECT_TRUE(get_message_delivery(db_, sent.delivery_id)->last_notified_at);
  // Once the delivery is marked as notified, the next tick must leave it alone, or the worker
  // would be told twice.
  EXPECT_EQ(retry_undelivered_mail(app_, db_).value_or(99), 0u);
  // One call was refused and one succeeded. The first tick came before the live delivery was
  // registered, and the last had nothing to send.
  EXPECT_EQ(live->calls.size(), 2u);
}

TEST_F(MailboxTest, DeletingTheTaskOrTheAssignmentTakesItsMailAlong) {
  send_ok(input("user", std::nullopt, "about t1", std::string("t1")));
  auto live = std::make_shared<RecordingLiveDelivery>();
  state_.services().live_mail_delivery = live;
  // This mail names no task, so it hangs on the assignment alone. That is why the two deletions
  // below remove different rows.
  send_ok(input("assignment", std::string("as-active"), "lane mail"));
  exec("DELETE FROM task_lane_assignments WHERE id = 'as-active'");
  // Deleting the assignment takes the lane mail's delivery but leaves its message: one delivery
  // and two messages remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_message_deliveries"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages"), 2);
  exec("DELETE FROM tasks WHERE id = 't1'");
  // Deleting t1 takes the user mail's message and delivery together. The one message left is that
  // of the lane mail.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_message_deliveries"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages"), 1);
}

// Another worker's unread mail for an agent that needs attention waits: the task's mail list says so on it. The
// user's own mail to the agent goes out, and once it is unread nothing waits; read mail and the user's never wait.
TEST_F(MailboxTest, TheTasksMailListSaysWhichMailWaitsForAnAgentThatNeedsAttention) {
  exec(
      "INSERT INTO agent_runtime_states (project_id, agent_id, status, created_at, updated_at) VALUES ('p1', 'a2', "
      "'needs_attention', 't0', 't0')");
  // Writes the rows directly, so that sender, time and read state can be chosen freely and no
  // queueing or notification runs. read_at goes in as SQL text: pass NULL bare, and a time within
  // its own single quotes.
  const auto mail_from = [&](const std::string& id, const std::string& sender, const std::string& created,
                             const char* read_at) {
    exec(
        "INSERT INTO mailbox_messages (id, project_id, task_id, sender_type, sender_id, sender_label, body, "
        "priority, created_at, updated_at) VALUES ('" +
        id + "', 'p1', 't1', '" + sender + "', 'x', 'X', 'Look at t1', 'normal', '" + created + "', '" + created +
        "')");
    exec(
        "INSERT INTO mailbox_message_deliveries (id, message_id, recipient_type, recipient_id, recipient_label, "
        "created_at, updated_at, read_at) VALUES ('d-" +
        id + "', '" + id + "', 'agent', 'a2', 'a2', '" + created + "', '" + created + "', " + read_at + ")");
  };
  mail_from("m-agent", "agent", "2026-01-01T00:00:01Z", "NULL");
  mail_from("m-read", "role_instance", "2026-01-01T00:00:02Z", "'2026-01-01T00:00:03Z'");
  // Maps each message to its reason, with an empty text for mail that doesn't wait. The map sorts
  // by id, so the order of the list is not checked here. A failed listing is reported and gives an
  // empty map.
  const auto held = [&] {
    std::map<std::string, std::string> out;
    auto listed = list_task_mail(db_, "t1");
    EXPECT_TRUE(listed) << listed.error().text;
    for (const auto& m : listed.value_or(std::vector<records::MailboxMessage>{}))
      out[m.message_id] = m.held_reason.value_or("");
    return out;
  };
  const std::string waits(mail_held_for_attention_text);
  EXPECT_EQ(held(), (std::map<std::string, std::string>{{"m-agent", waits}, {"m-read", ""}}));
  // Only the agent's state changes, not the mail, and the reason disappears: it follows the
  // current state at each listing.
  exec("UPDATE agent_runtime_states SET status = 'idle' WHERE agent_id = 'a2'");
  EXPECT_EQ(held(), (std::map<std::string, std::string>{{"m-agent", ""}, {"m-read", ""}}));
  exec("UPDATE agent_runtime_states SET status = 'needs_attention' WHERE agent_id = 'a2'");
  // The new mail from the user is unread, so m-agent is free again although the agent still needs
  // attention.
  mail_from("m-user", "user", "2026-01-01T00:00:04Z", "NULL");
  EXPECT_EQ(held(), (std::map<std::string, std::string>{{"m-agent", ""}, {"m-read", ""}, {"m-user", ""}}));
}

}  // namespace
}  // namespace tessellar::mail
