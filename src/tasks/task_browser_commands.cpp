/*
 * Performs one task browser operation per function and then reports it through the app log, a
 * change event or both. The operation runs first, and its failure returns through TESSELLAR_TRY,
 * so a failed operation is neither logged nor announced. The result of sending a change event is
 * discarded, so the session is returned whether or not the event went out. Some functions let the
 * operation work from the app handle; reading the state and storing a page state open a connection
 * here and pass it on.
 */
#include "tasks/task_browser_commands.hpp"

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "tasks/task_browser.hpp"

namespace tessellar::tasks::commands {

BrowserResult show_task_browser(const core::AppHandle& app, std::string_view task_id) {
  auto session = TESSELLAR_TRY(tasks::show_task_browser(app, task_id));
  app.state().log("info", "task.browser.show",
                  fmt::format("Revealed task browser {} for task {}", session.id, task_id));
  return session;
}

BrowserResult navigate_task_browser(const core::AppHandle& app, std::string_view task_id, std::string_view url) {
  auto session = TESSELLAR_TRY(tasks::navigate_task_browser(app, task_id, url));
  app.state().log("info", "task.browser.navigate",
                  fmt::format("Navigated task browser {} for task {} to {}", session.id, task_id, url));
  (void)emit_task_browser_change(app, session, "navigate");
  return session;
}

// Needs no app handle because it neither logs nor announces anything.
BrowserResult get_task_browser_state(std::string_view task_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return ensure_task_browser_session(db, task_id);
}

BrowserResult set_task_browser_inspect_mode(const core::AppHandle& app, std::string_view task_id, bool enabled) {
  auto session = TESSELLAR_TRY(tasks::set_task_browser_inspect_mode(app, task_id, enabled));
  app.state().log("info", "task.browser.inspect_mode",
                  fmt::format("Set inspect mode={} for task browser {}", enabled, session.id));
  (void)emit_task_browser_change(app, session, "inspect_mode");
  return session;
}

BrowserResult reveal_task_browser_dom_anchor(const core::AppHandle& app, std::string_view task_id,
                                             const records::TaskCommentDomAnchor& anchor) {
  auto session = TESSELLAR_TRY(tasks::reveal_task_browser_dom_anchor(app, task_id, anchor));
  (void)emit_task_browser_change(app, session, "reveal_anchor");
  return session;
}

BrowserResult task_browser_page_state_changed(const core::AppHandle& app, std::string_view task_id,
                                              std::string_view session_id, records::TaskBrowserPageState state) {
  auto db = TESSELLAR_TRY(core::open_connection());
  // Copied out before the next line moves the state away; the event and the log line below both
  // still need it. A state without a reason is reported as "page_state".
  const std::string reason = state.reason.value_or("page_state");
  auto session = TESSELLAR_TRY(update_task_browser_session_page_state(db, task_id, session_id, std::move(state)));
  (void)emit_task_browser_change(app, session, reason);
  app.state().log("debug", "task.browser.page_state",
                  fmt::format("Updated task browser {} for task {} ({})", session.id, task_id, reason));
  return session;
}

core::Outcome<void> debug_eval_task_browser(const core::AppHandle& app, std::string_view task_id,
                                            std::string_view script) {
  // Checked on each call and before the script is handed on, so a refused call never reaches the
  // browser.
  if (!desktop_e2e_enabled()) {
    return core::failure(core::FailureCode::forbidden,
                         "debug_eval_task_browser is only available during desktop E2E runs");
  }
  return evaluate_in_task_browser(app, task_id, script);
}

}  // namespace tessellar::tasks::commands
