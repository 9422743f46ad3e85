/*
 * Holds one blocking TCP socket from constructor to destructor, so exchanges on an object share a
 * descriptor and must run one at a time. Bytes received are not carried over between calls, so
 * each request must get its whole answer before the next is sent.
 */
#pragma once
// One keep-alive loopback HTTP connection for the benchmarks that time a server's round trips: each exchange writes a
// request and reads one answer by its Content-Length. Any failure ends the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

class LoopbackConnection {
 public:
  explicit LoopbackConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) stop("connect failed");
    // Without this, Nagle's algorithm could hold back a small segment while earlier data is
    // unacknowledged, adding delay to the timed trip.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~LoopbackConnection() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  // The answer's body.
  std::string exchange(const std::string& request) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a fatal SIGPIPE; a partial
    // send also ends the run.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      stop("send failed");
    }
    std::string answer;
    char buffer[16384];
    std::size_t body_at = std::string::npos, length = 0;
    // With the header end at 34 and a length of 5, body_at is 38 and reading stops at 43 bytes.
    while (body_at == std::string::npos || answer.size() < body_at + length) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) stop("connection closed");
      answer.append(buffer, static_cast<std::size_t>(n));
      if (body_at == std::string::npos) {
        const auto end = answer.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        body_at = end + 4;
        auto field = answer.find("Content-Length: ");
        // A match past the header end lies in the body and does not count.
        if (field == std::string::npos || field > end) field = answer.find("content-length: ");
        if (field == std::string::npos || field > end) stop("no Content-Length");
        length = std::stoul(answer.substr(field + 16));
      }
    }
    return answer.substr(body_at);
  }

 private:
  [[noreturn]] static void stop(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
  }
  int fd_ = -1;
};

}  // namespace bench
