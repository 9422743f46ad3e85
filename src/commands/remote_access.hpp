#pragma once
// What the desktop's remote access rows need of the remote API server, which sits above this folder: the status,
// the settings, pairing codes and revocation. The remote folder implements it; start-up puts it into the services.
#include <expected>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "records/remote.hpp"

namespace tessellar::core {
class AppHandle;
}

namespace tessellar::commands {

class RemoteAccess {
 public:
  virtual ~RemoteAccess() = default;
  virtual core::Outcome<records::RemoteAccessStatus> get_status(const core::AppHandle& app) = 0;
  virtual core::Outcome<records::RemoteAccessStatus> update_settings(
      const core::AppHandle& app, const records::RemoteAccessSettingsInput& input) = 0;
  virtual core::Outcome<records::RemotePairingCode> create_pairing_code(
      const core::AppHandle& app, const records::RemotePairingCodeInput& input) = 0;
  virtual core::Outcome<records::RemoteDeviceRecord> revoke_device(const core::AppHandle& app,
                                                                   const std::string& device_id) = 0;
};

}  // namespace tessellar::commands
