// How terminal output becomes text: UTF-8 cut across reads is put back together, broken bytes become U+FFFD, and the
// kept output drops its oldest text at a character boundary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/agent_terminal.hpp"

namespace tessellar::live {
namespace {

TEST(AgentTerminalText, ReadsBecomeTextWithSplitSequencesJoinedAndBadBytesReplaced) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string text;   // all reads decoded, in order
    std::string carry;  // left waiting after the last read
  };
  const std::string bad = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", {"ab\r\n"}, "ab\r\n", ""},
      {"two-byte split", {"x\xC3", "\xA9y"}, "x\xC3\xA9y", ""},
      {"four-byte split thrice", {"\xF0", "\x9F\x98", "\x80"}, "\xF0\x9F\x98\x80", ""},
      {"cut at the end waits", {"a\xE2\x94"}, "a", "\xE2\x94"},
      {"lone continuation", {"\x80z"}, bad + "z", ""},
      {"invalid lead", {"\xFF\xC0"}, bad + bad, ""},
      {"surrogate", {"\xED\xA0\x80"}, bad + bad + bad, ""},
      {"truncated then ascii", {"\xE2\x94q"}, bad + "q", ""},
      {"above U+10FFFF", {"\xF4\x90\x80\x80"}, bad + bad + bad + bad, ""},
  };
  for (const auto& c : cases) {
    std::string carry, text;
    for (const auto& read : c.reads) text += decode_terminal_bytes(carry, read);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(carry, c.carry) << c.name;
  }
}

TEST(AgentTerminalText, KeptOutputDropsTheOldestTextAtACharacterBoundary) {
  std::string output;
  append_bounded_output(output, "0123456789", 16);
  EXPECT_EQ(output, "0123456789");
  // Past the limit it keeps the newest three quarters.
  append_bounded_output(output, "abcdefghij", 16);
  EXPECT_EQ(output, "89abcdefghij");
  EXPECT_LE(output.size(), 16u);
  // Never half a character: "é" is two bytes, the cut moves past its second.
  std::string wide;
  for (int i = 0; i < 10; ++i) append_bounded_output(wide, "\xC3\xA9", 16);
  EXPECT_LE(wide.size(), 16u);
  EXPECT_EQ(wide.size() % 2, 0u);
  EXPECT_EQ(static_cast<unsigned char>(wide.front()), 0xC3);
}

}  // namespace
}  // namespace tessellar::live
