/*
 * Reads JSON text by moving one cursor, `cur_`, from `begin_` towards `end_`, and builds the
 * wording of the errors met on the way. Reading methods return false, or -1 where they return an
 * int, once something is wrong; `raise` keeps the first error with its offset and path, and
 * `take_error` turns it into text afterwards. Callers look at the next byte with `peek_nonspace`,
 * consume an opening quote themselves, then hand over to the methods named `_rest`. Objects and
 * arrays are walked by asking for the next key or element until the answer is 0, then calling
 * `end_object` or `end_array` for the bracket still unread. The free functions format numbers,
 * strings and whole values for messages and cut long ones short.
 */
#include "json/text_reader.hpp"

#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "json/writer.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessellar::json {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The byte-at-a-time twin of `plain_stops`. The two must accept the same set, or a string would be
// read differently depending on its length and on the machine.
[[gnu::always_inline]] inline bool string_stop(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

#if defined(__SSE2__)
// Bit i set when byte i of `v` is a stop.
[[gnu::always_inline]] inline unsigned plain_stops(__m128i v) {
  const __m128i control_max = _mm_set1_epi8(0x1F);
  // SSE2 has no unsigned "less than" for bytes, so a control character is found as one whose
  // maximum with 0x1F is still 0x1F. A signed comparison would take bytes from 0x80 up as negative
  // and stop on text that is not ASCII.
  const __m128i stops =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
  return static_cast<unsigned>(_mm_movemask_epi8(stops));
}
#endif

// Finds the first byte that ends a plain run inside a string: a quote, a backslash or a control character, or the
// end. With `track`, `high` gets a bit for each byte above ASCII passed over (in no particular place): a string with
// none needs no UTF-8 check, and one with some is checked whole once its end is known, 32 bytes at a time where the
// machine can, which is faster than checking each sequence on the way.
//
// 16 bytes at a time: 32 (AVX2, chosen at run time) read bench_json_read's log 8% slower and one dense with escapes
// 17%, the runs between stops being short. The last bytes before `end` are read in the 16 that end there, when the
// input from `begin` holds 16: a string often ends a text, and a byte at a time there was a sixth of the reading.
template <bool track>
[[gnu::always_inline]] inline const char* find_string_stop(const char* p, const char* begin, const char* end,
                                                           unsigned& high) {
#if defined(__SSE2__)
  // The blocks passed whole are gathered in `passed`; of the last, the high bytes up to its first stop count (m ^ (m -
  // 1) covers the stop and the bytes before it).
  __m128i passed = _mm_setzero_si128();
  // `shift` drops the bits of bytes before `p`, as the caller did for `stops`. With the first stop
  // at bit 3, stops ^ (stops - 1) is 0b1111 in its low bits, so high bytes after the stop, which
  // belong to whatever follows the string, are not counted.
  const auto note_high = [&](__m128i v, unsigned stops, int shift) {
    if constexpr (track) {
      const unsigned bytes = static_cast<unsigned>(_mm_movemask_epi8(v)) >> shift;
      high |= static_cast<unsigned>(_mm_movemask_epi8(passed)) | (stops != 0 ? bytes & (stops ^ (stops - 1)) : bytes);
    }
  };
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned mask = plain_stops(v);
    if (mask != 0) {
      note_high(v, mask, 0);
      // The count of trailing zeros is undefined for 0, hence the test of `mask` first.
      return p + __builtin_ctz(mask);
    }
    if constexpr (track) passed = _mm_or_si128(passed, v);
    p += 16;
  }
  // With 5 bytes left, the block starts 11 bytes before `p` and `shift` is 11, so bit 0 of the
  // mask is again the byte at `p`. Stops among the bytes already passed are shifted out.
  if (p < end && end - begin >= 16) {
    const int shift = static_cast<int>(16 - (end - p));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
    const unsigned mask = plain_stops(v) >> shift;
    note_high(v, mask, shift);
    return mask != 0 ? p + __builtin_ctz(mask) : end;
  }
  // Reached with whole blocks passed when they ended exactly at `end`; their high bytes have not
  // been noted yet.
  if constexpr (track) high |= static_cast<unsigned>(_mm_movemask_epi8(passed));
#endif
  // Without SSE2 this does all the work; with it, what comes here is an input of fewer than 16
  // bytes in total, or nothing.
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (string_stop(c)) return p;
    if constexpr (track) high |= c & 0x80;
  }
  return p;
}

// `n` bytes from `from` to `to`, which do not overlap. Inline, in two moves that may overlap, for the short runs of
// text that are most of what is copied: with a call to memcpy for each, bench_json_read's log read 4% slower.
[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, std::size_t n) {
  // One move covers the first `width` bytes and the other the last, so any `n` from `width` to
  // twice `width` is copied whole. For n = 20 and width 16 they cover bytes 0 to 15 and 4 to 19.
  const auto move = [&]<std::size_t width>(std::integral_constant<std::size_t, width>) {
    char head[width];
    char tail[width];
    std::memcpy(head, from, width);
    std::memcpy(tail, from + n - width, width);
    std::memcpy(to, head, width);
    std::memcpy(to + n - width, tail, width);
  };
  if (n >= 16) {
    if (n > 32) {
      std::memcpy(to, from, n);
      return;
    }
    move(std::integral_constant<std::size_t, 16>{});
  } else if (n >= 8) {
    move(std::integral_constant<std::size_t, 8>{});
  } else if (n >= 4) {
    move(std::integral_constant<std::size_t, 4>{});
  } else if (n > 0) {
    // For 1 to 3 bytes the indexes 0, n / 2 and n - 1 reach each one: 0, 0, 0 for one byte, 0, 1,
    // 1 for two and 0, 1, 2 for three. With n = 0 neither pointer is read.
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Writes `cp` as UTF-8 at `w` (at most 4 bytes) and moves past it.
void put_utf8(char*& w, std::uint32_t cp) {
  // U+20AC takes the three-byte branch and gives E2 82 AC. Surrogates are not checked for here:
  // `escape` refuses or combines them before it calls.
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `out` made `size` bytes long; what it held is kept and the bytes past it are left for the caller to write. (The
// length given to the callback is not used: this standard library passes the grown capacity there.)
void resize_for_writing(std::string& out, std::size_t size) {
  // The new bytes are indeterminate until written, so a caller must fill them or cut the string
  // back before anyone reads it.
  out.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
}

// Each byte's value as a hex digit, or -1.
constexpr std::array<std::int8_t, 256> hex_digits = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // The -1 matters beyond being "not a digit": `hex4` finds a bad digit by its sign.
    t[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                  : -1;
  }
  return t;
}();

// What the byte after a backslash stands for: the character of a short escape, 'u' for a hex escape, 0 for none.
constexpr std::array<char, 256> escapes = [] {
  // Entries not set below stay 0, which `escape` reports as an invalid escape.
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  t['u'] = 'u';
  return t;
}();

// Decimal text to double, independent of the process locale.
double parse_double(const char* p, std::size_t n) {
  // Made once, on the first call, and kept for the life of the process. Under a locale with a
  // decimal comma, plain strtod would stop at the point in "1.5".
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char small[64];
  std::string large;
  const char* text;
  // strtod_l reads up to a terminator, which a number in the middle of the input does not have, so
  // the text is copied. 63 characters still fit with their terminator; 64 go to the heap.
  if (n < sizeof small) {
    std::memcpy(small, p, n);
    small[n] = '\0';
    text = small;
  } else {
    large.assign(p, n);
    text = large.c_str();
  }
  return strtod_l(text, nullptr, c_locale);
}

}  // namespace

// Expects a finite value, as it takes digits and an exponent out of scientific text. The shortest
// digits that read back as the same double are laid out again, plainly for moderate sizes and with
// an exponent for the rest. Text without an exponent gets a decimal point, so that a float can be
// told from an integer.
void append_double(std::string& out, double value) {
  // -0.0 compares equal to 0.0, so the sign has to come from signbit.
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_at = sci.find('e');
  // The digits without their point: 150 arrives as 1.5e+02 and becomes "15" with exponent 2, so
  // `kk` is 3, `length` 2 and `k` 1.
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // position of the decimal point relative to the first digit
  const int k = kk - length;    // power of ten of the last digit
  // Whole numbers of up to 16 digits: 150 is "15", one zero and ".0". 1e15 has `kk` 16 and is
  // still written out, while 1e16 has 17 and becomes "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls among the digits: 12.5 has digits "125" and `kk` 2, giving "12" and "5"
    // around it.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions get up to four zeros after the point: 1.5e-5 has `kk` -4 and becomes
    // 0.000015, while 1.5e-6 has -5 and keeps its exponent.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

// `kind` says which of `u`, `i` and `d` holds the value; the other two are not looked at.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::signed_int:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::floating: {
      std::string s = "floating point `";
      append_double(s, n.d);
      s += "`";
      return s;
    }
  }
  return {};
}

namespace {

// The start of the value that an error quotes, cut before a character that would not fit whole.
std::string_view quoted_start(std::string_view value) {
  // Returning here for short values also makes value[end] below a valid index, since the value is
  // then longer than the limit.
  if (value.size() <= quoted_value_limit) return value;
  std::size_t end = quoted_value_limit;
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  // If the byte at the limit continues a character (10xxxxxx), `end` has moved back to that
  // character's first byte, which is left out too. The result is a view into `value` and lives no
  // longer than it does.
  return value.substr(0, end);
}

}  // namespace

// The dots come on top of the limit, so the result can be three bytes longer than
// `quoted_value_limit`.
std::string quoted_value(std::string_view value) {
  const std::string_view start = quoted_start(value);
  std::string out(start);
  if (start.size() < value.size()) out += "...";
  return out;
}

namespace {

// Walks `value` and puts the shortened form in place of each long string that `text` repeats word
// for word. Of an object the member values are visited, not the keys.
void replace_quoted(std::string& text, const nlohmann::json& value, int depth) {
  // A text no longer than the limit cannot contain a string longer than it, so the walk ends early
  // once the text is short enough. The depth bound keeps deeply nested inputs from using up the
  // stack.
  if (depth > 32 || text.size() <= quoted_value_limit) return;
  if (value.is_string()) {
    const auto& argument = value.get_ref<const std::string&>();
    // This also keeps out the empty string, which find would match at every position.
    if (argument.size() <= quoted_value_limit) return;
    const std::string quoted = quoted_value(argument);
    // The search goes on after the inserted text, so a replacement is not itself searched and the
    // loop moves forward each time.
    for (auto at = text.find(argument); at != std::string::npos; at = text.find(argument, at + quoted.size())) {
      text.replace(at, argument.size(), quoted);
    }
    return;
  }
  if (value.is_structured()) {
    for (const auto& element : value) replace_quoted(text, element, depth + 1);
  }
}

}  // namespace

// Repeated inputs are shortened first, so that the words after a long quoted value have a chance
// to survive the cut of the whole text. That cut falls on a character boundary as in
// `quoted_start`, and the dots are added beyond `error_text_limit`.
void cap_quoted_values(std::string& text, const nlohmann::json& inputs) {
  replace_quoted(text, inputs, 0);
  if (text.size() <= error_text_limit) return;
  std::size_t end = error_text_limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "...";
}

std::string describe_string(std::string_view whole) {
  // The limit counts bytes before escaping, so the escaped text may come out longer, but an escape
  // sequence is never cut in half.
  const std::string_view s = quoted_start(whole);
  std::string out = "string \"";
  append_debug_escaped(out, s);
  if (s.size() < whole.size()) out += "...";
  out += "\"";
  return out;
}

// Scalars are described with their value, containers by kind alone, in the same words
// `invalid_type` uses for values still in the text.
std::string describe_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return "null";
    case T::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case T::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case T::number_float:
      return describe_number({Number::Kind::floating, 0, 0, value.get<double>()});
    case T::string:
      return describe_string(value.get_ref<const std::string&>());
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    default:
      return "map";
  }
}

// Always returns false, so that a caller can record and fail in one return statement. Later errors
// are dropped: an outer method that reports again after an inner one failed does not hide the
// cause.
bool TextReader::raise(ErrorClass cls, std::string message, std::size_t offset, bool deferred) {
  if (failed_) return false;
  failed_ = true;
  deferred_ = deferred;
  error_class_ = cls;
  error_message_ = std::move(message);
  error_offset_ = offset;
  // The path is written out now, while the segments still lead to the failing value.
  if (tracks_path()) error_path_ = path_text();
  return false;
}

// For a byte that was looked at but not consumed. The one added makes the column count that byte,
// as if it had been read; at the end of the text there is none, so the offset is held to the size.
bool TextReader::syntax_at_peek(std::string_view message) {
  const std::size_t size = static_cast<std::size_t>(end_ - begin_);
  return raise(ErrorClass::syntax, std::string(message), std::min(offset() + 1, size), false);
}

// For a byte already consumed: the offset past it is its column counted from 1. Methods step over
// an offending byte before calling this for the same reason.
bool TextReader::syntax_here(std::string_view message) {
  return raise(ErrorClass::syntax, std::string(message), offset(), false);
}

bool TextReader::data_here(std::string message) {
  return raise(ErrorClass::data, std::move(message), offset(), false);
}

// A deferred error is recorded like any other, but `take_error` leaves the line and column out of
// its text.
bool TextReader::data_deferred(std::string message) {
  return raise(ErrorClass::data, std::move(message), offset(), true);
}

// Indexes attach directly and keys get a dot unless they come first, as in items[2].name.
std::string TextReader::path_text() const {
  std::string out;
  for (const auto& seg : path_) {
    if (seg.is_index) {
      out.push_back('[');
      out += std::to_string(seg.index);
      out.push_back(']');
    } else {
      if (!out.empty()) out.push_back('.');
      out += seg.key;
    }
  }
  return out;
}

ReadError TextReader::take_error() {
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t at = std::min(error_offset_, static_cast<std::size_t>(end_ - begin_));
  for (const char* p = begin_; p < begin_ + at;) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(begin_ + at - p));
    if (!nl) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - begin_);
  }
  std::string text;
  if (!error_path_.empty()) text = error_path_ + ": ";
  text += error_message_;
  if (!deferred_) text += " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
  return {error_class_, std::move(text)};
}

// The caller has consumed the first letter and passes the others. What follows the word is left to
// whoever reads next.
bool TextReader::literal_rest(std::string_view rest) {
  for (char expected : rest) {
    if (cur_ == end_) return syntax_here("EOF while parsing a value");
    if (*cur_++ != expected) return syntax_here("expected ident");
  }
  return true;
}

bool TextReader::hex4(std::uint32_t& value) {
  // Moving to the end first makes the error point at the end of the text rather than at the start
  // of the digits.
  if (end_ - cur_ < 4) {
    cur_ = end_;
    return syntax_here("EOF while parsing a string");
  }
  const auto digit = [this](int i) { return hex_digits[static_cast<unsigned char>(cur_[i])]; };
  const int d0 = digit(0), d1 = digit(1), d2 = digit(2), d3 = digit(3);
  cur_ += 4;
  // A bad digit is -1, with all bits set, so the four combined are negative if one is bad; good
  // digits are 0 to 15 and cannot set the sign. This must come before the shifts. "00e9" gives 0,
  // 0, 14, 9 and so 0xE9.
  if ((d0 | d1 | d2 | d3) < 0) return syntax_here("invalid escape");
  value = static_cast<std::uint32_t>((d0 << 12) | (d1 << 8) | (d2 << 4) | d3);
  return true;
}

// Called with the cursor just after the backslash. `w` is written through for StringUse::keep
// alone; `skip_string` passes a null pointer.
bool TextReader::escape(char*& w, StringUse use) {
  if (cur_ == end_) return syntax_here("EOF while parsing a string");
  const char plain = escapes[static_cast<unsigned char>(*cur_++)];
  if (plain == 0) return syntax_here("invalid escape");
  if (plain != 'u') {
    if (use == StringUse::keep) *w++ = plain;
    return true;
  }
  std::uint32_t n;
  if (!hex4(n)) return false;
  // A skipped hex escape has its digits checked and no more. Surrogates are not paired, and a
  // second half is met as an escape of its own.
  if (use == StringUse::skip) return true;
  // The second half of a pair cannot come first.
  if (n >= 0xDC00 && n <= 0xDFFF) return syntax_here("lone leading surrogate in hex escape");
  // Outside the surrogate range the four digits are the whole character.
  if (n < 0xD800 || n > 0xDBFF) {
    put_utf8(w, n);
    return true;
  }
  if (cur_ == end_) return syntax_here("EOF while parsing a string");
  if (*cur_ != '\\') {
    ++cur_;
    return syntax_here("unexpected end of hex escape");
  }
  ++cur_;
  if (cur_ == end_) return syntax_here("EOF while parsing a string");
  if (*cur_ != 'u') {
    ++cur_;
    return syntax_here("unexpected end of hex escape");
  }
  ++cur_;
  std::uint32_t n2;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax_here("lone leading surrogate in hex escape");
  // Each half carries ten bits. D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding 0x10000
  // makes U+1F600: twelve bytes of input for four of output.
  put_utf8(w, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Starts after the opening quote and ends after the closing one. Nothing is decoded and UTF-8 is
// not checked, so text that `string_rest` refuses may pass here.
bool TextReader::skip_string() {
  unsigned ignored = 0;
  char* unused = nullptr;
  for (;;) {
    cur_ = find_string_stop<false>(cur_, begin_, end_, ignored);
    if (cur_ == end_) return syntax_here("EOF while parsing a string");
    const char c = *cur_++;
    if (c == '"') return true;
    // The scan stops at a quote, a backslash or a control character, and the first two are ruled
    // out by now.
    if (c != '\\') return syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (!escape(unused, StringUse::skip)) return false;
  }
}

// Expects the opening quote to be consumed and replaces what `text` held. After a failure `text`
// may hold part of the string, so it counts only when the result is true.
bool TextReader::string_rest(std::string& text) {
  std::string* const out = &text;
  unsigned high = 0;
  const char* const start = cur_;
  const char* stop = find_string_stop<true>(cur_, begin_, end_, high);
  // Escapes are ASCII, so the raw bytes are valid UTF-8 when the decoded text is.
  const auto valid = [&](const char* quote) { return high == 0 || valid_utf8(start, quote, end_); };
  if (stop < end_ && *stop == '"') {
    // No escape: the text as it stands, copied once.
    const auto n = static_cast<std::size_t>(stop - start);
    out->resize_and_overwrite(n, [start, n](char* p, std::size_t) {
      copy_bytes(p, start, n);
      return n;
    });
    // The cursor passes the quote before the check, so an error in the encoding is placed at the
    // end of the string, not at the bad byte.
    cur_ = stop + 1;
    return valid(stop) || syntax_here("invalid unicode code point");
  }
  // Escapes: the text is decoded straight into `out`, sized for the raw bytes up to the first quote ahead that has no
  // backslash before it (no escape is shorter than what it stands for). An escaped quote has one, so the string ends
  // there or before; a quote after an escaped backslash may end it sooner, which only leaves room unused.
  const auto quote_ahead = [this](const char* from) {
    for (;;) {
      const void* found = std::memchr(from, '"', static_cast<std::size_t>(end_ - from));
      if (!found) return end_;
      const char* q = static_cast<const char*>(found);
      // The byte before `q` can always be read: at the earliest it is the opening quote the caller
      // consumed.
      if (q[-1] != '\\') return q;
      from = q + 1;
    }
  };
  // For a\"b followed by its closing quote, the first quote has a backslash before it and is
  // passed over; the second sets the bound. That leaves room for 4 bytes, of which 3 are used.
  const char* bound = quote_ahead(stop);
  resize_for_writing(*out, static_cast<std::size_t>(bound - start));
  char* w = out->data();
  copy_bytes(w, start, static_cast<std::size_t>(stop - start));
  w += stop - start;
  cur_ = stop;
  // Cuts the string to what was written. Each way out of the loop below goes through it, as the
  // bytes past `w` were never set.
  const auto finish = [&] { out->resize(static_cast<std::size_t>(w - out->data())); };
  for (;;) {
    if (cur_ == end_) return finish(), syntax_here("EOF while parsing a string");
    const char c = *cur_++;
    if (c == '"') return finish(), valid(cur_ - 1) || syntax_here("invalid unicode code point");
    if (c != '\\') return finish(), syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
    // A one-letter escape (the most common: a quote, a new line) without the call.
    const char plain = cur_ < end_ ? escapes[static_cast<unsigned char>(*cur_)] : 0;
    // A value of 0 covers both the end of the text and an unknown letter; `escape` tells them
    // apart and reports.
    if (plain != 0 && plain != 'u') {
      ++cur_;
      *w++ = plain;
    } else if (!escape(w, StringUse::keep)) {
      return finish(), false;
    }
    if (cur_ > bound) {
      // Not met (a quote the room ends at has no backslash before it, so no escape takes it in); kept so that the
      // room is never outrun.
      const std::size_t written = static_cast<std::size_t>(w - out->data());
      bound = quote_ahead(cur_);
      resize_for_writing(*out, written + static_cast<std::size_t>(bound - cur_));
      // Growing may move the buffer, so `w` is rebuilt from the count rather than kept.
      w = out->data() + written;
    }
    const char* run = cur_;
    cur_ = find_string_stop<true>(cur_, begin_, end_, high);
    // The run between two stops is copied as it is; two escapes in a row make it empty.
    copy_bytes(w, run, static_cast<std::size_t>(cur_ - run));
    w += cur_ - run;
  }
}

bool TextReader::string_value(std::string& out) {
  char c;
  if (!peek_nonspace(c)) return syntax_at_peek("EOF while parsing a value");
  // `invalid_type` reads the value found in order to name it, and returns false.
  if (c != '"') return invalid_type("a string");
  ++cur_;
  return string_rest(out);
}

// `member` must point to a std::string, as the cast cannot check it. The untyped pointer gives
// readers of different member types one signature.
bool TextReader::string_member(TextReader& r, void* member) {
  return r.string_value(*static_cast<std::string*>(member));
}

// A key without escapes is returned as a view into the input, with no copy. One with escapes is
// decoded into `key_scratch_`, so that view is good until the next such key is read.
bool TextReader::key_rest(std::string_view& key) {
  const char* start = cur_;
  unsigned high = 0;
  const char* stop = find_string_stop<true>(cur_, begin_, end_, high);
  if (stop < end_ && *stop == '"') {
    cur_ = stop + 1;
    if (high != 0 && !valid_utf8(start, stop, end_)) return syntax_here("invalid unicode code point");
    key = std::string_view(start, static_cast<std::size_t>(stop - start));
    return true;
  }
  key_scratch_.clear();
  // `cur_` has not moved, so the key is read again from its start.
  if (!string_rest(key_scratch_)) return false;
  key = key_scratch_;
  return true;
}

// The cursor must be on a byte of the text, a minus or a digit, since the first test reads it
// unchecked. The grammar is checked first and the value worked out afterwards from the same bytes.
bool TextReader::number(Number& out) {
  const char* start = cur_;
  bool negative = false;
  if (*cur_ == '-') {
    negative = true;
    ++cur_;
  }
  if (cur_ == end_) return syntax_here("EOF while parsing a value");
  const char first = *cur_++;
  if (first == '0') {
    // A leading zero stands alone: 0 and 0.5 are numbers, 01 is not.
    if (cur_ < end_ && is_digit(*cur_)) return syntax_at_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  } else {
    return syntax_here("invalid number");
  }
  const char* int_end = cur_;
  bool integral = true;
  if (cur_ < end_ && *cur_ == '.') {
    ++cur_;
    if (cur_ == end_) return syntax_at_peek("EOF while parsing a value");
    if (!is_digit(*cur_)) return syntax_at_peek("invalid number");
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    integral = false;
  }
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_) return syntax_here("EOF while parsing a value");
    if (!is_digit(*cur_++)) return syntax_here("invalid number");
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    // An exponent makes a number floating even when its value is whole, as in 1e2.
    integral = false;
  }
  if (integral) {
    const char* digits = start + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (const char* p = digits; p < int_end; ++p) {
      const auto d = static_cast<std::uint64_t>(*p - '0');
      // Tests before multiplying, since the product could wrap. After 1844674407370955161 a last
      // digit of 5 just fits, as (UINT64_MAX - 5) / 10 is that same number; with a 6 the bound is
      // one lower and the value overflows.
      if (magnitude > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        out = {Number::Kind::unsigned_int, magnitude, 0, 0.0};
        return true;
      }
      // Down to -2^63, whose magnitude is one more than the largest int64; the unsigned
      // subtraction wraps to the right bits. -0 is left out because an integer would lose its
      // sign, so it becomes the double -0.0.
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        out = {Number::Kind::signed_int, 0, static_cast<std::int64_t>(0 - magnitude), 0.0};
        return true;
      }
    }
  }
  // Integers beyond 64 bits end here as well and are rounded to the nearest double.
  const double d = parse_double(start, static_cast<std::size_t>(cur_ - start));
  // 1e999 turns into infinity and is refused; a number too small for a double comes out as zero or
  // close to it and is accepted.
  if (!std::isfinite(d)) return syntax_here("number out of range");
  out = {Number::Kind::floating, 0, 0, d};
  return true;
}

// Returns 1 with the key's opening quote consumed, ready for `key_rest`; 0 at the closing brace,
// left for `end_object`; -1 after an error. `first` starts true and is cleared here, and from then
// on a comma is required.
int TextReader::next_key_general(bool& first) {
  char c;
  if (!peek_nonspace(c)) return syntax_at_peek("EOF while parsing an object"), -1;
  if (c == '}') return 0;
  if (first) {
    first = false;
    if (c != '"') return syntax_at_peek("key must be a string"), -1;
    ++cur_;
    return 1;
  }
  if (c != ',') return syntax_at_peek("expected `,` or `}`"), -1;
  ++cur_;
  if (!peek_nonspace(c)) return syntax_at_peek("EOF while parsing a value"), -1;
  if (c == '"') {
    ++cur_;
    return 1;
  }
  // After a comma a brace is an error, not an end: {"a":1,} is refused.
  if (c == '}') return syntax_at_peek("trailing comma"), -1;
  return syntax_at_peek("key must be a string"), -1;
}

bool TextReader::colon_general() {
  char c;
  if (!peek_nonspace(c)) return syntax_at_peek("EOF while parsing an object");
  if (c != ':') return syntax_at_peek("expected `:`");
  ++cur_;
  return true;
}

// Works as `next_key_general` does, but returns 1 with the cursor on the element's first byte,
// unexamined. In [,1] it is therefore the reader of the element that refuses the comma.
int TextReader::next_element(bool& first) {
  char c;
  if (!peek_nonspace(c)) return syntax_at_peek("EOF while parsing a list"), -1;
  if (c == ']') return 0;
  if (first) {
    first = false;
    return 1;
  }
  if (c != ',') return syntax_at_peek("expected `,` or `]`"), -1;
  ++cur_;
  if (!peek_nonspace(c)) return syntax_at_peek("EOF while parsing a value"), -1;
  if (c == ']') return syntax_at_peek("trailing comma"), -1;
  return 1;
}

bool TextReader::end_object(bool report) {
  char c;
  const bool more = peek_nonspace(c);
  if (more && c == '}') {
    ++cur_;
    return true;
  }
  // Without `report` a missing brace gives false and records no error, so the caller must not
  // expect one from `take_error`.
  if (!report) return false;
  if (!more) return syntax_at_peek("EOF while parsing an object");
  if (c == ',') return syntax_at_peek("trailing comma");
  return syntax_at_peek("trailing characters");
}

bool TextReader::end_array(bool report) {
  char c;
  const bool more = peek_nonspace(c);
  if (more && c == ']') {
    ++cur_;
    return true;
  }
  if (!report) return false;
  if (!more) return syntax_at_peek("EOF while parsing a list");
  if (c == ',') {
    // Looks past the comma to tell [1,] from a further element; the error is then placed at the
    // byte after the comma.
    ++cur_;
    if (peek_nonspace(c) && c == ']') return syntax_at_peek("trailing comma");
  }
  return syntax_at_peek("trailing characters");
}

bool TextReader::end_of_text_general() {
  char c;
  if (peek_nonspace(c)) return syntax_at_peek("trailing characters");
  return true;
}

// Always returns false. Scalars are read whole, so the message can quote them and the position is
// their end; one that is malformed gives its own syntax error instead. An array or object is named
// by its bracket and not entered.
bool TextReader::invalid_type(std::string_view expected) {
  char c;
  if (!peek_nonspace(c)) return syntax_at_peek("EOF while parsing a value");
  std::string found;
  switch (c) {
    case 'n':
      ++cur_;
      if (!literal_rest("ull")) return false;
      found = "null";
      break;
    case 't':
      ++cur_;
      if (!literal_rest("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++cur_;
      if (!literal_rest("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++cur_;
      std::string s;
      if (!string_rest(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!number(n)) return false;
        found = describe_number(n);
        break;
      }
      return syntax_at_peek("expected value");
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return data_here(std::move(message));
}

// Works in a loop with the open brackets kept in a string, so deep nesting takes heap memory and
// not stack. The outer loop stands at the start of a value on each turn; the inner one runs after
// a value is complete.
bool TextReader::skip_value(bool limit_depth) {
  // Open containers, innermost last. No nesting limit: nothing is kept.
  std::string open;
  for (;;) {
    char c;
    if (!peek_nonspace(c)) return syntax_at_peek("EOF while parsing a value");
    bool opened = false;
    switch (c) {
      case 'n':
        ++cur_;
        if (!literal_rest("ull")) return false;
        break;
      case 't':
        ++cur_;
        if (!literal_rest("rue")) return false;
        break;
      case 'f':
        ++cur_;
        if (!literal_rest("alse")) return false;
        break;
      case '"':
        ++cur_;
        if (!skip_string()) return false;
        break;
      case '[':
      case '{': {
        // With `depth_left_` at 3, two nested containers pass (2, then 1) and the third gives 0
        // and fails. An empty container is counted too.
        if (limit_depth && depth_left_ - 1 - static_cast<int>(open.size()) <= 0)
          return syntax_at_peek("recursion limit exceeded");
        ++cur_;
        char next;
        if (!peek_nonspace(next))
          return syntax_at_peek(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        // An empty container is complete at once, like a scalar, and is never put on `open`.
        if (next == (c == '[' ? ']' : '}')) {
          ++cur_;
          break;
        }
        open.push_back(c);
        opened = true;
        // The first key and its colon are taken here, so that the outer loop finds a value next,
        // as it does in an array.
        if (c == '{') {
          if (next != '"') return syntax_at_peek("key must be a string");
          ++cur_;
          if (!skip_string() || !colon()) return false;
        }
        break;
      }
      default:
        if (c == '-' || is_digit(c)) {
          Number n;
          // The number is thrown away but still converted, so one out of range fails even when
          // skipped.
          if (!number(n)) return false;
          break;
        }
        return syntax_at_peek("expected value");
    }
    if (opened) continue;
    // After a value: close containers until one wants another entry.
    for (;;) {
      // For [[1]] the 1 is followed by two closing brackets: each takes one entry off, and the
      // empty string then ends the skip.
      if (open.empty()) return true;
      const bool in_array = open.back() == '[';
      if (!peek_nonspace(c))
        return syntax_at_peek(in_array ? "EOF while parsing a list" : "EOF while parsing an object");
      if (c == (in_array ? ']' : '}')) {
        ++cur_;
        open.pop_back();
        // The container just closed is itself a complete value of the one around it.
        continue;
      }
      if (c != ',') return syntax_at_peek(in_array ? "expected `,` or `]`" : "expected `,` or `}`");
      ++cur_;
      if (!peek_nonspace(c)) return syntax_at_peek("EOF while parsing a value");
      if (c == (in_array ? ']' : '}')) return syntax_at_peek("trailing comma");
      if (!in_array) {
        if (c != '"') return syntax_at_peek("key must be a string");
        ++cur_;
        if (!skip_string() || !colon()) return false;
      }
      // Another entry follows, so the outer loop reads its value.
      break;
    }
  }
}

// Builds the value by calling itself for elements and members, with `enter` and `leave` around
// each container. `out` counts only when the result is true: the literals set it before the rest
// of the word is checked. Failures return without `pop_path` or `leave`, which the error does not
// need, as `raise` has already taken the path.
bool TextReader::any_value(nlohmann::json& out) {
  char c;
  if (!peek_nonspace(c)) return syntax_at_peek("EOF while parsing a value");
  switch (c) {
    case 'n':
      ++cur_;
      out = nullptr;
      return literal_rest("ull");
    case 't':
      ++cur_;
      out = true;
      return literal_rest("rue");
    case 'f':
      ++cur_;
      out = false;
      return literal_rest("alse");
    case '"': {
      ++cur_;
      std::string s;
      if (!string_rest(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++cur_;
      out = nlohmann::json::array();
      bool first = true;
      for (std::size_t i = 0;; ++i) {
        const int more = next_element(first);
        if (more < 0) return false;
        if (more == 0) break;
        // The index is on the path while the element is read, so an error inside it names its
        // place.
        push_index(i);
        nlohmann::json element;
        if (!any_value(element)) return false;
        pop_path();
        out.push_back(std::move(element));
      }
      leave();
      // `next_element` has seen the bracket but left it, and this consumes it.
      return end_array(true);
    }
    case '{': {
      if (!enter()) return false;
      ++cur_;
      out = nlohmann::json::object();
      bool first = true;
      for (;;) {
        const int more = next_key(first);
        if (more < 0) return false;
        if (more == 0) break;
        std::string_view key_view;
        if (!key_rest(key_view)) return false;
        // Copied because the view may lie in `key_scratch_`, which a key inside the member's value
        // can overwrite.
        std::string key(key_view);
        if (!colon()) return false;
        push_key(key);
        nlohmann::json member;
        if (!any_value(member)) return false;
        pop_path();
        // A repeated key replaces the earlier member: {"a":1,"a":2} gives 2.
        out[std::move(key)] = std::move(member);
      }
      leave();
      return end_object(true);
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!number(n)) return false;
        // Integers are stored as integers, not by way of a double, which could not hold all 64
        // bits.
        switch (n.kind) {
          case Number::Kind::unsigned_int:
            out = n.u;
            break;
          case Number::Kind::signed_int:
            out = n.i;
            break;
          case Number::Kind::floating:
            out = n.d;
            break;
        }
        return true;
      }
      return syntax_at_peek("expected value");
  }
}

}  // namespace tessellar::json
