/*
 * Turns a change into one payload, publishes it to the remote side and then sends it to the main
 * window as JSON text. The remote result is dropped, so an outcome returned to the caller speaks
 * of the window alone. All window events end in emit_window_event_json, which is where delivery
 * failures get their wording.
 */
#include "core/app_events.hpp"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dispatcher_state.hpp"
#include "core/remote_state.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

TESSELLAR_JSON_RECORD(tessellar::core::TaskChangeEvent);
TESSELLAR_JSON_RECORD(tessellar::core::SessionChangeEvent);
TESSELLAR_JSON_RECORD(tessellar::core::InboxChangeEvent);

namespace tessellar::core {

namespace {

// The remote event has room for one id beside its payload: {"t1", "t2"} gives "t1", an empty list
// gives none. The payload still carries the full list.
std::optional<std::string> first_of(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

}  // namespace

Outcome<void> emit_window_event_json(const AppHandle& app, std::string_view event_name, std::string_view detail_json) {
  auto delivered = app.deliver_window_event(main_window_label, event_name, detail_json);
  // Two different failures: an error means the delivery itself went wrong, while a false value
  // below means there was no main window to take it.
  if (!delivered) return core::with_context(delivered.error(), fmt::format("Unable to deliver {}", event_name));
  if (!*delivered) return core::failure(fmt::format("Main webview window unavailable while emitting {}", event_name));
  return {};
}

Outcome<void> emit_window_event(const AppHandle& app, std::string_view event_name, const json::JsonValue& payload) {
  std::string detail;
  try {
    json::append_tree(detail, payload.get());
  } catch (const std::exception& error) {
    // An exception while writing the JSON becomes an ordinary failure, and nothing is delivered.
    return core::failure(fmt::format("Unable to serialize {} payload: {}", event_name, error.what()));
  }
  return emit_window_event_json(app, event_name, detail);
}

Outcome<void> emit_task_change(const AppHandle& app, std::string_view reason, std::vector<std::string> task_ids) {
  // The ids are moved into the payload, so later steps must read payload.task_ids; the parameter
  // no longer holds them.
  const TaskChangeEvent payload{std::move(task_ids), std::string(reason)};
  (void)app.state().remote().publish_remote_event("task.updated", std::nullopt, std::nullopt,
                                                  first_of(payload.task_ids), std::nullopt, payload);
  return emit_window_event(app, "tessellar:task-change", payload);
}

Outcome<void> emit_session_change(const AppHandle& app, std::string_view reason, std::vector<std::string> session_ids) {
  const SessionChangeEvent payload{std::move(session_ids), std::string(reason)};
  (void)app.state().remote().publish_remote_event("session.updated", std::nullopt, first_of(payload.session_ids),
                                                  std::nullopt, std::nullopt, payload);
  return emit_window_event(app, "tessellar:session-change", payload);
}

Outcome<void> emit_inbox_change(const AppHandle& app, std::string_view reason, std::vector<std::string> delivery_ids) {
  const InboxChangeEvent payload{std::move(delivery_ids), std::string(reason)};
  (void)app.state().remote().publish_remote_event("inbox.updated", std::nullopt, std::nullopt, std::nullopt,
                                                  first_of(payload.delivery_ids), payload);
  return emit_window_event(app, "tessellar:inbox-change", payload);
}

// The intent is itself the payload, and its own ids label the remote event, so first_of is not
// needed.
Outcome<void> emit_notification_intent(const AppHandle& app, const records::NotificationIntent& intent) {
  (void)app.state().remote().publish_remote_event("notification.intent", intent.project_id, std::nullopt,
                                                  intent.task_id, intent.delivery_id, intent);
  return emit_window_event(app, "tessellar:notification-intent", intent);
}

// The detail goes only to the window and the reason only to the dispatcher. A window event that
// fails does not hold back the dispatcher check.
void announce_pi_setup_change(const AppHandle& app, std::string_view reason, const json::JsonValue& detail) {
  (void)emit_window_event(app, "tessellar:pi-setup-change", detail);
  (void)request_dispatcher_check(app.state(), reason);
}

}  // namespace tessellar::core
