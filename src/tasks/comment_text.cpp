#include "tasks/comment_text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <random>

namespace tessellar::tasks::comment_text {

namespace {

// Byte offset of the first character at or after `from` that is not white space, or the size.
std::size_t skip_space(std::string_view text, std::size_t from) {
  auto i = static_cast<std::int32_t>(from);
  const auto size = static_cast<std::int32_t>(text.size());
  while (i < size) {
    std::int32_t next = i;
    UChar32 c = 0;
    U8_NEXT(text.data(), next, size, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return static_cast<std::size_t>(i);
    i = next;
  }
  return text.size();
}

}  // namespace

std::string trim(std::string_view text) {
  const std::size_t begin = skip_space(text, 0);
  std::size_t end = begin;
  auto i = static_cast<std::int32_t>(begin);
  const auto size = static_cast<std::int32_t>(text.size());
  while (i < size) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, size, c);
    if (c < 0 || !u_isUWhiteSpace(c)) end = static_cast<std::size_t>(i);
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> normalized_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string fold_case(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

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
  static thread_local std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t value = device();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id = "task-comment-";
  for (std::uint8_t byte : bytes) {
    id += hex[byte >> 4];
    id += hex[byte & 0x0f];
  }
  return id;
}

}  // namespace tessellar::tasks::comment_text
