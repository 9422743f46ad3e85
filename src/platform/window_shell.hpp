#pragma once
// The desktop shell with native windows (WebKitGTK): every window's page comes from the embedded interface through
// the tessellar:// scheme (no port, no secret), reaches the named commands through a script message handler that
// answers each call, and hears window events as script the shell evaluates in it. A window's label decides what its
// page may call (platform/window_labels.hpp). The toolkit's headers stay in the one file that implements this.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop_shell.hpp"
#include "platform/desktop_windows.hpp"

namespace tessellar::platform {

namespace detail {
struct WindowShellImpl;
}

class WindowShell final : public Shell, public DesktopWindows {
 public:
  // Whether this build has native windows and the session a display for them; why not otherwise.
  static bool available(std::string& why_not);

  explicit WindowShell(WindowSpec main_window);
  ~WindowShell() override;
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Where the windows keep their local storage and caches.
  void set_data_directory(std::filesystem::path directory);
  // A window's label decides which of the calls reach the handler.
  void set_command_handler(CommandHandler handler) override;
  void set_setup(std::function<std::expected<void, std::string>()> setup) override;
  void set_event_callback(std::function<void(ShellEvent)> callback) override;
  void set_ready_callback(std::function<void()> ready) override;
  std::expected<bool, std::string> emit_window_event(std::string_view window_label, std::string_view event_name,
                                                     std::string_view detail_json) override;

  // Brings the main window forward (a notification's action).
  void present_main();

  // Runs the toolkit's loop on the calling thread until SIGINT, SIGTERM, the main window's close or request_exit.
  int run() override;
  void request_exit(int code = 0) override;

  bool exists(std::string_view label) override;
  std::expected<void, std::string> show(std::string_view label) override;
  std::expected<void, std::string> focus(std::string_view label) override;
  std::expected<void, std::string> build(const WindowSpec& spec, std::function<void()> closed) override;
  std::expected<void, std::string> navigate(std::string_view label, std::string_view url) override;
  std::expected<void, std::string> evaluate(std::string_view label, std::string_view script) override;

 private:
  std::shared_ptr<detail::WindowShellImpl> impl_;
};

}  // namespace tessellar::platform
