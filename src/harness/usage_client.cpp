/*
 * Fetches a provider's quota with one request that carries the bearer key in a header. get_quota
 * puts the address to may_send_secret_to first, and a refusal returns before a request is built.
 * Transport failures come back as a QuotaFailure, while the HTTP status is passed on unjudged, so
 * the caller has to check it.
 */
#include "harness/usage_client.hpp"

#include <string_view>

#include "core/text.hpp"
#include "platform/http_client.hpp"

namespace tessellar::harness {

bool may_send_secret_to(const std::string& url) {
  const std::string lower = core::ascii_lower(url);
  if (lower.starts_with("https://")) return true;
  if (!lower.starts_with("http://")) return false;
  const std::string_view rest = std::string_view(lower).substr(7);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.starts_with(host) &&
        (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/')) {
      return true;
    }
  }
  return false;
}

std::expected<QuotaResponse, QuotaFailure> get_quota(const std::string& url, const std::string& bearer_key,
                                                     std::chrono::seconds timeout) {
  if (!may_send_secret_to(url)) {
    return std::unexpected(QuotaFailure{QuotaFailure::Kind::refused, "the API key is sent only to https addresses"});
  }
  platform::HttpRequest request;
  request.url = url;
  request.headers = {"Authorization: Bearer " + bearer_key, "Accept-Language: en-US"};
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  auto response = platform::http_request(request);
  if (!response) {
    // Build and read failures keep their kind; whatever else the HTTP layer reports becomes a call
    // failure.
    const auto kind = response.error().kind == platform::HttpFailure::Kind::build  ? QuotaFailure::Kind::build
                      : response.error().kind == platform::HttpFailure::Kind::read ? QuotaFailure::Kind::read
                                                                                   : QuotaFailure::Kind::call;
    return std::unexpected(QuotaFailure{kind, response.error().message});
  }
  return QuotaResponse{response->status, std::move(response->status_text), std::move(response->body)};
}

}  // namespace tessellar::harness
