/*
 * Binds a loopback port, accepts on one thread and serves each connection on a thread of its own
 * with plain blocking socket calls. The constructor returns once the socket is listening, so the
 * port can be read and connected to at once. Accepting, serving and teardown share the list of
 * open descriptors and the thread handles under one mutex. Destruction shuts the sockets down to
 * wake the blocked threads, then joins them.
 */
#pragma once
// A bare HTTP/1.1 server on 127.0.0.1, the peer the benchmarks hold the application's own servers to: one thread per
// connection, keep-alive, every request's body handed to that connection's handler and its result sent back as the
// body (200, JSON). Nothing else: no routes, limits or logs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

class BareServer {
 public:
  using Handler = std::function<std::string(std::string_view body)>;
  // `make_handler` runs on each connection's thread as it starts: a handler may keep what is its own (a database
  // connection).
  explicit BareServer(std::function<Handler()> make_handler) : make_handler_(std::move(make_handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 from the zeroed address lets the kernel pick a free one; getsockname reads back
    // which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 128) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      stop("bare server: unable to listen");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~BareServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Joined before the lists are read, so no connection can be added behind the teardown.
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
      // Swapped out and joined after the lock is released: each serving thread takes the same
      // mutex in finish(), so joining under it would deadlock.
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  [[noreturn]] static void stop(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
  }

  void accept_loop() {
    while (true) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown makes accept4 fail, which ends the loop.
      if (fd < 0) return;
      // Sends small answers at once instead of holding them back to merge with later data.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // The requests of one connection, in turn, until the client closes it or asks to.
  void serve(int fd) {
    const Handler handler = make_handler_();
    // Bytes received but not yet consumed; it outlives one request because a recv may also bring
    // the start of the next.
    std::string in;
    char buffer[16384];
    bool open = true;
    while (open) {
      std::size_t end = std::string::npos;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return finish(fd);
        in.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string_view head(in.data(), end);
      // An absent field gives an empty string, which strtoul reads as 0: no body. Both fields are
      // read before the loop below, whose appends may reallocate `in` and leave `head` dangling.
      const std::size_t length = std::strtoul(field(head, "content-length").c_str(), nullptr, 10);
      open = field(head, "connection") != "close";
      // With the head ending at 60 and a length of 20, the body starts at 64 and 84 bytes are
      // needed; if 100 have arrived, 16 stay for the next request.
      const std::size_t body_at = end + 4;
      while (in.size() < body_at + length) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return finish(fd);
        in.append(buffer, static_cast<std::size_t>(n));
      }
      // The handler's view points into `in`, so the bytes are erased only after it returns.
      const std::string body = handler(std::string_view(in).substr(body_at, length));
      in.erase(0, body_at + length);
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n";
      answer += body;
      // MSG_NOSIGNAL turns a client that has gone into an error here rather than a SIGPIPE that
      // would end the process.
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) break;
    }
    finish(fd);
  }

  void finish(int fd) {
    std::lock_guard lock(mutex_);
    // Forgotten and closed under one lock, so the destructor can't shut down a descriptor number
    // the system has since reused.
    std::erase(open_, fd);
    ::close(fd);
  }

  // A header field's value by its lower-case name; empty when absent.
  static std::string field(std::string_view head, std::string_view name) {
    // Starting at the first line break skips the request line.
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos) {
      const std::size_t start = at + 2;
      const std::size_t next = head.find("\r\n", start);
      // The last field has no line break after it, so its line runs to the end of the head.
      const std::string_view line = head.substr(start, next == std::string_view::npos ? next : next - start);
      if (line.size() > name.size() && line[name.size()] == ':') {
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
          same = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == name[i];
        if (same) {
          std::string_view value = line.substr(name.size() + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          // The value is lowered too, so `Close` matches `close`.
          std::string lowered(value);
          for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          return lowered;
        }
      }
      at = next;
    }
    return {};
  }

  std::function<Handler()> make_handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
};

}  // namespace bench
