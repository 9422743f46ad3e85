// The model relay of the tool bridge against the same request sent straight to the same model server (the tests'
// scripted model), taking turns in one run: a small request (about 1.9 KB) and a 1 MB one (a long conversation), from
// 1 lane and from 8 at once, each lane on a keep-alive connection of its own and with its own session's key, as a
// lane's Pi sends them. Figures: the answer's first byte and its whole stream, each the median of the relayed calls
// over the median of the direct ones, and the relay's own CPU a call: the process's CPU over blocks of relayed calls
// less that over as many direct ones (the client and the model server do the same work in both).
//
//   bench_model_relay [--quick] [calls]     default: 300 small calls and 60 of 1 MB per lane count and road
// Goals: the relay's own CPU under 0.3 ms a small call and under 1 ms a 1 MB call; its first byte within 1.5x and its
// whole stream within 1.05x of the direct call, both sizes, 1 and 8 lanes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "bridge/tool_bridge.hpp"
#include "fake_model_server.hpp"
#include "loopback_sockets.hpp"
#include "measure.hpp"
#include "pi/provider_relay.hpp"

namespace bench_model_relay {

namespace fs = std::filesystem;
using namespace tessellar;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using bench::fail;

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Where a lane's calls go, and the request line's path prefix there.
struct Road {
  std::uint16_t port;
  std::string prefix;
  std::string key;
};

struct Timing {
  double first_byte = 0, whole = 0;
};

// One kept-alive connection that sends model requests and reads their streamed answers (chunked, as both the model
// server and the relay frame them), opened again when the server ended it.
class Lane {
 public:
  explicit Lane(Road road) : road_(std::move(road)) {}
  ~Lane() { drop(); }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  Timing call(const std::string& body) {
    const std::string request =
        "POST " + road_.prefix + "/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(road_.port) +
        "\r\nAuthorization: Bearer " + road_.key +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int attempt = 0;; ++attempt) {
      if (fd_ < 0) connect_now();
      const auto started = Clock::now();
      if (!send_all(request)) {
        if (attempt > 0) fail("the server took no request");
        drop();
        continue;
      }
      Timing timing;
      std::string answer;
      bool first = true;
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (first) timing.first_byte = bench::millis(Clock::now() - started);
        first = false;
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.ends_with("\r\n0\r\n\r\n")) break;
      }
      if (!answer.ends_with("\r\n0\r\n\r\n")) {
        // A kept-alive connection the server had closed meanwhile: once more on a new one.
        drop();
        if (attempt > 0 || !answer.empty()) fail("an answer ended early: " + answer.substr(0, 300));
        continue;
      }
      timing.whole = bench::millis(Clock::now() - started);
      if (!answer.starts_with("HTTP/1.1 200") || answer.find("[DONE]") == std::string::npos)
        fail("an unexpected answer: " + answer.substr(0, 300));
      return timing;
    }
  }

 private:
  void connect_now() {
    fd_ = testing::connect_to_loopback(road_.port, true);
    if (fd_ < 0) fail("connect failed");
  }
  bool send_all(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  Road road_;
  int fd_ = -1;
};

// The floor of the hop itself: a bare pass-through proxy in front of the model server, two threads a connection
// copying each way as it comes (recv and send of 256 KB at most), nothing parsed.
class PassThrough {
 public:
  explicit PassThrough(std::uint16_t upstream) : upstream_(upstream) {
    listener_ = testing::listen_on_loopback(port_);
    if (listener_ < 0) fail("the pass-through proxy did not start");
    std::thread([this] {
      for (;;) {
        const int caller = ::accept(listener_, nullptr, nullptr);
        if (caller < 0) return;
        const int model = testing::connect_to_loopback(upstream_, true);
        if (model < 0) fail("the proxy could not connect");
        int one = 1;
        ::setsockopt(caller, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(copy, caller, model).detach();
        std::thread(copy, model, caller).detach();
      }
    }).detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  static void copy(int from, int to) {
    std::vector<char> buffer(256 << 10);
    for (;;) {
      const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t m = ::send(to, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) return;
        sent += m;
      }
    }
    ::shutdown(to, SHUT_WR);
  }
  std::uint16_t upstream_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

// The floor of a hop on event loops, as the bridge's relay runs: the same pass-through on as many single-threaded
// asio loops as the bridge has, a connection on the next loop in turn, each way read and written as it comes
// (256 KB at most), nothing parsed.
class LoopPassThrough {
 public:
  explicit LoopPassThrough(std::uint16_t upstream) : upstream_(upstream) {
    const unsigned total = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
    for (unsigned i = 0; i < total; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      kept_.push_back(asio::make_work_guard(*loops_.back()));
    }
    acceptor_.emplace(*loops_[0], tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor_->local_endpoint().port();
    accept();
    for (auto& loop : loops_) threads_.emplace_back([&loop] { loop->run(); });
  }
  ~LoopPassThrough() {
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) thread.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  struct Pair : std::enable_shared_from_this<Pair> {
    explicit Pair(asio::io_context& loop) : caller(loop), model(loop) {}
    tcp::socket caller, model;
    std::vector<char> up = std::vector<char>(256 << 10), down = std::vector<char>(256 << 10);
  };
  static void pump(const std::shared_ptr<Pair>& pair, tcp::socket& from, tcp::socket& to, std::vector<char>& buffer) {
    from.async_read_some(
        asio::buffer(buffer), [pair, &from, &to, &buffer](const boost::system::error_code& ec, std::size_t n) {
          if (ec) {
            boost::system::error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            return;
          }
          asio::async_write(to, asio::buffer(buffer.data(), n),
                            [pair, &from, &to, &buffer](const boost::system::error_code& failed, std::size_t) {
                              if (!failed) pump(pair, from, to, buffer);
                            });
        });
  }
  void accept() {
    auto& loop = *loops_[next_++ % loops_.size()];
    acceptor_->async_accept(loop, [this, &loop](const boost::system::error_code& ec, tcp::socket caller) {
      if (ec) return;
      auto pair = std::make_shared<Pair>(loop);
      pair->caller = std::move(caller);
      boost::system::error_code failed;
      pair->model.connect(tcp::endpoint(asio::ip::address_v4::loopback(), upstream_), failed);
      if (failed) fail("the loop proxy could not connect");
      pair->caller.set_option(tcp::no_delay(true), failed);
      pair->model.set_option(tcp::no_delay(true), failed);
      pump(pair, pair->caller, pair->model, pair->up);
      pump(pair, pair->model, pair->caller, pair->down);
      accept();
    });
  }
  std::uint16_t upstream_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> kept_;
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
  std::uint16_t port_ = 0;
};

// A model request of about `bytes`: the conversation's bulk in its system message, a short last turn (the answer
// stays small).
std::string request_of(std::size_t bytes) {
  std::string padding;
  for (std::size_t i = 0; padding.size() < bytes; ++i) padding += "line " + std::to_string(i) + " of the context. ";
  padding.resize(bytes > 120 ? bytes - 120 : bytes);
  return json{
      {"model", "fake-1"},
      {"stream", true},
      {"messages", json::array({{{"role", "system"}, {"content", padding}}, {{"role", "user"}, {"content", "hi"}}})}}
      .dump();
}

struct Figures {
  double first_byte = 0, whole = 0, cpu_ms = 0;
  // The direct call's medians and CPU a call, for the record.
  double direct_first_byte = 0, direct_whole = 0, direct_cpu_ms = 0;
};

// `calls` calls a lane on each road (the direct one first), in blocks that take turns; the lanes run at once. Each
// other road's figures against the direct one.
std::vector<Figures> compare(const std::vector<std::vector<Road>>& roads, const std::string& body, int calls) {
  const std::size_t lanes = roads[0].size();
  constexpr int block = 10;
  const std::size_t count = roads.size();
  std::vector<std::vector<double>> first(count), whole(count);
  std::vector<double> cpu(count, 0);
  std::vector<std::vector<std::unique_ptr<Lane>>> on(count);
  for (std::size_t road = 0; road < count; ++road)
    for (std::size_t i = 0; i < lanes; ++i) on[road].push_back(std::make_unique<Lane>(roads[road][i]));
  // Warm: connections made, pages touched, caches filled.
  for (auto& road : on)
    for (auto& lane : road) (void)lane->call(body);
  for (int done = 0; done < calls; done += block) {
    for (std::size_t road = 0; road < count; ++road) {
      std::vector<std::vector<Timing>> taken(lanes);
      const double before = cpu_ms();
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < lanes; ++i)
        threads.emplace_back([&, i] {
          for (int k = 0; k < block; ++k) taken[i].push_back(on[road][i]->call(body));
        });
      for (auto& thread : threads) thread.join();
      cpu[road] += cpu_ms() - before;
      for (const auto& lane : taken)
        for (const auto& timing : lane) {
          first[road].push_back(timing.first_byte);
          whole[road].push_back(timing.whole);
        }
    }
  }
  const double made = static_cast<double>(first[0].size());
  std::vector<Figures> figures;
  for (std::size_t road = 1; road < count; ++road)
    figures.push_back({bench::median(first[road]) / bench::median(first[0]),
                       bench::median(whole[road]) / bench::median(whole[0]), (cpu[road] - cpu[0]) / made,
                       bench::median(first[0]), bench::median(whole[0]), cpu[0] / made});
  return figures;
}

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  int small_calls = quick ? 20 : 300;
  if (argc > 1) small_calls = std::max(10, std::atoi(argv[1]));
  const int large_calls = quick ? 10 : std::max(10, small_calls / 5);
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("tessellar-bench-relay-" + std::to_string(random()));
  const fs::path managed = root / "runtime/pi/agent";
  fs::create_directories(managed);
  ::setenv("TESSELLAR_STORAGE_ROOT", root.c_str(), 1);
  // Connections kept as a provider keeps them, for the direct calls and the relay's alike.
  testing::FakeModelServer model(100000);
  std::ofstream(managed / "models.json") << model.models_json();
  std::ofstream(managed / "auth.json") << "{}";

  auto bridge = bridge::start_tool_bridge();
  if (!bridge) fail("the bridge did not start: " + bridge.error().text);
  const std::string url = (*bridge)->url();
  const auto bridge_port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  const PassThrough floor(model.port());
  const LoopPassThrough loop_floor(model.port());
  std::vector<Road> direct, relayed, floored, loop_floored;
  for (int lane = 0; lane < 8; ++lane) {
    const fs::path agent = root / ("lane-" + std::to_string(lane));
    fs::create_directories(agent);
    std::map<std::string, std::string> env;
    if (auto written =
            pi::write_lane_credentials(managed, agent, url, "bench-session-" + std::to_string(lane), "fake", env);
        !written)
      fail("lane credentials: " + written.error().text);
    std::ifstream in(agent / "models.json");
    const json models = json::parse(in);
    const std::string base = models["providers"]["fake"]["baseUrl"];
    relayed.push_back({bridge_port, base.substr(url.size()), models["providers"]["fake"]["apiKey"]});
    direct.push_back({model.port(), "/v1", "fake-key"});
    floored.push_back({floor.port(), "/v1", "fake-key"});
    loop_floored.push_back({loop_floor.port(), "/v1", "fake-key"});
  }
  // The managed files as they stand between sign-ins: older than a second, which the relay keeps once read.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  const std::string small = request_of(1923), large = request_of(1 << 20);
  Figures worst_small, worst_large;
  for (const std::size_t lanes : {std::size_t{1}, std::size_t{8}}) {
    const auto first = [lanes](const std::vector<Road>& all) {
      return std::vector<Road>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(lanes));
    };
    const std::vector<std::vector<Road>> roads = {first(direct), first(relayed), first(floored), first(loop_floored)};
    const auto small_figures = compare(roads, small, small_calls);
    const auto large_figures = compare(roads, large, large_calls);
    const Figures s = small_figures[0], l = large_figures[0];
    for (const auto& [size, f, bare, looped] : {std::tuple{"small", s, small_figures[1], small_figures[2]},
                                                std::tuple{"1 MB", l, large_figures[1], large_figures[2]}})
      std::printf(
          "%zu lane%s, %s: first byte %.2fx of %.3f ms, whole stream %.2fx of %.3f ms, own CPU %.3f ms (the "
          "direct call's client and server %.3f ms); a bare pass-through proxy %.2fx, %.2fx, %.3f ms; the same on "
          "asio loops %.2fx, %.2fx, %.3f ms\n",
          lanes, lanes == 1 ? "" : "s", size, f.first_byte, f.direct_first_byte, f.whole, f.direct_whole, f.cpu_ms,
          f.direct_cpu_ms, bare.first_byte, bare.whole, bare.cpu_ms, looped.first_byte, looped.whole, looped.cpu_ms);
    worst_small = {std::max(worst_small.first_byte, s.first_byte), std::max(worst_small.whole, s.whole),
                   std::max(worst_small.cpu_ms, s.cpu_ms)};
    worst_large = {std::max(worst_large.first_byte, l.first_byte), std::max(worst_large.whole, l.whole),
                   std::max(worst_large.cpu_ms, l.cpu_ms)};
  }
  // The worse of 1 and 8 lanes.
  std::printf("relay first byte, small: %.2fx\n", worst_small.first_byte);
  std::printf("relay first byte, 1 MB: %.2fx\n", worst_large.first_byte);
  std::printf("relay whole stream, 1 MB: %.2fx\n", worst_large.whole);
  std::printf("relay own CPU, small: %.2f ms\n", worst_small.cpu_ms);
  std::printf("relay own CPU, 1 MB: %.2f ms\n", worst_large.cpu_ms);
  bridge::stop_tool_bridge(**bridge);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace bench_model_relay
