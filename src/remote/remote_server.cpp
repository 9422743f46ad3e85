// The remote API server's lifecycle on Beast: one io_context run by a thread per core for the connections' reads and
// writes, a strand per connection whose routes run on the doors' executor (remote_connection.cpp), the live channel's
// pump thread (remote_socket.cpp), and the hosted interface from the embedded web build (remote_hosted.cpp); started,
// kept and stopped in step with the stored settings.
#include "remote/remote_server.hpp"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/remote_state.hpp"
#include "platform/scheduler.hpp"
#include "remote/remote_access.hpp"
#include "remote/remote_hosted.hpp"
#include "remote/remote_server_core.hpp"
#include "remote/tailscale.hpp"

namespace tessellar::remote {

namespace serving {

bool on_thread_of(const std::vector<std::thread>& threads) {
  return std::any_of(threads.begin(), threads.end(),
                     [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
}

void ServerCore::stop() {
  // A thread of the server cannot join itself: the scheduler finishes the stop.
  if (on_thread_of(threads) || std::this_thread::get_id() == pump.get_id()) {
    app.state().scheduler().post([self = shared_from_this()] { self->stop(); });
    return;
  }
  std::call_once(stopped, [this] {
    stopping = true;
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(acceptor->get_executor(), [this, closed] {
      if (listener) listener->stop();
      beast::error_code ignored;
      acceptor->close(ignored);
      closed->set_value();
    });
    done.wait_for(std::chrono::seconds(2));
    for (auto& socket : open_sockets()) end_socket(*socket);
    if (pump.joinable()) pump.join();
    io.stop();
    for (auto& thread : threads)
      if (thread.joinable()) thread.join();
  });
}

}  // namespace serving

namespace {

using namespace serving;

// Owned by the recorded handle: dropping the last copy of the handle stops the server and joins its threads.
struct RunningServer {
  RunningServer() = default;
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  std::shared_ptr<ServerCore> server;
  ~RunningServer() {
    if (server) server->stop();
  }
};

std::string effective_bind_host(const records::RemoteAccessSettings& settings) {
  return settings.use_tailscale ? std::string("127.0.0.1") : settings.bind_host;
}

std::optional<std::string> local_network_address() {
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  beast::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  // Connecting a datagram socket sends nothing: it only makes the system pick the outgoing interface.
  socket.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("1.1.1.1"), 80), ec);
  if (ec) return std::nullopt;
  const auto local = socket.local_endpoint(ec);
  if (ec || local.address().is_unspecified() || local.address().is_loopback()) return std::nullopt;
  return local.address().to_string();
}

core::Outcome<void> start_remote_api_server(const core::AppHandle& app, const records::RemoteAccessSettings& settings) {
  auto& state = app.state();
  const std::string host = effective_bind_host(settings);
  const std::string bind_address = fmt::format("{}:{}", host, settings.port);
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  auto server = std::make_shared<ServerCore>(app, threads);
  // The largest body any route takes; each request is held to its own route's limit once its header is in.
  server->limits.body_bytes = upload_body_limit;
  server->limits.max_connections = 1024;
  server->limits.read_timeout = std::chrono::seconds(30);
  server->limits.idle_timeout = std::chrono::seconds(30);

  beast::error_code ec;
  tcp::resolver resolver(server->io);
  const auto endpoints = resolver.resolve(host, std::to_string(settings.port), tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty())
    return core::failure(fmt::format("Unable to bind remote API server on {}: {}", bind_address,
                                     ec ? ec.message() : std::string("no address found")));
  const tcp::endpoint endpoint = *endpoints.begin();
  server->acceptor.emplace(asio::make_strand(server->io));
  server->acceptor->open(endpoint.protocol(), ec);
  if (!ec) server->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) server->acceptor->bind(endpoint, ec);
  if (!ec) server->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::failure(fmt::format("Unable to bind remote API server on {}: {}", bind_address, ec.message()));
  const auto local = server->acceptor->local_endpoint(ec);
  if (ec) return core::failure(fmt::format("Unable to read remote API listener address: {}", ec.message()));
  const std::uint16_t port = local.port();

  server->index_page = load_index_page();
  if (server->index_page.empty())
    return core::failure("Unable to read hosted-web frontend /index.html: the embedded web build holds no entry page");

  const std::string shown = host == "0.0.0.0" ? std::string("127.0.0.1") : host;
  core::RemoteApiServerHandle handle;
  handle.bind_host = host;
  handle.port = port;
  handle.base_url = fmt::format("http://{}:{}", shown, port);
  handle.websocket_url = fmt::format("ws://{}:{}/api/v1/ws", shown, port);
  // Only a server on every interface can be reached at the local network address.
  if (host == "0.0.0.0") {
    if (auto lan = local_network_address()) handle.lan_url = fmt::format("http://{}:{}", *lan, port);
  }
  handle.started_at = core::now_iso();

  ServerCore* raw = server.get();
  // Each connection gets a strand of its own, so connections are served side by side.
  server->listener = std::make_shared<http_server::Listener>(
      *server->acceptor, server->limits,
      [raw](tcp::socket socket, http_server::ConnectionSlot slot) {
        serve_connection(*raw, std::move(socket), std::move(slot));
      },
      [raw] { return asio::any_io_executor(asio::make_strand(raw->io)); });
  asio::post(server->acceptor->get_executor(), [raw] { raw->listener->start(); });
  for (unsigned i = 0; i < threads; ++i) server->threads.emplace_back([raw] { raw->io.run(); });
  server->pump = std::thread([raw] { raw->run_pump(); });

  auto running = std::make_shared<RunningServer>();
  running->server = server;
  handle.shutdown = [running] { running->server->stop(); };
  TESSELLAR_TRY(state.remote().set_remote_server(std::move(handle)));
  state.log("info", "remote.api.server",
            fmt::format("Remote API server listening on {} with hosted-web assets from the embedded web build",
                        fmt::format("{}:{}", host, port)));
  return {};
}

}  // namespace

core::Outcome<void> stop_remote_api_server(core::AppState& state) {
  auto taken = TESSELLAR_TRY(state.remote().take_remote_server());
  if (taken && taken->shutdown) taken->shutdown();
  taken.reset();
  return state.remote().clear_remote_server();
}

core::Outcome<void> ensure_remote_api_server(const core::AppHandle& app) {
  auto& state = app.state();
  auto db = TESSELLAR_TRY(core::open_connection());
  const auto settings = TESSELLAR_TRY(load_settings(db));
  db.close();
  if (!settings.enabled) {
    TESSELLAR_TRY(stop_remote_api_server(state));
    return state.remote().clear_remote_server_error();
  }
  records::RemoteAccessSettings effective = settings;
  effective.bind_host = effective_bind_host(settings);
  auto snapshot = TESSELLAR_TRY(state.remote().remote_server_snapshot());
  // A stored port of 0 means any port: the running server's is as good as a new one.
  const bool keep =
      snapshot && snapshot->bind_host == effective.bind_host && (settings.port == 0 || snapshot->port == settings.port);
  if (!keep) {
    TESSELLAR_TRY(stop_remote_api_server(state));
    TESSELLAR_TRY(start_remote_api_server(app, settings));
  }
  if (effective.use_tailscale) {
    // Tailscale forwards to the port the server really holds.
    if (auto now = state.remote().remote_server_snapshot(); now && *now) effective.port = (*now)->port;
    TESSELLAR_TRY(sync_tailscale_routes(effective));
  }
  return state.remote().clear_remote_server_error();
}

}  // namespace tessellar::remote
