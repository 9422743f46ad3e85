// The desktop's remote access commands: the status the window shows, the settings, pairing codes and revocation.
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/remote_access.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/remote_state.hpp"
#include "json/value.hpp"
#include "remote/remote_access.hpp"
#include "remote/remote_commands.hpp"
#include "remote/remote_server.hpp"
#include "remote/tailscale.hpp"

namespace tessellar::remote {

namespace {

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host.starts_with("127.");
}

void record_start_failure(core::AppState& state, const std::string& error) {
  (void)state.remote().set_remote_server_error(error);
  state.log("error", "remote.api.server", error);
}

class RemoteAccessBodies : public commands::RemoteAccess {
 public:
  std::expected<records::RemoteAccessStatus, std::string> get_status(const core::AppHandle& app) override {
    {
      auto db = core::open_connection();
      if (!db) return std::unexpected(db.error());
      if (auto settings = load_settings(*db); !settings) return std::unexpected(settings.error());
    }
    if (auto ensured = ensure_remote_api_server(app); !ensured) record_start_failure(app.state(), ensured.error());
    return build_remote_access_status(app.state());
  }

  std::expected<records::RemoteAccessStatus, std::string> update_settings(
      const core::AppHandle& app, const records::RemoteAccessSettingsInput& input) override {
    records::RemoteAccessSettings previous, next;
    {
      auto db = core::open_connection();
      if (!db) return std::unexpected(db.error());
      auto loaded = load_settings(*db);
      if (!loaded) return std::unexpected(loaded.error());
      auto updated = remote::update_settings(*db, input);
      if (!updated) return std::unexpected(updated.error());
      previous = std::move(*loaded);
      next = std::move(*updated);
    }
    const bool was_published = previous.enabled && previous.use_tailscale;
    if (was_published && !(next.enabled && next.use_tailscale && next.port == previous.port)) {
      // The port the old route forwarded to is the one the server held.
      std::uint16_t port = previous.port;
      if (auto snapshot = app.state().remote().remote_server_snapshot(); snapshot && *snapshot) port = (*snapshot)->port;
      (void)disable_remote_tailscale_api_route(port);
    }
    if (next.enabled) {
      if (auto ensured = ensure_remote_api_server(app); !ensured) record_start_failure(app.state(), ensured.error());
    } else if (auto stopped = stop_remote_api_server(app.state()); !stopped) {
      return std::unexpected(stopped.error());
    }
    return build_remote_access_status(app.state());
  }

  std::expected<records::RemotePairingCode, std::string> create_pairing_code(
      const core::AppHandle& app, const records::RemotePairingCodeInput& input) override {
    bool enabled = false;
    {
      auto db = core::open_connection();
      if (!db) return std::unexpected(db.error());
      auto settings = load_settings(*db);
      if (!settings) return std::unexpected(settings.error());
      enabled = settings->enabled;
      if (!enabled) return remote::create_pairing_code(*db, input);
    }
    if (auto ensured = ensure_remote_api_server(app); !ensured) return std::unexpected(ensured.error());
    auto db = core::open_connection();
    if (!db) return std::unexpected(db.error());
    return remote::create_pairing_code(*db, input);
  }

  std::expected<records::RemoteDeviceRecord, std::string> revoke_device(const core::AppHandle& app,
                                                                        const std::string& device_id) override {
    auto db = core::open_connection();
    if (!db) return std::unexpected(db.error());
    auto device = remote::revoke_device(*db, device_id);
    if (!device) return device;
    db->close();
    app.state().log("info", "remote.api.device.revoke", fmt::format("Revoked remote device {}", device_id));
    // The running server ends the device's open channels as soon as it hears this.
    (void)app.state().remote().publish_remote_event_value(device_revoked_topic, std::nullopt, std::nullopt,
                                                          std::nullopt, std::nullopt,
                                                          json::JsonValue(nlohmann::json{{"deviceId", device_id}}));
    return device;
  }
};

}  // namespace

std::expected<records::RemoteAccessStatus, std::string> build_remote_access_status(core::AppState& state) {
  records::RemoteAccessStatus status;
  auto db = core::open_connection();
  if (!db) return std::unexpected(db.error());
  auto settings = load_settings(*db);
  if (!settings) return std::unexpected(settings.error());
  status.settings = std::move(*settings);
  auto& s = status.settings;
  if (s.use_tailscale) s.bind_host = "127.0.0.1";
  auto snapshot = state.remote().remote_server_snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  if (*snapshot) {
    s.base_url = (*snapshot)->base_url;
    s.websocket_url = (*snapshot)->websocket_url;
    s.lan_base_url = (*snapshot)->lan_url;
    s.started_at = (*snapshot)->started_at;
    s.web_url = (*snapshot)->lan_url ? *(*snapshot)->lan_url : (*snapshot)->base_url;
  }
  if (s.enabled && s.use_tailscale) {
    const std::uint16_t port = *snapshot ? (*snapshot)->port : s.port;
    if (auto url = tailscale_url_for_port(port); url && *url) {
      s.tailscale_url = **url;
      s.tailscale_web_url = **url;
    }
  }
  if (s.enabled && !s.use_tailscale && !is_loopback_host(s.bind_host)) {
    s.warning = fmt::format(
        "The remote server listens on {} over plain HTTP: anyone on that network can read its traffic, pairing "
        "codes and device tokens included. Use Tailscale Serve to reach Tessellar over HTTPS instead.",
        s.bind_host);
  }
  auto error = state.remote().remote_server_error();
  if (!error) return std::unexpected(error.error());
  s.last_error = std::move(*error);
  auto codes = list_pairing_codes(*db);
  if (!codes) return std::unexpected(codes.error());
  status.pairing_codes = std::move(*codes);
  auto devices = list_devices(*db);
  if (!devices) return std::unexpected(devices.error());
  auto counted = state.remote().with_remote_device_client_counts(std::move(*devices));
  if (!counted) return std::unexpected(counted.error());
  status.devices = std::move(*counted);
  auto clients = state.remote().list_remote_clients();
  if (!clients) return std::unexpected(clients.error());
  status.active_clients = std::move(*clients);
  return status;
}

std::shared_ptr<commands::RemoteAccess> remote_access_commands() { return std::make_shared<RemoteAccessBodies>(); }

}  // namespace tessellar::remote
