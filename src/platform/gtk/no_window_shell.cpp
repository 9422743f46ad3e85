// A build without WebKitGTK: no native windows, so start-up serves the interface over the loopback door.
#include "platform/window_shell.hpp"

namespace tessellar::platform {

struct detail::WindowShellImpl {};

bool WindowShell::available(std::string& why_not) {
  why_not = "this build has no native windows (WebKitGTK 6.0 was not found when it was configured)";
  return false;
}
WindowShell::WindowShell(WindowSpec) : impl_(std::make_shared<detail::WindowShellImpl>()) {}
WindowShell::~WindowShell() = default;
void WindowShell::set_data_directory(std::filesystem::path) {}
void WindowShell::set_command_handler(CommandHandler) {}
void WindowShell::set_setup(std::function<std::expected<void, std::string>()>) {}
void WindowShell::set_event_callback(std::function<void(ShellEvent)>) {}
void WindowShell::set_ready_callback(std::function<void()>) {}
std::expected<bool, std::string> WindowShell::emit_window_event(std::string_view, std::string_view, std::string_view) {
  return false;
}
void WindowShell::present_main() {}
int WindowShell::run() {
  return 101;
}
void WindowShell::request_exit(int) {}
bool WindowShell::exists(std::string_view) {
  return false;
}
std::expected<void, std::string> WindowShell::show(std::string_view) {
  return std::unexpected(std::string("this build has no native windows"));
}
std::expected<void, std::string> WindowShell::focus(std::string_view) {
  return std::unexpected(std::string("this build has no native windows"));
}
std::expected<void, std::string> WindowShell::build(const WindowSpec&, std::function<void()>) {
  return std::unexpected(std::string("this build has no native windows"));
}

}  // namespace tessellar::platform

namespace tessellar::platform {

std::expected<void, std::string> WindowShell::navigate(std::string_view, std::string_view) {
  return std::unexpected(std::string("this build has no native windows"));
}
std::expected<void, std::string> WindowShell::evaluate(std::string_view, std::string_view) {
  return std::unexpected(std::string("this build has no native windows"));
}

}  // namespace tessellar::platform
