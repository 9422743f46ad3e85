// A confined Pi's agent folder names the relay and holds only its session's key; the relay puts the managed
// credential where Pi put the key, for the providers it serves, and opens for no other key.
#include "pi/provider_relay.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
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

  // Writes the lane's folder for `session` and gives back the key its models.json names.
  std::string prepare(const std::string& session) {
    env_ = {{"CUSTOM_KEY", "CUSTOM-SECRET"}, {"GROQ_API_KEY", "GROQ-SECRET"}, {"PATH", "/bin"}};
    const auto written = write_lane_credentials(managed_, lane_, "http://127.0.0.1:9", session, env_);
    EXPECT_TRUE(written) << written.error().text;
    return nlohmann::json::parse(read_text(lane_ / "models.json"))["providers"]["custom"]["apiKey"];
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
  // A sign-in the relay does not refresh stays the lane's own copy.
  EXPECT_NE(auth.find("CODEX-ACCESS"), std::string::npos);
  EXPECT_EQ(env_, (std::map<std::string, std::string>{{"PATH", "/bin"}}));
  const auto lane_auth = nlohmann::json::parse(auth);
  EXPECT_EQ(lane_auth["anthropic"]["access"], "sk-ant-oat01-" + key) << "Pi takes it for a sign-in token";
  EXPECT_EQ(lane_auth["groq"]["key"], key);
}

TEST_F(ProviderRelayTest, TheRelayPutsTheManagedCredentialWherePiPutTheKey) {
  const std::string key = prepare("s1");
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
       "x-api-key",
       key,
       "https://api.groq.com/openai/v1/chat/completions",
       {"x-api-key: GROQ-SECRET", "Expect:"}},
  };
  for (const auto& c : cases) {
    const auto target =
        relay_target(c.provider, c.rest, {{c.header, c.value}, {"Host", "127.0.0.1:9"}, {"Accept-Encoding", "gzip"}},
                     [] { return std::string_view("{}"); });
    ASSERT_TRUE(target) << c.provider << ": " << target.error().text;
    EXPECT_EQ(target->url, c.url);
    EXPECT_EQ(target->headers, c.sent) << c.provider;
  }
  // The model a request names brings its own headers.
  const auto for_model = relay_target("custom", "/chat/completions", {{"Authorization", "Bearer " + key}},
                                      [] { return std::string_view(R"({"model":"m","stream":true})"); });
  ASSERT_TRUE(for_model);
  EXPECT_EQ(for_model->headers.back(), "X-Model: MODEL-SECRET");
  const auto refused = [&](const std::string& provider, const std::string& value) {
    const auto target = relay_target(provider, "/x", {{"Authorization", value}});
    return target ? core::FailureCode::failed : target.error().code;
  };
  EXPECT_TRUE(relay_key_is_live({{"x-api-key", key}}));
  EXPECT_FALSE(relay_key_is_live({{"Authorization", "Bearer CUSTOM-SECRET"}, {"X-Other", key}}));
  EXPECT_EQ(refused("custom", "Bearer CUSTOM-SECRET"), core::FailureCode::forbidden);
  EXPECT_EQ(refused("custom", "Bearer"), core::FailureCode::forbidden);
  EXPECT_EQ(refused("nowhere", "Bearer " + key), core::FailureCode::not_found);
  // The session's next start: its earlier key opens nothing.
  const std::string next = prepare("s1");
  EXPECT_EQ(refused("custom", "Bearer " + key), core::FailureCode::forbidden);
  EXPECT_TRUE(relay_target("custom", "/x", {{"Authorization", "Bearer " + next}}));
  // A key that resolves to nothing (its command fails) is refused as Pi refuses it, by name.
  std::ofstream(managed_ / "models.json") << R"({"providers":{"custom":{"baseUrl":"https://custom.example/v1",
      "api":"openai-completions","apiKey":"!false","models":[{"id":"m"}]}}})";
  const auto none = relay_target("custom", "/x", {{"Authorization", "Bearer " + next}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, core::FailureCode::forbidden);
  EXPECT_TRUE(none.error().text.starts_with("No API key found for custom")) << none.error().text;
}

}  // namespace
}  // namespace tessellar::pi
