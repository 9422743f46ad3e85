// The reply kept for a follower that joins mid-reply: what is kept, when it is let go, and how it is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/stream_so_far.hpp"

namespace tessellar::live {
namespace {

using json = nlohmann::json;

StreamedEvent streamed(std::uint64_t sequence, json event, std::string run = "run-1") {
  StreamedEvent out;
  out.envelope = {"s1", std::move(run), ::tessellar::json::JsonValue(std::move(event)), "now"};
  out.sequence = sequence;
  return out;
}

json start(const char* role = "assistant") {
  return {{"type", "message_start"}, {"message", {{"role", role}}}};
}
json delta(const char* type, const std::string& text, int block = 0) {
  return {{"type", "message_update"},
          {"assistantMessageEvent", {{"type", type}, {"contentIndex", block}, {"delta", text}}}};
}

// Each kept event as "type[:delta]@sequence".
std::vector<std::string> shown(const StreamSoFar& kept) {
  std::vector<std::string> out;
  for (const auto& event : kept.so_far()) {
    const json& tree = event.envelope.event.get();
    std::string line = tree.value("type", "");
    if (tree.contains("assistantMessageEvent")) line += ":" + tree["assistantMessageEvent"].value("delta", "");
    out.push_back(line + "@" + std::to_string(event.sequence));
  }
  return out;
}

TEST(StreamSoFar, KeepsTheAssistantReplyFromItsStartWithItsDeltasInARowAsOne) {
  StreamSoFar kept;
  std::uint64_t n = 0;
  // Before an assistant message starts nothing is kept: a user message, a tool's events.
  for (const json& before : {json{{"type", "agent_start"}}, start("user"), json{{"type", "tool_execution_start"}}})
    kept.note(streamed(++n, before), 10);
  EXPECT_TRUE(kept.so_far().empty());
  for (const json& event : {start(), delta("thinking_delta", "hm"), delta("thinking_delta", "m"),
                            delta("text_delta", "Hel"), delta("text_delta", "lo"), delta("text_delta", "!", 1),
                            json{{"type", "extension_ui_request"}}, delta("text_delta", " more", 1)})
    kept.note(streamed(++n, event), 10);
  EXPECT_EQ(shown(kept),
            (std::vector<std::string>{"message_start@4", "message_update:hmm@6", "message_update:Hello@8",
                                      "message_update:!@9", "extension_ui_request@10", "message_update: more@11"}));
}

TEST(StreamSoFar, LetsTheReplyGoAtItsEndOrPastItsLimit) {
  for (const char* end : {"message_end", "turn_end", "agent_end", "error", "delivery_error"}) {
    StreamSoFar kept;
    kept.note(streamed(1, start()), 10);
    kept.note(streamed(2, delta("text_delta", "a")), 10);
    kept.note(streamed(3, {{"type", end}}), 10);
    EXPECT_TRUE(kept.so_far().empty()) << end;
    // What comes after is no reply's until the next one starts.
    kept.note(streamed(4, delta("text_delta", "b")), 10);
    EXPECT_TRUE(kept.so_far().empty()) << end;
  }
  // A reply past the limit is given in no part, and the next one is kept again.
  StreamSoFar kept(25);
  kept.note(streamed(1, start()), 10);
  kept.note(streamed(2, delta("text_delta", "a")), 10);
  kept.note(streamed(3, delta("text_delta", "b")), 10);
  EXPECT_TRUE(kept.so_far().empty());
  kept.note(streamed(4, start()), 10);
  EXPECT_EQ(shown(kept), (std::vector<std::string>{"message_start@4"}));
}

}  // namespace
}  // namespace tessellar::live
