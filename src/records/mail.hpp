#pragma once
// Messaging: mailbox deliveries and the inputs that send, read and archive them; Telegram channels
// with their settings, activity and setup helpers; the notification intents raised for the operator;
// and the system notification requests and states. No key is ever left out; absent values are
// written as null. A channel's bot token is accepted in `TelegramChannelConfigInput` only, and is
// never written by any record: clients learn only `secretConfigured`.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "platform/result.hpp"

#include "json/api.hpp"
#include "json/fields.hpp"
#include "records/secret_text.hpp"

namespace tessellar::records {

// ---- mailbox ------------------------------------------------------------------------------------

struct MailboxMessage {
  std::string delivery_id;
  std::string message_id;
  std::string project_id;
  std::optional<std::string> task_id;
  std::optional<std::string> task_number;
  std::optional<std::string> task_title;
  std::string sender_type;  // such as "user", "agent" or "role_instance"
  std::optional<std::string> sender_id;
  std::string sender_label;
  std::string recipient_type;  // "user", "agent" or "assignment"
  std::optional<std::string> recipient_id;
  std::string recipient_label;
  std::optional<std::string> assignment_id;
  std::string body;
  std::string priority;  // "normal" or "interrupt"
  std::optional<std::string> read_at;
  std::optional<std::string> read_session_id;  // "desktop-user" when the operator marked it read
  std::optional<std::string> archived_at;
  std::optional<std::string> last_notified_at;
  std::string created_at;
  std::string updated_at;
  // In a task's mail list: why mail for an agent has not gone out to it yet.
  std::optional<std::string> held_reason;

  friend bool operator==(const MailboxMessage&, const MailboxMessage&) = default;

  static constexpr std::string_view json_name = "MailboxMessage";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("deliveryId", &MailboxMessage::delivery_id),
        json::field("messageId", &MailboxMessage::message_id),
        json::field("projectId", &MailboxMessage::project_id),
        json::field("taskId", &MailboxMessage::task_id),
        json::field("taskNumber", &MailboxMessage::task_number),
        json::field("taskTitle", &MailboxMessage::task_title),
        json::field("senderType", &MailboxMessage::sender_type),
        json::field("senderId", &MailboxMessage::sender_id),
        json::field("senderLabel", &MailboxMessage::sender_label),
        json::field("recipientType", &MailboxMessage::recipient_type),
        json::field("recipientId", &MailboxMessage::recipient_id),
        json::field("recipientLabel", &MailboxMessage::recipient_label),
        json::field("assignmentId", &MailboxMessage::assignment_id),
        json::field("body", &MailboxMessage::body),
        json::field("priority", &MailboxMessage::priority),
        json::field("readAt", &MailboxMessage::read_at),
        json::field("readSessionId", &MailboxMessage::read_session_id),
        json::field("archivedAt", &MailboxMessage::archived_at),
        json::field("lastNotifiedAt", &MailboxMessage::last_notified_at),
        json::field("createdAt", &MailboxMessage::created_at),
        json::field("updatedAt", &MailboxMessage::updated_at),
        json::field("heldReason", &MailboxMessage::held_reason),
    };
  }
};

// Recipient kinds and priorities are the mailbox service's check; any text reads.
struct SendMailboxMessageInput {
  std::optional<std::string> project_id;
  std::optional<std::string> task_id;
  std::string recipient_type;  // "user", "agent", "assignment" or "active_assignment"
  std::optional<std::string> recipient_id;
  std::optional<std::string> sender_label;
  std::string body;
  std::optional<std::string> priority;  // "normal" (the default) or "interrupt"

  friend bool operator==(const SendMailboxMessageInput&, const SendMailboxMessageInput&) = default;

  static constexpr std::string_view json_name = "SendMailboxMessageInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::defaulted("projectId", &SendMailboxMessageInput::project_id),
        json::defaulted("taskId", &SendMailboxMessageInput::task_id),
        json::field("recipientType", &SendMailboxMessageInput::recipient_type),
        json::defaulted("recipientId", &SendMailboxMessageInput::recipient_id),
        json::defaulted("senderLabel", &SendMailboxMessageInput::sender_label),
        json::field("body", &SendMailboxMessageInput::body),
        json::defaulted("priority", &SendMailboxMessageInput::priority),
    };
  }
};

// Absent (or null) and empty both mean every delivery to the user that is still unread.
struct MarkMailboxMessagesReadInput {
  std::optional<std::vector<std::string>> delivery_ids;

  friend bool operator==(const MarkMailboxMessagesReadInput&, const MarkMailboxMessagesReadInput&) = default;

  static constexpr std::string_view json_name = "MarkMailboxMessagesReadInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("deliveryIds", &MarkMailboxMessagesReadInput::delivery_ids)};
  }
};

// Absent (or null) and empty both mean every delivery to the user that is not archived.
struct ArchiveMailboxMessagesInput {
  std::optional<std::vector<std::string>> delivery_ids;

  friend bool operator==(const ArchiveMailboxMessagesInput&, const ArchiveMailboxMessagesInput&) = default;

  static constexpr std::string_view json_name = "ArchiveMailboxMessagesInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("deliveryIds", &ArchiveMailboxMessagesInput::delivery_ids)};
  }
};

// ---- channels -----------------------------------------------------------------------------------

enum class TelegramNotificationScope : std::uint8_t { all_projects, active_project };
constexpr auto json_enum_names(TelegramNotificationScope) {
  return std::array<std::string_view, 2>{"all_projects", "active_project"};
}

// A channel's Telegram settings as stored in the channel row and returned; never the token. When
// read back, `commandsEnabled` is required and a missing scope means every project.
struct TelegramChannelConfig {
  std::optional<std::string> bot_username;
  std::optional<std::string> api_base_url;  // null: the public Bot API
  std::optional<std::string> chat_id;
  std::optional<std::string> chat_title;
  std::optional<std::string> chat_type;
  bool commands_enabled = false;
  TelegramNotificationScope notification_scope = TelegramNotificationScope::all_projects;
  // In a group chat, the Telegram user id of the member who set the channel up: only they may prompt the supervisor
  // or run acting commands. Absent in documents written before it was kept.
  std::optional<std::string> owner_user_id;

  friend bool operator==(const TelegramChannelConfig&, const TelegramChannelConfig&) = default;

  static constexpr std::string_view json_name = "TelegramChannelConfig";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("botUsername", &TelegramChannelConfig::bot_username),
        json::field("apiBaseUrl", &TelegramChannelConfig::api_base_url),
        json::field("chatId", &TelegramChannelConfig::chat_id),
        json::field("chatTitle", &TelegramChannelConfig::chat_title),
        json::field("chatType", &TelegramChannelConfig::chat_type),
        json::field("commandsEnabled", &TelegramChannelConfig::commands_enabled),
        json::defaulted("notificationScope", &TelegramChannelConfig::notification_scope),
        json::defaulted("ownerUserId", &TelegramChannelConfig::owner_user_id),
    };
  }
};

struct ChannelSummary {
  std::string id;
  std::string kind;  // "telegram"
  std::string name;
  bool enabled = false;
  std::string status;  // such as "ready" or "needs_setup"
  std::string target_agent_id;
  std::optional<std::string> default_project_id;
  std::optional<std::string> default_project_name;
  std::optional<std::string> last_error;
  std::optional<std::string> last_activity_at;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const ChannelSummary&, const ChannelSummary&) = default;

  static constexpr std::string_view json_name = "ChannelSummary";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &ChannelSummary::id),
        json::field("kind", &ChannelSummary::kind),
        json::field("name", &ChannelSummary::name),
        json::field("enabled", &ChannelSummary::enabled),
        json::field("status", &ChannelSummary::status),
        json::field("targetAgentId", &ChannelSummary::target_agent_id),
        json::field("defaultProjectId", &ChannelSummary::default_project_id),
        json::field("defaultProjectName", &ChannelSummary::default_project_name),
        json::field("lastError", &ChannelSummary::last_error),
        json::field("lastActivityAt", &ChannelSummary::last_activity_at),
        json::field("createdAt", &ChannelSummary::created_at),
        json::field("updatedAt", &ChannelSummary::updated_at),
    };
  }
};

// The summary's keys with `secretConfigured` and `telegram` after `defaultProjectName`.
struct ChannelDetail {
  std::string id;
  std::string kind;
  std::string name;
  bool enabled = false;
  std::string status;
  std::string target_agent_id;
  std::optional<std::string> default_project_id;
  std::optional<std::string> default_project_name;
  bool secret_configured = false;
  std::optional<TelegramChannelConfig> telegram;
  std::optional<std::string> last_error;
  std::optional<std::string> last_activity_at;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const ChannelDetail&, const ChannelDetail&) = default;

  static constexpr std::string_view json_name = "ChannelDetail";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &ChannelDetail::id),
        json::field("kind", &ChannelDetail::kind),
        json::field("name", &ChannelDetail::name),
        json::field("enabled", &ChannelDetail::enabled),
        json::field("status", &ChannelDetail::status),
        json::field("targetAgentId", &ChannelDetail::target_agent_id),
        json::field("defaultProjectId", &ChannelDetail::default_project_id),
        json::field("defaultProjectName", &ChannelDetail::default_project_name),
        json::field("secretConfigured", &ChannelDetail::secret_configured),
        json::field("telegram", &ChannelDetail::telegram),
        json::field("lastError", &ChannelDetail::last_error),
        json::field("lastActivityAt", &ChannelDetail::last_activity_at),
        json::field("createdAt", &ChannelDetail::created_at),
        json::field("updatedAt", &ChannelDetail::updated_at),
    };
  }
};

// Telegram settings to apply. The token is held as a SecretText, so writing this record (to a log,
// say) shows only that one was given.
struct TelegramChannelConfigInput {
  std::optional<SecretText> bot_token;
  std::optional<std::string> api_base_url;  // check with validate_bot_api_base_url before use
  std::optional<std::string> chat_id;       // text; a JSON number is refused
  std::optional<std::string> chat_title;
  std::optional<std::string> chat_type;
  std::optional<bool> commands_enabled;  // absent or null: keep what is stored
  std::optional<TelegramNotificationScope> notification_scope;
  std::optional<std::string> owner_user_id;  // from the chosen chat candidate's `fromUserId`

  friend bool operator==(const TelegramChannelConfigInput&, const TelegramChannelConfigInput&) = default;

  static constexpr std::string_view json_name = "TelegramChannelConfigInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::defaulted("botToken", &TelegramChannelConfigInput::bot_token),
        json::defaulted("apiBaseUrl", &TelegramChannelConfigInput::api_base_url),
        json::defaulted("chatId", &TelegramChannelConfigInput::chat_id),
        json::defaulted("chatTitle", &TelegramChannelConfigInput::chat_title),
        json::defaulted("chatType", &TelegramChannelConfigInput::chat_type),
        json::defaulted("commandsEnabled", &TelegramChannelConfigInput::commands_enabled),
        json::defaulted("notificationScope", &TelegramChannelConfigInput::notification_scope),
        json::defaulted("ownerUserId", &TelegramChannelConfigInput::owner_user_id),
    };
  }
};

// Every key optional; the channel service decides what an absent key means on create and update.
struct ChannelUpsertInput {
  std::optional<std::string> kind;
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<std::string> target_agent_id;
  std::optional<std::string> default_project_id;
  std::optional<TelegramChannelConfigInput> telegram;

  friend bool operator==(const ChannelUpsertInput&, const ChannelUpsertInput&) = default;

  static constexpr std::string_view json_name = "ChannelUpsertInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::defaulted("kind", &ChannelUpsertInput::kind),
        json::defaulted("name", &ChannelUpsertInput::name),
        json::defaulted("enabled", &ChannelUpsertInput::enabled),
        json::defaulted("targetAgentId", &ChannelUpsertInput::target_agent_id),
        json::defaulted("defaultProjectId", &ChannelUpsertInput::default_project_id),
        json::defaulted("telegram", &ChannelUpsertInput::telegram),
    };
  }
};

// Accepts an https address, or http on a loopback host (localhost, 127.0.0.0/8, [::1]) for local
// test servers. Anything else, user credentials in the address included, is refused with the
// validation error text, which never repeats the address. The reader takes any text; the channel
// service calls this on the trimmed value before storing it.
platform::TextResult<void> validate_bot_api_base_url(std::string_view url);

struct ChannelActivityEntry {
  std::string id;
  std::string channel_id;
  std::string direction;     // "inbound" or "outbound"
  std::string message_kind;  // a chat message, a command, a notification, ...
  std::optional<std::string> external_message_id;
  std::optional<std::string> chat_id;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::string body;
  std::string status;  // such as "queued", "dispatched", "completed" or "failed"
  std::optional<std::string> error;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const ChannelActivityEntry&, const ChannelActivityEntry&) = default;

  static constexpr std::string_view json_name = "ChannelActivityEntry";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &ChannelActivityEntry::id),
        json::field("channelId", &ChannelActivityEntry::channel_id),
        json::field("direction", &ChannelActivityEntry::direction),
        json::field("messageKind", &ChannelActivityEntry::message_kind),
        json::field("externalMessageId", &ChannelActivityEntry::external_message_id),
        json::field("chatId", &ChannelActivityEntry::chat_id),
        json::field("sessionId", &ChannelActivityEntry::session_id),
        json::field("runId", &ChannelActivityEntry::run_id),
        json::field("body", &ChannelActivityEntry::body),
        json::field("status", &ChannelActivityEntry::status),
        json::field("error", &ChannelActivityEntry::error),
        json::field("createdAt", &ChannelActivityEntry::created_at),
        json::field("updatedAt", &ChannelActivityEntry::updated_at),
    };
  }
};

struct TelegramBotValidation {
  std::string bot_id;
  std::string username;
  std::string display_name;

  friend bool operator==(const TelegramBotValidation&, const TelegramBotValidation&) = default;

  static constexpr std::string_view json_name = "TelegramBotValidation";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("botId", &TelegramBotValidation::bot_id),
        json::field("username", &TelegramBotValidation::username),
        json::field("displayName", &TelegramBotValidation::display_name),
    };
  }
};

struct TelegramChatCandidate {
  std::string chat_id;
  std::string title;
  std::string chat_type;
  std::optional<std::string> username;
  std::optional<std::string> last_message_text;
  std::optional<std::string> last_message_at;
  // The Telegram user id of who wrote the last message; kept with the chat as its owner when it is chosen.
  std::optional<std::string> from_user_id;

  friend bool operator==(const TelegramChatCandidate&, const TelegramChatCandidate&) = default;

  static constexpr std::string_view json_name = "TelegramChatCandidate";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("chatId", &TelegramChatCandidate::chat_id),
        json::field("title", &TelegramChatCandidate::title),
        json::field("chatType", &TelegramChatCandidate::chat_type),
        json::field("username", &TelegramChatCandidate::username),
        json::field("lastMessageText", &TelegramChatCandidate::last_message_text),
        json::field("lastMessageAt", &TelegramChatCandidate::last_message_at),
        json::field("fromUserId", &TelegramChatCandidate::from_user_id),
    };
  }
};

// ---- notification intents -----------------------------------------------------------------------

enum class NotificationEventType : std::uint8_t {
  mailbox_message_received,
  task_awaiting_user_approval,
  task_awaiting_user_intervention,
  task_assigned_to_user,
  session_reply_completed,
};
constexpr auto json_enum_names(NotificationEventType) {
  return std::array<std::string_view, 5>{"mailbox_message_received", "task_awaiting_user_approval",
                                         "task_awaiting_user_intervention", "task_assigned_to_user",
                                         "session_reply_completed"};
}

enum class NotificationActionType : std::uint8_t { open_inbox, open_task, open_session };
constexpr auto json_enum_names(NotificationActionType) {
  return std::array<std::string_view, 3>{"open_inbox", "open_task", "open_session"};
}

enum class NotificationActionTarget : std::uint8_t { details, review };
constexpr auto json_enum_names(NotificationActionTarget) {
  return std::array<std::string_view, 2>{"details", "review"};
}

struct NotificationAction {
  NotificationActionType type = NotificationActionType::open_inbox;
  std::optional<std::string> task_id;
  std::optional<std::string> session_id;
  std::optional<NotificationActionTarget> target;

  friend bool operator==(const NotificationAction&, const NotificationAction&) = default;

  static constexpr std::string_view json_name = "NotificationAction";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("type", &NotificationAction::type),
        json::field("taskId", &NotificationAction::task_id),
        json::field("sessionId", &NotificationAction::session_id),
        json::field("target", &NotificationAction::target),
    };
  }
};

struct NotificationIntent {
  std::string id;  // for a mail delivery "notification-mailbox-" and the delivery id
  NotificationEventType event_type = NotificationEventType::mailbox_message_received;
  std::string title;
  std::string body;
  std::string tag;  // for a mail delivery "mailbox:" and the delivery id
  std::optional<std::string> project_id;
  std::optional<std::string> task_id;
  std::optional<std::string> delivery_id;
  NotificationAction action;
  std::string occurred_at;

  friend bool operator==(const NotificationIntent&, const NotificationIntent&) = default;

  static constexpr std::string_view json_name = "NotificationIntent";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &NotificationIntent::id),
        json::field("eventType", &NotificationIntent::event_type),
        json::field("title", &NotificationIntent::title),
        json::field("body", &NotificationIntent::body),
        json::field("tag", &NotificationIntent::tag),
        json::field("projectId", &NotificationIntent::project_id),
        json::field("taskId", &NotificationIntent::task_id),
        json::field("deliveryId", &NotificationIntent::delivery_id),
        json::field("action", &NotificationIntent::action),
        json::field("occurredAt", &NotificationIntent::occurred_at),
    };
  }
};

// ---- system notifications -----------------------------------------------------------------------

struct SystemNotificationRequest {
  std::string title;
  std::string body;
  std::optional<std::string> tag;
  std::optional<std::string> icon_path;

  friend bool operator==(const SystemNotificationRequest&, const SystemNotificationRequest&) = default;

  static constexpr std::string_view json_name = "SystemNotificationRequest";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("title", &SystemNotificationRequest::title),
        json::field("body", &SystemNotificationRequest::body),
        json::field("tag", &SystemNotificationRequest::tag),
        json::field("iconPath", &SystemNotificationRequest::icon_path),
    };
  }
};

enum class SystemNotificationPermissionState : std::uint8_t {
  unsupported,
  not_determined,
  denied,
  granted,
  provisional,
  ephemeral,
};
constexpr auto json_enum_names(SystemNotificationPermissionState) {
  return std::array<std::string_view, 6>{"unsupported", "not_determined", "denied",
                                         "granted",     "provisional",    "ephemeral"};
}

struct SystemNotificationEnvironmentStatus {
  std::string platform;
  bool native_supported = false;
  std::optional<std::string> reason;
  std::optional<std::string> app_bundle_path;

  friend bool operator==(const SystemNotificationEnvironmentStatus&,
                         const SystemNotificationEnvironmentStatus&) = default;

  static constexpr std::string_view json_name = "SystemNotificationEnvironmentStatus";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("platform", &SystemNotificationEnvironmentStatus::platform),
        json::field("nativeSupported", &SystemNotificationEnvironmentStatus::native_supported),
        json::field("reason", &SystemNotificationEnvironmentStatus::reason),
        json::field("appBundlePath", &SystemNotificationEnvironmentStatus::app_bundle_path),
    };
  }
};

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::MailboxMessage);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SendMailboxMessageInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::MarkMailboxMessagesReadInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ArchiveMailboxMessagesInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TelegramChannelConfig);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ChannelSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ChannelDetail);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TelegramChannelConfigInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ChannelUpsertInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ChannelActivityEntry);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TelegramBotValidation);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TelegramChatCandidate);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::NotificationAction);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::NotificationIntent);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SystemNotificationRequest);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SystemNotificationEnvironmentStatus);
