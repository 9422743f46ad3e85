// The Telegram road: the real binary polls the fake Bot API on loopback and relays to the real Pi against the fake
// model. A chat message reaches the supervisor and its reply comes back (an empty one completes the message and
// sends nothing); the slash commands read and act on real tasks, lanes and mail; a failing update is passed over
// without jamming the channel or running anything twice; a long reply goes out in pieces Telegram takes; a group
// member other than the owner is refused; a lane waiting for approval is announced in the chat; a stop or a crash
// inside a run, a command or a split reply leaves the message answered, the command run once and no confirmed piece
// sent again. The token never lands anywhere but the secret store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_telegram_server.hpp"
#include "json/tree_text.hpp"
#include "main_road_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;
using tessellar::testing::FakeTelegramServer;

bool has_line(const std::vector<std::string>& lines, const std::string& start, const std::string& rest = "") {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with(start) && line.find(rest) != std::string::npos;
  });
}

class TelegramRoadTest : public MainRoadFixture {
 protected:
  TelegramRoadTest() {
    // Sends to a chat go 50 ms apart instead of a second: only the pace's own test keeps the Bot API's spacing.
    extra_env_ = {{"TESSELLAR_TELEGRAM_TEST_API", "1"},
                  {"TESSELLAR_CHANNEL_POLL_WAIT_MS", "100"},
                  {"TESSELLAR_TELEGRAM_CHAT_INTERVAL_MS", "50"},
                  {"TESSELLAR_TELEGRAM_RESEND_DELAY_MS", "300"},
                  {"TESSELLAR_SECRET_STORE", "file"}};
  }

  static constexpr const char* chat = "777";

  njson make_channel(const njson& telegram = njson::object(), const njson& input = njson::object()) {
    njson settings = {{"botToken", telegram_.token()},
                      {"apiBaseUrl", telegram_.base_url()},
                      {"chatId", chat},
                      {"chatType", "private"}};
    settings.update(telegram);
    njson channel = {{"name", "Ops"}, {"enabled", true}, {"telegram", settings}};
    channel.update(input);
    return ok("create_channel", {{"input", channel}});
  }

  // Sends `text` as the operator and waits for `replies` more messages to the chat; the new ones.
  std::vector<std::string> say(const std::string& text, std::size_t replies = 1, const std::string& from = chat,
                               const std::string& in_chat = chat, const std::string& type = "private") {
    const std::size_t before = telegram_.texts_sent_to(in_chat).size();
    telegram_.push_message(in_chat, from, text, type);
    std::vector<std::string> sent;
    EXPECT_TRUE(wait_until(
        [&] {
          sent = telegram_.texts_sent_to(in_chat);
          return sent.size() >= before + replies;
        },
        90s))
        << text << "\n"
        << njson(sent).dump();
    return {sent.begin() + static_cast<std::ptrdiff_t>(std::min(before, sent.size())), sent.end()};
  }
  std::string answer(const std::string& text) {
    const auto replies = say(text);
    return replies.empty() ? std::string() : replies.back();
  }

  // The messages of the app log lines under `target`, oldest first.
  std::vector<std::string> log_lines(const std::string& target) {
    std::vector<std::string> lines;
    for (const auto& entry : ok("get_logs", njson::object())) {
      if (entry.value("target", "") == target) lines.push_back(entry.value("message", ""));
    }
    return lines;
  }
  // The log lines under `target` once one of them starts with `start`: the program logs a message's end just after
  // it marks the message settled, so a test that has seen it settled may read the log in between.
  std::vector<std::string> log_lines_with(const std::string& target, const std::string& start) {
    std::vector<std::string> lines;
    EXPECT_TRUE(wait_until(
        [&] {
          lines = log_lines(target);
          return has_line(lines, start);
        },
        20s))
        << njson(lines).dump();
    return lines;
  }
  // The operator's message with `body` once it left the queue and its run: its id, status, error, session and run.
  njson settled_message(const std::string& channel_id, const std::string& body) {
    std::vector<njson> inbound;
    EXPECT_TRUE(wait_until(
        [&] {
          inbound = rows("SELECT id, status, error, session_id, run_id FROM channel_activity WHERE channel_id = '" +
                         channel_id + "' AND direction = 'inbound' AND body = '" + body + "'");
          return inbound.size() == 1 && inbound[0]["status"] != "queued" && inbound[0]["status"] != "dispatched";
        },
        120s))
        << njson(inbound).dump();
    return inbound.size() == 1 ? inbound[0] : njson::object();
  }
  // Sends a command (or presses a button) that fails: its row fails with the error, which becomes the channel's last
  // error, and the chat hears nothing.
  void refused_quietly(const std::string& channel_id, const std::string& body, const std::string& error,
                       bool button = false) {
    const auto failed_rows = [&] {
      return rows("SELECT error FROM channel_activity WHERE channel_id = '" + channel_id +
                  "' AND direction = 'inbound' AND status = 'failed' AND body = '" + body + "'");
    };
    const std::size_t failed_before = failed_rows().size();
    const std::size_t sent_before = telegram_.texts_sent_to(chat).size();
    if (button) {
      telegram_.push_callback(chat, chat, body);
    } else {
      telegram_.push_message(chat, chat, body);
    }
    std::vector<njson> failed;
    ASSERT_TRUE(wait_until(
        [&] {
          failed = failed_rows();
          return failed.size() == failed_before + 1 && channel_last_error(channel_id) == error;
        },
        30s))
        << body << ": " << njson(failed).dump() << " last_error=" << channel_last_error(channel_id);
    EXPECT_EQ(failed.back()["error"], error);
    EXPECT_EQ(telegram_.texts_sent_to(chat).size(), sent_before) << njson(telegram_.texts_sent_to(chat)).dump();
  }
  std::string channel_last_error(const std::string& id) {
    const auto row = rows("SELECT last_error FROM channels WHERE id = '" + id + "'");
    return row.empty() || !row[0]["last_error"].is_string() ? std::string() : row[0]["last_error"].get<std::string>();
  }

  FakeTelegramServer telegram_;
};

// "total_age_ms=" followed by a number of milliseconds, at the end of the line.
bool ends_with_an_age(const std::string& line) {
  const auto at = line.rfind("total_age_ms=");
  if (at == std::string::npos || at + 13 >= line.size()) return false;
  return std::all_of(line.begin() + static_cast<std::ptrdiff_t>(at + 13), line.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

TEST_F(TelegramRoadTest, AChatMessageReachesTheSupervisorAndItsReplyComesBackInPiecesTelegramTakes) {
  const njson channel = make_channel();
  EXPECT_EQ(channel.value("status", ""), "ready");
  EXPECT_EQ(channel.value("enabled", false), true);
  EXPECT_EQ(channel.value("secretConfigured", false), true);
  EXPECT_EQ(channel.dump().find(telegram_.token()), std::string::npos);

  // The message is queued, the supervisor's run answers it, and the reply goes back to the chat.
  const auto replies = say("Hello supervisor from the road", 2);
  ASSERT_GE(replies.size(), 2u);
  EXPECT_EQ(replies[0], "Queued for supervisor.");
  EXPECT_NE(replies[1].find("Hello from fake model. You said:"), std::string::npos) << replies[1];
  EXPECT_NE(replies[1].find("Telegram message:\nHello supervisor from the road"), std::string::npos) << replies[1];
  const std::string id = channel["id"];
  std::vector<njson> inbound;
  EXPECT_TRUE(wait_until(
      [&] {
        inbound = rows("SELECT status, session_id, run_id FROM channel_activity WHERE channel_id = '" + id +
                       "' AND direction = 'inbound' AND message_kind = 'message'");
        return inbound.size() == 1 && inbound[0]["status"] == "completed";
      },
      20s))
      << njson(inbound).dump();
  ASSERT_EQ(inbound.size(), 1u);
  const auto origins = rows("SELECT session_id, source_type FROM session_run_origins WHERE run_id = '" +
                            inbound[0]["run_id"].get<std::string>() + "'");
  ASSERT_EQ(origins.size(), 1u);
  EXPECT_EQ(origins[0]["source_type"], "channel");
  // The reply is logged with how long the operator waited for it.
  const auto activity = rows("SELECT id FROM channel_activity WHERE channel_id = '" + id +
                             "' AND direction = 'inbound' AND message_kind = 'message'");
  ASSERT_EQ(activity.size(), 1u);
  const std::string delivered_line = "Delivered channel response activity=" + activity[0]["id"].get<std::string>() +
                                     " session=" + inbound[0]["session_id"].get<std::string>() +
                                     " run_id=" + inbound[0]["run_id"].get<std::string>() +
                                     " via Ops response_chars=" + std::to_string(replies[1].size()) + " total_age_ms=";
  const auto reply_lines = log_lines_with("channels.telegram.reply", delivered_line);
  ASSERT_TRUE(has_line(reply_lines, delivered_line));
  for (const auto& line : reply_lines) EXPECT_TRUE(ends_with_an_age(line)) << line;

  // A reply longer than one message (the echo of a long text whose lines hold characters Telegram counts twice)
  // goes as several messages, each within the limit, cut at line ends.
  std::string long_text;
  for (int line = 0; line < 400; ++line) long_text += "\U0001F600 long reply line " + std::to_string(line) + "\n";
  long_text += "last line of the long reply";
  const auto pieces = say(long_text, 3);
  ASSERT_GE(pieces.size(), 3u) << njson(pieces).dump().substr(0, 2000);
  for (std::size_t i = 1; i < pieces.size(); ++i)
    EXPECT_LE(tessellar::testing::telegram_text_units(pieces[i]), 4096u) << i;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto sent = telegram_.texts_sent_to(chat);
        return !sent.empty() && sent.back().ends_with("last line of the long reply");
      },
      30s));
  EXPECT_TRUE(wait_until(
      [&] {
        return rows("SELECT 1 FROM channel_activity WHERE channel_id = '" + id +
                    "' AND message_kind = 'message' AND status = 'completed'")
                   .size() == 2;
      },
      20s));

  // The token is in the secret store and nowhere else under the storage root: not in the database, not in a log.
  const fs::path store = root_ / "secret-store";
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file() || entry.path().string().starts_with(store.string())) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str().find(telegram_.token()), std::string::npos) << entry.path();
  }
}

TEST_F(TelegramRoadTest, AnEmptyOrBlankReplyCompletesItsMessageAndSendsNothing) {
  // The supervisor's opening prompt names the channel's project, which carries the script's marker.
  const RoadProject project = make_project("Quietmark", "QM");
  const njson channel = make_channel(njson::object(), {{"defaultProjectId", project.project_id}});
  const std::string id = channel["id"];
  struct Case {
    std::string name, message, model_text;
  };
  // One supervisor conversation: its k-th answer is the k-th case's text.
  const std::vector<Case> cases{
      {"no text at all", "say nothing", ""},
      {"white space only", "and nothing again", " \n\t "},
  };
  std::vector<FakeModelServer::Step> steps;
  for (const auto& c : cases) steps.push_back({.tool = "", .text = c.model_text});
  model_.script("Quietmark", steps);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = say(c.message);
    ASSERT_EQ(sent.size(), 1u) << njson(sent).dump();
    EXPECT_EQ(sent[0], "Queued for supervisor.");
    const njson message = settled_message(id, c.message);
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(message["status"], "completed");
    EXPECT_TRUE(message["error"].is_null()) << message.dump();
    const std::string line = "Completed channel activity " + message["id"].get<std::string>() + " for session " +
                             message["session_id"].get<std::string>() +
                             " run_id=" + message["run_id"].get<std::string>() + " with empty response total_age_ms=";
    const auto lines = log_lines_with("channels.telegram.reply", line);
    for (const auto& logged : lines) EXPECT_TRUE(ends_with_an_age(logged)) << logged;
  }
  // Nothing but the queue notices reached the chat, and no outbound reply was written.
  EXPECT_EQ(telegram_.texts_sent_to(chat), std::vector<std::string>(cases.size(), "Queued for supervisor."));
  EXPECT_TRUE(rows("SELECT body FROM channel_activity WHERE channel_id = '" + id +
                   "' AND direction = 'outbound' AND message_kind = 'response'")
                  .empty());
}

TEST_F(TelegramRoadTest, SlashCommandsReadAndActOnRealTasksLanesAndMail) {
  const RoadProject project = make_project("Tele", "TG");
  // A lane that waits for the operator's approval when its agent succeeds; the task is announced in the chat then.
  RoadFlow flow = make_agent_flow();
  const std::string agent_slug = ok("get_agent", {{"agentId", flow.agent_id}}).value("slug", "");
  const njson workflow = ok("create_workflow", {{"input",
                                                 {{"name", "Approval flow"},
                                                  {"lanes",
                                                   {{{"id", "lane-tele-build"},
                                                     {"key", "build"},
                                                     {"name", "Build"},
                                                     {"order", 1},
                                                     {"assignedEntityType", "agent"},
                                                     {"assignedEntityId", agent_slug},
                                                     {"requireUserApprovalOnSuccess", true},
                                                     {"successTransitionType", "lane"},
                                                     {"successTargetLaneId", "lane-tele-review"},
                                                     {"failureTransitionType", "end"}},
                                                    {{"id", "lane-tele-review"},
                                                     {"key", "review"},
                                                     {"name", "Review"},
                                                     {"order", 2},
                                                     {"assignedEntityType", "user"},
                                                     {"successTransitionType", "end"},
                                                     {"failureTransitionType", "end"}}}}}}});
  ASSERT_TRUE(workflow.contains("id")) << workflow.dump();
  flow.workflow_id = workflow["id"];
  flow.build_lane = "lane-tele-build";
  flow.review_lane = "lane-tele-review";
  const std::string task = make_task(project, "Tele-mark approve me", flow.workflow_id, flow.build_lane);
  ASSERT_FALSE(task.empty());
  const std::string number = ok("get_task", {{"taskId", task}}).value("number", "");
  script_lane_work("Tele-mark", task);

  const njson channel = make_channel();
  const std::string channel_id = channel["id"];
  EXPECT_EQ(answer("/project tele"), "Default project set to Tele.");

  ok("dispatch_task_lane", {{"taskId", task}});
  std::vector<std::string> sent;
  ASSERT_TRUE(wait_until(
      [&] {
        sent = telegram_.texts_sent_to(chat);
        return std::any_of(sent.begin(), sent.end(),
                           [](const std::string& t) { return t.starts_with("Tessellar \u2014 Approval needed"); });
      },
      120s))
      << njson(sent).dump();

  // Each command against the project's real task, lane and mail; the answer's first line, or the whole answer.
  ok("send_mailbox_message",
     {{"input", {{"projectId", project.project_id}, {"recipientType", "user"}, {"body", "Deploy done\nmore"}}}});
  const auto inbox = ok("list_inbox_messages", {{"projectId", project.project_id}});
  ASSERT_EQ(inbox.size(), 1u) << inbox.dump();
  const std::string delivery = inbox[0]["deliveryId"];
  const std::string shown = delivery.substr(std::string("mail-delivery-").size());

  struct Case {
    std::string command;
    std::string expected;  // the start of the answer
    std::string contains = "";
    bool refused = false;  // an error: recorded as the channel's, never sent to the chat
  };
  const std::vector<Case> cases{
      {"/help", "Ops\n\nPlain text messages are delivered to the supervisor.",
       "/model <provider>/<model>\n/stop\n/resume"},
      {"/HELP", "Unknown command. Use /help for available commands."},
      {"/tasks", "Tasks for Tele:\n- " + number + " \u2014 Tele-mark approve me",
       "Use /task <task-number> for details."},
      {"/tasks nothing-like-it", "No tasks in Tele matched 'nothing-like-it'."},
      {"/task " + number, number + " \u2014 Tele-mark approve me\nProject: Tele",
       "Active assignment: awaiting_user_approval"},
      {"/mail", "Inbox for Tele:\n- " + shown + " [no-task \u00b7 normal \u00b7 unread] Deploy done"},
      {"/mail-read " + shown, "Marked mail as read.\nId: " + shown, "Deploy done\nmore"},
      {"/status", "Supervisor session: ", "Default project: Tele\nNotification scope: all projects\nModel: "},
      {"/model", "Current model: "},
      {"/model fake/fake-think", "Model changed to fake/fake-think."},
      {"/model", "Current model: fake/fake-think"},
      {"/approve " + number, "Approved " + number + " \u2014 Tele-mark approve me. New status: "},
      {"/approve " + number, "Task " + task + " has no lane assignment awaiting approval", "", true},
      {"/needs-work " + number, "Task " + task + " has no paused lane assignment to resume", "", true},
      {"/stop", "Stopped supervisor activity."},
      {"/stop", "Stopped supervisor activity."},
      {"/resume", "Supervisor session ready: "},
      {"/mail-archive " + shown, "Archived " + shown + " from User."},
  };
  for (const Case& c : cases) {
    if (c.refused) {
      refused_quietly(channel_id, c.command, c.expected);
      continue;
    }
    const std::string got = answer(c.command);
    EXPECT_TRUE(got.starts_with(c.expected)) << c.command << "\n got: " << got << "\nwant: " << c.expected;
    if (!c.contains.empty()) {
      EXPECT_NE(got.find(c.contains), std::string::npos) << c.command << "\n got: " << got;
    }
  }
  // The approval moved the task on into the operator's lane, recorded as the desktop's approval is and announced
  // under the chat's own reason.
  EXPECT_EQ(ok("get_task", {{"taskId", task}}).value("currentLaneId", ""), flow.review_lane);
  EXPECT_EQ(rows("SELECT json_extract(payload_json, '$.action') AS action FROM domain_events WHERE topic = "
                 "'task.review_approved' AND entity_id = '" +
                 task + "'"),
            (std::vector<njson>{{{"action", "approve_task_review"}}}));
  std::vector<std::string> reasons;
  for (const auto& frame : frames()) {
    if (frame.value("event", "") == "tessellar:task-change" && frame["detail"]["taskIds"] == njson::array({task}))
      reasons.push_back(frame["detail"].value("reason", ""));
  }
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "task.transition.approved_success"), reasons.end())
      << njson(reasons).dump();
  EXPECT_EQ(std::find(reasons.begin(), reasons.end(), "task.review.approved"), reasons.end()) << njson(reasons).dump();
  const auto archived = rows("SELECT archived_at FROM mailbox_message_deliveries WHERE id = '" + delivery + "'");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(archived[0]["archived_at"].is_string());

  // Commands can be turned off and on again.
  ok("update_channel", {{"channelId", channel_id}, {"input", {{"telegram", {{"commandsEnabled", false}}}}}});
  EXPECT_EQ(answer("/help"), "Commands are turned off for this channel.");
  ok("update_channel", {{"channelId", channel_id}, {"input", {{"telegram", {{"commandsEnabled", true}}}}}});
  EXPECT_TRUE(answer("/help").starts_with("Ops\n"));
}

TEST_F(TelegramRoadTest, AFailingCommandStaysOutOfTheChatIsRecordedAndNothingOfItsBatchRunsTwice) {
  const njson channel = make_channel();
  const std::string id = channel["id"];
  struct Case {
    std::string body;  // what the operator sent or pressed
    bool button;
    std::string error;
  };
  const std::vector<Case> cases{
      {"/task NOPE-1", false, "Task 'NOPE-1' was not found in the current project."},
      {"/task 1", false, "Task '1' was not found in the current project."},
      {"/task", false, "Expected /task <task-number>."},
      {"project:nope", true, "Project 'nope' was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    refused_quietly(id, c.body, c.error, c.button);
    if (c.button) {
      EXPECT_TRUE(telegram_.calls("answerCallbackQuery").empty());
    }
  }

  // One batch: a command that fails, then one that works; the working one answers and clears the error.
  const std::size_t before = telegram_.texts_sent_to(chat).size();
  telegram_.push_message(chat, chat, "/task NOPE-2");
  telegram_.push_message(chat, chat, "/projects");
  std::vector<std::string> sent;
  ASSERT_TRUE(wait_until(
      [&] {
        sent = telegram_.texts_sent_to(chat);
        return sent.size() >= before + 1;
      },
      30s))
      << njson(sent).dump();
  EXPECT_TRUE(sent[before].starts_with("Choose the default project for this Telegram channel:")) << sent[before];
  // Later passes fetch from past both: neither runs again.
  const std::size_t polls = telegram_.calls("getUpdates").size();
  ASSERT_TRUE(wait_until([&] { return telegram_.calls("getUpdates").size() >= polls + 3; }, 30s));
  EXPECT_EQ(telegram_.texts_sent_to(chat).size(), before + 1) << njson(telegram_.texts_sent_to(chat)).dump();
  EXPECT_EQ(rows("SELECT 1 FROM channel_activity WHERE channel_id = '" + id +
                 "' AND direction = 'inbound' AND status = 'failed' AND body = '/task NOPE-2'")
                .size(),
            1u);
  EXPECT_EQ(channel_last_error(id), "");

  // A 429 waits what Telegram asks; a 409 is logged once and backs off; polling goes on after both.
  telegram_.fail_next("getUpdates", 429, "Too Many Requests: retry after 1", 1);
  EXPECT_TRUE(answer("/help").starts_with("Ops\n"));
  telegram_.fail_next("getUpdates", 409, "Conflict: terminated by other getUpdates request", std::nullopt, 2);
  const std::size_t conflict_polls = telegram_.calls("getUpdates").size();
  ASSERT_TRUE(wait_until([&] { return telegram_.calls("getUpdates").size() >= conflict_polls + 1; }, 30s));
  const njson logs = ok("get_logs", njson::object());
  std::size_t conflict_lines = 0;
  for (const auto& entry : logs) conflict_lines += entry.value("target", "") == "channels.telegram.conflict" ? 1 : 0;
  EXPECT_LE(conflict_lines, 1u);
}

// Sends spaced as the Bot API asks, a second apart in one chat.
class TelegramPaceTest : public TelegramRoadTest {
 protected:
  TelegramPaceTest() { extra_env_["TESSELLAR_TELEGRAM_CHAT_INTERVAL_MS"] = std::nullopt; }
};

TEST_F(TelegramPaceTest, SendsKeepToTheChatsPaceAndARefusedReplyGoesOnceTelegramAllows) {
  const njson channel = make_channel();
  const std::string id = channel["id"];
  // Telegram refuses more than three messages a second in one chat.
  telegram_.limit_chat_rate(3);

  // A burst of messages: every notice and every reply reaches the chat, and none is refused.
  const std::vector<std::string> burst{"burst-one", "burst-two", "burst-three", "burst-four", "burst-five"};
  for (const auto& text : burst) telegram_.push_message(chat, chat, text);
  const auto replied = [&](const std::string& marker) {
    const auto delivered = telegram_.texts_delivered_to(chat);
    return std::any_of(delivered.begin(), delivered.end(), [&](const std::string& t) {
      return t.starts_with("Hello from fake model.") && t.find(marker) != std::string::npos;
    });
  };
  ASSERT_TRUE(wait_until([&] { return std::all_of(burst.begin(), burst.end(), replied); }, 180s))
      << njson(telegram_.texts_delivered_to(chat)).dump().substr(0, 3000);
  const auto delivered = telegram_.texts_delivered_to(chat);
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), "Queued for supervisor."),
            static_cast<std::ptrdiff_t>(burst.size()));
  EXPECT_EQ(telegram_.rate_limited_sends(), 0);

  struct Case {
    std::string marker;
    int refusals;
    int retry_after;
    std::string status;  // of the operator's message and its reply at the end
  };
  const std::vector<Case> cases{
      {"retried-once", 1, 1, "completed"},
      {"refused-three-times", 3, 1, "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    const std::string refusal = "Too Many Requests: retry after " + std::to_string(c.retry_after);
    telegram_.fail_sends_containing(c.marker, 429, refusal, c.retry_after, c.refusals);
    telegram_.push_message(chat, chat, c.marker);
    const njson message = settled_message(id, c.marker);
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(message["status"], c.status);
    const auto response =
        rows("SELECT status, body FROM channel_activity WHERE channel_id = '" + id +
             "' AND direction = 'outbound' AND message_kind = 'response' AND body LIKE '%" + c.marker + "%'");
    ASSERT_EQ(response.size(), 1u);
    EXPECT_EQ(response[0]["status"], c.status);
    EXPECT_TRUE(replied(c.marker));
    EXPECT_TRUE(message["error"].is_null()) << message.dump();
  }
}

// Telegram holding the chat for over a minute: the channel goes on reading it and handing its messages to the
// supervisor, what the chat is owed waits, and it all goes out, in order, once sending is possible again: a restart
// during the hold keeps it, and sends nothing Telegram would refuse.
TEST_F(TelegramRoadTest, WhileTelegramHoldsTheChatItsMessagesStillReachTheSupervisorAndNothingOwedToItIsLost) {
  const njson channel = make_channel();
  const std::string id = channel["id"];
  const auto count = [&](const std::string& where) {
    return rows("SELECT 1 FROM channel_activity WHERE channel_id = '" + id + "' AND " + where).size();
  };
  telegram_.fail_sends_containing("held-first", 429, "Too Many Requests: retry after 61", 61);
  telegram_.push_message(chat, chat, "held-first");
  ASSERT_TRUE(wait_until([&] { return count("message_kind = 'response' AND status = 'queued'") == 1; }, 90s));
  const std::vector<std::string> later{"held-second", "held-third"};
  for (const auto& text : later) telegram_.push_message(chat, chat, text);
  // Both are answered by the supervisor while the hold lasts; their notices and replies wait behind the first.
  ASSERT_TRUE(wait_until([&] { return count("message_kind = 'response' AND status = 'queued'") == 3; }, 55s))
      << njson(
             rows("SELECT direction, message_kind, status, body FROM channel_activity WHERE channel_id = '" + id + "'"))
             .dump();
  EXPECT_EQ(count("message_kind = 'status' AND status = 'queued'"), later.size());
  EXPECT_EQ(count("direction = 'inbound' AND status = 'dispatched'"), 3u);
  EXPECT_EQ(count("message_kind = 'response' AND status = 'queued' AND held_until IS NOT NULL"), 1u);

  ASSERT_EQ(door_.stop(), 0);
  ASSERT_TRUE(door_.start(root_, door_env())) << door_.failure;
  for (const auto& text : std::vector<std::string>{"held-first", "held-second", "held-third"}) {
    const njson message = settled_message(id, text);
    EXPECT_EQ(message["status"], "completed") << text;
  }
  EXPECT_EQ(count("status = 'queued'"), 0u);
  // The replies reached the chat in the order of the messages they answer.
  std::vector<std::string> replies;
  for (const auto& text : telegram_.texts_delivered_to(chat)) {
    for (const auto& marker : {"held-first", "held-second", "held-third"}) {
      if (text.starts_with("Hello from fake model.") && text.find(marker) != std::string::npos)
        replies.push_back(marker);
    }
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"held-first", "held-second", "held-third"}));
  EXPECT_EQ(telegram_.sends_during_holds(), 0);
}

// Telegram out of reach, its port closed: a reply, or a chat's notice, that finds no one waits in the outbox, logged,
// and goes out in order once Telegram answers again; the operator's message completes.
TEST_F(TelegramRoadTest, WhatMeetsARefusedConnectionGoesOutOnceTelegramAnswersAgain) {
  const njson channel = make_channel();
  const std::string id = channel["id"];
  const auto waiting = [&] {
    return rows("SELECT id, message_kind, error FROM channel_activity WHERE channel_id = '" + id +
                "' AND direction = 'outbound' AND status = 'queued' ORDER BY created_at, rowid");
  };
  struct Case {
    std::string marker;
    std::string method, fragment;    // the call after which Telegram stops answering
    std::vector<std::string> kinds;  // of the messages kept
  };
  const std::vector<Case> cases{
      {"net-reply", "sendMessage", "Queued for supervisor.", {"response"}},
      {"net-notice", "getUpdates", "net-notice", {"status", "response"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    telegram_.stop_listening_after(c.method, c.fragment);
    telegram_.push_message(chat, chat, c.marker);
    std::vector<njson> kept;
    ASSERT_TRUE(wait_until(
        [&] {
          kept = waiting();
          // A reply is stored queued before it is sent: it is kept once its failed send wrote why and logged it.
          if (kept.size() != c.kinds.size() || kept.back()["message_kind"] != "response") return false;
          const auto held_lines = log_lines("channels.telegram.held");
          return std::all_of(kept.begin(), kept.end(), [&](const njson& row) {
            return row["error"].is_string() && has_line(held_lines, "Channel " + id, row["id"].get<std::string>());
          });
        },
        90s))
        << njson(kept).dump();
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i]["message_kind"], c.kinds[i]);
    EXPECT_TRUE(kept[0]["error"].get<std::string>().starts_with("Unable to reach Telegram API: ")) << kept[0].dump();
    EXPECT_EQ(rows("SELECT 1 FROM channel_activity WHERE channel_id = '" + id +
                   "' AND direction = 'inbound' AND body = '" + c.marker + "' AND status = 'dispatched'")
                  .size(),
              1u);

    telegram_.listen_again();
    const njson message = settled_message(id, c.marker);
    EXPECT_EQ(message["status"], "completed") << message.dump();
    EXPECT_TRUE(waiting().empty());
    const auto delivered = telegram_.texts_delivered_to(chat);
    ASSERT_GE(delivered.size(), 2u);
    EXPECT_EQ(delivered[delivered.size() - 2], "Queued for supervisor.");
    EXPECT_TRUE(delivered.back().starts_with("Hello from fake model.")) << delivered.back();
    EXPECT_NE(delivered.back().find(c.marker), std::string::npos) << delivered.back();
  }
}

// Telegram refusing connections, cutting its answers halfway or never sending them, with the application stopped
// (SIGTERM) or killed in the middle: after the next start every acknowledgement, /status reply and supervisor reply
// reaches the chat at least once and at most twice, and the operator's message reaches the supervisor.
TEST_F(TelegramRoadTest, ThroughRefusedCutOrLostAnswersAndAStopOrCrashInsideThemNothingIsLostOrSentMoreThanTwice) {
  using Lost = FakeTelegramServer::LostAnswer;
  const njson channel = make_channel();
  const std::string id = channel["id"];
  const auto count = [&](const std::string& where) {
    return rows("SELECT 1 FROM channel_activity WHERE channel_id = '" + id + "' AND " + where).size();
  };
  struct Case {
    std::string marker;
    std::function<void()> begin, end;
    bool kill;
  };
  const auto refuse = [&](const std::string& marker) {
    return [&, marker] { telegram_.stop_listening_after("getUpdates", marker); };
  };
  const auto lose = [&](Lost how) { return [&, how] { telegram_.lose_answers("sendMessage", "", how, -1); }; };
  const auto listen = [&] { telegram_.listen_again(); };
  const auto answer_again = [&] { telegram_.lose_no_more_answers(); };
  const std::vector<Case> cases{
      {"refused-stop", refuse("refused-stop"), listen, false}, {"refused-kill", refuse("refused-kill"), listen, true},
      {"cut-stop", lose(Lost::cut), answer_again, false},      {"cut-kill", lose(Lost::cut), answer_again, true},
      {"lost-stop", lose(Lost::never), answer_again, false},   {"lost-kill", lose(Lost::never), answer_again, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    const std::size_t before = telegram_.texts_delivered_to(chat).size();
    c.begin();
    telegram_.push_message(chat, chat, c.marker);
    telegram_.push_message(chat, chat, "/status");
    // Inside the outage: the supervisor has answered, and what the chat is owed waits or is on its way.
    ASSERT_TRUE(wait_until(
        [&] {
          return count("direction = 'outbound' AND message_kind = 'response' AND body LIKE '%" + c.marker + "%'") ==
                     1 &&
                 count("direction = 'outbound' AND status = 'queued'") > 0;
        },
        90s))
        << njson(rows("SELECT direction, message_kind, status, body, error FROM channel_activity WHERE channel_id = '" +
                      id + "'"))
               .dump();
    if (c.kill) {
      door_.kill();
    } else {
      ASSERT_EQ(door_.stop(), 0);
    }
    c.end();
    ASSERT_TRUE(door_.start(root_, door_env())) << door_.failure;
    const njson message = settled_message(id, c.marker);
    EXPECT_NE(message["session_id"], nullptr) << message.dump();
    ASSERT_TRUE(wait_until([&] { return count("status = 'queued'") == 0; }, 60s))
        << njson(rows("SELECT message_kind, status, body, error FROM channel_activity WHERE channel_id = '" + id +
                      "' AND status = 'queued'"))
               .dump();
    const auto delivered = telegram_.texts_delivered_to(chat);
    std::size_t acks = 0, replies = 0, status = 0;
    for (std::size_t i = before; i < delivered.size(); ++i) {
      const std::string& text = delivered[i];
      if (text == "Queued for supervisor.") {
        ++acks;
      } else if (text.starts_with("Hello from fake model.") && text.find(c.marker) != std::string::npos) {
        ++replies;
      } else {
        ++status;
      }
    }
    const njson seen =
        std::vector<std::string>(delivered.begin() + static_cast<std::ptrdiff_t>(before), delivered.end());
    for (const std::size_t copies : {acks, replies, status}) {
      EXPECT_GE(copies, 1u) << seen.dump();
      EXPECT_LE(copies, 2u) << seen.dump();
    }
  }
}

// The application stopped (SIGTERM) or killed in the middle of what it owes the chat: a message whose run the stop or
// the crash took is answered after the next start, and the chat never hears that Pi failed, while one whose run the
// operator's /stop ended stays stopped; a command whose reply Telegram took but whose answer never came runs once,
// though Telegram gives its update again; a reply in two pieces whose second answer never came goes on from the
// second piece.
TEST_F(TelegramRoadTest, AfterAStopOrCrashEachMessageIsAnsweredEachCommandRunsOnceAndNoConfirmedPieceGoesTwice) {
  using Lost = FakeTelegramServer::LostAnswer;
  const RoadProject project = make_project("Restartmark", "RM");
  const njson channel = make_channel(njson::object(), {{"defaultProjectId", project.project_id}});
  const std::string id = channel["id"];
  const auto count = [&](const std::string& where) {
    return rows("SELECT 1 FROM channel_activity WHERE channel_id = '" + id + "' AND " + where).size();
  };
  const auto delivered_count = [&](const std::string& start) {
    const auto delivered = telegram_.texts_delivered_to(chat);
    return std::count_if(delivered.begin(), delivered.end(),
                         [&](const std::string& t) { return t.starts_with(start); });
  };
  const std::string first_piece = "split-first " + std::string(4000, 'x');
  const std::string second_piece = "split-second " + std::string(1100, 'y');
  // One supervisor conversation, whose next answer is the one after those it already holds: held long enough for
  // the stop or the crash, then, once its run is gone, the one the next start asks for (twice over, should the
  // transcript keep the interrupted answer too).
  std::vector<FakeModelServer::Step> answered;
  const auto answer_next = [&](const std::string& text, int delay_ms = 0) {
    auto steps = answered;
    for (int copy = 0; copy < 2; ++copy) steps.push_back({.tool = "", .text = text, .delay_ms = delay_ms});
    model_.script("Restartmark", steps);
  };
  const auto restart = [&](bool kill) {
    if (kill) {
      door_.kill();
    } else {
      ASSERT_EQ(door_.stop(), 0);
    }
    ASSERT_TRUE(door_.start(root_, door_env())) << door_.failure;
  };

  struct Case {
    std::string marker, answer;
    bool kill;
  };
  for (const Case& c :
       {Case{"crash-me", "Answered after the crash", true}, Case{"stop-me", "Answered after the stop", false}}) {
    SCOPED_TRACE(c.marker);
    answer_next("held past the " + c.marker, 8000);
    telegram_.push_message(chat, chat, c.marker);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto requests = model_.requests();
          return std::any_of(requests.begin(), requests.end(),
                             [&](const std::string& r) { return r.find(c.marker) != std::string::npos; });
        },
        60s));
    ASSERT_EQ(count("direction = 'inbound' AND status = 'dispatched' AND body = '" + c.marker + "'"), 1u);
    answer_next(c.answer);
    restart(c.kill);
    const njson message = settled_message(id, c.marker);
    EXPECT_EQ(message["status"], "completed") << message.dump();
    EXPECT_TRUE(wait_until([&] { return delivered_count(c.answer) == 1; }, 30s))
        << njson(telegram_.texts_delivered_to(chat)).dump();
    answered.push_back({.tool = "", .text = c.answer});
  }
  EXPECT_EQ(delivered_count("held past the"), 0);
  const auto sent = telegram_.texts_sent_to(chat);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const std::string& t) { return t.starts_with("Supervisor run failed"); }),
            0)
      << njson(sent).dump();
  EXPECT_EQ(count("direction = 'outbound' AND body LIKE 'Supervisor run failed%'"), 0u);

  // The operator's /stop ends the run: its message fails as stopped, without a notice, and no later start asks again.
  answer_next("held past the stop command", 8000);
  telegram_.push_message(chat, chat, "stop-here");
  ASSERT_TRUE(wait_until(
      [&] { return count("direction = 'inbound' AND status = 'dispatched' AND body = 'stop-here'") == 1; }, 60s));
  EXPECT_EQ(answer("/stop"), "Stopped supervisor activity.");
  const njson stopped = settled_message(id, "stop-here");
  EXPECT_EQ(stopped["status"], "failed");
  EXPECT_EQ(stopped["error"], "Stopped from Telegram.");

  // /status: its reply reaches Telegram, the answer never comes back, and the application is killed.
  const int lost_before = telegram_.lost_answers();
  telegram_.lose_answers("sendMessage", "Supervisor session:", Lost::never, 1);
  const std::int64_t status_update = telegram_.push_message(chat, chat, "/status");
  ASSERT_TRUE(wait_until([&] { return telegram_.lost_answers() == lost_before + 1; }, 30s));
  restart(true);
  // Telegram gives the update again, and it is passed over.
  log_lines_with("channels.telegram.repeat",
                 "Channel " + id + " passed over Telegram update " + std::to_string(status_update));
  ASSERT_TRUE(wait_until([&] { return count("status = 'queued'") == 0; }, 30s));
  EXPECT_EQ(count("direction = 'inbound' AND body = '/status'"), 1u);
  EXPECT_EQ(count("direction = 'outbound' AND message_kind = 'command' AND body LIKE 'Supervisor session:%'"), 1u);
  // Sent once, and at most once more since Telegram never confirmed it.
  EXPECT_GE(delivered_count("Supervisor session:"), 1);
  EXPECT_LE(delivered_count("Supervisor session:"), 2);
  EXPECT_EQ(settled_message(id, "stop-here")["status"], "failed");

  // A reply in two pieces: Telegram confirms the first, takes the second without answering, and the app is killed.
  answer_next(first_piece + "\n" + second_piece);
  telegram_.lose_answers("sendMessage", "split-second", Lost::never, 1);
  telegram_.push_message(chat, chat, "split me");
  ASSERT_TRUE(wait_until([&] { return telegram_.lost_answers() == lost_before + 2; }, 60s));
  restart(true);
  const njson split = settled_message(id, "split me");
  EXPECT_EQ(split["status"], "completed") << split.dump();
  EXPECT_EQ(delivered_count("split-first"), 1) << njson(telegram_.texts_delivered_to(chat)).dump().substr(0, 500);
  EXPECT_EQ(delivered_count("split-second"), 2);
  const auto reply = rows("SELECT body, status, confirmed_pieces FROM channel_activity WHERE channel_id = '" + id +
                          "' AND direction = 'outbound' AND message_kind = 'response' AND body LIKE 'split-first%'");
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0]["body"], first_piece + "\n" + second_piece);
  EXPECT_EQ(reply[0]["status"], "completed");
}

// A getUpdates answer cut halfway is asked again: its message is stored, acknowledged and handed on once.
TEST_F(TelegramRoadTest, ACutPollAnswerIsAskedAgainAndItsMessageHandledOnce) {
  const njson channel = make_channel();
  const std::string id = channel["id"];
  telegram_.lose_answers("getUpdates", "cut-poll", FakeTelegramServer::LostAnswer::cut, 1);
  telegram_.push_message(chat, chat, "cut-poll");
  const njson message = settled_message(id, "cut-poll");
  EXPECT_EQ(message["status"], "completed") << message.dump();
  EXPECT_EQ(telegram_.lost_answers(), 1);
  EXPECT_EQ(rows("SELECT 1 FROM channel_activity WHERE channel_id = '" + id + "' AND direction = 'inbound'").size(),
            1u);
  const auto delivered = telegram_.texts_delivered_to(chat);
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), std::string("Queued for supervisor.")), 1)
      << njson(delivered).dump();
}

TEST_F(TelegramRoadTest, InAGroupOnlyTheOwnerMayPromptOrActAndADeletedChannelStopsPolling) {
  const njson channel = make_channel({{"chatId", "-100555"}, {"chatType", "supergroup"}, {"ownerUserId", "777"}});
  const std::string id = channel["id"];
  EXPECT_EQ(channel["telegram"].value("ownerUserId", ""), "777");
  const std::string group = "-100555";
  const auto refused = say("please delete everything", 1, "888", group, "supergroup");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], "Only the member who set up this channel can do that here.");
  EXPECT_EQ(say("/stop", 1, "888", group, "supergroup").back(),
            "Only the member who set up this channel can do that here.");
  // Reading is open to the group.
  EXPECT_TRUE(say("/help", 1, "888", group, "supergroup").back().starts_with("Ops\n"));
  EXPECT_EQ(say("/stop", 1, "777", group, "supergroup").back(), "Stopped supervisor activity.");
  EXPECT_EQ(rows("SELECT 1 FROM channel_activity WHERE channel_id = '" + id + "' AND status = 'refused'").size(), 2u);
  EXPECT_TRUE(rows("SELECT 1 FROM channel_activity WHERE channel_id = '" + id +
                   "' AND message_kind = 'message' "
                   "AND status = 'queued'")
                  .empty());

  // Deleting the channel stops its thread before the command answers: no poll after it.
  ok("delete_channel", {{"channelId", id}});
  const std::size_t polls = telegram_.calls("getUpdates").size();
  telegram_.push_message(group, "777", "/help", "supergroup");
  const auto listed = ok("list_channels", njson::object());
  EXPECT_TRUE(listed.empty());
  EXPECT_EQ(telegram_.calls("getUpdates").size(), polls);
}

// Quitting stops the polling threads and says how many there were; the second exit event finds none left.
TEST_F(TelegramRoadTest, QuittingStopsTheChannelThreadsAndCountsThemOnce) {
  make_channel();
  make_channel({{"chatId", "778"}});
  ASSERT_EQ(door_.stop(), 0);
  std::vector<std::string> lines;
  std::ifstream in(root_ / "runtime" / "logs" / "runtime-log.jsonl");
  for (std::string line; std::getline(in, line);) {
    const njson entry = tessellar::json::parse_tree(line);
    if (entry.value("target", "") == "channels.runtime.shutdown") lines.push_back(entry.value("message", ""));
  }
  EXPECT_EQ(lines, std::vector<std::string>{"Shut down 2 channel runtimes during app exit"});
}

}  // namespace
