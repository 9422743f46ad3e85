#include "core/text_pattern.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using tessellar::core::TextPattern;

// The pattern's text is not kept: a match must still work after the string it was made from is gone, and a moved
// pattern matches as the original did.
TEST(TextPattern, WholeOrPartMatchesWithAndWithoutCase) {
  std::string source = "to+ken";
  TextPattern plain(source);
  TextPattern any_case(source, true);
  source.assign("xxxxxx");
  EXPECT_TRUE(plain.matches("tooken"));
  EXPECT_FALSE(plain.matches("a tooken"));
  EXPECT_TRUE(plain.found_in("a tooken"));
  EXPECT_FALSE(plain.found_in("X-TOKEN"));
  EXPECT_TRUE(any_case.found_in("X-TOKEN"));
  const TextPattern moved = std::move(any_case);
  EXPECT_TRUE(moved.matches("ToKen"));
}

TEST(TextPattern, EveryMatchWithItsPlaceAndGroups) {
  const TextPattern pair(R"((\w+)=(\d+)?)");
  const auto found = pair.all_matches("a=1 bc= d=22");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].position, 0u);
  EXPECT_EQ(found[0].length, 3u);
  EXPECT_EQ(found[0].groups, (std::vector<std::string>{"a=1", "a", "1"}));
  // A group that took no part reads empty.
  EXPECT_EQ(found[1].position, 4u);
  EXPECT_EQ(found[1].groups, (std::vector<std::string>{"bc=", "bc", ""}));
  EXPECT_EQ(found[2].position, 8u);
  EXPECT_EQ(found[2].length, 4u);
  EXPECT_TRUE(pair.all_matches("none here").empty());
  EXPECT_EQ(TextPattern(":[a-z_]+").replace_all("/tasks/:task_id/comments/:id", ":"), "/tasks/:/comments/:");
  EXPECT_EQ(TextPattern("(a)(b)").replace_all("xaby", "$2$1"), "xbay");
}

TEST(TextPattern, APatternTheEngineRefusesThrows) {
  EXPECT_THROW(TextPattern("(unclosed"), std::runtime_error);
  EXPECT_THROW(TextPattern("[z-a]"), std::runtime_error);
}

}  // namespace
