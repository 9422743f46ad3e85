// Remote access: the status, the settings, pairing codes and revocation. The bodies live with the remote API server
// (src/remote), reached through the services.
#include "commands/desktop_table.hpp"
#include "commands/remote_access.hpp"
#include "core/app_state.hpp"
#include "core/services.hpp"

namespace tessellar::commands {

namespace {

core::Outcome<RemoteAccess*> remote_access(CommandContext& c) {
  auto* access = c.state.services().remote_access.get();
  if (!access) return core::failure(core::FailureCode::unsupported, "Remote access is not available in this build");
  return access;
}

}  // namespace

std::vector<DesktopCommand> remote_rows() {
  using Result = core::Outcome<records::RemoteAccessStatus>;
  return {
      command("get_remote_access_status",
              [](CommandContext& c) -> Result {
                auto access = TESSELLAR_TRY(remote_access(c));
                return access->get_status(c.app);
              }),
      command(
          "update_remote_access_settings",
          [](CommandContext& c, records::RemoteAccessSettingsInput input) -> Result {
            auto access = TESSELLAR_TRY(remote_access(c));
            return access->update_settings(c.app, input);
          },
          Arg<records::RemoteAccessSettingsInput>{"input"}),
      command(
          "create_remote_pairing_code",
          [](CommandContext& c,
             std::optional<records::RemotePairingCodeInput> input) -> core::Outcome<records::RemotePairingCode> {
            auto access = TESSELLAR_TRY(remote_access(c));
            return access->create_pairing_code(c.app, input.value_or(records::RemotePairingCodeInput{}));
          },
          Arg<std::optional<records::RemotePairingCodeInput>>{"input"}),
      command(
          "revoke_remote_device",
          [](CommandContext& c, std::string device_id) -> core::Outcome<records::RemoteDeviceRecord> {
            auto access = TESSELLAR_TRY(remote_access(c));
            return access->revoke_device(c.app, device_id);
          },
          Arg<std::string>{"deviceId"}),
  };
}

}  // namespace tessellar::commands
