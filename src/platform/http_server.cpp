#include "platform/http_server.hpp"

#include <array>

namespace tessellar::platform::http_server {

namespace {

// What a lingering close still reads from a peer before it gives up on it.
constexpr std::size_t linger_bytes = 1 << 20;
constexpr auto linger_time = std::chrono::seconds(2);

void drain(beast::tcp_stream& stream, std::shared_ptr<std::array<char, 4096>> sink, std::shared_ptr<void> keep,
           std::size_t left) {
  stream.async_read_some(asio::buffer(*sink), [&stream, sink, keep = std::move(keep), left](beast::error_code ec,
                                                                                            std::size_t read) mutable {
    if (ec || read >= left) {
      beast::error_code ignored;
      stream.socket().close(ignored);
      return;
    }
    drain(stream, std::move(sink), std::move(keep), left - read);
  });
}

}  // namespace

Listener::Listener(tcp::acceptor& acceptor, const Limits& limits, OnConnection on_connection)
    : acceptor_(acceptor),
      backoff_(acceptor.get_executor()),
      limits_(limits),
      on_connection_(std::move(on_connection)) {}

void Listener::start() {
  accept();
}

void Listener::stop() {
  stopped_ = true;
  backoff_.cancel();
}

void Listener::accept() {
  if (stopped_ || accepting_ || open_ >= limits_.max_connections || !acceptor_.is_open()) return;
  accepting_ = true;
  acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    self->accepting_ = false;
    if (self->stopped_ || ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again after a pause instead of at once, which would spin.
      self->accepting_ = true;
      self->backoff_.expires_after(self->limits_.accept_backoff);
      self->backoff_.async_wait([self](beast::error_code wait_error) {
        self->accepting_ = false;
        if (!wait_error) self->accept();
      });
      return;
    }
    ++self->open_;
    auto executor = self->acceptor_.get_executor();
    ConnectionSlot slot(nullptr, [self, executor](void*) { asio::post(executor, [self] { self->release(); }); });
    self->on_connection_(std::move(socket), std::move(slot));
    self->accept();
  });
}

void Listener::release() {
  --open_;
  accept();
}

std::optional<Refusal> refusal_for(const beast::error_code& error) {
  if (error == http::error::body_limit) return Refusal{http::status::payload_too_large, "Request body too large"};
  if (error == http::error::header_limit) {
    return Refusal{http::status::request_header_fields_too_large, "Request header fields too large"};
  }
  // The peer left, or said nothing in time: nobody to answer.
  if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
  if (&error.category() == &make_error_code(http::error::bad_method).category()) {
    return Refusal{http::status::bad_request, "Bad request"};
  }
  return std::nullopt;
}

std::optional<Refusal> malformed(const http::request_header<>& header) {
  if (header.count(http::field::host) > 1) return Refusal{http::status::bad_request, "Bad request"};
  return std::nullopt;
}

void RequestReader::read_header(beast::tcp_stream& stream, Done done) {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
  parser_->body_limit(limits_.body_bytes);
  stream.expires_after(limits_.read_timeout);
  http::async_read_header(stream, buffer_, *parser_,
                          [done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
}

void RequestReader::read_body(beast::tcp_stream& stream, Done done) {
  if (parser_->is_done()) return done({});
  stream.expires_after(limits_.read_timeout);
  http::async_read(stream, buffer_, *parser_, [done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
}

void lingering_close(beast::tcp_stream& stream, std::shared_ptr<void> keep) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(linger_time);
  drain(stream, std::make_shared<std::array<char, 4096>>(), std::move(keep), linger_bytes);
}

}  // namespace tessellar::platform::http_server
