// The Pi rows through the real table: the runtime diagnostic answers its failure record, models.json falls back to
// the skeleton, the legacy preview reads ~/.pi/agent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "fixtures/scoped_env.hpp"
#include "json/tree_text.hpp"
#include "records/diagnostics.hpp"

namespace tessellar::commands {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Home directory, storage root and Pi executable all lie under base_, so a test sees neither the
// user's own Pi nor their credentials. SetUp lays this out and sets the variables before a command
// runs; ok() then calls commands that take no arguments.
class PiRowsTest : public ::testing::Test {
 protected:
  PiRowsTest()
      : base_(fs::temp_directory_path() / ("tessellar-pi-rows-" + std::to_string(std::random_device{}()))),
        state_(nullptr, base_ / "root"),
        app_(state_, [](std::string_view, std::string_view, std::string_view) { return false; }) {}
  void SetUp() override {
    fs::create_directories(base_ / "home/.pi/agent");
    // This file is what makes the legacy preview report authExists; no models file is written
    // beside it, so modelsExists stays false.
    std::ofstream(base_ / "home/.pi/agent/auth.json") << "{}";
    env_.set("TESSELLAR_STORAGE_ROOT", (base_ / "root").string());
    env_.set("HOME", (base_ / "home").string());
    // The path is deliberately never created, so by default Pi cannot be resolved. A test that
    // needs a working Pi sets the variable again.
    env_.set("TESSELLAR_PI_EXECUTABLE", (base_ / "no-such-pi").string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // Checks both layers of the answer, the table lookup and the command's own result, and returns
  // null after a failure so that the test can go on.
  json ok(std::string_view name) {
    auto reply = dispatch_desktop_command_for_test(app_, name, json::object());
    EXPECT_TRUE(reply) << name << " is not in the table";
    EXPECT_TRUE(reply && *reply) << name << ": " << (reply ? reply->error() : "");
    return reply && *reply ? tessellar::json::parse_tree(**reply) : json();
  }

  fs::path base_;
  core::AppState state_;
  core::AppHandle app_;
  tessellar::testing::ScopedEnv env_;
};

TEST_F(PiRowsTest, RuntimeDiagnosticAnswersTheFailureAndLogsIt) {
  // The command itself succeeds although Pi is missing: the failure is data in the record, which
  // is why ok() fits here.
  const json health = ok("get_pi_executable_diagnostic");
  EXPECT_EQ(health["status"], "runtime_error");
  EXPECT_EQ(health["errorKind"], "override_not_found");
  EXPECT_TRUE(health["packageDir"].is_null());
  bool logged = false;
  for (const auto& entry : state_.log_entries()) {
    // Each matching entry overwrites the flag, so the last one in list order decides.
    if (entry.target == "pi.runtime.resolve") logged = entry.level == "error";
  }
  EXPECT_TRUE(logged);

  // The same missing executable makes the model list fail outright, with no record to carry the
  // reason. The name is therefore dispatched directly, since ok() would fail the test.
  auto models = dispatch_desktop_command_for_test(app_, "list_pi_models", json::object());
  ASSERT_TRUE(models);
  ASSERT_FALSE(*models);
  EXPECT_NE(models->error().find("TESSELLAR_PI_EXECUTABLE override points to a missing Pi executable"),
            std::string::npos);
}

TEST_F(PiRowsTest, ModelsJsonAndLegacyPreviewRead) {
  EXPECT_EQ(ok("get_pi_models_json"), "{\n  \"providers\": {}\n}\n");
  const json preview = ok("preview_pi_legacy_import");
  EXPECT_EQ(preview["authExists"], true);
  EXPECT_EQ(preview["modelsExists"], false);
  EXPECT_EQ(preview["canImport"], true);
  EXPECT_TRUE(preview["warning"].is_null());
}

// The setup state's model discovery and the session pickers' model list are one question to Pi: a page that asks
// both, as the interface's first load does, starts one Pi, though that Pi leaves an empty credentials file behind as
// the real one does.
TEST_F(PiRowsTest, SetupStateAndModelListShareOnePiQuery) {
  const fs::path runs = base_ / "pi-runs";
  const fs::path pi = base_ / "counting-pi";
  std::ofstream(pi)
      << "#!/bin/sh\n"
         "[ \"$1\" = --version ] && { echo 1.9.1; exit 0; }\n"
         "echo run >> '" +
             runs.string() +
             "'\n"
             "[ -e \"$PI_CODING_AGENT_DIR/auth.json\" ] || echo '{}' > \"$PI_CODING_AGENT_DIR/auth.json\"\n"
             "read request\n"
             "echo '{\"id\":\"get-models-1\",\"type\":\"response\",\"success\":true,\"data\":{\"models\":["
             "{\"id\":\"m-1\",\"name\":\"M\",\"provider\":\"fake\",\"api\":\"openai-completions\","
             "\"reasoning\":false,\"contextWindow\":1000}]}}'\n";
  fs::permissions(pi, fs::perms::owner_all);
  env_.set("TESSELLAR_PI_EXECUTABLE", pi.string());
  // Counts lines, one for each query; if the file was never created the stream reads nothing and
  // the count is 0.
  const auto count_runs = [&] {
    std::ifstream in(runs);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  };
  // Two rounds of two questions make four requests for the models. The first may start Pi, and the
  // other three must reuse its answer even though auth.json may have appeared meanwhile.
  for (int round = 0; round < 2; ++round) {
    const json setup = ok("get_pi_setup_state");
    ASSERT_EQ(setup["availableModels"].size(), 1u) << setup.dump();
    const json models = ok("list_pi_models");
    ASSERT_EQ(models.size(), 1u) << models.dump();
    EXPECT_EQ(models[0]["id"], "m-1");
  }
  EXPECT_EQ(count_runs(), 1);
}

}  // namespace
}  // namespace tessellar::commands
