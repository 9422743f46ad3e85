#pragma once
// The Telegram Bot API client: one POST of a JSON body to "<base>/bot<token>/<method>", its answer checked, and the
// senders built on it. The call blocks its caller for at most the 10-second time limit, so callers are the polling
// threads, the scheduler and the command pool, never a request thread. No error text ever carries the token.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/channel_store.hpp"

namespace tessellar::channels {

// A refused or failed call: its text, the HTTP status when Telegram answered (0 when it did not), and the seconds
// Telegram asked to wait before the next call (429).
struct TelegramFailure {
  std::string text;
  long status = 0;
  std::optional<std::int64_t> retry_after;
};

template <class T>
using TelegramResult = std::expected<T, TelegramFailure>;

// Telegram's own limit on a message's text, counted in UTF-16 code units as the Bot API counts it.
inline constexpr std::size_t telegram_text_limit = 4096;

TelegramResult<nlohmann::json> telegram_api_post(std::string_view bot_token,
                                                 const std::optional<std::string>& api_base_url,
                                                 std::string_view method, const nlohmann::json& body);

// The length of a text as Telegram counts it.
std::size_t utf16_length(std::string_view text);
// The text cut into pieces of at most `limit` UTF-16 units, at a line break where one falls in the piece, else at a
// space, else between two characters. The separator at a cut is dropped.
std::vector<std::string> split_telegram_text(std::string_view text, std::size_t limit = telegram_text_limit);

// sendMessage to `chat_id`, the text in as many messages as its length needs (the markup on the last one), each
// recorded as a completed outbound row of `message_kind` once Telegram took it.
Result<void> send_telegram_message_with_markup(const Connection& db, const LoadedChannel& channel,
                                               std::string_view message_kind, std::string_view chat_id,
                                               std::string_view text, const std::optional<nlohmann::json>& markup);
// The same to the channel's configured chat, without markup.
Result<void> send_telegram_channel_message(const Connection& db, const LoadedChannel& channel,
                                           std::string_view message_kind, std::string_view text);
// sendMessage of every piece to the configured chat, recording nothing; the first failure stops the rest.
TelegramResult<void> post_telegram_text(const LoadedChannel& channel, std::string_view chat_id, std::string_view text,
                                        const std::optional<nlohmann::json>& markup = std::nullopt);
// "typing" in the configured chat; no row.
Result<void> send_telegram_chat_action(const LoadedChannel& channel);
Result<void> answer_telegram_callback_query(const LoadedChannel& channel, std::string_view callback_query_id,
                                            std::string_view text);

// A JSON string's text, a number's decimal form, a boolean's name; the empty text for anything else.
std::string value_to_string(const nlohmann::json& value);

// Bot validation and chat discovery, before any channel exists.
Result<records::TelegramBotValidation> validate_telegram_bot(std::string_view bot_token,
                                                             const std::optional<std::string>& api_base_url);
Result<std::vector<records::TelegramChatCandidate>> list_telegram_chat_candidates(
    std::string_view bot_token, const std::optional<std::string>& api_base_url);

}  // namespace tessellar::channels
