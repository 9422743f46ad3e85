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

// A failed run's notice is a response that names no session; its row keeps the run's error.
bool is_failure_notice(std::string_view kind, const std::optional<std::string>& session_id) {
  return kind == "response" && !session_id;
}

using SysClock = std::chrono::system_clock;

// Whether a failed send leaves its message for later: Telegram holds the chat (a 429 naming its wait), or was not
// reached at all (it takes the message once it answers again).
bool waits_for_telegram(const TelegramFailure& failure) {
  return (failure.status == 429 && failure.retry_after) || failure.unreachable;
}

// When Telegram lets the chat go again, as the row keeps it; none for a message that may go at the next pass.
std::optional<std::string> hold_end(const TelegramFailure& failure) {
  if (failure.status != 429 || !failure.retry_after) return std::nullopt;
  return core::format_iso(SysClock::now() + std::chrono::seconds(std::max<std::int64_t>(*failure.retry_after, 1)));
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
  std::string body = message.text;
  std::optional<std::string> held_until;
  if (telegram_chat_held(state, channel, message.chat_id)) {
    reason = "Telegram asked to wait before the next message to this chat";
  } else if (TESSELLAR_TRY(has_waiting_outbound(db, channel_id, message.chat_id))) {
    reason = "Earlier messages to this chat are waiting to be sent";
  } else {
    std::string unsent;
    auto sent = post_telegram_text(state, channel, message.chat_id, message.text, message.markup, &unsent);
    if (sent) {
      TESSELLAR_TRY(insert_channel_activity(
          db, channel_id,
          ActivityInsert{"outbound", message.message_kind, std::nullopt, message.chat_id, message.session_id,
                         message.run_id, message.text, message.failure ? "failed" : "completed", message.failure}));
      return SendOutcome::sent;
    }
    if (!waits_for_telegram(sent.error())) return core::failure(std::move(sent.error().text));
    held_until = hold_end(sent.error());
    reason = std::move(sent.error().text);
    body = std::move(unsent);
  }
  auto row = TESSELLAR_TRY(insert_channel_activity(
      db, channel_id,
      ActivityInsert{"outbound", message.message_kind, std::nullopt, message.chat_id, message.session_id,
                     message.run_id, body, "queued", message.failure ? *message.failure : reason, held_until}));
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
  for (const auto& [row, held_until] : waiting) {
    const std::string chat = row.chat_id.value_or("");
    if (held.contains(chat) || telegram_chat_held(state, channel, chat) || still_held(held_until)) {
      held.insert(chat);
      continue;
    }
    std::string unsent;
    auto sent = post_telegram_text(state, channel, chat, row.body, markups.find(row.id), &unsent);
    const bool notice = is_failure_notice(row.message_kind, row.session_id);
    if (!sent && waits_for_telegram(sent.error())) {
      TESSELLAR_TRY(requeue_channel_activity(db, row.id, unsent, notice ? row.error.value_or("") : sent.error().text,
                                             hold_end(sent.error())));
      log_kept(state, channel_id, row.message_kind, row.id, chat, sent.error().text);
      // Out of reach: the rest waits for a pass at which Telegram answers again.
      if (sent.error().unreachable) break;
      held.insert(chat);
      continue;
    }
    markups.forget(row.id);
    const bool reply = row.message_kind == "response" && !notice;
    auto message = reply ? answered_message(db, row.run_id) : Result<std::optional<std::string>>();
    if (!sent) {
      state.log("error", "channels.telegram.held.failed",
                fmt::format("Channel {} could not send held {} message activity={}: {}", channel_id, row.message_kind,
                            row.id, sent.error().text));
      TESSELLAR_TRY(mark_channel_activity_status(db, row.id, "failed", sent.error().text));
      if (message && *message) TESSELLAR_TRY(mark_channel_activity_status(db, **message, "failed", sent.error().text));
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
