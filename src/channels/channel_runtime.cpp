/*
 * Polls Telegram for each runnable channel on a thread of its own and turns the updates into
 * activity rows, command answers or queued messages. Syncing starts and stops these threads to
 * match the database, and each thread repeats one pass with a pause between. A pass fetches a
 * batch, handles its updates in order, saves the cursor after each, then flushes the outbox and
 * dispatches one queued message. The saved cursor and the update id on the inbound rows together
 * keep an update from acting twice. An update that fails is recorded and passed over; a failed
 * pass leaves the thread running.
 */
#include "channels/channel_runtime.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/channel_relay.hpp"
#include "channels/telegram_api.hpp"
#include "channels/telegram_commands.hpp"
#include "channels/telegram_outbox.hpp"
#include "core/app_state.hpp"
#include "core/channel_state.hpp"
#include "core/database.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "platform/environment.hpp"
#include "platform/scheduler.hpp"

namespace tessellar::channels {

namespace {

using njson = nlohmann::json;
using std::chrono::milliseconds;

constexpr std::string_view refusal_text = "Only the member who set up this channel can do that here.";
// Sent as the answer in place of running the command; the command's row is written all the same.
constexpr std::string_view commands_off_text = "Commands are turned off for this channel.";
// The pause doubles from here up to the limit: 15 s, 30 s, 60 s, 120 s, and then 120 s each time.
constexpr milliseconds conflict_backoff_start{15000};
constexpr milliseconds conflict_backoff_limit{120000};

// The polling thread of one channel. The thread owns copies of what it needs; stop() wakes its wait and joins it.
class PollingRuntime final : public core::ChannelRuntimeHandle {
 public:
  PollingRuntime(core::AppHandle app, std::string channel_id)
      : app_(std::move(app)), channel_id_(std::move(channel_id)) {
    // Started in the constructor's body and not in the initialiser list, so the mutex, the
    // condition variable and the stop flag all exist before run() touches them.
    thread_ = std::thread([this] { run(); });
  }
  // Destroying a std::thread that is still joinable ends the process, so the destructor has to
  // stop and join as well.
  ~PollingRuntime() override { stop(); }

  // May be called more than once and from several threads; a later call finds nothing left to
  // join. It must not be called from the polling thread itself, which cannot join itself. It
  // returns once the pass in hand has ended.
  void stop() override {
    {
      // The flag is set under the mutex that the wait uses. Otherwise the stop could fall between
      // the wait's check of the flag and its sleep, and the wake-up would be lost.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // A second mutex is needed because the polling thread takes the first one in wait() and
    // stopping(); holding that one during the join would leave both threads stuck.
    std::lock_guard join(join_mutex_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  // True when a stop came during the wait.
  bool wait(milliseconds duration) {
    std::unique_lock lock(mutex_);
    // Gives the value of the flag, not the reason for waking, so a spurious wake-up goes back to
    // waiting and a stop that came earlier returns at once.
    return wake_.wait_for(lock, duration, [&] { return stopping_; });
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void run() {
    auto& state = app_.state();
    // A send waiting for its chat's turn gives up when the channel stops.
    ScopedTelegramWait send_wait([this](std::chrono::steady_clock::duration delay) {
      // The two meanings are opposite: wait() says true for a stop, while a send must get false to
      // give up. The extra millisecond makes up for the cast, which cuts fractions off: 1.9 ms
      // becomes 1 ms, plus one is 2 ms, so the send never resumes early.
      return !wait(std::chrono::duration_cast<milliseconds>(delay) + milliseconds(1));
    });
    bool conflict_logged = false;
    milliseconds conflict_backoff = conflict_backoff_start;
    while (!stopping()) {
      core::Outcome<PassOutcome> outcome;
      // An exception that left the thread's function would end the whole process, so it is turned
      // into an ordinary pass failure and the loop goes on.
      try {
        outcome = run_channel_pass(app_, channel_id_, [this] { return stopping(); });
      } catch (const std::exception& error) {
        outcome = core::failure(fmt::format("Channel pass failed: {}", error.what()));
      }
      milliseconds next = channel_poll_wait();
      // A failed pass is followed by the normal pause and leaves the conflict state as it is, so
      // an error between two conflicts neither repeats the warning nor shortens the back-off.
      if (!outcome) {
        (void)record_channel_runtime_error(channel_id_, outcome.error().text);
        state.log("error", "channels.runtime",
                  fmt::format("Channel {} runtime error: {}", channel_id_, outcome.error()));
      } else if (outcome->conflict) {
        // Another poller holds the bot: said once, then asked again less and less often.
        if (!conflict_logged) {
          state.log("warn", "channels.telegram.conflict",
                    fmt::format("Channel {} stopped polling for now: another client is polling this bot", channel_id_));
          conflict_logged = true;
        }
        // The current value is used before it is doubled, so the first conflict waits 15 s and the
        // second 30 s.
        next = conflict_backoff;
        conflict_backoff = std::min(conflict_backoff * 2, conflict_backoff_limit);
      } else {
        if (conflict_logged) {
          state.log("info", "channels.telegram.conflict", fmt::format("Channel {} is polling again", channel_id_));
        }
        // Both are reset together, so that a later conflict is logged anew and starts from the
        // shortest pause.
        conflict_logged = false;
        conflict_backoff = conflict_backoff_start;
        // The longer of the two wins: a wait of 30 s replaces the default 2.5 s, while a wait of 1
        // s does not make the channel poll faster than usual.
        if (outcome->wait) next = std::max(next, *outcome->wait);
      }
      if (wait(next)) return;
    }
  }

  core::AppHandle app_;
  std::string channel_id_;
  // Guards the stop flag and is the mutex the condition variable waits on.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Lets one caller at a time test and join the thread, since two joins at once on the same thread
  // object are not allowed.
  std::mutex join_mutex_;
  std::thread thread_;
};

// A value that is not an object, a missing key and an empty text all give no value, so callers
// need only one test.
std::optional<std::string> text_member(const njson& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  const std::string text = value_to_string(object[key]);
  if (text.empty()) return std::nullopt;
  return text;
}

// Gives a reference into the given object or to one shared null, so lookups can be chained through
// missing levels without checks. The constant operator[] of this JSON library may not be used with
// a missing key. The object must outlive the result, so do not pass a temporary.
const njson& member_or_null(const njson& object, const char* key) {
  static const njson null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// Holds only references, so it must not outlive the pass that builds it, nor the loaded channel it
// points at.
struct Batch {
  const core::AppHandle& app;
  const LoadedChannel& channel;
  const std::string& chat_id;  // the configured chat
};

using UpdateId = std::optional<std::int64_t>;

// What went wrong with one update: the row that records it, and what the chat is told.
struct UpdateFailure {
  std::string message_kind;
  std::optional<std::string> external_id;
  std::string body;
  std::string error;
  std::optional<std::string> row_id;  // the inbound row already written for it
  UpdateId update_id;
};

Result<void> send_reply(const Connection& db, const Batch& batch, std::string_view chat_id,
                        const TelegramCommandReply& answer) {
  return send_telegram_message_with_markup(batch.app.state(), db, batch.channel, "command", chat_id, answer.text,
                                           answer.reply_markup);
}

Result<void> record_refusal(const Connection& db, const Batch& batch, const UpdateId& update_id, std::string_view kind,
                            const std::optional<std::string>& external_id, std::string_view chat_id,
                            std::string_view body) {
  // The row is written before the notice and carries the update id, so the update counts as
  // handled even if the notice cannot be sent. Only a failure to write the row is reported.
  auto row = insert_channel_activity(
      db, batch.channel.record.id,
      ActivityInsert{"inbound", kind, external_id, std::string(chat_id), std::nullopt, std::nullopt, std::string(body),
                     "refused", std::nullopt, std::nullopt, 0, update_id});
  if (!row) return std::unexpected(row.error());
  (void)send_telegram_message_with_markup(batch.app.state(), db, batch.channel, "status", chat_id, refusal_text,
                                          std::nullopt);
  return {};
}

// A button press. An error leaves it with its row already written.
Result<void> handle_callback(const Connection& db, const Batch& batch, const UpdateId& update_id, const njson& query,
                             UpdateFailure& failure) {
  const std::string id = value_to_string(member_or_null(query, "id"));
  const njson& message = member_or_null(query, "message");
  const njson& chat = member_or_null(message, "chat");
  const std::string chat_id = value_to_string(member_or_null(chat, "id"));
  // A press without an id or from a chat other than the configured one is passed over as a
  // success: it leaves no row and gets no answer.
  if (id.empty() || chat_id != batch.chat_id) return {};
  const njson& raw_data = member_or_null(query, "data");
  const std::string data(core::trim_white_space(raw_data.is_string() ? raw_data.get<std::string>() : std::string()));
  if (data.empty()) return {};
  // Filled in before the first step that can fail, so that an error or exception from here on can
  // be recorded with the press it belongs to. The error text stays empty until the pass sets it.
  failure = {"command", id, data, "", std::nullopt, update_id};
  const auto& config = *batch.channel.record.telegram;
  if (!sender_may_act(config, chat, member_or_null(query, "from"))) {
    (void)answer_telegram_callback_query(batch.channel, id, refusal_text);
    return record_refusal(db, batch, update_id, "command", id, chat_id, data);
  }
  // Written before the press acts: a crash after it never runs the press again.
  auto row = insert_channel_activity(db, batch.channel.record.id,
                                     ActivityInsert{"inbound", "command", id, chat_id, std::nullopt, std::nullopt, data,
                                                    "completed", std::nullopt, std::nullopt, 0, update_id});
  if (!row) return std::unexpected(row.error());
  // Once the row exists, a later failure is written onto it, turning its early "completed" into
  // "failed".
  failure.row_id = row->id;
  Result<TelegramCommandReply> answer =
      config.commands_enabled ? execute_telegram_callback(batch.channel, data)
                              : Result<TelegramCommandReply>(TelegramCommandReply{std::string(commands_off_text), {}});
  if (!answer) return std::unexpected(answer.error());
  // The press is answered first and the chat message follows. If the answer to the press fails,
  // the message is not sent and the failure goes onto the row.
  if (auto answered = answer_telegram_callback_query(batch.channel, id, answer->text); !answered) return answered;
  return send_reply(db, batch, chat_id, *answer);
}

// Puts one inbound message in the queue and tells the chat. A message id seen before in this
// channel reuses its stored row, so the supervisor is not asked twice; the chat is still told that
// the message is queued.
Result<void> queue_message(const Connection& db, const Batch& batch, const UpdateId& update_id,
                           const std::optional<std::string>& external_id, const std::string& text) {
  auto& state = batch.app.state();
  const std::string& channel_id = batch.channel.record.id;
  std::optional<records::ChannelActivityEntry> row;
  // A message without an id cannot be compared with earlier ones and goes straight to the insert.
  if (external_id) {
    auto seen = core::sql::has_row(db,
                                   "SELECT 1 FROM channel_activity WHERE channel_id = ?1 AND direction = ?2 AND "
                                   "external_message_id = ?3 LIMIT 1",
                                   channel_id, std::string_view("inbound"), *external_id);
    if (!seen) return core::with_context(seen.error(), "Unable to query existing channel activity");
    if (*seen) {
      auto again = core::sql::read_text(db,
                                        "SELECT id FROM channel_activity WHERE channel_id = ?1 AND direction = ?2 AND "
                                        "external_message_id = ?3 ORDER BY created_at DESC, id DESC LIMIT 1",
                                        channel_id, std::string_view("inbound"), *external_id);
      if (!again) {
        return core::with_context(again.error(), fmt::format("Unable to reload channel activity for {}", *external_id));
      }
      // If the id lookup found nothing, the default result is a success holding no entry. It
      // therefore passes the error test and is caught by the check for a missing row below it.
      auto loaded =
          *again ? load_channel_activity(db, **again) : Result<std::optional<records::ChannelActivityEntry>>();
      if (!loaded)
        return core::with_context(loaded.error(),
                                  fmt::format("Unable to reload channel activity for {}", *external_id));
      if (!*again || !*loaded) {
        return core::failure(
            fmt::format("Channel {} already stored inbound Telegram message {} but it could not be reloaded",
                        channel_id, *external_id));
      }
      // Two levels are taken off here, the result and the optional inside it; the check above has
      // shown that both hold something.
      row = **loaded;
    }
  }
  if (!row) {
    auto inserted =
        insert_channel_activity(db, channel_id,
                                ActivityInsert{"inbound", "message", external_id, batch.chat_id, std::nullopt,
                                               std::nullopt, text, "queued", std::nullopt, std::nullopt, 0, update_id});
    if (!inserted) return std::unexpected(inserted.error());
    row = std::move(*inserted);
  }
  state.log(
      "info", "channels.telegram.queue",
      fmt::format("Channel {} queued Telegram message activity={} external_message_id={} chat_id={} chars={} "
                  "preview={}",
                  channel_id, row->id, row->external_message_id.value_or("<none>"), row->chat_id.value_or("<none>"),
                  char_count(row->body), core::debug_quoted(preview_text(row->body))));
  // A notice Telegram refuses is not worth the message's place in the queue; it is told in the log.
  if (auto acknowledged =
          send_telegram_channel_message(batch.app.state(), db, batch.channel, "status", "Queued for supervisor.");
      !acknowledged)
    state.log("warn", "channels.telegram.queue",
              fmt::format("Channel {} could not acknowledge Telegram message activity={}: {}", channel_id, row->id,
                          acknowledged.error().text));
  return {};
}

Result<void> handle_message(const Connection& db, const Batch& batch, const UpdateId& update_id, const njson& message,
                            UpdateFailure& failure) {
  const njson& chat = member_or_null(message, "chat");
  // The chat must be the configured one. Messages from elsewhere leave no row and get no reply,
  // not even a refusal.
  if (value_to_string(member_or_null(chat, "id")) != batch.chat_id) return {};
  const std::optional<std::string> external_id = text_member(message, "message_id");
  const njson& raw_text = member_or_null(message, "text");
  const std::string text(core::trim_white_space(raw_text.is_string() ? raw_text.get<std::string>() : std::string()));
  // Messages that carry no text field, such as a sticker, end here along with blank ones and are
  // not recorded.
  if (text.empty()) return {};
  const auto& config = *batch.channel.record.telegram;
  const bool command = text.starts_with("/");
  failure = {command ? "command" : "message", external_id, text, "", std::nullopt, update_id};
  const bool may_act = sender_may_act(config, chat, member_or_null(message, "from"));
  if (!command) {
    // Plain text becomes a prompt for the agent, so it always needs a sender who may act; for
    // commands this depends on the command.
    if (!may_act) return record_refusal(db, batch, update_id, "message", external_id, batch.chat_id, text);
    return queue_message(db, batch, update_id, external_id, text);
  }
  // Only commands classed as acting are refused; any other command is answered for every sender in
  // the configured chat.
  if (!may_act && is_acting_telegram_command(text)) {
    return record_refusal(db, batch, update_id, "command", external_id, batch.chat_id, text);
  }
  // Written before the command acts: a crash after it never runs the command again.
  auto row = insert_channel_activity(
      db, batch.channel.record.id,
      ActivityInsert{"inbound", "command", external_id, batch.chat_id, std::nullopt, std::nullopt, text, "completed",
                     std::nullopt, std::nullopt, 0, update_id});
  if (!row) return std::unexpected(row.error());
  failure.row_id = row->id;
  // With commands turned off, the fixed text goes the same way as a real answer, so the sender
  // gets a reply and the row stays completed.
  Result<TelegramCommandReply> answer =
      config.commands_enabled ? execute_telegram_command(batch.app, batch.channel, text)
                              : Result<TelegramCommandReply>(TelegramCommandReply{std::string(commands_off_text), {}});
  if (!answer) return std::unexpected(answer.error());
  return send_reply(db, batch, batch.chat_id, *answer);
}

// A poison update is written down as the channel's error and passed over. The chat is not told: an error text is
// for the operator's records, not a reply.
void record_update_failure(const Connection& db, const Batch& batch, const UpdateFailure& failure) {
  auto& state = batch.app.state();
  const std::string& channel_id = batch.channel.record.id;
  state.log(
      "error", "channels.telegram.update_failed",
      fmt::format("Channel {} could not handle a Telegram update and passed over it: {}", channel_id, failure.error));
  // A handler that failed after its row was written (the insert's own later steps among them) leaves that row,
  // which names the update: the failure goes onto it, as a second row for the update would meet the index that keeps
  // every update handled once.
  auto recorded = [&]() -> Result<void> {
    // The row is sought in two steps: the one the handler noted, then an inbound one with the same
    // update id. The second covers a handler that failed before it could note its row.
    std::optional<std::string> row_id = failure.row_id;
    if (!row_id && failure.update_id)
      row_id = TESSELLAR_TRY(core::sql::read_text(db,
                                                  "SELECT id FROM channel_activity WHERE channel_id = ?1 AND "
                                                  "update_id = ?2 AND direction = 'inbound' LIMIT 1",
                                                  channel_id, *failure.update_id));
    if (row_id) return mark_channel_activity_status(db, *row_id, "failed", failure.error);
    // Reached only when the update has no inbound row yet. If the failure came before a handler
    // filled in the details, the row is stored as a "message" with an empty body.
    TESSELLAR_TRY(insert_channel_activity(
        db, channel_id,
        ActivityInsert{"inbound", failure.message_kind.empty() ? "message" : failure.message_kind, failure.external_id,
                       batch.chat_id, std::nullopt, std::nullopt, failure.body, "failed", failure.error, std::nullopt,
                       0, failure.update_id}));
    return {};
  }();
  if (!recorded)
    state.log("error", "channels.telegram.update_failed",
              fmt::format("Channel {} could not record the failure of a Telegram update in its activity: {}",
                          channel_id, recorded.error()));
  (void)record_channel_runtime_error(channel_id, failure.error);
}

}  // namespace

// Only a positive number is taken from the environment. "500" gives 500 ms and so does "500ms", as
// std::stoll stops at the first character that is no digit; "0", "-5" and "abc" all fall back to
// 2500 ms. It is read again after each pass.
std::chrono::milliseconds channel_poll_wait() {
  if (auto text = platform::env_text("TESSELLAR_CHANNEL_POLL_WAIT_MS")) {
    try {
      const long long value = std::stoll(*text);
      if (value > 0) return milliseconds(value);
    } catch (const std::exception&) {
    }
  }
  return milliseconds(2500);
}

// In a private chat the sender is not compared, as the callers have already matched the chat
// itself. In any other chat only the stored owner passes, so a channel without an owner id or an
// update without a sender lets nobody act.
bool sender_may_act(const StoredTelegramConfig& config, const njson& chat, const njson& from) {
  const njson& type = member_or_null(chat, "type");
  if (type.is_string() && type.get<std::string>() == "private") return true;
  const std::string sender = value_to_string(member_or_null(from, "id"));
  return config.owner_user_id && !sender.empty() && *config.owner_user_id == sender;
}

// One round of a channel. A conflict or a wait asked for by Telegram is reported in the outcome,
// so the loop can choose its pause; other failures come back as errors. Each call loads the
// channel anew, so changed settings apply without restarting the thread.
core::Outcome<PassOutcome> run_channel_pass(const core::AppHandle& app, std::string_view channel_id,
                                            const std::function<bool()>& stopping) {
  auto& state = app.state();
  PassOutcome outcome;
  std::optional<std::int64_t> cursor;
  std::string token;
  {
    auto db = TESSELLAR_TRY(core::open_connection());
    auto loaded = TESSELLAR_TRY(load_channel(db, channel_id));
    const auto& r = loaded.record;
    // A channel that is off or not ready is not an error: the pass does nothing and the loop comes
    // round again after its pause.
    if (!r.enabled || r.status != "ready" || r.kind != "telegram") return outcome;
    if (!loaded.secrets.bot_token)
      return core::failure(fmt::format("Channel {} is missing a Telegram bot token", channel_id));
    if (!r.telegram) return core::failure(fmt::format("Channel {} is missing Telegram config", channel_id));
    if (!r.telegram->chat_id) return core::failure(fmt::format("Channel {} is missing a Telegram chat id", channel_id));
  }
  auto db = TESSELLAR_TRY(core::open_connection());
  auto loaded = TESSELLAR_TRY(load_channel(db, channel_id));
  if (!loaded.secrets.bot_token || !loaded.record.telegram || !loaded.record.telegram->chat_id) return outcome;
  if (loaded.record.state) cursor = loaded.record.state->last_update_id;
  const std::string chat_id = *loaded.record.telegram->chat_id;

  njson body = {{"timeout", 1}, {"limit", 20}};
  // Telegram takes an offset as confirming everything below it, so the next id is asked for: after
  // update 41 the offset is 42. Without a saved cursor no offset is sent, and Telegram starts with
  // the earliest update it still holds.
  if (cursor) body["offset"] = *cursor + 1;
  auto answer = telegram_api_post(*loaded.secrets.bot_token, loaded.record.telegram->api_base_url, "getUpdates", body);
  if (!answer) {
    // Telegram answers 409 when another client is polling the same bot. Returned as an outcome and
    // not as an error, it makes the loop back off.
    if (answer.error().status == 409) {
      outcome.conflict = true;
      (void)record_channel_runtime_error(channel_id, answer.error().text);
      return outcome;
    }
    // Only a 429 that says how long to wait is handled here; one without that number falls through
    // to the ordinary failure below.
    if (answer.error().status == 429 && answer.error().retry_after) {
      (void)record_channel_runtime_error(channel_id, answer.error().text);
      state.log("warn", "channels.telegram.rate_limited",
                fmt::format("Channel {} waits {} s before polling again, as Telegram asked", channel_id,
                            *answer.error().retry_after));
      // Raised to at least one second, so a zero or negative number cannot produce an empty wait.
      outcome.wait = std::chrono::seconds(std::max<std::int64_t>(*answer.error().retry_after, 1));
      return outcome;
    }
    return core::failure(answer.error().text);
  }
  const njson& updates = member_or_null(*answer, "result");
  if (updates.is_array() && !updates.empty()) {
    state.log("info", "channels.telegram.poll",
              fmt::format("Channel {} fetched {} Telegram update(s) at offset {}", channel_id, updates.size(),
                          cursor ? std::to_string(*cursor + 1) : std::string("start")));
  }
  if (updates.is_array() && !updates.empty()) {
    // The poll waited up to a second: the batch follows the channel's settings as they are now, not as they were
    // when the poll began (commands turned off meanwhile stay off for it). A channel stopped meanwhile leaves the
    // batch where it is, for its next run.
    auto fresh = TESSELLAR_TRY(load_channel(db, channel_id));
    // The cursor has not been saved at this point, so returning leaves the updates unconfirmed and
    // Telegram gives them again. A changed chat id counts too, since the batch would be matched
    // against the old chat.
    if (!fresh.record.enabled || fresh.record.status != "ready" || !fresh.secrets.bot_token || !fresh.record.telegram ||
        fresh.record.telegram->chat_id != chat_id)
      return outcome;
    // Must happen before the batch is built, because the batch refers to this object and the
    // handlers read the settings through it.
    loaded = std::move(fresh);
  }
  const Batch batch{app, loaded, chat_id};
  if (updates.is_array()) {
    for (const auto& update : updates) {
      const njson& id = member_or_null(update, "update_id");
      UpdateId update_id;
      // An update without a whole-number id is still handled, but it can neither be recognised as
      // a repeat nor move the cursor.
      if (id.is_number_integer()) {
        update_id = id.get<std::int64_t>();
        // Never moves backwards: from a cursor of 41, the ids 43 and then 42 leave it at 43.
        cursor = std::max(cursor.value_or(*update_id), *update_id);
      }
      UpdateFailure failure;
      // Starts as success, so an update that is neither a button press nor a message is passed
      // over and only moves the cursor.
      Result<void> handled;
      try {
        // An update whose row a process stopped in the middle of it wrote is given again by Telegram, the cursor
        // not saved past it: it is passed over, for no command acts twice.
        if (update_id && TESSELLAR_TRY(update_already_handled(db, channel_id, *update_id))) {
          state.log(
              "info", "channels.telegram.repeat",
              fmt::format("Channel {} passed over Telegram update {}: it was handled before", channel_id, *update_id));
        } else if (update.is_object() && update.contains("callback_query")) {
          handled = handle_callback(db, batch, update_id, update["callback_query"], failure);
        } else if (update.is_object() && update.contains("message")) {
          handled = handle_message(db, batch, update_id, update["message"], failure);
        }
      } catch (const std::exception& error) {
        handled = core::failure(fmt::format("Unable to handle Telegram update: {}", error.what()));
      }
      // The failure is recorded and the loop goes on, so one bad update does not hold up those
      // behind it.
      if (!handled) {
        failure.error = handled.error().text;
        record_update_failure(db, batch, failure);
      }
      // Saved after every update, so that a later failure of the pass never runs this one again.
      if (cursor) {
        TESSELLAR_TRY(update_channel_last_update_id(db, channel_id, *cursor));
      }
    }
  }
  if (cursor && (!updates.is_array() || updates.empty())) {
    TESSELLAR_TRY(update_channel_last_update_id(db, channel_id, *cursor));
  }
  // What Telegram held back goes out before the next run starts; a failure here still lets the queue move on.
  auto flushed = flush_channel_outbox(state, db, loaded);
  db.close();
  // The last point at which a stop can keep a new run from starting. The message stays queued for
  // the next start.
  if ((stopping && stopping()) || state.scheduler().stopped()) return outcome;
  TESSELLAR_TRY(dispatch_next_channel_message(app, channel_id));
  // The outbox error is reported only after the dispatch had its turn; if the dispatch fails as
  // well, its error is the one returned.
  if (!flushed) return std::unexpected(flushed.error());
  return outcome;
}

// Makes the running threads match the runnable Telegram channels. It waits for each thread it
// stops, so it must not be called from a polling thread that may be among them.
Result<void> sync_channel_runtimes(const core::AppHandle& app) {
  std::set<std::string, std::less<>> runnable;
  {
    auto db = TESSELLAR_TRY(core::open_connection());
    auto channels = TESSELLAR_TRY(load_runnable_channels(db));
    for (const auto& channel : channels) {
      if (channel.kind == "telegram") runnable.insert(channel.id);
    }
  }
  return app.state().channels().channel_runtimes.with(
      [&](std::map<std::string, std::unique_ptr<core::ChannelRuntimeHandle>, std::less<>>& map) {
        for (auto it = map.begin(); it != map.end();) {
          if (runnable.contains(it->first)) {
            ++it;
            continue;
          }
          it->second->stop();
          // Erasing gives the next position, which is why the loop has no step of its own. The
          // handle has been stopped by then, so its destructor finds nothing to join.
          it = map.erase(it);
        }
        for (const auto& id : runnable) {
          // A channel that already has a thread keeps it, and calling this again with nothing
          // changed does nothing. A second thread for the same channel would compete for the same
          // bot's updates.
          if (!map.contains(id)) map.emplace(id, std::make_unique<PollingRuntime>(app, id));
        }
      });
}

Result<std::size_t> shutdown_all_channel_runtimes(core::AppState& state) {
  // The handles are moved out and the map is emptied first; the threads are joined only after this
  // call has returned, so the map is not in use during the joins. Clearing also removes the empty
  // pointers the moves leave behind.
  auto taken = state.channels().channel_runtimes.with(
      [](std::map<std::string, std::unique_ptr<core::ChannelRuntimeHandle>, std::less<>>& map) {
        std::vector<std::unique_ptr<core::ChannelRuntimeHandle>> out;
        for (auto& [id, handle] : map) out.push_back(std::move(handle));
        map.clear();
        return out;
      });
  if (!taken) return std::unexpected(taken.error());
  // Each call waits for its thread to end before the next one is told to stop, so the waits add up
  // over the channels.
  for (auto& handle : *taken) handle->stop();
  return taken->size();
}

}  // namespace tessellar::channels
