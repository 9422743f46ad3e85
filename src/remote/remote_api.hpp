#pragma once
// The remote API as its routes see it, free of any HTTP library: one request in, one answer out. The server
// (remote_server.cpp) turns the wire into a RemoteRequest and back; the route table names every path and method
// under /api/v1, who may call it and the handler that serves it, and the router (remote_routes.cpp) enforces it.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "records/agents.hpp"
#include "records/remote.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
}  // namespace tessellar::core

namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::remote {

struct ResolvedRemoteAuth;

struct RemoteRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target before "?", as sent
  std::string query;   // the text after "?", empty when none
  // Names in lower case, in the order sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The peer's address, for logs and the attempt limit; forwarding headers count only from a loopback peer.
  std::string peer;
  bool peer_is_loopback = false;
  // Set by the server, which admits a token row's device from the headers before it reads the body: the router
  // takes this admission instead of checking again.
  std::shared_ptr<const ResolvedRemoteAuth> admitted;

  // The first value of the header (name in any case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct RemoteAnswer {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

RemoteAnswer json_answer(unsigned status, std::string body);
// The error answer: {"error": text}.
RemoteAnswer error_answer(unsigned status, std::string_view text);
RemoteAnswer plain_answer(unsigned status, std::string text);
// 401, 403, 409, 404 or 400 from the phrases of the text.
unsigned command_error_status(std::string_view text);
// The status of a failure's code; a `failed` one, from a service that still fails with text, by its phrases.
unsigned failure_status(const core::Failure& failure);

// The sessions a paired device may keep with a live Pi that it started (created, opened, messaged) at once; the next
// start answers 429 until one ends.
inline constexpr std::size_t device_live_pi_limit = 6;

// ---- authentication --------------------------------------------------------------------------------------------

// Where an admitted token was found. The names are those the admission log line shows.
enum class RemoteAuthSource { SameOriginCookie, BearerToken, WebSocketProtocol };
std::string_view auth_source_name(RemoteAuthSource source);

struct RemoteAuthCandidate {
  std::string token;
  RemoteAuthSource source = RemoteAuthSource::BearerToken;
};

struct ResolvedRemoteAuth {
  std::string token;
  records::RemoteDeviceRecord device;
  RemoteAuthSource source = RemoteAuthSource::BearerToken;
};

// The WebSocket subprotocol a remote client names, and the prefix of the entry that carries its token.
inline constexpr std::string_view websocket_protocol = "tessellar-remote";
inline constexpr std::string_view websocket_token_protocol_prefix = "tessellar-token.";

// Cookie, then bearer header, then (upgrades only) a subprotocol entry. Never the URL.
std::optional<RemoteAuthCandidate> build_remote_auth_candidate(const RemoteRequest& request, bool websocket);

// ---- shared state of one running server ------------------------------------------------------------------------

// Failed pairing attempts, per source: a source with `per_source_limit` failures within the window is refused until
// it passes; wrong codes from `overall_limit` different sources void every live code.
class PairingAttempts {
 public:
  static constexpr int overall_limit = 5;
  static constexpr int per_source_limit = 10;
  static constexpr std::int64_t window_seconds = 900;

  bool source_blocked(std::string_view source);
  // Counts one failure; true when sources enough guessed wrong since the last voiding (the count starts again).
  bool failed(std::string_view source);

 private:
  std::mutex mutex_;
  std::int64_t voided_at_ = -1;
  std::map<std::string, std::vector<std::int64_t>, std::less<>> by_source_;
};

// Client error reports: each source may send a few a minute.
class ReportLimiter {
 public:
  static constexpr int per_minute = 30;
  bool allow(std::string_view source);

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::int64_t>, std::less<>> by_source_;
};

// When each device's use was last recorded: a token's last use, its device's last sighting and the admission's log
// line are written at most once a minute per device, by a step of the app's scheduler rather than the request.
class DeviceUses {
 public:
  static constexpr std::int64_t record_seconds = 60;
  // True when the device's last recorded use is a minute old or more (or none), marking it recorded at `now`
  // (steady seconds).
  bool due(std::string_view device_id, std::int64_t now);

 private:
  std::mutex mutex_;
  std::map<std::string, std::int64_t, std::less<>> recorded_at_;
};

struct RemoteApiContext {
  explicit RemoteApiContext(const core::AppHandle& app_handle) : app(app_handle) {}
  core::AppState& state() const;

  const core::AppHandle& app;
  PairingAttempts pairing;
  ReportLimiter reports;
  DeviceUses uses;
};

// One audit line for a request refused for who sent it or from where ("auth.audit", action "remote.api.{what}",
// outcome "denied"): the device whose token the request presents (a revoked one too), else "unauthenticated", and
// the path with the sender's address. `db` is a connection the caller holds already; without one, a connection is
// opened only when the request presents a token.
void audit_remote_refusal(RemoteApiContext& context, const RemoteRequest& request, std::string_view what,
                          const core::sqlite::Connection* db = nullptr);

// The token of the request admitted, or the error answer: 401 for a missing, unknown or revoked token; 503 when the
// store cannot answer (the token may be good, so a client must not drop it).
std::expected<ResolvedRemoteAuth, RemoteAnswer> resolve_remote_auth(RemoteApiContext& context,
                                                                    const RemoteRequest& request,
                                                                    bool websocket = false);

// The actor a paired device's request acts as: the user, by the device's id. With the test switch
// TESSELLAR_ENABLE_TEST_AUTHORIZATION set to exactly "1", the header x-tessellar-test-authorization
// ("actor_type:actor_id") names another one (400 for a malformed header).
std::expected<records::AuthorizationContext, RemoteAnswer> remote_authorization_context(const ResolvedRemoteAuth& auth,
                                                                                        const RemoteRequest& request);

// ---- addresses -------------------------------------------------------------------------------------------------

// The base URL the client used, from forwarding headers (a loopback peer's only), Host and Origin.
std::optional<std::string> request_base_url_from_headers(const RemoteRequest& request);
std::string websocket_url_from_base_url(std::string_view base_url);
// The origin this request was sent to, "scheme://host", or none without a Host.
std::optional<std::string> own_origin(const RemoteRequest& request);
// False when the request names an Origin that is not the server's own.
bool same_origin(const RemoteRequest& request);

// ---- the route table -------------------------------------------------------------------------------------------

// Who may call a row. A token row admits its device before anything of the request is read: its path's ids, its
// query and its body are read (and a malformed one refused) only once the device is admitted, so that a caller
// without a token learns nothing of what a route takes.
enum class RouteAccess { public_route, device_token };

struct RemoteCall {
  RemoteApiContext& context;
  const RemoteRequest& request;
  // The path's ":name" segments, by name.
  std::map<std::string, std::string, std::less<>> params;

  std::string_view param(std::string_view name) const;
};

// The work of a row that reads its input, holding what it read, for the router to run as the admitted device.
using AdmittedWork = std::move_only_function<RemoteAnswer(const ResolvedRemoteAuth& auth)>;
// Its input refused, or the work.
using InputRead = std::expected<AdmittedWork, RemoteAnswer>;

// A row's handler, in the form its access calls for: a public row's is open; a token row's takes the admitted
// device, or reads its input first and leaves the work.
struct RouteHandler {
  using Open = RemoteAnswer (*)(RemoteCall& call);
  using Admitted = RemoteAnswer (*)(RemoteCall& call, const ResolvedRemoteAuth& auth);
  using ReadsInput = InputRead (*)(RemoteCall& call);

  constexpr RouteHandler(Open handler) : open(handler) {}
  constexpr RouteHandler(Admitted handler) : admitted(handler) {}
  constexpr RouteHandler(ReadsInput handler) : reads_input(handler) {}

  Open open = nullptr;
  Admitted admitted = nullptr;
  ReadsInput reads_input = nullptr;
};

// How a row takes a JSON body that cannot be read, too large ones included: as a refusal, or as no body at all.
enum class RouteBody { required, optional };

// One row: a method on a path, who may call it and its handler. A handler whose form does not fit the row's access
// does not compile.
struct RemoteRoute {
  consteval RemoteRoute(std::string_view method_, std::string_view path_, RouteAccess access_, RouteHandler handler_,
                        RouteBody body_ = RouteBody::required)
      : method(method_), path(path_), access(access_), handler(handler_), body(body_) {
    const bool fits = access == RouteAccess::public_route
                          ? handler.open != nullptr
                          : handler.admitted != nullptr || handler.reads_input != nullptr;
    if (!fits) throw "the handler's form does not fit the row's access";
  }

  std::string_view method;
  std::string_view path;
  RouteAccess access;
  RouteHandler handler;
  RouteBody body;
};

// Every row, family by family.
std::span<const RemoteRoute> remote_route_table();
std::span<const RemoteRoute> server_route_rows();   // remote_routes.cpp
std::span<const RemoteRoute> task_route_rows();     // remote_task_routes.cpp
std::span<const RemoteRoute> session_route_rows();  // remote_session_routes.cpp
std::span<const RemoteRoute> project_route_rows();  // remote_project_routes.cpp

// The row of the table that serves the method (HEAD as GET) on the path; none outside the table.
const RemoteRoute* find_remote_route(std::string_view method, std::string_view path);

// The admission of a request to a token row, from its headers alone: the admitted device (null for a public row or
// a path outside the table), or the refusal (403 for a foreign Origin, 401 without a valid token, each audited). The
// server calls it before it reads a body; the router, for a request that did not pass there.
std::expected<std::shared_ptr<const ResolvedRemoteAuth>, RemoteAnswer> admit_remote_request(
    RemoteApiContext& context, const RemoteRequest& request);

// The answer for an /api/v1 request: its route's, 405 (with Allow) for a method the path lacks, 404 for a path
// outside the table. None for a path outside /api/v1 (the hosted interface answers those).
std::optional<RemoteAnswer> route_remote_request(RemoteApiContext& context, const RemoteRequest& request);

}  // namespace tessellar::remote
