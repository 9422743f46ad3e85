#pragma once
// How services announce a change so that the desktop window and the paired remote clients read it again. Each
// announcement goes out twice, first as a remote event into the application state's broadcast, then as a window
// event in the main window. Both halves are best effort: callers drop the result.
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/failure.hpp"
#include "json/api.hpp"
#include "json/fields.hpp"
#include "json/value.hpp"
#include "records/mail.hpp"

namespace tessellar::core {

inline constexpr std::string_view main_window_label = "main";

struct TaskChangeEvent {
  std::vector<std::string> task_ids;
  std::string reason;

  friend bool operator==(const TaskChangeEvent&, const TaskChangeEvent&) = default;
  static constexpr std::string_view json_name = "TaskChangeEvent";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("taskIds", &TaskChangeEvent::task_ids),
                           json::field("reason", &TaskChangeEvent::reason)};
  }
};

struct SessionChangeEvent {
  std::vector<std::string> session_ids;
  std::string reason;

  friend bool operator==(const SessionChangeEvent&, const SessionChangeEvent&) = default;
  static constexpr std::string_view json_name = "SessionChangeEvent";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("sessionIds", &SessionChangeEvent::session_ids),
                           json::field("reason", &SessionChangeEvent::reason)};
  }
};

struct InboxChangeEvent {
  std::vector<std::string> delivery_ids;
  std::string reason;

  friend bool operator==(const InboxChangeEvent&, const InboxChangeEvent&) = default;
  static constexpr std::string_view json_name = "InboxChangeEvent";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("deliveryIds", &InboxChangeEvent::delivery_ids),
                           json::field("reason", &InboxChangeEvent::reason)};
  }
};

// Topic "task.updated" (taskId: the first id), window event "tessellar:task-change".
Outcome<void> emit_task_change(const AppHandle& app, std::string_view reason, std::vector<std::string> task_ids);
// Topic "session.updated" (sessionId: the first id), window event "tessellar:session-change".
Outcome<void> emit_session_change(const AppHandle& app, std::string_view reason, std::vector<std::string> session_ids);
// Topic "inbox.updated" (deliveryId: the first id), window event "tessellar:inbox-change".
Outcome<void> emit_inbox_change(const AppHandle& app, std::string_view reason, std::vector<std::string> delivery_ids);
// Topic "notification.intent" (projectId, taskId, deliveryId from the intent), "tessellar:notification-intent".
Outcome<void> emit_notification_intent(const AppHandle& app, const records::NotificationIntent& intent);

// The window half alone: the detail given as compact JSON text, delivered to the main window. Fails with
// "Main webview window unavailable while emitting {}" or "Unable to deliver {}: {}".
Outcome<void> emit_window_event_json(const AppHandle& app, std::string_view event_name, std::string_view detail_json);

// A free JSON value as the detail (object keys in ascending order).
Outcome<void> emit_window_event(const AppHandle& app, std::string_view event_name, const json::JsonValue& payload);

// After a change of the managed Pi setup: the window reloads its setup page on "tessellar:pi-setup-change" (the
// detail as given), and the dispatcher looks again at once, so work that waited for Pi starts now rather than at the
// end of its back-off. Best effort, like every announcement.
void announce_pi_setup_change(const AppHandle& app, std::string_view reason, const json::JsonValue& detail);

// A record as the detail (keys in declared order).
template <class Payload>
Outcome<void> emit_window_event(const AppHandle& app, std::string_view event_name, const Payload& payload) {
  std::string detail;
  try {
    detail = json::to_text(payload);
  } catch (const std::exception& error) {
    return core::failure("Unable to serialize " + std::string(event_name) + " payload: " + error.what());
  }
  return emit_window_event_json(app, event_name, detail);
}

}  // namespace tessellar::core
