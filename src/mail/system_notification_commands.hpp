#pragma once
// The system notification commands on this desktop: the notification service of the user's session, reached through
// the state's services. Without a service (no session bus, or nothing owning the notification name) the permission
// answers are `unsupported` and a notification is not sent, as on a desktop that cannot show one.
#include <filesystem>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "records/mail.hpp"

namespace tessellar::core {
class AppState;
}

namespace tessellar::mail::commands {

records::SystemNotificationEnvironmentStatus get_system_notification_environment_status(core::AppState& state);
core::Outcome<records::SystemNotificationPermissionState> get_system_notification_permission_state(
    core::AppState& state);
core::Outcome<records::SystemNotificationPermissionState> request_system_notification_permission(core::AppState& state);
core::Outcome<bool> send_system_notification(core::AppState& state, const records::SystemNotificationRequest& request);

// The icon a request names, inside the application's resources only: a relative path without "..", naming a file
// that exists under `resources` (also after links are followed). An absolute path or one that leaves the folder
// gives none, as does a missing file; the notification then goes without an icon.
std::optional<std::filesystem::path> notification_icon_path(const std::filesystem::path& resources,
                                                            const std::optional<std::string>& icon_path);

}  // namespace tessellar::mail::commands
