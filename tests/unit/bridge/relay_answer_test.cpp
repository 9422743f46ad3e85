// The relay hands a provider's answer on as the provider framed it when several of its pieces, its end or its cut come
// in one read: every piece reaches the caller, an answer's end keeps the caller's connection for its next call, and a
// cut ends the connection only after what came before it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/tool_bridge.hpp"
#include "loopback_sockets.hpp"
#include "pi/provider_relay.hpp"
#include "scoped_env.hpp"

namespace tessellar::bridge {
namespace {

namespace fs = std::filesystem;
using njson = nlohmann::json;

// A provider that answers each request on a connection with `answer`, written in one send; it closes the connection
// after the answer when `close_after`.
class OneWriteProvider {
 public:
  OneWriteProvider(std::string answer, bool close_after) : answer_(std::move(answer)), close_after_(close_after) {
    listener_ = testing::listen_on_loopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        serving_ = fd;
        serve(fd);
        serving_ = -1;
        ::close(fd);
      }
    });
  }
  ~OneWriteProvider() {
    // The relay keeps its connection: ended here, as the listener is.
    if (const int fd = serving_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // The last request as it came, head and body.
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void serve(int fd) {
    std::string in;
    char buffer[4096];
    for (;;) {
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto length_at = in.find("Content-Length: ");
        const std::size_t length = length_at < head_end ? std::stoul(in.substr(length_at + 16)) : 0;
        if (in.size() >= head_end + 4 + length) {
          {
            std::lock_guard lock(mutex_);
            last_ = in.substr(0, head_end + 4 + length);
          }
          in.erase(0, head_end + 4 + length);
          if (::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL) < 0 || close_after_) return;
          continue;
        }
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      in.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::string answer_;
  bool close_after_;
  int listener_ = -1;
  std::atomic<int> serving_ = -1;
  std::mutex mutex_;
  std::string last_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// What a caller reads off its connection until the answer's end, or until the connection ends.
struct Read {
  std::string bytes;
  bool ended = false;
};
Read read_answer(int fd) {
  Read read;
  char buffer[4096];
  while (!read.bytes.ends_with("\r\n0\r\n\r\n")) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      read.ended = true;
      break;
    }
    read.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return read;
}

// A bridge of this process, and a lane's key for a provider `fake` at a given port.
class RelayAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("tessellar-relay-answer-" + std::to_string(random()));
    fs::create_directories(managed());
    env_.set("TESSELLAR_STORAGE_ROOT", root_.string());
    std::ofstream(managed() / "auth.json") << "{}";
    auto bridge = start_tool_bridge();
    ASSERT_TRUE(bridge) << bridge.error().text;
    bridge_ = *bridge;
    port_ = static_cast<std::uint16_t>(std::stoi(bridge_->url().substr(bridge_->url().rfind(':') + 1)));
  }
  void TearDown() override {
    if (bridge_) bridge_->stop_server();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path managed() const { return root_ / "runtime/pi/agent"; }

  // The head of a chat request of the lane `name` to the provider at `provider_port`, its path and key the lane's;
  // `model` is the provider's model entry.
  std::string request_head(const std::string& name, std::uint16_t provider_port, const njson& model) {
    std::ofstream(managed() / "models.json")
        << njson{{"providers",
                  {{"fake",
                    {{"baseUrl", "http://127.0.0.1:" + std::to_string(provider_port) + "/v1"},
                     {"api", "openai-completions"},
                     {"apiKey", "real-key"},
                     {"models", njson::array({model})}}}}}};
    const fs::path agent = root_ / name;
    fs::create_directories(agent);
    std::map<std::string, std::string> lane_env;
    EXPECT_TRUE(pi::write_lane_credentials(managed(), agent, bridge_->url(), "relay-answer-session", "fake", lane_env));
    const njson lane = njson::parse(std::ifstream(agent / "models.json"));
    const std::string base = lane["providers"]["fake"]["baseUrl"];
    const std::string key = lane["providers"]["fake"]["apiKey"];
    return "POST " + base.substr(bridge_->url().size()) +
           "/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer " +
           key + "\r\nContent-Type: application/json\r\n";
  }

  testing::ScopedEnv env_;
  fs::path root_;
  std::shared_ptr<ToolBridgeConfig> bridge_;
  std::uint16_t port_ = 0;
};

const std::string chunked_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(RelayAnswerTest, PiecesAnEndOrACutInOneReadReachTheCallerAsTheyCame) {
  const std::string pieces = "5\r\nhello\r\n6\r\n world\r\n";
  struct Case {
    const char* what;
    std::string answer;
    bool close_after;
    const char* expected;  // the answer's body as the caller gets it
    bool kept;             // the caller's connection takes its next call
  };
  const Case cases[] = {
      {"pieces and the end in one write", chunked_head + pieces + "0\r\n\r\n", false,
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true},
      {"pieces, then a broken chunk line", chunked_head + pieces + "zz\r\n", true, "5\r\nhello\r\n6\r\n world\r\n",
       false},
      {"pieces, then the connection closed", chunked_head + pieces, true, "5\r\nhello\r\n6\r\n world\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OneWriteProvider provider(c.answer, c.close_after);
    const std::string body = R"({"model":"fake-1","messages":[]})";
    const std::string request = request_head(c.what, provider.port(), {{"id", "fake-1"}}) +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const int fd = testing::connect_to_loopback(port_, true);
    ASSERT_GE(fd, 0);
    for (int call = 0; call < (c.kept ? 2 : 1); ++call) {
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      const Read read = read_answer(fd);
      ASSERT_TRUE(read.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << read.bytes;
      const auto body_at = read.bytes.find("\r\n\r\n");
      ASSERT_NE(body_at, std::string::npos) << read.bytes;
      EXPECT_EQ(read.bytes.substr(body_at + 4), c.expected);
      EXPECT_EQ(read.ended, !c.kept);
    }
    ::close(fd);
  }
}

// A model with headers of its own has the relay read the body whole to find the model: a body of a declared length
// that is not a whole number of the relay's reads, and a chunked one, each reach the provider whole.
TEST_F(RelayAnswerTest, ABodyHeldWholeReachesTheProviderWhole) {
  OneWriteProvider provider(chunked_head + "2\r\nok\r\n0\r\n\r\n", false);
  std::string body = R"({"model":"fake-1","messages":[{"role":"user","content":")";
  body.append(200'001, 'x').append(R"("}]})");
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += 70'000) {
    const std::string piece = body.substr(at, 70'000);
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked.append(size).append(piece).append("\r\n");
  }
  chunked.append("0\r\n\r\n");
  const std::string head =
      request_head("whole", provider.port(), {{"id", "fake-1"}, {"headers", {{"X-Model", "one"}}}});
  const std::string requests[] = {head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                  head + "Transfer-Encoding: chunked\r\n\r\n" + chunked};
  const int fd = testing::connect_to_loopback(port_, true);
  ASSERT_GE(fd, 0);
  for (const auto& request : requests) {
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      sent += static_cast<std::size_t>(n);
    }
    const Read read = read_answer(fd);
    ASSERT_TRUE(read.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << read.bytes.substr(0, 300);
    const std::string got = provider.last_request();
    EXPECT_NE(got.find("X-Model: one\r\n"), std::string::npos) << got.substr(0, 600);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
        << got.substr(0, 600);
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + body));
  }
  ::close(fd);
}

}  // namespace
}  // namespace tessellar::bridge
