// The desktop's own rows: the logs window and the system notifications. The bodies live in the core and mail
// folders; these rows only read the arguments and call them.
#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "core/window_commands.hpp"
#include "mail/system_notification_commands.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> window_rows() {
  namespace notify = mail::commands;
  return {
      command("open_logs_window", [](CommandContext& c) { return core::commands::open_logs_window(c.state); }),
      command("get_system_notification_environment_status",
              [](CommandContext& c) -> core::Outcome<records::SystemNotificationEnvironmentStatus> {
                return notify::get_system_notification_environment_status(c.state);
              }),
      command("get_system_notification_permission_state",
              [](CommandContext& c) { return notify::get_system_notification_permission_state(c.state); }),
      command("request_system_notification_permission",
              [](CommandContext& c) { return notify::request_system_notification_permission(c.state); }),
      command(
          "send_system_notification",
          [](CommandContext& c, records::SystemNotificationRequest request) {
            return notify::send_system_notification(c.state, request);
          },
          Arg<records::SystemNotificationRequest>{"request"}),
  };
}

}  // namespace tessellar::commands
