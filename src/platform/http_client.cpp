#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

namespace tessellar::platform {

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The connections, names and TLS sessions that streamed requests share: a relayed model request reuses the upstream
// connection of the one before, as the client it stands in for would, instead of paying a new TLS handshake.
struct SharedConnections {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

void shared_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<SharedConnections*>(user)->locks[data].lock();
}

void shared_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<SharedConnections*>(user)->locks[data].unlock();
}

CURLSH* shared_connections() {
  // Lives as long as the process: handles on other threads may still use it at exit.
  static SharedConnections* shared = [] {
    auto* made = new SharedConnections;
    made->share = curl_share_init();
    if (!made->share) return made;
    curl_share_setopt(made->share, CURLSHOPT_LOCKFUNC, shared_lock);
    curl_share_setopt(made->share, CURLSHOPT_UNLOCKFUNC, shared_unlock);
    curl_share_setopt(made->share, CURLSHOPT_USERDATA, made);
    for (const auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
      curl_share_setopt(made->share, CURLSHOPT_SHARE, data);
    return made;
  }();
  return shared->share;
}

struct BodySink {
  std::string* body;
  std::size_t limit;
  const HttpRequest* request;
  CURL* handle;
  // The header lines of the last answer (after its status line).
  std::vector<std::string> headers;
  bool head_sent = false;
  bool stopped = false;
};

// The head goes out once, before the first piece of the body (or at the end of an answer without one).
bool http_send_head(BodySink& sink) {
  if (sink.head_sent || !sink.request->on_head) return true;
  sink.head_sent = true;
  long status = 0;
  curl_easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
  if (!sink.request->on_head(status, sink.headers)) sink.stopped = true;
  return !sink.stopped;
}

std::size_t http_on_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto& sink = *static_cast<BodySink*>(out);
  const std::size_t bytes = size * count;
  if (sink.request->on_body) {
    if (!http_send_head(sink) || !sink.request->on_body(std::string_view(data, bytes))) {
      sink.stopped = true;
      return 0;
    }
    return bytes;
  }
  if (sink.body->size() < sink.limit) sink.body->append(data, std::min(bytes, sink.limit - sink.body->size()));
  return bytes;
}

int http_on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& request = *static_cast<const HttpRequest*>(data);
  if (request.cancel.stop_requested()) return 1;
  return request.still_wanted && !request.still_wanted() ? 1 : 0;
}

std::size_t http_on_upload(char* into, std::size_t size, std::size_t count, void* data) {
  const auto& request = *static_cast<const HttpRequest*>(data);
  const auto filled = request.body_source(into, size * count);
  return filled ? *filled : CURL_READFUNC_ABORT;
}

std::string_view http_trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

struct HeaderSink {
  std::string reason;
  BodySink* body;
};

// The reason phrase of the last status line ("HTTP/1.1 429 Too Many Requests"; HTTP/2 sends none) and the header
// lines after it.
std::size_t http_on_header(char* data, std::size_t size, std::size_t count, void* out) {
  const std::string_view line(data, size * count);
  auto& sink = *static_cast<HeaderSink*>(out);
  if (line.starts_with("HTTP/")) {
    sink.reason.clear();
    sink.body->headers.clear();
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) sink.reason = std::string(http_trim(line.substr(second + 1)));
  } else if (const auto header = http_trim(line); !header.empty()) {
    sink.body->headers.emplace_back(header);
  }
  return size * count;
}

// The failures that end a request before any of it is written to the server.
bool failed_before_sending(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_INTERFACE_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string standard_reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::expected<HttpResponse, HttpFailure> http_request(const HttpRequest& request) {
  init_curl_once();
  // A thread's streamed requests reuse one handle: a relayed model call that made its own paid for it (and its
  // buffers) every time.
  thread_local std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> reused(nullptr, curl_easy_cleanup);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> made(nullptr, curl_easy_cleanup);
  const bool streamed = static_cast<bool>(request.on_body);
  if (streamed && reused) {
    curl_easy_reset(reused.get());
  } else if (streamed) {
    reused.reset(curl_easy_init());
  } else {
    made.reset(curl_easy_init());
  }
  CURL* handle = streamed ? reused.get() : made.get();
  if (!handle) return std::unexpected(HttpFailure{HttpFailure::Kind::build, "curl_easy_init failed"});
  curl_slist* headers = nullptr;
  for (const auto& header : request.headers) {
    curl_slist* grown = curl_slist_append(headers, header.c_str());
    if (!grown) {
      curl_slist_free_all(headers);
      return std::unexpected(HttpFailure{HttpFailure::Kind::build, "unable to build the request headers"});
    }
    headers = grown;
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);

  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  if (request.method == "POST" && request.body_source) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, http_on_upload);
    curl_easy_setopt(handle, CURLOPT_READDATA, &request);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     request.body_size ? static_cast<curl_off_t>(*request.body_size) : curl_off_t{-1});
    // A long conversation in few large pieces rather than many of the default 64 KB.
    curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  } else if (request.method == "POST") {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, http_on_body);
  BodySink sink{&response.body, request.body_limit, &request, handle, {}};
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  HeaderSink header_sink{{}, &sink};
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, http_on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &header_sink);
  if (request.on_body)
    if (CURLSH* share = shared_connections()) curl_easy_setopt(handle, CURLOPT_SHARE, share);
  if (request.cancel.stop_possible() || request.still_wanted) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, http_on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &request);
  }
  const CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK && !http_send_head(sink))
    return std::unexpected(HttpFailure{HttpFailure::Kind::read, "stopped"});
  if (sink.stopped) return std::unexpected(HttpFailure{HttpFailure::Kind::read, "stopped"});
  if (code != CURLE_OK) {
    const std::string message = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
    const auto kind =
        code == CURLE_WRITE_ERROR || code == CURLE_RECV_ERROR ? HttpFailure::Kind::read : HttpFailure::Kind::call;
    long request_bytes = 0;
    curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &request_bytes);
    HttpFailure failure{kind, message, failed_before_sending(code) || request_bytes == 0};
    failure.cut = code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_HTTP2_STREAM ||
                  code == CURLE_HTTP2 || code == CURLE_GOT_NOTHING;
    return std::unexpected(std::move(failure));
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  std::string& reason = header_sink.reason;
  if (reason.empty()) reason = standard_reason_phrase(response.status);
  response.status_text = std::to_string(response.status) + (reason.empty() ? "" : " " + reason);
  return response;
}

}  // namespace tessellar::platform
