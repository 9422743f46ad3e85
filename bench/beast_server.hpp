#pragma once
// A minimal Boost.Beast server on 127.0.0.1, the fair floor for an asio server's own exchange: one io_context per
// core, each run by one thread, connections handed to them in turn; each connection reads a request
// (http::async_read of a string body) and writes the same answer (http::async_write), keep-alive. No routes, limits,
// timers or logs, unless `on_request` is given: it runs for each request before its answer is written.
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace bench {

class BeastServer {
  using tcp = boost::asio::ip::tcp;

 public:
  // Every request gets `answer` as its body (200, JSON).
  explicit BeastServer(std::string answer, unsigned loops = cores(), std::function<void()> on_request = {})
      : answer_(std::make_shared<const std::string>(std::move(answer))), on_request_(std::move(on_request)) {
    for (unsigned i = 0; i < loops; ++i) {
      loops_.push_back(std::make_unique<boost::asio::io_context>(1));
      kept_.push_back(boost::asio::make_work_guard(*loops_.back()));
    }
    acceptor_.emplace(*loops_.front(), tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    accept();
    for (auto& loop : loops_) threads_.emplace_back([&loop = *loop] { loop.run(); });
  }
  ~BeastServer() {
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) thread.join();
  }
  BeastServer(const BeastServer&) = delete;
  BeastServer& operator=(const BeastServer&) = delete;

  std::uint16_t port() const { return port_; }

  // The cores this process may run on.
  static unsigned cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket socket, std::shared_ptr<const std::string> answer, const std::function<void()>& on_request)
        : socket(std::move(socket)), answer(std::move(answer)), on_request(on_request) {}
    void read() {
      request = {};
      boost::beast::http::async_read(socket, buffer, request,
                                     [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                                       if (ec) return;
                                       self->write();
                                     });
    }
    void write() {
      if (on_request) on_request();
      response = {boost::beast::http::status::ok, request.version()};
      response.set(boost::beast::http::field::content_type, "application/json");
      response.keep_alive(request.keep_alive());
      response.body() = *answer;
      response.prepare_payload();
      boost::beast::http::async_write(socket, response,
                                      [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                                        if (ec || !self->response.keep_alive()) return;
                                        self->read();
                                      });
    }
    tcp::socket socket;
    std::shared_ptr<const std::string> answer;
    const std::function<void()>& on_request;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> request;
    boost::beast::http::response<boost::beast::http::string_body> response;
  };

  void accept() {
    auto& loop = *loops_[next_++ % loops_.size()];
    acceptor_->async_accept(loop, [this](boost::beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<Session>(std::move(socket), answer_, on_request_)->read();
      accept();
    });
  }

  std::shared_ptr<const std::string> answer_;
  std::function<void()> on_request_;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> kept_;
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::size_t next_ = 0;
};

}  // namespace bench
