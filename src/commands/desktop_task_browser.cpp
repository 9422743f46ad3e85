// The task browser rows, each a call of its body. The page-state row is the one a task browser
// window's own script calls; the shell lets nothing else through from such a window.
#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "tasks/task_browser_commands.hpp"

namespace tessellar::commands {

// Each row names its task by taskId, and the bodies get the app handle, except
// get_task_browser_state, which needs only the id. The lambdas capture nothing, so the rows depend
// on no local of this function.
std::vector<DesktopCommand> task_browser_rows() {
  namespace body = tasks::commands;
  using records::TaskBrowserPageState;
  using records::TaskCommentDomAnchor;
  using Text = std::string;
  return {
      command(
          "show_task_browser", [](CommandContext& c, Text task_id) { return body::show_task_browser(c.app, task_id); },
          Arg<Text>{"taskId"}),
      command(
          "navigate_task_browser",
          [](CommandContext& c, Text task_id, Text url) { return body::navigate_task_browser(c.app, task_id, url); },
          Arg<Text>{"taskId"}, Arg<Text>{"url"}),
      command(
          "get_task_browser_state", [](CommandContext&, Text task_id) { return body::get_task_browser_state(task_id); },
          Arg<Text>{"taskId"}),
      command(
          "set_task_browser_inspect_mode",
          [](CommandContext& c, Text task_id, bool enabled) {
            // The wanted mode is passed as a value, not toggled, so sending the same call twice
            // asks for the same mode twice.
            return body::set_task_browser_inspect_mode(c.app, task_id, enabled);
          },
          Arg<Text>{"taskId"}, Arg<bool>{"enabled"}),
      command(
          "reveal_task_browser_dom_anchor",
          [](CommandContext& c, Text task_id, TaskCommentDomAnchor anchor) {
            // The anchor is read into its record type before the body is called, so the body never
            // handles JSON.
            return body::reveal_task_browser_dom_anchor(c.app, task_id, anchor);
          },
          Arg<Text>{"taskId"}, Arg<TaskCommentDomAnchor>{"anchor"}),
      command(
          "task_browser_page_state_changed",
          [](CommandContext& c, Text task_id, Text session_id, TaskBrowserPageState state) {
            // Both ids go along with the state, so the body can tell which session of the task
            // reported. The argument is called statePayload, not state as in the lambda. The state
            // is moved because this is its last use.
            return body::task_browser_page_state_changed(c.app, task_id, session_id, std::move(state));
          },
          Arg<Text>{"taskId"}, Arg<Text>{"sessionId"}, Arg<TaskBrowserPageState>{"statePayload"}),
      command(
          "debug_eval_task_browser",
          [](CommandContext& c, Text task_id, Text script) {
            // The script is handed over as plain text, unchanged by this row.
            return body::debug_eval_task_browser(c.app, task_id, script);
          },
          Arg<Text>{"taskId"}, Arg<Text>{"script"}),
  };
}

}  // namespace tessellar::commands
