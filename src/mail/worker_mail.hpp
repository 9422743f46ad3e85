#pragma once
// A worker's mailbox: the unread mail addressed to it as an agent and the unread mail of the lane assignment it is
// working on. The tool bridge reads, acknowledges and sends through it; lane completion refuses while it is not
// empty; agent dispatch drops a queued mail notice once the agent has read its mail.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mail/mailbox.hpp"
#include "records/agents.hpp"

namespace tessellar::mail {

using Actor = std::optional<records::AuthorizationContext>;

// Oldest first (by delivery id, which carries the sending time).
std::expected<std::vector<records::MailboxMessage>, std::string> list_unread_mail_for_authorization(
    const Connection& db, const Actor& actor, const std::optional<std::string>& session_id,
    const std::optional<std::string>& task_id);

// Marks mail of that mailbox read: all of it without ids, else the named deliveries that are in it (an empty list
// marks none). The marked deliveries, newest first.
std::expected<std::vector<records::MailboxMessage>, std::string> mark_mail_read_for_authorization(
    const Connection& db, const Actor& actor, const std::optional<std::string>& session_id,
    const std::optional<std::string>& task_id, const std::optional<std::vector<std::string>>& delivery_ids);

std::expected<records::MailboxMessage, std::string> send_mailbox_message_from_authorization(
    const core::AppHandle& app, const Connection& db, const Actor& actor, const std::optional<std::string>& session_id,
    const records::SendMailboxMessageInput& input);

// The agent's unread direct mail, oldest first.
std::expected<std::vector<records::MailboxMessage>, std::string> load_unread_agent_mail(const Connection& db,
                                                                                        std::string_view agent_id);

}  // namespace tessellar::mail
