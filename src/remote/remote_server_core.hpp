#pragma once
// The state one running remote API server shares between its files: the lifecycle (remote_server.cpp), the HTTP
// connections (remote_connection.cpp) and the live channel with its broadcast pump (remote_socket.cpp).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server.hpp"
#include "remote/remote_api.hpp"

namespace tessellar::remote::serving {

namespace http_server = platform::http_server;
namespace asio = http_server::asio;
namespace beast = http_server::beast;
namespace http = http_server::http;
using tcp = http_server::tcp;

class WsSession;

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(const core::AppHandle& app_handle, unsigned threads)
      : app(app_handle), context(app_handle), io(static_cast<int>(threads)), thread_count(threads) {}

  const core::AppHandle& app;
  RemoteApiContext context;
  asio::io_context io;
  unsigned thread_count;
  http_server::Limits limits;
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<http_server::Listener> listener;
  std::string index_page;
  std::vector<std::thread> threads;
  std::thread pump;
  std::atomic<bool> stopping{false};
  std::once_flag stopped;

  std::mutex sockets_mutex;
  std::vector<std::weak_ptr<WsSession>> sockets;
  // Devices revoked since this server started: their sockets end and never come back.
  std::mutex revoked_mutex;
  std::set<std::string, std::less<>> revoked;

  bool device_revoked(std::string_view device_id) {
    std::lock_guard lock(revoked_mutex);
    return revoked.contains(device_id);
  }

  void add_socket(const std::shared_ptr<WsSession>& socket) {
    std::lock_guard lock(sockets_mutex);
    std::erase_if(sockets, [](const std::weak_ptr<WsSession>& s) { return s.expired(); });
    sockets.push_back(socket);
  }
  std::vector<std::shared_ptr<WsSession>> open_sockets() {
    std::lock_guard lock(sockets_mutex);
    std::vector<std::shared_ptr<WsSession>> out;
    for (auto& weak : sockets)
      if (auto socket = weak.lock()) out.push_back(std::move(socket));
    return out;
  }

  void run_pump();
  void stop();
};

// HTTP on an accepted connection until it closes or turns into the live channel.
void serve_connection(ServerCore& server, tcp::socket socket, http_server::ConnectionSlot slot);

// The live channel on an upgraded connection, for the device its upgrade was admitted as.
void open_socket(ServerCore& server, tcp::socket socket, http_server::ConnectionSlot slot, ResolvedRemoteAuth auth,
                 http::request<http::string_body> request);
// Any thread.
void end_socket(WsSession& socket);

}  // namespace tessellar::remote::serving
