// The real packaged Pi (Bun and the pinned Pi from pi/node_modules, verified against its manifest) driven against the
// scripted fake model provider through a models.json in a temp agent directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "fake_model_server.hpp"
#include "pi/pi_models.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/pi_setup.hpp"

namespace tessellar::pi {
namespace {
namespace fs = std::filesystem;

class RealPiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    base_ = fs::temp_directory_path() / ("tessellar-real-pi-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(base_ / "home");
    set("TESSELLAR_STORAGE_ROOT", (base_ / "root").string());
    set("HOME", (base_ / "home").string());
    set("TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", TESSELLAR_PI_RUNTIME_DIR);
    ::unsetenv("TESSELLAR_PI_EXECUTABLE");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  void set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path agent_dir() const { return base_ / "root/runtime/pi/agent"; }

  fs::path base_;
  std::map<std::string, std::optional<std::string>> saved_;
  testing::FakeModelServer server_;
};

TEST_F(RealPiTest, PackagedRuntimeIsVerifiedAndDiscoversTheFakeProvidersModels) {
  auto runtime = resolve_pi_runtime();
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ(runtime->source, "bundled");
  EXPECT_EQ(runtime->version, "0.73.1");
  ASSERT_TRUE(runtime->bun_path);

  write(agent_dir() / "models.json", server_.models_json());
  write(agent_dir() / "auth.json", "{}");
  auto state = get_pi_setup_state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->status, "ready");
  ASSERT_EQ(state->available_models.size(), 2u);
  EXPECT_EQ(state->available_models[0].id, "fake-1");
  EXPECT_EQ(state->available_models[0].provider, "fake");
  EXPECT_EQ(state->available_models[0].context_window, 200000);
  EXPECT_TRUE(state->available_models[1].reasoning);
  EXPECT_TRUE(state->package_diagnostics.bun.available);
  EXPECT_EQ(state->package_diagnostics.bun.path, runtime->bun_path->string());
  bool fake_listed = false;
  for (const auto& provider : state->available_providers) {
    if (provider.id == "fake") fake_listed = provider.model_count == 2;
  }
  EXPECT_TRUE(fake_listed);
  // Nothing of the query is left in the temporary directory.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("tessellar-models-") &&
                 fs::last_write_time(entry.path()) > fs::last_write_time(agent_dir()))
        << entry.path();
  }
}

TEST_F(RealPiTest, EmptyAgentDirectoryNeedsSetup) {
  auto state = get_pi_setup_state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->status, "needs_setup");
  EXPECT_TRUE(state->available_models.empty());
  EXPECT_TRUE(state->issues.empty());
}

TEST_F(RealPiTest, LegacySetupIsTakenOverOnFirstUseAndIsReady) {
  write(base_ / "home/.pi/agent/models.json", server_.models_json());
  write(base_ / "home/.pi/agent/auth.json", "{}");
  auto state = get_pi_setup_state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->status, "ready");
  EXPECT_EQ(state->available_models.size(), 2u);
  EXPECT_TRUE(fs::exists(agent_dir() / "models.json"));
}

TEST_F(RealPiTest, InvalidModelsFileMakesTheSetupInvalid) {
  write(agent_dir() / "models.json", "[1]");
  auto state = get_pi_setup_state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->status, "invalid");
  ASSERT_FALSE(state->issues.empty());
  EXPECT_EQ(state->issues[0].code, "models_json_invalid");
}

}  // namespace
}  // namespace tessellar::pi
