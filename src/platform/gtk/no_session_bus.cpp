// A build without GIO: no session bus, so no desktop notifications.
#include "platform/system_notifications.hpp"

namespace tessellar::platform {

std::shared_ptr<SystemNotifications> session_bus_notifications(std::function<void(std::string)>) {
  return nullptr;
}

}  // namespace tessellar::platform
