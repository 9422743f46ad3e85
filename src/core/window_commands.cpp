/*
 * Describes the logs window and brings it up on request. open_logs_window finds the window by the
 * label in the spec, so a repeated call shows and focuses the existing one instead of building a
 * second.
 */
#include "core/window_commands.hpp"

#include "core/app_state.hpp"
#include "core/services.hpp"

namespace tessellar::core::commands {

platform::WindowSpec logs_window_spec() {
  platform::WindowSpec spec;
  spec.label = "logs";
  spec.title = "Tessellar Logs";
  spec.width = 980;
  spec.height = 760;
  spec.page = "index.html";
  // Tells the page which kind of window it is in, as "index.html" alone does not say.
  spec.init_script = "window.__TESSELLAR_WINDOW_KIND__ = 'logs';";
  return spec;
}

Outcome<void> open_logs_window(core::AppState& state) {
  const auto& windows = state.services().desktop_windows;
  // A run without desktop windows leaves this pointer empty, which is reported as a failure.
  if (!windows) return core::failure(std::string("Unable to create logs window: this run has no desktop window"));
  const auto spec = logs_window_spec();
  if (windows->exists(spec.label)) {
    if (auto shown = windows->show(spec.label); !shown)
      return core::with_context(shown.error(), "Unable to show logs window");
    if (auto focused = windows->focus(spec.label); !focused) {
      return core::with_context(focused.error(), "Unable to focus logs window");
    }
    return {};
  }
  if (auto built = windows->build(spec, nullptr); !built) {
    return core::with_context(built.error(), "Unable to create logs window");
  }
  return {};
}

}  // namespace tessellar::core::commands
