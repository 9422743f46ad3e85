#pragma once
// Which desktop commands a window's page may call, decided by the window's label alone, and the scripts the native
// shell puts into its pages. No toolkit header here: the checks are plain text rules.
#include <optional>
#include <string>
#include <string_view>

namespace tessellar::platform {

enum class WindowAccess {
  // main, logs and agent terminal windows: every named desktop command.
  app,
  // task browser windows (an outside page): only the commands their row lists.
  task_browser,
  // any other label: nothing.
  none,
};

WindowAccess window_access(std::string_view label);

// True when a page in the window labelled `label` may call `command`. A row that takes further checks of the
// arguments (the task browser's) does them in its command body; this is the label's part of the check.
bool window_may_invoke(std::string_view label, std::string_view command);

// The rejection text of a call the label does not allow.
std::string window_refusal(std::string_view label, std::string_view command);

// JSON text made safe to splice into a script: U+2028 and U+2029 escaped, the rest unchanged.
std::string script_safe_json(std::string_view json_text);

// The script that raises `event_name` in a page as a CustomEvent with `detail_json` as its detail; none when the
// detail is not well-formed JSON (it would otherwise be spliced into the page as code).
std::optional<std::string> window_event_script(std::string_view event_name, std::string_view detail_json);

// The bridge a native window's page gets at document start: window.__TESSELLAR__ = {invoke, label, transport}, over
// the script message handler `handler_name`.
std::string window_bridge_script(std::string_view label, std::string_view handler_name);

}  // namespace tessellar::platform
