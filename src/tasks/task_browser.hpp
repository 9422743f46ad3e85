#pragma once
// A task's browser window and the stored state of its page: one `task_browser_sessions` row per task, kept when
// the window closes so that it reopens on the page it last showed. The window itself is the desktop shell's
// (the services' `desktop_windows`, a window on an outside page); the page's own reports come in through
// `update_task_browser_session_page_state`, and every change is announced to the main window.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "json/api.hpp"
#include "json/fields.hpp"
#include "records/comments.hpp"
#include "records/tasks.hpp"

namespace tessellar::core {
class AppHandle;
}

namespace tessellar::records {

// What a task browser window's page script reports about its page. Unknown keys are ignored.
struct TaskBrowserPageState {
  std::string current_url;
  std::optional<std::string> page_title;
  bool inspect_mode = false;
  std::int64_t dom_revision = 0;
  std::optional<std::string> last_mutation_at;
  std::optional<std::string> last_ready_state;
  std::optional<TaskCommentDomAnchor> selected_anchor;
  std::optional<std::string> reason;

  friend bool operator==(const TaskBrowserPageState&, const TaskBrowserPageState&) = default;

  static constexpr std::string_view json_name = "TaskBrowserPageState";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("currentUrl", &TaskBrowserPageState::current_url),
        json::field("pageTitle", &TaskBrowserPageState::page_title),
        json::field("inspectMode", &TaskBrowserPageState::inspect_mode),
        json::field("domRevision", &TaskBrowserPageState::dom_revision),
        json::field("lastMutationAt", &TaskBrowserPageState::last_mutation_at),
        json::field("lastReadyState", &TaskBrowserPageState::last_ready_state),
        json::field("selectedAnchor", &TaskBrowserPageState::selected_anchor),
        json::field("reason", &TaskBrowserPageState::reason),
    };
  }
};

// The window event "tessellar:task-browser-change" that tells the main window a task's browser changed.
struct TaskBrowserChangeEvent {
  std::string task_id;
  std::string browser_session_id;
  std::optional<std::string> current_url;
  std::optional<std::string> page_title;
  bool inspect_mode = false;
  std::int64_t dom_revision = 0;
  std::optional<std::string> last_mutation_at;
  std::string reason;

  friend bool operator==(const TaskBrowserChangeEvent&, const TaskBrowserChangeEvent&) = default;

  static constexpr std::string_view json_name = "TaskBrowserChangeEvent";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("taskId", &TaskBrowserChangeEvent::task_id),
        json::field("browserSessionId", &TaskBrowserChangeEvent::browser_session_id),
        json::field("currentUrl", &TaskBrowserChangeEvent::current_url),
        json::field("pageTitle", &TaskBrowserChangeEvent::page_title),
        json::field("inspectMode", &TaskBrowserChangeEvent::inspect_mode),
        json::field("domRevision", &TaskBrowserChangeEvent::dom_revision),
        json::field("lastMutationAt", &TaskBrowserChangeEvent::last_mutation_at),
        json::field("reason", &TaskBrowserChangeEvent::reason),
    };
  }
};

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskBrowserPageState);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskBrowserChangeEvent);

namespace tessellar::tasks {

inline constexpr std::string_view task_browser_change_event = "tessellar:task-browser-change";

// None when the task has no session. A stored anchor that does not read fails the read.
// "Unable to load task browser session for {taskId}: {error}".
core::Outcome<std::optional<records::TaskBrowserSession>> get_task_browser_session(const core::sqlite::Connection& db,
                                                                                   std::string_view task_id);
// The task's session, created (about:blank, "loading") when missing; "Task {taskId} was not found".
core::Outcome<records::TaskBrowserSession> ensure_task_browser_session(const core::sqlite::Connection& db,
                                                                       std::string_view task_id);

// Stores a report of the page script, after checking it as outside input: the session must be the task's, the URL
// one a window may open, the texts within their limits; attributes that look like secrets are dropped.
core::Outcome<records::TaskBrowserSession> update_task_browser_session_page_state(const core::sqlite::Connection& db,
                                                                                  std::string_view task_id,
                                                                                  std::string_view session_id,
                                                                                  records::TaskBrowserPageState state);

// The anchor as the page sends it, limited and with secret-looking attributes left out.
records::TaskCommentDomAnchor sanitize_page_anchor(records::TaskCommentDomAnchor anchor);

// The window operations: each opens its own connection.
core::Outcome<records::TaskBrowserSession> show_task_browser(const core::AppHandle& app, std::string_view task_id);
core::Outcome<records::TaskBrowserSession> navigate_task_browser(const core::AppHandle& app, std::string_view task_id,
                                                                 std::string_view url);
core::Outcome<records::TaskBrowserSession> set_task_browser_inspect_mode(const core::AppHandle& app,
                                                                         std::string_view task_id, bool enabled);
core::Outcome<records::TaskBrowserSession> reveal_task_browser_dom_anchor(const core::AppHandle& app,
                                                                          std::string_view task_id,
                                                                          const records::TaskCommentDomAnchor& anchor);
// Runs a script in the task's open window (desktop end-to-end runs only; the caller checks).
core::Outcome<void> evaluate_in_task_browser(const core::AppHandle& app, std::string_view task_id,
                                             std::string_view script);

// Announces the session's state with `reason` to the main window.
core::Outcome<void> emit_task_browser_change(const core::AppHandle& app, const records::TaskBrowserSession& session,
                                             std::string_view reason);

// The page script with its placeholders filled: the keep-IPC flag, the task and session ids, the inspect mode and
// the window's report key.
std::string task_browser_page_script(bool keep_ipc, std::string_view task_id, std::string_view session_id,
                                     bool inspect_mode, std::string_view report_key);

// True only when TESSELLAR_DESKTOP_E2E is exactly "1", read at each call.
bool desktop_e2e_enabled();

}  // namespace tessellar::tasks
