#pragma once
// The native windows of the desktop build, as the commands that open them see them: a window is known by its label,
// and its page is one of the embedded interface's (the label tells the page which view it is), or, for a task
// browser window, an outside page.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "platform/result.hpp"

namespace tessellar::platform {

// An outside page's window (the task browser's). Its page gets no bridge to the application: the shell's own
// script, evaluated in a script world apart from the page's scripts, is the only thing in it that can report, and
// only the page-state report, carrying the window's report key.
struct OutsidePage {
  // An http(s) address or about:blank, already checked by the caller.
  std::string url;
  // The secret the window's script must send along with every report; reports without it are refused.
  std::string report_key;
  // Run on the shell's thread when a load of the top frame has finished, with the address that was loaded.
  std::function<void(std::string loaded_url)> load_finished;
};

struct WindowSpec {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  // The embedded page the window shows.
  std::string page = "index.html";
  // Run at the start of every document the window loads, before the page's own scripts.
  std::string init_script;
  // Instead of the embedded page; only for a label of the task browser's.
  std::optional<OutsidePage> outside;
};

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  // From any thread; the window work itself runs on the shell's thread, which these wait for.
  virtual bool exists(std::string_view label) = 0;
  virtual platform::TextResult<void> show(std::string_view label) = 0;
  virtual platform::TextResult<void> focus(std::string_view label) = 0;
  // `closed` runs on the shell's thread when the window is asked to close and again when it is destroyed.
  virtual platform::TextResult<void> build(const WindowSpec& spec, std::function<void()> closed) = 0;
  virtual platform::TextResult<void> navigate(std::string_view label, std::string_view url) = 0;
  // Runs `script` in the window's page (an outside page's: in the shell's own script world, apart from the page's
  // scripts); the result is not waited for.
  virtual platform::TextResult<void> evaluate(std::string_view label, std::string_view script) = 0;
};

}  // namespace tessellar::platform
