#include "pi/pi_setup.hpp"
#include "json/tree_text.hpp"

#include <nlohmann/json.hpp>

#include "pi/pi_agent_files.hpp"
#include "pi_test_support.hpp"
#include "platform/files.hpp"

namespace tessellar::pi {
namespace {
namespace fs = std::filesystem;
using testing::write_file;

class PiSetupTest : public testing::PiStorageTest {
 protected:
  static DiscoveryStep no_models() {
    return [] { return core::Outcome<PiAvailableModelsProbe>(PiAvailableModelsProbe{}); };
  }
  static DiscoveryStep failing(std::string error) {
    return [error] { return core::Outcome<PiAvailableModelsProbe>(core::failure(error)); };
  }
  static DiscoveryStep with_models(std::vector<records::SessionModel> models) {
    return [models] {
      PiAvailableModelsProbe probe;
      probe.models = models;
      return core::Outcome<PiAvailableModelsProbe>(probe);
    };
  }
  PiAgentPaths paths() const { return pi_agent_paths_for(agent_dir()); }
};

TEST_F(PiSetupTest, LegacySetupIsOfferedUntilDismissed) {
  write_file(home_ / ".pi/agent/auth.json", "{}");
  auto state = get_pi_setup_state_with(no_models());
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->status, "legacy_import_available");
  EXPECT_TRUE(state->import_state.can_import_legacy);
  EXPECT_EQ(state->legacy_agent_dir, (home_ / ".pi/agent").string());
  EXPECT_EQ(require_pi_setup_ready_with(no_models()).error().text,
            "Import your existing ~/.pi/agent setup or connect a provider in Settings → Harness before running "
            "Pi-backed work.");

  write_file(root_ / "settings.json",
             R"({"harness":{"pi":{"setup":{"dismissedLegacyImportAt":"2026-12-15T09:00:00+00:00"}}}})");
  state = get_pi_setup_state_with(no_models());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "needs_setup");
  EXPECT_EQ(state->import_state.dismissed_at, "2026-12-15T09:00:00+00:00");
  EXPECT_EQ(require_pi_setup_ready_with(no_models()).error().text,
            "No Pi models are configured yet. Connect a provider or import an existing Pi setup in Settings → Harness "
            "before running Pi-backed work.");
}

TEST_F(PiSetupTest, AnyManagedFileSuppressesTheImportOffer) {
  write_file(home_ / ".pi/agent/auth.json", "{}");
  write_file(paths().settings_path, "{}");
  auto state = get_pi_setup_state_with(no_models());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "needs_setup");
  ASSERT_EQ(state->warnings.size(), 1u);
  EXPECT_EQ(state->warnings[0].code, "no_available_models");
}

TEST_F(PiSetupTest, AuthThatIsNoObjectMakesTheSetupInvalid) {
  write_file(paths().auth_path, "[]");
  auto state = get_pi_setup_state_with(no_models());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "invalid");
  ASSERT_EQ(state->issues.size(), 1u);
  EXPECT_EQ(state->issues[0].code, "auth_json_invalid");
  EXPECT_EQ(state->issues[0].message, paths().auth_path.string() + " must contain a top-level JSON object");
  EXPECT_EQ(require_pi_setup_ready_with(no_models()).error().text,
            "Pi auth is invalid. Fix " + paths().auth_path.string() +
                " in Settings → Harness before running Pi-backed work.");
}

TEST_F(PiSetupTest, ProvidersAreTheCatalogueAndEveryNamedProviderInByteOrder) {
  write_file(paths().auth_path,
             R"({"zai":{"type":"api_key","key":"k"},"github-copilot":{"type":"oauth","refresh":"r"}})");
  write_file(paths().models_path, R"({"providers":{"my-local_llm":{}}})");
  auto state = get_pi_setup_state_with(with_models({{"fake-1", "Fake", "fake", "openai-completions", false, 1000}}));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "ready");
  std::vector<std::string> ids;
  for (const auto& provider : state->available_providers) ids.push_back(provider.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"anthropic", "fake", "github-copilot", "google", "google-antigravity",
                                           "google-gemini-cli", "my-local_llm", "openai", "openai-codex", "zai"}));
  const auto& copilot = state->available_providers[2];
  EXPECT_TRUE(copilot.connected && copilot.using_oauth);
  EXPECT_FALSE(copilot.uses_callback_server);
  ASSERT_TRUE(copilot.oauth_methods);
  EXPECT_EQ(copilot.oauth_methods->at(0).id, "device_code");
  EXPECT_EQ(state->available_providers[1].model_count, 1u);
  EXPECT_EQ(state->available_providers[6].name, "My Local Llm");
  const auto& zai = state->available_providers[9];
  EXPECT_EQ(zai.name, "Zai");
  EXPECT_EQ(zai.auth_modes, std::vector<std::string>{"api_key"});
  EXPECT_TRUE(zai.connected);
  EXPECT_FALSE(zai.oauth_methods);
  EXPECT_TRUE(require_pi_setup_ready_with(with_models({{"m", "m", "fake", "", false, std::nullopt}})));
}

TEST_F(PiSetupTest, DiscoveryFailuresAreClassifiedByTheFileTheyName) {
  write_file(paths().settings_path, "");
  const std::string settings_error = "Unable to parse " + paths().settings_path.string() + ": unexpected end";
  auto state = get_pi_setup_state_with(failing(settings_error));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "invalid");
  ASSERT_EQ(state->issues.size(), 1u);
  EXPECT_EQ(state->issues[0].code, "settings_json_invalid");
  EXPECT_EQ(state->issues[0].source_path, paths().settings_path.string());
  EXPECT_EQ(state->package_diagnostics, records::PiPackageDiagnostics{});

  state = get_pi_setup_state_with(failing("Pi crashed"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->issues[0].code, "model_discovery_failed");
  EXPECT_EQ(require_pi_setup_ready_with(failing("Pi crashed")).error().text,
            "Pi model discovery failed: Pi crashed. Open Settings → Harness for details before running Pi-backed "
            "work.");
}

TEST_F(PiSetupTest, DiscoveryFailureWithoutSettingsOrModelsOnlyWarnsTwice) {
  auto state = get_pi_setup_state_with(failing("no runtime"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "needs_setup");
  EXPECT_TRUE(state->issues.empty());
  ASSERT_EQ(state->warnings.size(), 2u);
  EXPECT_EQ(state->warnings[0].message, "No Pi models are currently available: no runtime");
  EXPECT_EQ(state->warnings[1].code, "no_available_models");
}

TEST_F(PiSetupTest, BlockingPackagesBecomeAnIssueOnlyWhenNothingElseIsWrong) {
  auto blocking = [] {
    PiAvailableModelsProbe probe;
    probe.diagnostics.blocking = true;
    probe.diagnostics.message = "needs bun";
    probe.diagnostics.sources = {{"legacy_settings_packages", "legacy", "/l", {"x"}, false},
                                 {"runtime_settings_packages", "runtime_owned", "/m", {"npm:a"}, true}};
    return core::Outcome<PiAvailableModelsProbe>(probe);
  };
  auto state = get_pi_setup_state_with(blocking);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->issues.size(), 1u);
  EXPECT_EQ(state->issues[0].code, "package_sources_require_bun");
  EXPECT_EQ(state->issues[0].source_path, "/m");
  EXPECT_EQ(state->issues[0].source_entries, std::vector<std::string>{"npm:a"});
  EXPECT_EQ(require_pi_setup_ready_with(blocking).error().text, "needs bun");

  write_file(paths().auth_path, "[]");
  state = get_pi_setup_state_with(blocking);
  ASSERT_EQ(state->issues.size(), 1u);
  EXPECT_EQ(state->issues[0].code, "auth_json_invalid");
}

TEST_F(PiSetupTest, RestrictedWritesAreOwnerOnlyAndModelsDefaultToTheSkeleton) {
  auto models = get_models_json();
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, default_models_json);
  EXPECT_EQ(default_models_json.size(), 22u);
  EXPECT_FALSE(fs::exists(paths().models_path));

  fs::create_directories(agent_dir());
  fs::permissions(agent_dir(), fs::perms::all);
  ASSERT_TRUE(write_restricted_file(paths().auth_path, "{}"));
  EXPECT_EQ(testing::mode_of(paths().auth_path), 0600u);
  EXPECT_EQ(testing::mode_of(agent_dir()), 0700u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(agent_dir())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left beside it
}

// The agent terminal's Pi reads the intro as shown; the operator's own settings stay, a broken file is not replaced.
TEST_F(PiSetupTest, MarkingTheIntroShownKeepsTheOtherSettingsAndLeavesABrokenFile) {
  const auto settings = [&] { return json::parse_tree(platform::read_file(paths().settings_path).value_or("")); };
  ASSERT_TRUE(mark_pi_intro_shown(agent_dir()));
  EXPECT_EQ(settings(), nlohmann::json({{"radiusIntroShown", true}}));

  write_file(paths().settings_path,
             R"({"defaultProvider":"fake","radiusIntroShown":false,"retry":{"enabled":false},"packages":["a"]})");
  ASSERT_TRUE(mark_pi_intro_shown(agent_dir()));
  EXPECT_EQ(settings(),
            json::parse_tree(
                R"({"defaultProvider":"fake","radiusIntroShown":true,"retry":{"enabled":false},"packages":["a"]})"));
  EXPECT_FALSE(fs::exists(paths().settings_path.string() + ".lock"));

  for (const std::string broken : {"{\"defaultProvider\":", "[1]"}) {
    write_file(paths().settings_path, broken);
    EXPECT_FALSE(mark_pi_intro_shown(agent_dir())) << broken;
    EXPECT_EQ(platform::read_file(paths().settings_path).value_or(""), broken);
  }
}

// The gate's probe runs again only when something it reads changed; a failed probe answers a short while only, and
// not once its inputs changed.
TEST_F(PiSetupTest, DiscoveryIsProbedOncePerChangeOfItsInputs) {
  int probes = 0;
  bool fail = true;
  const DiscoveryStep counting = [&]() -> core::Outcome<PiAvailableModelsProbe> {
    ++probes;
    if (fail) return core::failure("probe failed");
    PiAvailableModelsProbe probe;
    probe.models = {{"fake-" + std::to_string(probes), "Fake", "fake", "openai-completions", false, 1000}};
    return probe;
  };
  write_file(paths().models_path, R"({"providers":{}})");
  EXPECT_FALSE(discover_once_per_inputs(counting));
  fail = false;
  EXPECT_FALSE(discover_once_per_inputs(counting));
  EXPECT_EQ(probes, 1);
  write_file(paths().models_path, R"({"providers":{"fake":{}}})");
  ASSERT_TRUE(discover_once_per_inputs(counting));
  auto again = discover_once_per_inputs(counting);
  ASSERT_TRUE(again);
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(again->models.at(0).id, "fake-2");

  const std::vector<std::pair<std::string, fs::path>> changes = {
      {"models", paths().models_path},
      {"settings", paths().settings_path},
      {"auth", paths().auth_path},
      {"application settings", root_ / "settings.json"},
      {"legacy settings", home_ / ".pi/agent/settings.json"},
  };
  for (const auto& [name, path] : changes) {
    SCOPED_TRACE(name);
    const int before = probes;
    write_file(path, R"({"changed":")" + name + R"("})");
    auto changed = discover_once_per_inputs(counting);
    ASSERT_TRUE(changed);
    EXPECT_EQ(probes, before + 1);
    EXPECT_EQ(changed->models.at(0).id, "fake-" + std::to_string(probes));
    ASSERT_TRUE(discover_once_per_inputs(counting));
    EXPECT_EQ(probes, before + 1);
  }

  // What a session's toggles make Pi write into its settings, in its own layout, lists no other model; the rest of
  // the file still counts.
  write_file(paths().settings_path, R"({"defaultProvider":"fake","defaultModel":"fake-1","retry":{"enabled":false}})");
  ASSERT_TRUE(discover_once_per_inputs(counting));
  const int before = probes;
  write_file(paths().settings_path,
             "{\n  \"defaultProvider\": \"other\",\n  \"defaultModel\": \"fake-2\",\n  \"retry\": {\n    \"enabled\": "
             "true\n  },\n  \"compaction\": {\n    \"enabled\": false\n  },\n  \"defaultThinkingLevel\": \"high\"\n}");
  ASSERT_TRUE(discover_once_per_inputs(counting));
  EXPECT_EQ(probes, before);
  write_file(paths().settings_path,
             R"({"defaultProvider":"fake","retry":{"enabled":false,"maxRetries":2},"packages":["a"]})");
  ASSERT_TRUE(discover_once_per_inputs(counting));
  EXPECT_EQ(probes, before + 1);
}

// Pi runs in the login shell's environment and Bun is looked up on its PATH: a profile that changes PATH, or Bun
// installed into a folder already on it, asks again without a restart.
TEST_F(PiSetupTest, DiscoveryIsProbedAgainWhenTheLoginPathOrItsBunChanges) {
  int probes = 0;
  const DiscoveryStep counting = [&]() -> core::Outcome<PiAvailableModelsProbe> {
    ++probes;
    return PiAvailableModelsProbe{};
  };
  const fs::path bin = base_ / "login-bin";
  fs::create_directories(bin);
  env_.set("SHELL", "/bin/sh");
  write_file(home_ / ".profile", "PATH=/usr/bin:/bin; export PATH\n");
  ASSERT_TRUE(discover_once_per_inputs(counting));
  const int first = probes;
  ASSERT_TRUE(discover_once_per_inputs(counting));
  EXPECT_EQ(probes, first);

  write_file(home_ / ".profile", "PATH=" + bin.string() + ":/usr/bin:/bin; export PATH\n");
  ASSERT_TRUE(discover_once_per_inputs(counting));
  EXPECT_EQ(probes, first + 1);
  ASSERT_TRUE(discover_once_per_inputs(counting));
  EXPECT_EQ(probes, first + 1);

  write_file(bin / "bun", "#!/bin/sh\n");
  ASSERT_TRUE(discover_once_per_inputs(counting));
  EXPECT_EQ(probes, first + 2);
  ASSERT_TRUE(discover_once_per_inputs(counting));
  EXPECT_EQ(probes, first + 2);
}

// The model list keeps its answer the same way: read again when the managed files change, kept while they do not.
TEST_F(PiSetupTest, ModelListIsReadOncePerChangeOfItsInputs) {
  int reads = 0;
  const ModelListStep counting = [&]() -> core::Outcome<std::vector<records::SessionModel>> {
    ++reads;
    return std::vector<records::SessionModel>{
        {"m-" + std::to_string(reads), "M", "fake", "openai-completions", false, 1}};
  };
  write_file(paths().models_path, R"({"providers":{}})");
  ASSERT_TRUE(models_once_per_inputs(counting));
  auto kept = models_once_per_inputs(counting);
  ASSERT_TRUE(kept);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(kept->at(0).id, "m-1");
  write_file(paths().auth_path, R"({"fake":{"type":"api_key","key":"k"}})");
  auto changed = models_once_per_inputs(counting);
  ASSERT_TRUE(changed);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(changed->at(0).id, "m-2");
  const ModelListStep failing = [&]() -> core::Outcome<std::vector<records::SessionModel>> {
    ++reads;
    return core::failure("kept a while");
  };
  write_file(paths().models_path, R"({"providers":{"x":{}}})");
  EXPECT_FALSE(models_once_per_inputs(failing));
  EXPECT_FALSE(models_once_per_inputs(counting));
  EXPECT_EQ(reads, 3);
  write_file(paths().models_path, R"({"providers":{"y":{}}})");
  ASSERT_TRUE(models_once_per_inputs(counting));
  EXPECT_EQ(reads, 4);
}

}  // namespace
}  // namespace tessellar::pi
