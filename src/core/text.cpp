/*
 * Trims, joins, lower-cases and cuts UTF-8 text. The Unicode functions step by code point with
 * ICU, the ASCII ones by byte, which leaves multi-byte characters whole. The two plain trims
 * return views, so the caller's text must outlive their results; the other functions return
 * strings of their own.
 */
#include "core/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "json/writer.hpp"

namespace tessellar::core {

std::string_view trim_white_space(std::string_view text) {
  const auto size = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < size) {
    // Steps a copy, so that begin stays in front of the first character that is not white space.
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(text.data(), next, size, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = size;
  // Stops at begin, so a text of white space alone, already used up by the first loop, gives an
  // empty view.
  while (end > begin) {
    int32_t before = end;
    UChar32 c;
    U8_PREV(text.data(), begin, before, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = before;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::optional<std::string> trim_white_space_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  const auto size = static_cast<int32_t>(text.size());
  int32_t at = 0;
  bool pending_space = false;
  while (at < size) {
    const int32_t start = at;
    UChar32 c;
    U8_NEXT(text.data(), at, size, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      // A space is only noted here and written before the next kept character, which drops the
      // runs at both ends: " a \t b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    // Copies the original bytes, so an ill-formed sequence passes through unchanged.
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
  }
  return out;
}

std::string_view trim_ascii_white_space(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(blanks);
  // Blank text gives an empty view at its end, still inside the caller's text.
  if (first == std::string_view::npos) return text.substr(text.size());
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  // The char argument picks the one-byte overload from the header, not this function again.
  for (auto& c : out) c = ascii_upper(c);
  return out;
}

}  // namespace tessellar::core

namespace tessellar::core {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  json::append_debug_escaped(out, text, false);
  out += "\"";
  return out;
}

std::string first_code_points(std::string_view text, std::size_t count) {
  const auto size = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  // The index moves by whole sequences, so the cut never splits a character: two code points of
  // "h", U+00E9, "llo" are three bytes. A count beyond the end gives the whole text.
  for (std::size_t n = 0; n < count && i < size; ++n) {
    UChar32 c;
    U8_NEXT(text.data(), i, size, c);
  }
  return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

}  // namespace tessellar::core
