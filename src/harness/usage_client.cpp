#include "harness/usage_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "core/text.hpp"

namespace tessellar::harness {

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The reason phrase of the last status line ("HTTP/1.1 429 Too Many Requests"); HTTP/2 sends none.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* out) {
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    auto& reason = *static_cast<std::string*>(out);
    reason.clear();
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) reason = std::string(core::trim_ascii_white_space(line.substr(second + 1)));
  }
  return size * count;
}

std::string standard_reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

bool may_send_secret_to(const std::string& url) {
  const std::string lower = core::ascii_lower(url);
  if (lower.starts_with("https://")) return true;
  if (!lower.starts_with("http://")) return false;
  const std::string_view rest = std::string_view(lower).substr(7);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.starts_with(host) && (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/')) {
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
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(QuotaFailure{QuotaFailure::Kind::build, "curl_easy_init failed"});
  const std::string authorization = "Authorization: Bearer " + bearer_key;
  curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
  headers = curl_slist_append(headers, "Accept-Language: en-US");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  if (!headers) return std::unexpected(QuotaFailure{QuotaFailure::Kind::build, "unable to build the request headers"});

  QuotaResponse response;
  char error[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  std::string reason;
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reason);
  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    const std::string message = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
    const auto kind = code == CURLE_WRITE_ERROR || code == CURLE_RECV_ERROR ? QuotaFailure::Kind::read
                                                                             : QuotaFailure::Kind::call;
    return std::unexpected(QuotaFailure{kind, message});
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  if (reason.empty()) reason = standard_reason(response.status);
  response.status_text = std::to_string(response.status) + (reason.empty() ? "" : " " + reason);
  return response;
}

}  // namespace tessellar::harness
