// The scripted model provider itself: what the Pi tests rely on when they look at what the model answered.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_model_server.hpp"
#include "fixtures/http_client.hpp"
#include "json/tree_text.hpp"

namespace {

using njson = nlohmann::json;

// The text of a streamed answer: the content pieces of its chunks, joined.
std::string fake_model_streamed_text(const std::string& body) {
  std::string text;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
    const njson chunk = tessellar::json::parse_tree(line.substr(6));
    for (const auto& choice : chunk.value("choices", njson::array()))
      if (choice.contains("delta") && choice["delta"].contains("content") && choice["delta"]["content"].is_string())
        text += choice["delta"]["content"].get<std::string>();
  }
  return text;
}

// Pieces are cut by bytes; one cut inside a character made the answer unserialisable, and the server answered 500.
TEST(FakeModelServerTest, AnEchoOfCharactersOfSeveralBytesStreamsWhole) {
  tessellar::testing::FakeModelServer model;
  for (const std::string said : {"ünïcödé ✓ ärger über öl", "ab€€€€€€€€€€€€", "日本語のテキストです"}) {
    const njson request = {
        {"model", "fake-1"}, {"stream", true}, {"messages", njson::array({{{"role", "user"}, {"content", said}}})}};
    const auto reply =
        tessellar::testing::http_request(model.port(), "POST", "/v1/chat/completions",
                                         {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}}, request.dump());
    ASSERT_EQ(reply.status, 200u) << said << ": " << reply.body;
    EXPECT_EQ(fake_model_streamed_text(reply.body), "Hello from fake model. You said: " + said);
  }
}

}  // namespace
