// Remote access: the status, the settings, pairing codes and revocation. The bodies live with the remote API server
// (src/remote), reached through the services.
#include "commands/desktop_table.hpp"
#include "commands/remote_access.hpp"
#include "core/app_state.hpp"
#include "core/services.hpp"

namespace tessellar::commands {

namespace {

std::expected<RemoteAccess*, std::string> remote_access(CommandContext& c) {
  auto* access = c.state.services().remote_access.get();
  if (!access) return std::unexpected(std::string("Remote access is not available in this build"));
  return access;
}

}  // namespace

std::vector<DesktopCommand> remote_rows() {
  using Result = std::expected<records::RemoteAccessStatus, std::string>;
  return {
      command("get_remote_access_status", RunMode::async_no_args,
              [](CommandContext& c) -> Result {
                auto access = remote_access(c);
                if (!access) return std::unexpected(access.error());
                return (*access)->get_status(c.app);
              }),
      command(
          "update_remote_access_settings", RunMode::async_args,
          [](CommandContext& c, records::RemoteAccessSettingsInput input) -> Result {
            auto access = remote_access(c);
            if (!access) return std::unexpected(access.error());
            return (*access)->update_settings(c.app, input);
          },
          Arg<records::RemoteAccessSettingsInput>{"input"}),
      command(
          "create_remote_pairing_code", RunMode::async_args,
          [](CommandContext& c, std::optional<records::RemotePairingCodeInput> input)
              -> std::expected<records::RemotePairingCode, std::string> {
            auto access = remote_access(c);
            if (!access) return std::unexpected(access.error());
            return (*access)->create_pairing_code(c.app, input.value_or(records::RemotePairingCodeInput{}));
          },
          Arg<std::optional<records::RemotePairingCodeInput>>{"input"}),
      command(
          "revoke_remote_device", RunMode::async_args,
          [](CommandContext& c, std::string device_id) -> std::expected<records::RemoteDeviceRecord, std::string> {
            auto access = remote_access(c);
            if (!access) return std::unexpected(access.error());
            return (*access)->revoke_device(c.app, device_id);
          },
          Arg<std::string>{"deviceId"}),
  };
}

}  // namespace tessellar::commands
