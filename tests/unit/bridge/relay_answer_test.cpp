// The relay hands a provider's answer on as the provider framed it when several of its pieces, its end or its cut come
// in one read: every piece reaches the caller, an answer's end keeps the caller's connection for its next call, and a
// cut ends the connection only after what came before it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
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

TEST(RelayAnswerTest, PiecesAnEndOrACutInOneReadReachTheCallerAsTheyCame) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string pieces = "5\r\nhello\r\n6\r\n world\r\n";
  struct Case {
    const char* what;
    std::string answer;
    bool close_after;
    const char* expected;  // the answer's body as the caller gets it
    bool kept;             // the caller's connection takes its next call
  };
  const Case cases[] = {
      {"pieces and the end in one write", head + pieces + "0\r\n\r\n", false, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       true},
      {"pieces, then a broken chunk line", head + pieces + "zz\r\n", true, "5\r\nhello\r\n6\r\n world\r\n", false},
      {"pieces, then the connection closed", head + pieces, true, "5\r\nhello\r\n6\r\n world\r\n", false},
  };
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("tessellar-relay-answer-" + std::to_string(random()));
  const fs::path managed = root / "runtime/pi/agent";
  fs::create_directories(managed);
  testing::ScopedEnv env;
  env.set("TESSELLAR_STORAGE_ROOT", root.string());
  std::ofstream(managed / "auth.json") << "{}";
  auto bridge = start_tool_bridge();
  ASSERT_TRUE(bridge) << bridge.error().text;
  const std::string url = (*bridge)->url();
  const auto bridge_port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OneWriteProvider provider(c.answer, c.close_after);
    std::ofstream(managed / "models.json")
        << njson{{"providers",
                  {{"fake",
                    {{"baseUrl", "http://127.0.0.1:" + std::to_string(provider.port()) + "/v1"},
                     {"api", "openai-completions"},
                     {"apiKey", "real-key"},
                     {"models", njson::array({{{"id", "fake-1"}}})}}}}}};
    const fs::path agent = root / c.what;
    fs::create_directories(agent);
    std::map<std::string, std::string> lane_env;
    ASSERT_TRUE(pi::write_lane_credentials(managed, agent, url, "relay-answer-session", "fake", lane_env));
    const njson lane = njson::parse(std::ifstream(agent / "models.json"));
    const std::string base = lane["providers"]["fake"]["baseUrl"];
    const std::string key = lane["providers"]["fake"]["apiKey"];
    const std::string body = R"({"model":"fake-1","messages":[]})";
    const std::string request = "POST " + base.substr(url.size()) +
                                "/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_port) +
                                "\r\n" + "Authorization: Bearer " + key + "\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

    const int fd = testing::connect_to_loopback(bridge_port, true);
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
  (*bridge)->stop_server();
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace tessellar::bridge
