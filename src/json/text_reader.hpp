#pragma once
// One forward pass over JSON bytes, with the error texts and positions that every record reader
// reports. The typed reading of records sits on top of it in record.hpp; what is here is the part
// that does not depend on a record: whitespace, literals, strings, numbers, skipping, nesting, and
// the error and path bookkeeping.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/api.hpp"

namespace tessellar::json {

// A number as read: an exact integer when it fits, a double otherwise.
struct Number {
  enum class Kind : std::uint8_t { unsigned_int, signed_int, floating } kind = Kind::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
};

// What an error text quotes of a value: all of it up to `quoted_value_limit` bytes, else its start up to a character
// boundary followed by "...", so that an error about a huge value does not carry the value.
inline constexpr std::size_t quoted_value_limit = 200;
std::string quoted_value(std::string_view value);

// How long an error text any door answers may be.
inline constexpr std::size_t error_text_limit = 4096;
// What every door does to a failure text before it answers: each text among `inputs` (at any depth) that is longer
// than `quoted_value_limit` and quoted whole is replaced by its quoted_value, and a text still longer than
// `error_text_limit` is cut there (at a character boundary, "..." added). An answer echoing a value whole would be
// as big as the call.
void cap_quoted_values(std::string& text, const nlohmann::json& inputs);

// "integer `5`", "floating point `3.0`", "string \"a\"", "null", ... for invalid-type messages.
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);
std::string describe_value(const nlohmann::json& value);

// The shortest text that reads back as the same double, laid out as "1.0", "1e300", "1.5e-7".
void append_double(std::string& out, double value);

// `n` bytes at `a` and at `b` are the same. Inline for the short keys of records, where a call to memcmp was most of
// the comparing; it reads no byte outside the two ranges.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  const auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  const auto load4 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (load8(a + i) != load8(b + i)) return false;
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

class TextReader {
 public:
  enum class Mode : std::uint8_t { text, body };

  TextReader(std::string_view input, Mode mode)
      : begin_(input.data()), cur_(input.data()), end_(input.data() + input.size()), mode_(mode) {}

  // Whitespace, then the next byte; false at the end of the input.
  bool peek_nonspace(char& c) {
    // Compact text has no whitespace between tokens: one test for the byte that is not whitespace.
    if (cur_<end_&& static_cast<unsigned char>(*cur_)> ' ') [[likely]] {
      c = *cur_;
      return true;
    }
    while (cur_ < end_) {
      const char c0 = *cur_;
      if (c0 == ' ' || c0 == '\n' || c0 == '\r' || c0 == '\t') {
        ++cur_;
        continue;
      }
      c = c0;
      return true;
    }
    return false;
  }
  void skip_space() {
    char c;
    (void)peek_nonspace(c);
  }
  bool at_end() const { return cur_ >= end_; }
  char current() const { return *cur_; }
  void advance() { ++cur_; }
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }
  const char* input_at(std::size_t at) const { return begin_ + at; }

  // Errors. `syntax_at_peek` points at the byte not yet consumed, `syntax_here` just after what was
  // consumed. Data errors are placed where they are raised, or, when deferred, where the record that
  // raised them has ended (see place_deferred).
  bool syntax_at_peek(std::string_view message);
  bool syntax_here(std::string_view message);
  bool data_here(std::string message);
  bool data_deferred(std::string message);
  bool has_deferred_error() const { return failed_ && deferred_; }
  // A deferred error that no record placed (a tagged choice's body read on its own) has no position.
  void place_deferred() {
    deferred_ = false;
    error_offset_ = offset();
  }
  bool failed() const { return failed_; }
  ReadError take_error();
  // The message alone, for errors of a value read out of a larger document.
  std::string take_message() { return std::move(error_message_); }

  // Nesting: the record itself, nested records, lists and free values may be 127 deep.
  bool enter() {
    if (--depth_left_ == 0) return syntax_at_peek("recursion limit exceeded");
    return true;
  }
  void leave() { ++depth_left_; }

  // Path of the value being read, kept for request bodies only.
  bool tracks_path() const { return mode_ == Mode::body; }
  void push_key(std::string_view key) {
    if (tracks_path()) path_.push_back({std::string(key), 0, false});
  }
  void push_index(std::size_t index) {
    if (tracks_path()) path_.push_back({{}, index, true});
  }
  void pop_path() {
    if (tracks_path()) path_.pop_back();
  }

  // The rest of a literal after its first byte was consumed ("ull" for null).
  bool literal_rest(std::string_view rest);
  // A string whose opening quote was consumed. `out` receives the decoded text.
  bool string_rest(std::string& out);
  // An object key whose opening quote was consumed; the view stays valid until the next key.
  bool key_rest(std::string_view& key);
  // A key of fewer than 8 bytes and its closing quote, as the 8 bytes of input that start with them read on this
  // machine (the bytes after them masked off); 0 for a longer key.
  static constexpr std::uint64_t key_word(std::string_view key) {
    if (std::endian::native != std::endian::little || key.size() >= 8) return 0;
    std::uint64_t word = std::uint64_t{'"'} << (8 * key.size());
    for (std::size_t i = 0; i < key.size(); ++i) word |= std::uint64_t{static_cast<unsigned char>(key[i])} << (8 * i);
    return word;
  }
  // The key is exactly `expected` written without escapes: consumes it and its closing quote. `word` is its key_word:
  // a short key is then matched by one comparison.
  bool key_is(std::string_view expected, std::uint64_t word = 0) {
    const std::size_t n = expected.size();
    if (word != 0 && end_ - cur_ >= 8) {
      std::uint64_t input;
      std::memcpy(&input, cur_, 8);
      const std::uint64_t mask = n == 7 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * (n + 1))) - 1;
      if ((input & mask) != word) return false;
      cur_ += n + 1;
      return true;
    }
    if (static_cast<std::size_t>(end_ - cur_) > n && cur_[n] == '"' && same_bytes(cur_, expected.data(), n)) {
      cur_ += n + 1;
      return true;
    }
    return false;
  }
  // A string value, its quote not yet consumed; anything else is an invalid type for "a string".
  bool string_value(std::string& out);
  // string_value into the std::string at `member`, as a record's table calls its members' readers.
  static bool string_member(TextReader& r, void* member);
  // A number starting at the current byte ('-' or a digit).
  bool number(Number& out);
  // Any well-formed value, checked and dropped; no nesting limit unless `limit_depth` (values that
  // are held for later count towards the limit).
  bool skip_value(bool limit_depth = false);
  // Any value as a free tree (objects sorted, last duplicate wins).
  bool any_value(nlohmann::json& out);

  // Object and array punctuation, shared by records, lists, maps and free values.
  // Returns 1 when a key follows (its quote consumed), 0 at the closing brace (not consumed).
  int next_key(bool& first) {
    // Compact text first: the quote straight after the brace or after a comma.
    if (end_ - cur_ >= 2) {
      if (first) {
        if (*cur_ == '"') {
          first = false;
          ++cur_;
          return 1;
        }
      } else if (cur_[0] == ',' && cur_[1] == '"') {
        cur_ += 2;
        return 1;
      }
    }
    return next_key_general(first);
  }
  bool colon() {
    if (cur_ < end_ && *cur_ == ':') [[likely]] {
      ++cur_;
      return true;
    }
    return colon_general();
  }
  // Returns 1 when an element follows, 0 at the closing bracket (not consumed).
  int next_element(bool& first);
  // After an object's entries: consume the closing brace. Errors only when `report`.
  bool end_object(bool report);
  bool end_array(bool report);
  // After the top value of stored text: only whitespace may follow.
  bool end_of_text() { return cur_ == end_ || end_of_text_general(); }

  // Invalid-type error for the value at the current position (which is consumed unless it is an
  // array or an object). `expected` is "a string", "struct X", ...
  bool invalid_type(std::string_view expected);

 private:
  struct PathSegment {
    std::string key;
    std::size_t index;
    bool is_index;
  };
  enum class StringUse : std::uint8_t { keep, skip };
  bool skip_string();
  int next_key_general(bool& first);
  bool colon_general();
  bool end_of_text_general();
  bool escape(char*& w, StringUse use);
  bool hex4(std::uint32_t& value);
  bool raise(ErrorClass cls, std::string message, std::size_t offset, bool deferred);
  std::string path_text() const;

  const char* begin_;
  const char* cur_;
  const char* end_;
  Mode mode_;
  int depth_left_ = 128;

  bool failed_ = false;
  bool deferred_ = false;
  ErrorClass error_class_ = ErrorClass::data;
  std::string error_message_;
  std::size_t error_offset_ = 0;
  std::string error_path_;

  std::vector<PathSegment> path_;
  std::string key_scratch_;
};

}  // namespace tessellar::json
