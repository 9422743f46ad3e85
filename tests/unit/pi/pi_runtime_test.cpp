/*
 * Checks how the Pi runtime is found, verified and remembered. make_runtime lays out a small
 * packaged runtime with a matching manifest and points an environment variable at it; a test may
 * spoil one detail before resolve_pi_runtime or resolve_pi_runtime_internal looks at it. Outcomes
 * are kept per root inside the process, and a stamp in the temporary folder remembers verified
 * roots across processes, so each test depends on fresh roots and its own TMPDIR. The later tests
 * cover the executable override and the first copy of credentials into the agent directory.
 */
#include "pi/pi_runtime.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <functional>

#include "pi_test_support.hpp"

namespace tessellar::pi {
namespace {
namespace fs = std::filesystem;
using testing::write_file;

class PiRuntimeTest : public testing::PiStorageTest {
 protected:
  // The checks remember a verified root in the user's temporary folder: this test's own.
  void SetUp() override {
    PiStorageTest::SetUp();
    fs::create_directories(base_ / "tmp");
    env_.set("TMPDIR", (base_ / "tmp").string());
  }
  // A small packaged runtime with a manifest whose inventory covers every file; `edit` changes the manifest or the
  // files before the runtime is resolved.
  fs::path make_runtime(const std::function<void(nlohmann::json&, const fs::path&)>& edit = {}) {
    // A new directory for each call is essential: outcomes are kept per root, so a reused path
    // would answer with the result of an earlier runtime.
    const fs::path root = base_ / ("runtime-" + std::to_string(counter_++));
    write_file(root / "bin/pi", "#!/bin/sh\nexit 0\n", true);
    write_file(root / "bun/bun", "#!/bin/sh\nexit 0\n", true);
    write_file(root / "package/package.json", R"({"name":"pi","version":"0.73.1"})");
    write_file(root / "package/theme/dark.json", "{}");
    write_file(root / "package/export-html/template.html", "<html></html>");
    nlohmann::json files = nlohmann::json::array();
    // Digests are taken here, from the intact files. A file that `edit` rewrites later no longer
    // matches its entry, which is how the checksum cases arise.
    for (const char* path : {"bin/pi", "bun/bun", "package/package.json", "package/theme/dark.json",
                             "package/export-html/template.html"}) {
      // The flag follows from the first letter: bin/pi and bun/bun are marked executable, and the
      // three paths under package/ are not.
      files.push_back({{"path", path},
                       {"sha256", *sha256_for_file(root / path)},
                       {"executable", std::string(path).starts_with("b")}});
    }
    // Platform and architecture come from the host, so the manifest is accepted on whichever
    // machine runs the tests.
    nlohmann::json manifest = {{"schemaVersion", 1},
                               {"source", "ci"},
                               {"platform", std::string(host_platform())},
                               {"arch", std::string(host_arch())},
                               {"packageName", "@mariozechner/pi-coding-agent"},
                               {"packageVersion", "0.73.1"},
                               {"tessellarPackVersion", 3},
                               {"executableRelativePath", "bin/pi"},
                               {"packageDirRelativePath", "package"},
                               {"bundledBunRelativePath", "bun/bun"},
                               {"files", files},
                               {"notes", "nightly"}};
    // Runs after hashing and before the manifest is written: changes to the JSON reach the disk,
    // while changes to files leave the recorded digests as they were.
    if (edit) edit(manifest, root);
    write_file(root / "manifest.json", manifest.dump(2));
    env_.set("TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", root.string());
    return root;
  }
  int counter_ = 0;
};

TEST_F(PiRuntimeTest, VerifiedPackagedRuntimeResolvesWithItsDirectories) {
  const fs::path root = make_runtime();
  auto runtime = resolve_pi_runtime();
  ASSERT_TRUE(runtime) << runtime.error().text;
  EXPECT_EQ(runtime->source, "bundled");
  EXPECT_EQ(runtime->executable_path, root / "bin/pi");
  EXPECT_EQ(runtime->package_dir, root / "package");
  EXPECT_EQ(runtime->bun_path, root / "bun/bun");
  EXPECT_EQ(runtime->version, "0.73.1");
  // Put together from tessellarPackVersion 3, source "ci" and the notes; without notes the part in
  // brackets is left out.
  EXPECT_EQ(runtime->built_at, "pack:3 source:ci (nightly)");
  EXPECT_EQ(runtime->agent_dir, agent_dir());
  // Resolving also creates this directory under the storage root; the test itself never makes it.
  EXPECT_TRUE(fs::is_directory(root_ / "runtime/pi/npm"));
  // The health report goes through the same resolution and has to agree with it on the path.
  const auto health = current_pi_runtime_health();
  EXPECT_EQ(health.status, "healthy");
  EXPECT_EQ(health.resolved_path, (root / "bin/pi").string());
  EXPECT_EQ(health.error_kind, std::nullopt);
}

// One way to spoil a runtime and the refusal it must lead to. `message_part` is only a fragment
// because the full texts contain paths that differ from run to run.
struct ManifestFault {
  const char* name;
  std::function<void(nlohmann::json&, const fs::path&)> edit;
  const char* kind;
  const char* message_part;
  // Whether the refusal names a version: false when the manifest does not parse or has an
  // unsupported schema, true for the faults found after that.
  bool version_reported;
};

TEST_F(PiRuntimeTest, ManifestFaultsAreRefusedWithTheirKindAndText) {
  // The order of the checks shows in the expected texts. bun/bun and dark.json are also in the
  // inventory, yet their absence is reported by the specific message and not as "references a
  // missing file", so those checks come before the walk through the inventory. An absent inventory
  // is refused just like an empty one.
  const std::vector<ManifestFault> faults = {
      {"schema 2", [](nlohmann::json& m, const fs::path&) { m["schemaVersion"] = 2; },
       "bundled_runtime_manifest_invalid", "Bundled Pi runtime manifest schema 2 is unsupported (expected 1).", false},
      {"missing packageName", [](nlohmann::json& m, const fs::path&) { m.erase("packageName"); },
       "bundled_runtime_manifest_invalid", "Unable to parse bundled Pi runtime manifest", false},
      {"platform case", [](nlohmann::json& m, const fs::path&) { m["platform"] = "LINUX"; },
       "bundled_runtime_incompatible", "Bundled Pi runtime targets LINUX/", true},
      {"empty inventory", [](nlohmann::json& m, const fs::path&) { m["files"] = nlohmann::json::array(); },
       "bundled_runtime_manifest_invalid", "does not include a verifiable file inventory.", true},
      {"no inventory", [](nlohmann::json& m, const fs::path&) { m.erase("files"); }, "bundled_runtime_manifest_invalid",
       "does not include a verifiable file inventory.", true},
      {"changed byte", [](nlohmann::json&, const fs::path& r) { write_file(r / "package/theme/dark.json", "{ }"); },
       "bundled_runtime_checksum_mismatch", "Bundled Pi runtime file failed checksum verification: ", true},
      {"changed executable",
       [](nlohmann::json&, const fs::path& r) { write_file(r / "bin/pi", "#!/bin/sh\necho evil\n", true); },
       "bundled_runtime_checksum_mismatch", "bin/pi (expected ", true},
      {"digest of other length",
       [](nlohmann::json& m, const fs::path&) {
         // Entry 2 is package/package.json. Its 64 hex digits grow to 66 with the true digest as a
         // prefix, so a comparison that stops at the shorter length would wrongly accept it.
         m["files"][2]["sha256"] = m["files"][2]["sha256"].get<std::string>() + "00";
       },
       "bundled_runtime_checksum_mismatch", "package.json (expected", true},
      {"executable not runnable",
       [](nlohmann::json&, const fs::path& r) {
         // fs::permissions replaces the whole mode by default, so this drops the execute bits
         // while the content, and with it the digest, stays the same.
         fs::permissions(r / "bin/pi", fs::perms::owner_read | fs::perms::owner_write);
       },
       "bundled_runtime_unexecutable", "Bundled Pi runtime executable is not runnable: ", true},
      {"bun missing", [](nlohmann::json&, const fs::path& r) { fs::remove(r / "bun/bun"); },
       "bundled_runtime_file_missing", "Bundled Bun executable is missing: ", true},
      {"theme missing", [](nlohmann::json&, const fs::path& r) { fs::remove(r / "package/theme/dark.json"); },
       "bundled_runtime_file_missing",
       "Bundled Pi runtime package directory is missing the required interactive dark theme asset: ", true},
      {"inventory file not runnable",
       [](nlohmann::json& m, const fs::path&) {
         // The file and its digest stay correct; only the manifest now demands an execute bit that
         // package.json does not have.
         for (auto& file : m["files"]) {
           if (file["path"] == "package/package.json") file["executable"] = true;
         }
       },
       "bundled_runtime_unexecutable",
       "Bundled Pi runtime manifest requires an executable file, but it is not runnable: ", true},
      {"inventory file missing",
       [](nlohmann::json& m, const fs::path&) {
         // The entry has no "executable" member, which reads as false. The file is reported as
         // missing and not as a checksum mismatch, although "00" could not match either.
         m["files"].push_back({{"path", "gone.js"}, {"sha256", "00"}});
       },
       "bundled_runtime_file_missing", "Bundled Pi runtime manifest references a missing file: ", true},
      {"notice missing", [](nlohmann::json& m, const fs::path&) { m["noticeRelativePath"] = "NOTICE"; },
       "bundled_runtime_file_missing", "Bundled Pi runtime manifest references a missing artifact: ", true},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    const fs::path root = make_runtime(fault.edit);
    auto resolved = resolve_pi_runtime_internal();
    ASSERT_FALSE(resolved);
    const auto& health = resolved.error();
    EXPECT_EQ(health.status, "runtime_error");
    EXPECT_EQ(health.source, "bundled");
    EXPECT_EQ(health.error_kind, fault.kind);
    EXPECT_NE(health.error_message->find(fault.message_part), std::string::npos) << *health.error_message;
    EXPECT_EQ(health.version.has_value(), fault.version_reported);
    EXPECT_EQ(health.manifest_path, (root / "manifest.json").string());
    // The public call must give the same text as the internal one. By then the failure for this
    // root is already kept, so this also reads the remembered outcome.
    EXPECT_EQ(resolve_pi_runtime().error().text, *health.error_message);
  }
}

TEST_F(PiRuntimeTest, UpperCaseDigestsAndMissingOptionalMembersAreAccepted) {
  make_runtime([](nlohmann::json& m, const fs::path&) {
    for (auto& file : m["files"]) {
      std::string digest = file["sha256"];
      // The cast to unsigned char is needed because std::toupper has undefined behaviour for
      // negative values, which a plain char can hold.
      for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      file["sha256"] = digest;
    }
    m.erase("notes");
    // packageVersion is still "0.73.1", so the version expected below shows that runtimeVersion
    // wins when both are given.
    m["runtimeVersion"] = "0.73.1-tessellar";
  });
  auto runtime = resolve_pi_runtime();
  ASSERT_TRUE(runtime) << runtime.error().text;
  EXPECT_EQ(runtime->built_at, "pack:3 source:ci");
  EXPECT_EQ(runtime->version, "0.73.1-tessellar");
}

TEST_F(PiRuntimeTest, AnOutcomeIsKeptPerRootUntilRestart) {
  const fs::path root = make_runtime([](nlohmann::json&, const fs::path& r) { fs::remove(r / "bun/bun"); });
  auto first = resolve_pi_runtime_internal();
  ASSERT_FALSE(first);
  write_file(root / "bun/bun", "#!/bin/sh\nexit 0\n", true);  // repaired, but the failure stays
  auto second = resolve_pi_runtime_internal();
  ASSERT_FALSE(second);
  // The whole health record is compared, not just its kind, so the second answer must equal the
  // first in each field that equality covers.
  EXPECT_EQ(second.error(), first.error());
}

TEST_F(PiRuntimeTest, ACachedRootAnswersWithTheCurrentAgentDirectory) {
  make_runtime();
  ASSERT_TRUE(resolve_pi_runtime());
  // The root is unchanged and its outcome already kept. Only the storage root moves, so the agent
  // directory has to be worked out on each call and not stored with the outcome.
  env_.set("TESSELLAR_STORAGE_ROOT", (base_ / "other-root").string());
  auto again = resolve_pi_runtime();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->agent_dir, base_ / "other-root/runtime/pi/agent");
}

TEST_F(PiRuntimeTest, WithoutRootOrHandleThePackagedRuntimeIsMissing) {
  // An empty value counts as no root at all and is not taken as a relative path.
  env_.set("TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", "");
  auto resolved = resolve_pi_runtime_internal();
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().error_kind, "bundled_runtime_missing");
  EXPECT_EQ(resolved.error().error_message,
            "Packaged Tessellar could not resolve the bundled Pi runtime resource directory.");
  // The agent directory is reported even though no runtime was found, so it does not depend on the
  // packaged root.
  EXPECT_EQ(resolved.error().agent_dir, agent_dir().string());
}

TEST_F(PiRuntimeTest, OverrideIsFoundByPathOrOnPathAndNamesItsValueWhenMissing) {
  write_file(base_ / "b/pi", "#!/bin/sh\n", true);
  // This file lies on PATH under the name used further down. If "./pi-missing" were looked up on
  // PATH it would be found, and the last case would fail.
  write_file(base_ / "b/pi-missing", "", true);
  fs::create_directories(base_ / "a");
  // Folder a is empty and comes first, so the search has to go on to b after finding nothing.
  env_.set("PATH", (base_ / "a").string() + ":" + (base_ / "b").string());

  env_.set("TESSELLAR_PI_EXECUTABLE", "pi");
  auto on_path = resolve_pi_runtime();
  ASSERT_TRUE(on_path) << on_path.error().text;
  EXPECT_EQ(on_path->source, "override");
  EXPECT_EQ(on_path->executable_path, base_ / "b/pi");
  // An override is a bare executable, so unlike the packaged runtime it has no package directory.
  EXPECT_FALSE(on_path->package_dir);

  env_.set("TESSELLAR_PI_EXECUTABLE", base_.string());  // a directory only has to exist
  EXPECT_TRUE(resolve_pi_runtime());

  env_.set("TESSELLAR_PI_EXECUTABLE", "./pi-missing");  // two components: relative to the working directory, never PATH
  auto relative = resolve_pi_runtime_internal();
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().error_kind, "override_not_found");
  EXPECT_EQ(relative.error().error_message,
            "The TESSELLAR_PI_EXECUTABLE override points to a missing Pi executable: ./pi-missing");
  EXPECT_EQ(relative.error().source, "override");
}

TEST_F(PiRuntimeTest, FirstUseCopiesLegacyCredentialsOwnerOnly) {
  write_file(home_ / ".pi/agent/auth.json", R"({"openai":{"type":"api_key","key":"k"}})");
  write_file(home_ / ".pi/agent/models.json", R"({"providers":{}})");
  // The source is opened to everyone, mode 0777, so a copy that kept the permissions of its source
  // would fail the 0600 check below.
  fs::permissions(home_ / ".pi/agent/auth.json", fs::perms::all);
  // An executable that exists on the host avoids the need for a packaged runtime; the copying
  // happens during resolution either way.
  env_.set("TESSELLAR_PI_EXECUTABLE", "/bin/sh");
  ASSERT_TRUE(resolve_pi_runtime());
  EXPECT_EQ(testing::mode_of(agent_dir() / "auth.json"), 0600u);
  EXPECT_EQ(testing::mode_of(agent_dir()), 0700u);
  EXPECT_TRUE(fs::exists(agent_dir() / "models.json"));

  // Once the directory holds anything, nothing more is copied.
  fs::remove(agent_dir() / "models.json");
  ASSERT_TRUE(resolve_pi_runtime());
  EXPECT_FALSE(fs::exists(agent_dir() / "models.json"));
}

TEST_F(PiRuntimeTest, AgentDirectoryWithSettingsOnlyGetsNoCopy) {
  write_file(home_ / ".pi/agent/auth.json", "{}");
  // One unrelated file is enough to count as a directory in use, so the legacy auth.json is left
  // where it is.
  write_file(agent_dir() / "settings.json", "{}");
  env_.set("TESSELLAR_PI_EXECUTABLE", "/bin/sh");
  ASSERT_TRUE(resolve_pi_runtime());
  EXPECT_FALSE(fs::exists(agent_dir() / "auth.json"));
}

// A root that passed its full check is trusted by every later process and storage root of the user while its
// manifest and files look the same on disk; a file rewritten in place is hashed again, even with its old time.
TEST_F(PiRuntimeTest, AVerifiedRootIsRememberedForTheUserUntilAFileChanges) {
  const fs::path root = make_runtime();
  fs::create_directories(agent_dir());
  // Validation is called directly, because the outcomes that resolution keeps per root would hide
  // the later change to the file.
  ASSERT_TRUE(validate_bundled_root(root, agent_dir()));
  // The folder name ends in the effective user id, for example tessellar-1000, which gives each
  // user of a shared temporary directory a separate one.
  const fs::path stamps = base_ / "tmp" / ("tessellar-" + std::to_string(::geteuid()));
  EXPECT_EQ(testing::mode_of(stamps), 0700u);
  // One verified root leaves exactly one entry. More would mean that extra files stay behind in
  // the folder.
  ASSERT_EQ(std::distance(fs::directory_iterator(stamps), fs::directory_iterator()), 1);
  // Passes with another agent directory, so the remembered result belongs to the root and not to
  // the storage that was in use when it was checked.
  EXPECT_TRUE(validate_bundled_root(root, root_ / "other/runtime/pi/agent"));

  const fs::path theme = root / "package/theme/dark.json";
  const auto written = fs::last_write_time(theme);
  // "{}" and "[]" are both two bytes long, and the next line restores the modification time. Size
  // and time therefore look unchanged, and the rewrite has to be noticed by something else.
  write_file(theme, "[]");
  fs::last_write_time(theme, written);
  const auto rewritten = validate_bundled_root(root, agent_dir());
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error().error_kind, "bundled_runtime_checksum_mismatch");

  // A failed check leaves no stamp for the next one to trust.
  EXPECT_FALSE(validate_bundled_root(root, agent_dir()));
}

}  // namespace
}  // namespace tessellar::pi
