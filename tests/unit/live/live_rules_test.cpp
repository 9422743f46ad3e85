// The pure rules of the live runtime: timing overrides, the reuse decision and the texts that leave it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "live/live_seams.hpp"
#include "live/session_runtime.hpp"
#include "fixtures/scoped_env.hpp"

namespace tessellar::live {
namespace {

TEST(LiveTiming, OverridesAcceptOnlyPositiveDecimalMilliseconds) {
  const std::vector<std::pair<std::string, long long>> cases = {
      {"0", 90000}, {"-5", 90000}, {"5s", 90000}, {" 5000", 90000}, {"18446744073709551616", 90000},
      {"", 90000},  {"+", 90000},  {"+5000", 5000}, {"250", 250}};
  testing::ScopedEnv env;
  for (const auto& [value, expected] : cases) {
    env.set("TESSELLAR_SESSION_DELIVERY_START_TIMEOUT_MS", value);
    EXPECT_EQ(session_delivery_start_timeout().count(), expected) << value;
  }
  env.unset("TESSELLAR_SESSION_DELIVERY_START_TIMEOUT_MS");
  EXPECT_EQ(session_delivery_start_timeout().count(), 90000);
  EXPECT_EQ(session_turn_end_completion_grace().count(), 5000);
}

TEST(LiveReuse, DirectoriesCompareByComponentAndBusyRuntimesAreKept) {
  auto same = decide_session_runtime_reuse("/w/p/", "/w//p", "a", "a", "h", "h", false);
  EXPECT_EQ(same.kind, ReuseDecision::Kind::reuse);
  auto moved = decide_session_runtime_reuse("/w/p", "/w/q", "a", "a", "h", "h", true);
  EXPECT_EQ(moved.kind, ReuseDecision::Kind::reuse_while_busy);
  EXPECT_TRUE(moved.cwd_changed);
  auto tools = decide_session_runtime_reuse("/w/p", "/w/p", "a", "b", "h", "i", false);
  EXPECT_EQ(tools.kind, ReuseDecision::Kind::respawn);
  EXPECT_TRUE(tools.skills_changed && tools.auth_tools_changed && !tools.cwd_changed);
}

TEST(LiveTexts, TruncationAndScriptEscaping) {
  EXPECT_EQ(truncate_chars(std::string(4000, 'a')).size(), 4000u);
  const auto cut = truncate_chars(std::string(4001, 'a'));
  EXPECT_EQ(cut, std::string(3999, 'a') + "…");
  EXPECT_EQ(script_safe_json("\"a\xE2\x80\xA8" "b\xE2\x80\xA9\""), "\"a\\u2028b\\u2029\"");
  const auto command = SessionRuntime::build_delivery_command("steer-r1", "prompt", "hi", std::string("follow_up"));
  EXPECT_EQ(command.get().dump(), R"({"id":"steer-r1","message":"hi","streamingBehavior":"followUp","type":"prompt"})");
  EXPECT_EQ(runtime_tool_allow_list().size(), 110u);
}

}  // namespace
}  // namespace tessellar::live
