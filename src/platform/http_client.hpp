#pragma once
// One blocking HTTP(S) request through libcurl (which lives only in http_client.cpp): no redirects followed, http
// and https only, one overall time limit. The outside-service clients (quota usage, the Telegram Bot API) build on
// it; each decides for itself where it may send its secrets.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tessellar::platform {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with POST
  // When set, the POST body is taken from here as it comes instead of `body`: each call fills at most `room` bytes
  // and says how many (0 at its end), none to end the request. `body_size` is its length when known (else it goes
  // chunked).
  std::function<std::optional<std::size_t>(char* into, std::size_t room)> body_source = {};
  std::optional<std::uint64_t> body_size = {};
  std::chrono::milliseconds timeout{10000};
  // How much of the answer's body is kept; the rest is read and dropped.
  std::size_t body_limit = std::numeric_limits<std::size_t>::max();
  // A stop asked for here ends the request within about a second (the client looks between its reads).
  std::stop_token cancel = {};
  // Asked as often as the stop (and at least once a second): false ends the request, its caller being gone.
  std::function<bool()> still_wanted = {};
  // When set, the answer is handed on as it arrives instead of kept: `on_head` once with the status and the header
  // lines ("Name: value"), then `on_body` per piece; either returning false ends the request.
  std::function<bool(long status, const std::vector<std::string>& headers)> on_head = {};
  std::function<bool(std::string_view piece)> on_body = {};
};

struct HttpResponse {
  long status = 0;
  std::string status_text;  // "429 Too Many Requests"
  std::string body;
};

struct HttpFailure {
  enum class Kind { build, call, read };
  Kind kind = Kind::call;
  std::string message;  // the client's own text; it names the host at most, never the path
  // Nothing of the request reached the server (no connection, no name, a failed TLS handshake, a time-out before a
  // byte was sent): sending it again cannot repeat it.
  bool unsent = false;
  // The answer stopped before its end (a cut connection, fewer bytes than it declared): what came of it is no whole
  // answer.
  bool cut = false;
};

std::expected<HttpResponse, HttpFailure> http_request(const HttpRequest& request);

// The standard reason phrase of common statuses ("Not Found"), empty for others.
std::string standard_reason_phrase(long status);

}  // namespace tessellar::platform
