// A strict reader of multipart/form-data bodies (RFC 7578 over RFC 2046): the whole body is in memory already, so the
// parts are views into it. What does not fit the grammar is refused with a short cause rather than guessed at.
#include "remote/remote_multipart.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "remote/remote_text.hpp"

namespace tessellar::remote {

namespace multipart_detail {

// Counted from the first header byte to the blank line, which is left out: exactly 8192 bytes pass
// and 8193 are refused.
constexpr std::size_t part_header_limit = 8 * 1024;
// Compared before a part is read, so 256 parts are accepted and a 257th opening delimiter ends the
// read with too_large.
constexpr std::size_t part_count_limit = 256;

// The cast makes bytes from 0x80 up compare above 0x7e whether or not plain char is signed. Empty
// text passes.
bool visible_ascii_or_tab(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

struct HeaderParameter {
  std::string name;  // lower case
  std::string value;
};

// `type; name=value; name="quoted value"`: the type and the parameters, or none when the text does not read so.
struct ParameterizedValue {
  std::string type;  // lower case
  std::vector<HeaderParameter> parameters;
};

// Each turn of the loop starts just after a ';'. A trailing ';' is accepted, since nothing but
// blanks then remains, while a parameter without '=' or without a name makes the whole value
// unreadable.
std::optional<ParameterizedValue> read_parameterized(std::string_view value) {
  ParameterizedValue out;
  const auto semicolon = value.find(';');
  out.type = lowered(text::trim_space(value.substr(0, semicolon)));
  if (out.type.empty()) return std::nullopt;
  if (semicolon == std::string_view::npos) return out;
  std::string_view rest = value.substr(semicolon + 1);
  while (true) {
    rest = text::trim_space(rest);
    if (rest.empty()) return out;
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    HeaderParameter parameter{lowered(text::trim_space(rest.substr(0, eq))), {}};
    if (parameter.name.empty()) return std::nullopt;
    rest = text::trim_space(rest.substr(eq + 1));
    // A quoted value is walked byte by byte, so a ';' inside it is content: name="a;b" gives a;b,
    // where the unquoted form would stop at a.
    if (rest.starts_with('"')) {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        const char c = rest[i];
        // Browsers percent-encode quotes and line breaks in names; a backslash stays, except before a quote or
        // another backslash, so a name like "a\b.txt" keeps its backslash.
        if (c == '\\' && i + 1 < rest.size() && (rest[i + 1] == '"' || rest[i + 1] == '\\')) {
          // Steps over the backslash and keeps the escaped byte, so an escaped quote never reaches
          // the closing test below.
          parameter.value.push_back(rest[++i]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          parameter.value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
      // i stands on the closing quote, so i + 1 drops both quotes and what lay between them. After
      // that only blanks, a ';' or the end may follow; "a"b is refused.
      rest.remove_prefix(i + 1);
      rest = text::trim_space(rest);
      if (!rest.empty() && !rest.starts_with(';')) return std::nullopt;
    } else {
      const auto end = rest.find(';');
      parameter.value = std::string(text::trim_space(rest.substr(0, end)));
      // The ';' stays at the front, as after a quoted value, because both branches share the
      // remove_prefix(1) below.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    out.parameters.push_back(std::move(parameter));
    if (rest.empty()) return out;
    rest.remove_prefix(1);  // the ';'
  }
}

// The first of several parameters with the same name wins. Pass the name in lower case, as stored
// names are; the pointer is into the given value and lasts no longer than it does.
const std::string* parameter(const ParameterizedValue& value, std::string_view name) {
  for (const auto& p : value.parameters)
    if (p.name == name) return &p.value;
  return nullptr;
}

// A space is allowed here; that it may not come last is checked in multipart_boundary.
bool boundary_char(char c) {
  // RFC 2046 bchars.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// Reads the header block that read_multipart_parts cuts out, without its closing blank line, so
// the last line has no line break. Headers other than the two named below must still have a name,
// a colon and a UTF-8 value, and are then dropped.
core::Outcome<MultipartPart> read_part_headers(std::string_view headers) {
  MultipartPart part;
  bool disposed = false;
  while (!headers.empty()) {
    const auto end = headers.find("\r\n");
    const std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    if (line.empty()) continue;
    // A line starting with a blank would continue the previous header; it is refused, so each
    // header is one line.
    if (line.front() == ' ' || line.front() == '\t')
      return core::failure(core::FailureCode::invalid, "folded part header");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return core::failure(core::FailureCode::invalid, "malformed part header");
    const std::string name = lowered(line.substr(0, colon));
    const std::string_view value = text::trim_space(line.substr(colon + 1));
    if (!json::valid_utf8(value.data(), value.data() + value.size()))
      return core::failure(core::FailureCode::invalid, fmt::format("part header {} is not UTF-8 text", name));
    if (name == "content-disposition") {
      const auto read = read_parameterized(value);
      if (!read || read->type != "form-data") return core::failure(core::FailureCode::invalid, "part is not form-data");
      const auto* field_name = parameter(*read, "name");
      // Only an absent name is refused; name="" gives a part with an empty name.
      if (!field_name) return core::failure(core::FailureCode::invalid, "part has no name");
      part.name = *field_name;
      if (const auto* file_name = parameter(*read, "filename")) part.file_name = *file_name;
      disposed = true;
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  // A part with no headers at all skips the loop and ends here too.
  if (!disposed) return core::failure(core::FailureCode::invalid, "part has no Content-Disposition");
  return part;
}

// Where the next "\r\n--boundary" that ends a part begins: one followed by "--", or by blanks and a line break. A
// line that only starts like it is content.
std::size_t next_delimiter(std::string_view body, std::string_view inner, std::size_t from) {
  // With boundary AB, content holding a line "--ABC" matches inner, but C is neither "--" nor a
  // line break, so the search resumes one byte further on. A match cut off by the end of the body
  // is no delimiter either.
  while (true) {
    const auto at = body.find(inner, from);
    if (at == std::string_view::npos) return at;
    std::size_t tail = at + inner.size();
    if (body.substr(tail, 2) == "--") return at;
    while (tail < body.size() && (body[tail] == ' ' || body[tail] == '\t')) ++tail;
    if (body.substr(tail, 2) == "\r\n") return at;
    from = at + 1;
  }
}

}  // namespace multipart_detail

bool is_task_attachment_upload(std::string_view method, std::string_view path) {
  constexpr std::string_view prefix = "/api/v1/tasks/";
  constexpr std::string_view suffix = "/attachments";
  if (method != "POST" || !path.starts_with(prefix) || !path.ends_with(suffix)) return false;
  // Prefix and suffix can share a slash: "/api/v1/tasks/attachments" has 25 characters and passes
  // both tests above, but 25 - 14 - 12 would wrap below zero in the length of the id. Requiring
  // more than 26 also rules out an empty id.
  if (path.size() <= prefix.size() + suffix.size()) return false;
  const std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return id.find('/') == std::string_view::npos;
}

// A test of the beginning only; multipart_boundary compares the whole type and looks for the
// boundary.
bool is_multipart_form(std::optional<std::string_view> content_type) {
  constexpr std::string_view form = "multipart/form-data";
  if (!content_type || !multipart_detail::visible_ascii_or_tab(*content_type)) return false;
  return content_type->size() >= form.size() && text::equals_ignoring_case(content_type->substr(0, form.size()), form);
}

core::Outcome<std::string> multipart_boundary(std::string_view content_type) {
  const auto read = multipart_detail::read_parameterized(content_type);
  if (!read || read->type != "multipart/form-data")
    return core::failure(core::FailureCode::invalid, "Invalid `boundary` for `multipart/form-data` request");
  const auto* boundary = multipart_detail::parameter(*read, "boundary");
  if (!boundary)
    return core::failure(core::FailureCode::invalid, "Invalid `boundary` for `multipart/form-data` request");
  // The empty test must come first, as back() needs a character. The allowed characters include no
  // CR or LF, so the delimiter built from the boundary stays within one line.
  const bool valid = !boundary->empty() && boundary->size() <= 70 && boundary->back() != ' ' &&
                     std::all_of(boundary->begin(), boundary->end(), multipart_detail::boundary_char);
  if (!valid) return core::failure(core::FailureCode::invalid, "Invalid `boundary` for `multipart/form-data` request");
  return *boundary;
}

// At the top of the loop `at` is on the "--" of a delimiter. With boundary B, a body starting
// "--B" and a 40-byte header line has its headers at 5 to 45 and its content at 49; if that is
// "hi", the next delimiter is found at 51 and `at` becomes 53. The returned bodies are views, so
// the request body must outlive them.
core::Outcome<std::vector<MultipartPart>> read_multipart_parts(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  const std::string inner = "\r\n" + delimiter;
  // The preamble, if any, ends with a line break before the first delimiter.
  std::size_t at = 0;
  if (!body.starts_with(delimiter)) {
    at = body.find(inner);
    if (at == std::string_view::npos) return core::failure(core::FailureCode::invalid, "the body holds no boundary");
    at += 2;
  }
  std::vector<MultipartPart> parts;
  while (true) {
    std::size_t next = at + delimiter.size();
    // The closing delimiter ends the read and whatever follows is ignored. A body that opens with
    // it gives an empty list.
    if (body.substr(next, 2) == "--") return parts;
    while (next < body.size() && (body[next] == ' ' || body[next] == '\t')) ++next;
    if (body.substr(next, 2) != "\r\n") return core::failure(core::FailureCode::invalid, "malformed boundary line");
    next += 2;
    if (parts.size() >= multipart_detail::part_count_limit)
      return core::failure(core::FailureCode::too_large, "too many parts");
    std::string_view headers;
    std::size_t content = 0;
    // An empty line right after the delimiter means no headers. Without this case the search below
    // would run on into the content for a blank line.
    if (body.substr(next, 2) == "\r\n") {
      content = next + 2;
    } else {
      const auto blank = body.find("\r\n\r\n", next);
      if (blank == std::string_view::npos || blank - next > multipart_detail::part_header_limit)
        return core::failure(core::FailureCode::invalid, "part headers do not end");
      headers = body.substr(next, blank - next);
      content = blank + 4;
    }
    auto part = TESSELLAR_TRY(multipart_detail::read_part_headers(headers));
    const auto end = multipart_detail::next_delimiter(body, inner, content);
    if (end == std::string_view::npos) return core::failure(core::FailureCode::invalid, "the body ends inside a part");
    // The line break before the delimiter belongs to the delimiter, so it is not part of the
    // content; an empty part gives an empty view.
    part.body = body.substr(content, end - content);
    parts.push_back(std::move(part));
    // Skips that line break, leaving `at` on the "--" as at the first delimiter.
    at = end + 2;
  }
}

}  // namespace tessellar::remote
