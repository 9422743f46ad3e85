/*
 * Sends calls to the Telegram Bot API and turns its answers into results or failures that say how
 * the call ended. Each call ends in telegram_api_post, which checks the address, builds the
 * request and cuts the token out of failure texts. Message text is split into pieces, and each
 * piece first reserves a time from the pacer shared by the application, then waits for it through
 * the thread's own wait hook. Chat actions, callback answers, bot validation and the chat listing
 * post directly, without pacing. The pacer's state is guarded by a mutex, while the wait hook
 * belongs to one thread.
 */
#include "channels/telegram_api.hpp"
#include "channels/telegram_outbox.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "core/app_state.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "json/tree_text.hpp"
#include "live/live_seams.hpp"
#include "platform/environment.hpp"
#include "platform/http_client.hpp"

namespace tessellar::channels {

namespace {

// A client's text may name what it tried to reach; the token is cut out wherever it stands.
std::string without_token(std::string text, std::string_view token) {
  // An empty token would be found at every position, so the loop below would insert its marker
  // without end.
  if (token.empty()) return text;
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "<token>");
  }
  return text;
}

// Writes UTC with a fixed width, so that two of these texts compare in time order: 0 gives
// 1970-01-01T00:00:00+00:00.
std::string format_unix_seconds(std::int64_t seconds) {
  using namespace std::chrono;
  // Outside the calendar's range the current time stands in.
  constexpr std::int64_t limit = 253402300799;  // 9999-12-31T23:59:59Z
  if (seconds < -62135596800 || seconds > limit) return core::now_iso();
  const sys_seconds at{std::chrono::seconds(seconds)};
  // floor rounds towards the past, so the time of day stays non-negative before 1970 too: -1 gives
  // 1969-12-31 and 23:59:59.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// A missing key, a null and a value of another type all give nullopt, so callers need just one
// fallback.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Empty unless a ScopedTelegramWait is alive on this thread; wait_for then simply sleeps.
thread_local TelegramWait current_wait;

// A thread's wait is asked even when no wait is due: a stopped thread sends nothing more.
bool wait_for(std::chrono::steady_clock::duration duration) {
  // The clock is read again after a slot is reserved, so a slot that is due at once can come out
  // slightly negative.
  duration = std::max(duration, std::chrono::steady_clock::duration::zero());
  if (current_wait) return current_wait(duration);
  if (duration == std::chrono::steady_clock::duration::zero()) return true;
  std::this_thread::sleep_for(duration);
  return true;
}

// The pace of the application's chats. TESSELLAR_TELEGRAM_CHAT_INTERVAL_MS shortens the spacing for tests whose
// chats are not about it.
struct ChatPace {
  TelegramSendPacer pacer{
      live::parse_timing_override(platform::env_text("TESSELLAR_TELEGRAM_CHAT_INTERVAL_MS").value_or(""))
          .value_or(TelegramSendPacer::chat_interval)};
};

// Only an id made of digits alone counts as a private chat. A negative id such as -100123, an
// @name and an empty id count as groups, so an unclear id gets the additional per-minute limit.
bool is_group_chat(std::string_view chat_id) {
  return chat_id.empty() || !std::all_of(chat_id.begin(), chat_id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pacer's key of a chat: the bot (its API and token) and the chat. The key stays in memory.
std::string chat_key(const StoredTelegramConfig& config, std::string_view token, std::string_view chat_id) {
  // The base and the token are normalised as telegram_api_post does it, so spellings that lead to
  // the same bot share one pace. The line breaks keep the three parts apart.
  return bot_api_base(config.api_base_url) + "\n" + std::string(core::trim_white_space(token)) + "\n" +
         std::string(chat_id);
}

}  // namespace

// Returns the time at which the caller may send and records it at once, so that threads sending to
// one chat get successive slots. The caller waits after the lock is released. A slot stays taken
// even if the send is then given up.
TelegramSendPacer::Clock::time_point TelegramSendPacer::reserve(const std::string& chat, bool group,
                                                                Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Chat& state = chats_[chat];
  while (!state.slots.empty() && state.slots.front() + std::chrono::minutes(1) <= now) state.slots.pop_front();
  Clock::time_point slot = std::max(now, state.held_until);
  // The last slot may still lie in the future, reserved by another sender; the new one queues
  // behind it.
  if (!state.slots.empty()) slot = std::max(slot, state.slots.back() + interval_);
  if (group && state.slots.size() >= group_per_minute) {
    // The slot group_per_minute places from the end must be a minute old before another may
    // follow. If the limit were 3 and the slots stood at 0, 10 and 20 s, index 0 would put the
    // next one at 60 s or later; after that, index 1 would give 70 s.
    slot = std::max(slot, state.slots[state.slots.size() - group_per_minute] + std::chrono::minutes(1));
  }
  state.slots.push_back(slot);
  return slot;
}

// Affects reservations made from now on; slots already handed out keep their time.
void TelegramSendPacer::hold(const std::string& chat, Clock::time_point until) {
  std::lock_guard lock(mutex_);
  Chat& state = chats_[chat];
  // A later, shorter hold must not cut an earlier one short.
  state.held_until = std::max(state.held_until, until);
}

bool TelegramSendPacer::held(const std::string& chat, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Looks up with find, since the index operator would add an entry for a chat that was merely
  // asked about.
  const auto found = chats_.find(chat);
  return found != chats_.end() && found->second.held_until > now;
}

// Installs a wait for the current thread and keeps the one before it, so scopes can nest. The
// object must be destroyed on the thread that made it, innermost first, or the wrong hook is put
// back.
ScopedTelegramWait::ScopedTelegramWait(TelegramWait wait) : previous_(std::move(current_wait)) {
  current_wait = std::move(wait);
}

ScopedTelegramWait::~ScopedTelegramWait() {
  current_wait = std::move(previous_);
}

// Ids may come as numbers or as strings; both become text. Null, arrays and objects give an empty
// string, which the callers here treat as a missing value.
std::string value_to_string(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  if (value.is_number()) return value.dump();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return "";
}

// On success returns the whole answer document, an object whose "ok" is true; callers look up
// "result" themselves. A failure carries status 0 when no HTTP answer came, and its end tells
// whether Telegram may have acted on the call. Nothing is retried here.
TelegramResult<nlohmann::json> telegram_api_post(std::string_view bot_token,
                                                 const std::optional<std::string>& api_base_url,
                                                 std::string_view method, const nlohmann::json& body) {
  // The token becomes part of the URL path, so a stray space or line break around it would spoil
  // the address.
  const std::string token(core::trim_white_space(bot_token));
  if (token.empty()) return std::unexpected(TelegramFailure{"Telegram bot token is required.", 0, std::nullopt});
  const std::string base = bot_api_base(api_base_url);
  // Checked at every call, not only when stored: a row written before the check existed may name another host.
  if (auto allowed = check_bot_api_base_url(base); !allowed) {
    return std::unexpected(TelegramFailure{allowed.error().text, 0, std::nullopt});
  }
  platform::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/bot{}/{}", base, token, method);
  request.headers = {"Content-Type: application/json"};
  // With the default handler, dump throws on invalid UTF-8; here the bad bytes become replacement
  // characters and the call still goes out.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.timeout = std::chrono::seconds(10);
  auto response = platform::http_request(request);
  if (!response) {
    // The request URL contains the token, and a client's message may quote that URL.
    const std::string cause = without_token(response.error().message, token);
    if (response.error().kind == platform::HttpFailure::Kind::build) {
      return std::unexpected(TelegramFailure{fmt::format("Unable to create Telegram HTTP client: {}", cause), 0, {}});
    }
    // Unless the client knows that the request never left, Telegram may have acted on it before
    // the connection failed, and sending it again could post the message twice.
    return std::unexpected(
        TelegramFailure{fmt::format("Unable to reach Telegram API: {}", cause), 0, std::nullopt,
                        response.error().unsent ? TelegramCallEnd::not_sent : TelegramCallEnd::unconfirmed});
  }
  // A server error may come after Telegram acted on the call.
  const auto answered_end = response->status >= 500 ? TelegramCallEnd::unconfirmed : TelegramCallEnd::answered;
  nlohmann::json document = json::parse_tree_or_discarded(response->body);
  if (document.is_discarded()) {
    return std::unexpected(
        TelegramFailure{fmt::format("Unable to parse Telegram API response: {}", "the answer is not JSON"),
                        response->status,
                        {},
                        answered_end});
  }
  // Both signs are needed: a 2xx status with "ok" false, or with no "ok" at all, goes on to the
  // failure below.
  if (response->status >= 200 && response->status <= 299 && document.is_object() && document.contains("ok") &&
      document["ok"] == true) {
    return document;
  }
  TelegramFailure failure;
  failure.status = response->status;
  failure.end = answered_end;
  if (document.is_object()) {
    const auto parameters = document.find("parameters");
    if (parameters != document.end() && parameters->is_object()) {
      const auto retry = parameters->find("retry_after");
      // Stays unset when absent or not an integer; post_telegram_text then places no hold on the
      // chat.
      if (retry != parameters->end() && retry->is_number_integer()) failure.retry_after = retry->get<std::int64_t>();
    }
  }
  if (auto description = string_member(document, "description")) {
    failure.text = without_token(*description, token);
  } else {
    failure.text = fmt::format("Telegram API {} failed with status {}", method, response->status_text);
  }
  return std::unexpected(std::move(failure));
}

// Counts as Telegram does, in UTF-16 units: a letter is 1 and an emoji outside the basic plane is
// 2, so "a" and one such emoji make 3. An invalid byte sequence counts as 1.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::int32_t at = 0;
  const auto size = static_cast<std::int32_t>(text.size());
  while (at < size) {
    UChar32 c = 0;
    U8_NEXT(text.data(), at, size, c);
    units += c >= 0x10000 ? 2 : 1;
  }
  return units;
}

// Cuts at the last line break that fits, else at the last space, else in mid-word. With a limit of
// 10, "hello world foo" becomes "hello" and "world foo". The limit must be at least 2, so that any
// one code point fits and each round moves on. Equal text and limit give equal pieces, which lets
// a later send resume by piece number. Empty text gives none.
std::vector<std::string> split_telegram_text(std::string_view text, std::size_t limit) {
  std::vector<std::string> pieces;
  const auto size = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < size) {
    // Walk forward while the piece fits, remembering the last line break and the last space.
    std::int32_t at = start;
    std::size_t units = 0;
    std::int32_t last_newline = -1, last_space = -1;
    while (at < size) {
      std::int32_t next = at;
      UChar32 c = 0;
      U8_NEXT(text.data(), next, size, c);
      const std::size_t width = c >= 0x10000 ? 2 : 1;
      // Checked before the code point is taken, so that a two-unit character goes whole into the
      // next piece.
      if (units + width > limit) break;
      units += width;
      if (c == '\n') last_newline = at;
      if (c == ' ') last_space = at;
      at = next;
    }
    if (at >= size) {
      pieces.emplace_back(text.substr(start));
      break;
    }
    std::int32_t cut = at;
    std::int32_t resume = at;
    // A break at the very start is not used, as cutting there would leave an empty piece. The
    // break that is used is dropped: the next piece starts after it.
    if (last_newline > start) {
      cut = last_newline;
      resume = last_newline + 1;
    } else if (last_space > start) {
      cut = last_space;
      resume = last_space + 1;
    }
    std::string piece(text.substr(start, cut - start));
    while (!piece.empty() && (piece.back() == '\r' || piece.back() == ' ')) piece.pop_back();
    // A piece that held only spaces and carriage returns is empty by now and is left out, as
    // Telegram refuses an empty message.
    if (!piece.empty()) pieces.push_back(std::move(piece));
    start = resume;
  }
  return pieces;
}

// Sends the pieces in order and stops at the first failure, leaving any retry to the caller. To
// resume, pass the same text with the progress of the earlier attempt, since confirmed counts
// pieces of this very split. Text that yields no pieces succeeds without a call.
TelegramResult<void> post_telegram_text(core::AppState& state, const LoadedChannel& channel, std::string_view chat_id,
                                        std::string_view text, const std::optional<nlohmann::json>& markup,
                                        PieceProgress* progress) {
  const auto& config = channel.record.telegram;
  if (!config) {
    return std::unexpected(
        TelegramFailure{fmt::format("Channel {} is missing Telegram config", channel.record.id), 0, {}});
  }
  if (!channel.secrets.bot_token) {
    return std::unexpected(
        TelegramFailure{fmt::format("Channel {} is missing a Telegram bot token", channel.record.id), 0, {}});
  }
  using Clock = TelegramSendPacer::Clock;
  const std::string& token = *channel.secrets.bot_token;
  const std::string chat = chat_key(*config, token, chat_id);
  const bool group = is_group_chat(chat_id);
  auto& pacer = state.part<ChatPace>().pacer;
  const auto pieces = split_telegram_text(text);
  // The confirmed count is also the index of the next piece: with 1 of 3 confirmed, the loop
  // starts at the second.
  for (std::size_t i = progress ? progress->confirmed : 0; i < pieces.size(); ++i) {
    nlohmann::json body = {{"chat_id", std::string(chat_id)}, {"text", pieces[i]}};
    // The markup goes with the last piece alone, so that buttons stand once, below the end of the
    // text.
    if (markup && i + 1 == pieces.size()) body["reply_markup"] = *markup;
    // Each piece takes a slot of its own. A false answer means that the thread is to stop, and
    // this piece has not left yet; earlier ones may have.
    if (!wait_for(pacer.reserve(chat, group, Clock::now()) - Clock::now())) {
      return std::unexpected(
          TelegramFailure{fmt::format("Channel {} stopped before its message was sent", channel.record.id),
                          0,
                          {},
                          TelegramCallEnd::stopped});
    }
    auto sent = telegram_api_post(token, config->api_base_url, "sendMessage", body);
    if (sent) {
      if (!progress) continue;
      progress->confirmed = i + 1;
      // Called between pieces, not after the last, whose confirmation is the successful return:
      // for 3 pieces it gets 1 and then 2.
      if (progress->on_confirmed && i + 1 < pieces.size()) progress->on_confirmed(i + 1);
      continue;
    }
    auto failure = std::move(sent.error());
    // Too many requests: no send to the chat before the time Telegram named.
    if (failure.status == 429 && failure.retry_after) {
      // The hold lasts at least one second, even if Telegram names zero or less. It covers every
      // sender that reserves through this pacer for the same bot and chat.
      pacer.hold(chat, Clock::now() + std::chrono::seconds(std::max<std::int64_t>(*failure.retry_after, 1)));
    }
    return std::unexpected(std::move(failure));
  }
  return {};
}

// Tells of a hold after a 429 alone, not of ordinary spacing. It must build its key just as
// post_telegram_text does, or it would miss the holds set there.
bool telegram_chat_held(core::AppState& state, const LoadedChannel& channel, std::string_view chat_id) {
  if (!channel.record.telegram || !channel.secrets.bot_token) return false;
  return state.part<ChatPace>().pacer.held(chat_key(*channel.record.telegram, *channel.secrets.bot_token, chat_id),
                                           TelegramSendPacer::Clock::now());
}

Result<void> send_telegram_message_with_markup(core::AppState& state, const Connection& db,
                                               const LoadedChannel& channel, std::string_view message_kind,
                                               std::string_view chat_id, std::string_view text,
                                               const std::optional<nlohmann::json>& markup) {
  OutboundMessage message{message_kind, std::string(chat_id), std::string(text), markup, {}, {}, {}};
  TESSELLAR_TRY(send_or_hold(state, db, channel, message));
  return {};
}

Result<void> send_telegram_channel_message(core::AppState& state, const Connection& db, const LoadedChannel& channel,
                                           std::string_view message_kind, std::string_view text) {
  if (!channel.record.telegram || !channel.record.telegram->chat_id) {
    return core::failure(fmt::format("Channel {} is missing a Telegram chat id", channel.record.id));
  }
  return send_telegram_message_with_markup(state, db, channel, message_kind, *channel.record.telegram->chat_id, text,
                                           std::nullopt);
}

// Takes no pacer slot and does not ask the thread's wait hook. Only the text of a failure is
// passed on, so a 429 here sets no hold on the chat.
Result<void> send_telegram_chat_action(const LoadedChannel& channel) {
  const auto& config = channel.record.telegram;
  if (!config) return core::failure(fmt::format("Channel {} is missing Telegram config", channel.record.id));
  if (!channel.secrets.bot_token) {
    return core::failure(fmt::format("Channel {} is missing a Telegram bot token", channel.record.id));
  }
  if (!config->chat_id)
    return core::failure(fmt::format("Channel {} is missing a Telegram chat id", channel.record.id));
  auto sent = telegram_api_post(*channel.secrets.bot_token, config->api_base_url, "sendChatAction",
                                {{"chat_id", *config->chat_id}, {"action", "typing"}});
  if (!sent) return core::failure(std::move(sent.error().text));
  return {};
}

// Needs no configured chat id, because the query id alone tells Telegram what is being answered.
Result<void> answer_telegram_callback_query(const LoadedChannel& channel, std::string_view callback_query_id,
                                            std::string_view text) {
  const auto& config = channel.record.telegram;
  if (!config) return core::failure(fmt::format("Channel {} is missing Telegram config", channel.record.id));
  if (!channel.secrets.bot_token) {
    return core::failure(fmt::format("Channel {} is missing a Telegram bot token", channel.record.id));
  }
  // Telegram shows at most 200 characters of a callback answer.
  auto answered = telegram_api_post(
      *channel.secrets.bot_token, config->api_base_url, "answerCallbackQuery",
      {{"callback_query_id", std::string(callback_query_id)}, {"text", core::first_code_points(text, 200)}});
  if (!answered) return core::failure(std::move(answered.error().text));
  return {};
}

Result<records::TelegramBotValidation> validate_telegram_bot(std::string_view bot_token,
                                                             const std::optional<std::string>& api_base_url) {
  auto answer = telegram_api_post(bot_token, api_base_url, "getMe", nlohmann::json::object());
  if (!answer) return core::failure(std::move(answer.error().text));
  // telegram_api_post succeeds only with an object, so the lookup needs no type check; the result
  // itself may be of any type and is checked below.
  const auto result = answer->find("result");
  if (result == answer->end()) return core::failure(std::string("Telegram getMe response is missing a result payload"));
  records::TelegramBotValidation out;
  out.bot_id = result->is_object() && result->contains("id") ? value_to_string((*result)["id"]) : "";
  if (out.bot_id.empty()) return core::failure(std::string("Telegram response is missing id"));
  out.username = result->is_object() && result->contains("username") ? value_to_string((*result)["username"]) : "";
  if (out.username.empty()) return core::failure(std::string("Telegram response is missing username"));
  // The display name has a fallback, while a missing id or username fails the validation.
  out.display_name = string_member(*result, "first_name").value_or("Telegram bot");
  return out;
}

Result<std::vector<records::TelegramChatCandidate>> list_telegram_chat_candidates(
    std::string_view bot_token, const std::optional<std::string>& api_base_url) {
  // No offset is sent, so Telegram does not count these updates as confirmed and a later
  // getUpdates can still receive them. The one-second poll fits well inside the request's
  // ten-second timeout.
  const nlohmann::json payload{{"limit", 50}, {"timeout", 1}};
  auto answer = telegram_api_post(bot_token, api_base_url, "getUpdates", payload);
  if (!answer) return core::failure(std::move(answer.error().text));
  std::vector<records::TelegramChatCandidate> found;
  std::map<std::string, std::size_t> by_chat;
  const auto result = answer->find("result");
  // An answer without a list of updates means no candidates, not a failure.
  if (result == answer->end() || !result->is_array()) return found;
  for (const auto& update : *result) {
    if (!update.is_object() || !update.contains("message")) continue;
    const auto& message = update["message"];
    if (!message.is_object() || !message.contains("chat") || !message["chat"].is_object()) continue;
    const auto& chat = message["chat"];
    records::TelegramChatCandidate candidate;
    candidate.chat_id = chat.contains("id") ? value_to_string(chat["id"]) : "";
    if (candidate.chat_id.empty()) continue;
    if (auto title = string_member(chat, "title")) {
      candidate.title = *title;
    } else {
      // A missing name leaves just a space to trim: "Ann" without a last name gives "Ann", and no
      // names at all give an empty title, which falls to the username.
      const std::string joined =
          string_member(chat, "first_name").value_or("") + " " + string_member(chat, "last_name").value_or("");
      candidate.title = std::string(core::trim_white_space(joined));
      if (candidate.title.empty()) candidate.title = string_member(chat, "username").value_or("Telegram chat");
    }
    candidate.chat_type = string_member(chat, "type").value_or("private");
    candidate.username = string_member(chat, "username");
    candidate.last_message_text = string_member(message, "text");
    if (message.contains("date") && message["date"].is_number_integer()) {
      candidate.last_message_at = format_unix_seconds(message["date"].get<std::int64_t>());
    }
    if (message.contains("from") && message["from"].is_object() && message["from"].contains("id")) {
      const std::string from = value_to_string(message["from"]["id"]);
      if (!from.empty()) candidate.from_user_id = from;
    }
    // Each chat appears once: an update further on in the answer replaces the whole candidate but
    // keeps its place. The map holds indexes, since pointers would not survive the vector's
    // growth.
    if (auto seen = by_chat.find(candidate.chat_id); seen != by_chat.end()) {
      found[seen->second] = std::move(candidate);
    } else {
      // Must come before the push, as the size is the index the candidate is about to get and the
      // move empties its chat id.
      by_chat.emplace(candidate.chat_id, found.size());
      found.push_back(std::move(candidate));
    }
  }
  // Newest first by comparing the date texts; chats without a date go last, and equal ones keep
  // their order. The indexes in by_chat no longer hold after this.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.last_message_at && b.last_message_at) return *a.last_message_at > *b.last_message_at;
    return a.last_message_at.has_value() && !b.last_message_at.has_value();
  });
  return found;
}

}  // namespace tessellar::channels
