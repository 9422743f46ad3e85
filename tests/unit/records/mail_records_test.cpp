/*
 * Covers the mailbox, channel and notification records: what they write, what their inputs accept,
 * and the exact wording of refusals. Inputs go through three entrances, read_text, read_body and
 * read_payload, which the helpers here put behind one call so that a case can be run through
 * several of them. Output is compared as declared-order text or as a key-sorted tree. Two rules
 * get tests of their own: a bot token that was read in is never written out, and a Bot API base
 * URL must use https unless its host is loopback.
 */
#include "json/tree_text.hpp"
#include "records/mail.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "unit/records/record_cases.hpp"

namespace {

using namespace tessellar;
using tessellar::testing::check_generic_cases;

// The first two take JSON characters, the third a tree that is already parsed. That decides
// whether an error can name a line and column. The numeric value shows up in failure traces, as 0,
// 1 or 2.
enum class Entrance { text, body, payload };

// Both T and the error type stay the same across the entrances, so callers can loop over them. For
// payload the input is first parsed into a tree, and positions in the text are lost at that step.
template <class T>
json::ReadResult<T> read_at(Entrance entrance, std::string_view input) {
  switch (entrance) {
    case Entrance::text:
      return json::read_text<T>(input);
    case Entrance::body:
      return json::read_body<T>(input);
    case Entrance::payload:
      return json::read_payload<T>(json::parse_tree(input));
  }
  // The switch handles each enumerator and returns from it; this line gives the function a result
  // for a value outside them.
  return std::unexpected(json::ReadError{});
}

// Turns a successful read into the marker <read>, so a comparison with an expected message fails
// readably instead of asking a successful result for its error.
template <class T>
std::string error_at(Entrance entrance, std::string_view input) {
  auto read = read_at<T>(entrance, input);
  return read ? "<read>" : read.error().message;
}

// Used where the message ends in a position that the test does not pin. An empty prefix matches
// any text.
bool mail_starts_with(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Builds a fully configured channel afresh on each call. last_error stays unset, and tests that
// need a barer channel reset members on their own copy.
records::ChannelDetail sample_detail() {
  records::ChannelDetail detail;
  detail.id = "channel-0a1b";
  detail.kind = "telegram";
  detail.name = "Ops";
  detail.enabled = true;
  detail.status = "ready";
  detail.target_agent_id = "agent-supervisor";
  detail.default_project_id = "tessellar";
  detail.default_project_name = "Tessellar";
  detail.secret_configured = true;
  // Filled by position: the two empty members are the API base URL and the owner's user id, which
  // the text test below expects as null.
  detail.telegram = records::TelegramChannelConfig{"ops_bot",
                                                   std::nullopt,
                                                   "-1001",
                                                   "Ops room",
                                                   "supergroup",
                                                   true,
                                                   records::TelegramNotificationScope::active_project,
                                                   std::nullopt};
  detail.last_activity_at = "2026-05-10T08:15:30+00:00";
  detail.created_at = "2026-05-10T08:00:00+00:00";
  detail.updated_at = "2026-05-10T08:10:00.5+00:00";
  return detail;
}

TEST(MailRecords, GenericCases) {
  records::MailboxMessage mail;
  mail.delivery_id = "mail-delivery-1";
  mail.message_id = "mail-message-1";
  mail.project_id = "tessellar";
  mail.task_id = "task-1";
  mail.sender_type = "agent";
  mail.sender_label = "Builder";
  mail.recipient_type = "user";
  mail.recipient_label = "You";
  mail.body = "Done.";
  mail.priority = "normal";
  mail.read_session_id = "desktop-user";
  mail.created_at = "t0";
  mail.updated_at = "t1";
  check_generic_cases(mail);
  check_generic_cases(records::SendMailboxMessageInput{"p", "t", "agent", "agent-1", "Me", "hi", "interrupt"});
  // The same id twice is kept as given; the record is a plain list and does not remove duplicates.
  check_generic_cases(records::MarkMailboxMessagesReadInput{std::vector<std::string>{"d-1", "d-1"}});
  // An empty list is a value of its own, distinct from no list at all.
  check_generic_cases(records::ArchiveMailboxMessagesInput{std::vector<std::string>{}});
  // The temporary detail lives until the end of this full expression, so the reference into its
  // optional stays valid during the call.
  check_generic_cases(*sample_detail().telegram);
  check_generic_cases(sample_detail());
  // The nested config is engaged here because the lines below write through the arrow, which is
  // undefined on an empty optional.
  records::ChannelUpsertInput upsert{"telegram", "Ops", false, "agent-1", "", records::TelegramChannelConfigInput{}};
  upsert.telegram->chat_id = "-1001";
  upsert.telegram->commands_enabled = true;
  upsert.telegram->notification_scope = records::TelegramNotificationScope::all_projects;
  check_generic_cases(upsert);
  check_generic_cases(records::ChannelActivityEntry{"channel-activity-1", "channel-1", "inbound", "chat_message", "42",
                                                    "-1001", "session-1", std::nullopt, "hello", "completed",
                                                    std::nullopt, "t0", "t1"});
  check_generic_cases(records::TelegramChatCandidate{"-1001", "Ops", "group", std::nullopt, "hi", "t0", std::nullopt});
  records::NotificationIntent intent;
  intent.id = "notification-mailbox-d1";
  intent.event_type = records::NotificationEventType::session_reply_completed;
  intent.title = "Reply";
  intent.body = "Done";
  intent.tag = "mailbox:d1";
  // The members are type, task id, session id and target, in that order; only the session id is
  // left open.
  intent.action = {records::NotificationActionType::open_task, "task-1", std::nullopt,
                   records::NotificationActionTarget::review};
  intent.occurred_at = "t0";
  check_generic_cases(intent);
  check_generic_cases(records::SystemNotificationRequest{"Title", "Body", "tag", std::nullopt});
  check_generic_cases(records::SystemNotificationEnvironmentStatus{"macos", false, "No bundle", std::nullopt});
}

TEST(MailRecords, ChannelDetailWithoutTelegramWritesNullsAndNeverATokenField) {
  records::ChannelDetail detail = sample_detail();
  // The whole text is compared below, so an extra key, such as one for a token, would fail the
  // test. secretConfigured is the only word the output gives about a secret.
  detail.telegram.reset();
  detail.secret_configured = false;
  detail.default_project_id.reset();
  detail.default_project_name.reset();
  detail.last_activity_at.reset();
  EXPECT_EQ(json::to_text(detail),
            R"({"id":"channel-0a1b","kind":"telegram","name":"Ops","enabled":true,"status":"ready",)"
            R"("targetAgentId":"agent-supervisor","defaultProjectId":null,"defaultProjectName":null,)"
            R"("secretConfigured":false,"telegram":null,"lastError":null,"lastActivityAt":null,)"
            R"("createdAt":"2026-05-10T08:00:00+00:00","updatedAt":"2026-05-10T08:10:00.5+00:00"})");
  EXPECT_EQ(
      json::to_text(*sample_detail().telegram),
      R"({"botUsername":"ops_bot","apiBaseUrl":null,"chatId":"-1001","chatTitle":"Ops room",)"
      R"("chatType":"supergroup","commandsEnabled":true,"notificationScope":"active_project","ownerUserId":null})");
}

TEST(MailRecords, BotTokenReadFromInputIsNeverWrittenOut) {
  const std::string token = "123456:AAE-secret-token";
  auto input = json::read_body<records::ChannelUpsertInput>(R"({"telegram":{"botToken":")" + token + R"("}})");
  ASSERT_TRUE(input) << input.error().message;
  // Both optionals are checked in order before the value is reached through them.
  ASSERT_TRUE(input->telegram && input->telegram->bot_token);
  EXPECT_EQ(input->telegram->bot_token->value, token);

  // Text and tree are two separate ways out, so hiding the token in one would not prove it for the
  // other.
  const std::string text = json::to_text(*input);
  const std::string tree = json::to_value(*input).get().dump();
  for (const auto& out : {text, tree}) {
    // Looks for a piece from the middle of the token, so a partly masked token would be caught as
    // well.
    EXPECT_EQ(out.find("AAE-secret"), std::string::npos) << out;
    // The key stays, with a placeholder as its value. A reader can tell that a token was given,
    // but the written form cannot restore it.
    EXPECT_NE(out.find(R"("botToken":"[redacted]")"), std::string::npos) << out;
  }
  // A token of the wrong kind is refused like any text field.
  EXPECT_EQ(error_at<records::TelegramChannelConfigInput>(Entrance::payload, R"({"botToken":5})"),
            "invalid type: integer `5`, expected a string");
}

TEST(MailRecords, NotificationActionForTheInboxWritesEveryKey) {
  // A default action opens the inbox; its three optional members are still written, as null.
  EXPECT_EQ(json::to_text(records::NotificationAction{}),
            R"({"type":"open_inbox","taskId":null,"sessionId":null,"target":null})");
  records::NotificationIntent intent;
  intent.action.type = records::NotificationActionType::open_session;
  intent.action.session_id = "session-1";
  // Nested objects are sorted as well, so sessionId comes before type inside action. The untouched
  // members show the defaults: empty texts, null ids and the mailbox event type.
  EXPECT_EQ(json::to_value(intent).get().dump(),
            R"({"action":{"sessionId":"session-1","target":null,"taskId":null,"type":"open_session"},)"
            R"("body":"","deliveryId":null,"eventType":"mailbox_message_received","id":"","occurredAt":"",)"
            R"("projectId":null,"tag":"","taskId":null,"title":""})");
}

TEST(MailRecords, SendMailboxMessageInputReading) {
  using R = records::SendMailboxMessageInput;
  auto minimal = json::read_body<R>(R"({"recipientType":"user","body":"hello"})");
  ASSERT_TRUE(minimal);
  // Only recipientType and body are required; the other five members must come back empty, not as
  // empty texts.
  EXPECT_EQ(*minimal, (R{std::nullopt, std::nullopt, "user", std::nullopt, std::nullopt, "hello", std::nullopt}));
  // An array is read by position. Six of seven elements suffice, because the one left out,
  // priority, is optional.
  auto array = json::read_text<R>(R"([null,null,"agent","agent-1",null,"hi"])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->recipient_id, "agent-1");
  EXPECT_FALSE(array->priority);
  // Reading checks kinds, not meaning: an empty body, a recipient type of team and a priority of
  // urgent all pass this stage.
  auto loose = json::read_payload<R>(json::parse_tree(R"({"recipientType":"team","body":"","priority":"urgent"})"));
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->priority, "urgent");

  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // For arrays, the reported length is the zero-based index of the first required element that is
  // absent, not the number given. Both [] and ["p","t"] report 2, since elements 0 and 1 are
  // optional and recipientType sits at 2. With [null,null,"user"] the gaps at 3 and 4 are
  // tolerated and body, at 5, is reported. For {} the member declared first is named.
  const Case cases[] = {
      {R"({"body":"hello"})", "missing field `recipientType`"},
      {R"({"recipientType":"user"})", "missing field `body`"},
      {R"({})", "missing field `recipientType`"},
      {R"(["p","t"])", "invalid length 2, expected struct SendMailboxMessageInput with 7 elements"},
      {R"([])", "invalid length 2, expected struct SendMailboxMessageInput with 7 elements"},
      {R"([null,null,"user"])", "invalid length 5, expected struct SendMailboxMessageInput with 7 elements"},
      {R"("x")", R"(invalid type: string "x", expected struct SendMailboxMessageInput)"},
  };
  for (const auto& c : cases) {
    for (auto entrance : {Entrance::text, Entrance::body, Entrance::payload}) {
      SCOPED_TRACE(::testing::Message() << c.input << " via " << static_cast<int>(entrance));
      const std::string error = error_at<R>(entrance, c.input);
      EXPECT_TRUE(mail_starts_with(error, c.error)) << error;
      // Demands equality for the payload entrance and inequality for the other two, whose messages
      // must carry something after the shared prefix.
      EXPECT_EQ(entrance == Entrance::payload, error == c.error) << error;
    }
  }
}

TEST(MailRecords, DeliveryIdInputsTellNoneFromEmpty) {
  using Mark = records::MarkMailboxMessagesReadInput;
  using Archive = records::ArchiveMailboxMessagesInput;
  // An absent key, a null and a key in the wrong case all mean no list. The last one counts as an
  // unknown key and is ignored, not refused.
  for (std::string_view none : {"{}", R"({"deliveryIds":null})", R"({"deliveryIDs":["d-1"]})"}) {
    auto mark = json::read_body<Mark>(none);
    ASSERT_TRUE(mark) << none;
    EXPECT_FALSE(mark->delivery_ids) << none;
  }
  auto empty = json::read_body<Archive>(R"({"deliveryIds":[]})");
  // The optional must be engaged yet hold nothing, which a caller can tell apart from the cases
  // above.
  ASSERT_TRUE(empty && empty->delivery_ids);
  EXPECT_TRUE(empty->delivery_ids->empty());

  // Column 20 is the closing quote of "d-1": the brace, the quoted key and the colon take columns
  // 1 to 15, and the value takes 16 to 20.
  EXPECT_EQ(error_at<Mark>(Entrance::body, R"({"deliveryIds":"d-1"})"),
            R"(deliveryIds: invalid type: string "d-1", expected a sequence at line 1 column 20)");
  // The path counts elements from 0, so the second one is deliveryIds[1]. Its 7 stands at column
  // 23.
  EXPECT_EQ(error_at<Archive>(Entrance::body, R"({"deliveryIds":["d-1",7]})"),
            "deliveryIds[1]: invalid type: integer `7`, expected a string at line 1 column 23");
  // An object may leave this field out, but an array must supply its single element, even though
  // the member is optional. The noun is singular for a length of 1.
  EXPECT_EQ(error_at<Mark>(Entrance::payload, "[]"),
            "invalid length 0, expected struct MarkMailboxMessagesReadInput with 1 element");
  EXPECT_EQ(error_at<Archive>(Entrance::payload, "[]"),
            "invalid length 0, expected struct ArchiveMailboxMessagesInput with 1 element");
}

TEST(MailRecords, ChannelUpsertInputReading) {
  using R = records::ChannelUpsertInput;
  // Unlike the one-member inputs above, this record accepts an empty array and reads it like an
  // empty object: nothing is set.
  for (std::string_view input : {"{}", "[]", R"({"enabled":null,"telegram":null})"}) {
    auto read = json::read_body<R>(input);
    ASSERT_TRUE(read) << input;
    EXPECT_EQ(*read, R{}) << input;
  }
  auto partial = json::read_text<R>(R"(["telegram","Ops",true])");
  ASSERT_TRUE(partial);
  // An empty optional never equals true, so this also proves that the value was set.
  EXPECT_EQ(partial->enabled, true);
  EXPECT_FALSE(partial->telegram);

  auto telegram = json::read_body<R>(R"({"telegram":{}})");
  // An empty object still engages the telegram member, with nothing set inside, which differs from
  // leaving the key out.
  ASSERT_TRUE(telegram && telegram->telegram);
  EXPECT_EQ(*telegram->telegram, records::TelegramChannelConfigInput{});
  EXPECT_EQ(telegram->telegram->commands_enabled, std::nullopt);
  // A given false is kept apart from an absent value, so that commands can be turned off again.
  auto off = json::read_body<R>(R"({"telegram":{"commandsEnabled":false}})");
  ASSERT_TRUE(off && off->telegram);
  EXPECT_EQ(off->telegram->commands_enabled, false);

  // Keys are matched by exact case, so ChatId neither overwrites chatId nor counts as its
  // duplicate.
  auto chat = json::read_body<R>(R"({"telegram":{"chatId":"-1001","ChatId":"ignored"}})");
  ASSERT_TRUE(chat && chat->telegram);
  EXPECT_EQ(chat->telegram->chat_id, "-1001");

  struct Case {
    std::string_view input;
    std::string_view body_error;
  };
  // Errors inside a nested record are prefixed with the dotted path to the field, while a repeated
  // key is reported without a path. Scope names are matched by exact case, as with Active_Project.
  const Case cases[] = {
      {R"({"enabled":"true"})", R"(enabled: invalid type: string "true", expected a boolean)"},
      {R"({"telegram":"x"})", R"(telegram: invalid type: string "x", expected struct TelegramChannelConfigInput)"},
      {R"({"telegram":{"chatId":-1001}})", "telegram.chatId: invalid type: integer `-1001`, expected a string"},
      {R"({"telegram":{"commandsEnabled":"no"}})",
       R"(telegram.commandsEnabled: invalid type: string "no", expected a boolean)"},
      {R"({"telegram":{"notificationScope":"Active_Project"}})",
       "telegram.notificationScope: unknown variant `Active_Project`, expected `all_projects` or `active_project`"},
      {R"({"telegram":{"notificationScope":"project"}})",
       "telegram.notificationScope: unknown variant `project`, expected `all_projects` or `active_project`"},
      {R"({"telegram":{"notificationScope":1}})", "telegram.notificationScope: expected value"},
      {R"({"kind":"telegram","kind":"telegram"})", "duplicate field `kind`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string error = error_at<R>(Entrance::body, c.input);
    // Only the start of the position is compared, so the cases need not state their column
    // numbers.
    EXPECT_TRUE(mail_starts_with(error, std::string(c.body_error) + " at line 1 column ")) << error;
  }
}

TEST(MailRecords, NotificationScopeReadsFromAStringOrASingleKeyObject) {
  using R = records::TelegramChannelConfigInput;
  // The scope may be a plain name or an object whose single key is the name and whose value is
  // null. Both forms must work from characters and from a parsed tree alike.
  for (auto entrance : {Entrance::text, Entrance::payload}) {
    for (std::string_view input :
         {R"({"notificationScope":"active_project"})", R"({"notificationScope":{"active_project":null}})"}) {
      auto read = read_at<R>(entrance, input);
      ASSERT_TRUE(read) << input << ": " << read.error().message;
      EXPECT_EQ(read->notification_scope, records::TelegramNotificationScope::active_project);
    }
  }
  // A stored configuration without a scope forwards every project's intents; commandsEnabled is required.
  auto stored = json::read_text<records::TelegramChannelConfig>(R"({"commandsEnabled":false})");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->notification_scope, records::TelegramNotificationScope::all_projects);
  EXPECT_TRUE(mail_starts_with(error_at<records::TelegramChannelConfig>(Entrance::text, "{}"),
                               "missing field `commandsEnabled`"));
}

TEST(MailRecords, BotApiBaseUrlAcceptsHttpsOrLoopbackHttpOnly) {
  struct Case {
    std::string_view url;
    bool accepted;
  };
  // The whole host decides, not its beginning: 127.0.0.1.evil.com is an ordinary name. Text before
  // an @ is user information, and the host is what follows it, so such addresses are refused even
  // under https. The short form 127.1, the hexadecimal form and the IPv4-mapped form do not count
  // as loopback. A port that is empty or above 65535 is refused, as are blanks, backslashes,
  // percent signs and line breaks in the host part.
  const Case cases[] = {
      {"https://api.telegram.org", true},
      {"https://bot-proxy.example.com:8443/telegram/", true},
      {"HTTPS://API.EXAMPLE.COM", true},
      {"https://[2001:db8::1]/", true},
      {"http://127.0.0.1:8081", true},
      {"http://127.255.0.9/bot", true},
      {"http://localhost:9000/", true},
      {"HTTP://LocalHost", true},
      {"http://[::1]:8081/", true},
      {"http://[0:0:0:0:0:0:0:1]", true},
      {"http://api.telegram.org", false},
      {"http://127.0.0.1.evil.com", false},
      {"http://localhost.evil.com/", false},
      {"http://localhost@evil", false},
      {"https://api.telegram.org@evil.com", false},
      {"http://user:pw@127.0.0.1/", false},
      {"http://127.1", false},
      {"http://0x7f000001/", false},
      {"http://128.0.0.1", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://[::1", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:443", false},
      {"https://host:99999", false},
      {"https://host:", false},
      {"https://ho st", false},
      {"https://host\\@evil.com", false},
      {"https://host%2f.evil.com", false},
      {"ftp://127.0.0.1", false},
      {"api.telegram.org", false},
      {"//api.telegram.org", false},
      {"", false},
      {"https://api.telegram.org\r\nX-Evil: 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto result = records::validate_bot_api_base_url(c.url);
    // error() may be called only on a refused result, hence the choice inside the message.
    EXPECT_EQ(result.has_value(), c.accepted) << (result ? "" : result.error());
    if (!result) {
      EXPECT_TRUE(mail_starts_with(result.error(), "Telegram Bot API base URL ")) << result.error();
      // The address may carry credentials, so the error never repeats it.
      if (!c.url.empty()) {
        // The empty address is skipped because searching for an empty text succeeds at position 0
        // and would look like a repetition.
        EXPECT_EQ(result.error().find(c.url), std::string::npos) << result.error();
      }
    }
  }
  EXPECT_EQ(records::validate_bot_api_base_url("http://example.com").error(),
            "Telegram Bot API base URL must use https; http is allowed only for a loopback address "
            "(localhost, 127.0.0.0/8 or [::1]).");
  // This address breaks two rules, as its real host, evil, is not loopback either. The message
  // about credentials must win over the one about https.
  EXPECT_EQ(records::validate_bot_api_base_url("http://localhost@evil").error(),
            "Telegram Bot API base URL must not contain user credentials.");
  EXPECT_EQ(records::validate_bot_api_base_url("https://").error(), "Telegram Bot API base URL must name a host.");
}

}  // namespace
