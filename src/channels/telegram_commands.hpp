#pragma once
// What the chat's slash commands and button presses answer. Reading commands (/help, /status, /projects, /tasks,
// /task, /mail) answer from the database; acting ones (/project <ref>, /approve, /needs-work, the mail commands,
// /model <p>/<m>, /stop, /resume) go through the same command bodies the desktop uses. An error text is not sent to
// the chat: the polling loop records it.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "channels/channel_store.hpp"

namespace tessellar::core {
class AppHandle;
}
namespace tessellar::records {
struct MailboxMessage;
struct TaskDetail;
}  // namespace tessellar::records

namespace tessellar::channels {

struct TelegramCommandReply {
  std::string text;
  std::optional<nlohmann::json> reply_markup;
};

Result<TelegramCommandReply> execute_telegram_command(const core::AppHandle& app, const LoadedChannel& channel,
                                                      std::string_view text);
Result<TelegramCommandReply> execute_telegram_callback(const LoadedChannel& channel, std::string_view data);
Result<std::string> telegram_project_text(const LoadedChannel& channel, std::string_view reference);

// Whether a command (its text as sent) changes something, and so is refused to a group member other than the
// channel's owner. Reading commands are not.
bool is_acting_telegram_command(std::string_view text);

Result<records::TaskDetail> resolve_task_by_reference(const Connection& db, std::string_view project_id,
                                                      std::string_view reference);
Result<records::MailboxMessage> resolve_mailbox_message_by_reference(const Connection& db,
                                                                     const StoredChannelRecord& channel,
                                                                     std::string_view reference);
// The reference a delivery is shown by: its id without the prefix every delivery id shares, which names it alone
// and which the resolver takes back.
std::string shown_delivery_reference(std::string_view delivery_id);

}  // namespace tessellar::channels
