// The listener's loop keeps running while the server is full: a connection answered off the loop (a relayed model
// call holds its socket on a thread of its own) leaves the loop nothing to wait for, and its end must still let the
// next connection in.
#include "platform/http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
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

}  // namespace
