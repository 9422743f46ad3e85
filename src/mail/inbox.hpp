#pragma once
// The operator's inbox: the deliveries addressed to the user. Listing, marking read, archiving, sending as the
// operator, and the inbox mail of a task comment.
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "mail/mailbox.hpp"
#include "records/comments.hpp"

namespace tessellar::mail {

// Unarchived before archived, unread before read, newest first.
core::Outcome<std::vector<records::MailboxMessage>> list_user_messages(const Connection& db,
                                                                       const std::optional<std::string>& project_id,
                                                                       bool include_archived);
// Every delivery of the task's messages, whatever its recipient, newest first.
core::Outcome<std::vector<records::MailboxMessage>> list_task_mail(const Connection& db, std::string_view task_id);

// Without ids every candidate, else the named candidates (an empty list names none). The changed deliveries, newest
// first.
core::Outcome<std::vector<records::MailboxMessage>> mark_user_messages_read(
    const Connection& db, const std::optional<std::vector<std::string>>& delivery_ids);
core::Outcome<std::vector<records::MailboxMessage>> archive_user_messages(
    const Connection& db, const std::optional<std::vector<std::string>>& delivery_ids);

core::Outcome<records::MailboxMessage> send_mailbox_message_from_user(const core::AppHandle& app, const Connection& db,
                                                                      const records::SendMailboxMessageInput& input);

// Stores the comment as inbox mail (no delivery step, no event: the caller emits and notifies).
core::Outcome<records::MailboxMessage> create_user_mailbox_message_for_task_comment(
    const Connection& db, const records::TaskDetail& task, const records::TaskComment& comment);

}  // namespace tessellar::mail
