/*
 * Checks percent decoding case by case: two hex digits after a "%" become one byte, and a plus
 * turns into a space only on request.
 */
#include "platform/url_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tessellar::platform::percent_decode;

TEST(UrlText, PercentDecodingKeepsWhatIsNoEscape) {
  struct Case {
    std::string sent;
    bool plus_is_space;
    std::string decoded;
  };
  // In "%%41" the first "%" stands for itself and the second begins "%41", giving "%A".
  const Case cases[] = {
      {"a%20b%2Fc", false, "a b/c"},
      {"%e2%9c%93", false, "\xe2\x9c\x93"},
      {"%00x", false, std::string("\0x", 2)},
      // A "%" that starts no escape, at the end too, stands for itself.
      {"100%", false, "100%"},
      {"%4", false, "%4"},
      {"%zz%41", false, "%zzA"},
      {"%%41", false, "%A"},
      {"a+b%2B", false, "a+b+"},
      {"a+b%2B", true, "a b+"},
      {"\xff \x7f", false, "\xff \x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.sent, c.plus_is_space), c.decoded) << c.sent;
}

}  // namespace
