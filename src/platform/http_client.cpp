#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http_client_loop.hpp"
#include "platform/http_plain_loop.hpp"
#include "platform/loop_owned.hpp"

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
void read_header_line(std::string_view line, std::string& reason, std::vector<std::string>& headers) {
  if (line.starts_with("HTTP/")) {
    reason.clear();
    headers.clear();
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) reason = std::string(http_trim(line.substr(second + 1)));
  } else if (const auto header = http_trim(line); !header.empty()) {
    headers.emplace_back(header);
  }
}

std::size_t http_on_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto& sink = *static_cast<HeaderSink*>(out);
  read_header_line(std::string_view(data, size * count), sink.reason, sink.body->headers);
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

HttpFailure failure_of(CURL* handle, CURLcode code, const char* error) {
  const std::string message = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
  const auto kind =
      code == CURLE_WRITE_ERROR || code == CURLE_RECV_ERROR ? HttpFailure::Kind::read : HttpFailure::Kind::call;
  long request_bytes = 0;
  curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &request_bytes);
  HttpFailure failure{kind, message, failed_before_sending(code) || request_bytes == 0};
  failure.cut = code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_HTTP2_STREAM ||
                code == CURLE_HTTP2 || code == CURLE_GOT_NOTHING;
  return failure;
}

// What every request sets the same way: its address, method and headers, its time limit, no redirects, and the
// progress check for its stop.
void set_request_options(CURL* handle, const HttpRequest& request, curl_slist* headers, char* error,
                         bool body_streamed) {
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  if (request.method == "POST" && body_streamed) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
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
  if (request.cancel.stop_possible() || request.still_wanted) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, http_on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &request);
  }
}

curl_slist* header_list_of(const HttpRequest& request, bool& built) {
  curl_slist* headers = nullptr;
  built = true;
  for (const auto& header : request.headers) {
    curl_slist* grown = curl_slist_append(headers, header.c_str());
    if (!grown) {
      curl_slist_free_all(headers);
      built = false;
      return nullptr;
    }
    headers = grown;
  }
  return headers;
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
  bool built = false;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(header_list_of(request, built),
                                                                          curl_slist_free_all);
  if (!built) return std::unexpected(HttpFailure{HttpFailure::Kind::build, "unable to build the request headers"});

  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  set_request_options(handle, request, header_list.get(), error, static_cast<bool>(request.body_source));
  if (request.method == "POST" && request.body_source) {
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, http_on_upload);
    curl_easy_setopt(handle, CURLOPT_READDATA, &request);
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, http_on_body);
  BodySink sink{&response.body, request.body_limit, &request, handle, {}};
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  HeaderSink header_sink{{}, &sink};
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, http_on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &header_sink);
  if (request.on_body)
    if (CURLSH* share = shared_connections()) curl_easy_setopt(handle, CURLOPT_SHARE, share);
  const CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK && !http_send_head(sink))
    return std::unexpected(HttpFailure{HttpFailure::Kind::read, "stopped"});
  if (sink.stopped) return std::unexpected(HttpFailure{HttpFailure::Kind::read, "stopped"});
  if (code != CURLE_OK) return std::unexpected(failure_of(handle, code, error));
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  std::string& reason = header_sink.reason;
  if (reason.empty()) reason = standard_reason_phrase(response.status);
  response.status_text = std::to_string(response.status) + (reason.empty() ? "" : " " + reason);
  return response;
}

// ---- requests on a loop -----------------------------------------------------------------------------------------

namespace {

namespace asio = boost::asio;

class LoopCall;

// A socket curl watches, as the loop waits on it.
struct LoopSocket {
  explicit LoopSocket(const asio::any_io_executor& loop) : descriptor(loop) {}
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT
  bool reading = false;
  bool writing = false;
};

// A loop's requests: one multi handle, with its sockets and its timer on the loop. Its connections are its own (each
// is watched by the loop that made it); the loop's next request to the same server reuses one kept alive.
struct LoopMulti {
  explicit LoopMulti(asio::any_io_executor executor);
  ~LoopMulti();
  LoopMulti(const LoopMulti&) = delete;
  LoopMulti& operator=(const LoopMulti&) = delete;
  void act(curl_socket_t socket, int events);
  void arm(curl_socket_t socket, const std::shared_ptr<LoopSocket>& watched);
  void arm_one(curl_socket_t socket, const std::shared_ptr<LoopSocket>& watched, bool LoopSocket::*waiting, int flag,
               asio::posix::descriptor_base::wait_type type, int event);
  // Ends the requests curl has finished.
  void collect();
  // Curl asks a request's progress check only on its sockets' activity: a silent server would keep a request no one
  // wants. One ticker looks at the requests' stops and callers while any request has one.
  void look_soon();
  void look();
  CURL* handle();
  void give_back(CURL* handle);

  asio::any_io_executor loop;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  asio::steady_timer ticker;
  bool ticking = false;
  std::map<curl_socket_t, std::shared_ptr<LoopSocket>> sockets;
  std::map<CURL*, std::shared_ptr<LoopCall>> calls;
  // Easy handles of ended requests, with their buffers, for the next ones.
  std::vector<CURL*> spare;
  // Within `curl_multi_add_handle` of a request that `start_loop_request` then drives itself.
  bool starting = false;
};

class LoopCall final : public LoopRequest, public std::enable_shared_from_this<LoopCall> {
 public:
  LoopCall(LoopMulti& multi, CURL* handle, HttpRequest request, Calls calls)
      : multi_(multi), handle_(handle), request_(std::move(request)), calls_(std::move(calls)) {}
  ~LoopCall() override {
    if (headers_) curl_slist_free_all(headers_);
  }

  void resume() override {
    if (finished_ || !paused_) return;
    paused_ = false;
    const auto keep = shared_from_this();
    curl_easy_pause(handle_, CURLPAUSE_CONT);
    multi_.collect();
  }

  bool stoppable() const { return request_.cancel.stop_possible() || request_.still_wanted; }
  bool unwanted() const {
    return request_.cancel.stop_requested() || (request_.still_wanted && !request_.still_wanted());
  }

  // Out of the multi already: ends as the progress check's abort ends it.
  void abort() {
    std::snprintf(error_, sizeof error_, "%s", "Callback aborted");
    finish(CURLE_ABORTED_BY_CALLBACK);
  }

  // The loop is gone: nothing of the request runs any more.
  void abandon() {
    finished_ = true;
    handle_ = nullptr;
    release();
  }

  // Ended before curl had it: `done` runs from the loop.
  void fail_later(HttpFailure failure) {
    finished_ = true;
    if (handle_) multi_.give_back(std::exchange(handle_, nullptr));
    asio::post(multi_.loop, [done = std::move(calls_.done), failure = std::move(failure)] {
      if (done) done(std::unexpected(failure));
    });
    release();
  }

  void finish(CURLcode code) {
    finished_ = true;
    if (code == CURLE_OK) (void)send_head();
    std::expected<void, HttpFailure> outcome;
    if (stopped_) {
      outcome = std::unexpected(HttpFailure{HttpFailure::Kind::read, "stopped"});
    } else if (code != CURLE_OK) {
      outcome = std::unexpected(failure_of(handle_, code, error_));
    }
    multi_.give_back(std::exchange(handle_, nullptr));
    auto done = std::move(calls_.done);
    release();
    if (done) done(outcome);
  }

  static std::size_t on_upload(char* into, std::size_t size, std::size_t count, void* data) {
    auto& call = *static_cast<LoopCall*>(data);
    const auto filled = call.calls_.body_source ? call.calls_.body_source(into, size * count) : std::size_t{0};
    if (!filled) return CURL_READFUNC_ABORT;
    if (*filled != later) return *filled;
    call.paused_ = true;
    return CURL_READFUNC_PAUSE;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) {
    auto& call = *static_cast<LoopCall*>(out);
    const std::size_t bytes = size * count;
    if (!call.send_head()) return 0;
    if (!call.calls_.on_body) return bytes;
    switch (call.calls_.on_body(std::string_view(data, bytes))) {
      case Piece::taken:
        if (call.calls_.read_end) call.calls_.read_end();
        return bytes;
      case Piece::later:
        call.paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      case Piece::stop:
        break;
    }
    call.stopped_ = true;
    return 0;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* out) {
    auto& call = *static_cast<LoopCall*>(out);
    const std::string_view line(data, size * count);
    read_header_line(line, call.reason_, call.head_lines_);
    // The head goes on as soon as it is whole, not with the body's first piece, which a provider may send later.
    long status = 0;
    if (http_trim(line).empty() && curl_easy_getinfo(call.handle_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
        status >= 200 && !call.send_head())
      return 0;
    return size * count;
  }

  LoopMulti& multi_;
  CURL* handle_;
  HttpRequest request_;
  Calls calls_;
  curl_slist* headers_ = nullptr;
  std::string reason_;
  std::vector<std::string> head_lines_;
  char error_[CURL_ERROR_SIZE] = {};

 private:
  // The head goes out once, before the first piece of the body (or at the end of an answer without one).
  bool send_head() {
    if (head_sent_) return !stopped_;
    head_sent_ = true;
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    if (calls_.on_head && !calls_.on_head(status, head_lines_)) stopped_ = true;
    return !stopped_;
  }

  // What the request's callers gave it goes with its end, not with the last holder of the request: a caller that keeps
  // the request and is held by its callbacks would otherwise never end.
  void release() {
    calls_ = {};
    request_ = {};
  }

  bool head_sent_ = false;
  bool stopped_ = false;
  bool paused_ = false;
  bool finished_ = false;
};

int loop_on_socket(CURL*, curl_socket_t socket, int what, void* data, void*) {
  auto& multi = *static_cast<LoopMulti*>(data);
  auto found = multi.sockets.find(socket);
  if (what == CURL_POLL_REMOVE) {
    // A wait under way finds nothing wanted; the socket stays assigned until curl closes it.
    if (found != multi.sockets.end()) found->second->wanted = 0;
    return 0;
  }
  if (found == multi.sockets.end()) {
    auto watched = std::make_shared<LoopSocket>(multi.loop);
    boost::system::error_code ec;
    watched->descriptor.assign(socket, ec);
    if (ec) return -1;
    found = multi.sockets.emplace(socket, std::move(watched)).first;
  }
  found->second->wanted = what;
  multi.arm(socket, found->second);
  return 0;
}

int loop_on_timer(CURLM*, long timeout_ms, void* data) {
  auto& multi = *static_cast<LoopMulti*>(data);
  if (timeout_ms < 0) {
    multi.timer.cancel();
    return 0;
  }
  // A request being added asks for a turn at once, which its start gives it: no timer armed and rearmed for it.
  if (timeout_ms == 0 && multi.starting) return 0;
  // Never from inside curl: at 0 the loop acts on its next turn.
  multi.timer.expires_after(std::chrono::milliseconds(timeout_ms));
  multi.timer.async_wait([&multi](const boost::system::error_code& ec) {
    if (!ec) multi.act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

// A socket the loop watches leaves it before it closes: a number the system gives again must not meet its old wait.
int loop_on_close_socket(void* data, curl_socket_t socket) {
  auto& multi = *static_cast<LoopMulti*>(data);
  const auto found = multi.sockets.find(socket);
  if (found == multi.sockets.end()) return ::close(socket);
  const auto watched = std::move(found->second);
  multi.sockets.erase(found);
  boost::system::error_code ec;
  watched->descriptor.close(ec);
  return 0;
}

LoopMulti::LoopMulti(asio::any_io_executor executor)
    : loop(std::move(executor)), multi(curl_multi_init()), timer(loop), ticker(loop) {
  if (!multi) return;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, loop_on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, loop_on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

LoopMulti::~LoopMulti() {
  for (const auto& [handle, call] : calls) {
    curl_multi_remove_handle(multi, handle);
    curl_easy_cleanup(handle);
    call->abandon();
  }
  calls.clear();
  for (CURL* handle : spare) curl_easy_cleanup(handle);
  if (multi) curl_multi_cleanup(multi);
}

CURL* LoopMulti::handle() {
  if (spare.empty()) return curl_easy_init();
  CURL* handle = spare.back();
  spare.pop_back();
  return handle;
}

void LoopMulti::give_back(CURL* handle) {
  if (!handle) return;
  curl_easy_reset(handle);
  if (spare.size() < 16) return spare.push_back(handle);
  curl_easy_cleanup(handle);
}

void LoopMulti::act(curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(multi, socket, events, &running);
  collect();
}

void LoopMulti::arm(curl_socket_t socket, const std::shared_ptr<LoopSocket>& watched) {
  arm_one(socket, watched, &LoopSocket::reading, CURL_POLL_IN, asio::posix::descriptor_base::wait_read,
          CURL_CSELECT_IN);
  arm_one(socket, watched, &LoopSocket::writing, CURL_POLL_OUT, asio::posix::descriptor_base::wait_write,
          CURL_CSELECT_OUT);
}

void LoopMulti::arm_one(curl_socket_t socket, const std::shared_ptr<LoopSocket>& watched, bool LoopSocket::*waiting,
                        int flag, asio::posix::descriptor_base::wait_type type, int event) {
  if ((watched->wanted & flag) == 0 || (*watched).*waiting) return;
  (*watched).*waiting = true;
  watched->descriptor.async_wait(type,
                                 [this, socket, watched, waiting, flag, event](const boost::system::error_code& ec) {
                                   (*watched).*waiting = false;
                                   const auto still = [&] {
                                     const auto found = sockets.find(socket);
                                     return found != sockets.end() && found->second == watched;
                                   };
                                   if (ec || !still()) return;
                                   if ((watched->wanted & flag) != 0) act(socket, event);
                                   if (still()) arm(socket, watched);
                                 });
}

void LoopMulti::collect() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* handle = message->easy_handle;
    const CURLcode code = message->data.result;
    curl_multi_remove_handle(multi, handle);
    const auto found = calls.find(handle);
    if (found == calls.end()) continue;
    const auto call = found->second;
    calls.erase(found);
    call->finish(code);
  }
}

void LoopMulti::look_soon() {
  if (ticking) return;
  ticking = true;
  ticker.expires_after(std::chrono::milliseconds(100));
  ticker.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    ticking = false;
    look();
  });
}

void LoopMulti::look() {
  std::vector<std::shared_ptr<LoopCall>> ended;
  bool watched = false;
  for (const auto& [handle, call] : calls) {
    if (call->unwanted()) {
      ended.push_back(call);
    } else {
      watched = watched || call->stoppable();
    }
  }
  // From the loop, not from a curl callback: the handle may leave the multi here.
  for (const auto& call : ended) {
    const auto found = calls.find(call->handle_);
    if (found == calls.end() || found->second != call) continue;
    calls.erase(found);
    curl_multi_remove_handle(multi, call->handle_);
    call->abort();
  }
  if (watched) look_soon();
}

}  // namespace

std::shared_ptr<LoopRequest> start_loop_request(const asio::any_io_executor& loop, HttpRequest request,
                                                LoopRequest::Calls calls) {
  if (auto plain = start_plain_loop_request(loop, request, calls)) return plain;
  init_curl_once();
  // A loop's requests live as long as it does; its timers' and descriptors' services end after them.
  LoopMulti* const multi = &loop_owned<LoopMulti>(
      loop,
      [&] {
        const asio::steady_timer timer(loop);
        const asio::posix::stream_descriptor descriptor(loop);
      },
      [](const asio::any_io_executor& on) { return std::make_unique<LoopMulti>(on); });
  auto call = std::make_shared<LoopCall>(*multi, multi->multi ? multi->handle() : nullptr, std::move(request),
                                         std::move(calls));
  CURL* handle = call->handle_;
  if (!handle) {
    call->fail_later(HttpFailure{HttpFailure::Kind::build, "curl_easy_init failed"});
    return call;
  }
  bool built = false;
  call->headers_ = header_list_of(call->request_, built);
  if (!built) {
    call->fail_later(HttpFailure{HttpFailure::Kind::build, "unable to build the request headers"});
    return call;
  }
  const bool streamed = static_cast<bool>(call->calls_.body_source);
  set_request_options(handle, call->request_, call->headers_, call->error_, streamed);
  if (call->request_.method == "POST" && streamed) {
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, LoopCall::on_upload);
    curl_easy_setopt(handle, CURLOPT_READDATA, call.get());
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, LoopCall::on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, call.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, LoopCall::on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, call.get());
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, loop_on_close_socket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, multi);
  multi->calls.emplace(handle, call);
  if (call->stoppable()) multi->look_soon();
  multi->starting = true;
  const CURLMcode added = curl_multi_add_handle(multi->multi, handle);
  multi->starting = false;
  if (added != CURLM_OK) {
    multi->calls.erase(handle);
    call->fail_later(HttpFailure{HttpFailure::Kind::build, "unable to start the request"});
    return call;
  }
  // Sent now rather than on the loop's next turn, which curl's timer asks for; what ends at once ends from the loop
  // (a turn of it only when a request has ended).
  int running = 0;
  curl_multi_socket_action(multi->multi, CURL_SOCKET_TIMEOUT, 0, &running);
  if (static_cast<std::size_t>(running) < multi->calls.size())
    asio::post(multi->loop, [&multi = *multi] { multi.collect(); });
  return call;
}

}  // namespace tessellar::platform
