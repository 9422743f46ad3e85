/*
 * Builds on ICU to fold case and to cut UTF-8 text between code points.
 */
#include "tasks/comment_text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "core/ids.hpp"

namespace tessellar::tasks::comment_text {

std::string fold_case(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// The limit is checked before each step, so the ellipsis appears only when another code point
// remains: with a limit of 3, "abcd" becomes "abc…" and "abc" stays unchanged.
std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  auto i = static_cast<std::int32_t>(0);
  const auto size = static_cast<std::int32_t>(text.size());
  while (i < size) {
    if (count == max_chars) return std::string(text.substr(0, static_cast<std::size_t>(i))) + "\u2026";
    U8_FWD_1(text.data(), i, size);
    ++count;
  }
  return std::string(text);
}

std::string new_comment_id() {
  return core::generate_uuid_id("task-comment");
}

}  // namespace tessellar::tasks::comment_text
