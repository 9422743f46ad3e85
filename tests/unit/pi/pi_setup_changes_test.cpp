#include "pi/pi_setup_changes.hpp"
#include "json/tree_text.hpp"

#include <nlohmann/json.hpp>

#include <thread>

#include "pi/models_json_secrets.hpp"
#include "pi/pi_agent_files.hpp"
#include "pi/pi_diagnostics.hpp"
#include "pi_test_support.hpp"
#include "platform/files.hpp"

namespace tessellar::pi {
namespace {
namespace fs = std::filesystem;
using testing::mode_of;
using testing::write_file;

class PiSetupChangesTest : public testing::PiStorageTest {
 protected:
  static DiscoveryStep no_models() {
    return [] { return core::Outcome<PiAvailableModelsProbe>(PiAvailableModelsProbe{}); };
  }
  PiAgentPaths paths() const { return pi_agent_paths_for(agent_dir()); }
  static std::string read(const fs::path& path) { return platform::read_file(path).value_or("<missing>"); }
  static nlohmann::json read_json(const fs::path& path) { return json::parse_tree(read(path)); }
  fs::path legacy() const { return home_ / ".pi/agent"; }
};

TEST_F(PiSetupChangesTest, ModelsTextIsCheckedThenStoredAsTyped) {
  ASSERT_TRUE(save_models_json(" \n\t", no_models()));
  EXPECT_EQ(read(paths().models_path), default_models_json);
  EXPECT_EQ(mode_of(paths().models_path), 0600u);
  EXPECT_EQ(save_models_json("[1]", no_models()).error().text, "models.json must contain a top-level JSON object.");
  auto trailing = save_models_json("{} x", no_models());
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().text.starts_with("models.json is not valid JSON: ")) << trailing.error().text;
  // A typo is placed by line and column in the user's words, without the parser library's tag.
  auto typo = save_models_json("{\n  \"providers\": {x}\n}", no_models());
  ASSERT_FALSE(typo);
  EXPECT_TRUE(typo.error().text.starts_with("models.json is not valid JSON: line 2, column 17: syntax error"))
      << typo.error().text;
  EXPECT_EQ(typo.error().text.find("json.exception"), std::string::npos) << typo.error().text;
  const std::string typed = "{ \"providers\" :{}\n, \"z\": 1}\n\n";
  ASSERT_TRUE(save_models_json(typed, no_models()));
  EXPECT_EQ(read(paths().models_path), typed);
}

TEST_F(PiSetupChangesTest, ClientsSeeMaskedSecretsAndSavingTheMaskedTextKeepsThem) {
  const std::string stored =
      "{\n  \"providers\": {\n    \"fake\": {\"baseUrl\": \"http://x\", \"apiKey\": \"sk-live-1\",\n"
      "      \"headers\": {\"Authorization\": \"Bearer t0k\\\"en\"},\n"
      "      \"models\": [{\"id\": \"apiKey\", \"headers\": {\"X-Key\": \"m-1\"}}]}\n  }\n}\n";
  write_file(paths().models_path, stored);
  auto shown = get_models_json();
  ASSERT_TRUE(shown);
  for (const char* secret : {"sk-live-1", "t0k", "m-1"}) EXPECT_EQ(shown->find(secret), std::string::npos) << *shown;
  EXPECT_NE(shown->find("\"id\": \"apiKey\""), std::string::npos);  // a value named apiKey is no secret
  EXPECT_NE(shown->find("\"baseUrl\": \"http://x\""), std::string::npos);

  // The operator changes the URL in the masked text and saves it: the secrets stay, the formatting is theirs.
  std::string edited = *shown;
  edited.replace(edited.find("http://x"), 8, "http://y");
  ASSERT_TRUE(save_models_json(edited, no_models()));
  std::string expected = stored;
  expected.replace(expected.find("http://x"), 8, "http://y");
  EXPECT_EQ(read(paths().models_path), expected);

  const std::string added = "{\"providers\":{\"new\":{\"apiKey\":\"" + std::string(masked_secret_placeholder) + "\"}}}";
  EXPECT_EQ(save_models_json(added, no_models()).error().text,
            "models.json keeps a masked value at providers.new.apiKey that Tessellar has no stored value for; enter "
            "it again.");
  EXPECT_EQ(read(paths().models_path), expected);
}

TEST_F(PiSetupChangesTest, CredentialChangesKeepOtherEntriesAndWaitForPisOwnLock) {
  EXPECT_EQ(set_provider_api_key("  ", "k", no_models()).error().text, "Provider id is required.");
  EXPECT_EQ(set_provider_api_key("anthropic", " ", no_models()).error().text, "API key is required.");
  EXPECT_EQ(remove_provider_credential("none", no_models()).has_value(), true);
  EXPECT_EQ(read(paths().auth_path), "{}");

  write_file(paths().auth_path,
             R"({"anthropic":{"type":"oauth","refresh":"r"},"google":{"type":"api_key","key":"g"}})");
  // A running Pi holds auth.json's lock while it refreshes a token: the key is written after it, onto its change.
  const fs::path lock = paths().auth_path.string() + ".lock";
  fs::create_directory(lock);
  std::thread pi([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto auth = read_json(paths().auth_path);
    auth["google"]["key"] = "refreshed";
    write_file(paths().auth_path, auth.dump());
    fs::remove(lock);
  });
  auto state = set_provider_api_key(" anthropic ", " sk-1 ", no_models());
  pi.join();
  ASSERT_TRUE(state) << state.error().text;
  auto auth = read_json(paths().auth_path);
  EXPECT_EQ(auth["anthropic"], (nlohmann::json{{"key", "sk-1"}, {"type", "api_key"}}));
  EXPECT_EQ(auth["google"]["key"], "refreshed");
  EXPECT_EQ(mode_of(paths().auth_path), 0600u);
  EXPECT_FALSE(fs::exists(lock));

  ASSERT_TRUE(remove_provider_credential("google", no_models()));
  EXPECT_EQ(read(paths().auth_path),
            "{\n  \"anthropic\": {\n    \"key\": \"sk-1\",\n    \"type\": \"api_key\"\n  }\n}");
  write_file(paths().auth_path, "[]");
  EXPECT_TRUE(
      set_provider_api_key("a", "b", no_models()).error().text.ends_with("must contain a top-level JSON object"));
}

TEST_F(PiSetupChangesTest, LegacyImportCopiesOwnerOnlyAndRecordsItsTime) {
  EXPECT_EQ(import_legacy_config(true, no_models()).error().text,
            "No legacy Pi configuration was found in ~/.pi/agent.");
  EXPECT_FALSE(fs::exists(agent_dir()));

  write_file(legacy() / "auth.json", R"({"openai":{"type":"api_key","key":"k"}})");
  fs::permissions(legacy() / "auth.json", fs::perms(0644));
  write_file(paths().models_path, "{\"mine\":1}");
  ASSERT_TRUE(dismiss_legacy_import(no_models()));
  EXPECT_EQ(import_legacy_config(false, no_models()).error().text,
            "Tessellar already has Pi auth/model files. Use replace import to overwrite them.");
  EXPECT_FALSE(fs::exists(paths().auth_path));

  auto state = import_legacy_config(true, no_models());
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(read(paths().auth_path), read(legacy() / "auth.json"));
  EXPECT_EQ(mode_of(paths().auth_path), 0600u);
  EXPECT_EQ(mode_of(agent_dir()), 0700u);
  EXPECT_EQ(read(paths().models_path), "{\"mine\":1}");
  EXPECT_TRUE(state->import_state.imported_at);
  EXPECT_TRUE(state->import_state.dismissed_at);  // importing keeps the dismissal
  EXPECT_EQ(mode_of(root_ / "settings.json"), 0600u);
}

TEST_F(PiSetupChangesTest, RuntimeDiagnosticsAndTheExplicitImport) {
  auto diagnostics = get_pi_runtime_diagnostics();
  ASSERT_TRUE(diagnostics) << diagnostics.error().text;
  EXPECT_FALSE(diagnostics->auth.configured);
  EXPECT_EQ(diagnostics->auth.legacy_agent_dir, std::nullopt);
  EXPECT_EQ(diagnostics->auth.message,
            "Tessellar Pi auth is not configured yet. Sign in to a provider or add an API key in Settings → Harness.");
  EXPECT_FALSE(diagnostics->runtime.available);
  EXPECT_EQ(diagnostics->runtime.message, "Bundled Pi runtime unavailable.");
  EXPECT_TRUE(diagnostics->add_ons.allowed);
  EXPECT_EQ(import_legacy_pi_configuration(true, true).error().text,
            "No legacy Pi agent directory was found at ~/.pi/agent");
  // Someone who had ~/.pi/agent, with nothing in it to import, hears where Pi's files went.
  fs::create_directories(legacy());
  EXPECT_EQ(get_pi_runtime_diagnostics()->auth.message, "Tessellar Pi auth is not configured yet. Tessellar now uses " +
                                                            agent_dir().string() + " instead of ~/.pi/agent.");

  write_file(
      root_ / "settings.json",
      R"({"other":{"kept":true},"harness":{"pi":{"extraExtensions":["./a.ts","npm:x","pkg","/abs","https://h/x"]}}})");
  write_file(legacy() / "auth.json", "{}");
  fs::permissions(legacy() / "auth.json", fs::perms(0644));
  auto result = import_legacy_pi_configuration(true, true);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->imported, std::vector<std::string>{"auth.json"});
  EXPECT_EQ(result->skipped, std::vector<std::string>{"models.json (not found)"});
  EXPECT_EQ(mode_of(paths().auth_path), 0600u);
  const auto& auth = result->diagnostics.auth;
  EXPECT_TRUE(auth.configured);
  EXPECT_TRUE(auth.auth_imported_at);
  EXPECT_EQ(auth.models_imported_at, std::nullopt);
  EXPECT_EQ(auth.message, "Tessellar is using auth.json from " + agent_dir().string() +
                              ". No Tessellar-managed models.json is present yet.");
  const auto& add_ons = result->diagnostics.add_ons;
  EXPECT_EQ(add_ons.blocked_extensions, (std::vector<std::string>{"npm:x", "pkg", "https://h/x"}));
  EXPECT_EQ(add_ons.message, "Packaged Tessellar blocked unsupported extension entries: npm:x, pkg, https://h/x.");
  const auto settings = read_json(root_ / "settings.json");
  EXPECT_EQ(settings["other"]["kept"], true);
  EXPECT_EQ(settings["harness"]["pi"]["migration"]["lastDetectedAt"], *auth.auth_imported_at);
  EXPECT_EQ(settings["harness"]["pi"]["migration"]["legacyAgentDir"], legacy().string());
}

}  // namespace
}  // namespace tessellar::pi
