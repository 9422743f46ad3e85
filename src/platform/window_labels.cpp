/*
 * Looks up a window's label in a fixed table to decide which commands its page may call, and
 * builds the scripts that raise events and install the command bridge. window_may_invoke takes its
 * answer from window_access, so an unknown label is refused every command. Both script builders
 * pass names through quoted, so they enter the script as string literals.
 */
#include "platform/window_labels.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace tessellar::platform {
namespace {

struct LabelRule {
  std::string_view label;
  // The label is a prefix followed by an id (a session id, a browser id).
  bool prefix = false;
  WindowAccess access = WindowAccess::none;
};

// The windows the application opens. A label not in this table gets nothing.
constexpr std::array label_rules{
    LabelRule{"main", false, WindowAccess::app},
    LabelRule{"logs", false, WindowAccess::app},
    LabelRule{"agent-terminal-", true, WindowAccess::app},
    LabelRule{"task-browser-", true, WindowAccess::task_browser},
};

// What a task browser window's page may send: its own page state, which the command checks against the window's task.
constexpr std::array<std::string_view, 1> task_browser_commands{"task_browser_page_state_changed"};

std::string quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

WindowAccess window_access(std::string_view label) {
  for (const auto& rule : label_rules) {
    // A prefix row needs at least one character after the prefix: "task-browser-7" matches,
    // "task-browser-" does not, and "main2" fails the exact match with "main".
    if (rule.prefix ? (label.size() > rule.label.size() && label.starts_with(rule.label)) : label == rule.label) {
      return rule.access;
    }
  }
  return WindowAccess::none;
}

bool window_may_invoke(std::string_view label, std::string_view command) {
  switch (window_access(label)) {
    case WindowAccess::app:
      return true;
    case WindowAccess::task_browser:
      for (auto allowed : task_browser_commands) {
        if (command == allowed) return true;
      }
      return false;
    case WindowAccess::none:
      return false;
  }
  return false;
}

std::string window_refusal(std::string_view label, std::string_view command) {
  return "Command " + std::string(command) + " is not allowed from window " + std::string(label);
}

std::string script_safe_json(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    // Both separators are three bytes in UTF-8, E2 80 A8 and E2 80 A9, so a match needs two more
    // bytes after this one.
    if (i + 2 < json_text.size() && static_cast<unsigned char>(json_text[i]) == 0xE2 &&
        static_cast<unsigned char>(json_text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(json_text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(json_text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(json_text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += json_text[i];
  }
  return out;
}

std::optional<std::string> window_event_script(std::string_view event_name, std::string_view detail_json) {
  // In well-formed JSON the two separators can stand only inside strings, where the escapes
  // script_safe_json writes mean the same characters.
  if (!nlohmann::json::accept(detail_json)) return std::nullopt;
  return "window.dispatchEvent(new CustomEvent(" + quoted(event_name) + ",{detail:" + script_safe_json(detail_json) +
         "}));";
}

// The script does nothing when the handler is absent or the bridge is already there. invoke sends
// null arguments as {} and parses the answer as JSON text: it returns result when ok is set and
// throws error otherwise.
std::string window_bridge_script(std::string_view label, std::string_view handler_name) {
  return R"js((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[)js" +
         quoted(handler_name) + R"js(];
  if (!handler || window.__TESSELLAR__) return;
  const label = )js" +
         quoted(label) + R"js(;
  async function invoke(command, args = {}) {
    const answer = JSON.parse(await handler.postMessage({ command, args: args ?? {} }));
    if (answer.ok) return answer.result;
    throw answer.error;
  }
  Object.defineProperty(window, "__TESSELLAR__", { value: Object.freeze({ invoke, label, transport: "window" }) });
})();
)js";
}

}  // namespace tessellar::platform
