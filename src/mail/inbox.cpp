/*
 * Reads and changes the mail addressed to the user, and stores mail on the user's behalf. The
 * queries extend mailbox_row_query() with a filter and an order and run through
 * load_messages_with_sql(). Marking read and archiving share change_user_mail(), which loads
 * candidates, narrows them to the requested ids, stamps them and loads them again. Sending goes
 * through the common send path, while a task comment is written straight to the tables and is not
 * delivered further.
 */
#include "mail/inbox.hpp"

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/sql.hpp"
#include "core/text.hpp"
#include "mail/worker_mail.hpp"
#include "projects/projects.hpp"

namespace tessellar::mail {
namespace {

constexpr std::string_view newest_first = " ORDER BY m.created_at DESC, d.id DESC";

// The filter keeps out deliveries that already carry the stamp, so a second call does not
// overwrite the first time. The rows are loaded again after the update and so show the new stamp.
// `failure` is a format string with one {} for the error.
core::Outcome<std::vector<records::MailboxMessage>> change_user_mail(
    const Connection& db, std::string_view candidates_filter, DeliveryStamp stamp,
    const std::optional<std::vector<std::string>>& delivery_ids, std::string_view failure) {
  const auto candidates =
      TESSELLAR_TRY(load_messages_with_sql(db,
                                           mailbox_row_query() + "WHERE d.recipient_type = 'user' AND " +
                                               std::string(candidates_filter) + std::string(newest_first),
                                           {}));
  const std::vector<std::string> chosen = select_deliveries(candidates, delivery_ids);
  if (chosen.empty()) return std::vector<records::MailboxMessage>{};
  // Archiving has no reader to record; stamp_deliveries() binds this value only for the read
  // stamp.
  const std::optional<std::string> reader =
      stamp == DeliveryStamp::read ? std::optional<std::string>(desktop_user_id) : std::nullopt;
  TESSELLAR_TRY(stamp_deliveries(db, stamp, reader, chosen, failure));
  return load_deliveries_by_id(db, chosen);
}

}  // namespace

core::Outcome<std::vector<records::MailboxMessage>> list_user_messages(const Connection& db,
                                                                       const std::optional<std::string>& project_id,
                                                                       bool include_archived) {
  std::string sql = mailbox_row_query();
  std::vector<std::string> parameters;
  if (project_id) {
    TESSELLAR_TRY(projects::ensure_project_exists(db, *project_id));
    sql += "WHERE d.recipient_type = 'user' AND m.project_id = ?1";
    parameters.push_back(*project_id);
  } else {
    sql += "WHERE d.recipient_type = 'user'";
  }
  if (!include_archived) sql += " AND d.archived_at IS NULL";
  // IS NOT NULL gives 0 or 1, so ascending order puts the deliveries without the stamp first. The
  // delivery id settles the order of messages created at the same time.
  sql += " ORDER BY d.archived_at IS NOT NULL ASC, d.read_at IS NOT NULL ASC, m.created_at DESC, d.id DESC";
  return load_messages_with_sql(db, sql, parameters);
}

core::Outcome<std::vector<records::MailboxMessage>> list_task_mail(const Connection& db, std::string_view task_id) {
  auto mail = TESSELLAR_TRY(load_messages_with_sql(
      db, mailbox_row_query() + "WHERE m.task_id = ?1" + std::string(newest_first), {std::string(task_id)}));
  // Another worker's unread mail for an agent that needs attention waits, and says so.
  for (auto& m : mail) {
    if (m.recipient_type != "agent" || !m.recipient_id || m.read_at || m.sender_type == "user") continue;
    // A global agent's state is kept under the fixed project "tessellar".
    const auto status = TESSELLAR_TRY(core::sql::read_text(
        db,
        "SELECT status FROM agent_runtime_states WHERE agent_id = ?1 AND project_id IN (?2, 'tessellar') "
        "ORDER BY project_id = ?2 DESC LIMIT 1",
        *m.recipient_id, m.project_id));
    if (status && TESSELLAR_TRY(mail_held_for_attention(db, *m.recipient_id, *status)))
      m.held_reason = std::string(mail_held_for_attention_text);
  }
  return mail;
}

core::Outcome<std::vector<records::MailboxMessage>> mark_user_messages_read(
    const Connection& db, const std::optional<std::vector<std::string>>& delivery_ids) {
  return change_user_mail(db, "d.read_at IS NULL", DeliveryStamp::read, delivery_ids,
                          "Unable to mark user mail read: {}");
}

core::Outcome<std::vector<records::MailboxMessage>> archive_user_messages(
    const Connection& db, const std::optional<std::vector<std::string>>& delivery_ids) {
  return change_user_mail(db, "d.archived_at IS NULL", DeliveryStamp::archived, delivery_ids,
                          "Unable to archive user mail: {}");
}

core::Outcome<records::MailboxMessage> send_mailbox_message_from_user(const core::AppHandle& app, const Connection& db,
                                                                      const records::SendMailboxMessageInput& input) {
  // The input may choose the label but not the sender's type or id. With no session and a sender
  // that is no agent, the project comes from the task, else the given project, else the default
  // one.
  const ResolvedSender sender{"user", user_sender_label(input.sender_label), std::string(desktop_user_id)};
  return send_mailbox_message_internal(app, db, sender, std::nullopt, input);
}

core::Outcome<records::MailboxMessage> create_user_mailbox_message_for_task_comment(
    const Connection& db, const records::TaskDetail& task, const records::TaskComment& comment) {
  TESSELLAR_TRY(projects::ensure_project_exists(db, task.project_id));
  const std::string author(core::trim_white_space(comment.author));
  if (author.empty())
    return core::failure(core::FailureCode::invalid, "Task comment author is required for mailbox delivery.");
  // The body quotes the author as written, while the sender label stored with the message is the
  // trimmed one.
  const std::string body = fmt::format("Task comment from {} on {} \u2014 {}:\n\n{}", comment.author, task.number,
                                       task.title, core::trim_white_space(comment.message));
  const std::string now = core::now_iso();
  const std::string message_id = core::generate_id("mail-message");
  const std::string delivery_id = core::generate_id("mail-delivery");
  const ResolvedSender sender{comment.origin_type, author, comment.origin_id};
  TESSELLAR_TRY(store_message_rows(db, message_id, delivery_id, task.project_id, task.id, sender, body, "normal",
                                   user_recipient(), now, "Unable to store task comment mailbox message: {}",
                                   "Unable to store task comment mailbox delivery: {}"));
  return get_message_delivery(db, delivery_id);
}

}  // namespace tessellar::mail
