/*
 * Runs the channel commands. Those on stored channels open a connection for the one call and pass
 * it to the function of the same name in the enclosing namespace; the ones that change a channel
 * then sync the channel runtimes. The Telegram lookups use no connection here and log their
 * failures before returning them.
 */
#include "channels/channel_commands.hpp"

#include "channels/channel_runtime.hpp"
#include "channels/channel_store.hpp"
#include "channels/telegram_api.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/sqlite.hpp"

namespace tessellar::channels::commands {

namespace {

// The body has to return a Result, because a failed open leaves through the same return type. The
// connection ends with this call, so the result must not refer to it.
template <class F>
auto with_connection(F&& body) -> decltype(body(std::declval<const Connection&>())) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return body(db);
}

// The change stands whatever the threads do; their error is still the command's.
template <class T>
Result<T> then_sync(const core::AppHandle& app, Result<T> changed) {
  // A failed change returns its own error and leaves the runtimes alone. The change is made while
  // the argument is evaluated, so its connection is already gone when the sync starts.
  if (!changed) return changed;
  TESSELLAR_TRY(sync_channel_runtimes(app));
  return changed;
}

}  // namespace

Result<std::vector<records::ChannelSummary>> list_channels() {
  // The qualifier is needed: a bare name would find this command itself.
  return with_connection([](const Connection& db) { return channels::list_channels(db); });
}

Result<records::ChannelDetail> get_channel(const std::string& channel_id) {
  return with_connection([&](const Connection& db) { return channels::get_channel(db, channel_id); });
}

Result<records::ChannelDetail> create_channel(const core::AppHandle& app, const records::ChannelUpsertInput& input) {
  return then_sync(app, with_connection([&](const Connection& db) { return channels::create_channel(db, input); }));
}

Result<records::ChannelDetail> update_channel(const core::AppHandle& app, const std::string& channel_id,
                                              const records::ChannelUpsertInput& input) {
  return then_sync(
      app, with_connection([&](const Connection& db) { return channels::update_channel(db, channel_id, input); }));
}

Result<void> delete_channel(const core::AppHandle& app, const std::string& channel_id) {
  return then_sync(app,
                   with_connection([&](const Connection& db) { return channels::delete_channel(db, channel_id); }));
}

Result<std::vector<records::ChannelActivityEntry>> list_channel_activity(const std::string& channel_id,
                                                                         std::optional<std::uint64_t> limit) {
  // Only a missing limit becomes 50; a given 0 is passed on as 0.
  return with_connection(
      [&](const Connection& db) { return channels::list_channel_activity(db, channel_id, limit.value_or(50)); });
}

Result<records::TelegramBotValidation> validate_telegram_bot(const core::AppHandle& app, const std::string& bot_token,
                                                             const std::optional<std::string>& api_base_url) {
  auto validated = channels::validate_telegram_bot(bot_token, api_base_url);
  if (!validated) app.state().log("error", "channels.telegram.validate_bot.failed", validated.error().text);
  return validated;
}

Result<std::vector<records::TelegramChatCandidate>> list_telegram_chat_candidates(
    const core::AppHandle& app, const std::string& bot_token, const std::optional<std::string>& api_base_url) {
  auto found = channels::list_telegram_chat_candidates(bot_token, api_base_url);
  if (!found) app.state().log("error", "channels.telegram.list_chat_candidates.failed", found.error().text);
  return found;
}

}  // namespace tessellar::channels::commands
