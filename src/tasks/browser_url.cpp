#include "tasks/browser_url.hpp"

#include <cctype>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "platform/encoding.hpp"
#include "platform/url_text.hpp"

// Addresses are read as a browser's address bar reads them (backslashes and runs of slashes after a special
// scheme, encoded dot segments, tabs and newlines dropped), which an RFC 3986 parser does not do; the escapes are
// decoded as every door decodes them.
namespace tessellar::tasks {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim_c0_and_space(std::string_view text) {
  auto drop = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && drop(text.front())) text.remove_prefix(1);
  while (!text.empty() && drop(text.back())) text.remove_suffix(1);
  return text;
}

// Percent-encodes what the standard's encode sets leave out of a component: controls, space, non-ASCII and the
// component's own extra characters. Existing escapes are kept as they are.
std::string encode(std::string_view part, std::string_view extra) {
  constexpr const char* hex = platform::hex_digits_upper;
  std::string out;
  for (char raw : part) {
    const auto c = static_cast<unsigned char>(raw);
    if (c <= 0x20 || c >= 0x7f || extra.find(raw) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += raw;
    }
  }
  return out;
}

core::Outcome<std::string> invalid(std::string_view reason) {
  return core::failure(core::FailureCode::invalid, fmt::format("url: Invalid browser URL: {}", reason));
}

// A domain host: percent-decoded, lower-cased, checked for the code points no host may hold. Hosts that are not
// ASCII would need the domain-to-ASCII step, which this parser does not carry.
core::Outcome<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return invalid("empty host");
  if (raw.front() == '[') {
    if (raw.back() != ']' || raw.size() < 3) return invalid("invalid IPv6 address");
    std::string out = "[";
    for (char c : raw.substr(1, raw.size() - 2)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
        return invalid("invalid IPv6 address");
      out += lower(c);
    }
    return out + "]";
  }
  const std::string decoded = platform::percent_decode(raw);
  std::string host;
  for (char c : decoded) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return invalid("international domain names are not supported");
    static constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
    if (u <= 0x20 || u == 0x7f || forbidden.find(c) != std::string_view::npos)
      return invalid("invalid domain character");
    host += lower(c);
  }
  if (host.empty()) return invalid("empty host");
  return host;
}

}  // namespace

core::Outcome<std::string> validate_browser_url(std::string_view text) {
  // Browsers also drop tabs and newlines anywhere in an address.
  std::string input;
  for (char c : trim_c0_and_space(text)) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string folded;
  for (char c : input) folded += lower(c);
  if (folded == "about:blank") return std::string("about:blank");

  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  std::size_t colon = std::string::npos;
  if (!input.empty() && is_alpha(input.front())) {
    for (std::size_t i = 1; i < input.size(); ++i) {
      const char c = input[i];
      if (c == ':') {
        colon = i;
        break;
      }
      if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) break;
    }
  }
  if (colon == std::string::npos) return invalid("relative URL without a base");
  const std::string scheme = folded.substr(0, colon);
  if (scheme != "http" && scheme != "https") {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("url: Unsupported browser URL scheme `{}`. Expected http or https.", scheme));
  }

  // Special schemes take any run of slashes and backslashes before the authority.
  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  std::string userinfo;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const auto split = credentials.find(':');
    userinfo = encode(credentials.substr(0, split), "\"#<>?`{}/:;=@[\\]^|");
    if (split != std::string_view::npos) {
      userinfo += ":" + encode(credentials.substr(split + 1), "\"#<>?`{}/:;=@[\\]^|");
    }
    if (userinfo == ":") userinfo.clear();
    if (authority.empty()) return invalid("empty host");
  }

  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  const auto bracket_end = authority.rfind(']');
  const auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (bracket_end == std::string_view::npos || port_colon > bracket_end)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
    has_port = true;
  }
  auto host = TESSELLAR_TRY(parse_host(host_text));

  std::string port;
  if (has_port && !port_text.empty()) {
    std::uint32_t value = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return invalid("invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return invalid("invalid port number");
    }
    const std::uint32_t default_port = scheme == "http" ? 80 : 443;
    if (value != default_port) port = ":" + std::to_string(value);
  }

  // Path, query and fragment; backslashes in the path are slashes for these schemes.
  std::string_view path_text = tail;
  std::string_view query_text;
  std::string_view fragment_text;
  bool has_query = false;
  bool has_fragment = false;
  if (const auto hash = path_text.find('#'); hash != std::string_view::npos) {
    fragment_text = path_text.substr(hash + 1);
    path_text = path_text.substr(0, hash);
    has_fragment = true;
  }
  if (const auto mark = path_text.find('?'); mark != std::string_view::npos) {
    query_text = path_text.substr(mark + 1);
    path_text = path_text.substr(0, mark);
    has_query = true;
  }
  std::string path;
  for (char c : path_text) path += c == '\\' ? '/' : c;
  // Dot segments resolve as the standard says.
  std::vector<std::string> segments;
  if (!path.empty()) {
    std::size_t start = 1;
    while (true) {
      const auto slash = path.find('/', start);
      const std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      std::string folded_segment;
      for (char c : segment) folded_segment += lower(c);
      const bool last = slash == std::string::npos;
      if (folded_segment == ".." || folded_segment == ".%2e" || folded_segment == "%2e." ||
          folded_segment == "%2e%2e") {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (folded_segment == "." || folded_segment == "%2e") {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(encode(segment, "\"#<>?`{}"));
      }
      if (last) break;
      start = slash + 1;
    }
  }
  std::string serialized_path;
  for (const auto& segment : segments) serialized_path += "/" + segment;
  if (serialized_path.empty()) serialized_path = "/";

  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host + port + serialized_path;
  if (has_query) out += "?" + encode(query_text, "\"#<>'");
  if (has_fragment) out += "#" + encode(fragment_text, "\"<>`");
  return out;
}

}  // namespace tessellar::tasks
