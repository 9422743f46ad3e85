#pragma once
// The Telegram Bot API client: one POST of a JSON body to "<base>/bot<token>/<method>", its answer checked, and the
// senders built on it. The call blocks its caller for at most the 10-second time limit, so callers are the polling
// threads, the scheduler and the doors' executor, never a request thread. No error text ever carries the token.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/channel_store.hpp"

namespace tessellar::core {
class AppState;
}

namespace tessellar::channels {

// How far a failed call went. The Bot API has no idempotency key, so only a call that never left may simply go again.
enum class TelegramCallEnd {
  answered,     // Telegram answered it, or it could not be made at all: the refusal stands
  not_sent,     // nothing of it reached Telegram (no connection, no name, no TLS)
  unconfirmed,  // it left but no whole answer came back (cut, timed out, a 5xx): Telegram may have acted on it
  stopped,      // the sending thread was stopped before it left
};

// A refused or failed call: its text, the HTTP status when Telegram answered (0 when it did not), the seconds
// Telegram asked to wait before the next call (429), and how far it went.
struct TelegramFailure {
  std::string text;
  long status = 0;
  std::optional<std::int64_t> retry_after;
  TelegramCallEnd end = TelegramCallEnd::answered;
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

// Sends to one chat are spaced as the Bot API allows: one message a second in a chat, and at most 20 a minute in a
// group or channel (a chat id that is not a positive number). A 429 holds the chat until the time Telegram named.
class TelegramSendPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds chat_interval{1000};
  static constexpr std::size_t group_per_minute = 20;

  // `interval` between two sends to one chat: the Bot API's second unless a test asks for less.
  explicit TelegramSendPacer(std::chrono::milliseconds interval = chat_interval) : interval_(interval) {}

  // The time at which a send to `chat` (a key naming the bot and the chat) may go; the slot is taken.
  Clock::time_point reserve(const std::string& chat, bool group, Clock::time_point now);
  // No send to `chat` before `until`.
  void hold(const std::string& chat, Clock::time_point until);
  // Whether a hold keeps `chat` from sending at `now`.
  bool held(const std::string& chat, Clock::time_point now);

 private:
  struct Chat {
    std::deque<Clock::time_point> slots;  // the slots taken in the last minute, oldest first
    Clock::time_point held_until{};
  };
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::map<std::string, Chat, std::less<>> chats_;
};

// How the calling thread's sends wait for their slot and for Telegram's retry_after: false when the thread is being
// stopped, and the send gives up. Without one, a send sleeps.
using TelegramWait = std::function<bool(std::chrono::steady_clock::duration)>;
class ScopedTelegramWait {
 public:
  explicit ScopedTelegramWait(TelegramWait wait);
  ~ScopedTelegramWait();
  ScopedTelegramWait(const ScopedTelegramWait&) = delete;
  ScopedTelegramWait& operator=(const ScopedTelegramWait&) = delete;

 private:
  TelegramWait previous_;
};

// sendMessage to `chat_id`, the text in as many messages as its length needs (the markup on the last one), recorded
// as a completed outbound row of `message_kind` once Telegram took it. Sends keep the pace of the application's
// chats; while Telegram holds the chat the message waits in the channel's outbox (telegram_outbox.hpp), and that
// counts as sent.
Result<void> send_telegram_message_with_markup(core::AppState& state, const Connection& db,
                                               const LoadedChannel& channel, std::string_view message_kind,
                                               std::string_view chat_id, std::string_view text,
                                               const std::optional<nlohmann::json>& markup);
// The same to the channel's configured chat, without markup.
Result<void> send_telegram_channel_message(core::AppState& state, const Connection& db, const LoadedChannel& channel,
                                           std::string_view message_kind, std::string_view text);
// How far the send of a text in pieces got: the leading pieces Telegram confirmed (the send starts after those it
// is given), and who is told of each one confirmed while more follow, so that a crash cannot send it again.
struct PieceProgress {
  std::size_t confirmed = 0;
  std::function<void(std::size_t)> on_confirmed;
};
// sendMessage of every piece to the chat from the first one not confirmed, recording nothing; the first failure
// stops the rest. A 429 holds the chat for the retry_after Telegram names; nothing here waits it out.
TelegramResult<void> post_telegram_text(core::AppState& state, const LoadedChannel& channel, std::string_view chat_id,
                                        std::string_view text,
                                        const std::optional<nlohmann::json>& markup = std::nullopt,
                                        PieceProgress* progress = nullptr);
// Whether Telegram holds the chat of the channel's bot for now.
bool telegram_chat_held(core::AppState& state, const LoadedChannel& channel, std::string_view chat_id);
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
