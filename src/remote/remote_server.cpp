// The remote API server on Beast: one io_context run by a thread per core, a strand per connection, the route table
// for /api/v1, the hosted interface from the embedded web build, and the WebSocket channel whose events one pump
// thread takes off the application's broadcast and fans out to every open socket.
#include "remote/remote_server.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/outward_text.hpp"
#include "core/remote_state.hpp"
#include "json/api.hpp"
#include "json/text_reader.hpp"
#include "platform/http_server.hpp"
#include "platform/scheduler.hpp"
#include "platform/web_assets.hpp"
#include "remote/remote_access.hpp"
#include "remote/remote_api.hpp"
#include "remote/remote_multipart.hpp"
#include "remote/remote_readers.hpp"
#include "remote/remote_text.hpp"
#include "remote/tailscale.hpp"
#include "webassets/web_asset_table.hpp"

namespace tessellar::remote {

namespace {

namespace http_server = platform::http_server;
namespace asio = http_server::asio;
namespace beast = http_server::beast;
namespace http = http_server::http;
namespace websocket = beast::websocket;
using tcp = http_server::tcp;

constexpr std::string_view host_mode_marker = "<script>window.__TESSELLAR_HOST_MODE__ = \"hosted_web\";</script>";
// How many events a socket may have waiting before it is told it missed them.
constexpr std::size_t socket_queue_limit = 512;

// ---- the hosted interface -------------------------------------------------------------------------------------

const webassets::WebAsset* find_asset(std::string_view path) {
  const auto table = webassets::web_asset_table();
  const auto it = std::lower_bound(table.begin(), table.end(), path,
                                   [](const webassets::WebAsset& asset, std::string_view key) { return asset.path < key; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

// The file decoded, with the content type its name gives.
std::optional<platform::WebAssetAnswer> decoded_asset(std::string_view path) {
  if (!find_asset(path)) return std::nullopt;
  return platform::web_asset_for(path, false);
}

// The path decoded; none when it would leave its folder or holds a byte no file name has.
std::optional<std::string> safe_asset_path(std::string_view rest) {
  const std::string decoded = text::percent_decode(rest);
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;
  std::string_view view = decoded;
  while (!view.empty()) {
    const auto slash = view.find('/');
    const auto segment = view.substr(0, slash);
    if (segment == ".." || segment == ".") return std::nullopt;
    if (slash == std::string_view::npos) break;
    view.remove_prefix(slash + 1);
  }
  return decoded;
}

std::string etag_of(const webassets::WebAsset& asset) {
  // FNV-1a over the stored bytes: the tag changes whenever the file does.
  std::uint64_t hash = 1469598103934665603ull;
  for (std::size_t i = 0; i < asset.brotli_size; ++i) {
    hash ^= asset.brotli[i];
    hash *= 1099511628211ull;
  }
  return fmt::format("\"{:016x}-{}\"", hash, asset.size);
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" of one range; none for anything else (the whole file is sent).
struct ByteRange {
  std::size_t first = 0;
  std::size_t last = 0;
  bool satisfiable = true;
};
std::optional<ByteRange> parse_range(std::string_view value, std::size_t size) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view text) -> std::optional<std::size_t> {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::size_t n = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
  };
  const auto start = value.substr(0, dash);
  const auto end = value.substr(dash + 1);
  ByteRange range;
  if (start.empty()) {
    const auto suffix = number(end);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) return ByteRange{0, 0, false};
    range.first = *suffix >= size ? 0 : size - *suffix;
    range.last = size - 1;
    return range;
  }
  const auto first = number(start);
  if (!first) return std::nullopt;
  if (*first >= size) return ByteRange{0, 0, false};
  range.first = *first;
  range.last = size - 1;
  if (!end.empty()) {
    const auto last = number(end);
    if (!last || *last < *first) return std::nullopt;
    range.last = std::min(*last, size - 1);
  }
  return range;
}

// An error as a paired device may see it: the values it sent quoted only in part, no internals of this desktop, and
// an id that names nothing answered 404 rather than as a server fault.
RemoteAnswer outward_answer(RemoteAnswer answer, const RemoteRequest& request) {
  if (answer.status < 400 || !answer.content_type.starts_with("application/json")) return answer;
  auto body = nlohmann::json::parse(answer.body, nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return answer;
  const std::string& text = body["error"].get_ref<const std::string&>();
  nlohmann::json inputs = nlohmann::json::array();
  if (text.size() > json::quoted_value_limit) {
    inputs.push_back(nlohmann::json::parse(request.body, nullptr, false));
    std::string_view rest = request.path;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      inputs.push_back(text::percent_decode(rest.substr(0, slash)));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    for (const auto& [name, value] : decode_form_pairs(request.query)) inputs.push_back(value);
  }
  std::string outward = core::outward_error_text(text, inputs);
  const unsigned by_text = command_error_status(outward);
  if (answer.status >= 500 && by_text == 404) answer.status = 404;
  if (outward != text && by_text == 409) answer.status = 409;
  if (outward == text) return answer;
  body["error"] = std::move(outward);
  answer.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return answer;
}

RemoteAnswer html_answer(const std::string& page) {
  RemoteAnswer answer;
  answer.content_type = "text/html; charset=utf-8";
  answer.body = page;
  answer.headers.emplace_back("Cache-Control", "no-cache");
  return answer;
}

RemoteAnswer asset_answer(const RemoteRequest& request, std::string_view rest) {
  if (request.method != "GET" && request.method != "HEAD") {
    RemoteAnswer refused;
    refused.status = 405;
    refused.headers.emplace_back("Allow", "GET,HEAD");
    return refused;
  }
  const auto path = safe_asset_path(rest);
  RemoteAnswer missing;
  missing.status = 404;
  if (!path) return missing;
  const std::string key = "/assets/" + *path;
  const auto* asset = find_asset(key);
  if (!asset) return missing;
  const std::string etag = etag_of(*asset);
  RemoteAnswer answer;
  answer.headers.emplace_back("ETag", etag);
  answer.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  if (const auto match = request.header("if-none-match"); match && (*match == etag || *match == "*")) {
    answer.status = 304;
    return answer;
  }
  auto file = decoded_asset(key);
  if (!file) return missing;
  answer.content_type = std::string(file->content_type);
  std::string* body = &file->body;
  if (const auto range_header = request.header("range")) {
    if (auto range = parse_range(*range_header, body->size())) {
      if (!range->satisfiable) {
        RemoteAnswer refused;
        refused.status = 416;
        refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", body->size()));
        return refused;
      }
      answer.status = 206;
      answer.headers.emplace_back("Content-Range",
                                  fmt::format("bytes {}-{}/{}", range->first, range->last, body->size()));
      answer.body = body->substr(range->first, range->last - range->first + 1);
      return answer;
    }
  }
  answer.body = std::move(*body);
  return answer;
}

// ---- the server -----------------------------------------------------------------------------------------------

class WsSession;

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(const core::AppHandle& app_handle, unsigned threads)
      : app(app_handle), context(app_handle), io(static_cast<int>(threads)), thread_count(threads) {}

  const core::AppHandle& app;
  RemoteApiContext context;
  asio::io_context io;
  unsigned thread_count;
  http_server::Limits limits;
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<http_server::Listener> listener;
  std::string index_page;
  std::vector<std::thread> threads;
  std::thread pump;
  std::atomic<bool> stopping{false};
  std::once_flag stopped;

  std::mutex sockets_mutex;
  std::vector<std::weak_ptr<WsSession>> sockets;
  // Devices revoked since this server started: their sockets end and never come back.
  std::mutex revoked_mutex;
  std::set<std::string, std::less<>> revoked;

  bool device_revoked(std::string_view device_id) {
    std::lock_guard lock(revoked_mutex);
    return revoked.contains(device_id);
  }

  RemoteAnswer hosted_answer(const RemoteRequest& request) const {
    if (request.path == "/tessellar-sw.js" && (request.method == "GET" || request.method == "HEAD")) {
      auto script = decoded_asset("/tessellar-sw.js");
      RemoteAnswer answer;
      if (!script) {
        answer.status = 404;
        return answer;
      }
      answer.content_type = "application/javascript; charset=utf-8";
      answer.body = std::move(script->body);
      return answer;
    }
    if (request.path == "/assets" || request.path.starts_with("/assets/"))
      return asset_answer(request, request.path.size() > 8 ? std::string_view(request.path).substr(8) : "");
    // The entry page names the desktop shell's bridge script; a paired browser has no bridge, so it gets an empty
    // script rather than the entry page, which the browser refuses to run and reports.
    if (request.path == "/shell.js" && (request.method == "GET" || request.method == "HEAD")) {
      RemoteAnswer answer;
      answer.content_type = "application/javascript; charset=utf-8";
      return answer;
    }
    // The entry page and every client-side route of the interface.
    return html_answer(index_page);
  }

  void add_socket(const std::shared_ptr<WsSession>& socket) {
    std::lock_guard lock(sockets_mutex);
    std::erase_if(sockets, [](const std::weak_ptr<WsSession>& s) { return s.expired(); });
    sockets.push_back(socket);
  }
  std::vector<std::shared_ptr<WsSession>> open_sockets() {
    std::lock_guard lock(sockets_mutex);
    std::vector<std::shared_ptr<WsSession>> out;
    for (auto& weak : sockets)
      if (auto socket = weak.lock()) out.push_back(std::move(socket));
    return out;
  }

  void run_pump();
  void stop();
};

// ---- the WebSocket channel ------------------------------------------------------------------------------------

std::string normalize_ws_message_type(std::string_view type) {
  if (type == "select_project") return "project.select";
  if (type == "subscribe_session") return "session.subscribe";
  if (type == "unsubscribe_session") return "session.unsubscribe";
  return std::string(type);
}

std::string translate_topic(std::string_view kind, std::string_view topic) {
  if (kind == "hosted_web") {
    if (topic == "task.updated") return "task.change";
    if (topic == "inbox.updated") return "inbox.change";
    if (topic == "session.updated") return "session.change";
  } else {
    if (topic == "task.change") return "task.updated";
    if (topic == "inbox.change") return "inbox.updated";
    if (topic == "session.change") return "session.updated";
  }
  return std::string(topic);
}

// One envelope as the two kinds of client receive it.
struct EventFrames {
  std::optional<std::string> session_id;  // set for session stream events, which only subscribers get
  std::shared_ptr<const std::string> hosted;
  std::shared_ptr<const std::string> driver;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(ServerCore& server, tcp::socket socket, http_server::ConnectionSlot slot, ResolvedRemoteAuth auth)
      : server_(server), ws_(std::move(socket)), slot_(std::move(slot)), auth_(std::move(auth)) {
    client_id_ = core::generate_id("remote-client");
    kind_ = auth_.source == RemoteAuthSource::SameOriginCookie ? "hosted_web" : "remote_driver";
  }

  void start(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(1 << 20);
    bool offered = false;
    if (const auto protocols = request.find(http::field::sec_websocket_protocol); protocols != request.end()) {
      std::string_view rest = protocols->value();
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item == websocket_protocol) offered = true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    ws_.set_option(websocket::stream_base::decorator([offered](websocket::response_type& response) {
      if (offered) response.set(http::field::sec_websocket_protocol, websocket_protocol);
    }));
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->begin();
    });
  }

  // Any thread.
  void deliver(std::shared_ptr<const EventFrames> frames) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), frames = std::move(frames)] {
      if (self->ended_) return;
      if (frames->session_id) {
        auto subscribed =
            self->state().remote().remote_client_is_subscribed_to_session(self->client_id_, *frames->session_id);
        if (!subscribed || !*subscribed) return;
      }
      self->queue_event(self->kind_ == "hosted_web" ? frames->hosted : frames->driver);
    });
  }

  // Any thread: the broadcast itself lost events before the pump read them.
  void missed(std::uint64_t count) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), count] {
      if (self->ended_) return;
      self->missed_ += count;
      self->flush_missed();
    });
  }

  const std::string& device_id() const { return auth_.device.id; }

  // Any thread.
  void end() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->finish(); });
  }

 private:
  core::AppState& state() { return server_.app.state(); }

  void begin() {
    auto registered = state().remote().register_remote_client(client_id_, kind_, auth_.device.id, auth_.device.label,
                                                              std::nullopt);
    if (!registered) {
      state().log("error", "remote.api.ws", registered.error());
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    registered_ = true;
    server_.add_socket(shared_from_this());
    if (server_.device_revoked(auth_.device.id)) return finish();
    send(text::json_text({{"type", "connected"},
                    {"clientId", client_id_},
                    {"deviceId", auth_.device.id},
                    {"deviceLabel", auth_.device.label},
                    {"clientKind", kind_},
                    {"contractVersion", std::string(records::tessellar_client_contract_version)}}));
    read();
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      const bool text = self->ws_.got_text();
      std::string message = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (text) self->handle_text(message);
      if (!self->ended_) self->read();
    });
  }

  void handle_text(const std::string& frame) {
    if (server_.device_revoked(auth_.device.id)) return finish();
    (void)state().remote().touch_remote_client(client_id_);
    const auto message = nlohmann::json::parse(frame, nullptr, false);
    const auto unsupported = [&] { send(text::json_text({{"type", "error"}, {"error", "Unsupported websocket message"}})); };
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return unsupported();
    const auto text_field = [&](const char* name) -> std::optional<std::string> {
      const auto found = message.find(name);
      if (found == message.end() || found->is_null() || !found->is_string()) return std::nullopt;
      return found->get<std::string>();
    };
    for (const char* name : {"projectId", "sessionId"}) {
      const auto found = message.find(name);
      if (found != message.end() && !found->is_null() && !found->is_string()) return unsupported();
    }
    if (const auto found = message.find("foregrounded");
        found != message.end() && !found->is_null() && !found->is_boolean())
      return unsupported();
    const std::string type = normalize_ws_message_type(message["type"].get<std::string>());
    auto& remote = state().remote();
    if (type == "ping") return send(text::json_text({{"type", "pong"}}));
    if (type == "project.select") {
      const auto project = text_field("projectId");
      (void)remote.set_remote_client_project(client_id_, project);
      return send(text::json_text({{"type", "subscription.confirmed"},
                             {"subscriptionType", "project"},
                             {"projectId", project ? nlohmann::json(*project) : nlohmann::json(nullptr)}}));
    }
    if (type == "client.presence") {
      const auto found = message.find("foregrounded");
      const bool foregrounded = found == message.end() || found->is_null() ? true : found->get<bool>();
      (void)remote.set_remote_client_foregrounded(client_id_, foregrounded);
      return;
    }
    if (type == "session.subscribe" || type == "session.unsubscribe") {
      const auto session = text_field("sessionId");
      if (!session)
        return send(text::json_text({{"type", "error"}, {"error", "sessionId is required for " + type}}));
      const bool subscribed = type == "session.subscribe";
      (void)remote.set_remote_session_subscription(client_id_, *session, subscribed);
      return send(text::json_text({{"type", "subscription.confirmed"},
                             {"subscriptionType", "session"},
                             {"sessionId", *session},
                             {"subscribed", subscribed}}));
    }
    unsupported();
  }

  void queue_event(std::shared_ptr<const std::string> frame) {
    if (queue_.size() >= socket_queue_limit) {
      // Too slow for the broadcast: what waits is dropped and the client is told how much, so it reloads.
      missed_ += queue_.size() - (writing_ ? 1 : 0) + 1;
      while (queue_.size() > (writing_ ? 1u : 0u)) queue_.pop_back();
      return flush_missed();
    }
    queue_.push_back(std::move(frame));
    if (!writing_) write_next();
  }

  void flush_missed() {
    if (missed_ == 0) return;
    auto notice = std::make_shared<const std::string>(text::json_text({{"type", "events.missed"}, {"missed", missed_}}));
    missed_ = 0;
    queue_.push_back(std::move(notice));
    if (!writing_) write_next();
  }

  void send(std::string text) {
    queue_.push_back(std::make_shared<const std::string>(std::move(text)));
    if (!writing_) write_next();
  }

  void write_next() {
    if (ended_ || queue_.empty()) return;
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (!self->queue_.empty()) self->queue_.pop_front();
      if (ec) return self->finish();
      self->write_next();
    });
  }

  void finish() {
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    if (registered_) (void)state().remote().unregister_remote_client(client_id_);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  ServerCore& server_;
  websocket::stream<beast::tcp_stream> ws_;
  http_server::ConnectionSlot slot_;
  ResolvedRemoteAuth auth_;
  std::string client_id_;
  std::string kind_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::uint64_t missed_ = 0;
  bool writing_ = false;
  bool registered_ = false;
  bool ended_ = false;
};

void ServerCore::run_pump() {
  auto receiver = app.state().remote().subscribe_remote_events();
  while (!stopping.load()) {
    auto result = receiver.recv_for(std::chrono::milliseconds(200));
    if (result.status == core::RemoteEventReceiver::Status::empty) continue;
    if (result.status == core::RemoteEventReceiver::Status::lagged) {
      // A revocation may be among what was lost: every open device is looked up again.
      auto db = core::open_connection();
      for (auto& socket : open_sockets()) {
        if (db) {
          auto device = read_device(*db, socket->device_id());
          if (device && device->revoked_at) {
            std::lock_guard lock(revoked_mutex);
            revoked.insert(socket->device_id());
            socket->end();
            continue;
          }
        }
        socket->missed(result.missed);
      }
      continue;
    }
    if (!result.envelope) continue;
    auto& envelope = *result.envelope;
    if (envelope.topic == device_revoked_topic) {
      const auto device_id = envelope.payload.get().is_object() && envelope.payload.get().contains("deviceId") &&
                                     envelope.payload.get()["deviceId"].is_string()
                                 ? envelope.payload.get()["deviceId"].get<std::string>()
                                 : std::string();
      if (device_id.empty()) continue;
      {
        std::lock_guard lock(revoked_mutex);
        revoked.insert(device_id);
      }
      for (auto& socket : open_sockets())
        if (socket->device_id() == device_id) socket->end();
      continue;
    }
    if (envelope.topic == "session.stream" && !envelope.session_id) continue;
    auto frames = std::make_shared<EventFrames>();
    if (envelope.topic == "session.stream") frames->session_id = envelope.session_id;
    const auto frame_for = [&](std::string_view kind) {
      records::RemoteEventEnvelope copy = envelope;
      copy.topic = translate_topic(kind, envelope.topic);
      nlohmann::json message = {{"type", "event"}, {"event", json::to_value(copy).get()}};
      return std::make_shared<const std::string>(text::json_text(message));
    };
    frames->hosted = frame_for("hosted_web");
    frames->driver = frame_for("remote_driver");
    std::shared_ptr<const EventFrames> shared = std::move(frames);
    for (auto& socket : open_sockets()) socket->deliver(shared);
  }
}

bool on_thread_of(const std::vector<std::thread>& threads) {
  return std::any_of(threads.begin(), threads.end(),
                     [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
}

void ServerCore::stop() {
  // A thread of the server cannot join itself: the scheduler finishes the stop.
  if (on_thread_of(threads) || std::this_thread::get_id() == pump.get_id()) {
    app.state().scheduler().post([self = shared_from_this()] { self->stop(); });
    return;
  }
  std::call_once(stopped, [this] {
    stopping = true;
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(acceptor->get_executor(), [this, closed] {
      if (listener) listener->stop();
      beast::error_code ignored;
      acceptor->close(ignored);
      closed->set_value();
    });
    done.wait_for(std::chrono::seconds(2));
    for (auto& socket : open_sockets()) socket->end();
    if (pump.joinable()) pump.join();
    io.stop();
    for (auto& thread : threads)
      if (thread.joinable()) thread.join();
  });
}

// ---- HTTP connections -----------------------------------------------------------------------------------------

// The Content-Length the parser accepted, 0 without one.
std::uint64_t declared_length(const http::request<http::string_body>& header) {
  const auto field = header.find(http::field::content_length);
  if (field == header.end()) return 0;
  std::uint64_t length = 0;
  const std::string_view value = field->value();
  std::from_chars(value.data(), value.data() + value.size(), length);
  return length;
}

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(ServerCore& server, tcp::socket socket, http_server::ConnectionSlot slot)
      : server_(server),
        stream_(std::move(socket)),
        slot_(std::move(slot)),
        reader_(server.limits, stream_.get_executor()) {
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      peer_ = peer.address().to_string();
      loopback_ = peer.address().is_loopback();
    }
  }

  void start() { read(); }

 private:
  using Response = http::response<http::string_body>;

  void read() {
    reader_.read_header(stream_, slot_, weak_from_this(), [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->refuse(ec);
      self->on_header();
    });
  }

  // `in_body` once the header was read and found fine: what failed then is the body.
  void refuse(const beast::error_code& ec, bool in_body = false) {
    if (ec == http::error::body_limit)
      return send(plain_answer(413, "Failed to buffer the request body: length limit exceeded"), false);
    const auto refusal = http_server::refusal_for(ec);
    if (in_body && refusal && ec != beast::error::timeout) {
      return send(plain_answer(400, "Failed to buffer the request body: " + ec.message()), false);
    }
    if (!refusal) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    send(plain_answer(static_cast<unsigned>(refusal->status), std::string(refusal->text)), false);
  }

  void on_header() {
    const auto& header = reader_.header();
    version_ = header.version();
    keep_alive_ = header.keep_alive();
    head_ = header.method() == http::verb::head;
    if (auto bad = http_server::malformed(header))
      return send(plain_answer(static_cast<unsigned>(bad->status), std::string(bad->text)), false);
    // The header was read with the upload's limit; every other route keeps the JSON limit.
    const std::string_view method(header.method_string());
    const std::string_view path = std::string_view(header.target()).substr(0, header.target().find('?'));
    const bool upload = is_task_attachment_upload(method, path);
    // A route whose body is optional runs as if none was sent when it cannot be read, too large included.
    const bool optional_body = !upload && route_body_is_optional(method, path);
    if (!upload) {
      if (declared_length(header) > json_body_limit) {
        if (optional_body) return on_request_without_body();
        return refuse(beast::error_code(http::error::body_limit));
      }
      reader_.body_limit(json_body_limit);
    } else if (auto refused = admit_upload(header)) {
      // An upload is only read for a device that may send it.
      return send(std::move(*refused), false);
    }
    reader_.read_body(stream_, weak_from_this(), [self = shared_from_this(), optional_body](beast::error_code ec) {
      if (ec) {
        // Only a peer still there to answer gets its action run.
        if (optional_body && http_server::refusal_for(ec)) return self->on_request_without_body();
        return self->refuse(ec, true);
      }
      self->on_request(self->reader_.release());
    });
  }

  // The request without its body, which stays unread on the connection: the connection ends after the answer.
  void on_request_without_body() {
    RemoteRequest request = remote_request(reader_.header());
    request.body.clear();
    keep_alive_ = false;
    if (auto refused = without_host(reader_.header(), request)) return send(std::move(*refused), false);
    send(route(request), false);
  }

  // Every HTTP/1.1 client names the host it meant; without one neither the same-origin rule nor the addresses
  // handed out can be checked.
  std::optional<RemoteAnswer> without_host(const http::request<http::string_body>& message,
                                           const RemoteRequest& request) {
    if (!message[http::field::host].empty()) return std::nullopt;
    audit_remote_refusal(server_.context, request, "host");
    return error_answer(400, "Missing Host header");
  }

  // The answer for an upload refused on its headers alone; none when its device is admitted (kept for the route).
  std::optional<RemoteAnswer> admit_upload(const http::request<http::string_body>& header) {
    const RemoteRequest request = remote_request(header);
    if (!same_origin(request)) {
      audit_remote_refusal(server_.context, request, "origin");
      return error_answer(403, "Cross-origin requests are not allowed");
    }
    auto auth = resolve_remote_auth(server_.context, request);
    if (!auth) return std::move(auth.error());
    admitted_ = std::make_shared<const ResolvedRemoteAuth>(std::move(*auth));
    return std::nullopt;
  }

  RemoteRequest remote_request(const http::request<http::string_body>& message) const {
    RemoteRequest request;
    request.method = std::string(message.method_string());
    const std::string_view target = message.target();
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    for (const auto& field : message) {
      std::string name(field.name_string());
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      request.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    request.body = message.body();
    request.peer = peer_;
    request.peer_is_loopback = loopback_;
    return request;
  }

  void on_request(http::request<http::string_body> message) {
    RemoteRequest request = remote_request(message);
    request.admitted = std::move(admitted_);
    if (auto refused = without_host(message, request)) return send(std::move(*refused), false);
    if (websocket::is_upgrade(message) && request.path == "/api/v1/ws") return upgrade(std::move(message), request);
    send(route(request), keep_alive_);
  }

  RemoteAnswer route(const RemoteRequest& request) {
    RemoteAnswer answer;
    try {
      auto routed = route_remote_request(server_.context, request);
      answer = routed ? std::move(*routed) : server_.hosted_answer(request);
    } catch (const std::exception& error) {
      answer = error_answer(500, error.what());
    }
    return outward_answer(std::move(answer), request);
  }

  void upgrade(http::request<http::string_body> message, const RemoteRequest& request) {
    if (!same_origin(request)) {
      audit_remote_refusal(server_.context, request, "origin");
      return send(error_answer(403, "Cross-origin WebSocket connections are not allowed"), false);
    }
    for (const auto& [name, value] : decode_form_pairs(request.query)) {
      // A token in the address ends up in logs and histories: it is never taken from there.
      if (name == "token") {
        audit_remote_refusal(server_.context, request, "auth");
        return send(error_answer(401, "Remote device tokens are not accepted in the URL; send the cookie, an "
                                      "Authorization header or a Sec-WebSocket-Protocol entry"),
                    false);
      }
    }
    auto auth = resolve_remote_auth(server_.context, request, true);
    if (!auth) return send(std::move(auth.error()), false);
    stream_.expires_never();
    std::make_shared<WsSession>(server_, stream_.release_socket(), std::move(slot_), std::move(*auth))
        ->start(std::move(message));
  }

  void send(RemoteAnswer answer, bool keep_alive) {
    auto message = std::make_shared<Response>(static_cast<http::status>(answer.status), version_ ? version_ : 11);
    if (!answer.content_type.empty()) message->set(http::field::content_type, answer.content_type);
    for (auto& [name, value] : answer.headers) message->insert(name, value);
    message->set("X-Content-Type-Options", "nosniff");
    message->keep_alive(keep_alive);
    // A HEAD answer carries the headers alone.
    if (!head_) message->body() = std::move(answer.body);
    message->prepare_payload();
    http_server::send_answer(
        stream_, stream_.get_executor(), std::move(message),
        [self = shared_from_this(), keep_alive](beast::error_code ec) {
          if (ec) return self->close();
          if (!keep_alive) return http_server::lingering_close(self->stream_, self);
          self->read();
        },
        server_.limits.write_timeout);
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  ServerCore& server_;
  beast::tcp_stream stream_;
  http_server::ConnectionSlot slot_;
  http_server::RequestReader reader_;
  std::string peer_;
  bool loopback_ = false;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  std::shared_ptr<const ResolvedRemoteAuth> admitted_;
};

// Owned by the recorded handle: dropping the last copy of the handle stops the server and joins its threads.
struct RunningServer {
  RunningServer() = default;
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  std::shared_ptr<ServerCore> server;
  ~RunningServer() {
    if (server) server->stop();
  }
};

std::string effective_bind_host(const records::RemoteAccessSettings& settings) {
  return settings.use_tailscale ? std::string("127.0.0.1") : settings.bind_host;
}

std::optional<std::string> local_network_address() {
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  beast::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  // Connecting a datagram socket sends nothing: it only makes the system pick the outgoing interface.
  socket.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("1.1.1.1"), 80), ec);
  if (ec) return std::nullopt;
  const auto local = socket.local_endpoint(ec);
  if (ec || local.address().is_unspecified() || local.address().is_loopback()) return std::nullopt;
  return local.address().to_string();
}

std::string load_index_page() {
  auto page = decoded_asset("/index.html");
  if (!page) return {};
  std::string out;
  std::string_view rest = page->body;
  while (true) {
    const auto at = rest.find("</head>");
    if (at == std::string_view::npos) break;
    out.append(rest.substr(0, at));
    out.append(host_mode_marker);
    out.append("</head>");
    rest.remove_prefix(at + 7);
  }
  out.append(rest);
  return out;
}

std::expected<void, std::string> start_remote_api_server(const core::AppHandle& app,
                                                         const records::RemoteAccessSettings& settings) {
  auto& state = app.state();
  const std::string host = effective_bind_host(settings);
  const std::string bind_address = fmt::format("{}:{}", host, settings.port);
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  auto server = std::make_shared<ServerCore>(app, threads);
  // The largest body any route takes; each request is held to its own route's limit once its header is in.
  server->limits.body_bytes = upload_body_limit;
  server->limits.max_connections = 1024;
  server->limits.read_timeout = std::chrono::seconds(30);
  server->limits.idle_timeout = std::chrono::seconds(30);

  beast::error_code ec;
  tcp::resolver resolver(server->io);
  const auto endpoints = resolver.resolve(host, std::to_string(settings.port), tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty())
    return std::unexpected(fmt::format("Unable to bind remote API server on {}: {}", bind_address,
                                       ec ? ec.message() : std::string("no address found")));
  const tcp::endpoint endpoint = *endpoints.begin();
  server->acceptor.emplace(asio::make_strand(server->io));
  server->acceptor->open(endpoint.protocol(), ec);
  if (!ec) server->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) server->acceptor->bind(endpoint, ec);
  if (!ec) server->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("Unable to bind remote API server on {}: {}", bind_address, ec.message()));
  const auto local = server->acceptor->local_endpoint(ec);
  if (ec) return std::unexpected(fmt::format("Unable to read remote API listener address: {}", ec.message()));
  const std::uint16_t port = local.port();

  server->index_page = load_index_page();
  if (server->index_page.empty())
    return std::unexpected(std::string(
        "Unable to read hosted-web frontend /index.html: the embedded web build holds no entry page"));

  const std::string shown = host == "0.0.0.0" ? std::string("127.0.0.1") : host;
  core::RemoteApiServerHandle handle;
  handle.bind_host = host;
  handle.port = port;
  handle.base_url = fmt::format("http://{}:{}", shown, port);
  handle.websocket_url = fmt::format("ws://{}:{}/api/v1/ws", shown, port);
  // Only a server on every interface can be reached at the local network address.
  if (host == "0.0.0.0") {
    if (auto lan = local_network_address()) handle.lan_url = fmt::format("http://{}:{}", *lan, port);
  }
  handle.started_at = core::now_iso();

  ServerCore* raw = server.get();
  server->listener = std::make_shared<http_server::Listener>(
      *server->acceptor, server->limits, [raw](tcp::socket socket, http_server::ConnectionSlot slot) {
        // Each connection gets a strand of its own, so connections are served side by side.
        beast::error_code ignored;
        const auto protocol = socket.local_endpoint(ignored).protocol();
        tcp::socket own(asio::make_strand(raw->io), protocol, socket.release(ignored));
        std::make_shared<HttpConnection>(*raw, std::move(own), std::move(slot))->start();
      });
  asio::post(server->acceptor->get_executor(), [raw] { raw->listener->start(); });
  for (unsigned i = 0; i < threads; ++i) server->threads.emplace_back([raw] { raw->io.run(); });
  server->pump = std::thread([raw] { raw->run_pump(); });

  auto running = std::make_shared<RunningServer>();
  running->server = server;
  handle.shutdown = [running] { running->server->stop(); };
  if (auto recorded = state.remote().set_remote_server(std::move(handle)); !recorded) return recorded;
  state.log("info", "remote.api.server",
            fmt::format("Remote API server listening on {} with hosted-web assets from the embedded web build",
                        fmt::format("{}:{}", host, port)));
  return {};
}

}  // namespace

std::expected<void, std::string> stop_remote_api_server(core::AppState& state) {
  auto taken = state.remote().take_remote_server();
  if (!taken) return std::unexpected(taken.error());
  if (*taken && (*taken)->shutdown) (*taken)->shutdown();
  taken->reset();
  return state.remote().clear_remote_server();
}

std::expected<void, std::string> ensure_remote_api_server(const core::AppHandle& app) {
  auto& state = app.state();
  auto db = core::open_connection();
  if (!db) return std::unexpected(db.error());
  auto settings = load_settings(*db);
  db->close();
  if (!settings) return std::unexpected(settings.error());
  if (!settings->enabled) {
    if (auto stopped = stop_remote_api_server(state); !stopped) return stopped;
    return state.remote().clear_remote_server_error();
  }
  records::RemoteAccessSettings effective = *settings;
  effective.bind_host = effective_bind_host(*settings);
  auto snapshot = state.remote().remote_server_snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  // A stored port of 0 means any port: the running server's is as good as a new one.
  const bool keep = *snapshot && (*snapshot)->bind_host == effective.bind_host &&
                    (settings->port == 0 || (*snapshot)->port == settings->port);
  if (!keep) {
    if (auto stopped = stop_remote_api_server(state); !stopped) return stopped;
    if (auto started = start_remote_api_server(app, *settings); !started) return started;
  }
  if (effective.use_tailscale) {
    // Tailscale forwards to the port the server really holds.
    if (auto now = state.remote().remote_server_snapshot(); now && *now) effective.port = (*now)->port;
    if (auto synced = sync_tailscale_routes(effective); !synced) return synced;
  }
  return state.remote().clear_remote_server_error();
}

}  // namespace tessellar::remote
