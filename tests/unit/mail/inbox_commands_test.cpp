// The inbox rows of the desktop table over the real bodies: listing order, archiving and marking read, and the
// change events, log lines and notification each change leaves.
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/desktop_table.hpp"
#include "fixtures/wait.hpp"
#include "json/tree_text.hpp"
#include "mail/inbox.hpp"
#include "mail_test_support.hpp"
#include "records/comments.hpp"

namespace tessellar::mail {
namespace {

using nlohmann::json;

// Drives the desktop commands by name through the dispatch table and checks the JSON reply
// together with the window events and log entries each change leaves. One test's calls share the
// fixture's database, application state and event recorder, so event counts add up from step to
// step. Log entries and change events are read straight after the call, while notification intents
// come from a worker and have to be waited for through intents.
class InboxCommandsTest : public testing::MailDbTest {
 protected:
  // The reply has two layers: the outer one is empty when the table has no such command, the inner
  // one holds either the reply text or an error. A failure is recorded without ending the test and
  // gives a null tree, on which send then throws when it turns the missing id into a string.
  json call(std::string_view name, const json& args) {
    auto reply = commands::dispatch_desktop_command_for_test(app_, name, args);
    EXPECT_TRUE(reply && *reply) << name << ": " << (reply ? reply->error() : "not in the table");
    return reply && *reply ? tessellar::json::parse_tree(**reply) : json();
  }
  // The opposite of call: passes only when the command exists and answers with an error. A name
  // missing from the table fails here too, so a misspelt command can't pass as a refusal.
  std::string refused(std::string_view name, const json& args) {
    auto reply = commands::dispatch_desktop_command_for_test(app_, name, args);
    EXPECT_TRUE(reply && !*reply) << name;
    return reply && !*reply ? reply->error() : std::string();
  }
  std::string send(const json& input) { return call("send_mailbox_message", {{"input", input}})["deliveryId"]; }
  static std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m["deliveryId"]);
    return out;
  }
  // The fan-out runs on its own worker: wait for its window event.
  std::vector<testing::WindowEvent> intents(std::size_t at_least) {
    // The result of the wait is not looked at, so after ten seconds the caller simply gets what
    // has arrived. Callers must assert the size before they index.
    testing::wait_until([&] { return events_named("tessellar:notification-intent").size() >= at_least; },
                        std::chrono::seconds(10));
    return events_named("tessellar:notification-intent");
  }
};

TEST_F(InboxCommandsTest, SendAnnouncesTheMailAndNotifiesOnlyForTheUser) {
  const std::string to_user = send({{"recipientType", "user"}, {"body", "Hi"}, {"taskId", "t1"}});
  // Comparing the whole vector also proves that the send logged exactly one entry for this target.
  EXPECT_EQ(logged("mailbox.sent"), std::vector<std::string>{"Sent mailbox delivery " + to_user + " to User"});
  ASSERT_EQ(events_named("tessellar:inbox-change").size(), 1u);
  // Details are compared as parsed trees, so the order of keys in the event text doesn't matter.
  EXPECT_EQ(tessellar::json::parse_tree(events_named("tessellar:inbox-change")[0].detail),
            json({{"deliveryIds", {to_user}}, {"reason", "mailbox.sent"}}));
  EXPECT_EQ(tessellar::json::parse_tree(events_named("tessellar:task-change")[0].detail),
            json({{"taskIds", {"t1"}}, {"reason", "mailbox.sent"}}));
  const auto notified = intents(1);
  ASSERT_EQ(notified.size(), 1u);
  const json intent = tessellar::json::parse_tree(notified[0].detail);
  EXPECT_EQ(intent["id"], "notification-mailbox-" + to_user);
  EXPECT_EQ(intent["tag"], "mailbox:" + to_user);
  EXPECT_EQ(intent["action"],
            json({{"type", "open_inbox"}, {"taskId", "t1"}, {"sessionId", nullptr}, {"target", nullptr}}));

  const std::string to_agent = send({{"recipientType", "agent"}, {"recipientId", "a1"}, {"body", "Do it"}});
  // The second send's entry is at the front: the log lists the newest entry first, unlike the
  // recorded window events, which are appended.
  EXPECT_EQ(logged("mailbox.sent").front(), "Sent mailbox delivery " + to_agent + " to a1");
  EXPECT_EQ(events_named("tessellar:inbox-change").size(), 2u);
  // The agent's mail names no task, so the count of task changes stays at one while the inbox
  // change is announced for it as well.
  EXPECT_EQ(events_named("tessellar:task-change").size(), 1u);
  // The worker sends the intents in the order of the mail: once the next user mail's is out, the agent's would be.
  const std::string after = send({{"recipientType", "user"}, {"body", "After"}});
  const auto notified_after = intents(2);
  ASSERT_EQ(notified_after.size(), 2u) << "no notification for mail to an agent";
  EXPECT_EQ(tessellar::json::parse_tree(notified_after[1].detail)["id"], "notification-mailbox-" + after);

  // A body of blanks counts as empty, and the error text starts with the name of the field at
  // fault.
  EXPECT_EQ(refused("send_mailbox_message", {{"input", {{"recipientType", "user"}, {"body", " "}}}}),
            "body: Message body is required.");
}

TEST_F(InboxCommandsTest, ListingArchivingAndMarkingRead) {
  const std::string first = send({{"recipientType", "user"}, {"body", "one"}, {"projectId", "p1"}});
  const std::string second = send({{"recipientType", "user"}, {"body", "two"}, {"projectId", "p2"}});
  const std::string third = send({{"recipientType", "user"}, {"body", "three"}, {"projectId", "p1"}});
  // Mail to an agent about t1 belongs to the task's list but must stay out of the user's inbox
  // lists below.
  const std::string agent_mail =
      send({{"recipientType", "agent"}, {"recipientId", "a1"}, {"body", "x"}, {"taskId", "t1"}});
  using V = std::vector<std::string>;
  // Nothing is read or archived yet, so the order is simply newest first.
  EXPECT_EQ(ids(call("list_inbox_messages", json::object())), (V{third, second, first}));
  EXPECT_EQ(ids(call("list_inbox_messages", {{"projectId", "p1"}})), (V{third, first}));
  // An unknown project is refused, whereas an unknown task just below gives an empty list.
  EXPECT_EQ(refused("list_inbox_messages", {{"projectId", "p9"}}), "Project p9 was not found");
  EXPECT_EQ(ids(call("list_task_messages", {{"taskId", "t1"}})), V{agent_mail});
  EXPECT_EQ(ids(call("list_task_messages", {{"taskId", "t-none"}})), V{});
  // Taken after the four sends, so that the calls that change nothing can be held against it.
  const std::size_t changes = events_named("tessellar:inbox-change").size();

  // Ids of no unarchived (unread) user delivery change nothing and announce nothing.
  EXPECT_EQ(call("archive_mailbox_messages", {{"input", {{"deliveryIds", {agent_mail, "nope"}}}}}), json::array());
  EXPECT_EQ(call("mark_mailbox_messages_read", {{"input", {{"deliveryIds", {agent_mail}}}}}), json::array());
  EXPECT_EQ(events_named("tessellar:inbox-change").size(), changes);
  EXPECT_TRUE(logged("mailbox.archived").empty());

  // Three ids are in play from here: second becomes read, third becomes archived but stays unread,
  // first stays untouched. The later orders and the calls without ids depend on this mix.
  EXPECT_EQ(ids(call("mark_mailbox_messages_read", {{"input", {{"deliveryIds", {second}}}}})), V{second});
  EXPECT_EQ(ids(call("archive_mailbox_messages", {{"input", {{"deliveryIds", {third}}}}})), V{third});
  // Unread mail comes before read mail: first is older than second, yet leads because second has
  // been read.
  EXPECT_EQ(ids(call("list_inbox_messages", json::object())), (V{first, second}));
  // Archived mail comes last even when it is unread, so third follows second, although it is the
  // newest of the three.
  EXPECT_EQ(ids(call("list_inbox_messages", {{"includeArchived", true}})), (V{first, second, third}));

  // Without ids, or with none: every unarchived delivery, read or not; every unread one, archived or not.
  EXPECT_EQ(ids(call("archive_mailbox_messages", {{"input", {{"deliveryIds", json::array()}}}})), (V{second, first}));
  // The front entry is the latest archiving; the earlier one, for third, lies behind it.
  EXPECT_EQ(logged("mailbox.archived").front(), "Archived 2 mailbox deliveries");
  // The input has no deliveryIds key at all, which acts like the empty array above. Third is
  // included although archived, and second is left out because it was read before.
  const json read = call("mark_mailbox_messages_read", {{"input", json::object()}});
  EXPECT_EQ(ids(read), (V{third, first}));
  for (const auto& m : read) EXPECT_EQ(m["readSessionId"], "desktop-user");
  EXPECT_EQ(logged("mailbox.read").front(), "Marked 2 mailbox deliveries read");
  // Events are kept in order of arrival, so the latest is at the back. Its ids come in the same
  // order as the reply's.
  EXPECT_EQ(tessellar::json::parse_tree(events_named("tessellar:inbox-change").back().detail),
            json({{"deliveryIds", {third, first}}, {"reason", "mailbox.read"}}));
}

TEST_F(InboxCommandsTest, TaskCommentBecomesInboxMail) {
  records::TaskDetail task;
  task.id = "t1";
  task.project_id = "p1";
  task.number = "ALP-7";
  task.title = "Fix it";
  records::TaskComment comment;
  // The blanks around the name show two treatments: the sender label is trimmed to "Builder",
  // while the body keeps the author as given, hence the double spaces in the expected text. The
  // comment's own message is trimmed.
  comment.author = " Builder ";
  comment.origin_type = "agent";
  comment.origin_id = "a1";
  comment.message = "\n  Done, please look.  \n";
  auto mail = create_user_mailbox_message_for_task_comment(db_, task, comment);
  ASSERT_TRUE(mail) << mail.error().text;
  EXPECT_EQ(mail->body, "Task comment from  Builder  on ALP-7 \u2014 Fix it:\n\nDone, please look.");
  EXPECT_EQ(mail->sender_label, "Builder");
  EXPECT_EQ(mail->sender_type, "agent");
  EXPECT_EQ(mail->recipient_type, "user");
  EXPECT_FALSE(mail->last_notified_at);
  // An author of blanks alone is refused, since nothing would remain for the sender label.
  comment.author = " ";
  EXPECT_EQ(create_user_mailbox_message_for_task_comment(db_, task, comment).error().text,
            "Task comment author is required for mailbox delivery.");
}

}  // namespace
}  // namespace tessellar::mail
