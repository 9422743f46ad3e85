#pragma once
// The native windows of the desktop build, as the commands that open them see them: a window is known by its label,
// and its page is one of the embedded interface's (the label tells the page which view it is).
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tessellar::platform {

struct WindowSpec {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  // The embedded page the window shows.
  std::string page = "index.html";
  // Run at the start of every document the window loads, before the page's own scripts.
  std::string init_script;

  // A window on an outside page (the task browser) instead of an embedded one: its address, the script world in
  // which alone the shell's bridge exists (the page's own scripts never see it), the key its reports must carry, and
  // what runs when a load has finished.
  std::string external_url;
  std::string script_world;
  std::string report_key;
  std::function<void(std::string loaded_url)> load_finished;
};

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  // From any thread; the window work itself runs on the shell's thread, which these wait for.
  virtual bool exists(std::string_view label) = 0;
  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus(std::string_view label) = 0;
  // `closed` runs on the shell's thread when the window is asked to close and again when it is destroyed.
  virtual std::expected<void, std::string> build(const WindowSpec& spec, std::function<void()> closed) = 0;
};

}  // namespace tessellar::platform
