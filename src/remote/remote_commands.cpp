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

// The stored error is what the status later shows as last_error; failing to store it is ignored,
// and the log line is written either way.
void record_start_failure(core::AppState& state, const std::string& error) {
  (void)state.remote().set_remote_server_error(error);
  state.log("error", "remote.api.server", error);
}

class RemoteAccessBodies : public commands::RemoteAccess {
 public:
  core::Outcome<records::RemoteAccessStatus> get_status(const core::AppHandle& app) override {
    {
      // Unreadable settings end the call here, before a server is started. The block closes the
      // connection before the server is brought up.
      auto db = TESSELLAR_TRY(core::open_connection());
      TESSELLAR_TRY(load_settings(db));
    }
    // A server that does not start is not a failure of this call: the window still gets its
    // status, with the error in it.
    if (auto ensured = ensure_remote_api_server(app); !ensured) record_start_failure(app.state(), ensured.error().text);
    return build_remote_access_status(app.state());
  }

  core::Outcome<records::RemoteAccessStatus> update_settings(const core::AppHandle& app,
                                                             const records::RemoteAccessSettingsInput& input) override {
    records::RemoteAccessSettings previous, next;
    {
      auto db = TESSELLAR_TRY(core::open_connection());
      auto loaded = TESSELLAR_TRY(load_settings(db));
      // Qualified because the method of the same name would otherwise hide the free function. The
      // old settings are loaded first, since the route's removal below depends on them.
      auto updated = TESSELLAR_TRY(remote::update_settings(db, input));
      previous = std::move(loaded);
      next = std::move(updated);
    }
    const bool was_published = previous.enabled && previous.use_tailscale;
    // The route is dropped when remote access or Tailscale is switched off or the port changes:
    // going from 4000 to 4001 drops it, saving the same port keeps it. This precedes any stop or
    // start, while the snapshot still describes the old server.
    if (was_published && !(next.enabled && next.use_tailscale && next.port == previous.port)) {
      // The port the old route forwarded to is the one the server held.
      std::uint16_t port = previous.port;
      if (auto snapshot = app.state().remote().remote_server_snapshot(); snapshot && *snapshot)
        port = (*snapshot)->port;
      (void)disable_remote_tailscale_api_route(port);
    }
    if (next.enabled) {
      if (auto ensured = ensure_remote_api_server(app); !ensured)
        record_start_failure(app.state(), ensured.error().text);
    } else {
      // Unlike a failed start, a failed stop is returned to the caller.
      TESSELLAR_TRY(stop_remote_api_server(app.state()));
    }
    return build_remote_access_status(app.state());
  }

  core::Outcome<records::RemotePairingCode> create_pairing_code(const core::AppHandle& app,
                                                                const records::RemotePairingCodeInput& input) override {
    bool enabled = false;
    {
      auto db = TESSELLAR_TRY(core::open_connection());
      auto settings = TESSELLAR_TRY(load_settings(db));
      enabled = settings.enabled;
      // With remote access off, the request goes straight to the store and no server is started.
      if (!enabled) return remote::create_pairing_code(db, input);
    }
    // Here a failed start is returned, so no code is made for a server that is not running.
    TESSELLAR_TRY(ensure_remote_api_server(app));
    auto db = TESSELLAR_TRY(core::open_connection());
    return remote::create_pairing_code(db, input);
  }

  core::Outcome<records::RemoteDeviceRecord> revoke_device(const core::AppHandle& app,
                                                           const std::string& device_id) override {
    auto db = TESSELLAR_TRY(core::open_connection());
    // The store comes first: if the revocation fails, nothing is logged or announced. A failed
    // announcement does not undo a revocation already stored.
    auto device = TESSELLAR_TRY(remote::revoke_device(db, device_id));
    db.close();
    app.state().log("info", "remote.api.device.revoke", fmt::format("Revoked remote device {}", device_id));
    // The running server ends the device's open channels as soon as it hears this.
    (void)app.state().remote().publish_remote_event_value(device_revoked_topic, std::nullopt, std::nullopt,
                                                          std::nullopt, std::nullopt,
                                                          json::JsonValue(nlohmann::json{{"deviceId", device_id}}));
    return device;
  }
};

}  // namespace

core::Outcome<records::RemoteAccessStatus> build_remote_access_status(core::AppState& state) {
  records::RemoteAccessStatus status;
  auto db = TESSELLAR_TRY(core::open_connection());
  auto settings = TESSELLAR_TRY(load_settings(db));
  status.settings = std::move(settings);
  auto& s = status.settings;
  // Changes only the status being built, not the saved settings. It also has to come before the
  // warning's test below, which reads bind_host.
  if (s.use_tailscale) s.bind_host = "127.0.0.1";
  auto snapshot = TESSELLAR_TRY(state.remote().remote_server_snapshot());
  // Without a running server these fields stay as the settings were loaded.
  if (snapshot) {
    s.base_url = snapshot->base_url;
    s.websocket_url = snapshot->websocket_url;
    s.lan_base_url = snapshot->lan_url;
    s.started_at = snapshot->started_at;
    // The LAN address is preferred, as other devices can reach it; the base URL stands in when
    // there is none.
    s.web_url = snapshot->lan_url ? *snapshot->lan_url : snapshot->base_url;
  }
  if (s.enabled && s.use_tailscale) {
    // The running server's port wins over the saved one, because the two may differ.
    const std::uint16_t port = snapshot ? snapshot->port : s.port;
    // A failed lookup or no published route leaves both addresses unset by this step and does not
    // fail the status.
    if (auto url = published_tailscale_url(port); url && *url) {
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
  s.last_error = TESSELLAR_TRY(state.remote().remote_server_error());
  s.web_push_warning = TESSELLAR_TRY(state.remote().web_push_advice());
  status.pairing_codes = TESSELLAR_TRY(list_pairing_codes(db));
  auto devices = TESSELLAR_TRY(list_devices(db));
  // The list is moved in and comes back with each device's client count.
  status.devices = TESSELLAR_TRY(state.remote().with_remote_device_client_counts(std::move(devices)));
  status.active_clients = TESSELLAR_TRY(state.remote().list_remote_clients());
  return status;
}

std::shared_ptr<commands::RemoteAccess> remote_access_commands() {
  return std::make_shared<RemoteAccessBodies>();
}

}  // namespace tessellar::remote
