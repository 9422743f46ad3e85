// The remote API server's HTTP connections: each request read to its route's body limit, routed, answered as a
// paired device may see it, or turned into the live channel.
#include <charconv>

#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/outward_text.hpp"
#include "json/text_reader.hpp"
#include "json/tree_text.hpp"
#include "platform/body_executor.hpp"
#include "platform/url_text.hpp"
#include "remote/remote_hosted.hpp"
#include "remote/remote_multipart.hpp"
#include "remote/remote_readers.hpp"
#include "remote/remote_server_core.hpp"

namespace tessellar::remote::serving {

namespace websocket = beast::websocket;

namespace {

// An error as a paired device may see it: the values it sent quoted only in part and no internals of this desktop.
// Its status stays the one the route chose from the failure's code.
RemoteAnswer outward_answer(RemoteAnswer answer, const RemoteRequest& request) {
  if (answer.status < 400 || !answer.content_type.starts_with("application/json")) return answer;
  auto body = json::parse_tree_or_discarded(answer.body);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return answer;
  const std::string& text = body["error"].get_ref<const std::string&>();
  // What the device sent: a long value of it is quoted in part, a path of it is the device's own to see.
  nlohmann::json inputs = nlohmann::json::array();
  inputs.push_back(json::parse_tree_or_discarded(request.body));
  std::string_view rest = request.path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    inputs.push_back(platform::percent_decode(rest.substr(0, slash)));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  for (const auto& [name, value] : decode_form_pairs(request.query)) inputs.push_back(value);
  std::string outward = core::outward_error_text(text, inputs);
  if (outward == text) return answer;
  body["error"] = std::move(outward);
  answer.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return answer;
}

// The Content-Length the parser accepted, 0 without one.
std::uint64_t declared_length(const http::request<http::string_body>& header) {
  const auto field = header.find(http::field::content_length);
  if (field == header.end()) return 0;
  std::uint64_t length = 0;
  const std::string_view value = field->value();
  std::from_chars(value.data(), value.data() + value.size(), length);
  return length;
}

class HttpConnection : public http_server::Connection {
 public:
  HttpConnection(ServerCore& server, tcp::socket socket, http_server::ConnectionSlot slot)
      : Connection(std::move(socket), std::move(slot), server.limits), server_(server) {
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      peer_ = peer.address().to_string();
      loopback_ = peer.address().is_loopback();
    }
  }

 private:
  void on_refusal(const http_server::Refusal& refusal, const beast::error_code& ec, bool in_body) override {
    // Only a peer still there to answer gets its action run.
    if (in_body && optional_body_) return on_request_without_body();
    if (ec == http::error::body_limit)
      return send(plain_answer(413, "Failed to buffer the request body: length limit exceeded"), false);
    if (in_body && ec != beast::error::timeout) {
      return send(plain_answer(400, "Failed to buffer the request body: " + ec.message()), false);
    }
    send(plain_answer(static_cast<unsigned>(refusal.status), std::string(refusal.text)), false);
  }

  void on_header() override {
    const auto& header = reader_.header();
    version_ = header.version();
    keep_alive_ = header.keep_alive();
    head_ = header.method() == http::verb::head;
    if (auto bad = http_server::malformed(header))
      return send(plain_answer(static_cast<unsigned>(bad->status), std::string(bad->text)), false);
    // Kept for the request's route, which gets the body added once it is read.
    header_request_ = remote_request(header);
    const RemoteRequest& request = header_request_;
    if (auto refused = without_host(header, request)) return send(std::move(*refused), false);
    // A body is only read for a device that may send it; an upgrade is admitted as the live channel is opened.
    admitted_.reset();
    if (!(websocket::is_upgrade(header) && request.path == "/api/v1/ws")) {
      auto admitted = admit_remote_request(server_.context, request);
      if (!admitted) return send(std::move(admitted.error()), false);
      admitted_ = std::move(*admitted);
    }
    // The header was read with the upload's limit; every other route keeps the JSON limit.
    const bool upload = is_task_attachment_upload(request.method, request.path);
    // A route whose body is optional runs as if none was sent when it cannot be read, too large included.
    const RemoteRoute* row = find_remote_route(request.method, request.path);
    optional_body_ = !upload && row && row->body == RouteBody::optional;
    if (!upload) {
      if (declared_length(header) > json_body_limit) {
        if (optional_body_) return on_request_without_body();
        return refuse(http::error::body_limit, false);
      }
      reader_.body_limit(json_body_limit);
    }
    read_body([self = shared(this)](Request message) { self->on_request(std::move(message)); });
  }

  // The request without its body, which stays unread on the connection: the connection ends after the answer.
  void on_request_without_body() {
    RemoteRequest request = remote_request(reader_.header());
    request.admitted = admitted_;
    request.body.clear();
    keep_alive_ = false;
    answer(std::move(request), false);
  }

  // Every HTTP/1.1 client names the host it meant; without one neither the same-origin rule nor the addresses
  // handed out can be checked. Refused on the headers, before anything else.
  std::optional<RemoteAnswer> without_host(const http::request<http::string_body>& message,
                                           const RemoteRequest& request) {
    if (!message[http::field::host].empty()) return std::nullopt;
    audit_remote_refusal(server_.context, request, "host");
    return error_answer(400, "Missing Host header");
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
    RemoteRequest request = std::move(header_request_);
    request.body = std::move(message.body());
    request.admitted = std::move(admitted_);
    if (websocket::is_upgrade(message) && request.path == "/api/v1/ws") return upgrade(std::move(message), request);
    answer(std::move(request), keep_alive_);
  }

  // The route runs on the doors' executor, so that a body that waits (a dispatch waiting for Pi's first answers)
  // holds none of the server's threads. Its answer goes out from there as soon as it is made; the connection goes on
  // on its strand.
  void answer(RemoteRequest request, bool keep_alive) {
    struct Call {
      // The server outlives the connection it serves: declared first, it is let go of last.
      std::shared_ptr<ServerCore> server;
      std::shared_ptr<HttpConnection> connection;
      RemoteRequest request;
      bool keep_alive;
    };
    server_.app.state().bodies().post(
        [call = Call{server_.shared_from_this(), shared(this), std::move(request), keep_alive}] {
          if (call.server->stopping) return;
          call.connection->send(call.connection->route(call.request), call.keep_alive);
        });
  }

  RemoteAnswer route(const RemoteRequest& request) {
    RemoteAnswer answer;
    try {
      auto routed = route_remote_request(server_.context, request);
      answer = routed ? std::move(*routed) : hosted_answer(request, server_.index_page);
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
        return send(error_answer(401,
                                 "Remote device tokens are not accepted in the URL; send the cookie, an "
                                 "Authorization header or a Sec-WebSocket-Protocol entry"),
                    false);
      }
    }
    auto auth = resolve_remote_auth(server_.context, request, true);
    if (!auth) return send(std::move(auth.error()), false);
    stream_.expires_never();
    open_socket(server_, stream_.release_socket(), std::move(slot_), std::move(*auth), std::move(message));
  }

  void send(RemoteAnswer answer, bool keep_alive) {
    Response message(static_cast<http::status>(answer.status), version_ ? version_ : 11);
    if (!answer.content_type.empty()) message.set(http::field::content_type, answer.content_type);
    for (auto& [name, value] : answer.headers) message.insert(name, value);
    message.set("X-Content-Type-Options", "nosniff");
    message.keep_alive(keep_alive);
    // A HEAD answer carries the headers alone.
    if (!head_) message.body() = std::move(answer.body);
    message.prepare_payload();
    Connection::send(std::move(message));
  }

  ServerCore& server_;
  std::string peer_;
  bool loopback_ = false;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  // The route runs without its body when that cannot be read.
  bool optional_body_ = false;
  std::shared_ptr<const ResolvedRemoteAuth> admitted_;
  RemoteRequest header_request_;
};

}  // namespace

void serve_connection(ServerCore& server, tcp::socket socket, http_server::ConnectionSlot slot) {
  std::make_shared<HttpConnection>(server, std::move(socket), std::move(slot))->start();
}

}  // namespace tessellar::remote::serving
