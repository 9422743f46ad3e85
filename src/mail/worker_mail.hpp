#pragma once
// A worker's mailbox: the unread mail addressed to it as an agent and the unread mail of the lane assignment it is
// working on. The tool bridge reads, acknowledges and sends through it; lane completion refuses while it is not
// empty; agent dispatch drops a queued mail notice once the agent has read its mail.
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "mail/mailbox.hpp"
#include "records/agents.hpp"

namespace tessellar::mail {

using Actor = std::optional<records::AuthorizationContext>;

// Oldest first (by delivery id, which carries the sending time).
core::Outcome<std::vector<records::MailboxMessage>> list_unread_mail_for_authorization(
    const Connection& db, const Actor& actor, const std::optional<std::string>& session_id,
    const std::optional<std::string>& task_id);

// Marks mail of that mailbox read: all of it without ids, else the named deliveries that are in it (an empty list
// marks none). The marked deliveries, newest first.
core::Outcome<std::vector<records::MailboxMessage>> mark_mail_read_for_authorization(
    const Connection& db, const Actor& actor, const std::optional<std::string>& session_id,
    const std::optional<std::string>& task_id, const std::optional<std::vector<std::string>>& delivery_ids);

core::Outcome<records::MailboxMessage> send_mailbox_message_from_authorization(
    const core::AppHandle& app, const Connection& db, const Actor& actor, const std::optional<std::string>& session_id,
    const records::SendMailboxMessageInput& input);

// The agent's unread direct mail, oldest first.
core::Outcome<std::vector<records::MailboxMessage>> load_unread_agent_mail(const Connection& db,
                                                                           std::string_view agent_id);

// Whether an agent whose runtime state is `status` holds back the mail other workers sent it: it needs attention (its
// last run or lane failed, and it stays so until it is given work again), and nothing the user wrote to it is unread,
// which goes out, since it is how the user answers an agent that needs them.
core::Outcome<bool> mail_held_for_attention(const Connection& db, std::string_view agent_id, std::string_view status);

// What a held mail says of itself.
inline constexpr std::string_view mail_held_for_attention_text =
    "This mail waits while the agent needs attention: it is delivered once the agent is given work again, or you "
    "write to it.";

}  // namespace tessellar::mail
