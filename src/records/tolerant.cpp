/*
 * Finds where each array element or line lies without decoding it, so that the read templates can
 * decode each span separately and one bad value costs only itself. Spans are half-open byte
 * offsets into the caller's text. An error raised on one span counts from that span's start, and
 * the same offset is then used to restate it against the whole text.
 */
#include "records/tolerant.hpp"

#include <charconv>

#include "json/text_reader.hpp"

namespace tessellar::records::detail {

std::expected<std::vector<TextSpan>, json::ReadError> json_array_elements(std::string_view text) {
  json::TextReader r(text, json::TextReader::Mode::text);
  std::vector<TextSpan> spans;
  const auto failed = [&r] { return std::unexpected(r.take_error()); };
  char c;
  if (!r.peek_nonspace(c)) {
    r.syntax_at_peek("EOF while parsing a value");
    return failed();
  }
  if (c != '[') {
    r.invalid_type("a sequence");
    return failed();
  }
  if (!r.enter()) return failed();
  r.advance();
  bool first = true;
  for (;;) {
    const int more = r.next_element(first);
    if (more < 0) return failed();
    if (more == 0) break;
    // The span must begin at the value itself, since its start is later added to error columns.
    r.skip_space();
    const std::size_t begin = r.offset();
    // A malformed element fails the whole array, because without its end the next element cannot
    // be found.
    if (!r.skip_value(true)) return failed();
    spans.push_back({begin, r.offset()});
  }
  r.leave();
  if (!r.end_array(true) || !r.end_of_text()) return failed();
  return spans;
}

namespace {
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
}  // namespace

// Blank lines still advance the number: "a\n\n b\r\n" gives {1, {0, 1}} and {3, {4, 5}}.
std::vector<std::pair<std::size_t, TextSpan>> json_lines(std::string_view text) {
  std::vector<std::pair<std::size_t, TextSpan>> lines;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    ++number;
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::size_t b = start;
    std::size_t e = end;
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    if (b < e) lines.push_back({number, {b, e}});
    start = next;
  }
  return lines;
}

std::string relocate_error(std::string_view message, std::string_view text, std::size_t begin) {
  static constexpr std::string_view at_line = " at line ";
  static constexpr std::string_view column = " column ";
  // The last match is taken, as the message may itself contain this phrase earlier.
  const std::size_t at = message.rfind(at_line);
  if (at == std::string_view::npos) return std::string(message);
  const std::string_view where = message.substr(at + at_line.size());
  const std::size_t col_at = where.find(column);
  if (col_at == std::string_view::npos) return std::string(message);
  std::size_t line = 0;
  std::size_t col = 0;
  const std::string_view line_text = where.substr(0, col_at);
  const std::string_view col_text = where.substr(col_at + column.size());
  const auto l = std::from_chars(line_text.data(), line_text.data() + line_text.size(), line);
  const auto k = std::from_chars(col_text.data(), col_text.data() + col_text.size(), col);
  // Both numbers must parse to their very end; otherwise the message is returned unchanged.
  if (l.ec != std::errc{} || l.ptr != line_text.data() + line_text.size() || k.ec != std::errc{} ||
      k.ptr != col_text.data() + col_text.size()) {
    return std::string(message);
  }
  std::size_t start_line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < begin && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++start_line;
      line_start = i + 1;
    }
  }
  if (line <= 1) {
    line = start_line;
    col += begin - line_start;
  } else {
    line += start_line - 1;
  }
  std::string out(message.substr(0, at));
  out += at_line;
  out += std::to_string(line);
  out += column;
  out += std::to_string(col);
  return out;
}

}  // namespace tessellar::records::detail
