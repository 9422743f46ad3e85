/*
 * Keeps channels and their activity log in the database and their bot tokens in the secret store;
 * nothing is held in memory between calls. Input for a create or an update passes through
 * normalize_channel_input, which merges it with the loaded channel and derives status and enabled,
 * before any row is written. Both then answer by reading the channel back with get_channel.
 * Reading one channel with its token goes through load_channel, which may also move an old token
 * out of the row, so it can write. Activity rows are inserted once and then changed by id as they
 * are queued, sent, dispatched or failed.
 */
#include "channels/channel_store.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "access/agents.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "json/record.hpp"
#include "platform/environment.hpp"
#include "platform/secret_store.hpp"
#include "platform/utf8.hpp"
#include "projects/projects.hpp"
#include "projects/secrets.hpp"
#include "records/row_columns.hpp"

namespace tessellar::channels {

// The stored JSON documents of a channel row. Every writer writes every key; readers ignore keys they do not know.
struct StoredChannelConfigDoc {
  // Empty for a channel whose telegram part is null, which read_channel_record passes on as a
  // record without a configuration.
  std::optional<StoredTelegramConfig> telegram;
  static constexpr std::string_view json_name = "StoredChannelConfig";
  static constexpr auto json_fields() {
    return ::tessellar::json::FieldList{::tessellar::json::defaulted("telegram", &StoredChannelConfigDoc::telegram)};
  }
};
// The polling cursor as stored under `lastUpdateId`. create_channel starts with a null telegram
// part, so a new channel has no cursor until update_channel_last_update_id writes one.
struct StoredTelegramStateDoc {
  std::optional<std::int64_t> last_update_id;
  static constexpr std::string_view json_name = "StoredTelegramState";
  static constexpr auto json_fields() {
    return ::tessellar::json::FieldList{
        ::tessellar::json::defaulted("lastUpdateId", &StoredTelegramStateDoc::last_update_id)};
  }
};
struct StoredChannelStateDoc {
  std::optional<StoredTelegramStateDoc> telegram;
  static constexpr std::string_view json_name = "StoredChannelState";
  static constexpr auto json_fields() {
    return ::tessellar::json::FieldList{::tessellar::json::defaulted("telegram", &StoredChannelStateDoc::telegram)};
  }
};
// Read for the sake of rows that still hold a token. The code here writes only a null token into
// this document; the live one is in the secret store.
struct StoredTelegramSecretsDoc {
  std::optional<std::string> bot_token;
  static constexpr std::string_view json_name = "StoredTelegramSecrets";
  static constexpr auto json_fields() {
    return ::tessellar::json::FieldList{::tessellar::json::defaulted("botToken", &StoredTelegramSecretsDoc::bot_token)};
  }
};
// The shape of channel_secrets.secret_json; empty_secrets_json is this document written out by
// hand, so a renamed key must change in both places.
struct StoredChannelSecretsDoc {
  std::optional<StoredTelegramSecretsDoc> telegram;
  static constexpr std::string_view json_name = "StoredChannelSecrets";
  static constexpr auto json_fields() {
    return ::tessellar::json::FieldList{::tessellar::json::defaulted("telegram", &StoredChannelSecretsDoc::telegram)};
  }
};

}  // namespace tessellar::channels

TESSELLAR_JSON_RECORD(tessellar::channels::StoredChannelConfigDoc);
TESSELLAR_JSON_RECORD(tessellar::channels::StoredTelegramStateDoc);
TESSELLAR_JSON_RECORD(tessellar::channels::StoredChannelStateDoc);
TESSELLAR_JSON_RECORD(tessellar::channels::StoredTelegramSecretsDoc);
TESSELLAR_JSON_RECORD(tessellar::channels::StoredChannelSecretsDoc);

namespace tessellar::channels {

namespace {

using ChannelRow = StoredChannelRecord;
using Activity = records::ChannelActivityEntry;

// Over channels `c` joined with their default project `p`; the two JSON documents are read apart.
constexpr json::FieldList channel_row{
    records::column("c.id", &ChannelRow::id),
    records::column("c.kind", &ChannelRow::kind),
    records::column("c.name", &ChannelRow::name),
    records::column("c.enabled", &ChannelRow::enabled),
    records::column("c.status", &ChannelRow::status),
    records::column("c.target_agent_id", &ChannelRow::target_agent_id),
    records::column("c.default_project_id", &ChannelRow::default_project_id),
    records::column("p.name", &ChannelRow::default_project_name),
    records::column("c.last_error", &ChannelRow::last_error),
    records::column("c.last_activity_at", &ChannelRow::last_activity_at),
    records::column("c.created_at", &ChannelRow::created_at),
    records::column("c.updated_at", &ChannelRow::updated_at),
    records::own("c.config_json"),
    records::own("c.state_json"),
};
// Made from the same list that read_columns walks, so the SELECT and the reading of its result
// stay in step. A query that uses it must name its tables `c` and `p`.
constexpr std::string_view channel_columns = records::select_list<channel_row>;

// The columns that make up an activity entry. The table has more: held_until, unconfirmed_sends,
// confirmed_pieces and update_id are not part of the entry, and list_waiting_outbound fetches the
// first three by a query of its own.
constexpr json::FieldList activity_row{
    records::column("id", &Activity::id),
    records::column("channel_id", &Activity::channel_id),
    records::column("direction", &Activity::direction),
    records::column("message_kind", &Activity::message_kind),
    records::column("external_message_id", &Activity::external_message_id),
    records::column("chat_id", &Activity::chat_id),
    records::column("session_id", &Activity::session_id),
    records::column("run_id", &Activity::run_id),
    records::column("body", &Activity::body),
    records::column("status", &Activity::status),
    records::column("error", &Activity::error),
    records::column("created_at", &Activity::created_at),
    records::column("updated_at", &Activity::updated_at),
};
constexpr std::string_view activity_columns = records::select_list<activity_row>;
// What every write here puts into channel_secrets: a valid document without a token.
constexpr std::string_view empty_secrets_json = R"({"telegram":{"botToken":null}})";

// Makes blank text count as absent: "  " gives nothing and " 42 " gives "42". The merging of input
// and the reading of old tokens rely on this to treat an empty field like a missing one.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = core::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Takes an IPv6 address only in brackets, as it stands in a URL: "[::1]" is tested as "::1", while
// a bare "::1" fails. No name but localhost is accepted and nothing is looked up.
bool is_loopback_host(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  if (core::ascii_lower(host) == "localhost") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Opens the store under the default root on each call, so no handle is shared between threads or
// kept after the operation.
Result<platform::SecretStoreChoice> open_token_store() {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  return platform::SecretStoreChoice{projects::open_project_secret_store(root), std::nullopt};
}

// The token is filed under the service name and the channel id. load_channel_secrets and
// delete_channel use the same pair, so a change to either part of the key must reach all of them.
Result<void> store_token(std::string_view channel_id, std::string_view token) {
  auto store = TESSELLAR_TRY(open_token_store());
  auto done = store.store->set_value(channel_token_service, channel_id, token);
  if (!done) return core::failure(fmt::format("Unable to store the channel's bot token: {}", done.error().message));
  return {};
}

// Fills the record from one row of a query built on channel_columns. The two JSON documents are
// tolerated when broken, so that one bad row does not make a whole list fail.
Result<StoredChannelRecord> read_channel_record(const core::sqlite::Statement& row) {
  StoredChannelRecord record;
  records::read_columns(row, channel_row, record);
  // The positions are taken from channel_row by name, so columns can be added or moved there
  // without counting again here.
  constexpr int config_at = records::column_at(channel_row, "c.config_json");
  constexpr int state_at = records::column_at(channel_row, "c.state_json");
  // A configuration that does not read is a channel without one; a state that does not read restarts the cursor.
  if (auto config = ::tessellar::json::read_text<StoredChannelConfigDoc>(row.column_text(config_at)))
    record.telegram = config->telegram;
  if (auto state = ::tessellar::json::read_text<StoredChannelStateDoc>(row.column_text(state_at));
      state && state->telegram) {
    record.state = StoredTelegramState{state->telegram->last_update_id};
  }
  return record;
}

// Has three results: a failure when the query fails, an empty optional when there is no such
// channel, else the record. The LEFT JOIN keeps a channel that has no default project; its project
// name is then null.
Result<std::optional<StoredChannelRecord>> find_channel_record(const Connection& db, std::string_view channel_id) {
  auto row = core::sql::first_row(
      db,
      fmt::format("SELECT {} FROM channels c LEFT JOIN projects p ON p.id = c.default_project_id WHERE c.id = ?1",
                  channel_columns),
      channel_id);
  if (!row) return core::with_context(row.error(), fmt::format("Unable to query channel {}", channel_id));
  if (!*row) return std::optional<StoredChannelRecord>();
  auto record = TESSELLAR_TRY(read_channel_record(**row));
  return std::optional<StoredChannelRecord>(std::move(record));
}

// What create_channel and update_channel write. `token` is the one in force, which may be the
// stored token and not a new one; `write_secrets` says whether update_channel has to touch the
// secrets at all.
struct NormalizedChannelInput {
  std::string kind, name, status, target_agent_id;
  std::optional<std::string> default_project_id;
  StoredTelegramConfig telegram;
  std::optional<std::string> token;
  bool enabled = false;
  bool write_secrets = false;
};

// Merges the input over the existing channel, or over defaults when `existing` is null, and checks
// the result. It writes nothing, so a failure in here leaves the database and the token store as
// they were.
Result<NormalizedChannelInput> normalize_channel_input(const Connection& db, const records::ChannelUpsertInput& input,
                                                       const LoadedChannel* existing) {
  NormalizedChannelInput out;
  const StoredChannelRecord* old = existing ? &existing->record : nullptr;
  // Trimmed and lowered before the test, so " Telegram " is accepted and stored as "telegram".
  out.kind = core::ascii_lower(core::trim_white_space(input.kind.value_or(old ? old->kind : "telegram")));
  if (out.kind != "telegram")
    return core::failure(core::FailureCode::invalid, fmt::format("Unsupported channel kind: {}", out.kind));
  out.name = std::string(core::trim_white_space(input.name.value_or(old ? old->name : "Telegram")));
  if (out.name.empty()) return core::failure(core::FailureCode::invalid, "Channel name is required.");
  out.target_agent_id = std::string(
      core::trim_white_space(input.target_agent_id.value_or(old ? old->target_agent_id : "agent-supervisor")));
  // The agent itself is not needed; the call is made for its failure, which stops a channel from
  // being pointed at an agent that cannot be loaded.
  TESSELLAR_TRY(access::get_agent(db, out.target_agent_id));
  // An absent project falls back to the stored one and then to the seeded one. A project that is
  // given but blank is not absent: it trims to nothing, skips the check below and leaves the
  // channel without a default project.
  std::string project = input.default_project_id ? *input.default_project_id
                                                 : (old && old->default_project_id ? *old->default_project_id
                                                                                   : std::string(seeded_project_id));
  project = std::string(core::trim_white_space(project));
  if (!project.empty()) {
    TESSELLAR_TRY(projects::ensure_project_exists(db, project));
    out.default_project_id = project;
  }

  const StoredTelegramConfig stored = old && old->telegram ? *old->telegram : StoredTelegramConfig{};
  // Kept apart from `stored`, because a default-built configuration cannot be told from a stored
  // one. The choices below need to know whether their fallback is a real setting.
  const bool had_config = old && old->telegram;
  const records::TelegramChannelConfigInput given =
      input.telegram ? *input.telegram : records::TelegramChannelConfigInput{};
  // For text fields: a given value wins once trimmed, and a blank or missing one keeps what was
  // stored. An empty string therefore cannot clear a field; sending chat_id "" leaves the old chat
  // in place.
  auto merged = [&](const std::optional<std::string>& value, const std::optional<std::string>& kept) {
    if (auto trimmed = trimmed_or_none(value)) return trimmed;
    return kept;
  };
  // Comes from the stored configuration alone: input has no say in it, and without this line each
  // update would erase it.
  out.telegram.bot_username = stored.bot_username;
  out.telegram.api_base_url = merged(given.api_base_url, stored.api_base_url);
  // Only an address given in this input is checked. A failure returns before anything is saved, so
  // the merged value above is discarded with the rest.
  if (auto given_base = trimmed_or_none(given.api_base_url)) {
    TESSELLAR_TRY(check_bot_api_base_url(*given_base));
  }
  out.telegram.chat_id = merged(given.chat_id, stored.chat_id);
  out.telegram.chat_title = merged(given.chat_title, stored.chat_title);
  out.telegram.chat_type = merged(given.chat_type, stored.chat_type);
  // Taken from the stored configuration only when there was one; a new channel, or one whose
  // configuration did not read, starts with all projects.
  out.telegram.notification_scope = given.notification_scope.value_or(
      had_config ? stored.notification_scope : records::TelegramNotificationScope::all_projects);
  // A given value replaces the stored one, false included, so that commands can be turned off again.
  out.telegram.commands_enabled = given.commands_enabled.value_or(had_config ? stored.commands_enabled : true);
  // The member who set the chat up belongs to that chat: a new chat without a new owner has none.
  const bool chat_changed = out.telegram.chat_id != stored.chat_id;
  // The comparison uses the merged chat id, so leaving the chat out or blank keeps the owner.
  // Going from chat 11 to chat 22 drops the stored owner, unless the same input names one. A first
  // chat counts as a change too, with no owner to lose.
  out.telegram.owner_user_id = merged(given.owner_user_id, chat_changed ? std::nullopt : stored.owner_user_id);

  std::optional<std::string> stored_token;
  if (existing) stored_token = existing->secrets.bot_token;
  std::optional<std::string> given_token;
  // Two levels: bot_token may be absent, or present with a value that is null or blank. In each of
  // these cases the stored token stays in force; they differ only in write_secrets below.
  if (given.bot_token) given_token = trimmed_or_none(given.bot_token->value);
  out.token = given_token ? given_token : stored_token;
  // Derived on each write, never taken from input: the channel is ready once it has both a token
  // and a chat id. A token alone still gives "needs_setup".
  out.status = out.token && out.telegram.chat_id ? "ready" : "needs_setup";
  // A channel that is not ready is stored as disabled, even when the input asks for enabled.
  // Because that false is what gets stored, completing the setup later does not switch it on by
  // itself: an update has to ask for enabled again.
  out.enabled = input.enabled.value_or(old ? old->enabled : false) && out.status == "ready";
  // True for a new channel and for input that mentions the token, so that renaming a channel does
  // not rewrite its secrets.
  out.write_secrets = !existing || (input.telegram && input.telegram->bot_token.has_value());
  return out;
}

// Turns an exception from the serializer into a Result, the way failures travel through the rest
// of this code.
Result<std::string> config_json(const StoredTelegramConfig& telegram) {
  try {
    return ::tessellar::json::to_text(StoredChannelConfigDoc{telegram});
  } catch (const std::exception& error) {
    return core::failure(fmt::format("Unable to serialize channel config: {}", error.what()));
  }
}

// Has no failure of its own and returns a Result for form's sake; that is why its callers
// dereference it without a test.
Result<records::ChannelActivityEntry> read_activity(const core::sqlite::Statement& row) {
  records::ChannelActivityEntry entry;
  records::read_columns(row, activity_row, entry);
  return entry;
}

}  // namespace

Result<void> check_bot_api_base_url(std::string_view url) {
  if (auto valid = records::validate_bot_api_base_url(url); !valid) {
    return core::failure(core::FailureCode::invalid, std::move(valid.error()));
  }
  const std::size_t scheme_end = url.find("://");
  const std::string scheme = core::ascii_lower(url.substr(0, scheme_end));
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string host(authority);
  if (!host.empty() && host.front() == '[') {
    // An IPv6 host has colons of its own, so it is cut after its closing bracket: "[::1]:8081"
    // becomes "[::1]". The cut at the first colon in the other branch would leave only "[".
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (scheme == "https" && core::ascii_lower(host) == "api.telegram.org") return {};
  // The variable must be exactly "1"; unset, "0" or "true" keeps loopback hosts out. This test
  // does not look at the scheme, and it leaves the port open, so a local test server can listen on
  // whichever it likes.
  if (platform::env_text(telegram_test_api_env) == std::optional<std::string>("1") && is_loopback_host(host)) return {};
  return core::failure(core::FailureCode::invalid,
                       "Telegram Bot API base URL must be an https address of api.telegram.org.");
}

// Gives the base to build request addresses on: the public one when none is set or it is blank,
// else the trimmed text. It does no checking; that belongs to check_bot_api_base_url when the
// address is saved.
std::string bot_api_base(const std::optional<std::string>& api_base_url) {
  std::string base(api_base_url ? core::trim_white_space(*api_base_url) : std::string_view());
  if (base.empty()) base = public_bot_api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // All trailing slashes are gone by now, so a path that starts with its own slash can be appended
  // without doubling it.
  return base;
}

// Returns the token from the secret store and, on the way, empties a row that still holds one. A
// missing row is not an error: the document stays empty and the store alone decides. No token in
// either place gives an empty result, not a failure.
Result<StoredChannelSecrets> load_channel_secrets(const Connection& db, std::string_view channel_id) {
  auto text = core::sql::read_text(db, "SELECT secret_json FROM channel_secrets WHERE channel_id = ?1", channel_id);
  if (!text) return core::with_context(text.error(), fmt::format("Unable to query channel secrets {}", channel_id));
  StoredChannelSecretsDoc doc;
  if (*text) {
    // Unlike a broken configuration, a secrets document that does not parse is a failure, since
    // treating it as empty could hide a token that has not been moved yet.
    auto read = ::tessellar::json::read_text<StoredChannelSecretsDoc>(**text);
    if (!read)
      return core::failure(fmt::format("Unable to parse channel secrets {}: {}", channel_id, read.error().message));
    doc = std::move(*read);
  }
  auto store = TESSELLAR_TRY(open_token_store());
  auto kept = store.store->get_value(channel_token_service, channel_id);
  if (!kept) return core::failure(fmt::format("Unable to read the channel's bot token: {}", kept.error().message));
  const std::optional<std::string> legacy =
      doc.telegram ? trimmed_or_none(doc.telegram->bot_token) : std::optional<std::string>();
  if (legacy) {
    // An earlier version kept the token in the row: it moves to the store, and the row forgets it once it is there.
    const std::optional<std::string> token = *kept ? *kept : legacy;
    // A token already in the store wins and the row's copy is just erased. If the store refuses
    // the write, the row is left alone and its token is still returned below, so the channel keeps
    // working and the next load tries again. The result of the UPDATE can be dropped for the same
    // reason: a row that was not emptied is dealt with next time.
    if (*kept || store.store->set_value(channel_token_service, channel_id, *legacy)) {
      (void)core::sql::exec(db, "UPDATE channel_secrets SET secret_json = ?2, updated_at = ?3 WHERE channel_id = ?1",
                            channel_id, empty_secrets_json, core::now_iso());
    }
    return StoredChannelSecrets{token};
  }
  return StoredChannelSecrets{*kept};
}

// Joins the record with its token. Here a missing channel becomes a not_found failure, where
// find_channel_record gives an empty optional.
Result<LoadedChannel> load_channel(const Connection& db, std::string_view channel_id) {
  auto record = TESSELLAR_TRY(find_channel_record(db, channel_id));
  if (!record) return core::failure(core::FailureCode::not_found, fmt::format("Channel {} was not found", channel_id));
  auto secrets = TESSELLAR_TRY(load_channel_secrets(db, channel_id));
  return LoadedChannel{std::move(*record), std::move(secrets)};
}

// Builds the detail from a fresh load, so create_channel and update_channel return what was really
// stored, with the project's name from the join.
Result<records::ChannelDetail> get_channel(const Connection& db, std::string_view channel_id) {
  auto loaded = TESSELLAR_TRY(load_channel(db, channel_id));
  const auto& r = loaded.record;
  records::ChannelDetail detail;
  detail.id = r.id;
  detail.kind = r.kind;
  detail.name = r.name;
  detail.enabled = r.enabled;
  detail.status = r.status;
  detail.target_agent_id = r.target_agent_id;
  detail.default_project_id = r.default_project_id;
  detail.default_project_name = r.default_project_name;
  // The detail says only whether there is a token; the token itself is not copied into it.
  detail.secret_configured = loaded.secrets.bot_token.has_value();
  detail.telegram = r.telegram;
  detail.last_error = r.last_error;
  detail.last_activity_at = r.last_activity_at;
  detail.created_at = r.created_at;
  detail.updated_at = r.updated_at;
  return detail;
}

// Reads records without opening the token store. The newest updated_at comes first, and that
// column also moves when activity, the polling cursor or a runtime error is saved, so the order
// follows traffic as well as edits.
Result<std::vector<records::ChannelSummary>> list_channels(const Connection& db) {
  std::vector<records::ChannelSummary> out;
  auto done =
      core::sql::for_rows(db,
                          fmt::format("SELECT {} FROM channels c LEFT JOIN projects p ON p.id = c.default_project_id "
                                      "ORDER BY c.updated_at DESC, c.name ASC",
                                      channel_columns),
                          "Unable to prepare channel list query: {}", "Unable to query channels: {}",
                          "Unable to read channels: {}", [&](const core::sqlite::Statement& row) -> Result<void> {
                            auto r = TESSELLAR_TRY(read_channel_record(row));
                            // Moves only the summary part out of the record; the rest of the
                            // record is dropped with `r`.
                            out.push_back(static_cast<records::ChannelSummary&&>(std::move(r)));
                            return {};
                          });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Checks the input, inserts the channel, then saves the token, then the secrets row. The channel
// row comes before the token so that a failed insert leaves no token behind under an id that
// nothing refers to.
Result<records::ChannelDetail> create_channel(const Connection& db, const records::ChannelUpsertInput& input) {
  auto normalized = TESSELLAR_TRY(normalize_channel_input(db, input, nullptr));
  const std::string now = core::now_iso();
  const std::string id = core::generate_uuid_id("channel");
  auto config = TESSELLAR_TRY(config_json(normalized.telegram));
  auto inserted = core::sql::exec(
      db,
      "INSERT INTO channels (id, kind, name, enabled, status, target_agent_id, default_project_id, config_json, "
      "state_json, last_error, last_activity_at, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL, NULL, ?10, ?10)",
      id, normalized.kind, normalized.name, normalized.enabled, normalized.status, normalized.target_agent_id,
      normalized.default_project_id, config, std::string_view(R"({"telegram":null})"), now);
  if (!inserted) return core::with_context(inserted.error(), "Unable to create channel");
  if (normalized.token) {
    // Without the token a channel could stand in the table as ready while it has nothing to poll
    // with, so the row is taken out again. The failure returned is the one from the store,
    // whatever becomes of the DELETE.
    if (auto stored = store_token(id, *normalized.token); !stored) {
      (void)core::sql::exec(db, "DELETE FROM channels WHERE id = ?1", id);
      return std::unexpected(stored.error());
    }
  }
  auto secrets =
      core::sql::exec(db, "INSERT INTO channel_secrets (channel_id, secret_json, updated_at) VALUES (?1, ?2, ?3)", id,
                      empty_secrets_json, now);
  if (!secrets) return core::with_context(secrets.error(), "Unable to create channel secrets");
  return get_channel(db, id);
}

// Loads first, because the merge needs the old record and token, and because an unknown id must
// fail before anything is written.
Result<records::ChannelDetail> update_channel(const Connection& db, std::string_view channel_id,
                                              const records::ChannelUpsertInput& input) {
  auto loaded = TESSELLAR_TRY(load_channel(db, channel_id));
  auto normalized = TESSELLAR_TRY(normalize_channel_input(db, input, &loaded));
  auto config = TESSELLAR_TRY(config_json(normalized.telegram));
  const std::string now = core::now_iso();
  // Saving clears last_error, so an old failure does not outlast the change that may have cured
  // it. state_json and last_activity_at are not in the list: the polling cursor survives an edit.
  auto updated =
      core::sql::exec(db,
                      "UPDATE channels SET kind = ?2, name = ?3, enabled = ?4, status = ?5, target_agent_id = ?6, "
                      "default_project_id = ?7, config_json = ?8, last_error = NULL, updated_at = ?9 WHERE id = ?1",
                      channel_id, normalized.kind, normalized.name, normalized.enabled, normalized.status,
                      normalized.target_agent_id, normalized.default_project_id, config, now);
  if (!updated) return core::with_context(updated.error(), fmt::format("Unable to update channel {}", channel_id));
  if (normalized.write_secrets) {
    // There may be no token at all, when the input mentions a blank one and none was stored. The
    // secrets row is written all the same.
    if (normalized.token) {
      TESSELLAR_TRY(store_token(channel_id, *normalized.token));
    }
    // An upsert, since a channel may have no secrets row yet; a plain UPDATE would then change
    // nothing and still succeed.
    auto secrets = core::sql::exec(
        db,
        "INSERT INTO channel_secrets (channel_id, secret_json, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(channel_id) DO UPDATE SET secret_json = excluded.secret_json, updated_at = excluded.updated_at",
        channel_id, empty_secrets_json, now);
    if (!secrets) {
      return core::with_context(secrets.error(), fmt::format("Unable to update channel secrets {}", channel_id));
    }
  }
  return get_channel(db, channel_id);
}

// Removes the row first and the token second. An error from the token store therefore arrives when
// the channel is already gone from the table.
Result<void> delete_channel(const Connection& db, std::string_view channel_id) {
  auto deleted = core::sql::exec(db, "DELETE FROM channels WHERE id = ?1", channel_id);
  if (!deleted) return core::with_context(deleted.error(), fmt::format("Unable to delete channel {}", channel_id));
  auto store = TESSELLAR_TRY(open_token_store());
  if (auto gone = store.store->delete_value(channel_token_service, channel_id); !gone) {
    return core::failure(fmt::format("Unable to delete the channel's bot token: {}", gone.error().message));
  }
  return {};
}

// Gives the channels that are both enabled and ready. One row that cannot be read fails the whole
// call, so a caller never takes a partial list for the full one.
Result<std::vector<StoredChannelRecord>> load_runnable_channels(const Connection& db) {
  std::vector<StoredChannelRecord> out;
  auto statement =
      db.prepare(fmt::format("SELECT {} FROM channels c LEFT JOIN projects p ON p.id = c.default_project_id "
                             "WHERE c.enabled = 1 AND c.status = ?1 ORDER BY c.updated_at DESC, c.name ASC",
                             channel_columns));
  if (!statement) return core::with_context(statement.error(), "Unable to prepare runnable channel query");
  if (auto bound = statement->bind_all(std::string_view("ready")); !bound) {
    return core::with_context(bound.error(), "Unable to query runnable channels");
  }
  // SQLite does its work while stepping, so the first step can fail for the query itself and a
  // later one in the middle of the rows. The flag picks the matching message.
  bool first = true;
  while (true) {
    auto step = statement->step();
    if (!step) {
      return core::failure(step.error().code, first
                                                  ? fmt::format("Unable to query runnable channels: {}", step.error())
                                                  : fmt::format("Unable to read runnable channels: {}", step.error()));
    }
    first = false;
    if (!*step) break;
    auto record = read_channel_record(*statement);
    if (!record) return core::with_context(record.error(), "Unable to read runnable channels");
    out.push_back(std::move(*record));
  }
  return out;
}

// Opens its own connection, so it can be called where none is at hand. An empty `error` writes
// NULL and so clears the last one. An id that matches no channel changes nothing and is not
// reported.
Result<void> record_channel_runtime_error(std::string_view channel_id, const std::optional<std::string>& error) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto done = core::sql::exec(db, "UPDATE channels SET last_error = ?2, updated_at = ?3 WHERE id = ?1", channel_id,
                              error, core::now_iso());
  if (!done) return core::with_context(done.error(), "Unable to update channel runtime error");
  return {};
}

// Replaces the whole state document with the given id. It does not compare with the stored cursor,
// so a caller that passes a lower id moves it back.
Result<void> update_channel_last_update_id(const Connection& db, std::string_view channel_id, std::int64_t update_id) {
  // Called for its failure only: an UPDATE that matches no row succeeds in SQLite, so without this
  // a cursor for a deleted channel would seem to be saved.
  TESSELLAR_TRY(load_channel(db, channel_id));
  std::string state;
  try {
    state = ::tessellar::json::to_text(StoredChannelStateDoc{StoredTelegramStateDoc{update_id}});
  } catch (const std::exception& error) {
    return core::failure(fmt::format("Unable to serialize channel state: {}", error.what()));
  }
  auto done = core::sql::exec(db, "UPDATE channels SET state_json = ?2, updated_at = ?3 WHERE id = ?1", channel_id,
                              state, core::now_iso());
  if (!done) return core::with_context(done.error(), "Unable to update channel polling cursor");
  return {};
}

// Milliseconds from the given time to now, or nothing when the text does not parse. A time in the
// future gives a negative number, so a caller must not take the result as unsigned.
std::optional<std::int64_t> elapsed_millis_since(std::string_view rfc3339) {
  const auto parsed = core::parse_rfc3339(rfc3339);
  if (!parsed) return std::nullopt;
  const auto& t = *parsed;
  const auto day = std::chrono::sys_days(t.date);
  // The offset is subtracted to reach UTC. For 10:30+02:00 it is 120 minutes, so the sum is 10
  // hours plus (30 - 120) minutes, which is 08:30 UTC. The minutes may go below zero or past the
  // day; duration arithmetic carries them over.
  const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(day) + std::chrono::hours(t.hour) +
                  std::chrono::minutes(t.minute - t.offset_minutes) + std::chrono::seconds(t.second) +
                  std::chrono::nanoseconds(t.nanos);
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count();
}

// Counts code points, not bytes: "é" as one code point is 1 here and 2 in size().
std::size_t char_count(std::string_view text) {
  return platform::code_point_count(text);
}

// White space is collapsed first, so line breaks and runs of spaces do not use up the 120 places.
// Text of 120 code points comes back whole; one of 121 keeps its first 120 and gains the ellipsis.
std::string preview_text(std::string_view text) {
  const std::string collapsed = core::collapse_white_space(text);
  std::string kept = core::first_code_points(collapsed, 120);
  // `kept` is a prefix of `collapsed`, so comparing byte lengths is enough to tell whether
  // something was cut.
  if (kept.size() < collapsed.size()) kept += "\u2026";
  return kept;
}

// ---- activity --------------------------------------------------------------------------------------------------

Result<records::ChannelActivityEntry> insert_channel_activity(const Connection& db, std::string_view channel_id,
                                                              const ActivityInsert& row) {
  // The id is made here and not by the database, so the finished row can be read back by it at the
  // end. One `now` fills both created_at and updated_at.
  const std::string id = core::generate_uuid_id("channel-activity");
  const std::string now = core::now_iso();
  auto inserted = core::sql::exec(
      db,
      "INSERT INTO channel_activity (id, channel_id, direction, message_kind, external_message_id, chat_id, "
      "session_id, run_id, body, status, error, created_at, updated_at, held_until, unconfirmed_sends, update_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, ?13, ?14, ?15)",
      id, channel_id, row.direction, row.message_kind, row.external_message_id, row.chat_id, row.session_id, row.run_id,
      row.body, row.status, row.error, now, row.held_until, row.unconfirmed_sends, row.update_id);
  if (!inserted) return core::with_context(inserted.error(), "Unable to insert channel activity");
  // The channel takes over the row's error: a row that carries one shows it on the channel, and a
  // row without one clears what was there before.
  auto touched =
      core::sql::exec(db, "UPDATE channels SET last_activity_at = ?2, updated_at = ?2, last_error = ?3 WHERE id = ?1",
                      channel_id, core::now_iso(), row.error);
  if (!touched) return core::with_context(touched.error(), "Unable to update channel activity timestamp");
  // Returns the row as the table holds it. The two ways to fail are told apart: a query that
  // failed keeps its own code, while a row that has vanished gets the general one.
  auto loaded = load_channel_activity(db, id);
  if (!loaded || !*loaded) {
    return core::failure(loaded ? core::FailureCode::failed : loaded.error().code,
                         fmt::format("Unable to read inserted channel activity: {}",
                                     loaded ? std::string("the row is gone") : loaded.error().text));
  }
  return std::move(**loaded);
}

namespace {

// The activity rows a query gives, in its order; `what` names the list in the failure texts.
template <class... Args>
Result<std::vector<records::ChannelActivityEntry>> activity_rows(const Connection& db, std::string_view what,
                                                                 std::string_view where, const Args&... args) {
  // `where` is pasted into the SQL and also carries the ORDER BY and LIMIT, so it must be fixed
  // text from this code. Values go in `args`, bound in order to ?1, ?2 and so on.
  std::vector<records::ChannelActivityEntry> out;
  auto statement = db.prepare(fmt::format("SELECT {} FROM channel_activity WHERE {}", activity_columns, where));
  if (!statement) return core::with_context(statement.error(), fmt::format("Unable to prepare {} query", what));
  if (auto bound = statement->bind_all(args...); !bound) {
    return core::with_context(bound.error(), fmt::format("Unable to query {}", what));
  }
  while (true) {
    auto step = statement->step();
    if (!step) return core::with_context(step.error(), fmt::format("Unable to read {}", what));
    if (!*step) break;
    out.push_back(*read_activity(*statement));
  }
  return out;
}

}  // namespace

Result<std::vector<records::ChannelActivityEntry>> list_channel_activity(const Connection& db,
                                                                         std::string_view channel_id,
                                                                         std::uint64_t limit) {
  // Keeps the page between 1 and 200 rows: 0 becomes 1 and 5000 becomes 200. Clamping before the
  // cast also keeps a huge unsigned value from turning negative, which SQLite would read as no
  // limit.
  const auto clamped = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, 200));
  return activity_rows(db, "channel activity", "channel_id = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2", channel_id,
                       clamped);
}

// Oldest first, so messages leave in the order they were written; rowid settles rows with the same
// created_at. `limit` is passed on as it is, without the clamp of list_channel_activity. Rows
// still held are listed too, with held_until for the caller to judge.
Result<std::vector<WaitingOutbound>> list_waiting_outbound(const Connection& db, std::string_view channel_id,
                                                           std::int64_t limit) {
  constexpr std::string_view where =
      "channel_id = ?1 AND status = 'queued' AND direction = 'outbound' ORDER BY created_at ASC, rowid ASC LIMIT ?2";
  auto rows = TESSELLAR_TRY(activity_rows(db, "channel outbox", where, channel_id, limit));
  std::vector<WaitingOutbound> out;
  for (auto& row : rows) {
    auto extra = core::sql::first_row(
        db, "SELECT held_until, unconfirmed_sends, confirmed_pieces FROM channel_activity WHERE id = ?1", row.id);
    if (!extra) return core::with_context(extra.error(), "Unable to read channel outbox");
    // The row was deleted between the two queries, so there is nothing left to send.
    if (!*extra) continue;
    out.push_back(
        {std::move(row), (*extra)->column_optional_text(0), (*extra)->column_int64(1), (*extra)->column_int64(2)});
  }
  return out;
}

// Looks at one chat only: messages waiting for another chat of the same channel do not count. Held
// rows do count, since their status is still queued.
Result<bool> has_waiting_outbound(const Connection& db, std::string_view channel_id, std::string_view chat_id) {
  auto found = core::sql::has_row(db,
                                  "SELECT 1 FROM channel_activity WHERE channel_id = ?1 AND status = 'queued' AND "
                                  "direction = 'outbound' AND chat_id = ?2 LIMIT 1",
                                  channel_id, chat_id);
  if (!found) return core::with_context(found.error(), "Unable to query channel outbox");
  return *found;
}

// Records why a send did not go through and until when to hold it. Status and created_at are left
// alone, so a queued row stays queued and keeps its place in list_waiting_outbound. An empty
// held_until removes an earlier hold.
Result<void> requeue_channel_activity(const Connection& db, std::string_view activity_id, std::string_view error,
                                      const std::optional<std::string>& held_until, std::int64_t unconfirmed_sends) {
  auto done = core::sql::exec(db,
                              "UPDATE channel_activity SET error = ?2, updated_at = ?3, held_until = ?4, "
                              "unconfirmed_sends = ?5 WHERE id = ?1",
                              activity_id, error, core::now_iso(), held_until, unconfirmed_sends);
  if (!done) return core::with_context(done.error(), "Unable to update channel activity status");
  return {};
}

Result<void> delete_channel_activity(const Connection& db, std::string_view activity_id) {
  auto done = core::sql::exec(db, "DELETE FROM channel_activity WHERE id = ?1", activity_id);
  if (!done) return core::with_context(done.error(), "Unable to delete channel activity");
  return {};
}

// Changes the count and nothing else; error, hold and updated_at stay as they were.
Result<void> set_unconfirmed_sends(const Connection& db, std::string_view activity_id, std::int64_t count) {
  auto done =
      core::sql::exec(db, "UPDATE channel_activity SET unconfirmed_sends = ?2 WHERE id = ?1", activity_id, count);
  if (!done) return core::with_context(done.error(), "Unable to update channel activity status");
  return {};
}

// Both counts change in one statement, so a stop between them cannot leave the new number of
// pieces beside an old count of unconfirmed sends.
Result<void> set_confirmed_pieces(const Connection& db, std::string_view activity_id, std::int64_t pieces) {
  auto done =
      core::sql::exec(db, "UPDATE channel_activity SET confirmed_pieces = ?2, unconfirmed_sends = 1 WHERE id = ?1",
                      activity_id, pieces);
  if (!done) return core::with_context(done.error(), "Unable to update channel activity status");
  return {};
}

// Asks by channel as well as by update id, because update ids are counted per bot and two channels
// may see the same number. It depends on insert_channel_activity having stored update_id with an
// inbound row; rows without one never match.
Result<bool> update_already_handled(const Connection& db, std::string_view channel_id, std::int64_t update_id) {
  auto found = core::sql::has_row(db,
                                  "SELECT 1 FROM channel_activity WHERE channel_id = ?1 AND update_id = ?2 AND "
                                  "direction = 'inbound' LIMIT 1",
                                  channel_id, update_id);
  if (!found) return core::with_context(found.error(), "Unable to query existing channel activity");
  return *found;
}

// A missing row is an empty optional and only a failed query is an error, which is how
// insert_channel_activity can tell the two apart.
Result<std::optional<records::ChannelActivityEntry>> load_channel_activity(const Connection& db,
                                                                           std::string_view activity_id) {
  auto row = core::sql::first_row(db, fmt::format("SELECT {} FROM channel_activity WHERE id = ?1", activity_columns),
                                  activity_id);
  if (!row) return core::with_context(row.error(), fmt::format("Unable to query channel activity {}", activity_id));
  if (!*row) return std::optional<records::ChannelActivityEntry>();
  return std::optional<records::ChannelActivityEntry>(*read_activity(**row));
}

// Overwrites the error along with the status: passing none clears an earlier error. The status
// text is stored unchecked, and the outbox queries look for exactly 'queued', so a misspelt one
// drops out of them.
Result<void> mark_channel_activity_status(const Connection& db, std::string_view activity_id, std::string_view status,
                                          const std::optional<std::string>& error) {
  auto done = core::sql::exec(db, "UPDATE channel_activity SET status = ?2, error = ?3, updated_at = ?4 WHERE id = ?1",
                              activity_id, status, error, core::now_iso());
  if (!done) return core::with_context(done.error(), "Unable to update channel activity status");
  return {};
}

// Ties the message to the session and run that took it, in the same statement that takes it out of
// the queue, so no dispatched row lacks its run. The error column is not touched.
Result<void> mark_channel_activity_dispatched(const Connection& db, std::string_view activity_id,
                                              std::string_view session_id, std::string_view run_id) {
  auto done = core::sql::exec(
      db,
      "UPDATE channel_activity SET session_id = ?2, run_id = ?3, status = 'dispatched', updated_at = ?4 WHERE id = ?1",
      activity_id, session_id, run_id, core::now_iso());
  if (!done) return core::with_context(done.error(), "Unable to mark channel activity dispatched");
  return {};
}

}  // namespace tessellar::channels
