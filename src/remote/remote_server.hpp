#pragma once
// The remote API server's lifecycle: kept in step with the stored settings, recorded in the application state, and
// stopped (its threads joined) when the settings turn it off, when a restart replaces it and at exit.
#include <expected>
#include <string>

#include "core/failure.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
}  // namespace tessellar::core

namespace tessellar::remote {

// Stops the server when remote access is off, keeps a running one that listens where the settings say, and
// otherwise (re)starts it. A bind or start failure comes back at once.
core::Outcome<void> ensure_remote_api_server(const core::AppHandle& app);
core::Outcome<void> stop_remote_api_server(core::AppState& state);

// The topic a revocation is announced on: the running server ends the device's open channels at once. Never
// forwarded to clients.
inline constexpr std::string_view device_revoked_topic = "remote.device.revoked";

}  // namespace tessellar::remote
