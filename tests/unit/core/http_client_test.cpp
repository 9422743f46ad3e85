// The tests' own HTTP and WebSocket client against a server played byte by byte, for what the application's
// servers never send but a client that mishandled it would hide: chunks, interim answers, fragments, frames split
// across a read's timeout, faults of the protocol.
#include "fixtures/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// One connection's server side on 127.0.0.1, played by the test's script on a thread of its own.
class ScriptedServer {
 public:
  // The socket listens before the thread starts and before the constructor returns, so a client
  // may connect at once: until accept4 runs, its connection waits in the queue. Starting the
  // thread earlier would let accept4 meet a socket that does not listen yet.
  explicit ScriptedServer(std::function<void(int)> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The zeroed address leaves the port at 0, so the kernel picks a free one and tests running
    // side by side do not collide. getsockname has to follow bind, since it writes the chosen port
    // back into the same address.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("the scripted server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails here when join() shuts the listener down before a client came; the script is
      // then not run at all.
      if (fd < 0) return;
      // A client that stops midway fails the test rather than holding it.
      const timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      script(fd);
      ::close(fd);
    });
  }
  ~ScriptedServer() { join(); }
  // The thread holds `this`, and the listener is closed once by its owner, so the object must stay
  // where it was built.
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Until the script has ended, its connection closed; a client that never came ends it too.
  void join() {
    // A test may join early to read what the script recorded, and the destructor joins again; this
    // return keeps the second call from closing the descriptor a second time.
    if (!thread_.joinable()) return;
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above wakes an accept4 that still waits. The close comes after the thread has
    // ended, so the thread cannot be left using a descriptor number that was already given back.
    thread_.join();
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One send may take only part of the bytes, so it goes on with the rest. MSG_NOSIGNAL turns a
// client that has gone into an error return instead of a SIGPIPE that would end the test program.
// The error is not reported here: the checks of each test show what did not arrive.
void scripted_send(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// What the client sends until `done` holds for it, the client closes, or ten seconds pass; at most `limit` bytes.
std::string scripted_read(int fd, const std::function<bool(const std::string&)>& done,
                          std::size_t limit = std::string::npos) {
  std::string got;
  char buffer[4096];
  // `done` is asked before each recv, so a condition that already holds does not block. Without a
  // limit, one recv may bring more than `done` needed, and the surplus is returned as well.
  while (!done(got) && got.size() < limit) {
    // Never asking for more than the limit leaves the bytes of the next frame in the socket for
    // the next read.
    const auto n = ::recv(fd, buffer, std::min(sizeof buffer, limit - got.size()), 0);
    // Zero is the client's close and a negative value an error, the receive timeout included;
    // either way the caller gets what had come so far.
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Bytes that arrive together with the blank line are returned with the head and are gone for later
// reads.
std::string scripted_read_head(int fd) {
  return scripted_read(fd, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
}

// What arrives is dropped. Ten seconds of silence end the wait too, through the receive timeout
// set on the connection.
void scripted_hold_until_closed(int fd) {
  scripted_read(fd, [](const std::string&) { return false; });
}

// A server's frame: unmasked, the first byte as given (FIN and opcode).
std::string scripted_frame(unsigned char first, std::string_view payload) {
  std::string frame(1, static_cast<char>(first));
  const std::uint64_t size = payload.size();
  // Up to 125 bytes the length sits in the second byte; up to 65535 that byte is 126 and two
  // length bytes follow; beyond that it is 127 and eight follow. So 300 gives 126, 01 2C, and
  // 70000 gives 127, 00 00 00 00 00 01 11 70.
  const int size_bytes = size < 126 ? 0 : size < 65536 ? 2 : 8;
  frame += static_cast<char>(size_bytes == 0 ? size : size_bytes == 2 ? 126 : 127);
  // The highest byte goes first, and with no extra length bytes the loop starts at -1 and does not
  // run.
  for (int i = size_bytes - 1; i >= 0; --i) frame += static_cast<char>(size >> (8 * i));
  return frame.append(payload);
}

struct ScriptedFrame {
  unsigned code = 0;
  bool masked = false;
  std::string payload;
};

// The client's next frame, unmasked; code 0 and nothing when the client sent none.
ScriptedFrame scripted_read_frame(int fd) {
  // The condition never holds, so the read ends at the size asked for, or shorter when the client
  // closes or falls silent.
  const auto exactly = [fd](std::size_t size) {
    return scripted_read(
        fd, [](const std::string&) { return false; }, size);
  };
  const std::string head = exactly(2);
  if (head.size() < 2) return {};
  // The FIN bit is dropped, so `code` is the opcode alone: 1 text, 8 close, 9 ping, 10 pong.
  ScriptedFrame frame{static_cast<unsigned char>(head[0]) & 0x0Fu, (head[1] & 0x80) != 0, {}};
  std::uint64_t size = head[1] & 0x7F;
  if (size >= 126) {
    const std::string extended = exactly(size == 126 ? 2 : 8);
    size = 0;
    // The cast keeps a byte above 0x7F from widening with its sign. A payload of 200 bytes arrives
    // as 00 C8 and gives 0 << 8 | 200 = 200.
    for (char c : extended) size = size << 8 | static_cast<unsigned char>(c);
  }
  const std::string mask = frame.masked ? exactly(4) : std::string(4, '\0');
  frame.payload = exactly(size);
  for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
  return frame;
}

// A fixed key and the answer it must get, so that the script need not compute one.
constexpr std::string_view scripted_key = "dGhlIHNhbXBsZSBub25jZQ==";
// The two constants belong together: changing the key means changing this value, or every
// handshake here would be refused.
constexpr std::string_view scripted_accept_value = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The checks are EXPECTs, so the 101 is sent even when one fails and the client is not left
// waiting for an answer.
void scripted_accept(int fd) {
  const std::string request = scripted_read_head(fd);
  // The client's own key was replaced by the one given, named in another case.
  const auto key = request.find("Sec-WebSocket-Key: " + std::string(scripted_key) + "\r\n");
  EXPECT_NE(key, std::string::npos) << request;
  // Both searches give the same place when the name occurs once. They agree as well when it does
  // not occur, which the check before has then reported.
  EXPECT_EQ(request.find("Sec-WebSocket-Key"), request.rfind("Sec-WebSocket-Key")) << request;
  scripted_send(fd,
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                    std::string(scripted_accept_value) + "\r\n\r\n");
}

tessellar::testing::WebSocketClient scripted_client(const ScriptedServer& server) {
  return tessellar::testing::WebSocketClient(server.port(), "/socket",
                                             {{"sec-websocket-key", std::string(scripted_key)}});
}

const std::string scripted_normal_close("\x03\xE8", 2);  // code 1000

// The expected text is the whole request, so a Host line or another header the client added by
// itself would show up as a difference.
TEST(TestHttpClientRequest, SendsExactlyTheGivenHeadersAndTheBodysLength) {
  const std::string expected = "POST /form?x=1 HTTP/1.1\r\nContent-Length: 3\r\nX-One: 1\r\n\r\nabc";
  std::string received;
  ScriptedServer server([&](int fd) {
    // A request that stays too short does not hang the test: the client's own timeout of five
    // seconds ends the exchange.
    received = scripted_read(fd, [&](const std::string& got) { return got.size() >= expected.size(); });
    scripted_send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  EXPECT_EQ(tessellar::testing::http_request(server.port(), "POST", "/form?x=1", {{"X-One", "1"}}, "abc",
                                             std::chrono::seconds(5))
                .status,
            200u);
  // The script's thread writes `received`, so it may be read only after the join.
  server.join();
  EXPECT_EQ(received, expected);
}

// Each answer's end is found by its own framing: a client that waited for the close where it should not would
// take the timeout, as the server holds the connection open unless the case says it closes.
TEST(TestHttpClientRequest, ReadsEachFramingOfTheAnswerAndThrowsAtABrokenOne) {
  // In the chunked case, 5 bytes "hello" and 6 bytes " world" make the body; the extension after
  // the semicolon and the trailer after the zero chunk must not get into it. In the chunk that is
  // too long, two bytes are announced and "c" stands where the line end belongs.
  const struct {
    const char* name;
    const char* method;
    std::string answer;
    bool server_closes;
    unsigned status;  // 0: the exchange throws
    std::string body;
  } cases[] = {
      {"by length", "GET", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", false, 200, "hello"},
      {"in chunks, with an extension and a trailer", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: t\r\n\r\n", false,
       200, "hello world"},
      {"to the close", "GET", "HTTP/1.1 200 OK\r\n\r\nall of it", true, 200, "all of it"},
      {"after an interim answer", "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", false, 201, "ok"},
      {"none to a HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, 200, ""},
      {"none with 204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
      {"none with 304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false, 304, ""},
      {"a body cut short", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, 0, ""},
      {"a chunk longer than its size", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", true, 0, ""},
      {"both a length and chunks", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", true, 0, ""},
      {"no status line", "GET", "hello\r\n\r\n", true, 0, ""},
      {"no answer within the timeout", "GET", "", false, 0, ""},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](int fd) {
      scripted_read_head(fd);
      scripted_send(fd, c.answer);
      // Holding on keeps the connection open until the client leaves; returning from the script
      // closes it.
      if (!c.server_closes) scripted_hold_until_closed(fd);
    });
    const auto started = std::chrono::steady_clock::now();
    try {
      const auto reply =
          tessellar::testing::http_request(server.port(), c.method, "/", {}, {}, std::chrono::milliseconds(1500));
      EXPECT_EQ(reply.status, c.status) << c.name;
      EXPECT_EQ(reply.body, c.body) << c.name;
    } catch (const std::exception& error) {
      // A throw is right only for the cases with status 0. An answer returned for one of those
      // fails above instead, as its status is not 0.
      EXPECT_EQ(c.status, 0u) << c.name << ": " << error.what();
    }
    // The request may take its 1.5 seconds at most, so three seconds leave room for a slow machine
    // and still show a timeout that is not kept.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << c.name;
  }
}

TEST(TestHttpClientSocket, ReassemblesAnswersPingsAndKeepsAFrameSplitAcrossATimeout) {
  // The promise orders the two threads: the server sends the rest of the split frame only after
  // the client's read has timed out. It is declared before the server, so it outlives the script
  // that waits on it.
  std::promise<void> timed_out;
  auto waited = timed_out.get_future();
  ScriptedServer server([&](int fd) {
    scripted_accept(fd);
    // 0x01 begins a text without FIN, 0x89 is a whole ping and 0x80 the final continuation: a ping
    // may stand between the fragments and must neither end nor enter the message.
    scripted_send(fd, scripted_frame(0x01, "hel") + scripted_frame(0x89, "p") + scripted_frame(0x80, "lo"));
    const auto pong = scripted_read_frame(fd);
    EXPECT_EQ(pong.code, 10u);
    EXPECT_TRUE(pong.masked);
    EXPECT_EQ(pong.payload, "p");
    const std::string split = scripted_frame(0x81, "world");
    // The frame has 7 bytes, 2 of header and 5 of payload. The first four carry the header and
    // "wo", so the timeout falls inside the payload and "rld" comes later.
    scripted_send(fd, split.substr(0, 4));
    waited.wait_for(std::chrono::seconds(10));
    // The unasked pong must be passed over, and the two long messages use the two-byte and the
    // eight-byte length.
    scripted_send(fd, split.substr(4) + scripted_frame(0x8A, "unasked") + scripted_frame(0x82, std::string(300, 'b')) +
                          scripted_frame(0x81, std::string(70000, 'c')));
    const auto text = scripted_read_frame(fd);
    EXPECT_EQ(text.code, 1u);
    EXPECT_TRUE(text.masked);
    EXPECT_EQ(text.payload, std::string(200, 't'));
    scripted_send(fd, scripted_frame(0x88, scripted_normal_close));
    const auto reply = scripted_read_frame(fd);
    EXPECT_EQ(reply.code, 8u);
    EXPECT_EQ(reply.payload, scripted_normal_close);
  });
  // The client is declared after the server and so destroyed first, which closes its socket before
  // the server's destructor waits for the script.
  auto ws = scripted_client(server);
  ASSERT_TRUE(ws.is_open()) << ws.error();
  EXPECT_EQ(ws.handshake().status, 101u);
  EXPECT_EQ(ws.read(), "hello");
  // A timeout throws but leaves the connection open with the four bytes kept; a client that
  // dropped them would take "rld" for the start of a frame.
  EXPECT_THROW(ws.read(std::chrono::milliseconds(150)), std::runtime_error);
  EXPECT_TRUE(ws.is_open());
  timed_out.set_value();
  EXPECT_EQ(ws.read(), "world");
  EXPECT_EQ(ws.read(), std::string(300, 'b'));
  EXPECT_EQ(ws.read(), std::string(70000, 'c'));
  // 200 bytes are past 125, so the client has to write the longer length form itself.
  ws.send(std::string(200, 't'));
  // This read meets the server's close: the client answers with the same code, throws, and counts
  // as closed from then on.
  EXPECT_THROW(ws.read(), std::exception);
  EXPECT_FALSE(ws.is_open());
  EXPECT_THROW(ws.send("gone"), std::exception);
}

TEST(TestHttpClientSocket, CloseSendsANormalCloseAndDropsWhatComesBeforeTheServersOwn) {
  ScriptedServer server([](int fd) {
    scripted_accept(fd);
    const auto close = scripted_read_frame(fd);
    EXPECT_EQ(close.code, 8u);
    EXPECT_EQ(close.payload, scripted_normal_close);
    // The text is already on its way when the client closes, so close() has to read past it to
    // reach the server's own closing frame.
    scripted_send(fd, scripted_frame(0x81, "late") + scripted_frame(0x88, scripted_normal_close));
  });
  auto ws = scripted_client(server);
  ASSERT_TRUE(ws.is_open()) << ws.error();
  ws.close();
  EXPECT_FALSE(ws.is_open());
}

TEST(TestHttpClientSocket, ARefusedOrWronglyAcceptedHandshakeLeavesItClosedWithTheAnswer) {
  const struct {
    const char* name;
    std::string answer;
    unsigned status;
    std::string body;
  } cases[] = {
      {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope", 403, "nope"},
      {"a wrong accept",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: " +
           std::string(scripted_key) + "\r\n\r\n",
       101, ""},
      {"no upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           std::string(scripted_accept_value) + "\r\n\r\n",
       101, ""},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](int fd) {
      scripted_read_head(fd);
      scripted_send(fd, c.answer);
      // The connection stays open, so the client has to judge the handshake from the answer alone,
      // not from a close.
      scripted_hold_until_closed(fd);
    });
    auto ws = scripted_client(server);
    EXPECT_FALSE(ws.is_open()) << c.name;
    EXPECT_FALSE(ws.error().empty()) << c.name;
    EXPECT_EQ(ws.handshake().status, c.status) << c.name;
    EXPECT_EQ(ws.handshake().body, c.body) << c.name;
  }
}

// A frame no server may send ends the connection with a closing frame that says why.
TEST(TestHttpClientSocket, AFrameAgainstTheProtocolFailsTheConnection) {
  const struct {
    const char* name;
    std::string frames;
    // The closing payload is a code of two bytes, high byte first: 03 EA is 1002, a protocol
    // error, and 03 EF is 1007, data that does not fit its type. C3 opens a two-byte UTF-8
    // sequence that 28 cannot continue, hence 1007 there.
    std::string close;
  } cases[] = {
      {"masked", std::string("\x81\x81\0\0\0\0x", 7), std::string("\x03\xEA", 2)},
      {"a continuation with no message begun", scripted_frame(0x80, "x"), std::string("\x03\xEA", 2)},
      {"text that is not UTF-8", scripted_frame(0x81, "\xC3\x28"), std::string("\x03\xEF", 2)},
      {"a fragmented ping", scripted_frame(0x09, "p"), std::string("\x03\xEA", 2)},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](int fd) {
      scripted_accept(fd);
      scripted_send(fd, c.frames);
      const auto close = scripted_read_frame(fd);
      EXPECT_EQ(close.code, 8u) << c.name;
      EXPECT_EQ(close.payload, c.close) << c.name;
    });
    auto ws = scripted_client(server);
    ASSERT_TRUE(ws.is_open()) << ws.error();
    EXPECT_THROW(ws.read(), std::runtime_error) << c.name;
    EXPECT_FALSE(ws.is_open()) << c.name;
  }
}

}  // namespace
