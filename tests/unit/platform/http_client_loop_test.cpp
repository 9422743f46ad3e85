// A request driven by its loop pauses on each peer and goes on when told: a body that has not come yet, and an answer
// whose reader cannot take a piece yet, lose and reorder nothing, both several times over in one request.
#include "platform/http_client_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <cstring>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tessellar::platform::LoopRequest;

std::string pattern(std::size_t bytes, char salt) {
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>('a' + (i * 7 + salt) % 26);
  return out;
}

TEST(LoopRequest, PausesOnTheBodyAndOnTheAnswerAndLosesNothing) {
  const std::string body = pattern(3 << 20, 1), answer = pattern(5 << 20, 2);
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::promise<std::string> received;
  std::thread server([&] {
    tcp::socket peer = acceptor.accept();
    asio::streambuf head;
    asio::read_until(peer, head, "\r\n\r\n");
    std::string got(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    got = got.substr(got.find("\r\n\r\n") + 4);
    if (got.size() < body.size()) {
      std::string rest(body.size() - got.size(), '\0');
      asio::read(peer, asio::buffer(rest));
      got += rest;
    }
    received.set_value(got);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n";
    asio::write(peer, asio::buffer(reply));
    asio::write(peer, asio::buffer(answer));
  });

  asio::io_context io{1};
  const auto loop = io.get_executor();
  std::shared_ptr<LoopRequest> call;
  std::size_t sent = 0, pieces_left_for_later = 0;
  int body_waits = 0, answer_waits = 0;
  long status = 0;
  std::string taken;
  std::optional<std::expected<void, tessellar::platform::HttpFailure>> outcome;
  tessellar::platform::HttpRequest request{
      .method = "POST",
      .url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
      .headers = {"Expect:"},
      .body_size = body.size(),
      .timeout = std::chrono::seconds(30)};
  LoopRequest::Calls calls;
  // Every other ask for the body finds none yet, as a caller's next piece not yet come.
  bool ready = false;
  calls.body_source = [&](char* into, std::size_t room) -> std::optional<std::size_t> {
    if (!ready) {
      ++body_waits;
      ready = true;
      asio::post(loop, [&] { call->resume(); });
      return LoopRequest::later;
    }
    ready = false;
    const std::size_t n = std::min({room, body.size() - sent, std::size_t{100000}});
    std::memcpy(into, body.data() + sent, n);
    sent += n;
    return n;
  };
  // Every third piece is not taken at first, as a reader whose socket is full.
  calls.on_body = [&](std::string_view piece) {
    if (pieces_left_for_later++ % 3 == 0) {
      ++answer_waits;
      asio::post(loop, [&] { call->resume(); });
      return LoopRequest::Piece::later;
    }
    taken.append(piece);
    return LoopRequest::Piece::taken;
  };
  // What the callbacks hold goes with the request's end though the request itself is still held, as a caller that
  // keeps it while its callbacks keep the caller.
  auto kept = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = kept;
  request.still_wanted = [kept] { return true; };
  calls.on_head = [&, kept](long code, const std::vector<std::string>&) {
    status = code;
    return true;
  };
  kept.reset();
  calls.done = [&](const std::expected<void, tessellar::platform::HttpFailure>& done) {
    outcome = done;
    io.stop();
  };
  asio::post(io, [&] { call = tessellar::platform::start_loop_request(loop, std::move(request), std::move(calls)); });
  const auto work = asio::make_work_guard(io);
  io.run();
  server.join();

  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value()) << (outcome->has_value() ? "" : outcome->error().message);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(received.get_future().get() == body);
  EXPECT_EQ(taken.size(), answer.size());
  EXPECT_TRUE(taken == answer);
  EXPECT_GT(body_waits, 10);
  EXPECT_GT(answer_waits, 10);
  EXPECT_TRUE(watched.expired());
}

}  // namespace
