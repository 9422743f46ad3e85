/*
 * Checks UTF-8 and appends JSON text to a caller's string. valid_utf8 takes the AVX2 check when
 * the processor has it and the scalar one otherwise. Writing comes in two forms: append_quoted and
 * append_tree replace each invalid byte by itself and lay doubles out through append_double, while
 * append_tree_quoted, append_tree_double and append_tree_dump follow nlohmann's own output. Both
 * quoting functions share append_quoted_as. The appending functions add to what the string already
 * holds, so calls can be chained into one text.
 */
#include "json/writer.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "json/text_reader.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Says only that the AVX2 code can be compiled; has_avx2 decides at run time whether it is called.
#define TESSELLAR_JSON_AVX2 1
#endif

namespace tessellar::json {

namespace {

bool needs_escape(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

}  // namespace

namespace {

bool valid_utf8_scalar(const unsigned char* a, const unsigned char* b) {
  while (a < b) {
    if (*a < 0x80) {
      ++a;
      // Whole ASCII words at a time.
      while (b - a >= 8) {
        std::uint64_t w;
        std::memcpy(&w, a, 8);
        // A set top bit in any of the eight bytes means a non-ASCII byte, so the outer loop goes
        // on byte by byte up to it.
        if (w & 0x8080808080808080ull) break;
        a += 8;
      }
      continue;
    }
    const std::size_t n = utf8_sequence(a, b);
    if (n == 0) return false;
    a += n;
  }
  return true;
}

#if TESSELLAR_JSON_AVX2
// 32 bytes at a time by table lookups on the high and low halves of each byte and of the one before it: every
// error that two neighbouring bytes show (a lead without its continuation, a continuation without a lead, overlong
// forms, surrogates, code points above U+10FFFF) is a bit that all three lookups share; the continuations that the
// third and fourth bytes of a sequence need are checked against the lead two and three bytes back.
namespace avx2 {

constexpr std::uint8_t too_short = 1 << 0;   // a lead byte not followed by a continuation
constexpr std::uint8_t too_long = 1 << 1;    // a continuation after ASCII
constexpr std::uint8_t overlong_3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t too_large = 1 << 3;   // F4 90..BF, F5..FF
constexpr std::uint8_t surrogate = 1 << 4;   // ED A0..BF
constexpr std::uint8_t overlong_2 = 1 << 5;  // C0, C1
// F5..FF before 80..8F. It can share a bit with overlong_4: both need a lead of F0..FF and a
// second byte of 80..8F, and the low-half table sets the bit for 0 and 5..F only, so F1..F4 pass.
constexpr std::uint8_t too_large_1000 = 1 << 6;
constexpr std::uint8_t overlong_4 = 1 << 6;  // F0 80..8F
// Not an error by itself: it is right in the third and fourth bytes of a sequence, which
// block_errors settles with its last XOR.
constexpr std::uint8_t two_conts = 1 << 7;   // a continuation after a continuation
// These three do not depend on the low half of the first byte, so every entry of that table lets
// them through.
constexpr std::uint8_t carry = too_short | too_long | two_conts;

// The byte shuffle looks up within each 128-bit half separately, so the 16 entries are given
// twice.
#define TESSELLAR_TABLE16(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i high_nibbles(__m256i v) {
  // The shift works on 16-bit units and pulls in bits of the neighbouring byte; the mask removes
  // them.
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// The bytes of `input` moved up by N, the last N of `prev` shifted in.
template <int N>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i before(__m256i input, __m256i prev) {
  // The align instruction also works per 128-bit half. The permute builds the upper half of prev
  // followed by the lower half of input, so that each half of input is joined to the 16 bytes just
  // before it.
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

// Non-zero bytes where `input`, read after `prev`, is not valid UTF-8.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i block_errors(__m256i input, __m256i prev) {
  const auto c = [](std::uint8_t v) { return static_cast<char>(v); };
  const __m256i byte_1_high_table = TESSELLAR_TABLE16(
      c(too_long), c(too_long), c(too_long), c(too_long), c(too_long), c(too_long), c(too_long), c(too_long),
      c(two_conts), c(two_conts), c(two_conts), c(two_conts), c(too_short | overlong_2), c(too_short),
      c(too_short | overlong_3 | surrogate), c(too_short | too_large | too_large_1000 | overlong_4));
  const __m256i byte_1_low_table =
      TESSELLAR_TABLE16(c(carry | overlong_3 | overlong_2 | overlong_4), c(carry | overlong_2), c(carry), c(carry),
                        c(carry | too_large), c(carry | too_large | too_large_1000),
                        c(carry | too_large | too_large_1000), c(carry | too_large | too_large_1000),
                        c(carry | too_large | too_large_1000), c(carry | too_large | too_large_1000),
                        c(carry | too_large | too_large_1000), c(carry | too_large | too_large_1000),
                        c(carry | too_large | too_large_1000), c(carry | too_large | too_large_1000 | surrogate),
                        c(carry | too_large | too_large_1000), c(carry | too_large | too_large_1000));
  const __m256i byte_2_high_table = TESSELLAR_TABLE16(
      c(too_short), c(too_short), c(too_short), c(too_short), c(too_short), c(too_short), c(too_short), c(too_short),
      c(too_long | overlong_2 | two_conts | overlong_3 | too_large_1000 | overlong_4),
      c(too_long | overlong_2 | two_conts | overlong_3 | too_large),
      c(too_long | overlong_2 | two_conts | surrogate | too_large),
      c(too_long | overlong_2 | two_conts | surrogate | too_large), c(too_short), c(too_short), c(too_short),
      c(too_short));
  const __m256i prev1 = before<1>(input, prev);
  const __m256i special = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(byte_1_high_table, high_nibbles(prev1)),
                       _mm256_shuffle_epi8(byte_1_low_table, _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
      _mm256_shuffle_epi8(byte_2_high_table, high_nibbles(input)));
  // Third bytes follow E0..FF two back, fourth bytes F0..FF three back: those must be continuations after a
  // continuation, and only those may be.
  const __m256i third = _mm256_subs_epu8(before<2>(input, prev), _mm256_set1_epi8(c(0xE0 - 0x80)));
  // The saturating subtraction leaves the top bit set only for leads from the limit up: 0xEF -
  // 0x70 is 0x7F, while 0xF0 - 0x70 is 0x80.
  const __m256i fourth = _mm256_subs_epu8(before<3>(input, prev), _mm256_set1_epi8(c(0xF0 - 0x80)));
  const __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(c(0x80)));
  // The top bit is also two_conts, so a continuation that is both required and present cancels
  // out, and one without the other remains as an error. In E2 82 AC, the byte AC has E2 two back
  // (0x80) and follows the continuation 82 (0x80), which gives 0.
  return _mm256_xor_si256(must_continue, special);
}

#undef TESSELLAR_TABLE16

// Non-zero when the block ends inside a sequence.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i ends_inside(__m256i input) {
  // Only the last three bytes can exceed their limits: a lead of C0 or more in the last place, E0
  // or more in the second last, F0 or more in the third last. Each would need bytes from the next
  // block.
  const __m256i last_leads = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                                              static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  return _mm256_subs_epu8(input, last_leads);
}

// Needs readable at or after q, with every byte before readable open to loading. Errors are
// gathered over the whole input and tested once at the end, so invalid text is not left early.
[[gnu::target("avx2")]] bool valid(const unsigned char* p, const unsigned char* q, const unsigned char* readable) {
  __m256i error = _mm256_setzero_si256();
  __m256i prev = _mm256_setzero_si256();
  __m256i prev_inside = _mm256_setzero_si256();
  for (; q - p >= 32; p += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if (_mm256_movemask_epi8(input) == 0) {
      // An ASCII block can only be wrong by cutting off a sequence begun in the block before, so
      // the table lookups are skipped. Other blocks find such a cut through prev.
      error = _mm256_or_si256(error, prev_inside);
      prev_inside = _mm256_setzero_si256();
    } else {
      error = _mm256_or_si256(error, block_errors(input, prev));
      prev_inside = ends_inside(input);
    }
    prev = input;
  }
  // The rest, zeros after it: a sequence cut by the end then shows as one cut by ASCII.
  const auto left = static_cast<int>(q - p);
  __m256i input;
  // The load may run past q as long as it stays before readable; the mask then zeroes what lies
  // beyond. With left at 5, bytes 0 to 4 are kept.
  if (readable - p >= 32) {
    const __m256i index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                           22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    input = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                             _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(left)), index));
  } else {
    // Too close to the end of the readable bytes for a full load, so the rest is copied into a
    // zeroed block.
    alignas(32) unsigned char rest[32] = {};
    std::memcpy(rest, p, static_cast<std::size_t>(left));
    input = _mm256_load_si256(reinterpret_cast<const __m256i*>(rest));
  }
  // Runs even when nothing is left: the block is then all zeros, and a sequence cut at the end of
  // the last full block still shows.
  error = _mm256_or_si256(error, block_errors(input, prev));
  return _mm256_testz_si256(error, error) != 0;
}

}  // namespace avx2

bool has_avx2() {
  // Asked of the processor once and kept. The functions built for AVX2 must not run before this
  // has said yes, since their instructions would fault on a processor without them.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

}  // namespace

// The readable end lies at or after q and lets the last partial block be loaded directly; it does
// not change the answer.
bool valid_utf8(const char* p, const char* q, const char* readable) {
  const auto* a = reinterpret_cast<const unsigned char*>(p);
  const auto* b = reinterpret_cast<const unsigned char*>(q);
#if TESSELLAR_JSON_AVX2
  if (has_avx2()) return avx2::valid(a, b, reinterpret_cast<const unsigned char*>(readable));
#else
  (void)readable;
#endif
  return valid_utf8_scalar(a, b);
}

bool valid_utf8(const char* p, const char* q) {
  // With no known room after q, a tail shorter than 32 bytes goes through the copy.
  return valid_utf8(p, q, q);
}

namespace {

constexpr char lower_hex[] = "0123456789abcdef";

// The escapes a JSON string and a text's debug form write alike; null for any other byte.
const char* short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

}  // namespace

namespace {

// The bytes at p that begin a valid sequence and are replaced as one: a lead and the continuations it accepts.
std::size_t invalid_run(const unsigned char* p, const unsigned char* q) {
  const unsigned char c = p[0];
  const std::size_t room = static_cast<std::size_t>(q - p);
  const auto in = [](unsigned char b, unsigned char low, unsigned char high) { return b >= low && b <= high; };
  // Stays 0 for bytes that cannot begin a sequence (80..C1 and F5..FF), so they are replaced
  // singly.
  std::size_t needed = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (in(c, 0xC2, 0xDF)) {
    needed = 1;
  } else if (in(c, 0xE0, 0xEF)) {
    needed = 2;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (in(c, 0xF0, 0xF4)) {
    needed = 3;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  }
  std::size_t n = 1;
  // E2 82 before the letter A gives 2: 82 is accepted, then A ends the run. ED A0 gives 1, because
  // ED allows only 80..9F next.
  for (; n <= needed && n < room; ++n) {
    if (!in(p[n], low, high)) break;
    // Only the first continuation has a narrowed range; those after it may be any of 80..BF.
    low = 0x80;
    high = 0xBF;
  }
  return n;
}

// Copies stretches of plain ASCII in one append and stops at each byte that needs an escape or
// begins a non-ASCII sequence. as_tree matters only for invalid UTF-8: E2 82 before the letter A
// becomes one replacement character with it and two without.
void append_quoted_as(std::string& out, std::string_view text, bool as_tree) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // There is no unsigned byte comparison in SSE2, so control bytes are found as those whose
      // maximum with 0x1F is still 0x1F.
      const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
      // The mask is made of top bits, so adding v itself makes non-ASCII bytes stop the scan too.
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(stops, v)));
      if (mask != 0) {
        // The lowest set bit is the first byte to stop at: a mask of 0b1000 moves p on by 3. The
        // scalar loop below then stops at once; otherwise it covers the last bytes, fewer than 16.
        p += __builtin_ctz(mask);
        break;
      }
      p += 16;
    }
#endif
    while (p < end && !needs_escape(static_cast<unsigned char>(*p)) && static_cast<unsigned char>(*p) < 0x80) ++p;
    out.append(run, p);
    // The text may end with a plain stretch, and then there is no byte at p to read.
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::size_t n =
          utf8_sequence(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
      if (n == 0) {
        // U+FFFD, the replacement character, as UTF-8.
        out += "\xEF\xBF\xBD";
        p += as_tree
                 ? invalid_run(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end))
                 : 1;
      } else {
        out.append(p, n);
        p += n;
      }
      continue;
    }
    ++p;
    if (const char* escaped = short_escape(c)) {
      out += escaped;
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else {
      out += "\\u00";
      out.push_back(lower_hex[c >> 4]);
      out.push_back(lower_hex[c & 0xF]);
    }
  }
  out.push_back('"');
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  append_quoted_as(out, text, false);
}

void append_tree_quoted(std::string& out, std::string_view text) {
  append_quoted_as(out, text, true);
}

void append_tree_double(std::string& out, double value) {
  char buffer[64];
  // Takes finite values only, so callers deal with NaN and infinities themselves. The layout is
  // nlohmann's: 1e300 comes out as 1e+300, where append_double gives 1e300.
  const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

void append_tree_dump(std::string& out, const nlohmann::json& tree) {
  // The same dump settings that JsonValue::from_dumped_text expects of its text. The replace
  // handler keeps invalid UTF-8 from throwing.
  out += tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Works byte by byte and copies bytes from 0x80 up unchanged, so UTF-8 sequences pass through
// whole and invalid ones are not replaced. No quotes are added around the text.
void append_debug_escaped(std::string& out, std::string_view text, bool nul_as_zero) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (const char* escaped = short_escape(c)) {
      out += escaped;
    } else if (c == 0 && nul_as_zero) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u{";
      if (c >= 0x10) out.push_back(lower_hex[c >> 4]);
      out.push_back(lower_hex[c & 0xF]);
      out += "}";
    } else {
      out.push_back(ch);
    }
  }
}

// Calls itself for each element and member, so the stack grows with the nesting of the tree. The
// text can differ from append_tree_dump in doubles and in invalid UTF-8.
void append_tree(std::string& out, const nlohmann::json& tree) {
  using T = nlohmann::json::value_t;
  switch (tree.type()) {
    case T::boolean:
      out += tree.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(tree.get<std::int64_t>());
      return;
    case T::number_unsigned:
      // Kept apart from the signed case because values above the int64 maximum would not fit
      // there.
      out += std::to_string(tree.get<std::uint64_t>());
      return;
    case T::number_float: {
      const double d = tree.get<double>();
      // JSON has no notation for NaN or infinities, so they are written as null.
      if (std::isfinite(d))
        append_double(out, d);
      else
        out += "null";
      return;
    }
    case T::string:
      append_quoted(out, tree.get_ref<const std::string&>());
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : tree) {
        if (!first) out.push_back(',');
        first = false;
        append_tree(out, element);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : tree.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_quoted(out, key);
        out.push_back(':');
        append_tree(out, member);
      }
      out.push_back('}');
      return;
    }
    // Null itself, and also binary and discarded values, which have no JSON text.
    default:
      out += "null";
      return;
  }
}

}  // namespace tessellar::json
