// The harness rows through the real table: argument refusals, the policy save's log line, and the runtime settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "fixtures/scoped_env.hpp"
#include "json/tree_text.hpp"
#include "records/diagnostics.hpp"

namespace tessellar::commands {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own storage root under the temp directory, named with a random number so that
// runs do not meet in one directory. Requests go through call() into the dispatch table; what
// comes back is checked against the reply, state_'s log entries and events_, which the sink given
// to app_ fills.
class HarnessRowsTest : public ::testing::Test {
 protected:
  HarnessRowsTest()
      : root_(fs::temp_directory_path() / ("tessellar-harness-rows-" + std::to_string(std::random_device{}()))),
        state_(nullptr, root_),
        app_(state_, [&](std::string_view, std::string_view event, std::string_view detail) {
          // Event name and detail are joined by one space, so a test can compare both with one
          // string; the first argument is dropped.
          events_.push_back(std::string(event) + " " + std::string(detail));
          return true;
        }) {
    env_.set("TESSELLAR_STORAGE_ROOT", root_.string());
  }
  ~HarnessRowsTest() override { fs::remove_all(root_); }
  // The dispatcher's outer result says whether the name is in the table, the inner one whether the
  // command succeeded. An unknown name fails the test here, so EXPECT_FALSE(call(...)) cannot pass
  // quietly on a misspelt command.
  std::expected<std::string, std::string> call(std::string_view name, const json& args) {
    auto reply = dispatch_desktop_command_for_test(app_, name, args);
    EXPECT_TRUE(reply) << name << " is not in the table";
    return reply ? *reply : std::unexpected(std::string("missing"));
  }

  // Members are built in this order: state_ takes root_, and app_ takes state_ and a sink that
  // writes to events_, so app_ comes last and is destroyed first.
  fs::path root_;
  testing::ScopedEnv env_;
  core::AppState state_;
  std::vector<std::string> events_;
  core::AppHandle app_;
};

TEST_F(HarnessRowsTest, RuntimeSettingsRows) {
  // extraExtensions is the one key that must be given: the next call adds only that, as an empty
  // list, and succeeds.
  EXPECT_FALSE(call("update_pi_runtime_settings", json::object()));
  auto cleared = call("update_pi_runtime_settings", {{"extraExtensions", json::array()}});
  ASSERT_TRUE(cleared) << cleared.error();
  const auto settings = tessellar::json::parse_tree(*cleared);
  // Nothing has been stored for this switch yet, so true is its default.
  EXPECT_EQ(settings["enableBundledSubagents"], true);
  EXPECT_EQ(settings["extraExtensions"], json::array());
  auto read = call("get_pi_runtime_settings", json::object());
  ASSERT_TRUE(read);
  EXPECT_EQ(tessellar::json::parse_tree(*read), settings);
  // A switch left out (or null) keeps what is stored; one given is written.
  ASSERT_TRUE(
      call("update_pi_runtime_settings",
           {{"enableBundledSubagents", false}, {"enableBundledProcesses", false}, {"extraExtensions", json::array()}}));
  // The call before stored false for both switches. Here null leaves subagents at false while
  // processes goes to true, so the two outcomes tell "kept" from "written".
  auto kept =
      call("update_pi_runtime_settings",
           {{"enableBundledProcesses", true}, {"enableBundledSubagents", nullptr}, {"extraExtensions", json::array()}});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(tessellar::json::parse_tree(*kept)["enableBundledSubagents"], false);
  EXPECT_EQ(tessellar::json::parse_tree(*kept)["enableBundledProcesses"], true);
}

TEST_F(HarnessRowsTest, PolicyRowsLogAndAnnounce) {
  // 80.5 is refused, while the same request with 80 is accepted below.
  EXPECT_FALSE(call("save_harness_model_limit_policy",
                    {{"modelRef", {{"provider", "acme"}, {"modelId", "m1"}}}, {"rolling5hPercent", 80.5}}));
  auto saved = call("save_harness_model_limit_policy",
                    {{"modelRef", {{"provider", "acme"}, {"modelId", "m1"}}}, {"rolling5hPercent", 80}});
  ASSERT_TRUE(saved) << saved.error();
  const auto snapshot = tessellar::json::parse_tree(*saved);
  // One policy, not two: the refused request stored nothing.
  ASSERT_EQ(snapshot["policies"].size(), 1u);
  ASSERT_EQ(snapshot["states"].size(), 1u);
  // A provider without usage polling does not make the save fail; the reason is carried in the
  // state's lastError.
  EXPECT_EQ(snapshot["states"][0]["lastError"], "Usage polling is not supported for provider acme yet.");
  // The save is logged, and the dispatcher asked for a check: the usage checks run in its tick.
  std::vector<std::string> logged;
  for (const auto& entry : state_.log_entries()) logged.push_back(entry.target + " " + entry.message);
  EXPECT_NE(
      std::find(logged.begin(), logged.end(), "harness.model_limits.saved Saved Harness model limits for acme/m1"),
      logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "dispatcher.tick.requested Requested dispatcher check 1 after harness.model_limits.saved"),
            logged.end());
  // back() on an empty vector is undefined, so the test has to stop here if no event arrived.
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(
      events_.back(),
      R"(tessellar:harness-model-limits-change {"modelId":"m1","provider":"acme","reason":"harness.model_limits.saved"})");
  auto read = call("get_harness_model_limits_snapshot", json::object());
  ASSERT_TRUE(read);
  EXPECT_EQ(tessellar::json::parse_tree(*read), snapshot);
}

}  // namespace
}  // namespace tessellar::commands
