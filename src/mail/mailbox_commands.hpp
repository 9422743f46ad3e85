#pragma once
// The command bodies of the mailbox, shared by the desktop commands and the remote routes. Each opens its own
// connection; the changing ones log an info line and announce the change.
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "records/mail.hpp"

namespace tessellar::core {
class AppHandle;
}

namespace tessellar::mail::commands {

template <class T>
using Result = core::Outcome<T>;

Result<std::vector<records::MailboxMessage>> list_task_messages(const std::string& task_id);
Result<std::vector<records::MailboxMessage>> list_inbox_messages(const std::optional<std::string>& project_id,
                                                                 bool include_archived);
// Also publishes the operator's notification when the mail is addressed to them.
Result<records::MailboxMessage> send_mailbox_message(const core::AppHandle& app,
                                                     const records::SendMailboxMessageInput& input);
Result<std::vector<records::MailboxMessage>> archive_mailbox_messages(
    const core::AppHandle& app, const records::ArchiveMailboxMessagesInput& input);
Result<std::vector<records::MailboxMessage>> mark_mailbox_messages_read(
    const core::AppHandle& app, const records::MarkMailboxMessagesReadInput& input);

}  // namespace tessellar::mail::commands
