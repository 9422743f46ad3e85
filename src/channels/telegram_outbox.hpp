#pragma once
// A channel's outbox. A message Telegram will not take yet (its 429 holds the chat for the retry_after it names),
// that never reached it (no connection) or whose sender was stopped waits as a queued outbound activity row, and goes
// out once Telegram allows, oldest first, from the channel's polling thread after a poll Telegram answered; the rows,
// and the end of a hold, outlive a restart. A send Telegram may have taken without saying so (its answer cut or late,
// a 5xx) goes again once, after a pause, and is logged as one the chat may see twice: the Bot API cannot tell a
// repeat, so no message arrives more than twice. While a chat is held, or has messages waiting, a new message to it
// queues behind them at once: no sender waits out a hold, so the polling thread goes on reading the chat and handing
// its messages to the supervisor, and other chats are not held up. A text sent in pieces keeps on its row how many
// Telegram confirmed, so that its send, taken up again after a crash too, starts from the first piece not confirmed.
// Each message kept is logged under "channels.telegram.held".
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "channels/channel_store.hpp"

namespace tessellar::core {
class AppState;
}

namespace tessellar::channels {

struct OutboundMessage {
  std::string_view message_kind;
  std::string chat_id;
  std::string text;
  std::optional<nlohmann::json> markup;
  // A supervisor reply names its session and run: once sent, the operator's message is completed.
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  // A failed run's notice keeps the run's error on its row, sent or not.
  std::optional<std::string> failure;
};

enum class SendOutcome { sent, held };

// Sends the message and records its row, or keeps it in the outbox. Any refusal but a 429, and a second send left
// unconfirmed, is the failure, and nothing is recorded.
Result<SendOutcome> send_or_hold(core::AppState& state, const Connection& db, const LoadedChannel& channel,
                                 const OutboundMessage& message);

// Sends what the channel's outbox holds, oldest first, until Telegram holds a chat again.
Result<void> flush_channel_outbox(core::AppState& state, const Connection& db, const LoadedChannel& channel);

// The log line of a reply that reached the chat.
void log_delivered_reply(core::AppState& state, const Connection& db, const LoadedChannel& channel,
                         std::string_view activity_id, std::string_view session_id, std::string_view run_id,
                         std::string_view text);

}  // namespace tessellar::channels
