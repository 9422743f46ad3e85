/*
 * Checks the layer that turns stored Pi settings into the ones in force: gaps are filled with
 * defaults, input is normalized and checked before it is stored, and a refused update leaves the
 * file byte for byte as it was. These functions take no root, so the fixture steers them through
 * TESSELLAR_STORAGE_ROOT, while the tests look at the same folder through load_harness_settings
 * and file_text. Comparing the returned settings with the stored record shows which values are
 * saved and which are filled in on reading.
 */
#include "harness/pi_runtime_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/tessellar_paths.hpp"
#include "fixtures/scoped_env.hpp"
#include "harness_settings/harness_settings.hpp"

namespace tessellar::harness {
namespace {
namespace fs = std::filesystem;

// The folder name holds just the process id, so the tests of one process share it in turn;
// clearing it in both SetUp and TearDown keeps one test's file from reaching the next.
class PiRuntimeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pi-runtime-settings-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    env_.set("TESSELLAR_STORAGE_ROOT", root_.string());
    // No checkout or packaged folder holds the extensions here.
    env_.set("TESSELLAR_PROJECT_ROOT", (root_ / "nowhere").string());
  }
  void TearDown() override { fs::remove_all(root_); }
  // Taken before and after a refused update, to show that nothing was written.
  std::string file_text() const {
    std::ifstream in(root_ / "settings.json");
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path root_;
  testing::ScopedEnv env_;
};

TEST_F(PiRuntimeSettingsTest, DefaultsWithoutAFile) {
  auto settings = get_pi_runtime_settings();
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_TRUE(settings->enable_bundled_subagents);
  EXPECT_TRUE(settings->enable_bundled_processes);
  EXPECT_TRUE(settings->extra_extensions.empty());
  // An unset window reads as "10%"; this is the value that a blank one falls back to below.
  EXPECT_EQ(settings->default_compaction_window, "10%");
  EXPECT_EQ(settings->updated_at, std::nullopt);
  // With no bundled folder to be found, both agent roots fall back to the Pi agent folder under
  // the storage root.
  EXPECT_EQ(settings->bundled_subagents_agent_root, core::pi_agent_dir(root_).string());
  EXPECT_EQ(settings->bundled_processes_agent_root, core::pi_agent_dir(root_).string());
}

TEST_F(PiRuntimeSettingsTest, UpdateNormalizesValidatesAndStores) {
  // "~/b" has to exist to be accepted, so it is created under the HOME set here. "./a.ts" is not
  // created and passes, since a relative entry cannot be checked yet.
  fs::create_directories(root_ / "home");
  std::ofstream(root_ / "home" / "b") << "export default () => {};";
  env_.set("HOME", (root_ / "home").string());
  auto updated = update_pi_runtime_settings(false, true, {" ./a.ts ", "./a.ts", "", "~/b"}, "  ");
  ASSERT_TRUE(updated) << updated.error().text;
  EXPECT_EQ(updated->extra_extensions, (std::vector<std::string>{"./a.ts", "~/b"}));
  EXPECT_FALSE(updated->enable_bundled_subagents);
  EXPECT_EQ(updated->default_compaction_window, "10%");
  ASSERT_TRUE(updated->updated_at);
  auto stored = load_harness_settings(root_);
  EXPECT_EQ(stored->harness.pi.enable_bundled_subagents, false);
  EXPECT_EQ(stored->harness.pi.enable_bundled_processes, true);
  // The blank window is stored as absent although the call returned "10%". The default is applied
  // on reading and does not become a saved choice.
  EXPECT_EQ(stored->harness.pi.default_compaction_window, std::nullopt);

  // Both refusals below must leave these bytes alone, including the new flag values that come with
  // them.
  const std::string before = file_text();
  EXPECT_EQ(update_pi_runtime_settings(true, true, {"npm:foo", "https://x.test/e", "foo"}, {}).error().text,
            "Packaged Tessellar only supports explicit local filesystem paths for extra PI runtime extensions. "
            "Unsupported entries: npm:foo, https://x.test/e, foo. Use absolute paths, ./relative paths, "
            "../relative paths, or ~/ paths instead of npm:/git:/URL/package shorthand.");
  EXPECT_EQ(update_pi_runtime_settings(true, true, {}, "150%").error().text,
            "Compaction window percentage must be between 1% and 99%");
  EXPECT_EQ(file_text(), before);

  // The window is stored in its plain form: the plus sign is accepted and dropped.
  auto windowed = update_pi_runtime_settings(true, true, {}, "+25%");
  ASSERT_TRUE(windowed);
  EXPECT_EQ(windowed->default_compaction_window, "25%");
}

// The folders a user opens to lanes are stored in normal form, each once; one that would open the whole home or the
// application's own files is refused, and nothing is written.
TEST_F(PiRuntimeSettingsTest, FoldersForLanesAreNormalizedAndOnesHoldingTheHomeOrTheStorageRootRefused) {
  // The home lies beside the storage root, not above it, so the two refusal rules can be told
  // apart. It is not created, and neither are the folders in it: the rules work on the path text
  // alone.
  const fs::path home = root_.parent_path() / ("lanes-home-" + std::to_string(::getpid()));
  env_.set("HOME", home.string());
  auto stored = update_pi_runtime_settings(
      true, true, {}, {}, std::nullopt,
      std::vector<std::string>{" " + (home / "notes/").string(), "", (home / "a/../notes").string(), "/opt/tools"});
  ASSERT_TRUE(stored) << stored.error().text;
  // Four entries become two: the blank one is dropped, and "notes/" with a leading blank and
  // "a/../notes" both reduce to the same folder.
  EXPECT_EQ(stored->lane_readable_folders, (std::vector<std::string>{(home / "notes").string(), "/opt/tools"}));
  EXPECT_EQ(load_harness_settings(root_)->harness.pi.lane_readable_folders, stored->lane_readable_folders);
  // Left out, the folders stay.
  EXPECT_EQ(update_pi_runtime_settings(true, true, {}, {})->lane_readable_folders, stored->lane_readable_folders);

  const std::string before = file_text();
  // The folder above the home also holds the storage root, yet the home is named, so that rule is
  // tested first. The messages quote the entry as given, with its trailing slash.
  const struct {
    std::string folder, error;
  } refused[] = {
      {"notes", "A folder for lanes must be an absolute path: notes"},
      {home.string() + "/", "A folder for lanes cannot be or hold the home folder: " + home.string() + "/"},
      {home.parent_path().string(),
       "A folder for lanes cannot be or hold the home folder: " + home.parent_path().string()},
      {(root_ / "runtime").string(),
       "A folder for lanes cannot lie in or hold the storage root: " + (root_ / "runtime").string()},
  };
  for (const auto& c : refused) {
    auto refusal = update_pi_runtime_settings(true, true, {}, {}, std::nullopt, std::vector<std::string>{c.folder});
    ASSERT_FALSE(refusal) << c.folder;
    EXPECT_EQ(refusal.error().text, c.error);
    // The code marks the refusal as bad input, not as a failure to store.
    EXPECT_EQ(refusal.error().code, core::FailureCode::invalid);
  }
  EXPECT_EQ(file_text(), before);
}

TEST_F(PiRuntimeSettingsTest, AStoredWindowThatDoesNotParseFailsEveryRead) {
  fs::create_directories(root_);
  // Written straight to the file, because an update would refuse this value.
  std::ofstream(root_ / "settings.json") << R"({"harness":{"pi":{"defaultCompactionWindow":"lots"}}})";
  // Text without a percent sign is taken as a token count. The read fails openly and does not slip
  // back to the 10% default.
  EXPECT_EQ(get_pi_runtime_settings().error().text, "Invalid compaction window token reserve: lots");
}

}  // namespace
}  // namespace tessellar::harness
