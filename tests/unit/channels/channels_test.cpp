// The channel store, the Bot API client and its senders, against a real database on a temp storage root and the
// fake Bot API on loopback: input defaults and merges, the token kept only in the secret store (rows of earlier
// versions moved there), the Bot API address check, Telegram's answers as failures with their codes, texts cut to
// what Telegram takes, and an update that fails after its row was written failed on that row.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../sessions/sessions_test_support.hpp"
#include "channels/channel_relay.hpp"
#include "channels/channel_runtime.hpp"
#include "channels/channel_store.hpp"
#include "channels/telegram_api.hpp"
#include "channels/telegram_commands.hpp"
#include "channels/telegram_outbox.hpp"
#include "core/app_state.hpp"
#include "core/sql.hpp"
#include "core/time_text.hpp"
#include "fake_telegram_server.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/wait.hpp"
#include "lanes/lane_wiring.hpp"
#include "live/live_seams.hpp"

namespace tessellar::channels {
namespace {

using testing::FakeTelegramServer;

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TelegramPace, SendsToOneChatAreSpacedAsTheBotApiAllows) {
  using Clock = TelegramSendPacer::Clock;
  using std::chrono::seconds;
  const Clock::time_point t0{};
  struct Case {
    std::string name;
    bool group;
    std::vector<Clock::duration> asked;  // when each send asks, from t0
    std::vector<Clock::duration> slots;  // when each may go
  };
  std::vector<Clock::duration> at_once(21, seconds(0));
  std::vector<Clock::duration> group_slots;
  for (int i = 0; i < 20; ++i) group_slots.push_back(seconds(i));
  group_slots.push_back(seconds(60));  // the 21st waits for the minute of the first
  const std::vector<Case> cases{
      {"a burst in a private chat goes one a second",
       false,
       {seconds(0), seconds(0), seconds(0)},
       {seconds(0), seconds(1), seconds(2)}},
      {"sends further apart go at once",
       false,
       {seconds(0), seconds(5), seconds(9)},
       {seconds(0), seconds(5), seconds(9)}},
      {"a private chat has no minute limit", false, at_once, {}},
      {"a group takes twenty a minute", true, at_once, group_slots},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TelegramSendPacer pacer;
    std::vector<Clock::duration> slots;
    for (const auto& asked : c.asked) slots.push_back(pacer.reserve("bot\nchat", c.group, t0 + asked) - t0);
    if (c.slots.empty()) {
      EXPECT_EQ(slots.back(), seconds(20));
    } else {
      EXPECT_EQ(slots, c.slots);
    }
  }
  // Another chat is not held up by a busy one; a 429 holds its chat until the time Telegram named.
  TelegramSendPacer pacer;
  EXPECT_EQ(pacer.reserve("a", false, t0), t0);
  EXPECT_EQ(pacer.reserve("b", false, t0), t0);
  pacer.hold("a", t0 + seconds(30));
  EXPECT_EQ(pacer.reserve("a", false, t0 + seconds(2)), t0 + seconds(30));
  EXPECT_EQ(pacer.reserve("b", false, t0 + seconds(2)), t0 + seconds(2));
}

TEST(TelegramText, PiecesStayWithinTheLimitAsTelegramCountsAndCutAtLinesThenWords) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases{
      {"short", 10, {"short"}},
      {"one two\nthree four", 12, {"one two", "three four"}},
      {"alpha beta gamma", 11, {"alpha beta", "gamma"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      // A character beyond the basic plane counts twice and is never cut.
      {repeated("\U0001F600", 3), 4, {repeated("\U0001F600", 2), "\U0001F600"}},
      {"\u00e9\u00e9\u00e9", 2, {"\u00e9\u00e9", "\u00e9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_telegram_text(c.text, c.limit), c.pieces) << c.text;
  EXPECT_EQ(utf16_length("a\U0001F600\u00e9"), 4u);
  const auto pieces = split_telegram_text(repeated("line of text\n", 1000));
  ASSERT_EQ(pieces.size(), 4u);
  for (const auto& piece : pieces) EXPECT_LE(utf16_length(piece), telegram_text_limit);
}

TEST(TelegramAddress, OnlyTheBotApiHostOrLoopbackWhileTestingMayCarryTheToken) {
  testing::ScopedEnv env;
  env.unset(telegram_test_api_env);
  struct Case {
    std::string url;
    bool off, on;  // accepted without and with the test switch
  };
  const std::vector<Case> cases{
      {"https://api.telegram.org", true, true},
      {"https://API.Telegram.org/", true, true},
      {"https://evil.example", false, false},
      {"https://api.telegram.org.evil.example", false, false},
      {"http://api.telegram.org", false, false},
      {"http://127.0.0.1:8081", false, true},
      {"http://localhost:1", false, true},
      {"http://[::1]:2", false, true},
      {"https://user@api.telegram.org", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_bot_api_base_url(c.url).has_value(), c.off) << c.url;
  env.set(telegram_test_api_env, "true");
  EXPECT_FALSE(check_bot_api_base_url("http://127.0.0.1:8081"));
  env.set(telegram_test_api_env, "1");
  for (const auto& c : cases) EXPECT_EQ(check_bot_api_base_url(c.url).has_value(), c.on) << c.url;
  EXPECT_EQ(check_bot_api_base_url("https://evil.example").error().text,
            "Telegram Bot API base URL must be an https address of api.telegram.org.");
  EXPECT_EQ(bot_api_base(std::string(" http://127.0.0.1:5// ")), "http://127.0.0.1:5");
  EXPECT_EQ(bot_api_base(std::string("  ")), "https://api.telegram.org");
}

class TelegramApiTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set(telegram_test_api_env, "1"); }
  testing::ScopedEnv env_;
  FakeTelegramServer server_;
};

TEST_F(TelegramApiTest, RefusalsComeBackWithTheirStatusAndWaitAndNeverTheToken) {
  const auto base = std::optional<std::string>(server_.base_url());
  EXPECT_EQ(telegram_api_post("  ", base, "getMe", {}).error().text, "Telegram bot token is required.");
  EXPECT_TRUE(server_.paths().empty());

  auto wrong = telegram_api_post("999:wrong", base, "getMe", nlohmann::json::object());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().status, 401);
  EXPECT_EQ(wrong.error().text, "Unauthorized");

  struct Case {
    int status;
    std::string description;
    std::optional<int> retry_after;
  };
  for (const Case& c : std::vector<Case>{{429, "Too Many Requests: retry after 7", 7},
                                         {409, "Conflict: terminated by other getUpdates request", std::nullopt},
                                         {400, "Bad Request: message is not modified", std::nullopt}}) {
    server_.fail_next("getUpdates", c.status, c.description, c.retry_after);
    auto refused = telegram_api_post(server_.token(), base, "getUpdates", {{"timeout", 0}});
    ASSERT_FALSE(refused) << c.status;
    EXPECT_EQ(refused.error().status, c.status);
    EXPECT_EQ(refused.error().text, c.description);
    EXPECT_EQ(refused.error().retry_after, c.retry_after);
  }
  auto edited = telegram_api_post(server_.token(), base, "sendMessage", {{"chat_id", "1"}, {"text", "same"}});
  ASSERT_TRUE(edited);
  auto unchanged =
      telegram_api_post(server_.token(), base, "editMessageText",
                        {{"chat_id", "1"}, {"message_id", (*edited)["result"]["message_id"]}, {"text", "same"}});
  ASSERT_FALSE(unchanged);
  EXPECT_TRUE(unchanged.error().text.starts_with("Bad Request: message is not modified"));

  // Nothing listening: the client's text names no path, so no token.
  auto unreachable = telegram_api_post(server_.token(), std::string("http://127.0.0.1:1"), "getMe", {});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().text.starts_with("Unable to reach Telegram API: ")) << unreachable.error().text;
  EXPECT_EQ(unreachable.error().text.find(server_.token()), std::string::npos);
  // Another host is refused before anything is sent.
  env_.unset(telegram_test_api_env);
  const std::size_t calls = server_.paths().size();
  EXPECT_FALSE(telegram_api_post(server_.token(), base, "getMe", {}));
  EXPECT_EQ(server_.paths().size(), calls);
}

TEST_F(TelegramApiTest, ValidationAndDiscoveryKeepTheChatsAndWhoWroteLast) {
  const auto base = std::optional<std::string>(server_.base_url());
  auto bot = validate_telegram_bot(server_.token(), base);
  ASSERT_TRUE(bot) << bot.error().text;
  EXPECT_EQ(*bot, (records::TelegramBotValidation{"4242", "fake_bot", "Fake Bot"}));
  EXPECT_EQ(validate_telegram_bot("1:bad", base).error().text, "Unauthorized");

  server_.push_message("-100", "11", "first", "group");
  server_.push_message("-100", "12", "second", "group");
  server_.push_message("55", "55", "hi", "private");
  server_.push_update({{"callback_query", {{"id", "q"}}}});
  server_.push_update({{"message", {{"chat", {{"id", nullptr}}}}}});
  auto chats = list_telegram_chat_candidates(server_.token(), base);
  ASSERT_TRUE(chats) << chats.error().text;
  ASSERT_EQ(chats->size(), 2u);
  const auto& group = (*chats)[0].chat_id == "-100" ? (*chats)[0] : (*chats)[1];
  EXPECT_EQ(group.last_message_text, "second");
  EXPECT_EQ(group.from_user_id, "12");
  EXPECT_EQ(group.chat_type, "group");
  EXPECT_EQ(group.last_message_at, "2025-12-06T05:46:40+00:00");
}

class ChannelStoreTest : public testing::SessionsDbTest {
 protected:
  void SetUp() override {
    SessionsDbTest::SetUp();
    env_.set("TESSELLAR_SECRET_STORE", "file");
    env_.set(telegram_test_api_env, "1");
    add_agent("agent-supervisor");
    add_project("tessellar", "tessellar");
  }
  records::ChannelUpsertInput with_token(std::string token, std::optional<std::string> chat = "42") {
    records::ChannelUpsertInput input;
    input.enabled = true;
    input.telegram.emplace();
    input.telegram->bot_token = records::SecretText{std::move(token)};
    input.telegram->chat_id = std::move(chat);
    return input;
  }
  // A ready channel for chat 777 on the fake Bot API, its sends 10 ms apart.
  LoadedChannel channel_on(const FakeTelegramServer& server) {
    env_.set("TESSELLAR_TELEGRAM_CHAT_INTERVAL_MS", "10");
    auto input = with_token(server.token(), "777");
    input.telegram->api_base_url = server.base_url();
    auto created = create_channel(db_, input);
    EXPECT_TRUE(created) << created.error().text;
    return load_channel(db_, created ? created->id : "").value();
  }
  // The operator's message `body`, handed to run `run`: its reply completes it. Its row id.
  std::string dispatched_message(const std::string& channel_id, const std::string& body, const std::string& run) {
    auto message = insert_channel_activity(db_, channel_id,
                                           ActivityInsert{"inbound", "message", std::nullopt, "777", std::nullopt,
                                                          std::nullopt, body, "dispatched", std::nullopt});
    EXPECT_TRUE(message);
    EXPECT_TRUE(record_session_run_origin(db_, run, "s-main", channel_id, message->id, std::string("tessellar")));
    return message->id;
  }
  // The kind and status of the channel's rows, oldest first.
  std::vector<std::string> row_statuses(const std::string& channel_id) {
    std::vector<std::string> out;
    auto rows = list_channel_activity(db_, channel_id, 50);
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) out.push_back(it->message_kind + " " + it->status);
    return out;
  }
};

TEST_F(ChannelStoreTest, DefaultsMergesAndTheTokenOnlyInTheStore) {
  auto empty = create_channel(db_, records::ChannelUpsertInput{});
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(empty->name, "Telegram");
  EXPECT_EQ(empty->status, "needs_setup");
  EXPECT_FALSE(empty->enabled);
  EXPECT_EQ(empty->default_project_id, "tessellar");
  ASSERT_TRUE(empty->telegram);
  EXPECT_TRUE(empty->telegram->commands_enabled);
  EXPECT_FALSE(empty->secret_configured);

  auto ready = create_channel(db_, with_token(" 1:secret-token "));
  ASSERT_TRUE(ready) << ready.error().text;
  EXPECT_EQ(ready->status, "ready");
  EXPECT_TRUE(ready->enabled);
  EXPECT_TRUE(ready->secret_configured);
  auto row = core::sql::read_text(db_, "SELECT secret_json FROM channel_secrets WHERE channel_id = ?1", ready->id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, R"({"telegram":{"botToken":null}})");
  EXPECT_EQ(load_channel(db_, ready->id)->secrets.bot_token, "1:secret-token");

  // commandsEnabled given false replaces a stored true; an owner belongs to its chat.
  records::ChannelUpsertInput off;
  off.telegram.emplace();
  off.telegram->commands_enabled = false;
  off.telegram->owner_user_id = "7";
  auto updated = update_channel(db_, ready->id, off);
  ASSERT_TRUE(updated) << updated.error().text;
  EXPECT_FALSE(updated->telegram->commands_enabled);
  EXPECT_EQ(updated->telegram->owner_user_id, "7");
  EXPECT_TRUE(updated->secret_configured);
  records::ChannelUpsertInput moved;
  moved.telegram.emplace();
  moved.telegram->chat_id = "43";
  EXPECT_EQ(update_channel(db_, ready->id, moved)->telegram->owner_user_id, std::nullopt);

  records::ChannelUpsertInput elsewhere;
  elsewhere.telegram.emplace();
  elsewhere.telegram->api_base_url = "https://evil.example";
  EXPECT_EQ(update_channel(db_, ready->id, elsewhere).error().text,
            "Telegram Bot API base URL must be an https address of api.telegram.org.");
  records::ChannelUpsertInput bad_kind;
  bad_kind.kind = " Slack ";
  EXPECT_EQ(create_channel(db_, bad_kind).error().text, "Unsupported channel kind: slack");

  ASSERT_TRUE(delete_channel(db_, ready->id));
  EXPECT_TRUE(delete_channel(db_, ready->id));
  EXPECT_EQ(load_channel(db_, ready->id).error().text, "Channel " + ready->id + " was not found");
}

TEST_F(ChannelStoreTest, ATokenAnEarlierVersionLeftInTheRowMovesToTheStoreOnFirstRead) {
  auto made = create_channel(db_, records::ChannelUpsertInput{});
  ASSERT_TRUE(made) << made.error().text;
  exec("UPDATE channel_secrets SET secret_json = '{\"telegram\":{\"botToken\":\"9:legacy\"}}' WHERE channel_id = '" +
       made->id + "'");
  auto secrets = load_channel_secrets(db_, made->id);
  ASSERT_TRUE(secrets) << secrets.error().text;
  EXPECT_EQ(secrets->bot_token, "9:legacy");
  auto row = core::sql::read_text(db_, "SELECT secret_json FROM channel_secrets WHERE channel_id = ?1", made->id);
  EXPECT_EQ(**row, R"({"telegram":{"botToken":null}})");
  EXPECT_EQ(load_channel_secrets(db_, made->id)->bot_token, "9:legacy");
  EXPECT_TRUE(get_channel(db_, made->id)->secret_configured);
}

TEST_F(ChannelStoreTest, ActivityListsNewestFirstWithinItsClampAndAnInsertSetsTheLastError) {
  auto made = create_channel(db_, records::ChannelUpsertInput{});
  ASSERT_TRUE(made);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(insert_channel_activity(db_, made->id,
                                        ActivityInsert{"inbound", "message", std::nullopt, "42", std::nullopt,
                                                       std::nullopt, "m" + std::to_string(i), "queued", std::nullopt}));
  }
  EXPECT_EQ(list_channel_activity(db_, made->id, 0)->size(), 1u);
  EXPECT_EQ(list_channel_activity(db_, made->id, 500)->front().body, "m2");
  ASSERT_TRUE(insert_channel_activity(db_, made->id,
                                      ActivityInsert{"outbound", "notification", std::nullopt, "42", std::nullopt,
                                                     std::nullopt, "n", "failed", std::string("boom")}));
  EXPECT_EQ(get_channel(db_, made->id)->last_error, "boom");
  EXPECT_TRUE(mark_channel_activity_status(db_, "channel-activity-none", "failed", std::nullopt));
  EXPECT_EQ(load_channel_activity(db_, "channel-activity-none").value(), std::nullopt);
}

TEST(TelegramReferences, ShownDeliveryReferencesDifferAndCommandsThatActAreKnown) {
  EXPECT_EQ(shown_delivery_reference("mail-delivery-1765000000000001"), "1765000000000001");
  EXPECT_NE(shown_delivery_reference("mail-delivery-1765000000000001"),
            shown_delivery_reference("mail-delivery-1765000000000002"));
  for (std::string_view acting : {"/approve 1", "/needs-work 1", "/stop", "/resume", "/model a/b", "/project x",
                                  "/mail-read 1", "/mail-archive 1", "/mail-task 1 hi"}) {
    EXPECT_TRUE(is_acting_telegram_command(acting)) << acting;
  }
  for (std::string_view reading :
       {"/help", "/status", "/tasks", "/task 1", "/mail", "/model", "/project", "/projects"}) {
    EXPECT_FALSE(is_acting_telegram_command(reading)) << reading;
  }
}

// The live runtime tells every run owner of every run end. The channels' owner answers the runs whose origin their
// dispatch stored, and nothing else, whichever of the lanes and the channels start-up wires first.
TEST_F(ChannelStoreTest, AChannelRunsReplyReachesItsChatWhicheverOrderTheRunOwnersWereWiredIn) {
  using namespace std::chrono_literals;
  FakeTelegramServer server;
  auto input = with_token(server.token(), "777");
  input.telegram->api_base_url = server.base_url();
  auto channel = create_channel(db_, input);
  ASSERT_TRUE(channel) << channel.error().text;
  for (const bool channels_first : {false, true}) {
    SCOPED_TRACE(channels_first ? "channels wired first" : "lanes wired first");
    core::AppState state(nullptr, base_ / "logs");
    if (channels_first) wire_channels(state);
    lanes::wire_lane_runtime(state);
    if (!channels_first) wire_channels(state);

    const std::string body = channels_first ? "second" : "first";
    auto message = insert_channel_activity(db_, channel->id,
                                           ActivityInsert{"inbound", "message", std::nullopt, "777", std::nullopt,
                                                          std::nullopt, body, "dispatched", std::nullopt});
    ASSERT_TRUE(message) << message.error().text;
    const std::string run = "channel-run-" + body;
    ASSERT_TRUE(record_session_run_origin(db_, run, "s-main", channel->id, message->id, std::string("tessellar")));
    const std::size_t before = server.texts_sent_to("777").size();
    live::run_owners(state).deliver_channel_response_for_run("s-main", "run-of-a-task", "Not for the chat");
    live::run_owners(state).deliver_channel_response_for_run("s-main", run, "Reply to the " + body);
    ASSERT_TRUE(testing::wait_until(
        [&] { return load_channel_activity(db_, message->id).value()->status == "completed"; }, 30s));
    const auto sent = server.texts_sent_to("777");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), "Reply to the " + body);
  }
}

// Telegram holding a chat: the reply and every message after it wait in the outbox, in order, without a send being
// tried; they and the hold's end outlast the process, and they go once Telegram allows.
TEST_F(ChannelStoreTest, AHeldChatKeepsItsMessagesInOrderUntilTelegramTakesThemEvenAfterARestart) {
  FakeTelegramServer server;
  const LoadedChannel channel = channel_on(server);
  const std::string id = channel.record.id;
  dispatched_message(id, "hello", "run-1");

  {
    core::AppState state(nullptr, base_ / "logs");
    server.fail_sends_containing("the held reply", 429, "Too Many Requests: retry after 3", 3);
    ASSERT_TRUE(deliver_channel_response_for_run(state, "s-main", "run-1", "Here is the held reply"));
    ASSERT_TRUE(send_telegram_channel_message(state, db_, channel, "status", "Queued for supervisor."));
    ASSERT_TRUE(flush_channel_outbox(state, db_, channel));
    // One refused try, then nothing: the notice after it waits its turn.
    EXPECT_EQ(server.texts_sent_to("777"), std::vector<std::string>{"Here is the held reply"});
    EXPECT_EQ(row_statuses(id), (std::vector<std::string>{"message dispatched", "response queued", "status queued"}));
    EXPECT_EQ(load_channel(db_, id)->record.last_error, "Telegram asked to wait before the next message to this chat");
  }
  // The hold's end is kept with the row: a new process sends nothing before it, and then the outbox in its order.
  core::AppState state(nullptr, base_ / "logs");
  ASSERT_TRUE(flush_channel_outbox(state, db_, channel));
  EXPECT_EQ(server.texts_sent_to("777"), std::vector<std::string>{"Here is the held reply"});
  EXPECT_EQ(server.sends_during_holds(), 0);
  EXPECT_EQ(row_statuses(id), (std::vector<std::string>{"message dispatched", "response queued", "status queued"}));
  ASSERT_TRUE(testing::wait_until(
      [&] {
        EXPECT_TRUE(flush_channel_outbox(state, db_, channel));
        return server.texts_delivered_to("777").size() == 2;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(server.sends_during_holds(), 0);
  EXPECT_EQ(server.texts_delivered_to("777"),
            (std::vector<std::string>{"Here is the held reply", "Queued for supervisor."}));
  EXPECT_EQ(row_statuses(id),
            (std::vector<std::string>{"message completed", "response completed", "status completed"}));
}

// The Bot API cannot tell a repeat: a send that never left goes again freely, one Telegram may have taken (its
// answer cut, never sent, or a 5xx) goes once more after a pause and then no more, so no reply reaches the chat
// more than twice and none that may not have arrived is dropped after one try.
TEST_F(ChannelStoreTest, AReplyWhoseSendTelegramMayHaveTakenGoesAtMostTwiceAndOneThatNeverLeftGoesOnce) {
  using Lost = FakeTelegramServer::LostAnswer;
  FakeTelegramServer server;
  env_.set("TESSELLAR_TELEGRAM_RESEND_DELAY_MS", "100");
  const LoadedChannel channel = channel_on(server);
  const std::string id = channel.record.id;
  struct Case {
    std::string marker;
    std::function<void()> outage;
    std::size_t delivered;  // copies that reach the chat
    std::string status;     // of the operator's message at the end
    std::string error;      // the start of its error
  };
  const std::vector<Case> cases{
      {"refused",
       [&] {
         server.stop_listening_after("getMe", "");
         ASSERT_TRUE(validate_telegram_bot(server.token(), server.base_url()));
       },
       1, "completed", ""},
      {"cut once", [&] { server.lose_answers("sendMessage", "cut once", Lost::cut); }, 2, "completed", ""},
      {"cut always", [&] { server.lose_answers("sendMessage", "cut always", Lost::cut, -1); }, 2, "failed",
       "Telegram did not confirm this message after a second send, so it is not sent again; it may have arrived: "
       "Unable to reach Telegram API: transfer closed with"},
      {"never answered", [&] { server.lose_answers("sendMessage", "never answered", Lost::never); }, 2, "completed",
       ""},
      {"server error", [&] { server.fail_sends_containing("server error", 502, "Bad Gateway"); }, 1, "completed", ""},
  };
  core::AppState state(nullptr, base_ / "logs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    const std::string run = "run-" + c.marker;
    const std::string message = dispatched_message(id, c.marker, run);
    c.outage();
    const std::string reply = "Reply for " + c.marker;
    ASSERT_TRUE(deliver_channel_response_for_run(state, "s-main", run, reply));
    server.listen_again();
    const auto status = [&] { return load_channel_activity(db_, message).value()->status; };
    ASSERT_TRUE(testing::wait_until(
        [&] {
          EXPECT_TRUE(flush_channel_outbox(state, db_, channel));
          return status() != "dispatched";
        },
        std::chrono::seconds(40)));
    const auto delivered = server.texts_delivered_to("777");
    EXPECT_EQ(std::count(delivered.begin(), delivered.end(), reply), static_cast<std::ptrdiff_t>(c.delivered));
    const auto settled = load_channel_activity(db_, message).value();
    EXPECT_EQ(settled->status, c.status);
    EXPECT_TRUE(settled->error.value_or("").starts_with(c.error)) << settled->error.value_or("");
    EXPECT_FALSE(has_waiting_outbound(db_, id, "777").value());
  }
  // Without a test's override the second send waits half a minute.
  env_.unset("TESSELLAR_TELEGRAM_RESEND_DELAY_MS");
  server.lose_answers("sendMessage", "Paused", Lost::cut);
  const auto sent_at = std::chrono::system_clock::now();
  ASSERT_EQ(send_or_hold(state, db_, channel, OutboundMessage{"status", "777", "Paused", {}, {}, {}, {}}),
            SendOutcome::held);
  const auto waiting = list_waiting_outbound(db_, id, 10).value();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].unconfirmed_sends, 1);
  const auto until = core::rfc3339_instant(waiting[0].held_until.value_or(""));
  ASSERT_TRUE(until);
  EXPECT_GE(*until - sent_at, std::chrono::seconds(29));
  EXPECT_LE(*until - sent_at, std::chrono::seconds(31));
}

// A stop while messages wait, or while a reply is on its way, keeps them queued for the next start: none is failed.
TEST_F(ChannelStoreTest, AStopKeepsWaitingMessagesQueuedAndTheNextStartSendsThemInOrder) {
  FakeTelegramServer server;
  const LoadedChannel channel = channel_on(server);
  const std::string id = channel.record.id;
  dispatched_message(id, "hello", "run-1");
  core::AppState state(nullptr, base_ / "logs");
  const auto stopped = [](std::chrono::steady_clock::duration) { return false; };
  {
    ScopedTelegramWait stopping(stopped);
    ASSERT_TRUE(deliver_channel_response_for_run(state, "s-main", "run-1", "The reply"));
  }
  ASSERT_TRUE(send_telegram_channel_message(state, db_, channel, "status", "Queued for supervisor."));
  {
    ScopedTelegramWait stopping(stopped);
    ASSERT_TRUE(flush_channel_outbox(state, db_, channel));
  }
  EXPECT_TRUE(server.texts_sent_to("777").empty());
  EXPECT_EQ(row_statuses(id), (std::vector<std::string>{"message dispatched", "response queued", "status queued"}));
  ASSERT_TRUE(flush_channel_outbox(state, db_, channel));
  EXPECT_EQ(server.texts_delivered_to("777"), (std::vector<std::string>{"The reply", "Queued for supervisor."}));
  EXPECT_EQ(row_statuses(id),
            (std::vector<std::string>{"message completed", "response completed", "status completed"}));
}

// An update whose row was written but whose handling then failed (here the channel's own row refuses its touch) is
// recorded as failed on that row: the row that names the update stays the only one, so the update is still handled
// once, and its failure is not lost to the index that keeps it so.
TEST_F(ChannelStoreTest, AnUpdateThatFailsAfterItsRowWasWrittenKeepsItsFailureOnThatRow) {
  FakeTelegramServer server;
  const LoadedChannel channel = channel_on(server);
  const std::string id = channel.record.id;
  exec(
      "CREATE TRIGGER refuse_touch BEFORE UPDATE OF last_activity_at ON channels BEGIN SELECT RAISE(ABORT, 'the "
      "disk is full'); END");
  core::AppState state(nullptr, base_ / "logs");
  const core::AppHandle app(state, nullptr);
  const struct {
    std::string name;
    std::function<std::int64_t()> push;
    std::string kind;
  } cases[] = {
      {"message", [&] { return server.push_message("777", "777", "Hello"); }, "message"},
      {"command", [&] { return server.push_message("777", "777", "/help"); }, "command"},
      {"button", [&] { return server.push_callback("777", "777", "project:tessellar"); }, "command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t update = c.push();
    ASSERT_TRUE(run_channel_pass(app, id, [] { return true; }));
    EXPECT_EQ(text("SELECT group_concat(message_kind || ' ' || status || ': ' || COALESCE(error, '-'), '; ') FROM "
                   "channel_activity "
                   "WHERE update_id = " +
                   std::to_string(update)),
              c.kind + " failed: Unable to update channel activity timestamp: the disk is full");
  }
  EXPECT_TRUE(server.texts_sent_to("777").empty());
}

// A row a process left in the middle of its send counts that send as one that may have arrived: once more if it was
// the first, never if it was the second.
TEST_F(ChannelStoreTest, ASendCutShortByACrashCountsAsOneThatMayHaveArrived) {
  FakeTelegramServer server;
  const LoadedChannel channel = channel_on(server);
  const std::string id = channel.record.id;
  for (const auto& [body, sends] :
       std::vector<std::pair<std::string, std::int64_t>>{{"second try", 2}, {"first try", 1}}) {
    ASSERT_TRUE(
        insert_channel_activity(db_, id,
                                ActivityInsert{"outbound", "status", std::nullopt, "777", std::nullopt, std::nullopt,
                                               body, "queued", std::nullopt, std::nullopt, sends}));
  }
  core::AppState state(nullptr, base_ / "logs");
  ASSERT_TRUE(flush_channel_outbox(state, db_, channel));
  EXPECT_EQ(server.texts_sent_to("777"), std::vector<std::string>{"first try"});
  EXPECT_EQ(row_statuses(id), (std::vector<std::string>{"status failed", "status completed"}));
}

// No run outlives its process: at start a message whose run ended with it is queued for the supervisor again, one
// whose reply waits in the outbox is left to it, and one whose reply or notice was settled takes that outcome. A stop
// that ends a run keeps its message for the next start and tells the chat nothing.
TEST_F(ChannelStoreTest, AMessageWhoseRunEndedWithTheProcessIsAskedAgainAndOneWithASettledReplyTakesItsOutcome) {
  FakeTelegramServer server;
  const LoadedChannel channel = channel_on(server);
  const std::string id = channel.record.id;
  struct Case {
    std::string name;
    std::optional<std::string> reply_status;  // of the run's response row; none: the run left none
    std::optional<std::string> reply_error;
    std::string status, error;  // of the message after the take-up
  };
  const std::vector<Case> cases{
      {"no reply", std::nullopt, std::nullopt, "queued", ""},
      {"reply waiting", "queued", std::nullopt, "dispatched", ""},
      {"reply sent", "completed", std::nullopt, "completed", ""},
      {"reply refused", "failed", "Bad Request: message is too long", "failed", "Bad Request: message is too long"},
  };
  std::vector<std::string> messages;
  for (const auto& c : cases) {
    const std::string run = "run-" + c.name;
    messages.push_back(dispatched_message(id, c.name, run));
    if (c.reply_status) {
      ASSERT_TRUE(
          insert_channel_activity(db_, id,
                                  ActivityInsert{"outbound", "response", std::nullopt, "777", std::string("s-main"),
                                                 run, "Reply to " + c.name, *c.reply_status, c.reply_error}));
    }
  }
  core::AppState state(nullptr, base_ / "logs");
  EXPECT_EQ(take_up_interrupted_channel_messages(state).value(), 1u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto message = load_channel_activity(db_, messages[i]).value();
    EXPECT_EQ(message->status, cases[i].status);
    EXPECT_EQ(message->error.value_or(""), cases[i].error);
  }

  const std::string stopped = dispatched_message(id, "stopped", "run-stopped");
  state.scheduler().stop();
  ASSERT_TRUE(fail_channel_response_for_run(state, "run-stopped", "pi RPC process exited"));
  EXPECT_EQ(load_channel_activity(db_, stopped).value()->status, "queued");
  EXPECT_TRUE(server.texts_sent_to("777").empty());
  EXPECT_EQ(row_statuses(id).back(), "message queued");
}

// A text sent in pieces keeps how many Telegram confirmed: a send taken up again, by a process started after a crash,
// goes on from the first piece not confirmed, and the row keeps the whole text.
TEST_F(ChannelStoreTest, ASplitTextTakenUpAgainGoesOnFromItsFirstUnconfirmedPiece) {
  FakeTelegramServer server;
  const LoadedChannel channel = channel_on(server);
  const std::string id = channel.record.id;
  const std::string first = "first " + repeated("a", 4000);
  const std::string second = "second " + repeated("b", 500);
  const std::string text = first + "\n" + second;
  core::AppState state(nullptr, base_ / "logs");
  // The second piece's answer is cut: it waits, its first piece confirmed.
  server.lose_answers("sendMessage", "second ", FakeTelegramServer::LostAnswer::cut);
  ASSERT_EQ(send_or_hold(state, db_, channel, OutboundMessage{"status", "777", text, {}, {}, {}, {}}),
            SendOutcome::held);
  auto waiting = list_waiting_outbound(db_, id, 10).value();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].confirmed_pieces, 1);
  EXPECT_EQ(waiting[0].unconfirmed_sends, 1);
  EXPECT_EQ(waiting[0].row.body, text);
  // As a crash during the second piece's send leaves the row.
  ASSERT_TRUE(requeue_channel_activity(db_, waiting[0].row.id, "ended", std::nullopt, 1));
  core::AppState restarted(nullptr, base_ / "logs");
  ASSERT_TRUE(flush_channel_outbox(restarted, db_, channel));
  EXPECT_EQ(server.texts_delivered_to("777"), (std::vector<std::string>{first, second, second}));
  const auto sent = load_channel_activity(db_, waiting[0].row.id).value();
  EXPECT_EQ(sent->status, "completed");
  EXPECT_EQ(sent->body, text);
}

}  // namespace
}  // namespace tessellar::channels
