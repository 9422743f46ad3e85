#pragma once
// The desktop shell with native windows (WebKitGTK): every window's page comes from the embedded interface through
// the tessellar:// scheme (no port, no secret), reaches the named commands through a script message handler that
// answers each call, and hears window events as script the shell evaluates in it. A window's label decides what its
// page may call (platform/window_labels.hpp).
//
// The toolkit's headers stay in the one file that implements this, built as a module of its own
// (libtessellar_window_shell.so, beside the binary) that is loaded when the first window is asked for: a headless
// start never maps the toolkit's and WebKit's libraries, whose loading alone took several times the CPU of the rest
// of a start. The module calls back into the binary, which exports the platform's functions to it.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/desktop_shell.hpp"
#include "platform/desktop_windows.hpp"

namespace tessellar::platform {

// Its run() runs the toolkit's loop on the calling thread until SIGINT, SIGTERM, the main window's close or
// request_exit.
class WindowShell : public Shell, public DesktopWindows {
 public:
  // Where the windows keep their local storage and caches.
  virtual void set_data_directory(std::filesystem::path directory) = 0;
  // Brings the main window forward (a notification's action).
  virtual void present_main() = 0;
};

// Whether this build has native windows, the session a display for them and the module loads; why not otherwise.
bool native_windows_available(std::string& why_not);
// The shell of the main window, once native_windows_available said yes.
std::shared_ptr<WindowShell> make_window_shell(WindowSpec main_window);

// The module's one entry, looked up by this name: a new shell for the main window, owned by the caller.
using MakeWindowShell = WindowShell* (*)(const WindowSpec* main_window);
inline constexpr const char* window_shell_module_name = "libtessellar_window_shell.so";
inline constexpr const char* window_shell_module_entry = "tessellar_make_window_shell";

}  // namespace tessellar::platform
