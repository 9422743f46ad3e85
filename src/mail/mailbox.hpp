#pragma once
// The mailbox: one message row and one delivery row per piece of mail, the sending core every sender goes through,
// the delivery step (agent work, a lane worker's live session, or the operator's inbox) and the one reading of
// delivery rows into MailboxMessage records. Every operation works on the connection it is given.
//
// Once both rows are stored the mail counts as sent: a delivery that fails afterwards is logged as a warning and
// left unnotified, and retry_undelivered_mail (a dispatcher tick step) delivers it later. Failing the send instead
// would make the caller send the same mail again.
#include <cstddef>
#include <optional>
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

using core::sqlite::Connection;

// The operator as a mail party.
inline constexpr std::string_view desktop_user_id = "desktop-user";
inline constexpr std::string_view desktop_user_label = "User";

struct ResolvedSender {
  std::string sender_type;
  std::string sender_label;
  std::optional<std::string> sender_id;
};

struct ResolvedRecipient {
  std::string recipient_type;  // "user", "agent" or "assignment"
  std::string recipient_label;
  std::optional<std::string> recipient_id;
  std::optional<std::string> assignment_id;
  std::optional<records::TaskLaneAssignment> assignment;  // exactly for "assignment"
};

// The fixed recipient of mail to the operator.
ResolvedRecipient user_recipient();
// The label of mail sent as a user: the given label unless it is absent or blank, else "User".
std::string user_sender_label(const std::optional<std::string>& sender_label);

// The SELECT of every mailbox list; each list adds its own WHERE and ORDER BY.
std::string mailbox_row_query();

core::Outcome<records::MailboxMessage> send_mailbox_message_internal(const core::AppHandle& app, const Connection& db,
                                                                     const ResolvedSender& sender,
                                                                     const std::optional<std::string>& session_id,
                                                                     const records::SendMailboxMessageInput& input);

// The message row and its one delivery row, unread and unnotified, both at `now`. `message_failure` and
// `delivery_failure` are the error texts, each with one "{}" for the database error; a failed delivery insert
// leaves the message row, which no list shows.
core::Outcome<void> store_message_rows(const Connection& db, std::string_view message_id, std::string_view delivery_id,
                                       std::string_view project_id, const std::optional<std::string>& task_id,
                                       const ResolvedSender& sender, std::string_view body, std::string_view priority,
                                       const ResolvedRecipient& recipient, std::string_view now,
                                       std::string_view message_failure, std::string_view delivery_failure);

// Where a delivery failed: before the recipient was reached, or in the live session of an assignment.
struct DeliveryFailure {
  bool live = false;
  std::string error;
};

// Notifies the recipient and records it; user deliveries are left as they are.
std::expected<void, DeliveryFailure> deliver_message(const core::AppHandle& app, const Connection& db,
                                                     std::string_view project_id,
                                                     const std::optional<std::string>& task_id,
                                                     std::string_view sender_label, std::string_view priority,
                                                     std::string_view delivery_id, const ResolvedRecipient& recipient);

// The dispatcher tick's step: delivers agent and active-assignment mail that is neither notified nor read (a send
// whose delivery failed, or one made before a restart). Returns how many were delivered; a failure of one delivery
// is logged once and retried on the next tick.
core::Outcome<std::size_t> retry_undelivered_mail(const core::AppHandle& app, const Connection& db);

std::string build_unread_mail_delivery_message(const std::optional<std::string>& task_id, std::string_view sender_label,
                                               std::string_view priority);
core::Outcome<std::string> build_assignment_label(const Connection& db, const records::TaskLaneAssignment& assignment);
core::Outcome<std::optional<records::TaskLaneAssignment>> load_assignment(const Connection& db,
                                                                          std::string_view assignment_id);
// Stamps the delivery notified; with `assignment_id`, only while the delivery is still that assignment's (a rotation
// during the push carried it to the new session, which is still to be told).
core::Outcome<void> mark_delivery_notified(const Connection& db, std::string_view delivery_id,
                                           const std::optional<std::string>& assignment_id = std::nullopt);
// Moves the unread mail of an assignment whose session was rotated to the assignment that replaced it, unnotified,
// so that the worker's mailbox check finds it and the retry step tells the new session. Mail left on the replaced
// assignment would reach no worker.
core::Outcome<void> carry_unread_assignment_mail(const Connection& db, std::string_view from_assignment_id,
                                                 std::string_view to_assignment_id, std::string_view now);

core::Outcome<std::vector<records::MailboxMessage>> load_messages_with_sql(const Connection& db, std::string_view sql,
                                                                           const std::vector<std::string>& parameters);
core::Outcome<records::MailboxMessage> get_message_delivery(const Connection& db, std::string_view delivery_id);

// The deliveries with these ids, newest message first (the answer of every mark and archive).
core::Outcome<std::vector<records::MailboxMessage>> load_deliveries_by_id(const Connection& db,
                                                                          const std::vector<std::string>& delivery_ids);

// Stamps the given deliveries read (with the reading session) or archived, and updated_at, in one statement, at
// the current time. `failure` is the error text with one "{}" for the database error.
enum class DeliveryStamp { read, archived };
core::Outcome<void> stamp_deliveries(const Connection& db, DeliveryStamp stamp,
                                     const std::optional<std::string>& read_session_id,
                                     const std::vector<std::string>& delivery_ids, std::string_view failure);

// Of `candidates`, those to change: every one when `requested` is absent or empty, else those whose id it names.
std::vector<std::string> select_deliveries(const std::vector<records::MailboxMessage>& candidates,
                                           const std::optional<std::vector<std::string>>& requested);

}  // namespace tessellar::mail
