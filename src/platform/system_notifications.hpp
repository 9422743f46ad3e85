#pragma once
// Desktop notifications through the notification service of the user's session (the freedesktop interface
// org.freedesktop.Notifications on the session bus). Calls block until the service answers or a time limit passes,
// so callers keep them off the window's thread.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "platform/result.hpp"

namespace tessellar::platform {

struct NotificationServiceInfo {
  bool present = false;
  // GetServerInformation's name and vendor when present; why not otherwise.
  std::string name;
  std::string vendor;
  std::string reason;
};

struct DesktopNotification {
  std::string title;
  std::string body;
  // Notifications with the same key replace one another.
  std::string key;
  std::optional<std::filesystem::path> icon;
  // (action key, label) pairs, in order.
  std::vector<std::pair<std::string, std::string>> actions;
};

class SystemNotifications {
 public:
  virtual ~SystemNotifications() = default;
  virtual NotificationServiceInfo probe() = 0;
  // True when the service took the notification, false when there is no service; the service's error otherwise.
  virtual platform::TextResult<bool> send(const DesktopNotification& notification) = 0;
};

// The session bus's service, or none in a build without the bus library. `activated` runs (on the thread whose main
// context was current when the first notification was sent) when the user picks a notification's action.
std::shared_ptr<SystemNotifications> session_bus_notifications(std::function<void(std::string action)> activated);

}  // namespace tessellar::platform
