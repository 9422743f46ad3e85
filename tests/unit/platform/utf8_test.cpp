#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tessellar::platform;

// "a", "é" (2 bytes), "€" (3 bytes), "😀" (4 bytes).
const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

TEST(Utf8, CountsAndCutsWholeCharacters) {
  EXPECT_EQ(code_point_count(""), 0u);
  EXPECT_EQ(code_point_count(mixed), 4u);

  const std::size_t offsets[] = {0, 1, 3, 6, 10, 10};
  for (std::size_t count = 0; count < std::size(offsets); ++count) {
    EXPECT_EQ(code_point_offset(mixed, count), offsets[count]) << count;
  }

  // Inside the euro sign (bytes 3..5): back to its start, forward past its end.
  EXPECT_EQ(code_point_boundary_before(mixed, 4), 3u);
  EXPECT_EQ(code_point_boundary_after(mixed, 4), 6u);
  EXPECT_EQ(code_point_boundary_before(mixed, 3), 3u);
  EXPECT_EQ(code_point_boundary_after(mixed, 6), 6u);
  EXPECT_EQ(code_point_boundary_before(mixed, 99), mixed.size());
  EXPECT_EQ(code_point_boundary_after(mixed, 99), 99u);
}

TEST(Utf8Lossy, ReplacesEachIllFormedSequenceOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                              // a cut three-byte sequence is one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is not UTF-8
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(utf8_lossy(input), expected);
}

}  // namespace
