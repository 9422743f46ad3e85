#pragma once
// The steps every loopback HTTP server of this process takes before a request reaches its routes: a bounded number
// of open connections, an accept loop that backs off on errors (running out of descriptors must not spin), the
// header read first so that the caller checks who is asking before any body is held, then the body within its
// limit, and an answer (413, 431, 400) for what cannot be read.
//
// Brings in Beast: include it only from a server's own .cpp file.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tessellar::platform::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Limits {
  std::size_t header_bytes = 16 * 1024;
  std::size_t body_bytes = 1 << 20;
  // Open connections, WebSockets included; beyond it the server stops accepting until one closes.
  std::size_t max_connections = 256;
  std::chrono::seconds read_timeout{60};
  std::chrono::milliseconds accept_backoff{100};
};

// Held by each open connection; its end lets the listener accept again. Safe to drop on any thread.
using ConnectionSlot = std::shared_ptr<void>;

// Accepts connections on the acceptor's loop, one slot each, never more than the limit at once.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using OnConnection = std::function<void(tcp::socket socket, ConnectionSlot slot)>;
  Listener(tcp::acceptor& acceptor, const Limits& limits, OnConnection on_connection);

  void start();
  // Loop thread only; the acceptor itself is closed by its owner.
  void stop();

 private:
  void accept();
  void release();

  tcp::acceptor& acceptor_;
  asio::steady_timer backoff_;
  Limits limits_;
  OnConnection on_connection_;
  std::size_t open_ = 0;
  bool accepting_ = false;
  bool stopped_ = false;
};

// An answer for a request that is refused before it reaches a route.
struct Refusal {
  http::status status;
  std::string_view text;
};

// The answer a failed read gets; none when the peer went away or the read timed out, which get no answer.
std::optional<Refusal> refusal_for(const beast::error_code& error);

// A header that parsed but must not be served: more than one Host (RFC 9112 section 3.2).
std::optional<Refusal> malformed(const http::request_header<>& header);

// One request at a time off a connection: the header, then (when the caller lets it) the body.
class RequestReader {
 public:
  using Done = std::function<void(beast::error_code)>;
  explicit RequestReader(const Limits& limits) : limits_(limits) {}

  // A fresh request; `done` runs on the loop once the header is in.
  void read_header(beast::tcp_stream& stream, Done done);
  const http::request<http::string_body>& header() const { return parser_->get(); }
  // The rest of the request; `done` runs at once when it had no body.
  void read_body(beast::tcp_stream& stream, Done done);
  // Whether the whole request has been read, so the connection can serve another.
  bool complete() const { return parser_ && parser_->is_done(); }
  http::request<http::string_body> release() { return parser_->release(); }

 private:
  Limits limits_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Ends a connection after a final answer without losing that answer: the sending side is shut, what the peer still
// sends is read and dropped for a short while, then the socket is closed. `keep` lives until then.
void lingering_close(beast::tcp_stream& stream, std::shared_ptr<void> keep);

}  // namespace tessellar::platform::http_server
