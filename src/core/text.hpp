#pragma once
// Small text rules shared by every service. Each caller picks the white-space rule it has always used: Unicode
// for names and settings, ASCII where only the six ASCII blanks count.
#include <optional>
#include <string>
#include <string_view>

namespace tessellar::core {

// Unicode White_Space removed from both ends (ill-formed UTF-8 stops the trimming where it starts). The result
// views `text`.
std::string_view trim_white_space(std::string_view text);

// The text trimmed as above; absent when absent or nothing is left.
std::optional<std::string> trim_white_space_or_none(const std::optional<std::string>& text);

// Runs of Unicode White_Space become one space; none is left at either end.
std::string collapse_white_space(std::string_view text);

// Space, tab, line feed, vertical tab, form feed and carriage return removed from both ends; every other byte
// (non-ASCII white space included) stays. The result views `text`.
std::string_view trim_ascii_white_space(std::string_view text);

// The text in double quotes, with quotes, backslashes and control characters escaped (the debug form of a text in
// log lines and start-up failures).
std::string debug_quoted(std::string_view text);

// The first `count` code points of UTF-8 text (an ill-formed sequence counts as one).
std::string first_code_points(std::string_view text, std::size_t count);

// ASCII letters lower-cased; every other byte as it is.
std::string ascii_lower(std::string_view text);
// ASCII letters upper-cased; every other byte as it is.
std::string ascii_upper(std::string_view text);
// Full Unicode lower-casing (root locale).
std::string unicode_lower(std::string_view text);

// Byte tests and case mapping for ASCII only; every byte outside A-Z, a-z and 0-9 is none of these.
constexpr bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alnum(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c);
}
constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace tessellar::core
