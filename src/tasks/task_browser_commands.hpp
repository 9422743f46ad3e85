#pragma once
// The task browser's command bodies: each calls one operation of the task browser, writes its log line and tells
// the main window what changed. The desktop rows and the tool bridge call them.
#include <expected>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "records/comments.hpp"
#include "records/tasks.hpp"
#include "tasks/task_browser.hpp"

namespace tessellar::core {
class AppHandle;
}

namespace tessellar::tasks::commands {

using BrowserResult = core::Outcome<records::TaskBrowserSession>;

BrowserResult show_task_browser(const core::AppHandle& app, std::string_view task_id);
BrowserResult navigate_task_browser(const core::AppHandle& app, std::string_view task_id, std::string_view url);
BrowserResult get_task_browser_state(std::string_view task_id);
BrowserResult set_task_browser_inspect_mode(const core::AppHandle& app, std::string_view task_id, bool enabled);
BrowserResult reveal_task_browser_dom_anchor(const core::AppHandle& app, std::string_view task_id,
                                             const records::TaskCommentDomAnchor& anchor);
BrowserResult task_browser_page_state_changed(const core::AppHandle& app, std::string_view task_id,
                                              std::string_view session_id, records::TaskBrowserPageState state);
// Refused unless TESSELLAR_DESKTOP_E2E is exactly "1" at the time of the call.
core::Outcome<void> debug_eval_task_browser(const core::AppHandle& app, std::string_view task_id,
                                            std::string_view script);

}  // namespace tessellar::tasks::commands
