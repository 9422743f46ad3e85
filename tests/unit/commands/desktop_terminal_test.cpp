// The agent terminal rows through the real table, with no terminal running: what the page's calls answer, the
// argument kinds of a resize, and the Pi gate in front of opening one.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "fixtures/scoped_env.hpp"

namespace tessellar::commands {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class TerminalRowsTest : public ::testing::Test {
 protected:
  TerminalRowsTest()
      : base_(fs::temp_directory_path() / ("tessellar-terminal-rows-" + std::to_string(std::random_device{}()))),
        state_(nullptr, base_ / "root"),
        app_(state_, [](std::string_view, std::string_view, std::string_view) { return false; }) {}
  void SetUp() override {
    env_.set("TESSELLAR_STORAGE_ROOT", (base_ / "root").string());
    env_.set("TESSELLAR_PI_EXECUTABLE", (base_ / "no-such-pi").string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path base_;
  core::AppState state_;
  core::AppHandle app_;
  testing::ScopedEnv env_;
};

TEST_F(TerminalRowsTest, CallsWithoutATerminalAndResizeArguments) {
  struct Case {
    const char* command;
    json args;
    std::optional<std::string> result;  // none: rejected
    std::string error_part;
  };
  const std::string none = "No terminal session is attached for session s1";
  const std::vector<Case> cases = {
      {"get_agent_terminal_buffer", {{"sessionId", "s1"}}, "\"\"", ""},
      {"shutdown_agent_terminal_session", {{"sessionId", "s1"}}, "null", ""},
      {"write_agent_terminal_input", {{"sessionId", "s1"}, {"data", "x"}}, std::nullopt, none},
      {"resize_agent_terminal", {{"sessionId", "s1"}, {"cols", 80}, {"rows", 24}}, std::nullopt, none},
      {"resize_agent_terminal", {{"sessionId", "s1"}, {"cols", 70000}, {"rows", 24}}, std::nullopt, "cols"},
      {"resize_agent_terminal", {{"sessionId", "s1"}, {"cols", -1}, {"rows", 24}}, std::nullopt, "cols"},
      {"resize_agent_terminal", {{"sessionId", "s1"}, {"cols", 80}, {"rows", 2.5}}, std::nullopt, "rows"},
      {"write_agent_terminal_input", {{"sessionId", "s1"}}, std::nullopt, "data"},
  };
  for (const auto& c : cases) {
    auto reply = dispatch_desktop_command_for_test(app_, c.command, c.args);
    ASSERT_TRUE(reply) << c.command << " is not in the table";
    if (c.result) {
      ASSERT_TRUE(*reply) << c.command << ": " << reply->error();
      EXPECT_EQ(**reply, *c.result) << c.command;
    } else {
      ASSERT_FALSE(*reply) << c.command << " " << c.args.dump();
      EXPECT_NE(reply->error().find(c.error_part), std::string::npos) << c.args.dump() << ": " << reply->error();
    }
  }
}

TEST_F(TerminalRowsTest, OpeningNeedsPi) {
  auto reply = dispatch_desktop_command_for_test(app_, "open_agent_session_terminal", {{"agentId", "a1"}});
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_TRUE(reply->error().starts_with("Unable to open agent terminal because PI is unavailable: "))
      << reply->error();
}

}  // namespace
}  // namespace tessellar::commands
