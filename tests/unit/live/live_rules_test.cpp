// The pure rules of the live runtime: timing overrides, the reuse decision, the texts that leave it and the tools it
// offers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "access/tool_catalog.hpp"
#include "fixtures/scoped_env.hpp"
#include "live/live_seams.hpp"
#include "live/session_runtime.hpp"

namespace tessellar::live {
namespace {

TEST(LiveTiming, OverridesAcceptOnlyPositiveDecimalMilliseconds) {
  const std::vector<std::pair<std::string, long long>> cases = {
      {"0", 90000}, {"-5", 90000}, {"5s", 90000},   {" 5000", 90000}, {"18446744073709551616", 90000},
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
  EXPECT_EQ(script_safe_json("\"a\xE2\x80\xA8"
                             "b\xE2\x80\xA9\""),
            "\"a\\u2028b\\u2029\"");
  const auto command = SessionRuntime::build_delivery_command("steer-r1", "prompt", "hi", std::string("follow_up"));
  EXPECT_EQ(command.get().dump(), R"({"id":"steer-r1","message":"hi","streamingBehavior":"followUp","type":"prompt"})");
}

// A tool offered to a session's process is a row of the catalogue, once: a name the catalogue lacks is dropped from
// the offer without a word, and the row is what tells the agent what the tool does and what it needs. The one
// exception is list_tessellar_tools, which checks no permission and answers those rows itself.
TEST(LiveTools, EveryOfferedToolIsOneCatalogueRowWithADescriptionAndAPermission) {
  const auto catalogue = access::tool_catalog();
  const auto row_of = [&](std::string_view name) {
    return std::find_if(catalogue.begin(), catalogue.end(), [&](const auto& r) { return r.name == name; });
  };
  std::set<std::string_view> offered;
  for (const auto name : runtime_tool_allow_list()) {
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(offered.insert(name).second) << "offered twice";
    if (name == "list_tessellar_tools") continue;
    const auto row = row_of(name);
    ASSERT_NE(row, catalogue.end());
    EXPECT_FALSE(row->description.empty());
    EXPECT_FALSE(row->required_permission.empty());
  }
  EXPECT_TRUE(offered.contains("list_tessellar_tools"));
  EXPECT_EQ(row_of("list_tessellar_tools"), catalogue.end());
}

}  // namespace
}  // namespace tessellar::live
