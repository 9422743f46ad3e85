#pragma once
// Notification intents: the one record that tells the operator something needs them. This builds the intents of
// mailbox deliveries and task attention, and fans each one out to every way of reaching the operator. The Telegram
// and web push ways are services their owners offer through the publisher's application state; the app event way
// (the window and the remote clients) is built in. The fan-out runs on a worker of its own, each way under a time
// limit, so that publishing never waits on the network.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/mail.hpp"
#include "records/tasks.hpp"

namespace tessellar::core {
class AppHandle;
namespace sqlite {
class Connection;
}
}  // namespace tessellar::core

namespace tessellar::mail {

enum class NotificationDeliveryChannel : std::uint8_t { telegram, app_event, web_push };
enum class NotificationDeliveryStatus : std::uint8_t { delivered, skipped, failed };

struct NotificationDeliveryOutcome {
  NotificationDeliveryChannel channel = NotificationDeliveryChannel::app_event;
  NotificationDeliveryStatus status = NotificationDeliveryStatus::skipped;
  std::optional<std::string> error;  // only with failed
  friend bool operator==(const NotificationDeliveryOutcome&, const NotificationDeliveryOutcome&) = default;
};

// One way of reaching the operator. Runs on a thread of the fan-out's (it opens its own database connection when it
// needs one); `app` is the publisher's application handle. `cancel` is asked to stop when the application stops: a
// way that waits on the network gives up then. True when it reached someone, false when there was nothing to do, or
// why it failed.
using NotificationSink = std::function<core::Outcome<bool>(const core::AppHandle& app,
                                                           const records::NotificationIntent&, std::stop_token cancel)>;

// A way that has not answered within its time limit is reported as failed and left to finish on its own (the
// application's stop waits for it).
inline constexpr std::chrono::milliseconds default_notification_sink_time_limit{15000};

// The Telegram way, which the channels folder implements and start-up puts into the state's services; the fan-out
// uses it for the telegram outcome of every intent.
class ChannelNotifications {
 public:
  virtual ~ChannelNotifications() = default;
  // True when at least one chat got the intent, false when none was meant to.
  virtual core::Outcome<bool> deliver(const records::NotificationIntent& intent) = 0;
  virtual std::chrono::milliseconds time_limit() const { return default_notification_sink_time_limit; }
};

// The web push way, which the remote server implements and start-up puts into the state's services, likewise for
// the web_push outcome.
struct NotificationWay {
  NotificationSink sink;
  std::chrono::milliseconds time_limit = default_notification_sink_time_limit;
};

// The app event way.
NotificationSink app_event_notification_sink();

// Collapses white space runs to one space and caps the text at 140 characters (139 and "…").
std::string truncate_notification_text(std::string_view text);
std::string resolve_notification_project_label(const core::sqlite::Connection& db, std::string_view project_id);
std::string build_session_reply_completed_notification_body(const std::optional<std::string>& project_label,
                                                            const std::optional<std::string>& session_title,
                                                            std::string_view reply_text);

// Queues the fan-out and returns at once. The outcomes, always three in the order telegram, app_event, web_push,
// are ready when the worker is done; callers may drop them. `app` is copied for the worker and must stay valid
// until then (the application's handle lives for the whole process).
std::shared_future<std::vector<NotificationDeliveryOutcome>> dispatch_notification_intent(
    const core::AppHandle& app, const records::NotificationIntent& intent);

// The intent of a delivery addressed to the user; none for any other recipient.
std::optional<records::NotificationIntent> mailbox_notification(const core::sqlite::Connection& db,
                                                                const records::MailboxMessage& message);
// Builds and dispatches it.
std::optional<records::NotificationIntent> publish_mailbox_notification(const core::AppHandle& app,
                                                                        const core::sqlite::Connection& db,
                                                                        const records::MailboxMessage& message);

// Reasons: "awaiting_user_approval", "needs_user", "awaiting_user_intervention", "assigned_to_user".
core::Outcome<records::NotificationIntent> task_attention_notification(const core::sqlite::Connection& db,
                                                                       const records::TaskDetail& task,
                                                                       std::string_view reason,
                                                                       const std::optional<std::string>& detail);
// Builds and dispatches it.
core::Outcome<records::NotificationIntent> publish_task_attention_notification(
    const core::AppHandle& app, const core::sqlite::Connection& db, const records::TaskDetail& task,
    std::string_view reason, const std::optional<std::string>& detail);

}  // namespace tessellar::mail
