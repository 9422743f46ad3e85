/*
 * Checks how model discovery treats the package sources named in Pi settings when Bun is not there
 * to load them. The fixture replaces the real Pi query with a callable that records the directory
 * it is given, so a test can tell whether the managed agent directory or a temporary one was
 * asked. The settings files a test writes decide the path taken: no sources, legacy sources only,
 * or active sources that lead to a probe without packages. Other tests call the helpers for
 * settings entries and error texts directly.
 */
#include "pi/pi_models.hpp"

#include "pi/pi_agent_files.hpp"
#include "pi_test_support.hpp"
#include "platform/files.hpp"

namespace tessellar::pi {
namespace {
namespace fs = std::filesystem;
using testing::write_file;

class PiModelsTest : public testing::PiStorageTest {
 protected:
  records::PiBunStatus no_bun{false, std::nullopt,
                              "Bun is not available on the PATH Tessellar uses for runtime subprocesses."};
  // Directories handed to the query, in call order. Comparing the whole vector also proves how
  // often the query ran.
  std::vector<fs::path> queried;
  // The list is captured by value, so the returned query may outlive this call, but it writes to
  // `queried` through `this` and must not outlive the fixture.
  ModelQuery answering(std::vector<records::SessionModel> models) {
    return [this, models](const fs::path& dir) {
      queried.push_back(dir);
      return core::Outcome<std::vector<records::SessionModel>>(models);
    };
  }
};

TEST_F(PiModelsTest, WithoutSourcesTheManagedDirectoryIsQueried) {
  // Missing Bun is harmless here: with no package source to load, the result is neither blocking
  // nor sent to a temporary directory.
  auto probe = resolve_available_models_with_query_and_bun(answering({}), no_bun);
  ASSERT_TRUE(probe) << probe.error().text;
  EXPECT_EQ(probe->diagnostics.message,
            "No package-based Pi sources were detected in Tessellar-managed or legacy Pi settings.");
  EXPECT_FALSE(probe->diagnostics.blocking);
  EXPECT_EQ(queried, std::vector<fs::path>{agent_dir()});
}

TEST_F(PiModelsTest, LegacyPackagesAreReportedButNotUsed) {
  // This file lies under the home directory, not in the managed agent directory, which is what
  // makes its source legacy and inactive.
  write_file(home_ / ".pi/agent/settings.json", R"({"packages":["npm:old"]})");
  auto probe = resolve_available_models_with_query_and_bun(answering({}), no_bun);
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->diagnostics.sources.size(), 1u);
  EXPECT_EQ(probe->diagnostics.sources[0].source_kind, "legacy_settings_packages");
  EXPECT_FALSE(probe->diagnostics.sources[0].active);
  EXPECT_EQ(probe->diagnostics.message,
            "Package-based Pi sources were detected only in legacy Pi settings, so Tessellar is not using them for "
            "current model discovery.");
}

TEST_F(PiModelsTest, PackageEntriesAreTrimmedAndDeduplicated) {
  std::vector<records::PiPackageSourceEntry> sources;
  // Of the five entries two remain: " npm:a " becomes a duplicate once trimmed, the empty string
  // is dropped, and the object is skipped without an error.
  write_file(base_ / "s.json", R"({"packages":["npm:a"," npm:a ","",{"x":1},"git:b"]})");
  write_file(base_ / "o.json", R"({"packages":{}})");
  ASSERT_TRUE(maybe_push_packages_entry(sources, base_ / "s.json", "k", "s", true));
  // A "packages" value that is no list, like a missing file in the next call, counts as success
  // and adds no source, so the size stays 1.
  ASSERT_TRUE(maybe_push_packages_entry(sources, base_ / "o.json", "k", "s", true));
  ASSERT_TRUE(maybe_push_packages_entry(sources, base_ / "none.json", "k", "s", true));
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].entries, (std::vector<std::string>{"npm:a", "git:b"}));
  EXPECT_EQ(format_active_source_sentence(sources),
            " Detected source: " + (base_ / "s.json").string() + " [npm:a, git:b].");
  // Unlike a missing file, one that exists but does not parse is an error, and the text names its
  // path.
  write_file(base_ / "bad.json", "{");
  auto bad = maybe_push_packages_entry(sources, base_ / "bad.json", "k", "s", true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("Unable to parse " + (base_ / "bad.json").string() + ": "));
}

TEST_F(PiModelsTest, MissingBunRunsAPackageFreeProbeThatLeavesNoCredentialCopy) {
  const PiAgentPaths managed = pi_agent_paths_for(agent_dir());
  write_file(managed.auth_path, R"({"fake":{"type":"api_key","key":"secret"}})");
  write_file(managed.models_path, R"({"providers":{}})");
  // The package entry makes Bun necessary and so triggers the fallback; defaultModel is there to
  // show that the other settings survive the removal of "packages".
  write_file(managed.settings_path, R"({"packages":["npm:pkg"],"defaultModel":"m"})");
  std::string seen_settings;
  unsigned auth_mode = 0;
  ModelQuery query = [&](const fs::path& dir) {
    queried.push_back(dir);
    // The copy has to be inspected while the query runs, because the directory is gone once the
    // resolver returns.
    seen_settings = *platform::read_file(dir / "settings.json");
    auth_mode = testing::mode_of(dir / "auth.json");
    return core::Outcome<std::vector<records::SessionModel>>(
        std::vector<records::SessionModel>{{"m", "m", "fake", "", false, std::nullopt}});
  };
  auto probe = resolve_available_models_with_query_and_bun(query, no_bun);
  ASSERT_TRUE(probe) << probe.error().text;
  ASSERT_EQ(queried.size(), 1u);
  EXPECT_NE(queried[0], agent_dir());
  EXPECT_EQ(seen_settings.find("packages"), std::string::npos);
  EXPECT_NE(seen_settings.find("defaultModel"), std::string::npos);
  EXPECT_EQ(auth_mode, 0600u);
  EXPECT_FALSE(fs::exists(queried[0]));
  EXPECT_FALSE(probe->diagnostics.blocking);
  EXPECT_TRUE(probe->diagnostics.package_free_probe_succeeded);
  EXPECT_EQ(probe->diagnostics.package_free_model_count, 1u);
  EXPECT_NE(probe->diagnostics.message.find("still loaded 1 package-free model after"), std::string::npos);
  EXPECT_EQ(probe->models.size(), 1u);

  // A failing probe blocks, and its copy of the credentials is gone as well.
  queried.clear();
  auto failed = resolve_available_models_with_query_and_bun(
      [&](const fs::path& dir) {
        queried.push_back(dir);
        return core::Outcome<std::vector<records::SessionModel>>(core::failure("boom"));
      },
      no_bun);
  // A failed probe still yields a value: the failure is carried in the diagnostics, with "boom"
  // quoted in the message, and not as an error of the call.
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->diagnostics.blocking);
  EXPECT_NE(failed->diagnostics.message.find("Package-free fallback also failed: boom."), std::string::npos);
  EXPECT_FALSE(fs::exists(queried.at(0)));
}

TEST_F(PiModelsTest, BunAndPackageFailuresBecomeTheHarnessText) {
  const std::string harness =
      "Harness could not load package-based model sources because Bun is not available on PATH used for Tessellar "
      "subprocesses. Install Bun or remove those package sources in Settings → Harness.";
  // The phrase is matched without regard to case and within a longer text; an error that is not
  // recognised is only trimmed.
  EXPECT_EQ(summarize_model_discovery_error("Error: FAILED TO RUN BUN pm"), harness);
  EXPECT_EQ(summarize_model_discovery_error("  some error\n"), "some error");
}

}  // namespace
}  // namespace tessellar::pi
