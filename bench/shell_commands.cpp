// Commands through the real shell of the headless binary: `list_projects` and `list_workflows` (a pooled database
// read each) against `get_logs` (no database) in the same run, from 1 and from 16 concurrent clients, each on one
// kept-alive connection. Prints requests per second, each read's cost against get_logs (goal: within 2x), and the
// gain of 16 clients over one (goal: at least 4x).
//
//   bench_shell_commands [--quick] [--seconds S]
//
// Exit status is 0 whatever the figures are; 1 when the binary does not start or a request fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "spawn.hpp"

namespace bench_shell_commands {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Shell {
  bench::Child child;
  std::uint16_t port = 0;
  std::string secret;
};

Shell start(const fs::path& root) {
  const bench::Child child = bench::spawn({TESSELLAR_BINARY, "--tessellar-home", root.string(), "--headless"});
  Shell shell;
  shell.child = child;
  const int out[1] = {child.out};
  const std::string_view marker = "Tessellar listening at http://127.0.0.1:";
  std::string seen;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    const auto at = seen.find(marker);
    if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
      const std::string line = seen.substr(at + marker.size(), seen.find('\n', at) - at - marker.size());
      shell.port = static_cast<std::uint16_t>(std::stoi(line));
      shell.secret = line.substr(line.find("#secret=") + 8);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buffer[4096];
    const auto n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  // Its later output is not read: closed, it cannot fill the pipe and hold the binary up.
  ::close(out[0]);
  shell.child.out = -1;
  return shell;
}

// One kept-alive connection that sends invokes and reads their answers.
class Client {
 public:
  Client(std::uint16_t port, const std::string& secret) : host_("127.0.0.1:" + std::to_string(port)), secret_(secret) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd_ = -1;
    const int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Whether an answer with "ok":true came back.
  bool invoke(const std::string& command) {
    const std::string body = "{\"command\":\"" + command + "\"}";
    const std::string request = "POST /invoke HTTP/1.1\r\nHost: " + host_ + "\r\nX-Tessellar-Secret: " + secret_ +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return false;
    std::size_t header_end;
    while ((header_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    const auto length_at = pending_.find("Content-Length: ");
    if (length_at == std::string::npos || length_at > header_end) return false;
    const std::size_t length = std::stoul(pending_.substr(length_at + 16));
    while (pending_.size() < header_end + 4 + length) {
      if (!fill()) return false;
    }
    const bool ok = pending_.compare(header_end + 4, 10, "{\"ok\":true") == 0;
    pending_.erase(0, header_end + 4 + length);
    return ok;
  }

 private:
  bool fill() {
    char buffer[65536];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  std::string host_;
  std::string secret_;
  int fd_ = -1;
  std::string pending_;
};

// Requests per second of `clients` clients each calling the command for the given time.
double rate(const Shell& shell, const std::string& command, int clients, std::chrono::milliseconds span, bool& failed) {
  std::atomic<long> done{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  const auto until = Clock::now() + span;
  const auto begun = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      Client client(shell.port, shell.secret);
      while (Clock::now() < until) {
        if (!client.invoke(command)) {
          bad = true;
          return;
        }
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  if (bad) failed = true;
  return static_cast<double>(done) / seconds;
}

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  double seconds = quick ? 0.2 : 2;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("tessellar-bench-shell-" + std::to_string(random()));
  Shell shell = start(root);
  if (shell.port == 0) {
    std::fprintf(stderr, "the binary did not start\n");
    bench::stop(shell.child);
    return 1;
  }
  const auto span = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  bool failed = false;
  // Warm up every path once before measuring.
  for (const char* command : {"get_logs", "list_projects", "list_workflows"}) rate(shell, command, 1, span / 4, failed);

  std::printf("%-16s %12s %12s %10s %12s\n", "command", "1 client/s", "16 clients/s", "16 vs 1", "cost vs logs");
  std::printf("%-16s %12s %12s %10s %12s\n", "(goal)", "", "", ">= 4x", "<= 2x");
  double logs_one = 0;
  for (const char* command : {"get_logs", "list_projects", "list_workflows"}) {
    const double one = rate(shell, command, 1, span, failed);
    const double sixteen = rate(shell, command, 16, span, failed);
    if (logs_one == 0) logs_one = one;
    std::printf("%-16s %12.0f %12.0f %9.2fx %11.2fx\n", command, one, sixteen, sixteen / one, logs_one / one);
  }
  bench::stop(shell.child);
  std::error_code ec;
  fs::remove_all(root, ec);
  if (failed) {
    std::fprintf(stderr, "a request failed\n");
    return 1;
  }
  return 0;
}

}  // namespace bench_shell_commands
