#include "remote/remote_readers.hpp"

#include <limits>

#include "platform/url_text.hpp"
#include "platform/utf8.hpp"
#include "remote/remote_text.hpp"

namespace tessellar::remote {

namespace {

std::string form_decoded(std::string_view raw) {
  return platform::utf8_lossy(platform::percent_decode(raw, true));
}

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      pairs.emplace_back(form_decoded(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decoded(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

namespace detail {

core::Outcome<void> read_query_value(std::string_view text, std::string& out) {
  out = std::string(text);
  return {};
}

core::Outcome<void> read_query_value(std::string_view text, std::optional<std::string>& out) {
  out = std::string(text);
  return {};
}

core::Outcome<void> read_query_value(std::string_view text, std::optional<bool>& out) {
  if (text == "true") {
    out = true;
  } else if (text == "false") {
    out = false;
  } else {
    return core::failure(core::FailureCode::invalid, "provided string was not `true` or `false`");
  }
  return {};
}

core::Outcome<void> read_query_value(std::string_view text, std::optional<std::uint64_t>& out) {
  if (text.empty()) return core::failure(core::FailureCode::invalid, "cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return core::failure(core::FailureCode::invalid, "invalid digit found in string");
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return core::failure(core::FailureCode::invalid, "invalid digit found in string");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_large = true;
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) return core::failure(core::FailureCode::invalid, "number too large to fit in target type");
  out = value;
  return {};
}

RemoteAnswer query_rejection(std::string_view description) {
  return plain_answer(400, fmt::format("Failed to deserialize query string: {}", description));
}

RemoteAnswer content_type_rejection() {
  return plain_answer(415, "Expected request with `Content-Type: application/json`");
}

RemoteAnswer body_rejection(const json::ReadError& error) {
  if (error.error_class == json::ErrorClass::syntax)
    return plain_answer(400, "Failed to parse the request body as JSON: " + error.message);
  return plain_answer(422, "Failed to deserialize the JSON body into the target type: " + error.message);
}

}  // namespace detail

bool has_json_content_type(const RemoteRequest& request) {
  const auto value = request.header("content-type");
  if (!value) return false;
  for (const char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  std::string_view media = trimmed(value->substr(0, value->find(';')));
  const auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media.substr(0, slash);
  const std::string_view subtype = media.substr(slash + 1);
  if (type.empty() || subtype.empty()) return false;
  for (const char c : type)
    if (!token_char(c)) return false;
  for (const char c : subtype)
    if (!token_char(c)) return false;
  if (!text::equals_ignoring_case(type, "application")) return false;
  return text::equals_ignoring_case(subtype, "json") ||
         (subtype.size() >= 5 && text::equals_ignoring_case(subtype.substr(subtype.size() - 5), "+json"));
}

}  // namespace tessellar::remote
