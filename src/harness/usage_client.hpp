#pragma once
// One HTTPS GET of a provider's quota service (libcurl lives only in usage_client.cpp). The bearer key is sent only
// to https addresses, or to a loopback address (the tests' fake service); redirects are not followed.
#include <chrono>
#include <expected>
#include <string>

namespace tessellar::harness {

struct QuotaResponse {
  long status = 0;
  std::string status_text;  // "429 Too Many Requests"
  std::string body;
};

struct QuotaFailure {
  enum class Kind { build, call, read, refused };
  Kind kind = Kind::call;
  std::string message;
};

// Whether an address may carry a secret: https, or http to 127.0.0.1, ::1 or localhost.
bool may_send_secret_to(const std::string& url);

std::expected<QuotaResponse, QuotaFailure> get_quota(const std::string& url, const std::string& bearer_key,
                                                     std::chrono::seconds timeout);

}  // namespace tessellar::harness
