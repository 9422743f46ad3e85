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

// The same as a tree's dump writes it (nlohmann's, invalid bytes replaced): each longest run that begins a valid
// sequence but does not end one is a single U+FFFD, where append_quoted writes one for each byte.
void append_tree_quoted(std::string& out, std::string_view text);
// A finite double as a tree's dump writes it (shortest form that reads back, "1.0" for whole values).
void append_tree_double(std::string& out, double value);
// A tree's compact dump, invalid bytes replaced.
void append_tree_dump(std::string& out, const nlohmann::json& tree);

// A text's debug form, without the quotes around it: quotes and backslashes escaped, \n \r \t as such, NUL as \0
// (or as \u{0} where `nul_as_zero` is false, as log lines have it) and every other control byte as \u{hex}.
void append_debug_escaped(std::string& out, std::string_view text, bool nul_as_zero = true);

// A free value: members of objects in ascending byte order, non-finite numbers as null.
void append_tree(std::string& out, const nlohmann::json& tree);

// Length of the valid UTF-8 sequence at p (before q), or 0 when the bytes there are not one; 1 for ASCII. Inline:
// the reader validates each sequence as it meets it.
[[gnu::always_inline]] inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* q) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  const auto follows = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  const std::size_t room = static_cast<std::size_t>(q - p);
  // The second byte's range rules out overlong forms, surrogates and code points above U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) return room >= 2 && follows(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (room < 3 || !follows(p[1]) || !follows(p[2])) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (room < 4 || !follows(p[1]) || !follows(p[2]) || !follows(p[3])) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// Bytes [p, q) are valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(const char* p, const char* q);
// The same, where the bytes from p up to `readable` (at or past q) may all be read: 32 at a time then, on machines
// that have the instructions.
bool valid_utf8(const char* p, const char* q, const char* readable);

}  // namespace tessellar::json
