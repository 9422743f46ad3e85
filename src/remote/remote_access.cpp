/*
 * Keeps the settings of remote access and decides which devices may use it. create_pairing_code
 * hands out a short-lived code and stores only its keyed digest; consume_pairing_code trades that
 * code, once, for a new device and a long token, of which again only a digest is stored. Later
 * requests go through authenticate_token, which finds the device by the token's digest and
 * remembers the result until the database changes. Revoking a device stamps rows and does not
 * delete them. Two things are shared by the whole process: the digest key in the secret store,
 * guarded by a mutex, and the list of admitted tokens. Functions take the connection from the
 * caller.
 */
#include "remote/remote_access.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "platform/encoding.hpp"
#include "platform/secret_store.hpp"
#include "projects/secrets.hpp"
#include "records/row_columns.hpp"

namespace tessellar::remote {

namespace {

using core::sqlite::Connection;
using core::sqlite::Statement;

// The settings table is used with this one id only, so inserts conflict with the existing row and
// never add a second.
constexpr std::string_view settings_id = "singleton";
// Marks a text as this application's remote device token; 11 characters.
constexpr std::string_view token_prefix = "tsl_remote_";

// The format text is parsed at run time, so the compiler does not check it. It needs one {} for
// the detail: without it the detail is dropped silently, and with a second one fmt throws.
template <class T>
std::unexpected<core::Failure> fail(std::string_view format_text, const T& detail) {
  return core::failure(fmt::format(fmt::runtime(format_text), detail));
}

// The SQL below compares expiry times as text with core::now_iso(), so both have to keep one
// format in which later times sort later.
std::string in_seconds(int seconds) {
  return core::format_iso(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}

// Treats a blank text like a missing one: "  Pixel " becomes "Pixel", and "   " becomes none.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = core::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

using Device = records::RemoteDeviceRecord;

// Pairs each SQL expression with the member it fills. The SELECT list and the reading both come
// from this list, so they cannot drift apart. The push token itself is never selected; SQL yields
// only whether there is one.
constexpr json::FieldList device_row{
    records::column("id", &Device::id),
    records::column("label", &Device::label),
    records::column("platform", &Device::platform),
    records::column("created_at", &Device::created_at),
    records::column("updated_at", &Device::updated_at),
    records::column("last_seen_at", &Device::last_seen_at),
    records::column("revoked_at", &Device::revoked_at),
    records::column("push_token IS NOT NULL", &Device::push_token_configured),
};
constexpr std::string_view device_columns = records::select_list<device_row>;

// The statement must stand on a row, and its select list must be device_columns, since values are
// taken by position.
records::RemoteDeviceRecord device_from(const Statement& row) {
  records::RemoteDeviceRecord device;
  records::read_columns(row, device_row, device);
  return device;
}

// A stored port outside the range of ports is the default one.
std::uint16_t port_or_default(std::int64_t port) {
  // The check comes before the cast, which would otherwise wrap: 70000 would turn into 4464. Port
  // 0 is within the range and is kept.
  return port >= 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : default_port;
}

using Settings = records::RemoteAccessSettings;

// The port is read as a 64-bit number first and only then narrowed by port_or_default, so a stored
// value that is too large is still seen as such.
constexpr json::FieldList settings_row{
    records::column("enabled", &Settings::enabled),
    records::column("use_tailscale", &Settings::use_tailscale),
    records::column("bind_host", &Settings::bind_host),
    records::column<std::int64_t>("port", &Settings::port, port_or_default),
};

using PairingCode = records::RemotePairingCode;

// Neither the digest nor the `code` member is in this list, and the stored display_code is the
// mask, so codes read back cannot show what was handed out.
constexpr json::FieldList pairing_code_row{
    records::column("id", &PairingCode::id),
    records::column("display_code", &PairingCode::display_code),
    records::column("created_at", &PairingCode::created_at),
    records::column("expires_at", &PairingCode::expires_at),
    records::column("consumed_at", &PairingCode::consumed_at),
};

}  // namespace

// Used for device tokens. There is no salt or key, so the same token gives the same digest each
// time, which is what lets a row be found by it.
std::string hash_secret(std::string_view text) {
  return platform::sha256_hex(text);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. The sizes must be compared first,
// because it reads a.size() bytes from both sides. Two empty texts count as equal.
bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- settings -------------------------------------------------------------------------------------------------

core::Outcome<void> ensure_settings_row(const Connection& db) {
  // Leaves a row that is already there untouched, so this can run before every load. A new row
  // starts with remote access and Tailscale both off.
  auto statement = db.prepare(
      "INSERT INTO remote_access_settings (id, enabled, use_tailscale, bind_host, port, created_at, updated_at) "
      "VALUES (?1, 0, 0, ?2, ?3, ?4, ?4) ON CONFLICT(id) DO NOTHING");
  if (!statement) return fail("Unable to ensure remote access settings row: {}", statement.error());
  const std::string now = core::now_iso();
  if (auto ran = statement->run_with(settings_id, default_bind_host, static_cast<std::int64_t>(default_port), now);
      !ran)
    return fail("Unable to ensure remote access settings row: {}", ran.error());
  return {};
}

core::Outcome<records::RemoteAccessSettings> load_settings(const Connection& db) {
  // Makes sure there is a row to read, which means that even a load may write to the database.
  TESSELLAR_TRY(ensure_settings_row(db));
  auto statement = db.prepare(
      fmt::format("SELECT {} FROM remote_access_settings WHERE id = ?1", records::select_list<settings_row>));
  if (!statement) return fail("Unable to load remote access settings: {}", statement.error());
  if (auto bound = statement->bind_all(settings_id); !bound)
    return fail("Unable to load remote access settings: {}", bound.error());
  auto row = statement->step();
  if (!row) return fail("Unable to load remote access settings: {}", row.error());
  // Reached only if the row has gone between the insert above and this query.
  if (!*row) return fail("Unable to load remote access settings: {}", "Query returned no rows");
  records::RemoteAccessSettings settings;
  records::read_columns(*statement, settings_row, settings);
  return settings;
}

core::Outcome<records::RemoteAccessSettings> update_settings(const Connection& db,
                                                             const records::RemoteAccessSettingsInput& input) {
  // Supplies the values the input leaves out. `enabled` and `use_tailscale` are always taken from
  // the input.
  const auto current = TESSELLAR_TRY(load_settings(db));
  std::string host = current.bind_host;
  if (input.bind_host) {
    const auto trimmed = core::trim_white_space(*input.bind_host);
    // A blank host is treated as not given and keeps the stored one.
    if (!trimmed.empty()) host = std::string(trimmed);
  }
  if (input.use_tailscale) host = "127.0.0.1";
  // Port 0 is kept as 0: the server then binds a port the system picks.
  const std::uint16_t port = input.port ? *input.port : current.port;
  auto statement = db.prepare(
      "UPDATE remote_access_settings SET enabled = ?2, use_tailscale = ?3, bind_host = ?4, port = ?5, updated_at = ?6 "
      "WHERE id = ?1");
  if (!statement) return fail("Unable to update remote access settings: {}", statement.error());
  if (auto ran = statement->run_with(settings_id, input.enabled, input.use_tailscale, host,
                                     static_cast<std::int64_t>(port), core::now_iso());
      !ran)
    return fail("Unable to update remote access settings: {}", ran.error());
  // Answers with what the row now holds, read in the same way as any other load.
  return load_settings(db);
}

// ---- pairing codes --------------------------------------------------------------------------------------------

// What a stored code row shows in place of the code.
constexpr std::string_view masked_pairing_code = "****-****";

// Keyed, unlike hash_secret, because a code is short: eight hex digits allow 16^8 = 4,294,967,296
// codes, few enough to hash them all and compare. Without the key from the secret store a stored
// digest cannot be tried that way.
std::string pairing_code_digest(std::string_view key, std::string_view code) {
  return platform::hmac_sha256_hex(key, code);
}

namespace {

// The key of the pairing codes' digests, from the secret store; made there on first use when `make` is set, else
// none before any code was made.
core::Outcome<std::optional<std::string>> pairing_code_key(bool make) {
  // Two codes made at once must not make two keys.
  static std::mutex making;
  // Held over both the read and the save. Otherwise two threads could each find no key, and the
  // second save would replace a key with which a code had just been digested.
  std::lock_guard lock(making);
  const auto root = TESSELLAR_TRY(core::default_tessellar_root());
  auto store = projects::open_project_secret_store(root);
  auto stored = store->get_value(pairing_code_key_service, pairing_code_key_account);
  // A failed read is not taken for a missing key: making a new one then could overwrite the key
  // that live codes depend on.
  if (!stored) return core::failure(stored.error().message);
  // With `make` set, this returns only when there is a key, so after success create_pairing_code
  // may dereference the optional without a check.
  if (*stored || !make) return std::move(*stored);
  std::string key = core::generate_uuid_hex() + core::generate_uuid_hex();
  // The key is returned only once it is saved. consume_pairing_code reads it back from the store,
  // and a code digested with an unsaved key could never be matched.
  if (auto saved = store->set_value(pairing_code_key_service, pairing_code_key_account, key); !saved)
    return core::failure(saved.error().message);
  return key;
}

}  // namespace

core::Outcome<void> cleanup_expired_pairing_codes(const Connection& db) {
  // The exact opposite of the live condition used below, consumed_at IS NULL AND expires_at > now.
  // A code whose expiry equals the present time is already gone.
  auto statement = db.prepare("DELETE FROM remote_pairing_codes WHERE consumed_at IS NOT NULL OR expires_at <= ?1");
  if (!statement) return fail("Unable to cleanup expired pairing codes: {}", statement.error());
  if (auto ran = statement->run_with(core::now_iso()); !ran)
    return fail("Unable to cleanup expired pairing codes: {}", ran.error());
  return {};
}

core::Outcome<records::RemotePairingCode> create_pairing_code(const Connection& db,
                                                              const records::RemotePairingCodeInput&) {
  TESSELLAR_TRY(cleanup_expired_pairing_codes(db));
  auto key = pairing_code_key(true);
  if (!key) return fail("Unable to create pairing code: {}", key.error().text);
  // Upper case and without the dash, the form normalize_pairing_code gives to what a user types.
  // If the digest were made from any other form, no entered code would match.
  const std::string code = core::ascii_upper(core::generate_uuid_hex().substr(0, 8));
  const std::string digest = pairing_code_digest(**key, code);
  // An empty digest must not be stored: same_digest finds two empty texts equal, so such a row
  // would match whenever a later digest came out empty too.
  if (digest.empty()) return fail("Unable to create pairing code: {}", "the code's digest could not be made");
  // "3F9A01BC" is shown as "3F9A-01BC". The dash is for reading only and is not part of what was
  // digested.
  const std::string display = code.substr(0, 4) + "-" + code.substr(4);
  records::RemotePairingCode made;
  made.created_at = core::now_iso();
  made.expires_at = in_seconds(pairing_code_lifetime_seconds);
  made.id = "remote-pair-" + core::generate_uuid_hex();
  auto statement = db.prepare(
      "INSERT INTO remote_pairing_codes (id, code_hash, display_code, created_at, expires_at, consumed_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, NULL)");
  if (!statement) return fail("Unable to create pairing code: {}", statement.error());
  // Only the digest is kept: the code itself lives in this answer and on the desktop's screen.
  if (auto ran =
          statement->run_with(made.id, digest, std::string(masked_pairing_code), made.created_at, made.expires_at);
      !ran)
    return fail("Unable to create pairing code: {}", ran.error());
  // Set after the insert has worked, on the returned record only; the row has the mask.
  made.code = display;
  made.display_code = display;
  return made;
}

core::Outcome<std::vector<records::RemotePairingCode>> list_pairing_codes(const Connection& db) {
  // A read: the cleanup is the next write's to finish when it cannot be done now (a full disk), and the spent codes
  // it would remove are left out here.
  (void)cleanup_expired_pairing_codes(db);
  auto statement =
      db.prepare(fmt::format("SELECT {} FROM remote_pairing_codes WHERE consumed_at IS NULL AND expires_at > ?1 "
                             "ORDER BY created_at DESC",
                             records::select_list<pairing_code_row>));
  if (!statement) return fail("Unable to prepare pairing code query: {}", statement.error());
  if (auto bound = statement->bind_all(core::now_iso()); !bound)
    return fail("Unable to query pairing codes: {}", bound.error());
  std::vector<records::RemotePairingCode> codes;
  for (bool first = true;; first = false) {
    // The first step runs the query; a later one reads on.
    auto row = statement->step();
    // The first step can fail for reasons of the query as a whole, a later one while reading rows,
    // hence the two messages.
    if (!row)
      return fail(first ? "Unable to query pairing codes: {}" : "Unable to read pairing codes: {}", row.error());
    if (!*row) break;
    records::RemotePairingCode code;
    records::read_columns(*statement, pairing_code_row, code);
    codes.push_back(std::move(code));
  }
  return codes;
}

core::Outcome<std::int64_t> void_live_pairing_codes(const Connection& db) {
  // Takes expired codes along if they were not used, but leaves consumed rows to the cleanup.
  auto statement = db.prepare("DELETE FROM remote_pairing_codes WHERE consumed_at IS NULL");
  if (!statement) return fail("Unable to void pairing codes: {}", statement.error());
  if (auto ran = statement->run(); !ran) return fail("Unable to void pairing codes: {}", ran.error());
  // Has to be read before another statement changes rows on this connection, since it counts the
  // latest change only.
  return db.changes();
}

// Keeps ASCII letters and digits, in upper case, and drops the rest: " 3f9a-01bc " becomes
// "3F9A01BC". Look-alikes are not mapped, so the letter O does not turn into 0. Text without a
// letter or digit gives an empty result.
std::string normalize_pairing_code(std::string_view entered) {
  std::string out;
  for (char c : entered) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) out.push_back(c);
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
  }
  return out;
}

core::Outcome<records::RemoteAuthResponse> consume_pairing_code(const Connection& db,
                                                                const records::RemotePairingCompleteInput& input) {
  using core::FailureCode;
  // Runs before the transaction below, so its deletions stay even if the pairing then fails.
  TESSELLAR_TRY(cleanup_expired_pairing_codes(db));
  const std::string code = normalize_pairing_code(input.code.value);
  if (code.empty()) return core::failure(FailureCode::invalid, "Pairing code is required");
  // Only looks: entering a code must not create a key.
  auto key = pairing_code_key(false);
  if (!key) return core::with_context(key.error(), "Unable to lookup pairing code");
  // Without a key no code was ever made. Codes stored as plain digests, before the key, open nothing any more.
  if (!*key) return core::failure(FailureCode::invalid, "Pairing code is invalid or expired");
  const std::string digest = pairing_code_digest(**key, code);
  // Taken before waiting for the write lock, so a code that was live at this moment is not lost to
  // the wait.
  const std::string now = core::now_iso();

  // Begun before the lookup, so that of two requests with the same code only one finds it unspent.
  auto transaction = core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Kind::immediate);
  // Every early return from here on leaves without a commit, so no device or token remains from a
  // pairing that failed halfway.
  if (!transaction) return core::with_context(transaction.error(), "Unable to lookup pairing code");
  auto lookup =
      db.prepare("SELECT id, code_hash FROM remote_pairing_codes WHERE consumed_at IS NULL AND expires_at > ?1");
  if (!lookup) return core::with_context(lookup.error(), "Unable to lookup pairing code");
  if (auto bound = lookup->bind_all(now); !bound)
    return core::with_context(bound.error(), "Unable to lookup pairing code");
  std::optional<std::string> code_id;
  while (true) {
    auto row = lookup->step();
    if (!row) return core::with_context(row.error(), "Unable to lookup pairing code");
    if (!*row) break;
    // Every live code is compared, so the time taken does not tell how close a guess came.
    if (same_digest(lookup->column_text(1), digest) && !code_id) code_id = lookup->column_text(0);
  }
  // Ends the read before the same transaction goes on to write.
  lookup->reset();
  // The same words as for a missing key, so the answer does not tell an unknown code from an
  // expired or used one.
  if (!code_id) return core::failure(FailureCode::invalid, "Pairing code is invalid or expired");

  const std::string device_id = "remote-device-" + core::generate_uuid_hex();
  const std::string token_id = "remote-token-" + core::generate_uuid_hex();
  // The plain token exists only in this call and its answer; the row below gets its hash.
  const std::string token = std::string(token_prefix) + core::generate_uuid_hex() + core::generate_uuid_hex();
  const std::string paired_at = core::now_iso();
  // A blank label counts as missing, so a device always has a name to show in the list.
  const std::string label = trimmed_or_none(input.label).value_or("Mobile device");
  const std::string platform = trimmed_or_none(input.platform).value_or("unknown");
  const auto push_token =
      trimmed_or_none(input.push_token ? std::optional<std::string>(input.push_token->value) : std::nullopt);

  // One time fills created_at, updated_at and last_seen_at: pairing counts as the first sighting.
  auto device = db.prepare(
      "INSERT INTO remote_devices (id, label, platform, push_token, created_at, updated_at, last_seen_at, revoked_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?5, NULL)");
  if (!device) return core::with_context(device.error(), "Unable to create remote device");
  if (auto ran = device->run_with(device_id, label, platform, push_token, paired_at); !ran)
    return core::with_context(ran.error(), "Unable to create remote device");
  // Written after the device, whose id it refers to.
  auto issued = db.prepare(
      "INSERT INTO remote_device_tokens (id, device_id, token_hash, created_at, updated_at, last_used_at, revoked_at) "
      "VALUES (?1, ?2, ?3, ?4, ?4, ?4, NULL)");
  if (!issued) return core::with_context(issued.error(), "Unable to create remote device token");
  if (auto ran = issued->run_with(token_id, device_id, hash_secret(token), paired_at); !ran)
    return core::with_context(ran.error(), "Unable to create remote device token");
  // In the same transaction as the two inserts, so a code is spent exactly when its device and
  // token exist.
  auto spent = db.prepare("UPDATE remote_pairing_codes SET consumed_at = ?2 WHERE id = ?1");
  if (!spent) return core::with_context(spent.error(), "Unable to mark pairing code as consumed");
  if (auto ran = spent->run_with(*code_id, paired_at); !ran)
    return core::with_context(ran.error(), "Unable to mark pairing code as consumed");
  if (auto committed = transaction->commit(); !committed)
    return core::with_context(committed.error(), "Unable to mark pairing code as consumed");

  records::RemoteAuthResponse answer;
  // Read back and not put together by hand, so that push_token_configured is worked out by the
  // same SQL as everywhere else.
  answer.device = TESSELLAR_TRY(read_device(db, device_id));
  answer.token = token;
  answer.default_project_id = std::string(default_project_id);
  return answer;
}

// ---- devices and tokens ---------------------------------------------------------------------------------------

namespace {

// The devices of tokens admitted a moment ago, each as read on one connection, by the token's digest (never the
// token). An entry serves that connection's next check only while the connection shows nothing committed to the
// database since, by anyone: a revocation written by another process counts as much as one of this process.
class AdmittedTokens {
 public:
  // Looks for the entry of this connection and digest. If its version is still the current one the
  // device is returned; if not, the entry is erased and the caller has to ask the database.
  std::optional<Device> find(const Connection::DataVersion& version, std::string_view digest) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->version.connection != version.connection || !same_digest(it->digest, digest)) continue;
      if (it->version == version) return it->device;
      // Returning right after the erase matters, as the iterator is no longer valid. No second
      // match can follow, because keep leaves one entry per connection and digest.
      entries_.erase(it);
      return std::nullopt;
    }
    return std::nullopt;
  }

  void keep(const Connection::DataVersion& version, std::string_view digest, const Device& device) {
    std::lock_guard lock(mutex_);
    // Removes the earlier entry for the same pair, so that find never meets an older version
    // first.
    std::erase_if(entries_, [&](const Entry& entry) {
      return entry.version.connection == version.connection && same_digest(entry.digest, digest);
    });
    // The oldest go: connections closed since and devices no longer in use leave entries that serve nobody.
    if (entries_.size() >= kept_entries) entries_.erase(entries_.begin());
    // Added at the end, so the front is always the entry kept longest ago, the one dropped when
    // the list is full.
    entries_.push_back({version, std::string(digest), device});
  }

 private:
  // Room is made before adding, so the list never holds more than this many, and the linear search
  // stays short.
  static constexpr std::size_t kept_entries = 64;
  struct Entry {
    Connection::DataVersion version;
    // The digest from hash_secret.
    std::string digest;
    Device device;
  };
  // Guards entries_, since checks on different connections share this one list.
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

AdmittedTokens& admitted_tokens() {
  // Never deleted, so no destructor can take it away from a check that still runs during exit. The
  // first call makes it, and C++ lets only one thread do so.
  static auto* admitted = new AdmittedTokens();  // checks run up to the process's last moment
  return *admitted;
}

}  // namespace

core::Outcome<records::RemoteDeviceRecord> authenticate_token(const Connection& db, std::string_view token) {
  using core::FailureCode;
  const auto trimmed = core::trim_white_space(token);
  if (trimmed.empty()) return core::failure(FailureCode::forbidden, "Missing remote device token");
  // Hashed after trimming. record_token_use and device_of_token trim in the same way, or they
  // would look for another digest.
  const std::string digest = hash_secret(trimmed);
  // Taken before the rows are read: a commit between the two makes the next check read them again.
  const auto version = db.data_version();
  // Without a version the remembered tokens are left aside, here and at the end, and the check
  // goes to the database in full.
  if (version) {
    if (auto device = admitted_tokens().find(*version, digest)) return std::move(*device);
  }
  // The unique index finds the row by its digest; the digest, not the token, is what the lookup compares.
  auto lookup = db.prepare(
      "SELECT d.id, t.token_hash FROM remote_device_tokens t JOIN remote_devices d ON d.id = t.device_id "
      "WHERE t.token_hash = ?1 AND t.revoked_at IS NULL AND d.revoked_at IS NULL LIMIT 1");
  if (!lookup) return core::with_context(lookup.error(), "Unable to validate remote device token");
  if (auto bound = lookup->bind_all(digest); !bound)
    return core::with_context(bound.error(), "Unable to validate remote device token");
  auto row = lookup->step();
  if (!row) return core::with_context(row.error(), "Unable to validate remote device token");
  // An unknown token, a revoked token and the token of a revoked device all get this same answer,
  // since the query finds no row for any of them.
  if (!*row || !same_digest(lookup->column_text(1), digest))
    return core::failure(FailureCode::forbidden, "Invalid remote device token");
  const std::string device_id = lookup->column_text(0);
  lookup->reset();
  auto device = read_device(db, device_id);
  // Only success is remembered; a refused token is looked up anew each time. The version is the
  // one from before the read, so a commit in between makes the entry stale at once and does not
  // hide a revocation.
  if (device && version) admitted_tokens().keep(*version, digest, *device);
  return device;
}

// Both stamps in one commit: each commit of its own costs a sync of the log. A failure rolls both back.
core::Outcome<void> record_token_use(const Connection& db, std::string_view token, std::string_view device_id) {
  const std::string digest = hash_secret(core::trim_white_space(token));
  const std::string now = core::now_iso();
  // Immediate takes the write lock at the start, so the second update cannot fail for want of it
  // after the first.
  auto stamps = TESSELLAR_TRY(core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Kind::immediate));
  auto used = TESSELLAR_TRY(
      db.prepare("UPDATE remote_device_tokens SET last_used_at = ?2, updated_at = ?2 WHERE token_hash = ?1"));
  // A token that matches no row is no error here: the update changes nothing and the call goes on.
  // Check the token with authenticate_token first.
  TESSELLAR_TRY(used.run_with(digest, now));
  auto seen = TESSELLAR_TRY(db.prepare("UPDATE remote_devices SET last_seen_at = ?2, updated_at = ?2 WHERE id = ?1"));
  TESSELLAR_TRY(seen.run_with(device_id, now));
  return stamps.commit();
}

// Names the device a token was issued to, even if the token or device has since been revoked, as
// the query does not look at revoked_at. It must not be used to admit a request;
// authenticate_token does that.
core::Outcome<std::optional<std::string>> device_of_token(const Connection& db, std::string_view token) {
  const auto trimmed = core::trim_white_space(token);
  // A blank token is simply nobody's here, while authenticate_token fails on it.
  if (trimmed.empty()) return std::nullopt;
  const std::string digest = hash_secret(trimmed);
  auto lookup = db.prepare("SELECT device_id, token_hash FROM remote_device_tokens WHERE token_hash = ?1 LIMIT 1");
  if (!lookup) return core::with_context(lookup.error(), "Unable to look up remote device token");
  if (auto bound = lookup->bind_all(digest); !bound)
    return core::with_context(bound.error(), "Unable to look up remote device token");
  auto row = lookup->step();
  if (!row) return core::with_context(row.error(), "Unable to look up remote device token");
  if (!*row || !same_digest(lookup->column_text(1), digest)) return std::nullopt;
  return lookup->column_text(0);
}

core::Outcome<records::RemoteDeviceRecord> read_device(const Connection& db, std::string_view device_id) {
  // Puts the device id into each message. Only a missing row gets not_found; trouble with the
  // database keeps the default code, so callers can tell the two apart.
  const auto failed = [&](std::string_view why, core::FailureCode code = core::FailureCode::failed) {
    return core::failure(code, fmt::format("Unable to read remote device {}: {}", device_id, why));
  };
  // Revoked devices are found too, with revoked_at filled in. revoke_device relies on this for its
  // answer.
  auto statement = db.prepare(fmt::format("SELECT {} FROM remote_devices WHERE id = ?1", device_columns));
  if (!statement) return failed(statement.error().text);
  if (auto bound = statement->bind_all(device_id); !bound) return failed(bound.error().text);
  auto row = statement->step();
  if (!row) return failed(row.error().text);
  if (!*row) return failed("Query returned no rows", core::FailureCode::not_found);
  auto device = device_from(*statement);
  statement->reset();
  return device;
}

core::Outcome<std::vector<records::RemoteDeviceRecord>> list_devices(const Connection& db) {
  // "revoked_at IS NOT NULL" is 0 for active devices and 1 for revoked ones, so active devices
  // come first, and within each group the latest updated.
  auto statement = db.prepare(
      fmt::format("SELECT {} FROM remote_devices ORDER BY revoked_at IS NOT NULL, updated_at DESC, created_at DESC",
                  device_columns));
  if (!statement) return fail("Unable to prepare remote devices query: {}", statement.error());
  std::vector<records::RemoteDeviceRecord> devices;
  for (bool first = true;; first = false) {
    auto row = statement->step();
    if (!row)
      return fail(first ? "Unable to query remote devices: {}" : "Unable to read remote devices: {}", row.error());
    if (!*row) break;
    devices.push_back(device_from(*statement));
  }
  return devices;
}

core::Outcome<records::RemoteDeviceRecord> revoke_device(const Connection& db, std::string_view device_id) {
  // An unknown id changes nothing and fails as the read does.
  TESSELLAR_TRY(read_device(db, device_id));
  // One time for both updates, so the device and its tokens carry the same stamp.
  const std::string now = core::now_iso();
  // Enough by itself to shut the device out, because authenticate_token requires the device's own
  // revoked_at to be NULL as well as the token's.
  auto device = db.prepare("UPDATE remote_devices SET revoked_at = ?2, updated_at = ?2 WHERE id = ?1");
  if (!device) return core::with_context(device.error(), fmt::format("Unable to revoke remote device {}", device_id));
  if (auto ran = device->run_with(device_id, now); !ran)
    return core::with_context(ran.error(), fmt::format("Unable to revoke remote device {}", device_id));
  // Tokens revoked before keep their first time. The device's stamp has no such condition, so
  // revoking a device again moves its revoked_at forward.
  auto tokens = db.prepare(
      "UPDATE remote_device_tokens SET revoked_at = ?2, updated_at = ?2 WHERE device_id = ?1 AND revoked_at IS NULL");
  if (!tokens)
    return core::with_context(tokens.error(), fmt::format("Unable to revoke remote device tokens for {}", device_id));
  if (auto ran = tokens->run_with(device_id, now); !ran)
    return core::with_context(ran.error(), fmt::format("Unable to revoke remote device tokens for {}", device_id));
  return read_device(db, device_id);
}

core::Outcome<records::RemoteDeviceRecord> set_device_push_token(const Connection& db, std::string_view device_id,
                                                                 const std::optional<std::string>& push_token) {
  // Needed because an UPDATE that matches no row succeeds: without this check an unknown device
  // would only be noticed by the read at the end.
  TESSELLAR_TRY(read_device(db, device_id));
  auto statement = db.prepare("UPDATE remote_devices SET push_token = ?2, updated_at = ?3 WHERE id = ?1");
  const auto failed = [&](std::string_view why) {
    return core::with_context(why, fmt::format("Unable to update push token for remote device {}", device_id));
  };
  if (!statement) return failed(statement.error().text);
  // None or a blank text stores NULL and so removes the push token; push_token_configured then
  // reads false.
  if (auto ran = statement->run_with(device_id, trimmed_or_none(push_token), core::now_iso()); !ran)
    return failed(ran.error().text);
  return read_device(db, device_id);
}

core::Outcome<std::string> build_remote_auth_cookie(std::string_view token, bool secure) {
  for (const char c : token) {
    // Where char is signed, bytes from 128 up are negative and would count as below 32. The cast
    // keeps them out of the control characters.
    const auto byte = static_cast<unsigned char>(c);
    // A line break in the token would end the header and start another, so control characters are
    // refused, tab excepted; 127 is DEL.
    if ((byte < 32 && byte != '\t') || byte == 127)
      return core::failure(core::FailureCode::invalid,
                           "Unable to build remote auth cookie header: failed to parse header value");
  }
  // Max-Age is in seconds: 365 days of 86400 make 31536000. HttpOnly keeps the token from page
  // scripts, and Secure is added only on request, as browsers do not send such a cookie over plain
  // HTTP.
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax; Max-Age=31536000{}", device_token_cookie, token,
                     secure ? "; Secure" : "");
}

}  // namespace tessellar::remote
