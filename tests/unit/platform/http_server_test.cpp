// The listener's loop keeps running while the server is full: a connection answered off the loop (a relayed model
// call holds its socket on a thread of its own) leaves the loop nothing to wait for, and its end must still let the
// next connection in.
#include "platform/http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace hs = tessellar::platform::http_server;
namespace asio = hs::asio;
using tcp = hs::tcp;

TEST(HttpListener, AFullServerWhoseConnectionsAreServedElsewhereAcceptsAgainWhenOneEnds) {
  asio::io_context io{1};
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  hs::Limits limits;
  limits.max_connections = 1;
  std::promise<std::shared_ptr<hs::Slot>> first_held;
  std::promise<void> second_came;
  int accepted = 0;
  // Each socket held with no operation on the loop, as a call served elsewhere holds it.
  std::vector<tcp::socket> kept;
  auto listener = std::make_shared<hs::Listener>(acceptor, limits, [&](tcp::socket socket, hs::ConnectionSlot slot) {
    kept.push_back(std::move(socket));
    if (++accepted == 1) return first_held.set_value(std::move(slot));
    second_came.set_value();
  });
  listener->start();
  std::thread loop([&] { io.run(); });

  tcp::socket first(io), second(io);
  first.connect(acceptor.local_endpoint());
  auto slot = first_held.get_future().get();
  second.connect(acceptor.local_endpoint());
  // Once the loop has run what it had (the accept, then this), nothing is pending on it; the first connection's end,
  // on another thread, resumes accepting.
  std::promise<void> ran;
  asio::post(io, [&] { ran.set_value(); });
  const bool running = ran.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(running) << "the loop ran out of work and ended";
  std::thread([held = std::move(slot)]() mutable { held.reset(); }).join();
  if (running) EXPECT_EQ(second_came.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  io.stop();
  loop.join();
}

// An answer's header goes on the wire in the bytes Beast's own serializer writes for it, whatever its version,
// status, reason and fields.
TEST(HttpAnswer, HeaderIsWrittenAsBeastWritesIt) {
  using Response = hs::http::response<hs::http::string_body>;
  std::vector<Response> answers;
  answers.emplace_back(hs::http::status::ok, 11);
  answers.back().set(hs::http::field::content_type, "text/plain; charset=UTF-8");
  answers.back().body() = "{\"success\":true}";
  answers.emplace_back(hs::http::status::service_unavailable, 10);
  answers.back().reason("Busy now");
  answers.back().set("X-Own-Case", "value");
  answers.back().keep_alive(false);
  answers.back().body() = "no";
  answers.emplace_back(hs::http::status::continue_, 11);
  for (auto& answer : answers) answer.prepare_payload();

  asio::io_context io{1};
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  hs::beast::tcp_stream server(acceptor.accept());
  for (const auto& answer : answers) {
    std::ostringstream expected;
    expected << answer;
    bool sent = false;
    hs::send_answer(
        server, io.get_executor(), std::make_shared<Response>(answer), [&](hs::beast::error_code ec) { sent = !ec; },
        std::chrono::seconds(5));
    ASSERT_TRUE(sent);
    std::string got(expected.str().size(), '\0');
    asio::read(client, asio::buffer(got));
    EXPECT_EQ(got, expected.str());
  }
}

}  // namespace
