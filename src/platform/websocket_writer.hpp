#pragma once
// The WebSocket side of the loopback servers: taking the upgrade, and writing. Text frames go out one at a time and
// in order from a queue of bounded length; a peer that stops reading fills it, and the server's policy says what
// then: the socket is closed (the peer connects again and starts afresh), or what waits is dropped and the peer is
// told how many frames it missed (it reloads what they would have told it).
//
// Brings in Beast: include it only from a server's own .cpp file.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/websocket.hpp>

#include "platform/http_server.hpp"

namespace tessellar::platform::http_server {

namespace websocket = beast::websocket;
using WebSocket = websocket::stream<beast::tcp_stream>;

// Whether a Sec-WebSocket-Protocol list holds an item `found` takes (items trimmed of white space); the walk stops
// at the first.
bool any_protocol(std::string_view protocols, const std::function<bool(std::string_view item)>& found);

// Takes the upgrade with the suggested server timeouts, naming `protocol` in the answer when the request offered
// it. `done` runs on the loop; `request` is not read after the call.
void accept_websocket(WebSocket& socket, const http::request<http::string_body>& request, std::string_view protocol,
                      std::function<void(beast::error_code)> done);

// Reads the next message into `buffer`. One compiled read for every server: Beast builds its read operation again
// for each distinct handler, a few seconds of compile apiece.
void read_message(WebSocket& socket, beast::flat_buffer& buffer,
                  std::function<void(beast::error_code, std::size_t)> done);

struct WritePolicy {
  enum class WhenFull { close, drop };
  // The frames that may wait, the one being written included.
  std::size_t queue_limit = 1024;
  WhenFull when_full = WhenFull::close;
  // For `drop`: the frame that takes the place of what was dropped, from the count of frames dropped.
  std::function<std::string(std::uint64_t missed)> missed_notice;

  static WritePolicy closing(std::size_t queue_limit) { return {queue_limit, WhenFull::close, {}}; }
  static WritePolicy dropping(std::size_t queue_limit, std::function<std::string(std::uint64_t)> missed_notice) {
    return {queue_limit, WhenFull::drop, std::move(missed_notice)};
  }
};

// Every call on the stream's loop (the connection's strand), after `begin`.
class WebSocketWriter {
 public:
  using Frame = std::shared_ptr<const std::string>;
  WebSocketWriter(WebSocket& socket, WritePolicy policy) : socket_(socket), policy_(std::move(policy)) {}

  // `owner` holds the stream and this writer; a write is only started while it lives. `ended` runs once when the
  // writer ends on its own (a write failed, or the policy closed the socket), with the owner held.
  void begin(std::weak_ptr<void> owner, std::function<void()> ended);
  // A frame of the server's own, held to the policy.
  void send(Frame frame);
  // A frame that answers the peer: queued whatever the queue holds.
  void reply(Frame frame);
  // Frames the source lost before they reached this queue: the peer is told under `drop`; `close` closes the socket.
  void missed(std::uint64_t count);
  // Nothing more is written, and what waits is dropped.
  void stop();
  // As stop, and the socket is closed.
  void close();
  bool stopped() const { return stopped_; }

 private:
  void push(Frame frame);
  void tell_missed();
  void write_next();

  WebSocket& socket_;
  WritePolicy policy_;
  std::weak_ptr<void> owner_;
  std::function<void()> ended_;
  std::deque<Frame> queue_;
  std::uint64_t missed_ = 0;
  bool writing_ = false;
  bool stopped_ = false;
};

}  // namespace tessellar::platform::http_server
