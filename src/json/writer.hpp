#pragma once
// Low-level pieces of the compact JSON writer shared by every record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessellar::json {

// A JSON string literal. Bytes that are not valid UTF-8 are written as U+FFFD, so the output is
// always valid JSON text.
void append_quoted(std::string& out, std::string_view text);

// A free value: members of objects in ascending byte order, non-finite numbers as null.
void append_tree(std::string& out, const nlohmann::json& tree);

// Length of the valid UTF-8 sequence at p (before q), or 0 when the bytes there are not one; 1 for ASCII. Inline:
// the reader validates each sequence as it meets it.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* q) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(q - p) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// Bytes [p, q) are valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(const char* p, const char* q);

}  // namespace tessellar::json
