/*
 * Answers WebSocket upgrades, reads messages and writes text frames from a queue, one write out at
 * a time. Unless the writer is stopped or closes, send, reply and missed lead to push, which calls
 * write_next; the completion handler there takes the finished frame off the front and calls
 * write_next again, so the queue drains itself. While writing_ is set and the queue is not
 * cleared, its front is the frame being written.
 */
#include "platform/websocket_writer.hpp"

namespace tessellar::platform::http_server {

bool any_protocol(std::string_view protocols, const std::function<bool(std::string_view item)>& found) {
  while (!protocols.empty()) {
    const auto comma = protocols.find(',');
    std::string_view item = protocols.substr(0, comma);
    protocols = comma == std::string_view::npos ? std::string_view() : protocols.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (found(item)) return true;
  }
  return false;
}

void accept_websocket(WebSocket& socket, const http::request<http::string_body>& request, std::string_view protocol,
                      std::function<void(beast::error_code)> done) {
  socket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  const bool offered = any_protocol(request[http::field::sec_websocket_protocol],
                                    [protocol](std::string_view item) { return item == protocol; });
  // The decorator runs later, when the answer is built, so it owns a copy of the name rather than
  // the view.
  socket.set_option(websocket::stream_base::decorator(
      [named = offered ? std::string(protocol) : std::string()](websocket::response_type& response) {
        if (!named.empty()) response.set(http::field::sec_websocket_protocol, named);
      }));
  socket.async_accept(request, std::move(done));
}

void read_message(WebSocket& socket, beast::flat_buffer& buffer,
                  std::function<void(beast::error_code, std::size_t)> done) {
  socket.async_read(buffer, std::move(done));
}

// Until this has run owner_ is empty, its lock fails in write_next, and frames only wait.
void WebSocketWriter::begin(std::weak_ptr<void> owner, std::function<void()> ended) {
  owner_ = std::move(owner);
  ended_ = std::move(ended);
}

void WebSocketWriter::send(Frame frame) {
  if (stopped_) return;
  if (queue_.size() < policy_.queue_limit) return push(std::move(frame));
  if (policy_.when_full == WritePolicy::WhenFull::close) {
    // Closing first sets stopped_, so the handler of a write cut off by it returns without calling
    // ended_ again.
    close();
    if (ended_) ended_();
    return;
  }
  // What waits is dropped, the frame being written aside, and this one with it.
  const std::size_t in_flight = writing_ ? 1 : 0;
  // With a limit of 4 and one of four frames being written, 4 - 1 + 1 = 4 are counted: the three
  // waiting and the new one.
  missed_ += queue_.size() - in_flight + 1;
  queue_.resize(in_flight);
  tell_missed();
}

void WebSocketWriter::reply(Frame frame) {
  if (!stopped_) push(std::move(frame));
}

void WebSocketWriter::missed(std::uint64_t count) {
  if (stopped_) return;
  if (policy_.when_full == WritePolicy::WhenFull::close) {
    close();
    if (ended_) ended_();
    return;
  }
  missed_ += count;
  tell_missed();
}

void WebSocketWriter::stop() {
  stopped_ = true;
  queue_.clear();
}

void WebSocketWriter::close() {
  stop();
  beast::error_code ignored;
  // The TCP socket is closed directly, with no WebSocket closing handshake to wait for from a peer
  // that may not be reading.
  auto& socket = beast::get_lowest_layer(socket_).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void WebSocketWriter::push(Frame frame) {
  queue_.push_back(std::move(frame));
  write_next();
}

void WebSocketWriter::tell_missed() {
  if (missed_ == 0) return;
  auto notice = std::make_shared<const std::string>(policy_.missed_notice(missed_));
  missed_ = 0;
  push(std::move(notice));
}

void WebSocketWriter::write_next() {
  if (stopped_ || writing_ || queue_.empty()) return;
  auto keep = owner_.lock();
  if (!keep) return;
  writing_ = true;
  // The write holds its frame: a stop may empty the queue while it is out.
  Frame frame = queue_.front();
  socket_.text(true);
  socket_.async_write(asio::buffer(*frame), [this, keep = std::move(keep), frame](beast::error_code ec, std::size_t) {
    writing_ = false;
    // The queue is empty here when stop cleared it during the write.
    if (!queue_.empty()) queue_.pop_front();
    if (!ec) return write_next();
    if (stopped_) return;
    stop();
    if (ended_) ended_();
  });
}

}  // namespace tessellar::platform::http_server
