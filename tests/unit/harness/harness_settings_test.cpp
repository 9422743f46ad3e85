/*
 * Checks the settings store against a real settings.json in a temporary folder, and beside it the
 * plain rules for model keys and extension entries. The fixture hands its folder to the code in
 * two ways: as the root argument, and as TESSELLAR_STORAGE_ROOT for calls that take no root, so
 * both must lead to the same file. A typical test writes or changes that file, then compares its
 * raw bytes, the returned records and the exact error text. The extension tests need no settings
 * file; one builds its own folder and HOME to see which paths count as existing.
 */
#include "harness_settings/harness_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/scoped_env.hpp"
#include "harness_settings/extra_extensions.hpp"

namespace tessellar::harness {
namespace {
namespace fs = std::filesystem;

// Gives a test a storage root that does not exist yet. The first write, by the code or by write(),
// has to create the folder, which lets a test tell "no file" from "default file".
class HarnessSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's folder.
    root_ = fs::temp_directory_path() / ("harness-settings-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that died before TearDown may have left under the same name.
    fs::remove_all(root_);
    // update_pi_setup_metadata takes no root; without this variable it would not work on the
    // folder that file() and read() look at.
    env_.set("TESSELLAR_STORAGE_ROOT", root_.string());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path file() const { return root_ / "settings.json"; }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk when
  // the call returns. Binary mode keeps the bytes as given, which the column numbers and the
  // invalid UTF-8 case rely on.
  void write(const std::string& text) {
    fs::create_directories(root_);
    std::ofstream(file(), std::ios::binary) << text;
  }
  // A file that is not there reads as an empty string.
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path root_;
  testing::ScopedEnv env_;
};

TEST_F(HarnessSettingsTest, FirstChangeWritesEveryKeyInTheExactForm) {
  auto defaults = load_harness_settings(root_);
  ASSERT_TRUE(defaults) << defaults.error().text;
  // With neither folder nor file, loading succeeds and gives the default record; a missing file is
  // no error.
  EXPECT_EQ(*defaults, records::StoredHarnessSettings{});
  EXPECT_EQ(*get_pi_setup_metadata_in(root_), records::StoredPiSetupMetadata{});

  // The first argument is the import time, the second the dismissal time. Leaving the first out
  // shows up as a null importedAt in the text below.
  auto metadata = update_pi_setup_metadata(std::nullopt, "2026-01-02T03:04:05+00:00");
  ASSERT_TRUE(metadata) << metadata.error().text;
  ASSERT_TRUE(metadata->updated_at);
  // The whole file is compared, so key order, two-space indent, written-out nulls and the missing
  // final newline are all part of the form. The setup's updatedAt comes from the clock, so it is
  // spliced in from the returned record; the outer updatedAt stays null because this change
  // touches only the setup part.
  EXPECT_EQ(read(), R"({
  "harness": {
    "pi": {
      "enableBundledSubagents": null,
      "enableBundledProcesses": null,
      "confineAgents": null,
      "laneReadableFolders": [],
      "extraExtensions": [],
      "defaultCompactionWindow": null,
      "updatedAt": null,
      "migration": {
        "legacyAgentDir": null,
        "authImportedAt": null,
        "modelsImportedAt": null,
        "dismissedAt": null,
        "lastDetectedAt": null
      },
      "setup": {
        "importedAt": null,
        "dismissedLegacyImportAt": "2026-01-02T03:04:05+00:00",
        "updatedAt": ")" +
                        *metadata->updated_at + R"("
      }
    },
    "models": {
      "policies": []
    }
  }
})");
  // Equality after masking means exactly 0600: a bit for group or others would fail the test as
  // surely as a missing owner bit.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Both absent clears both and still stamps the change.
  auto cleared = update_pi_setup_metadata(std::nullopt, std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->dismissed_legacy_import_at, std::nullopt);
  EXPECT_TRUE(cleared->updated_at);
}

// A change has to read the file before it writes. If that read fails, the change must fail with
// the same text as a plain load, or a damaged file would be replaced by defaults and its content
// lost.
TEST_F(HarnessSettingsTest, UnreadableFilesAreReportedAndNeverOverwritten) {
  const std::string path = file().string();
  // Columns count from 1 and name the last byte taken in. In the duplicate case the second
  // "harness" key fills columns 15 to 23, hence 23; in {"harness":{"pi":null}} the null fills 18
  // to 21, hence 21. A missing field is noticed at the closing brace of its object, which is
  // column 122 for the policy without rules.
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {"", "Unable to parse harness settings " + path + ": EOF while parsing a value at line 1 column 0"},
      {R"({"harness":{},"harness":{}})",
       "Unable to parse harness settings " + path + ": duplicate field `harness` at line 1 column 23"},
      {R"({"harness":{"pi":{"extraExtensions":null}}})",
       "Unable to parse harness settings " + path + ": invalid type: null, expected a sequence at line 1 column 40"},
      {R"({"harness":{"pi":null}})",
       "Unable to parse harness settings " + path +
           ": invalid type: null, expected struct StoredPiRuntimeSettings at line 1 column 21"},
      {R"({"harness":{"models":{"policies":[{"modelRef":{"provider":"a","modelId":"m"},)"
       R"("usageSource":{"adapter":"x","scopeKey":"y"}}]}}})",
       "Unable to parse harness settings " + path + ": missing field `rules` at line 1 column 122"},
      {"{} x", "Unable to parse harness settings " + path + ": trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(load_harness_settings(root_).error().text, c.error) << c.text;
    EXPECT_EQ(update_pi_setup_metadata(std::nullopt, std::nullopt).error().text, c.error) << c.text;
    // Saving a whole record does not skip the read either, although it brings every known value
    // with it.
    EXPECT_EQ(save_harness_settings(root_, {}).error().text, c.error) << c.text;
    // Looked at after one load and two attempted writes, so it covers all three calls.
    EXPECT_EQ(read(), c.text);
  }
  // The byte FF cannot occur in UTF-8. This fails before parsing starts, so the text says "read"
  // where the cases above say "parse", and it has no line or column.
  write("{\"harness\":\"\xff\"}");
  EXPECT_EQ(load_harness_settings(root_).error().text,
            "Unable to read harness settings " + path + ": stream did not contain valid UTF-8");
}

TEST_F(HarnessSettingsTest, KeysThisVersionDoesNotKnowAreKept) {
  // Unknown keys sit at four depths: the top level, harness, pi and setup. Keeping them at one
  // level does not prove the others.
  write(R"({"theme":{"dark":true},"harness":{"later":1,"pi":{"future":"x","setup":{"note":"n"}},"models":{}}})");
  auto loaded = load_harness_settings(root_);
  ASSERT_TRUE(loaded) << loaded.error().text;
  // The record has no place for the unknown keys, so it equals the defaults; they can survive only
  // if the update merges into the file's own JSON.
  EXPECT_EQ(*loaded, records::StoredHarnessSettings{});
  ASSERT_TRUE(update_pi_setup_metadata("2026-01-01T00:00:00+00:00", std::nullopt));
  const auto text = read();
  // The searched forms have a blank after the colon, which the input lacks. A hit therefore shows
  // that the key went through the rewrite, not that the file was left alone.
  for (const char* kept : {R"("theme": {)", R"("dark": true)", R"("later": 1)", R"("future": "x")", R"("note": "n")"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  }
  EXPECT_EQ(get_pi_setup_metadata_in(root_)->imported_at, "2026-01-01T00:00:00+00:00");
}

// Saving a policy is read, change, write. If two threads read the same state, the later write
// would drop the earlier one's policy, so the whole sequence has to be exclusive.
TEST_F(HarnessSettingsTest, ConcurrentChangesAllSurvive) {
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The index is copied because the loop variable moves on while the thread runs. An ASSERT in
    // here leaves only the lambda, but it still marks the test as failed.
    writers.emplace_back([&, i] {
      auto saved = save_harness_model_limit_policy_in(root_, {"acme", "m" + std::to_string(i), std::nullopt}, 50, {});
      ASSERT_TRUE(saved) << saved.error().text;
    });
  }
  // A different update function joins in, so the exclusion has to hold between functions and not
  // just within the policy save.
  writers.emplace_back(
      [&] { ASSERT_TRUE(update_pi_migration_state_in(root_, [](auto& m) { m.legacy_agent_dir = "/legacy"; })); });
  for (auto& writer : writers) writer.join();
  auto loaded = load_harness_settings(root_);
  ASSERT_TRUE(loaded);
  // The model ids m0 to m7 are distinct, so one lost update would give 7 instead of 8.
  EXPECT_EQ(loaded->harness.models.policies.size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(loaded->harness.pi.migration.legacy_agent_dir, "/legacy");
}

TEST_F(HarnessSettingsTest, PolicySaveChecksSortsAndRemoves) {
  // The numbers are the 5-hour limit, then the weekly one. Here 0 and 101 are both out of range,
  // and the 5-hour limit is reported because it is checked first; below, 100 passes and -1 is
  // refused.
  EXPECT_EQ(save_harness_model_limit_policy_in(root_, {"a", "m", {}}, 0, 101).error().text,
            "5-hour limit must be a percentage between 1 and 100.");
  EXPECT_EQ(save_harness_model_limit_policy_in(root_, {"a", "m", {}}, 100, -1).error().text,
            "weekly limit must be a percentage between 1 and 100.");
  // A refused limit must not even create the file.
  EXPECT_FALSE(fs::exists(file()));

  // Both ends of the range, 1 and 100, are accepted, and either limit may be left out. The saves
  // run in the order b, a/x, a/"" and a/absent, so the order found below comes from sorting.
  ASSERT_TRUE(save_harness_model_limit_policy_in(root_, {"p", "b", {}}, 1, {}));
  ASSERT_TRUE(save_harness_model_limit_policy_in(root_, {"p", "a", "x"}, {}, 100));
  ASSERT_TRUE(save_harness_model_limit_policy_in(root_, {"p", "a", ""}, 30, {}));
  auto policies = save_harness_model_limit_policy_in(root_, {"p", "a", {}}, 80, 95);
  ASSERT_TRUE(policies);
  ASSERT_EQ(policies->size(), 4u);
  // An absent and an empty api sort alike and keep their order; they are still two policies.
  EXPECT_EQ((*policies)[0].model_ref, (records::HarnessModelRef{"p", "a", ""}));
  EXPECT_EQ((*policies)[1].model_ref, (records::HarnessModelRef{"p", "a", {}}));
  EXPECT_EQ((*policies)[2].model_ref, (records::HarnessModelRef{"p", "a", "x"}));
  EXPECT_EQ((*policies)[3].model_ref, (records::HarnessModelRef{"p", "b", {}}));
  // Two limits make two rules, the 5-hour one first.
  EXPECT_EQ((*policies)[1].rules,
            (std::vector<records::HarnessModelLimitRule>{{"rolling_5h_percent", "percent", 80, "pause"},
                                                         {"weekly_percent", "percent", 95, "pause"}}));
  // A limit left out makes no rule at all, not a rule with an empty value.
  EXPECT_EQ((*policies)[2].rules,
            (std::vector<records::HarnessModelLimitRule>{{"weekly_percent", "percent", 100, "pause"}}));

  // Leaving out both limits is how a policy is deleted. Just the entry with the absent api goes:
  // four become three.
  auto removed = save_harness_model_limit_policy_in(root_, {"p", "a", {}}, {}, {});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->size(), 3u);
  EXPECT_EQ(load_harness_settings(root_)->harness.models.policies, *removed);
}

TEST(HarnessModelKeys, SourcesKeysAndUnsupportedStates) {
  // The provider is compared without its outer blanks and without regard to case, so " ZaI " still
  // finds its quota source. Its scope key names no model, so the models share one quota.
  EXPECT_EQ(usage_source_for_model({" ZaI ", "glm", {}}),
            (records::HarnessUsageSource{"zai_quota", "shared_supported_models"}));
  EXPECT_EQ(usage_source_for_model({"acme", "m1", {}}), (records::HarnessUsageSource{"unsupported", "acme:m1"}));
  EXPECT_EQ(model_key({"acme", "m1", {}}), "acme::m1::");
  EXPECT_EQ(model_key({"acme", "m1", "x"}), "acme::m1::x");
  // An absent api already gives "acme::m1::", so an empty one has to be spelt differently, or two
  // separate policies would share a key.
  EXPECT_NE(model_key({"acme", "m1", ""}), model_key({"acme", "m1", {}}));
  const auto state = unsupported_model_limit_state({"acme", "m1", {}});
  EXPECT_FALSE(state.capped);
  EXPECT_EQ(state.last_error, "Usage polling is not supported for provider acme yet.");
  EXPECT_EQ(state.usage_source.adapter, "unsupported");
}

TEST(ExtraExtensions, NormalizeAndTheLocalPathRule) {
  // Blanks are trimmed before duplicates are dropped, the first of equals keeps its place, and
  // case counts: "./A.ts" stays beside "./a.ts".
  EXPECT_EQ(normalize_extensions({" ./a.ts ", "./a.ts", "", "  ", "~/b", "./A.ts"}),
            (std::vector<std::string>{"./a.ts", "~/b", "./A.ts"}));

  // A slash or backslash is what makes a bare name a path: "foo" is refused, "extensions/x.ts" and
  // "a\b" are not. It is not enough after a scheme or an @scope, and a drive letter needs a
  // separator right after the colon, so "c:/ext/x.ts" passes and "c:x" does not.
  const struct {
    const char* entry;
    bool supported;
  } table[] = {
      {"npm:foo", false},
      {"git:github.com/x", false},
      {"https://h/x.ts", false},
      {"c:x", false},
      {"foo", false},
      {"@scope/pkg", false},
      {"", false},
      {"/abs/x.ts", true},
      {"./x.ts", true},
      {"../x.ts", true},
      {"~/x.ts", true},
      {".\\x.ts", true},
      {"C:\\ext\\x.ts", true},
      {"c:/ext/x.ts", true},
      {"extensions/x.ts", true},
      {"a\\b", true},
  };
  for (const auto& row : table) {
    EXPECT_EQ(unsupported_extension_entries({row.entry}).empty(), row.supported) << row.entry;
  }

  // The refusal names the unsupported entries in the order given and leaves out "./ok.ts".
  auto refused = validate_packaged_mode_extensions({"npm:foo", "https://x.test/e.ts", "foo", "./ok.ts"});
  EXPECT_EQ(refused.error().text,
            "Packaged Tessellar only supports explicit local filesystem paths for extra PI runtime extensions. "
            "Unsupported entries: npm:foo, https://x.test/e.ts, foo. Use absolute paths, ./relative paths, "
            "../relative paths, or ~/ paths instead of npm:/git:/URL/package shorthand.");
}

TEST(ExtraExtensions, OnlyExistingPathsPass) {
  const fs::path dir = fs::temp_directory_path() / ("harness-ext-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  std::ofstream(dir / "there.ts") << "x";
  std::ofstream(dir / "home" / "mine.ts") << "x";
  // "~/" is resolved through HOME, so the test points it at a folder whose content it knows.
  testing::ScopedEnv env;
  env.set("HOME", (dir / "home").string());

  // "./later.ts" exists nowhere, yet it passes: this check has no working directory to resolve it
  // against.
  EXPECT_TRUE(validate_packaged_mode_extensions({(dir / "there.ts").string(), "~/mine.ts", "./later.ts"}));
  // Missing paths are named as they were entered, so "~/nope.ts" is not expanded in the message.
  EXPECT_EQ(validate_packaged_mode_extensions({(dir / "gone.ts").string(), "~/nope.ts"}).error().text,
            "Extra PI runtime extensions must name existing local files or directories. Not found: " +
                (dir / "gone.ts").string() + ", ~/nope.ts.");
  // A start knows its working directory, so relative entries are checked there.
  EXPECT_EQ(resolve_spawn_extra_extensions({" ./there.ts ", "./there.ts"}, dir).value(),
            std::vector<std::string>{"./there.ts"});
  EXPECT_FALSE(resolve_spawn_extra_extensions({"./later.ts"}, dir));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessellar::harness
