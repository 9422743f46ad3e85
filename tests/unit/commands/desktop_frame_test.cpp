// The desktop command frame: argument kinds and their texts, reply writing, dispatch by exact name, and
// bodies that wait never holding up others.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "core/text_pattern.hpp"
#include "json/tree_text.hpp"
#include "records/agents.hpp"
#include "records/shared.hpp"

namespace tessellar::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Gives each case its own random root and log state, so no case sees another's entries. Rows can
// be run directly through run(), or sent through the dispatch functions with app_.
class DesktopFrameTest : public ::testing::Test {
 protected:
  DesktopFrameTest()
      : root_(fs::temp_directory_path() / ("tessellar-frame-" + std::to_string(std::random_device{}()))),
        state_(nullptr, root_),
        app_(state_, [](std::string_view, std::string_view, std::string_view) { return false; }),
        context_{app_, state_} {}
  // The error_code overload keeps a failed cleanup from throwing out of a destructor.
  ~DesktopFrameTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Calls the row on the test's own thread, without a name lookup, so a case can use rows that are
  // not in the command table.
  Reply run(const DesktopCommand& row, const json& args) { return row.run(context_, args); }

  // Members are initialised in this order, and each later one needs an earlier one: state_ takes
  // root_, app_ takes state_, and context_ takes both app_ and state_. Reordering them would pass
  // on objects not yet constructed.
  fs::path root_;
  core::AppState state_;
  core::AppHandle app_;
  CommandContext context_;
};

// Answers every argument it read as one JSON text, so a case can compare what the body received.
template <class T>
std::string shown(const T& value) {
  // Uses the frame's own result writer, so an empty optional shows as null and a string keeps its
  // quotes. That keeps an empty string ("") distinct from an absent one (null).
  std::string out;
  detail::write_result(out, value);
  return out;
}

// Builds a row with five optional arguments of different kinds, whose body returns what it was
// given. The Arg entries pair with the lambda's parameters by position, so both lists must change
// together. The name list_tasks serves here as the text expected in rejections.
DesktopCommand echo_row() {
  return command(
      "list_tasks",
      [](CommandContext&, std::optional<std::string> project_id, std::optional<bool> include_archived,
         std::optional<std::vector<std::string>> tags, std::optional<std::uint64_t> limit,
         std::optional<std::int64_t> percent) -> std::expected<std::string, std::string> {
        return shown(project_id) + "|" + shown(include_archived) + "|" + shown(tags) + "|" + shown(limit) + "|" +
               shown(percent);
      },
      Arg<std::optional<std::string>>{"projectId"}, Arg<std::optional<bool>>{"includeArchived"},
      Arg<std::optional<std::vector<std::string>>>{"tags"}, Arg<std::optional<std::uint64_t>>{"limit"},
      Arg<std::optional<std::int64_t>>{"percent"});
}

TEST_F(DesktopFrameTest, OptionalArgumentsTakeAbsentAndNullAsNoneAndReadTheRest) {
  // An args value that is an array or null counts as having no keys. Empty string, false, [] and 0
  // are real values and must not collapse to none. In the last case project_id is not the declared
  // key projectId, so its 5 is ignored instead of rejected, while limit and percent take the
  // largest u64 and the smallest i64.
  const auto row = echo_row();
  struct Case {
    json args;
    std::string received;
  } cases[] = {
      {json::object(), "null|null|null|null|null"},
      {json::array(), "null|null|null|null|null"},
      {nullptr, "null|null|null|null|null"},
      {{{"projectId", nullptr}, {"includeArchived", nullptr}, {"tags", nullptr}}, "null|null|null|null|null"},
      {{{"projectId", ""}, {"includeArchived", false}, {"tags", json::array()}, {"limit", 0}}, R"(""|false|[]|0|null)"},
      {{{"limit", 18446744073709551615ull}, {"percent", -9223372036854775807ll - 1}, {"project_id", 5}},
       "null|null|null|18446744073709551615|-9223372036854775808"},
  };
  for (const auto& c : cases) {
    const auto reply = run(row, c.args);
    ASSERT_TRUE(reply) << c.args.dump() << ": " << reply.error();
    // The body's text is itself written as a JSON string, so one parse removes the outer quoting
    // before the comparison.
    EXPECT_EQ(tessellar::json::parse_tree(*reply).get<std::string>(), c.received) << c.args.dump();
  }
}

TEST_F(DesktopFrameTest, WrongValuesAreRejectedWithTheKeyTheCommandAndTheReason) {
  // "Invalid type" means the wrong JSON kind, "invalid value" an integer outside the target's
  // range: -1 for u64, or 9223372036854775808, one past the largest i64. A float is refused for
  // u64 even when whole, as 2.0 shows. A bad list element is reported under the key of the list,
  // without its index.
  const auto row = echo_row();
  const std::string frame = "invalid args `{}` for command `list_tasks`: ";
  struct Case {
    json args;
    std::string key;
    std::string reason;
  } cases[] = {
      {{{"includeArchived", "yes"}}, "includeArchived", "invalid type: string \"yes\", expected a boolean"},
      {{{"projectId", 5}}, "projectId", "invalid type: integer `5`, expected a string"},
      {{{"tags", {"a", 1}}}, "tags", "invalid type: integer `1`, expected a string"},
      {{{"tags", "a"}}, "tags", "invalid type: string \"a\", expected a sequence"},
      {{{"limit", -1}}, "limit", "invalid value: integer `-1`, expected u64"},
      {{{"limit", 2.5}}, "limit", "invalid type: floating point `2.5`, expected u64"},
      {{{"limit", 2.0}}, "limit", "invalid type: floating point `2.0`, expected u64"},
      {{{"limit", json::object()}}, "limit", "invalid type: map, expected u64"},
      {{{"percent", 9223372036854775808ull}}, "percent", "invalid value: integer `9223372036854775808`, expected i64"},
      // The first failing argument decides; later ones are not read.
      {{{"includeArchived", 1}, {"tags", 1}}, "includeArchived", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    const auto reply = run(row, c.args);
    ASSERT_FALSE(reply) << c.args.dump();
    EXPECT_EQ(reply.error(), "invalid args `" + c.key + "` for command `list_tasks`: " + c.reason) << c.args.dump();
  }
}

TEST_F(DesktopFrameTest, RequiredArgumentsAndRecords) {
  // Counts entries into the body, so the check at the end can prove that rejected arguments stop
  // the call before it.
  int body_runs = 0;
  // The first three arguments are not optional, so absent and null both fail, with different
  // texts: absent gives "missing required key", null gives "invalid type: null". Only
  // authorization may be left out or null, and the body then answers "desktop".
  const auto row = command(
      "update_agent",
      [&](CommandContext&, std::string agent_id, std::uint16_t cols, records::AgentUpsertInput,
          std::optional<records::AuthorizationContext> authorization) -> std::expected<std::string, std::string> {
        ++body_runs;
        return agent_id + "/" + std::to_string(cols) + "/" + (authorization ? authorization->actor_id : "desktop");
      },
      Arg<std::string>{"agentId"}, Arg<std::uint16_t>{"cols"}, Arg<records::AgentUpsertInput>{"input"},
      Arg<std::optional<records::AuthorizationContext>>{"authorization"});
  // A name alone is enough for AgentUpsertInput to be read.
  const json input = {{"name", "Worker"}};
  // Arguments are read in declared order: the second case also lacks cols and input, yet agentId
  // is the one reported. For cols, 65535 passes and 65536 fails, the limit of u16. An empty
  // agentId and a cols of 0 get through, since the frame checks kind and range, not meaning.
  struct Case {
    json args;
    std::string outcome;  // the reply's text, or "!" and the rejection
  } cases[] = {
      {{{"cols", 1}, {"input", input}},
       "!invalid args `agentId` for command `update_agent`: command update_agent "
       "missing required key agentId"},
      {{{"agentId", nullptr}},
       "!invalid args `agentId` for command `update_agent`: invalid type: null, expected a "
       "string"},
      {{{"agentId", "a"}, {"cols", 65536}, {"input", input}},
       "!invalid args `cols` for command `update_agent`: invalid value: integer `65536`, expected u16"},
      {{{"agentId", "a"}, {"cols", 65535}, {"input", nullptr}},
       "!invalid args `input` for command `update_agent`: invalid type: null, expected struct AgentUpsertInput"},
      {{{"agentId", "a"}, {"cols", 1}, {"input", input}, {"authorization", {{"actorType", "agent"}}}},
       "!invalid args `authorization` for command `update_agent`: missing field `actorId`"},
      {{{"agentId", ""}, {"cols", 65535}, {"input", input}, {"authorization", nullptr}}, "\"/65535/desktop\""},
      {{{"agentId", "a"},
        {"cols", 0},
        {"input", input},
        {"authorization", {{"actorType", "agent"}, {"actorId", "agent-1"}}}},
       "\"a/0/agent-1\""},
  };
  for (const auto& c : cases) {
    const auto reply = run(row, c.args);
    EXPECT_EQ(reply ? *reply : "!" + reply.error(), c.outcome) << c.args.dump();
  }
  // Two of the seven cases are accepted; the other five must not have reached the body.
  EXPECT_EQ(body_runs, 2);
}

TEST_F(DesktopFrameTest, RepliesAreCompactJsonOfEachResultForm) {
  enum class Permission { unsupported, not_determined };
  struct Case {
    DesktopCommand row;
    std::string reply;
  } cases[] = {
      {command("a_nothing", [](CommandContext&) -> std::expected<void, std::string> { return {}; }), "null"},
      {command("a_flag", [](CommandContext&) -> std::expected<bool, std::string> { return false; }), "false"},
      {command("a_text",
               [](CommandContext&) -> std::expected<std::string, std::string> { return "\x1f\"\\\n\xc3\xa9"; }),
       "\"\\u001f\\\"\\\\\\n\xc3\xa9\""},
      {command("a_none",
               [](CommandContext&) -> std::expected<std::optional<records::AuthorizationContext>, std::string> {
                 return std::nullopt;
               }),
       "null"},
      {command("a_list",
               [](CommandContext&) -> std::expected<std::vector<records::AuthorizationContext>, std::string> {
                 return std::vector<records::AuthorizationContext>{};
               }),
       "[]"},
      {command("a_records",
               [](CommandContext&) -> std::expected<std::vector<records::AuthorizationContext>, std::string> {
                 return std::vector<records::AuthorizationContext>{{"user", "desktop-user"}, {"agent", "a"}};
               }),
       R"([{"actorType":"user","actorId":"desktop-user"},{"actorType":"agent","actorId":"a"}])"},
  };
  for (const auto& c : cases) {
    const auto reply = run(c.row, json::object());
    ASSERT_TRUE(reply) << c.row.name;
    EXPECT_EQ(*reply, c.reply) << c.row.name;
  }
  const auto failing = command("a_failure", [](CommandContext&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Unable to \"do\" it\nat all"));
  });
  // Errors are passed on as plain text: the quotes and the newline arrive unescaped, unlike in a
  // successful string reply.
  EXPECT_EQ(run(failing, json::object()).error(), "Unable to \"do\" it\nat all");
}

TEST_F(DesktopFrameTest, NamesMatchExactlyAndEveryNameIsListedOnce) {
  std::set<std::string_view> names;
  // One lowercase letter plus 7 to 41 more characters makes names of 8 to 42 characters; get_logs,
  // with 8, sits at the lower end.
  const tessellar::core::TextPattern shape("[a-z][a-z0-9_]{7,41}");
  for (const auto& row : desktop_commands()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " is listed twice";
    EXPECT_TRUE(shape.matches(row.name)) << row.name;
    EXPECT_TRUE(row.run) << row.name;
  }
  // Shows that the exact name is found, so the misses below come from the spelling and not from an
  // absent row.
  ASSERT_NE(find_desktop_command("get_logs"), nullptr);
  for (const char* near : {"Get_logs", "get_logs ", "get_log", " get_logs", "GET_LOGS", ""}) {
    EXPECT_EQ(find_desktop_command(near), nullptr) << near;
    bool answered = false;
    // For an unknown name dispatch returns false and leaves the callback uncalled, so the caller
    // has to produce the answer itself.
    EXPECT_FALSE(dispatch_desktop_command(app_, near, json::object(), [&](Reply) { answered = true; })) << near;
    EXPECT_FALSE(answered);
  }
}

TEST_F(DesktopFrameTest, TheLogCommandsServeTheAppLog) {
  // The empty target is stored as client.unknown, and the undeclared key extra is ignored.
  auto done = dispatch_desktop_command_for_test(app_, "report_client_error",
                                                {{"target", ""}, {"message", "render failed"}, {"extra", 1}});
  // The first test is for a known name, the second for success; dereferencing twice is valid only
  // when both hold.
  ASSERT_TRUE(done && *done) << (done ? done->error() : "unknown");
  EXPECT_EQ(**done, "null");
  auto logs = dispatch_desktop_command_for_test(app_, "get_logs", json::object());
  ASSERT_TRUE(logs && *logs);
  const auto first = tessellar::json::parse_tree(**logs).at(0);
  EXPECT_EQ(first["level"], "error");
  EXPECT_EQ(first["target"], "client.unknown");
  EXPECT_EQ(first["message"], "render failed");

  EXPECT_EQ(dispatch_desktop_command_for_test(app_, "report_client_error", {{"target", "ui"}})->error(),
            "invalid args `message` for command `report_client_error`: command report_client_error missing required "
            "key message");
  // With the client error above, at least 251 entries have been logged, but get_logs returns 200.
  for (int i = 0; i < 250; ++i) state_.log("info", "test.fill", std::to_string(i));
  EXPECT_EQ(tessellar::json::parse_tree(**dispatch_desktop_command_for_test(app_, "get_logs", json::object())).size(),
            200u);
  EXPECT_EQ(**dispatch_desktop_command_for_test(app_, "clear_logs", json::object()), "null");
  // An empty list also shows that neither clear_logs nor get_logs adds an entry of its own to the
  // log.
  EXPECT_EQ(**dispatch_desktop_command_for_test(app_, "get_logs", json::object()), "[]");
}

TEST_F(DesktopFrameTest, ABodyThatWaitsDoesNotHoldUpAnother) {
  // Holds the slow body until count_down. The body captures it by reference, so the latch must
  // outlive that call; waiting for the slow reply at the end ensures this.
  std::latch release(1);
  const auto waiting = command(
      "slow_row",
      [&](CommandContext&, std::string id) -> std::expected<std::string, std::string> {
        release.wait();
        return id;
      },
      Arg<std::string>{"id"});
  std::promise<Reply> slow;
  // Must return while the body is still blocked. If the row ran on this thread, the test would
  // hang here, because the latch is released further down.
  dispatch_desktop_row(waiting, app_, {{"id", "x"}}, [&](Reply r) { slow.set_value(std::move(r)); });
  auto slow_reply = slow.get_future();

  // Argument errors are answered from the executor too.
  std::promise<Reply> rejected;
  // Without id the body is not entered, so this answer arrives although the latch is still closed.
  dispatch_desktop_row(waiting, app_, json::object(), [&](Reply r) { rejected.set_value(std::move(r)); });
  EXPECT_EQ(rejected.get_future().get().error(),
            "invalid args `id` for command `slow_row`: command slow_row missing required key id");

  // Completes while slow_row is still waiting, which is the point of the case: one blocked body
  // must not occupy the whole executor.
  auto logs = dispatch_desktop_command_for_test(app_, "get_logs", json::object());
  EXPECT_TRUE(logs && *logs);
  // A zero wait only polls. Timeout means the slow reply was still pending after the other two
  // were answered.
  EXPECT_EQ(slow_reply.wait_for(0s), std::future_status::timeout);
  // Has to come before the get below, which would otherwise wait forever for a body that waits for
  // the latch.
  release.count_down();
  EXPECT_EQ(*slow_reply.get(), "\"x\"");
}

TEST_F(DesktopFrameTest, ABodyThatThrowsIsAnsweredWithItsText) {
  const auto row = command(
      "throwing_row", [](CommandContext&) -> std::expected<void, std::string> { throw std::runtime_error("boom"); });
  std::promise<Reply> reply;
  // Goes through dispatch so that the exception has to travel back as a Reply. Its what() text
  // becomes the error, with no prefix; if the callback were never called, the get below would not
  // return.
  dispatch_desktop_row(row, app_, json::object(), [&](Reply r) { reply.set_value(std::move(r)); });
  EXPECT_EQ(reply.get_future().get().error(), "boom");
}

}  // namespace
}  // namespace tessellar::commands
