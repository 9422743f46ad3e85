// Who a remote request comes from and where it was sent: the device token's sources, the admission, the base URL
// a client used and the same-origin rule.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/app_log.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "json/text_reader.hpp"
#include "platform/environment.hpp"
#include "platform/scheduler.hpp"
#include "remote/remote_access.hpp"
#include "remote/remote_api.hpp"
#include "remote/remote_text.hpp"

namespace tessellar::remote {

namespace {

// Tab and the bytes 0x20 to 0x7e pass, and so does an empty value, which is why the callers test
// for emptiness after trimming. A single other byte, such as 0xc3 from a UTF-8 letter, rules out
// the whole value.
bool visible_ascii(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

// A header's first value when it is usable (visible ASCII only).
std::optional<std::string_view> usable(const RemoteRequest& request, std::string_view name) {
  // Only the first header of that name counts: when it is unusable, a second one is not tried.
  const auto value = request.header(name);
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return value;
}

// The steady clock does not jump when the system time is set, so the windows below keep their
// length. Its start is arbitrary: these seconds compare only with each other, not with times of
// day.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Drops the entries older than the window; how many are left.
std::size_t prune(std::vector<std::int64_t>& times, std::int64_t window) {
  const auto now = now_seconds();
  // With a window of 60, an entry made at 100 still counts at 159 and is dropped at 160.
  std::erase_if(times, [&](std::int64_t at) { return now - at >= window; });
  return times.size();
}

}  // namespace

// The first match wins, whatever the case of the name. The view points into the request's own
// headers, so it must not outlive the request.
std::optional<std::string_view> RemoteRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::equals_ignoring_case(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::string_view auth_source_name(RemoteAuthSource source) {
  switch (source) {
    case RemoteAuthSource::SameOriginCookie:
      return "SameOriginCookie";
    case RemoteAuthSource::BearerToken:
      return "BearerToken";
    case RemoteAuthSource::WebSocketProtocol:
      return "WebSocketProtocol";
  }
  // Reached only by a value outside the enumerators. Without a default label in the switch, a
  // compiler can warn when a new source is not handled.
  return "BearerToken";
}

// The sources are tried in a fixed order: cookie, then bearer header, then, for a socket only, its
// protocol list. The first non-empty token ends the search, so a later source is not consulted
// even if that token is then refused. An empty token counts as absent and the search goes on.
std::optional<RemoteAuthCandidate> build_remote_auth_candidate(const RemoteRequest& request, bool websocket) {
  if (const auto cookie = usable(request, "cookie")) {
    std::string_view rest = *cookie;
    while (true) {
      const auto semicolon = rest.find(';');
      // For the last piece semicolon is npos, and substr then takes all that is left. The same
      // holds for the comma in the protocol list below.
      const std::string_view piece = text::trim_space(rest.substr(0, semicolon));
      const auto eq = piece.find('=');
      // The cookie name must match exactly, case included. Splitting at the first '=' leaves any
      // further '=' inside the token.
      if (eq != std::string_view::npos && piece.substr(0, eq) == device_token_cookie) {
        const auto token = text::trim_space(piece.substr(eq + 1));
        if (!token.empty()) return RemoteAuthCandidate{std::string(token), RemoteAuthSource::SameOriginCookie};
      }
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  if (const auto authorization = usable(request, "authorization");
      authorization && authorization->size() >= 7 && authorization->starts_with("Bearer ")) {
    // 7 is the length of "Bearer " with its space, so "Bearer abc" gives "abc". The scheme's case
    // matters here, unlike the header's name.
    const auto token = text::trim_space(authorization->substr(7));
    if (!token.empty()) return RemoteAuthCandidate{std::string(token), RemoteAuthSource::BearerToken};
  }
  if (websocket) {
    if (const auto protocols = usable(request, "sec-websocket-protocol")) {
      std::string_view rest = *protocols;
      while (true) {
        const auto comma = rest.find(',');
        const std::string_view item = text::trim_space(rest.substr(0, comma));
        // The token travels as one entry among the offered protocols: in "x, <prefix>abc" the
        // first entry is passed over and the second gives "abc". An entry that is the prefix alone
        // is passed over too.
        if (item.starts_with(websocket_token_protocol_prefix)) {
          const auto token = item.substr(websocket_token_protocol_prefix.size());
          if (!token.empty()) return RemoteAuthCandidate{std::string(token), RemoteAuthSource::WebSocketProtocol};
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  return std::nullopt;
}

core::AppState& RemoteApiContext::state() const {
  return app.state();
}

// Writes the refusal under the device's name when the request's token leads to one, otherwise as
// unauthenticated. Callers that already hold a connection pass it as db; with null, one is opened
// here for the lookup.
void audit_remote_refusal(RemoteApiContext& context, const RemoteRequest& request, std::string_view what,
                          const core::sqlite::Connection* db) {
  // The token is looked at wherever it may come from, a socket's protocol entry too: it only names who is refused.
  std::string actor(core::unauthenticated_actor);
  if (const auto candidate = build_remote_auth_candidate(request, true)) {
    std::optional<core::sqlite::Connection> opened;
    if (!db) {
      if (auto made = core::open_connection()) opened.emplace(std::move(*made));
    }
    // A store that cannot answer leaves the line unattributed rather than unwritten.
    if (const auto* connection = db ? db : opened ? &*opened : nullptr) {
      // Two layers are tested: whether the lookup worked, and whether it found a device.
      if (auto device = device_of_token(*connection, candidate->token); device && *device)
        actor = "remote_device:" + **device;
    }
  }
  context.state().log_authorized_action(
      "auth.audit", fmt::format("remote.api.{}", what), std::string_view(actor), std::nullopt,
      fmt::format("{} peer={}", json::quoted_value(request.path), request.peer.empty() ? "unknown" : request.peer),
      "denied");
}

// Finds the token, checks it against the store and returns it with its device and source. A
// missing or forbidden token is audited and answered with 401; a store failure gives 503 and no
// audit line.
std::expected<ResolvedRemoteAuth, RemoteAnswer> resolve_remote_auth(RemoteApiContext& context,
                                                                    const RemoteRequest& request, bool websocket) {
  auto candidate = build_remote_auth_candidate(request, websocket);
  if (!candidate) {
    audit_remote_refusal(context, request, "auth");
    return std::unexpected(error_answer(401, "Missing remote device token"));
  }
  auto db = core::open_connection();
  if (!db) return std::unexpected(error_answer(503, db.error().text));
  auto device = authenticate_token(*db, candidate->token);
  if (!device) {
    // A store that cannot answer says nothing about the token: 503, so that the client keeps it.
    const bool refused = core::failed_with(device.error(), core::FailureCode::forbidden);
    // Passes the open connection along, so that the audit does not open a second one.
    if (refused) audit_remote_refusal(context, request, "auth", &*db);
    return std::unexpected(error_answer(refused ? 401 : 503, device.error().text));
  }
  // due() marks the device as recorded when it says yes, so a burst of requests queues a single
  // write, and a write that then fails is not retried until the interval has passed.
  if (context.uses.due(device->id, now_seconds())) {
    // A record of use, not part of the check: written after the answer's work, and skipped when it cannot be (a full
    // disk, a read-only store).
    auto& state = context.state();
    // The task takes copies of the token and the device id, because the originals are moved into
    // the result below, perhaps before it runs. The state is held by reference and must outlive
    // the task.
    state.scheduler().post([&state, token = candidate->token, device_id = device->id,
                            line = fmt::format("Authenticated remote device {} ({}) via {}", device->label, device->id,
                                               auth_source_name(candidate->source))] {
      if (auto db = core::open_connection()) (void)record_token_use(*db, token, device_id);
      state.log("info", "remote.api.auth", line);
    });
  }
  return ResolvedRemoteAuth{std::move(candidate->token), std::move(*device), candidate->source};
}

std::expected<records::AuthorizationContext, RemoteAnswer> remote_authorization_context(const ResolvedRemoteAuth& auth,
                                                                                        const RemoteRequest& request) {
  // Only the exact value turns it on: a stray "0" or "false" in a user's environment must not.
  const auto header = request.header("x-tessellar-test-authorization");
  // An unset variable is an empty optional and differs from "1" as well. Without both the switch
  // and the header, the request acts as "user" with the paired device's id.
  if (platform::env_text("TESSELLAR_ENABLE_TEST_AUTHORIZATION") != std::optional<std::string>("1") || !header)
    return records::AuthorizationContext{"user", auth.device.id};
  if (!visible_ascii(*header)) return std::unexpected(error_answer(400, "Invalid test authorization header"));
  const auto value = text::trim_space(*header);
  // Split at the first colon, so an id may hold colons itself: "agent:a:b" gives the type "agent"
  // and the id "a:b".
  const auto colon = value.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(error_answer(400, "Test authorization header must use actor_type:actor_id format"));
  const auto type = text::trim_space(value.substr(0, colon));
  const auto id = text::trim_space(value.substr(colon + 1));
  if (type.empty() || id.empty())
    return std::unexpected(error_answer(400, "Test authorization header must include both actor type and actor id"));
  return records::AuthorizationContext{std::string(type), std::string(id)};
}

// ---- addresses ------------------------------------------------------------------------------------------------

std::optional<std::string> request_base_url_from_headers(const RemoteRequest& request) {
  // Only the local proxy (Tailscale Serve) may say where a request was really sent.
  const bool trusted = request.peer_is_loopback;
  if (trusted && request.header("forwarded")) {
    if (const auto forwarded = usable(request, "forwarded")) {
      std::optional<std::string> scheme, host;
      bool abandoned = false;
      std::string_view rest = *forwarded;
      while (true) {
        const auto semicolon = rest.find(';');
        const std::string_view part = text::trim_space(rest.substr(0, semicolon));
        const auto eq = part.find('=');
        if (eq == std::string_view::npos) {
          // One part without '=' discards the whole header, even what was already read from it. A
          // trailing semicolon is enough, since it leaves an empty last part.
          abandoned = true;
          break;
        }
        const std::string_view key = part.substr(0, eq);
        std::string_view value = text::trim_space(part.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        // A repeated key overwrites the earlier value, so the last one counts.
        if (text::equals_ignoring_case(key, "proto")) scheme = std::string(value);
        if (text::equals_ignoring_case(key, "host")) host = std::string(value);
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
      }
      if (!abandoned && scheme && host) return *scheme + "://" + *host;
    }
  }
  // Presence alone picks the header: an X-Forwarded-Host that is there but unusable or blank gives
  // no URL, with no return to Host.
  const bool forwarded_host = trusted && request.header("x-forwarded-host");
  const auto host_value = usable(request, forwarded_host ? "x-forwarded-host" : "host");
  if (!host_value) return std::nullopt;
  const auto host = text::trim_space(*host_value);
  if (host.empty()) return std::nullopt;
  // The scheme comes from X-Forwarded-Proto, then from the Origin's part before "://", and stays
  // http otherwise. Both headers are read only from a loopback peer.
  std::string scheme = "http";
  if (const auto proto = trusted ? usable(request, "x-forwarded-proto") : std::nullopt;
      proto && !text::trim_space(*proto).empty()) {
    scheme = std::string(text::trim_space(*proto));
  } else if (const auto origin = trusted ? usable(request, "origin") : std::nullopt;
             origin && origin->find("://") != std::string_view::npos) {
    scheme = std::string(origin->substr(0, origin->find("://")));
  }
  return scheme + "://" + std::string(host);
}

std::string websocket_url_from_base_url(std::string_view base_url) {
  std::string url(base_url);
  if (const auto at = url.find("https://"); at != std::string::npos) url.replace(at, 8, "wss://");
  if (const auto at = url.find("http://"); at != std::string::npos) url.replace(at, 7, "ws://");
  return url + "/api/v1/ws";
}

std::optional<std::string> own_origin(const RemoteRequest& request) {
  return request_base_url_from_headers(request);
}

// A request without an Origin passes. One without "://", such as the "null" browsers send for
// opaque origins, fails.
bool same_origin(const RemoteRequest& request) {
  const auto origin = request.header("origin");
  if (!origin) return true;
  const auto scheme_end = origin->find("://");
  if (scheme_end == std::string_view::npos) return false;
  // The authority keeps its port, so "box:1" and "box:2" differ. The scheme takes no part in the
  // comparison.
  const std::string_view authority = origin->substr(scheme_end + 3);
  for (const std::string_view name : {"host", "x-forwarded-host"}) {
    // Leaving the loop loses nothing, because this name is the last in the list.
    if (name == "x-forwarded-host" && !request.peer_is_loopback) break;
    if (const auto host = usable(request, name); host && text::equals_ignoring_case(text::trim_space(*host), authority))
      return true;
  }
  return false;
}

// ---- attempt limits -------------------------------------------------------------------------------------------

bool PairingAttempts::source_blocked(std::string_view source) {
  std::lock_guard lock(mutex_);
  const auto found = by_source_.find(source);
  return found != by_source_.end() && prune(found->second, window_seconds) >= per_source_limit;
}

bool PairingAttempts::failed(std::string_view source) {
  std::lock_guard lock(mutex_);
  auto& times = by_source_[std::string(source)];
  prune(times, window_seconds);
  // Recorded before the count, so this failure's address is among those counted.
  times.push_back(now_seconds());
  // Counted per address: one client's guesses spend its own tries, never the codes others are about to enter. Only
  // guesses from `overall_limit` addresses since the last voiding void the live codes.
  std::size_t guessing = 0;
  for (auto& [address, failures] : by_source_) {
    prune(failures, window_seconds);
    // An address adds one however often it failed. After a voiding at 500, a failure at 500 no
    // longer counts and one at 501 does.
    guessing += std::ranges::any_of(failures, [&](std::int64_t at) { return at > voided_at_; }) ? 1 : 0;
  }
  if (guessing < static_cast<std::size_t>(overall_limit)) return false;
  // The failures themselves stay, so an address at its own limit remains blocked after a voiding.
  voided_at_ = now_seconds();
  return true;
}

// Answers and records in one step under the lock: of two simultaneous requests from one device,
// only one gets true.
bool DeviceUses::due(std::string_view device_id, std::int64_t now) {
  std::lock_guard lock(mutex_);
  const auto found = recorded_at_.find(device_id);
  if (found != recorded_at_.end() && now - found->second < record_seconds) return false;
  // The devices recorded over a minute ago go, so that the map holds only the devices in use.
  std::erase_if(recorded_at_, [&](const auto& entry) { return now - entry.second >= record_seconds; });
  recorded_at_.insert_or_assign(std::string(device_id), now);
  return true;
}

bool ReportLimiter::allow(std::string_view source) {
  std::lock_guard lock(mutex_);
  auto& times = by_source_[std::string(source)];
  // A refused report is not recorded, so a source that keeps trying is let in again once its
  // earlier accepted reports age out.
  if (prune(times, 60) >= per_minute) return false;
  times.push_back(now_seconds());
  return true;
}

}  // namespace tessellar::remote
