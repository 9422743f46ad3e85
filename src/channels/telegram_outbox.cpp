#include "channels/telegram_outbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "channels/channel_relay.hpp"
#include "channels/telegram_api.hpp"
#include "core/app_state.hpp"
#include "core/ids.hpp"
#include "core/time_text.hpp"
#include "live/live_seams.hpp"
#include "platform/environment.hpp"

namespace tessellar::channels {

namespace {

constexpr std::int64_t flush_limit = 20;

// The buttons of waiting command replies, by row: kept in memory only, so after a restart such a reply goes as text.
struct WaitingMarkup {
  std::mutex mutex;
  std::map<std::string, nlohmann::json, std::less<>> by_row;

  void keep(const std::string& row, const nlohmann::json& markup) {
    std::lock_guard lock(mutex);
    by_row[row] = markup;
  }
  std::optional<nlohmann::json> find(std::string_view row) {
    std::lock_guard lock(mutex);
    const auto found = by_row.find(row);
    if (found == by_row.end()) return std::nullopt;
    return found->second;
  }
  void forget(std::string_view row) {
    std::lock_guard lock(mutex);
    if (const auto found = by_row.find(row); found != by_row.end()) by_row.erase(found);
  }
};

// The chats, by channel, with a send on its way outside the outbox: the outbox leaves them alone meanwhile, though
// the send's row already waits in it.
struct SendsInFlight {
  std::mutex mutex;
  std::map<std::string, int, std::less<>> by_chat;

  bool contains(std::string_view key) {
    std::lock_guard lock(mutex);
    return by_chat.find(key) != by_chat.end();
  }
};

class InFlight {
 public:
  InFlight(SendsInFlight& sends, std::string key) : sends_(sends), key_(std::move(key)) {
    std::lock_guard lock(sends_.mutex);
    ++sends_.by_chat[key_];
  }
  ~InFlight() {
    std::lock_guard lock(sends_.mutex);
    if (const auto found = sends_.by_chat.find(key_); found != sends_.by_chat.end() && --found->second <= 0) {
      sends_.by_chat.erase(found);
    }
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  SendsInFlight& sends_;
  std::string key_;
};

// A failed run's notice is a response that names no session; its row keeps the run's error.
bool is_failure_notice(std::string_view kind, const std::optional<std::string>& session_id) {
  return kind == "response" && !session_id;
}

using SysClock = std::chrono::system_clock;

// A message goes at most twice when Telegram leaves its sends unconfirmed: the Bot API cannot tell a repeat.
constexpr std::int64_t most_sends = 2;

// The wait before a send Telegram may have taken goes again: TESSELLAR_TELEGRAM_RESEND_DELAY_MS for tests whose
// chats are not about it.
std::chrono::milliseconds resend_delay() {
  return live::parse_timing_override(platform::env_text("TESSELLAR_TELEGRAM_RESEND_DELAY_MS").value_or(""))
      .value_or(std::chrono::seconds(30));
}

// When Telegram lets the chat go again, as the row keeps it; none for a message that may go at the next pass.
std::optional<std::string> hold_end(const TelegramFailure& failure) {
  if (failure.status != 429 || !failure.retry_after) return std::nullopt;
  return core::format_iso(SysClock::now() + std::chrono::seconds(std::max<std::int64_t>(*failure.retry_after, 1)));
}

// A message that waits after a failed send: until when, and how many of its sends Telegram may have taken.
struct Kept {
  std::optional<std::string> held_until;
  std::int64_t unconfirmed_sends = 0;
};

// Whether a failed send leaves its message for later: Telegram holds the chat (a 429 naming its wait), the send never
// left or was stopped before it did, or it may have arrived and has not gone twice yet. None: the failure stands.
std::optional<Kept> keep_for_later(const TelegramFailure& failure, bool some_taken, std::int64_t unconfirmed_before) {
  // Once a piece was taken, the counts start again with the first piece not confirmed.
  const std::int64_t before = some_taken ? 0 : unconfirmed_before;
  switch (failure.end) {
    case TelegramCallEnd::not_sent:
    case TelegramCallEnd::stopped:
      return Kept{std::nullopt, before};
    case TelegramCallEnd::unconfirmed:
      if (before + 1 >= most_sends) return std::nullopt;
      return Kept{core::format_iso(SysClock::now() + resend_delay()), before + 1};
    case TelegramCallEnd::answered:
      break;
  }
  if (failure.status == 429 && failure.retry_after) return Kept{hold_end(failure), before};
  return std::nullopt;
}

// The text of a failure that stands.
std::string standing_failure(const TelegramFailure& failure) {
  if (failure.end != TelegramCallEnd::unconfirmed) return failure.text;
  return fmt::format(
      "Telegram did not confirm this message after a second send, so it is not sent again; it may have "
      "arrived: {}",
      failure.text);
}

// The hold a row keeps outlives the process that met it.
bool still_held(const std::optional<std::string>& held_until) {
  if (!held_until) return false;
  const auto end = core::rfc3339_instant(*held_until);
  return end && *end > SysClock::now();
}

void log_kept(core::AppState& state, std::string_view channel_id, std::string_view kind, std::string_view row_id,
              std::string_view chat_id, std::string_view reason) {
  state.log("warn", "channels.telegram.held",
            fmt::format("Channel {} keeps {} message activity={} for chat {} until Telegram takes it: {}", channel_id,
                        kind, row_id, chat_id, reason));
}

// A send's progress through its pieces, each one confirmed written to its row at once.
PieceProgress kept_progress(const Connection& db, const std::string& row_id, std::size_t confirmed) {
  return PieceProgress{confirmed, [&db, row_id](std::size_t pieces) {
                         (void)set_confirmed_pieces(db, row_id, static_cast<std::int64_t>(pieces));
                       }};
}

// The operator's message a reply answers, by the run's origin.
Result<std::optional<std::string>> answered_message(const Connection& db, const std::optional<std::string>& run_id) {
  if (!run_id) return std::optional<std::string>();
  auto origin = TESSELLAR_TRY(load_channel_run_origin(db, *run_id));
  if (!origin) return std::optional<std::string>();
  return std::optional<std::string>(origin->channel_activity_id);
}

}  // namespace

void log_delivered_reply(core::AppState& state, const Connection& db, const LoadedChannel& channel,
                         std::string_view activity_id, std::string_view session_id, std::string_view run_id,
                         std::string_view text) {
  // How long the operator waited, from the message's arrival to its answer.
  auto message = load_channel_activity(db, activity_id);
  const auto age = message && *message ? elapsed_millis_since((*message)->created_at) : std::nullopt;
  state.log("info", "channels.telegram.reply",
            fmt::format("Delivered channel response activity={} session={} run_id={} via {} response_chars={} "
                        "total_age_ms={}",
                        activity_id, session_id, run_id, channel.record.name, char_count(text),
                        age ? std::to_string(*age) : std::string("unknown")));
}

Result<SendOutcome> send_or_hold(core::AppState& state, const Connection& db, const LoadedChannel& channel,
                                 const OutboundMessage& message) {
  const std::string& channel_id = channel.record.id;
  std::string reason;
  if (telegram_chat_held(state, channel, message.chat_id)) {
    reason = "Telegram asked to wait before the next message to this chat";
  } else if (TESSELLAR_TRY(has_waiting_outbound(db, channel_id, message.chat_id))) {
    reason = "Earlier messages to this chat are waiting to be sent";
  } else {
    const InFlight sending(state.part<SendsInFlight>(), channel_id + "\n" + message.chat_id);
    // Written before the send, and counted as one that may arrive: a process ended in the middle leaves it waiting.
    const auto row = TESSELLAR_TRY(insert_channel_activity(
        db, channel_id,
        ActivityInsert{"outbound", message.message_kind, std::nullopt, message.chat_id, message.session_id,
                       message.run_id, message.text, "queued", message.failure, std::nullopt, 1}));
    PieceProgress progress = kept_progress(db, row.id, 0);
    auto sent = post_telegram_text(state, channel, message.chat_id, message.text, message.markup, &progress);
    if (sent) {
      TESSELLAR_TRY(
          mark_channel_activity_status(db, row.id, message.failure ? "failed" : "completed", message.failure));
      return SendOutcome::sent;
    }
    const auto kept = keep_for_later(sent.error(), progress.confirmed > 0, 0);
    if (!kept) {
      // The caller records a refused message as it sees fit.
      TESSELLAR_TRY(delete_channel_activity(db, row.id));
      return core::failure(standing_failure(sent.error()));
    }
    reason = std::move(sent.error().text);
    const std::string error = message.failure ? *message.failure : reason;
    TESSELLAR_TRY(requeue_channel_activity(db, row.id, error, kept->held_until, kept->unconfirmed_sends));
    (void)record_channel_runtime_error(channel_id, error);
    if (message.markup) state.part<WaitingMarkup>().keep(row.id, *message.markup);
    log_kept(state, channel_id, message.message_kind, row.id, message.chat_id, reason);
    return SendOutcome::held;
  }
  auto row = TESSELLAR_TRY(insert_channel_activity(
      db, channel_id,
      ActivityInsert{"outbound", message.message_kind, std::nullopt, message.chat_id, message.session_id,
                     message.run_id, message.text, "queued", message.failure ? *message.failure : reason}));
  if (message.markup) state.part<WaitingMarkup>().keep(row.id, *message.markup);
  log_kept(state, channel_id, message.message_kind, row.id, message.chat_id, reason);
  return SendOutcome::held;
}

Result<void> flush_channel_outbox(core::AppState& state, const Connection& db, const LoadedChannel& channel) {
  const std::string& channel_id = channel.record.id;
  auto waiting = TESSELLAR_TRY(list_waiting_outbound(db, channel_id, flush_limit));
  // A chat held again keeps the rest of its messages in their order.
  std::set<std::string, std::less<>> held;
  auto& markups = state.part<WaitingMarkup>();
  auto& in_flight = state.part<SendsInFlight>();
  for (const auto& [row, held_until, unconfirmed, confirmed_pieces] : waiting) {
    const std::string chat = row.chat_id.value_or("");
    if (held.contains(chat) || in_flight.contains(channel_id + "\n" + chat) ||
        telegram_chat_held(state, channel, chat) || still_held(held_until)) {
      held.insert(chat);
      continue;
    }
    const auto first_piece = static_cast<std::size_t>(std::max<std::int64_t>(confirmed_pieces, 0));
    PieceProgress progress = kept_progress(db, row.id, first_piece);
    TelegramResult<void> sent;
    if (unconfirmed >= most_sends) {
      // A process ended during its last allowed send.
      sent = std::unexpected(TelegramFailure{
          row.error.value_or("the application ended during the send"), 0, {}, TelegramCallEnd::unconfirmed});
    } else {
      if (unconfirmed > 0) {
        state.log("warn", "channels.telegram.resend",
                  fmt::format("Channel {} sends {} message activity={} again: Telegram did not confirm the last "
                              "send, so the chat may see it twice",
                              channel_id, row.message_kind, row.id));
      }
      TESSELLAR_TRY(set_unconfirmed_sends(db, row.id, unconfirmed + 1));
      sent = post_telegram_text(state, channel, chat, row.body, markups.find(row.id), &progress);
    }
    const bool notice = is_failure_notice(row.message_kind, row.session_id);
    const auto kept = sent ? std::nullopt : keep_for_later(sent.error(), progress.confirmed > first_piece, unconfirmed);
    if (kept) {
      TESSELLAR_TRY(requeue_channel_activity(db, row.id, notice ? row.error.value_or("") : sent.error().text,
                                             kept->held_until, kept->unconfirmed_sends));
      log_kept(state, channel_id, row.message_kind, row.id, chat, sent.error().text);
      // The channel is stopping: the rest waits for its next start.
      if (sent.error().end == TelegramCallEnd::stopped) return {};
      // Out of reach: the rest waits for a pass at which Telegram answers again.
      if (sent.error().end == TelegramCallEnd::not_sent) break;
      held.insert(chat);
      continue;
    }
    markups.forget(row.id);
    const bool reply = row.message_kind == "response" && !notice;
    auto message = reply ? answered_message(db, row.run_id) : Result<std::optional<std::string>>();
    if (!sent) {
      const std::string failure = standing_failure(sent.error());
      state.log("error", "channels.telegram.held.failed",
                fmt::format("Channel {} could not send held {} message activity={}: {}", channel_id, row.message_kind,
                            row.id, failure));
      TESSELLAR_TRY(mark_channel_activity_status(db, row.id, "failed", failure));
      if (message && *message) TESSELLAR_TRY(mark_channel_activity_status(db, **message, "failed", failure));
      continue;
    }
    if (notice) {
      TESSELLAR_TRY(mark_channel_activity_status(db, row.id, "failed", row.error));
    } else {
      TESSELLAR_TRY(mark_channel_activity_status(db, row.id, "completed", std::nullopt));
    }
    // The wait the channel's last error told of is over.
    (void)record_channel_runtime_error(channel_id, std::nullopt);
    if (message && *message) {
      TESSELLAR_TRY(mark_channel_activity_status(db, **message, "completed", std::nullopt));
      log_delivered_reply(state, db, channel, **message, row.session_id.value_or(""), row.run_id.value_or(""),
                          row.body);
    }
  }
  return {};
}

}  // namespace tessellar::channels
