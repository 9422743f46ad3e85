#include "core/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "json/writer.hpp"

namespace {

using tessellar::core::ascii_lower;
using tessellar::core::trim_ascii_white_space;
using tessellar::core::trim_white_space;
using tessellar::core::trim_white_space_or_none;

// One input, trimmed by both rules: the Unicode rule knows every White_Space character, the ASCII rule only the six
// ASCII blanks; ill-formed UTF-8 ends the Unicode trimming where it starts and is never white space.
TEST(TrimWhiteSpace, UnicodeAndAsciiRulesSideBySide) {
  struct Case {
    std::string_view input;
    std::string_view unicode;
    std::string_view ascii;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\r\nline\r\n", "line", "line"},
      {"\u00A0x\u00A0", "x", "\u00A0x\u00A0"},    // no-break space
      {" \u3000x\u3000 ", "x", "\u3000x\u3000"},  // ideographic space
      {"\u2028x\u2029", "x", "\u2028x\u2029"},    // line and paragraph separators
      {"\u0085\u1680x\u202F\u205F", "x", "\u0085\u1680x\u202F\u205F"},
      {"\u00A0\u3000 \u2028\t", "", "\u00A0\u3000 \u2028"},  // only white space
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},   // zero width space is no White_Space
      {"\xFF x ", "\xFF x", "\xFF x"},                       // a byte that starts nothing
      {" x \xC0\xA0", "x \xC0\xA0", "x \xC0\xA0"},           // an overlong space is not a space
      {" \xE3\x80 ", "\xE3\x80", "\xE3\x80"},                // U+3000 cut short
      {"\xA0 x ", "\xA0 x", "\xA0 x"},                       // a lone continuation byte, not U+00A0
      {" \xC2\xA0\x80 ", "\x80", "\xC2\xA0\x80"},            // U+00A0, then a stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.unicode) << ::testing::PrintToString(std::string(c.input));
    EXPECT_EQ(trim_ascii_white_space(c.input), c.ascii) << ::testing::PrintToString(std::string(c.input));
  }
}

// Callers keep the trimmed view of text they own (path segments, template pieces), so no copy is made.
TEST(TrimWhiteSpace, ResultViewsTheGivenText) {
  const std::string text = "\u3000 name \n";
  EXPECT_EQ(trim_white_space(text).data(), text.data() + 4);
  EXPECT_EQ(trim_ascii_white_space(text).data(), text.data());
}

TEST(TrimWhiteSpace, OrNoneIsAbsentForAbsentAndBlankText) {
  EXPECT_EQ(trim_white_space_or_none(std::nullopt), std::nullopt);
  EXPECT_EQ(trim_white_space_or_none(std::string()), std::nullopt);
  EXPECT_EQ(trim_white_space_or_none(std::string(" \u3000\u00A0\t")), std::nullopt);
  EXPECT_EQ(trim_white_space_or_none(std::string("\u2028 note \u2029")), "note");
  EXPECT_EQ(trim_white_space_or_none(std::string(" \xFF ")), "\xFF");
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("MiXeD-09_Z"), "mixed-09_z");
  // Kelvin sign, capital A with diaeresis and a capital I with dot keep their bytes.
  EXPECT_EQ(ascii_lower("K\u212A\u00C4\u0130"), "k\u212A\u00C4\u0130");
  EXPECT_EQ(ascii_lower(""), "");

  using tessellar::core::ascii_upper;
  using tessellar::core::is_ascii_alnum;
  using tessellar::core::is_ascii_digit;
  using tessellar::core::is_ascii_letter;
  for (const char c : std::string_view("azAZ")) EXPECT_TRUE(is_ascii_letter(c)) << c;
  for (const char c : std::string_view("@[`{09\xC3\xA4\xFF")) EXPECT_FALSE(is_ascii_letter(c)) << int(c);
  EXPECT_TRUE(is_ascii_digit('0') && is_ascii_digit('9') && !is_ascii_digit('/') && !is_ascii_digit(':'));
  EXPECT_TRUE(is_ascii_alnum('q') && is_ascii_alnum('7') && !is_ascii_alnum('-') && !is_ascii_alnum('\xB2'));
  EXPECT_EQ(ascii_upper('a'), 'A');
  EXPECT_EQ(ascii_upper('z'), 'Z');
  EXPECT_EQ(ascii_upper('Q'), 'Q');
  EXPECT_EQ(ascii_upper('{'), '{');
  EXPECT_EQ(ascii_upper('\xE4'), '\xE4');
}

}  // namespace

// Log lines and the reader's messages share one escaping; only NUL differs between them.
TEST(DebugQuoted, EscapesQuotesBackslashesAndControlBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string input;
    std::string logged;
    std::string described;
  };
  const Case cases[] = {
      {"plain \u00e9",
       R"("plain )"
       "\u00e9\"",
       R"("plain )"
       "\u00e9\""},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"x\0y"s, R"("x\u{0}y")", R"("x\0y")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")", R"("\u{1}\u{1f}\u{7f}")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessellar::core::debug_quoted(c.input), c.logged) << c.logged;
    std::string described = "\"";
    tessellar::json::append_debug_escaped(described, c.input);
    EXPECT_EQ(described + "\"", c.described) << c.described;
  }
}
