/*
 * Runs each mailbox operation on a connection that lives for that one call, then tells the rest of
 * the application what changed. The list commands only pass the answer through. The changing ones
 * log and emit only after the operation has succeeded, so a failed one announces nothing. Results
 * of the announcements are dropped, because the change is already made by then and a failed event
 * must not make the command look failed.
 */
#include "mail/mailbox_commands.hpp"

#include <fmt/format.h>

#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/sqlite.hpp"
#include "mail/inbox.hpp"
#include "mail/notifications.hpp"

namespace tessellar::mail::commands {
namespace {

// The operation must return an Outcome, since a failure to open goes out through the same return
// type. The connection is gone once this returns, so a result must not refer to it.
template <class Operation>
auto with_connection(Operation&& operation) -> decltype(operation(std::declval<core::sqlite::Connection&>())) {
  auto conn = TESSELLAR_TRY(core::open_connection());
  return operation(conn);
}

std::vector<std::string> ids_of(const std::vector<records::MailboxMessage>& mail) {
  std::vector<std::string> ids;
  ids.reserve(mail.size());
  for (const auto& m : mail) ids.push_back(m.delivery_id);
  return ids;
}

// The log line and the inbox change of a change that touched at least one delivery.
void announce(const core::AppHandle& app, const std::vector<records::MailboxMessage>& changed, std::string_view target,
              std::string_view reason, const std::string& message) {
  // A change that matched nothing, such as marking mail that yields an empty list, writes no log
  // line and sends no event.
  if (changed.empty()) return;
  app.state().log("info", target, message);
  (void)core::emit_inbox_change(app, reason, ids_of(changed));
}

}  // namespace

Result<std::vector<records::MailboxMessage>> list_task_messages(const std::string& task_id) {
  return with_connection([&](core::sqlite::Connection& db) { return list_task_mail(db, task_id); });
}

Result<std::vector<records::MailboxMessage>> list_inbox_messages(const std::optional<std::string>& project_id,
                                                                 bool include_archived) {
  return with_connection(
      [&](core::sqlite::Connection& db) { return list_user_messages(db, project_id, include_archived); });
}

Result<records::MailboxMessage> send_mailbox_message(const core::AppHandle& app,
                                                     const records::SendMailboxMessageInput& input) {
  // The failure check comes first because every later step reads the stored message through
  // `sent`.
  return with_connection([&](core::sqlite::Connection& db) -> Result<records::MailboxMessage> {
    auto sent = send_mailbox_message_from_user(app, db, input);
    if (!sent) return sent;
    app.state().log("info", "mailbox.sent",
                    fmt::format("Sent mailbox delivery {} to {}", sent->delivery_id, sent->recipient_label));
    (void)core::emit_inbox_change(app, "mailbox.sent", {sent->delivery_id});
    // Mail without a task changes the inbox only; mail with one also changes what that task shows.
    if (sent->task_id) (void)core::emit_task_change(app, "mailbox.sent", {*sent->task_id});
    (void)publish_mailbox_notification(app, db, *sent);
    return sent;
  });
}

Result<std::vector<records::MailboxMessage>> archive_mailbox_messages(
    const core::AppHandle& app, const records::ArchiveMailboxMessagesInput& input) {
  return with_connection([&](core::sqlite::Connection& db) -> Result<std::vector<records::MailboxMessage>> {
    auto archived = archive_user_messages(db, input.delivery_ids);
    if (!archived) return archived;
    announce(app, *archived, "mailbox.archived", "mailbox.archived",
             fmt::format("Archived {} mailbox deliveries", archived->size()));
    return archived;
  });
}

Result<std::vector<records::MailboxMessage>> mark_mailbox_messages_read(
    const core::AppHandle& app, const records::MarkMailboxMessagesReadInput& input) {
  return with_connection([&](core::sqlite::Connection& db) -> Result<std::vector<records::MailboxMessage>> {
    auto marked = mark_user_messages_read(db, input.delivery_ids);
    if (!marked) return marked;
    announce(app, *marked, "mailbox.read", "mailbox.read",
             fmt::format("Marked {} mailbox deliveries read", marked->size()));
    return marked;
  });
}

}  // namespace tessellar::mail::commands
