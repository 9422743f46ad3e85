#pragma once
// The channel rows: a channel's configuration, polling state and bot token, with the validation and defaults of
// channel input, and the activity log of what passed through a channel. The token lives only in the secret store
// (service `channel_token_service`, the channel id as account); a row that an earlier version wrote with the token
// in `channel_secrets.secret_json` is moved to the store when it is first read. No text here ever holds a token.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/mail.hpp"

namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::channels {

using Connection = core::sqlite::Connection;
template <class T>
using Result = core::Outcome<T>;

inline constexpr std::string_view channel_token_service = "io.kelm.tessellar.channel-token.v1";
inline constexpr std::string_view seeded_project_id = "tessellar";
inline constexpr std::string_view public_bot_api_base = "https://api.telegram.org";
// Lets a channel talk to a Bot API on a loopback address (the tests' fake server) when set to exactly "1".
inline constexpr const char* telegram_test_api_env = "TESSELLAR_TELEGRAM_TEST_API";

using StoredTelegramConfig = records::TelegramChannelConfig;

struct StoredTelegramState {
  std::optional<std::int64_t> last_update_id;
};

// The row's own fields are the summary's; the documents come beside them.
struct StoredChannelRecord : records::ChannelSummary {
  std::optional<StoredTelegramConfig> telegram;
  std::optional<StoredTelegramState> state;
  // The channel's current project: its default one, or the seeded project.
  std::string current_project_id() const { return default_project_id.value_or(std::string(seeded_project_id)); }
};

struct StoredChannelSecrets {
  std::optional<std::string> bot_token;
};

struct LoadedChannel {
  StoredChannelRecord record;
  StoredChannelSecrets secrets;
};

// Accepts only an https address of the Bot API host, or a loopback address while TESSELLAR_TELEGRAM_TEST_API is
// "1", so that a token is never sent anywhere else. The refusal never repeats the address.
Result<void> check_bot_api_base_url(std::string_view url);
// The address requests go to: the given base trimmed, without trailing slashes, or the public endpoint.
std::string bot_api_base(const std::optional<std::string>& api_base_url);

Result<records::ChannelDetail> create_channel(const Connection& db, const records::ChannelUpsertInput& input);
Result<records::ChannelDetail> get_channel(const Connection& db, std::string_view channel_id);
Result<LoadedChannel> load_channel(const Connection& db, std::string_view channel_id);
Result<std::vector<records::ChannelSummary>> list_channels(const Connection& db);
Result<records::ChannelDetail> update_channel(const Connection& db, std::string_view channel_id,
                                              const records::ChannelUpsertInput& input);
Result<void> delete_channel(const Connection& db, std::string_view channel_id);
Result<StoredChannelSecrets> load_channel_secrets(const Connection& db, std::string_view channel_id);

// Enabled, "ready" channels, newest update first, then by name.
Result<std::vector<StoredChannelRecord>> load_runnable_channels(const Connection& db);
// On a connection of its own.
Result<void> record_channel_runtime_error(std::string_view channel_id, const std::optional<std::string>& error);
Result<void> update_channel_last_update_id(const Connection& db, std::string_view channel_id, std::int64_t update_id);
std::optional<std::int64_t> elapsed_millis_since(std::string_view rfc3339);

// Unicode scalar values.
std::size_t char_count(std::string_view text);
// White space runs collapsed, at most 120 characters and "…".
std::string preview_text(std::string_view text);

// ---- activity --------------------------------------------------------------------------------------------------

struct ActivityInsert {
  std::string_view direction;
  std::string_view message_kind;
  std::optional<std::string> external_message_id;
  std::optional<std::string> chat_id;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::string body;
  std::string_view status;
  std::optional<std::string> error;
  // A waiting outbound row: when Telegram lets it go (its 429's retry_after ends), RFC 3339; none: at the next pass.
  std::optional<std::string> held_until = std::nullopt;
  // Sends of a waiting row Telegram may have taken without saying so.
  std::int64_t unconfirmed_sends = 0;
  // The Telegram update an inbound row came from: each update is acted on once.
  std::optional<std::int64_t> update_id = std::nullopt;
};
Result<records::ChannelActivityEntry> insert_channel_activity(const Connection& db, std::string_view channel_id,
                                                              const ActivityInsert& row);
// Newest first; the limit is clamped to 1..200.
Result<std::vector<records::ChannelActivityEntry>> list_channel_activity(const Connection& db,
                                                                         std::string_view channel_id,
                                                                         std::uint64_t limit);
Result<std::optional<records::ChannelActivityEntry>> load_channel_activity(const Connection& db,
                                                                           std::string_view activity_id);
Result<void> mark_channel_activity_status(const Connection& db, std::string_view activity_id, std::string_view status,
                                          const std::optional<std::string>& error);
Result<void> mark_channel_activity_dispatched(const Connection& db, std::string_view activity_id,
                                              std::string_view session_id, std::string_view run_id);

// The outbox: outbound rows still "queued" (not yet taken by Telegram), oldest first, with the end of their hold.
struct WaitingOutbound {
  records::ChannelActivityEntry row;
  std::optional<std::string> held_until;
  std::int64_t unconfirmed_sends = 0;
  // The leading pieces of the text Telegram confirmed: the send goes on from the next one.
  std::int64_t confirmed_pieces = 0;
};
Result<std::vector<WaitingOutbound>> list_waiting_outbound(const Connection& db, std::string_view channel_id,
                                                           std::int64_t limit);
Result<bool> has_waiting_outbound(const Connection& db, std::string_view channel_id, std::string_view chat_id);
// A waiting row keeps why it waits, until when Telegram holds it and how many of its sends Telegram may have taken
// unseen.
Result<void> requeue_channel_activity(const Connection& db, std::string_view activity_id, std::string_view error,
                                      const std::optional<std::string>& held_until, std::int64_t unconfirmed_sends);
Result<void> delete_channel_activity(const Connection& db, std::string_view activity_id);
// Counted before a send leaves, so that one cut short by a crash counts too.
Result<void> set_unconfirmed_sends(const Connection& db, std::string_view activity_id, std::int64_t count);
// A piece Telegram confirmed, kept at once: the next piece is a send of its own, counted as it leaves.
Result<void> set_confirmed_pieces(const Connection& db, std::string_view activity_id, std::int64_t pieces);
// Whether an inbound row of the channel came from this Telegram update.
Result<bool> update_already_handled(const Connection& db, std::string_view channel_id, std::int64_t update_id);

}  // namespace tessellar::channels
