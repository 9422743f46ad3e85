/*
 * Checks how the bundled pi-subagents and pi-processes packages are found through a resource
 * lookup and turned into launch settings. Each test lays out a package folder under a temporary
 * resources directory, then resolves it through the fixture's lookup or one that refuses.
 * Resolving for a launch is strict and fails on a missing part, while the details for display
 * leave that part empty. The working directory is moved for the whole process during a test and
 * put back afterwards.
 */
#include "pi/pi_extensions.hpp"

#include <gtest/gtest.h>

#include "pi_test_support.hpp"

namespace tessellar::pi {
namespace {
namespace fs = std::filesystem;
using testing::write_file;

// The packaged resources in a temp directory, the working directory beside them (no checkout around it).
class PiExtensionsTest : public testing::PiStorageTest {
 protected:
  // The base class goes first, because base_ is used right after it. The old working directory is
  // saved before the change, or TearDown would have nothing to return to.
  void SetUp() override {
    PiStorageTest::SetUp();
    resources_ = base_ / "resources";
    fs::create_directories(base_ / "cwd");
    saved_cwd_ = fs::current_path();
    fs::current_path(base_ / "cwd");
    // Joins the paths without looking at the disk, so a missing file is noticed by the code under
    // test and not by the lookup.
    lookup_ = [this](std::string_view relative) -> core::Outcome<fs::path> { return resources_ / relative; };
  }
  // The working directory is restored before the base class tears down, so the process is no
  // longer inside the test's folder by then.
  void TearDown() override {
    fs::current_path(saved_cwd_);
    PiStorageTest::TearDown();
  }

  fs::path resources_, saved_cwd_;
  ResourceLookup lookup_;
};

TEST_F(PiExtensionsTest, PackagedSubagentsGiveTheirPathsVersionAndEnvironment) {
  const fs::path package = resources_ / "extensions/bundled/pi-subagents";
  write_file(package / "package.json", R"({"name": "pi-subagents", "version": "1.4.2"})");
  write_file(package / "src/extension/index.ts", "export {};\n");
  // Skills exist but prompts don't yet, so the prompts path is the one part that can fail the
  // first call.
  fs::create_directories(package / "skills");

  // Without prompts the launch fails with the label and every place tried.
  auto missing = bundled_subagents::resolve_launch_config(&lookup_, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "Unable to resolve bundled pi-subagents prompts path. Checked packaged_resource=" +
                                      (package / "prompts").string());

  fs::create_directories(package / "prompts");
  auto config = bundled_subagents::resolve_launch_config(&lookup_, true);
  // Two layers are checked: the outer one holds an error, the inner one is empty when the
  // extension is switched off.
  ASSERT_TRUE(config.has_value() && config->has_value()) << (config ? "" : config.error().text);
  const auto& details = (*config)->details;
  EXPECT_TRUE(details.enabled);
  EXPECT_EQ(details.version, "1.4.2");
  EXPECT_EQ(details.package_root, package.string());
  EXPECT_EQ(details.extension_path, (package / "src/extension/index.ts").string());
  EXPECT_EQ(details.skills_path, (package / "skills").string());
  EXPECT_EQ(details.prompts_path, (package / "prompts").string());
  EXPECT_EQ(details.agent_root, agent_dir().string());
  EXPECT_EQ(bundled_subagents::env_pairs(*config),
            (EnvPairs{{"TESSELLAR_BUNDLED_PI_SUBAGENTS_EXTENSION_PATH", (package / "src/extension/index.ts").string()},
                      {"TESSELLAR_BUNDLED_PI_SUBAGENTS_SKILLS_PATH", (package / "skills").string()},
                      {"TESSELLAR_BUNDLED_PI_SUBAGENTS_PROMPTS_PATH", (package / "prompts").string()}}));

  // Switched off is a success with no config, not an error.
  auto disabled = bundled_subagents::resolve_launch_config(&lookup_, false);
  ASSERT_TRUE(disabled.has_value());
  EXPECT_FALSE(disabled->has_value());
}

TEST_F(PiExtensionsTest, ProcessesDetailsLeaveOutWhatIsMissing) {
  const fs::path package = resources_ / "extensions/bundled/pi-processes";
  write_file(package / "dist/tessellar-extension.mjs", "export {};\n");
  // An unreadable package.json costs the version alone; the paths are still reported.
  write_file(package / "package.json", "not json");

  // Details are gathered even when the extension is disabled.
  const auto details = bundled_processes::bundled_processes_details(&lookup_, false);
  EXPECT_FALSE(details.enabled);
  EXPECT_EQ(details.version, std::nullopt);
  EXPECT_EQ(details.package_root, package.string());
  EXPECT_EQ(details.extension_path, (package / "dist/tessellar-extension.mjs").string());
  EXPECT_EQ(details.skills_path, std::nullopt);

  // The packaged application's own refusal is passed on after the places tried.
  const ResourceLookup refusing = [](std::string_view) -> core::Outcome<fs::path> {
    return core::failure("no resource directory");
  };
  // Every lookup fails here, so no path was tried and the list after "Checked" is empty.
  auto launch = bundled_processes::resolve_launch_config(&refusing, true);
  ASSERT_FALSE(launch.has_value());
  EXPECT_EQ(launch.error().text,
            "Unable to resolve bundled pi-processes extension path. Checked ; packaged resource resolver error: "
            "Unable to resolve packaged bundled pi-processes extension path path: no resource directory");
}

}  // namespace
}  // namespace tessellar::pi
