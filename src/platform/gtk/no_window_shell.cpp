// A build without WebKitGTK: no native windows, so start-up serves the interface over the loopback door.
#include "platform/window_shell.hpp"

namespace tessellar::platform {

bool native_windows_available(std::string& why_not) {
  why_not = "this build has no native windows (WebKitGTK 6.0 was not found when it was configured)";
  return false;
}

std::shared_ptr<WindowShell> make_window_shell(WindowSpec) {
  return nullptr;
}

}  // namespace tessellar::platform
