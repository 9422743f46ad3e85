/*
 * Keeps the registry of connected remote clients and the sessions they follow, and has session
 * tracking brought up to date when a subscription changes. The methods work on one map through
 * `remote_clients.with`, which runs the lambda under the registry's lock. A client has to be
 * registered before the other calls can change anything for it. Calls into session tracking come
 * after the locked part has returned, so code reached from there can take the same lock again.
 */
#include "core/remote_clients.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/ids.hpp"
#include "core/remote_state.hpp"
#include "core/session_tracking.hpp"

namespace tessellar::core {

// Registering an id a second time replaces the entry: new times, no subscriptions, foregrounded
// again.
Outcome<void> RemoteState::register_remote_client(std::string_view client_id, std::string_view client_kind,
                                                  std::optional<std::string> device_id,
                                                  std::optional<std::string> device_label,
                                                  std::optional<std::string> active_project_id) {
  // Read once, so that connected_at and last_seen_at start out equal.
  const std::string now = now_iso();
  RemoteClientState client{
      .client_id = std::string(client_id),
      .client_kind = std::string(client_kind),
      .device_id = std::move(device_id),
      .device_label = std::move(device_label),
      .active_project_id = std::move(active_project_id),
      .connected_at = now,
      .last_seen_at = now,
      .subscribed_session_ids = {},
      .foregrounded = true,
  };
  return remote_clients.with(
      [&](auto& clients) { clients.insert_or_assign(std::string(client_id), std::move(client)); });
}

// An unknown id changes nothing and still succeeds, as in the two setters below;
// set_remote_session_subscription is the one that reports it as a failure.
Outcome<void> RemoteState::touch_remote_client(std::string_view client_id) {
  return remote_clients.with([&](auto& clients) {
    if (auto it = clients.find(client_id); it != clients.end()) it->second.last_seen_at = now_iso();
  });
}

// No project clears the active one. The new last_seen_at also moves the client up in
// list_remote_clients.
Outcome<void> RemoteState::set_remote_client_project(std::string_view client_id,
                                                     std::optional<std::string> project_id) {
  return remote_clients.with([&](auto& clients) {
    if (auto it = clients.find(client_id); it != clients.end()) {
      it->second.active_project_id = std::move(project_id);
      it->second.last_seen_at = now_iso();
    }
  });
}

Outcome<void> RemoteState::set_remote_client_foregrounded(std::string_view client_id, bool foregrounded) {
  return remote_clients.with([&](auto& clients) {
    if (auto it = clients.find(client_id); it != clients.end()) {
      it->second.foregrounded = foregrounded;
      it->second.last_seen_at = now_iso();
    }
  });
}

// Changes the set first and syncs second, so that the sync finds the new state. Subscribing twice
// leaves the set as it was but still syncs; a failed sync does not undo the change.
Outcome<void> RemoteState::set_remote_session_subscription(std::string_view client_id, std::string_view session_id,
                                                           bool subscribed) {
  auto found = remote_clients.with([&](auto& clients) {
    auto it = clients.find(client_id);
    if (it == clients.end()) return false;
    if (subscribed) {
      it->second.subscribed_session_ids.insert(std::string(session_id));
    } else {
      it->second.subscribed_session_ids.erase(std::string(session_id));
    }
    it->second.last_seen_at = now_iso();
    return true;
  });
  // A failure of the registry itself is passed on by the macro; a plain false means the client is
  // unknown and becomes not_found.
  if (!TESSELLAR_TRY(std::move(found)))
    return failure(FailureCode::not_found, fmt::format("Remote client {} is not registered", client_id));
  return state_.sessions().sync_session_runtime_subscription(session_id);
}

// False for an unknown client as well as for a known one that does not follow the session.
Outcome<bool> RemoteState::remote_client_is_subscribed_to_session(std::string_view client_id,
                                                                  std::string_view session_id) {
  return remote_clients.with([&](auto& clients) {
    auto it = clients.find(client_id);
    return it != clients.end() && it->second.subscribed_session_ids.contains(std::string(session_id));
  });
}

// Subscriptions are stored per client, so this walks the clients until the first match.
Outcome<bool> RemoteState::any_remote_client_subscribed_to_session(std::string_view session_id) {
  return remote_clients.with([&](auto& clients) {
    for (const auto& [id, client] : clients) {
      if (client.subscribed_session_ids.contains(std::string(session_id))) return true;
    }
    return false;
  });
}

Outcome<void> RemoteState::drop_remote_session_subscriptions(std::string_view session_id) {
  return remote_clients.with([&](auto& clients) {
    for (auto& [id, client] : clients) client.subscribed_session_ids.erase(std::string(session_id));
  });
}

Outcome<std::vector<std::string>> RemoteState::unregister_remote_client(std::string_view client_id) {
  auto removed = remote_clients.with([&](auto& clients) {
    std::vector<std::string> sessions;
    if (auto it = clients.find(client_id); it != clients.end()) {
      // Copied out before the erase, which destroys the set; the syncs below then run without the
      // lock.
      sessions.assign(it->second.subscribed_session_ids.begin(), it->second.subscribed_session_ids.end());
      clients.erase(it);
    }
    return sessions;
  });
  // Empty for an unknown client: nothing is synced and the call succeeds.
  auto sessions = TESSELLAR_TRY(std::move(removed));
  // Every session the client followed is told, even when an earlier one could not be: stopping at the first
  // failure would leave the rest streaming to nobody.
  std::optional<Failure> first_error;
  for (const auto& session_id : sessions) {
    auto synced = state_.sessions().sync_session_runtime_subscription(session_id);
    // With sessions a, b and c where b and c fail, all three are tried and b's failure is returned
    // in place of the ids.
    if (!synced && !first_error) first_error = std::move(synced.error());
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return sessions;
}

Outcome<std::vector<records::RemoteClientRecord>> RemoteState::list_remote_clients() {
  auto records = remote_clients.with([](auto& clients) {
    std::vector<records::RemoteClientRecord> out;
    out.reserve(clients.size());
    for (const auto& [id, client] : clients) {
      out.push_back(records::RemoteClientRecord{
          .client_id = client.client_id,
          .client_kind = client.client_kind,
          .device_id = client.device_id,
          .device_label = client.device_label,
          .active_project_id = client.active_project_id,
          .connected_at = client.connected_at,
          .last_seen_at = client.last_seen_at,
          .subscribed_session_count = static_cast<std::int64_t>(client.subscribed_session_ids.size()),
          .foregrounded = client.foregrounded,
      });
    }
    return out;
  });
  auto sorted = TESSELLAR_TRY(std::move(records));
  // Latest activity first, comparing the timestamps as text. The sort is stable, so equal times
  // stay in the map's order, by client id.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.last_seen_at > b.last_seen_at; });
  return sorted;
}

Outcome<std::vector<records::RemoteDeviceRecord>> RemoteState::with_remote_device_client_counts(
    std::vector<records::RemoteDeviceRecord> devices) {
  // One lock for the whole count, so all devices are measured against the same clients. A client
  // without a device id counts for none; a device with two open clients gets 2.
  TESSELLAR_TRY(remote_clients.with([&](auto& clients) {
    for (auto& device : devices) {
      device.active_client_count = std::count_if(clients.begin(), clients.end(), [&](const auto& entry) {
        return entry.second.device_id && *entry.second.device_id == device.id;
      });
    }
  }));
  return devices;
}

}  // namespace tessellar::core
