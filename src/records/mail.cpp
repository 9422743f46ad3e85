/*
 * Checks the base URL of the Telegram Bot API and instantiates the JSON support of the mail,
 * channel and notification records. validate_bot_api_base_url takes the text apart in steps,
 * scheme, authority, then host and port, and returns the message of the first rule that fails.
 * Later steps depend on earlier ones, so their order matters. Whether plain http is acceptable is
 * decided last, once the host is known to be well formed.
 */
#include "records/mail.hpp"
#include "platform/result.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "json/record.hpp"

TESSELLAR_JSON_RECORD(tessellar::records::MailboxMessage);
TESSELLAR_JSON_RECORD(tessellar::records::SendMailboxMessageInput);
TESSELLAR_JSON_RECORD(tessellar::records::MarkMailboxMessagesReadInput);
TESSELLAR_JSON_RECORD(tessellar::records::ArchiveMailboxMessagesInput);
TESSELLAR_JSON_RECORD(tessellar::records::TelegramChannelConfig);
TESSELLAR_JSON_RECORD(tessellar::records::ChannelSummary);
TESSELLAR_JSON_RECORD(tessellar::records::ChannelDetail);
TESSELLAR_JSON_RECORD(tessellar::records::TelegramChannelConfigInput);
TESSELLAR_JSON_RECORD(tessellar::records::ChannelUpsertInput);
TESSELLAR_JSON_RECORD(tessellar::records::ChannelActivityEntry);
TESSELLAR_JSON_RECORD(tessellar::records::TelegramBotValidation);
TESSELLAR_JSON_RECORD(tessellar::records::TelegramChatCandidate);
TESSELLAR_JSON_RECORD(tessellar::records::NotificationAction);
TESSELLAR_JSON_RECORD(tessellar::records::NotificationIntent);
TESSELLAR_JSON_RECORD(tessellar::records::SystemNotificationRequest);
TESSELLAR_JSON_RECORD(tessellar::records::SystemNotificationEnvironmentStatus);

namespace tessellar::records {

namespace {

constexpr std::string_view kInvalidUrl = "Telegram Bot API base URL is not a valid URL.";
constexpr std::string_view kNotHttp = "Telegram Bot API base URL must be an http or https URL.";
constexpr std::string_view kNoHost = "Telegram Bot API base URL must name a host.";
constexpr std::string_view kCredentials = "Telegram Bot API base URL must not contain user credentials.";
constexpr std::string_view kBadHost = "Telegram Bot API base URL has an invalid host or port.";
constexpr std::string_view kNeedsHttps =
    "Telegram Bot API base URL must use https; http is allowed only for a loopback address "
    "(localhost, 127.0.0.0/8 or [::1]).";

std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

// Only the first argument is folded, so the second must already be in lower case.
bool equals_lower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

bool valid_port(std::string_view port) {
  // At most five digits keeps the sum at 99999 or less, so it cannot overflow. Leading zeros are
  // accepted: "00080" is 80.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// A registered name: letters, digits, hyphens and dots only (no percent-encoding, no backslash).
bool valid_reg_name(std::string_view host) {
  // This holds for an empty host too, so the caller has to refuse that case first.
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; });
}

bool is_loopback(std::string_view host, bool bracketed) {
  // inet_pton needs a terminated string, which a view into the URL does not give, hence the copy.
  const std::string text(host);
  if (bracketed) {
    in6_addr v6{};
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  // The name is matched by its text alone; no host name is ever looked up.
  if (equals_lower(host, "localhost")) return true;
  in_addr v4{};
  // inet_pton takes strict dotted quads only, so "127.0.0.1.evil.com" or "127.1" are names, not loopback.
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

platform::TextResult<void> validate_bot_api_base_url(std::string_view url) {
  // Refuses control characters and spaces anywhere in the URL, before it is split. This includes a
  // zero byte, which would otherwise cut the host short in the C strings given to inet_pton. Bytes
  // above 0x7f pass this test but fail later if they are in the host.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      })) {
    return refuse(kInvalidUrl);
  }
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return refuse(kNotHttp);
  const std::string_view scheme = url.substr(0, scheme_end);
  // Schemes compare without regard to case.
  const bool https = equals_lower(scheme, "https");
  if (!https && !equals_lower(scheme, "http")) return refuse(kNotHttp);

  const std::string_view rest = url.substr(scheme_end + 3);
  // The authority ends at the first slash, question mark or hash, or at the end of the text. An
  // "@" further along, in the path or query, is therefore not taken for credentials.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return refuse(kCredentials);

  std::string_view host;
  std::string_view port;
  // Separates "host", which has no port, from "host:", whose empty port is refused.
  bool has_port = false;
  bool bracketed = false;
  // An IPv6 address contains colons itself, so the port is looked for only after the closing
  // bracket: "[::1]:8081" gives host "::1" and port "8081".
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse(kBadHost);
    host = authority.substr(1, close - 1);
    bracketed = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse(kBadHost);
      port = after.substr(1);
      has_port = true;
    }
  } else {
    const std::size_t colon = authority.find(':');
    // Without a colon the whole authority is the host. With several, the first one splits, and the
    // rest stays in the port, where valid_port refuses it.
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (host.empty()) return refuse(kNoHost);
  if (has_port && !valid_port(port)) return refuse(kBadHost);
  if (bracketed) {
    in6_addr v6{};
    // The brackets promise an IPv6 address, so a name or an IPv4 address inside them is refused
    // even with https.
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return refuse(kBadHost);
  } else if (!valid_reg_name(host)) {
    return refuse(kBadHost);
  }
  // https may go to any well-formed host; http gets through only when is_loopback accepts the
  // host.
  if (https || is_loopback(host, bracketed)) return {};
  return refuse(kNeedsHttps);
}

}  // namespace tessellar::records
