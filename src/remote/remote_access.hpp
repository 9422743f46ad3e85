#pragma once
// The stored side of remote access: the one settings row, pairing codes, paired devices and their tokens. Codes are
// kept only as keyed digests and tokens as SHA-256 digests, each shown once, in the answer that makes it. Every
// operation works on a connection its caller opened for one unit of work.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/remote.hpp"

namespace tessellar::remote {

// Loopback until the operator names another address: off this machine the server speaks plain HTTP.
inline constexpr std::string_view default_bind_host = "127.0.0.1";
inline constexpr std::uint16_t default_port = 49500;
inline constexpr std::string_view device_token_cookie = "tessellar_remote_device_token";
// The fixed id of the project the first-run seed makes.
inline constexpr std::string_view default_project_id = "tessellar";
inline constexpr int pairing_code_lifetime_seconds = 900;
// A pairing code is kept as its HMAC-SHA-256 under a key of this installation, which lives in the secret store and
// never in the database: a reader of the database cannot try every one of the 2^32 codes against a row.
inline constexpr std::string_view pairing_code_key_service = "io.kelm.tessellar.remote-pairing.v1";
inline constexpr std::string_view pairing_code_key_account = "pairing-code-key";

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string hash_secret(std::string_view text);
// Equal digests, compared in time that does not depend on where they differ.
bool same_digest(std::string_view a, std::string_view b);

// ---- settings
core::Outcome<void> ensure_settings_row(const core::sqlite::Connection& db);
// The stored part only; the live fields are null.
core::Outcome<records::RemoteAccessSettings> load_settings(const core::sqlite::Connection& db);
core::Outcome<records::RemoteAccessSettings> update_settings(const core::sqlite::Connection& db,
                                                             const records::RemoteAccessSettingsInput& input);

// ---- pairing codes
core::Outcome<void> cleanup_expired_pairing_codes(const core::sqlite::Connection& db);
// The stored digest of a normalised code under the key (64 lower-case hexadecimal digits).
std::string pairing_code_digest(std::string_view key, std::string_view code);
core::Outcome<records::RemotePairingCode> create_pairing_code(const core::sqlite::Connection& db,
                                                              const records::RemotePairingCodeInput& input);
core::Outcome<std::vector<records::RemotePairingCode>> list_pairing_codes(const core::sqlite::Connection& db);
// Every code still live is made void (the attempt limit was reached); how many were.
core::Outcome<std::int64_t> void_live_pairing_codes(const core::sqlite::Connection& db);
// The code's text normalised (letters and digits only, upper case); empty when nothing is left.
std::string normalize_pairing_code(std::string_view entered);
// The device token and the device, without URLs. A code that does not open anything fails with the `invalid` code
// ("Pairing code is required", "Pairing code is invalid or expired"); a database failure with `failed`.
core::Outcome<records::RemoteAuthResponse> consume_pairing_code(const core::sqlite::Connection& db,
                                                                const records::RemotePairingCompleteInput& input);

// ---- devices and tokens
// An unknown or revoked token fails `forbidden` ("Missing remote device token", "Invalid remote device token"); a
// database failure `failed`, so that callers tell a bad token from a store that cannot answer. Only reads: a check
// works on a full disk or a read-only store, and its use is recorded apart (record_token_use). An admitted token's
// device is kept, by the token's digest, for the same connection's next check while that connection shows nothing
// committed to the database since (by anyone, other processes too); else the rows are read again.
core::Outcome<records::RemoteDeviceRecord> authenticate_token(const core::sqlite::Connection& db,
                                                              std::string_view token);
// Stamps the token's last use and its device's last sighting with the time now, in one commit.
core::Outcome<void> record_token_use(const core::sqlite::Connection& db, std::string_view token,
                                     std::string_view device_id);
// The id of the device a token was given to, revoked or not, for naming it in the audit line of a refusal; none for a
// token no device was given. Stamps nothing.
core::Outcome<std::optional<std::string>> device_of_token(const core::sqlite::Connection& db, std::string_view token);
core::Outcome<records::RemoteDeviceRecord> read_device(const core::sqlite::Connection& db, std::string_view device_id);
core::Outcome<std::vector<records::RemoteDeviceRecord>> list_devices(const core::sqlite::Connection& db);
core::Outcome<records::RemoteDeviceRecord> revoke_device(const core::sqlite::Connection& db,
                                                         std::string_view device_id);
core::Outcome<records::RemoteDeviceRecord> set_device_push_token(const core::sqlite::Connection& db,
                                                                 std::string_view device_id,
                                                                 const std::optional<std::string>& push_token);

// The Set-Cookie value that carries the token to a browser.
core::Outcome<std::string> build_remote_auth_cookie(std::string_view token, bool secure);

}  // namespace tessellar::remote
