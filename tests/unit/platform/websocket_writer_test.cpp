// The WebSocket writer's two answers to a peer that stops reading, on a real socket on 127.0.0.1: both socket
// buffers are small and every frame far larger, so the first frame stays unwritten until the client reads.
#include "platform/websocket_writer.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <future>
#include <optional>
#include <thread>

namespace tessellar::platform::http_server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view test_protocol = "writer-test";
constexpr std::size_t frame_bytes = 1 << 20;
constexpr std::size_t queue_limit = 4;

WebSocketWriter::Frame frame(int number) {
  std::string text = std::to_string(number) + "|";
  text.resize(frame_bytes, '.');
  return std::make_shared<const std::string>(std::move(text));
}

// The number a frame starts with, or the whole of a short message.
std::string head(const std::string& message) {
  return message.size() == frame_bytes ? message.substr(0, message.find('|')) : message;
}

struct Served {
  Served(tcp::socket socket, WritePolicy policy) : ws(std::move(socket)), writer(ws, std::move(policy)) {}
  WebSocket ws;
  WebSocketWriter writer;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  int ended = 0;
};

// One upgraded connection: the server's side on a loop thread, the client's driven by the test, which reads only
// when it asks for a message.
class SlowPeer {
 public:
  explicit SlowPeer(WritePolicy policy) : guard_(server_io_.get_executor()) {
    tcp::acceptor acceptor(server_io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
    std::promise<beast::error_code> accepted;
    acceptor.async_accept([&](beast::error_code ec, tcp::socket socket) {
      if (ec) return accepted.set_value(ec);
      socket.set_option(asio::socket_base::send_buffer_size(4096));
      served_ = std::make_shared<Served>(std::move(socket), std::move(policy));
      Served* served = served_.get();
      served->writer.begin(served_, [served] { ++served->ended; });
      http::async_read(beast::get_lowest_layer(served->ws), served->buffer, served->request,
                       [&, served](beast::error_code read, std::size_t) {
                         if (read) return accepted.set_value(read);
                         accept_websocket(served->ws, served->request, test_protocol,
                                          [&](beast::error_code ec) { accepted.set_value(ec); });
                       });
    });
    loop_ = std::thread([this] { server_io_.run(); });

    auto& socket = beast::get_lowest_layer(client_).socket();
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect(acceptor.local_endpoint());
    client_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(http::field::sec_websocket_protocol, std::string("other, ") + std::string(test_protocol));
    }));
    websocket::response_type answer;
    client_.handshake(answer, "127.0.0.1", "/");
    EXPECT_EQ(answer[http::field::sec_websocket_protocol], test_protocol) << "the offered protocol is named";
    auto done = accepted.get_future();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(done.get());
  }

  ~SlowPeer() {
    on_loop([](Served& served) { served.writer.close(); });
    beast::error_code ignored;
    beast::get_lowest_layer(client_).socket().close(ignored);
    guard_.reset();
    loop_.join();
  }

  // Runs on the server's loop and waits for it.
  template <class Step>
  void on_loop(Step step) {
    std::promise<void> done;
    asio::post(server_io_, [&] {
      step(*served_);
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }

  // The next message, or the error that ended the connection.
  std::expected<std::string, beast::error_code> read() {
    beast::flat_buffer buffer;
    std::optional<beast::error_code> result;
    client_.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
    client_io_.restart();
    client_io_.run_for(10s);
    if (!result) {
      beast::error_code ignored;
      beast::get_lowest_layer(client_).socket().close(ignored);
      client_io_.run();
      ADD_FAILURE() << "nothing came within 10 s";
      return std::unexpected(beast::error::timeout);
    }
    if (*result) return std::unexpected(*result);
    return beast::buffers_to_string(buffer.data());
  }

 private:
  asio::io_context server_io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<Served> served_;
  std::thread loop_;
  asio::io_context client_io_;
  websocket::stream<beast::tcp_stream> client_{client_io_};
};

TEST(WebSocketWriter, AFullQueueClosesTheSocketUnderTheClosingPolicy) {
  SlowPeer peer(WritePolicy::closing(queue_limit));
  peer.on_loop([](Served& served) {
    for (int i = 0; i < static_cast<int>(queue_limit); ++i) served.writer.send(frame(i));
    EXPECT_FALSE(served.writer.stopped()) << "a queue at its limit still holds";
    served.writer.send(frame(99));
    EXPECT_TRUE(served.writer.stopped());
    EXPECT_EQ(served.ended, 1) << "the owner is told once";
    served.writer.send(frame(100));
  });
  // The first frame was still on its way: the client gets the end of the connection, no message.
  const auto message = peer.read();
  EXPECT_FALSE(message) << "got " << head(*message);
}

TEST(WebSocketWriter, AFullQueueDropsWhatWaitsAndTellsHowManyUnderTheDroppingPolicy) {
  SlowPeer peer(
      WritePolicy::dropping(queue_limit, [](std::uint64_t missed) { return "missed " + std::to_string(missed); }));
  peer.on_loop([](Served& served) {
    for (int i = 0; i < static_cast<int>(queue_limit); ++i) served.writer.send(frame(i));
    // Frames 1 to 3 wait behind the one being written; this one finds the queue full.
    served.writer.send(frame(4));
    served.writer.send(frame(5));
    EXPECT_FALSE(served.writer.stopped());
  });
  // The source's own losses are told the same way, after what was queued before them.
  peer.on_loop([](Served& served) { served.writer.missed(3); });
  std::vector<std::string> heads;
  for (int i = 0; i < 4; ++i) {
    auto message = peer.read();
    ASSERT_TRUE(message) << message.error().message();
    heads.push_back(head(*message));
  }
  EXPECT_EQ(heads, (std::vector<std::string>{"0", "missed 4", "5", "missed 3"}));
  // The socket goes on once the client reads again.
  peer.on_loop([](Served& served) { served.writer.send(frame(6)); });
  const auto after = peer.read();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(head(*after), "6");
  peer.on_loop([](Served& served) { EXPECT_EQ(served.ended, 0); });
}

}  // namespace
}  // namespace tessellar::platform::http_server
