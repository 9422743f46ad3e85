// A confined Pi's agent folder names the relay and holds only its session's key; the relay puts the managed
// credential where Pi put the key, for the provider the key opens on its API's paths, and opens for no other key.
#include "pi/provider_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessellar::pi {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

class ProviderRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("provider-relay-" + std::to_string(std::random_device()()));
    managed_ = base_ / "managed";
    lane_ = base_ / "lane";
    fs::create_directories(managed_);
    fs::create_directories(lane_);
    std::ofstream(managed_ / "models.json") << R"({"providers":{"custom":{
        "baseUrl":"https://custom.example/v1/","api":"openai-completions","apiKey":"${CUSTOM_KEY}",
        "headers":{"X-Team":"TEAM-SECRET"},"models":[{"id":"m","headers":{"X-Model":"MODEL-SECRET"}}]}}})";
    std::ofstream(managed_ / "auth.json") << R"({
        "openai":{"type":"api_key","key":"OPENAI-SECRET"},
        "anthropic":{"type":"oauth","access":"ANT-ACCESS","refresh":"ANT-REFRESH","expires":32503680000000},
        "openai-codex":{"type":"oauth","access":"CODEX-ACCESS","refresh":"CODEX-REFRESH","expires":1}})";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Writes the lane's folder for `session` on `provider` and gives back the key its models.json names.
  std::string prepare(const std::string& session, const std::string& provider = "custom") {
    env_ = {{"CUSTOM_KEY", "CUSTOM-SECRET"}, {"GROQ_API_KEY", "GROQ-SECRET"}, {"PATH", "/bin"}};
    const auto written = write_lane_credentials(managed_, lane_, "http://127.0.0.1:9", session, provider, env_);
    EXPECT_TRUE(written) << written.error().text;
    const std::string key = nlohmann::json::parse(read_text(lane_ / "models.json"))["providers"]["custom"]["apiKey"];
    EXPECT_EQ(written.value_or(""), key);
    return key;
  }

  // The failure's code of a request with `headers` to `rest` of `provider`, or `failed` when it is relayed.
  static core::FailureCode refusal(const std::string& provider, const std::string& rest, const RelayHeaders& headers) {
    const auto target = relay_target(provider, rest, headers);
    return target ? core::FailureCode::failed : target.error().code;
  }

  fs::path base_, managed_, lane_;
  std::map<std::string, std::string> env_;
};

TEST_F(ProviderRelayTest, TheLaneFolderNamesTheRelayAndHoldsNoManagedSecret) {
  const std::string key = prepare("s1");
  const std::string models = read_text(lane_ / "models.json"), auth = read_text(lane_ / "auth.json");
  for (const char* secret : {"CUSTOM-SECRET", "TEAM-SECRET", "MODEL-SECRET", "OPENAI-SECRET", "ANT-ACCESS",
                             "ANT-REFRESH", "GROQ-SECRET", "CUSTOM_KEY"})
    EXPECT_EQ((models + auth).find(secret), std::string::npos) << secret;
  const auto providers = nlohmann::json::parse(models)["providers"];
  for (const char* provider : {"custom", "openai", "anthropic", "groq"})
    EXPECT_EQ(providers[provider]["baseUrl"], std::string("http://127.0.0.1:9/relay/") + provider) << provider;
  // A sign-in the relay does not serve is the lane's own copy, without its refresh token.
  EXPECT_NE(auth.find("CODEX-ACCESS"), std::string::npos);
  EXPECT_EQ(auth.find("CODEX-REFRESH"), std::string::npos);
  EXPECT_EQ(env_, (std::map<std::string, std::string>{{"PATH", "/bin"}}));
  const auto lane_auth = nlohmann::json::parse(auth);
  EXPECT_EQ(lane_auth["anthropic"]["access"], "sk-ant-oat01-" + key) << "Pi takes it for a sign-in token";
  EXPECT_EQ(lane_auth["groq"]["key"], key);
}

TEST_F(ProviderRelayTest, TheRelayPutsTheManagedCredentialWherePiPutTheKey) {
  const std::string key = "KEY";  // each case's own key in its place
  struct Case {
    std::string provider, rest, header, value;
    std::string url;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"custom",
       "/chat/completions",
       "Authorization",
       "Bearer " + key,
       "https://custom.example/v1/chat/completions",
       {"Authorization: Bearer CUSTOM-SECRET", "Expect:", "X-Team: TEAM-SECRET"}},
      {"openai",
       "/responses",
       "Authorization",
       "Bearer " + key,
       "https://api.openai.com/v1/responses",
       {"Authorization: Bearer OPENAI-SECRET", "Expect:"}},
      {"anthropic",
       "/v1/messages?beta=true",
       "Authorization",
       "Bearer sk-ant-oat01-" + key,
       "https://api.anthropic.com/v1/messages?beta=true",
       {"Authorization: Bearer ANT-ACCESS", "Expect:"}},
      {"groq",
       "/chat/completions",
       "authorization",
       "Bearer " + key,
       "https://api.groq.com/openai/v1/chat/completions",
       {"authorization: Bearer GROQ-SECRET", "Expect:"}},
  };
  for (auto c : cases) {
    // Each on a lane of its provider.
    const std::string own = prepare("s1", c.provider);
    c.value.replace(c.value.find(key), key.size(), own);
    const auto target =
        relay_target(c.provider, c.rest, {{c.header, c.value}, {"Host", "127.0.0.1:9"}, {"Accept-Encoding", "gzip"}},
                     [] { return std::string_view("{}"); });
    ASSERT_TRUE(target) << c.provider << ": " << target.error().text;
    EXPECT_EQ(target->url, c.url);
    EXPECT_EQ(target->headers, c.sent) << c.provider;
  }
  // The model a request names brings its own headers.
  const std::string custom = prepare("s1");
  const auto for_model = relay_target("custom", "/chat/completions", {{"Authorization", "Bearer " + custom}},
                                      [] { return std::string_view(R"({"model":"m","stream":true})"); });
  ASSERT_TRUE(for_model);
  EXPECT_EQ(for_model->headers.back(), "X-Model: MODEL-SECRET");
}

TEST_F(ProviderRelayTest, AKeyOpensItsOwnProviderOnItsApisPathsWithTheCredentialInItsHeaderOnly) {
  const std::string key = prepare("s1");
  const RelayHeaders own = {{"Authorization", "Bearer " + key}};
  using enum core::FailureCode;
  struct Case {
    std::string provider, rest;
    RelayHeaders headers;
    core::FailureCode code;
  };
  const std::vector<Case> cases = {
      {"custom", "/chat/completions?stream=1", own, failed},
      {"openai", "/responses", own, invalid},
      {"anthropic", "/v1/messages", {{"x-api-key", key}}, invalid},
      {"groq", "/chat/completions", own, invalid},
      {"nowhere", "/chat/completions", own, not_found},
      {"custom", "/organization/api_keys", own, not_found},
      {"custom", "/files", own, not_found},
      {"custom", "", own, not_found},
      {"custom", "/chat/completions/../files", own, not_found},
      {"custom", "/v1/messages", own, not_found},
      // The key in a header this API does not carry it in, or in none where any API does.
      {"custom", "/chat/completions", {{"x-api-key", key}}, invalid},
      {"custom", "/chat/completions", {{"X-Other", key}}, forbidden},
      {"custom", "/chat/completions", {{"Authorization", "Bearer CUSTOM-SECRET"}}, forbidden},
      {"custom", "/chat/completions", {{"Authorization", "Bearer"}}, forbidden},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.provider, c.rest, c.headers), c.code) << c.provider << c.rest;
  EXPECT_TRUE(relay_key_is_live({{"x-api-key", key}}));
  EXPECT_FALSE(relay_key_is_live({{"Authorization", "Bearer CUSTOM-SECRET"}, {"X-Other", key}}));

  // The real credential goes where the API carries its key, never into another header that carries the key.
  const auto sent = relay_target("custom", "/chat/completions", {own[0], {"X-Reflect", "k=" + key}});
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(sent->headers[0], "Authorization: Bearer CUSTOM-SECRET");
  EXPECT_EQ(sent->headers[1], "X-Reflect: k=" + key);

  // Google names the model in the path; nothing but a model's name stands there.
  const std::string google = prepare("s2", "google");
  const RelayHeaders goog = {{"x-goog-api-key", google}};
  EXPECT_EQ(refusal("google", "/models/gemini-2.5-pro:streamGenerateContent?alt=sse", goog), forbidden)
      << "its path is served; the key is missing (no GEMINI_API_KEY)";
  EXPECT_EQ(refusal("google", "/models/..:streamGenerateContent", goog), not_found);
  EXPECT_EQ(refusal("google", "/models/a/b:streamGenerateContent", goog), not_found);
  EXPECT_EQ(refusal("google", "/files", goog), not_found);
}

TEST_F(ProviderRelayTest, TheApplicationKeepsTheLanesSignInCopiesFresh) {
  // Two live lanes hold the expired codex sign-in.
  const fs::path second = base_ / "second";
  fs::create_directories(second);
  prepare("s1");
  ASSERT_TRUE(write_lane_credentials(managed_, second, "http://127.0.0.1:9", "s2", "custom", env_));
  std::vector<std::string> refreshed;
  const auto refresh = [&](const fs::path& agent_dir, std::string_view provider) -> core::Outcome<void> {
    refreshed.emplace_back(provider);
    auto auth = nlohmann::json::parse(read_text(agent_dir / "auth.json"));
    auth[std::string(provider)] = {
        {"type", "oauth"}, {"access", "CODEX-NEW"}, {"refresh", "CODEX-REFRESH-NEW"}, {"expires", 32503680000000}};
    std::ofstream(agent_dir / "auth.json") << auth.dump();
    return {};
  };
  refresh_lane_sign_ins(std::chrono::minutes(10), refresh);
  EXPECT_EQ(refreshed, std::vector<std::string>{"openai-codex"}) << "once for both lanes";
  for (const fs::path& lane : {lane_, second}) {
    const auto held = nlohmann::json::parse(read_text(lane / "auth.json"))["openai-codex"];
    EXPECT_EQ(held["access"], "CODEX-NEW");
    EXPECT_EQ(held["expires"], 32503680000000);
    EXPECT_EQ(read_text(lane / "auth.json").find("CODEX-REFRESH"), std::string::npos);
  }
  // Far from its end the sign-in is left alone; a lane whose key ended is no longer written.
  end_session_relay_keys("s2");
  std::ofstream(second / "auth.json") << "{}";
  refresh_lane_sign_ins(std::chrono::minutes(10), refresh);
  EXPECT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(read_text(second / "auth.json"), "{}");
  EXPECT_EQ(nlohmann::json::parse(read_text(lane_ / "auth.json"))["openai-codex"]["access"], "CODEX-NEW");
}

TEST_F(ProviderRelayTest, AKeyFollowsItsLaneAndEndsWithItsPiAndItsSession) {
  // A lane whose provider is Pi's own choice: the first relayed call names it.
  std::string key = prepare("s1", "");
  const RelayHeaders own = {{"Authorization", "Bearer " + key}};
  EXPECT_TRUE(relay_target("groq", "/chat/completions", own));
  EXPECT_EQ(refusal("custom", "/chat/completions", own), core::FailureCode::invalid);
  // The application moved the lane to another model.
  open_relay_provider(key, "custom");
  EXPECT_TRUE(relay_target("custom", "/chat/completions", own));
  EXPECT_EQ(refusal("groq", "/chat/completions", own), core::FailureCode::invalid);
  // Its Pi ended.
  end_relay_key(key);
  EXPECT_EQ(refusal("custom", "/chat/completions", own), core::FailureCode::forbidden);
  // The session's next start: its earlier key opens nothing.
  const std::string first = prepare("s1");
  key = prepare("s1");
  EXPECT_EQ(refusal("custom", "/chat/completions", {{"Authorization", "Bearer " + first}}),
            core::FailureCode::forbidden);
  // Its session was deleted, while another session's key stays.
  const std::string other = prepare("s2");
  end_session_relay_keys("s1");
  EXPECT_EQ(refusal("custom", "/chat/completions", {{"Authorization", "Bearer " + key}}), core::FailureCode::forbidden);
  EXPECT_TRUE(relay_target("custom", "/chat/completions", {{"Authorization", "Bearer " + other}}));
}

TEST_F(ProviderRelayTest, OnlyTheOwnProvidersCommandRunsAsOftenAsPiRunsIt) {
  const fs::path runs = base_ / "runs";
  const auto counted = [&](const std::string& name, const std::string& out) {
    return "!echo " + name + " >> '" + runs.string() + "'; echo " + out;
  };
  nlohmann::json models = {{"providers",
                            {{"custom",
                              {{"baseUrl", "https://custom.example/v1"},
                               {"api", "openai-completions"},
                               {"apiKey", counted("models", "MODELS-SECRET")},
                               {"models", {{{"id", "m"}}}}}},
                             {"other",
                              {{"baseUrl", "https://other.example/v1"},
                               {"api", "openai-completions"},
                               {"apiKey", counted("other", "OTHER-SECRET")},
                               {"models", {{{"id", "m"}}}}}}}}};
  std::ofstream(managed_ / "models.json") << models.dump();
  std::ofstream(managed_ / "auth.json")
      << nlohmann::json{{"groq", {{"type", "api_key"}, {"key", counted("stored", "STORED-SECRET")}}}}.dump();
  const auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream text(read_text(runs));
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
  };
  // A models.json key's command runs at each request, as Pi runs it; another provider's never.
  std::string key = prepare("s1");
  for (int i = 0; i < 2; ++i) {
    const auto sent = relay_target("custom", "/chat/completions", {{"Authorization", "Bearer " + key}});
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(sent->headers[0], "Authorization: Bearer MODELS-SECRET");
  }
  EXPECT_EQ(refusal("other", "/chat/completions", {{"Authorization", "Bearer " + key}}), core::FailureCode::invalid);
  EXPECT_EQ(lines(), (std::vector<std::string>{"models", "models"}));
  // A stored key's once for its key, as Pi runs it once in its process.
  fs::remove(runs);
  key = prepare("s1", "groq");
  for (int i = 0; i < 3; ++i) {
    const auto sent = relay_target("groq", "/chat/completions", {{"Authorization", "Bearer " + key}});
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(sent->headers[0], "Authorization: Bearer STORED-SECRET");
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{"stored"}));
  // A key that resolves to nothing (its command fails) is refused as Pi refuses it, by name.
  models["providers"]["custom"]["apiKey"] = "!false";
  std::ofstream(managed_ / "models.json") << models.dump();
  key = prepare("s1");
  const auto none = relay_target("custom", "/chat/completions", {{"Authorization", "Bearer " + key}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, core::FailureCode::forbidden);
  EXPECT_TRUE(none.error().text.starts_with("No API key found for custom")) << none.error().text;
}

// Between sign-ins the managed files stand for long: what a key's calls take from them is worked out once and kept
// while they stand as they were, but never a models.json command's output, which Pi takes at each request.
TEST_F(ProviderRelayTest, AKeysCredentialIsKeptWhileTheManagedFilesStandAndFollowsTheirChange) {
  const fs::path runs = base_ / "runs";
  nlohmann::json models = {{"providers",
                            {{"custom",
                              {{"baseUrl", "https://custom.example/v1"},
                               {"api", "openai-completions"},
                               {"apiKey", "${CUSTOM_KEY}"},
                               {"headers", {{"X-Team", "TEAM-SECRET"}}}}},
                             {"cmd",
                              {{"baseUrl", "https://cmd.example/v1"},
                               {"api", "openai-completions"},
                               {"apiKey", "!echo ran >> '" + runs.string() + "'; echo CMD-SECRET"}}}}}};
  std::ofstream(managed_ / "models.json") << models.dump();
  std::ofstream(managed_ / "auth.json") << "{}";
  const std::string custom = prepare("s-kept"), command = prepare("s-command", "cmd");
  // A managed folder without an auth.json: the key comes from the application's environment.
  const fs::path bare = base_ / "bare", bare_lane = base_ / "bare-lane";
  fs::create_directories(bare);
  fs::create_directories(bare_lane);
  std::ofstream(bare / "models.json") << nlohmann::json{{"providers",
                                                         {{"custom",
                                                           {{"baseUrl", "https://custom.example/v1"},
                                                            {"api", "openai-completions"},
                                                            {"apiKey", "${RELAY_TEST_BARE_KEY}"}}}}}}
                                             .dump();
  std::map<std::string, std::string> no_env;
  const auto bare_key = write_lane_credentials(bare, bare_lane, "http://127.0.0.1:9", "s-bare", "custom", no_env);
  ASSERT_TRUE(bare_key) << bare_key.error().text;
  const auto bare_call = [&] {
    const auto sent = relay_target("custom", "/chat/completions", {{"Authorization", "Bearer " + *bare_key}});
    return sent ? sent->headers[0] : sent.error().text;
  };
  ::setenv("RELAY_TEST_BARE_KEY", "BARE-FIRST", 1);
  // Older than a second: a rewrite within the file system's clock step could leave its times as they were.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(bare_call(), "Authorization: Bearer BARE-FIRST");
  ::setenv("RELAY_TEST_BARE_KEY", "BARE-SECOND", 1);
  EXPECT_EQ(bare_call(), "Authorization: Bearer BARE-FIRST") << "kept while the files stand, auth.json or none";
  std::ofstream(bare / "auth.json") << R"({"custom":{"type":"api_key","key":"BARE-STORED"}})";
  EXPECT_EQ(bare_call(), "Authorization: Bearer BARE-STORED") << "an auth.json that comes is taken at once";
  ::unsetenv("RELAY_TEST_BARE_KEY");
  for (int i = 0; i < 2; ++i) {
    const auto sent = relay_target("custom", "/chat/completions", {{"Authorization", "Bearer " + custom}});
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(sent->headers,
              (std::vector<std::string>{"Authorization: Bearer CUSTOM-SECRET", "Expect:", "X-Team: TEAM-SECRET"}));
    const auto ran = relay_target("cmd", "/chat/completions", {{"Authorization", "Bearer " + command}});
    ASSERT_TRUE(ran) << ran.error().text;
    EXPECT_EQ(ran->headers[0], "Authorization: Bearer CMD-SECRET");
  }
  EXPECT_EQ(read_text(runs), "ran\nran\n");
  // A key the application stores from now on is the one the next call takes.
  std::ofstream(managed_ / "auth.json") << R"({"custom":{"type":"api_key","key":"STORED-NEW"}})";
  const auto sent = relay_target("custom", "/chat/completions", {{"Authorization", "Bearer " + custom}});
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(sent->headers[0], "Authorization: Bearer STORED-NEW");
  // And a call the key does not open takes nothing from the files.
  EXPECT_EQ(refusal("custom", "/other", {{"Authorization", "Bearer " + custom}}), core::FailureCode::not_found);
}

// A call's target found at once, unless it may wait (a command to run, a sign-in to refresh): that is told without
// running or refreshing anything.
TEST_F(ProviderRelayTest, ACallTellsWhetherItsTargetMayWaitWithoutWaiting) {
  const fs::path runs = base_ / "runs";
  const std::string command = "!echo ran >> '" + runs.string() + "'; echo CMD-SECRET";
  const nlohmann::json plain = {
      {"baseUrl", "https://custom.example/v1"}, {"api", "openai-completions"}, {"apiKey", "${CUSTOM_KEY}"}};
  const auto with = [&](const char* field, const nlohmann::json& value) {
    nlohmann::json provider = plain;
    provider[field] = value;
    return provider;
  };
  const auto sign_in = [](long long expires) {
    return nlohmann::json{{"custom", {{"type", "oauth"}, {"access", "A"}, {"refresh", "R"}, {"expires", expires}}}};
  };
  const nlohmann::json stored_plain = {{"custom", {{"type", "api_key"}, {"key", "STORED"}}}};
  const struct {
    const char* what;
    nlohmann::json provider, auth;
    bool waits;
  } cases[] = {
      {"a key from a variable", plain, nlohmann::json::object(), false},
      {"a models.json key command", with("apiKey", command), nlohmann::json::object(), true},
      {"a provider header command", with("headers", {{"X-Team", command}}), nlohmann::json::object(), true},
      {"a model header command", with("models", {{{"id", "m"}, {"headers", {{"X-Model", command}}}}}),
       nlohmann::json::object(), true},
      {"a stored key before the command", with("apiKey", command), stored_plain, false},
      {"a sign-in far from its end", plain, sign_in(32503680000000), false},
      {"a sign-in due for its refresh", plain, sign_in(1), true},
      {"a stored key command not run yet", plain, nlohmann::json{{"custom", {{"type", "api_key"}, {"key", command}}}},
       true},
  };
  for (const auto& c : cases) {
    std::ofstream(managed_ / "models.json") << nlohmann::json{{"providers", {{"custom", c.provider}}}}.dump();
    std::ofstream(managed_ / "auth.json") << c.auth.dump();
    const std::string key = prepare("s-waits");
    const RelayHeaders headers = {{"Authorization", "Bearer " + key}};
    const auto found = find_relay_key(headers);
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(!relay_target_at_hand(*found, "custom", "/chat/completions", headers), c.waits) << c.what;
  }
  EXPECT_FALSE(fs::exists(runs)) << "no command ran to tell";
  // A stored key's command, once run for the key, is remembered: its next call does not wait.
  const std::string key = prepare("s-waits");
  const RelayHeaders headers = {{"Authorization", "Bearer " + key}};
  ASSERT_TRUE(relay_target("custom", "/chat/completions", headers));
  EXPECT_TRUE(relay_target_at_hand(*find_relay_key(headers), "custom", "/chat/completions", headers));
}

}  // namespace
}  // namespace tessellar::pi
