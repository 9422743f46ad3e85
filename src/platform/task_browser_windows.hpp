#pragma once
// The desktop shell's windows that show outside pages for a task. Their pages get no bridge to the application: the
// shell's own script, evaluated apart from the page's scripts, is the only thing in them that can report, and only
// the page-state report, carrying the window's report key.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tessellar::platform {

struct BrowserWindowSpec {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  // An http(s) address or about:blank, already checked by the caller.
  std::string url;
  // The secret the window's script must send along with every report; reports without it are refused.
  std::string report_key;
  // Run on the shell's thread when a load of the top frame has finished, with the address that was loaded.
  std::function<void(std::string loaded_url)> load_finished;
  // Run on the shell's thread when the window is asked to close and again when it is destroyed.
  std::function<void()> closed;
};

class BrowserWindows {
 public:
  virtual ~BrowserWindows() = default;
  // From any thread; the window work itself runs on the shell's thread, which these wait for.
  virtual bool exists(std::string_view label) = 0;
  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus(std::string_view label) = 0;
  virtual std::expected<void, std::string> open_browser(const BrowserWindowSpec& spec) = 0;
  virtual std::expected<void, std::string> navigate(std::string_view label, std::string_view url) = 0;
  // Runs `script` in the window's page, in the shell's own script world (apart from the page's scripts); the result
  // is not waited for.
  virtual std::expected<void, std::string> evaluate(std::string_view label, std::string_view script) = 0;
};

}  // namespace tessellar::platform
