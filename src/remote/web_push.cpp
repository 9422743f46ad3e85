/*
 * Sends a notification to the browsers paired for remote access, using encrypted Web Push
 * messages. Delivery gathers the live subscriptions from the database, fetches the one VAPID pair,
 * then for each target works out the endpoint's origin, encrypts the payload under a new sender
 * key, signs a token and posts both. The VAPID public key is kept in the settings row and the
 * private key in the secret store, so the two are read and replaced together under one lock. A
 * failure at one target is mostly noted and passed over, and the sink at the end turns the
 * collected refusals into log lines and advice in the settings.
 */
#include "remote/web_push.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/remote_state.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "json/api.hpp"
#include "json/tree_text.hpp"
#include "platform/encoding.hpp"
#include "platform/environment.hpp"
#include "platform/http_client.hpp"
#include "platform/secret_store.hpp"
#include "platform/utf8.hpp"
#include "remote/remote_access.hpp"
#include "remote/remote_text.hpp"

namespace tessellar::remote {

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Compared with the JSON payload before encryption, so an oversized intent costs no key or token
// work. aes128gcm_encrypt still checks the padded text against its record size.
constexpr std::size_t max_plaintext = 3052;

std::string as_text(const unsigned char* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// A P-256 key from its public point, and its private scalar when given.
core::Outcome<Pkey> p256_key(std::string_view public_point, std::string_view private_scalar = {}) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // Declared outside the branch below because the builder keeps a pointer to the number until
  // OSSL_PARAM_BLD_to_param runs. BN_clear_free wipes the scalar when it goes.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> scalar(nullptr, BN_clear_free);
  if (!build) return core::failure(std::string("out of memory"));
  // A length of 0 tells OpenSSL to measure the name itself.
  OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, public_point.data(), public_point.size());
  if (!private_scalar.empty()) {
    scalar.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(private_scalar.data()),
                           static_cast<int>(private_scalar.size()), nullptr));
    if (!scalar) return core::failure(core::FailureCode::invalid, "invalid private key");
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get());
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* made = nullptr;
  // The selection must match what was pushed: a public key alone for a peer, a key pair when the
  // scalar is there. Bytes that do not decode to a point on the curve fail here, so callers need
  // no check of their own for that.
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &made, private_scalar.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR,
                        params.get()) <= 0)
    return core::failure(core::FailureCode::invalid, "invalid P-256 key");
  return Pkey(made, EVP_PKEY_free);
}

// Both sides arrive as raw bytes, not base64url. The result is the bare shared secret, which
// web_push_encrypt feeds to hkdf and does not use as a key directly.
core::Outcome<std::string> ecdh(std::string_view own_public, std::string_view own_private,
                                std::string_view peer_public) {
  auto own = TESSELLAR_TRY(p256_key(own_public, own_private));
  auto peer = TESSELLAR_TRY(p256_key(peer_public));
  PkeyContext context(EVP_PKEY_CTX_new(own.get(), nullptr), EVP_PKEY_CTX_free);
  std::size_t size = 0;
  if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(context.get(), peer.get()) <= 0 || EVP_PKEY_derive(context.get(), nullptr, &size) <= 0)
    return core::failure(std::string("key agreement failed"));
  // The first derive call, with no buffer, reported the size needed; this second one writes the
  // secret and sets size to the bytes produced, hence the resize.
  std::string secret(size, '\0');
  if (EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(secret.data()), &size) <= 0)
    return core::failure(std::string("key agreement failed"));
  secret.resize(size);
  return secret;
}

// HKDF-SHA-256, extract then expand.
core::Outcome<std::string> hkdf(std::string_view salt, std::string_view ikm, std::string_view info,
                                std::size_t length) {
  // The setters work only after derive_init, and the derive call comes last because it runs with
  // whatever salt, key and info were set before it. The length asked for is the length returned:
  // 32 for the message secret, 16 for the AES key, 12 for the nonce.
  PkeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  std::string out(length, '\0');
  if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(context.get(), reinterpret_cast<const unsigned char*>(salt.data()),
                                  static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(context.get(), reinterpret_cast<const unsigned char*>(ikm.data()),
                                 static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(context.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length) <= 0)
    return core::failure(std::string("key derivation failed"));
  return out;
}

// Fills from the last byte back, so the most significant byte ends up first. For example 4096
// (0x1000) gives 00 00 10 00.
std::string big_endian32(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return out;
}

// A fresh P-256 pair as raw bytes: the uncompressed point and the 32-byte scalar.
struct RawKeyPair {
  std::string public_point;
  std::string private_scalar;
  // Wipes the scalar before the string frees its memory. Declaring a destructor also leaves the
  // struct without an implicit move, so returning a pair into an Outcome copies it, and the local
  // scalar is wiped in its turn.
  ~RawKeyPair() { OPENSSL_cleanse(private_scalar.data(), private_scalar.size()); }
};

// The key is made by OpenSSL and then taken apart, because the encryption needs the point as raw
// bytes in the message header and p256_key rebuilds a key from these same two strings.
core::Outcome<RawKeyPair> generate_raw_key_pair() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  if (!key) return core::failure(std::string("unable to make a P-256 key"));
  BIGNUM* scalar = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) <= 0)
    return core::failure(std::string("unable to read the new key"));
  // With a null pointer passed in, OpenSSL allocated the number, so it is ours to free. Taking
  // ownership here covers the early returns below.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> owned(scalar, BN_clear_free);
  RawKeyPair pair;
  pair.private_scalar.assign(32, '\0');
  // The padded form keeps the scalar at 32 bytes even when its leading bytes are zero; a plain
  // conversion would drop them and give a shorter string.
  if (BN_bn2binpad(scalar, reinterpret_cast<unsigned char*>(pair.private_scalar.data()), 32) != 32)
    return core::failure(std::string("unable to read the new key"));
  // An uncompressed P-256 point is one tag byte, then x and y of 32 bytes each: 1 + 32 + 32 = 65.
  unsigned char point[65];
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &size) <= 0 ||
      size != 65)
    return core::failure(std::string("unable to read the new key"));
  pair.public_point = as_text(point, 65);
  return pair;
}

// The VAPID pair is kept as base64url text, the form the Authorization header sends for the public
// key. vapid_token decodes both halves again before signing.
core::Outcome<VapidKeys> generate_key_pair() {
  auto pair = TESSELLAR_TRY(generate_raw_key_pair());
  return VapidKeys{platform::base64url_encode(pair.public_point), platform::base64url_encode(pair.private_scalar)};
}

// Hands ownership of the chosen store to the caller; the choice is made afresh from the root
// directory on each call.
core::Outcome<std::unique_ptr<platform::ProjectSecretStore>> secret_store() {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  auto choice = platform::choose_secret_store(root);
  return std::move(choice.store);
}

// The two keys stay in base64url text as the browser gave them. Their decoding and length checks
// come at delivery, so a subscription with bad keys can be read here and is refused there.
struct Subscription {
  std::string endpoint;
  std::string p256dh;
  std::string auth;
};

// Checks the shape only: an object with a string endpoint and a keys object holding two strings. A
// missing or mistyped field gives nullopt, not an exception.
std::optional<Subscription> read_subscription(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto endpoint = value.find("endpoint");
  const auto keys = value.find("keys");
  if (endpoint == value.end() || !endpoint->is_string() || keys == value.end() || !keys->is_object())
    return std::nullopt;
  const auto p256dh = keys->find("p256dh");
  const auto auth = keys->find("auth");
  if (p256dh == keys->end() || !p256dh->is_string() || auth == keys->end() || !auth->is_string()) return std::nullopt;
  return Subscription{endpoint->get<std::string>(), p256dh->get<std::string>(), auth->get<std::string>()};
}

// Accepts two layouts: the subscription wrapped in an object whose kind is web_push, or the bare
// subscription itself. Text that does not parse to an object ends as nullopt, and the device is
// then skipped as a target.
std::optional<Subscription> stored_subscription(std::string_view text) {
  const auto value = json::parse_tree_or_discarded(text);
  if (value.is_object() && value.contains("kind")) {
    if (value["kind"] == "web_push" && value.contains("subscription")) return read_subscription(value["subscription"]);
  }
  return read_subscription(value);
}

}  // namespace

// The endpoint's origin: scheme, host and a port other than the scheme's default. An https endpoint, or a loopback
// http one under the test switch.
std::optional<std::string> push_audience(std::string_view endpoint) {
  // The result becomes the token's aud claim, which a push service compares with its own origin,
  // so path, query and fragment must be left out. A nullopt makes delivery note invalid_uri and
  // send nothing to that target.
  const bool https = endpoint.starts_with("https://");
  const bool test_http = endpoint.starts_with("http://127.0.0.1:") &&
                         platform::env_text("TESSELLAR_ENABLE_TEST_AUTHORIZATION") == std::optional<std::string>("1");
  if (!https && !test_http) return std::nullopt;
  const auto scheme_end = endpoint.find("://") + 3;
  const auto authority_end = endpoint.find_first_of("/?#", scheme_end);
  std::string_view authority =
      endpoint.substr(scheme_end, authority_end == std::string_view::npos ? endpoint.npos : authority_end - scheme_end);
  // User information before the host is no part of an origin, so such an endpoint is refused.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  // The last colon splits off the port, unless the authority ends in a bracket: in an IPv6 literal
  // such as [::1] the colons belong to the host. With [::1]:8443 the last character is a digit, so
  // the split gives [::1] and 8443.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.back() != ']') {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  // An empty port passes, so a host with a bare trailing colon yields an origin without a port.
  // Leading zeros are then dropped before the comparison with the default: 0443 becomes 443, which
  // an https origin omits.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  std::string origin = std::string(endpoint.substr(0, scheme_end)) + std::string(host);
  if (!port.empty() && port != (https ? "443" : "80")) origin += ":" + std::string(port);
  return origin;
}

namespace {

// Short names for the error text of a failed delivery. Two of them, for 404 and 410, also make the
// caller drop the stored subscription, so renaming them means changing that comparison too.
std::string failure_kind(long status) {
  if (status == 400) return "bad_request";
  if (status == 401) return "unauthorized";
  if (status == 404) return "endpoint_not_found";
  if (status == 410) return "endpoint_not_valid";
  if (status == 413) return "payload_too_large";
  if (status >= 500 && status <= 599) return "server_error";
  return "other";
}

}  // namespace

// Returns the stored pair when both halves are found, else makes and stores a new one. The
// statements that write here are UPDATEs, so they change the singleton row and cannot create it.
core::Outcome<VapidKeys> get_or_create_vapid_key_pair(const core::sqlite::Connection& db) {
  // One pair for all: two callers at once must not make two, nor store halves of different ones.
  static std::mutex key_pair_lock;
  std::lock_guard lock(key_pair_lock);
  TESSELLAR_TRY(load_settings(db));
  auto read =
      db.prepare("SELECT vapid_public_key, vapid_private_key FROM remote_access_settings WHERE id = 'singleton'");
  if (!read) return core::with_context(read.error(), "Unable to load web push VAPID keys");
  auto row = read->step();
  if (!row) return core::with_context(row.error(), "Unable to load web push VAPID keys");
  std::optional<std::string> public_key, legacy_private;
  if (*row) {
    public_key = read->column_optional_text(0);
    legacy_private = read->column_optional_text(1);
  }
  // Ends the SELECT before the UPDATEs below touch the same row. Both column values are already
  // held in strings of our own.
  read->reset();
  auto store = secret_store();
  if (!store) return core::with_context(store.error(), "Unable to load web push VAPID keys");
  std::optional<std::string> private_key;
  if (legacy_private) {
    // A key an earlier version kept in the table moves to the secret store.
    private_key = legacy_private;
    // The column is cleared only after the secret store has accepted the key. If storing fails,
    // the key stays in the table, still serves this call, and the move is tried again next time.
    if ((*store)->set_value(web_push_key_service, web_push_key_account, *legacy_private)) {
      if (auto clear = db.prepare("UPDATE remote_access_settings SET vapid_private_key = NULL, updated_at = ?1 "
                                  "WHERE id = 'singleton'"))
        (void)clear->run_with(core::now_iso());
    }
  } else {
    // A store that cannot be read is an error, not a missing key. Treating it as missing would
    // replace the pair, and browsers that subscribed with the old public key would stop accepting
    // our pushes.
    auto stored = (*store)->get_value(web_push_key_service, web_push_key_account);
    if (!stored) return core::failure(fmt::format("Unable to load web push VAPID keys: {}", stored.error().message));
    private_key = std::move(*stored);
  }
  // One half alone is of no use, since the private key must belong to the public key the browsers
  // were given. With either missing, a whole new pair is made.
  if (public_key && private_key) return VapidKeys{*public_key, *private_key};

  auto made = generate_key_pair();
  if (!made) return core::with_context(made.error(), "Unable to persist web push VAPID keys");
  if (auto saved = (*store)->set_value(web_push_key_service, web_push_key_account, made->private_key); !saved)
    return core::failure(fmt::format("Unable to persist web push VAPID keys: {}", saved.error().message));
  auto write = db.prepare(
      "UPDATE remote_access_settings SET vapid_public_key = ?1, vapid_private_key = NULL, updated_at = ?2 "
      "WHERE id = 'singleton'");
  if (!write) return core::with_context(write.error(), "Unable to persist web push VAPID keys");
  if (auto ran = write->run_with(made->public_key, core::now_iso()); !ran)
    return core::with_context(ran.error(), "Unable to persist web push VAPID keys");
  return made;
}

// Builds one complete aes128gcm body (RFC 8188): header and a single sealed record. A 100-byte
// text with a 65-byte key id gives a header of 16 + 4 + 1 + 65 = 86 bytes and a record of 100 + 1
// + 16 = 117, 203 in total.
core::Outcome<std::string> aes128gcm_encrypt(std::string_view ikm, std::string_view salt, std::string_view key_id,
                                             std::string_view plaintext, std::uint32_t record_size) {
  if (salt.size() != 16) return core::failure("the salt must be 16 bytes");
  if (key_id.size() > 255) return core::failure("the key id is too long");
  // The zero byte at the end of each label is part of the input, so the lengths are given by hand:
  // 27 characters and the zero make 28, 23 and the zero make 24. Without them the view would stop
  // at the zero, and the receiver would derive other keys.
  auto key = hkdf(salt, ikm, std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
  auto nonce = hkdf(salt, ikm, std::string_view("Content-Encoding: nonce\0", 24), 12);
  if (!key || !nonce) return core::failure("key derivation failed");
  // One record, the last: the text and its delimiter.
  std::string padded(plaintext);
  // The value 2 marks the last record; a receiver would expect another one after a 1. As the
  // record number is zero, the derived nonce is used unchanged.
  padded.push_back('\x02');
  // The record size counts the delimiter and the 16-byte tag as well as the text. The too_large
  // code lets delivery tell this case from bad keys.
  if (padded.size() + 16 > record_size)
    return core::failure(core::FailureCode::too_large, "the payload does not fit in one record");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string sealed(padded.size() + 16, '\0');
  int written = 0, tail = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key->data());
  const auto* n = reinterpret_cast<const unsigned char*>(nonce->data());
  // The order matters: the tag exists only after the final call, and it is written straight behind
  // the ciphertext, filling the 16 bytes that sealed has to spare.
  if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_gcm(), nullptr, k, n) != 1 ||
      EVP_EncryptUpdate(cipher.get(), reinterpret_cast<unsigned char*>(sealed.data()), &written,
                        reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char*>(sealed.data()) + written, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, 16,
                          reinterpret_cast<unsigned char*>(sealed.data()) + written + tail) != 1)
    return core::failure("encryption failed");
  // Header order is fixed: salt, record size, one byte for the key id's length, key id. That
  // single byte is why a key id over 255 bytes is refused above.
  std::string out(salt);
  out += big_endian32(record_size);
  out.push_back(static_cast<char>(key_id.size()));
  out += key_id;
  out += sealed;
  return out;
}

// Turns the shared secret into the input key for aes128gcm_encrypt as RFC 8291 lays down. The
// sender's public point goes along as the key id, which is how the browser learns it and can
// compute the same secret.
core::Outcome<std::string> web_push_encrypt(std::string_view plaintext, std::string_view ua_public,
                                            std::string_view auth_secret, std::string_view as_private,
                                            std::string_view as_public, std::string_view salt) {
  // The arguments are decoded bytes: an uncompressed point of 65 and an auth secret of 16. A key
  // of another length, or a point the key agreement rejects, gives the same error text.
  if (ua_public.size() != 65 || auth_secret.size() != 16) return core::failure("invalid_crypto_keys");
  auto shared = ecdh(as_public, as_private, ua_public);
  if (!shared) return core::failure("invalid_crypto_keys");
  // The label, a zero byte, the browser's point, then the sender's. Swapping the two points would
  // give a key the browser cannot derive.
  std::string info("WebPush: info");
  info.push_back('\0');
  info += ua_public;
  info += as_public;
  // The auth secret serves as the salt here and the message's own salt comes in at the next step,
  // so the content key depends on both.
  const auto ikm = TESSELLAR_TRY(hkdf(auth_secret, *shared, info, 32));
  return aes128gcm_encrypt(ikm, salt, as_public, plaintext);
}

// Makes a compact JWT: header, claims and signature joined by dots. The time is in seconds since
// the epoch, and an empty subject leaves the sub claim out altogether.
core::Outcome<std::string> vapid_token(const VapidKeys& keys, std::string_view audience, std::int64_t expires_at,
                                       std::string_view subject) {
  nlohmann::json claims = {{"aud", std::string(audience)}, {"exp", expires_at}};
  if (!subject.empty()) claims["sub"] = std::string(subject);
  const std::string signing_input = platform::base64url_encode(R"({"typ":"JWT","alg":"ES256"})") + "." +
                                    platform::base64url_encode(text::json_text(claims));
  auto public_point = platform::base64url_decode(keys.public_key);
  auto scalar = platform::base64url_decode(keys.private_key);
  if (!public_point || !scalar) return core::failure(std::string("invalid VAPID key"));
  auto key = TESSELLAR_TRY(p256_key(*public_point, *scalar));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sign(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The first signing call only asks for the largest size a DER signature can take. The second may
  // write fewer bytes and sets size accordingly, so the parse below goes by size and not by the
  // buffer's length.
  std::size_t size = 0;
  if (!sign || EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(sign.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1)
    return core::failure(std::string("signing failed"));
  std::string der(size, '\0');
  if (EVP_DigestSign(sign.get(), reinterpret_cast<unsigned char*>(der.data()), &size,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1)
    return core::failure(std::string("signing failed"));
  // JWS wants r and s as two 32-byte numbers, not the DER sequence.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(size)), ECDSA_SIG_free);
  if (!signature) return core::failure(std::string("signing failed"));
  unsigned char raw[64];
  // DER integers vary in length: one below 2^248 is stored in fewer than 32 bytes, and one with
  // its top bit set gets an extra zero. Padding each to 32 gives the fixed 64 bytes ES256
  // requires.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw + 32, 32) != 32)
    return core::failure(std::string("signing failed"));
  return signing_input + "." + platform::base64url_encode(as_text(raw, 64));
}

// Has three results: false when no device has a usable subscription, true when at least one push
// was accepted, and an error when there were targets but none accepted. The refusals list may be
// null; when given, it is filled even if the call returns true.
core::Outcome<bool> deliver_remote_web_push_notification(const core::sqlite::Connection& db,
                                                         const records::NotificationIntent& intent,
                                                         std::vector<WebPushRefusal>* refusals,
                                                         std::stop_token cancel) {
  struct Target {
    std::string device_id;
    Subscription subscription;
  };
  // Gathered in full before sending, so the query is closed by the time the slow network calls
  // start and the loop clears a device's token in the same table.
  std::vector<Target> targets;
  {
    auto query = db.prepare(
        "SELECT id, push_token FROM remote_devices WHERE revoked_at IS NULL AND push_token IS NOT NULL "
        "ORDER BY updated_at DESC, id ASC");
    if (!query) return core::with_context(query.error(), "Unable to prepare remote web push query");
    while (true) {
      auto row = query->step();
      if (!row) return core::with_context(row.error(), "Unable to read remote web push target");
      if (!*row) break;
      const std::string token(text::trim_space(query->column_text(1)));
      if (token.empty()) continue;
      if (auto subscription = stored_subscription(token)) targets.push_back({query->column_text(0), *subscription});
    }
  }
  // Comes before the key pair is fetched, so no VAPID keys are made until a browser has
  // subscribed.
  if (targets.empty()) return false;
  auto keys = TESSELLAR_TRY(get_or_create_vapid_key_pair(db));

  // The icon is the hosted page's own (the web build's assets/icons), which the service worker shows with the intent.
  const std::string payload =
      "{\"version\":1,\"intent\":" + json::to_text(intent) + ",\"icon\":\"/assets/icons/128x128.png\"}";
  // Events that wait on the user ask the push service for high urgency; the rest go out as normal,
  // which a service may hold back to spare a device's battery.
  const bool urgent = intent.event_type == records::NotificationEventType::task_awaiting_user_approval ||
                      intent.event_type == records::NotificationEventType::task_awaiting_user_intervention ||
                      intent.event_type == records::NotificationEventType::task_assigned_to_user;
  const std::string contact(text::trim_space(platform::env_text("TESSELLAR_WEB_PUSH_CONTACT").value_or("")));
  // Twelve hours ahead, within the 24-hour limit RFC 8292 sets for a token. One value serves the
  // whole loop.
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                           (std::chrono::system_clock::now() + std::chrono::hours(12)).time_since_epoch())
                           .count();
  bool delivered = false;
  std::vector<std::string> notes;
  for (const auto& target : targets) {
    // Notes feed the final error text and are dropped if another target accepts the push. Refusals
    // are the separate record that reaches the log.
    const auto note = [&](std::string_view kind) { notes.push_back(target.device_id + ":" + std::string(kind)); };
    if (payload.size() > max_plaintext) {
      note("payload_too_large");
      continue;
    }
    const auto audience = push_audience(target.subscription.endpoint);
    if (!audience) {
      note("invalid_uri");
      continue;
    }
    auto ua_public = platform::base64url_decode(target.subscription.p256dh);
    auto auth = platform::base64url_decode(target.subscription.auth);
    if (!ua_public || !auth) {
      note("invalid_crypto_keys");
      continue;
    }
    std::string salt(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16) != 1) {
      note("unspecified");
      continue;
    }
    // Each message gets its own sender key (RFC 8291 3.1); the VAPID pair only signs (RFC 8292 3.2).
    auto sender = generate_raw_key_pair();
    if (!sender) {
      note("unspecified");
      continue;
    }
    // The sender's pair and the salt are new for this target, so the same payload gives unrelated
    // ciphertext for two devices.
    auto body = web_push_encrypt(payload, *ua_public, *auth, sender->private_scalar, sender->public_point, salt);
    if (!body) {
      note(core::failed_with(body.error(), core::FailureCode::too_large) ? "payload_too_large" : "invalid_crypto_keys");
      continue;
    }
    // Signed anew for each target because the audience is that endpoint's origin.
    auto token = vapid_token(keys, *audience, expires, contact);
    if (!token) {
      note("invalidClaims");
      continue;
    }
    platform::HttpRequest request;
    request.method = "POST";
    request.url = target.subscription.endpoint;
    // The push service may keep the message for 86400 seconds, one day, while the browser is
    // offline. The k value is the public key the service checks the token's signature with.
    request.headers = {"TTL: 86400", std::string("Urgency: ") + (urgent ? "high" : "normal"),
                       "Content-Encoding: aes128gcm", "Content-Type: application/octet-stream",
                       "Authorization: vapid t=" + *token + ", k=" + keys.public_key};
    request.body = std::move(*body);
    request.body_limit = 65536;
    request.cancel = cancel;
    auto answer = platform::http_request(request);
    // Without an HTTP answer there are two cases: a client that could not be built ends the whole
    // delivery, while another transport failure costs this target alone and is recorded with
    // status 0.
    if (!answer) {
      if (answer.error().kind == platform::HttpFailure::Kind::build)
        return core::failure("Unable to build remote web push client: " + answer.error().message);
      if (refusals) refusals->push_back({target.device_id, 0, answer.error().message, false});
      note("unspecified");
      continue;
    }
    long status = answer->status;
    if (status >= 200 && status <= 299) {
      delivered = true;
      continue;
    }
    // The service's reply is reduced to one line of at most 300 code points for the log. A 401 or
    // 403 counts as wanting a contact only when none was configured, because with one set the
    // advice would not help.
    if (refusals) {
      refusals->push_back({target.device_id, answer->status,
                           core::first_code_points(core::collapse_white_space(platform::utf8_lossy(answer->body)), 300),
                           contact.empty() && (answer->status == 401 || answer->status == 403)});
    }
    // A status outside the three-digit range is classed as a server error for the note. The
    // refusal above keeps the number as it was received.
    if (status < 100 || status > 999) status = 500;
    const std::string kind = failure_kind(status);
    if (kind == "endpoint_not_found" || kind == "endpoint_not_valid") {
      // The push service says the subscription is gone.
      (void)set_device_push_token(db, target.device_id, std::nullopt);
      note("subscription_invalid");
    } else {
      note(kind);
    }
  }
  // One accepted push is enough, as the notification has then reached a push service for some
  // device. Otherwise the notes are joined as pairs of device id and kind.
  if (delivered) return true;
  return core::failure(
      fmt::format("Unable to deliver remote web push notification {}: {}", intent.id, fmt::join(notes, ", ")));
}

namespace {

// What the remote settings show once a push service refused pushes for want of the operator's contact.
std::string web_push_contact_advice(const WebPushRefusal& refusal) {
  return fmt::format(
      "A push service refused notifications for a paired browser because they name no contact (HTTP {}{}{}). Set "
      "TESSELLAR_WEB_PUSH_CONTACT to your mailto: address or an https: URL of yours and restart Tessellar.",
      refusal.status, refusal.text.empty() ? "" : ": ", refusal.text);
}

}  // namespace

// The sink opens its own database connection per notification. It logs refusals before returning,
// so they are recorded whether delivery ended in true, false or an error.
mail::NotificationSink web_push_notification_sink() {
  return [](const core::AppHandle& app, const records::NotificationIntent& intent,
            std::stop_token cancel) -> core::Outcome<bool> {
    auto db = TESSELLAR_TRY(core::open_connection());
    std::vector<WebPushRefusal> refusals;
    auto delivered = deliver_remote_web_push_notification(db, intent, &refusals, std::move(cancel));
    auto& state = app.state();
    for (const auto& refusal : refusals) {
      state.log("warn", "remote.web_push.refused",
                refusal.status == 0
                    ? fmt::format("Unable to send notification {} to remote device {}: {}", intent.id,
                                  refusal.device_id, refusal.text)
                    : fmt::format("The push service of remote device {} refused notification {}: HTTP {}{}{}",
                                  refusal.device_id, intent.id, refusal.status, refusal.text.empty() ? "" : " ",
                                  refusal.text));
    }
    // One refusal for want of a contact sets the advice even if other devices got the push. The
    // advice is withdrawn only after a delivery with no such refusal; when nothing was delivered
    // for other reasons, it stays as it was.
    const auto wanting = std::find_if(refusals.begin(), refusals.end(), [](const auto& r) { return r.contact_needed; });
    if (wanting != refusals.end()) {
      (void)state.remote().set_web_push_advice(web_push_contact_advice(*wanting));
    } else if (delivered && *delivered) {
      (void)state.remote().set_web_push_advice(std::nullopt);
    }
    return delivered;
  };
}

}  // namespace tessellar::remote
