// A delivery to a push service of our own on 127.0.0.1, which checks the VAPID token against its key and opens the
// body with the browser's key, as a real push service and browser would.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "fixtures/local_service.hpp"
#include "fixtures/scoped_env.hpp"
#include "json/tree_text.hpp"
#include "mail/notifications.hpp"
#include "platform/encoding.hpp"
#include "remote/remote_access.hpp"
#include "remote/web_push.hpp"

namespace tessellar::remote {
namespace {

namespace fs = std::filesystem;

// Builds a P-256 public key from an encoded point, such as the 65 bytes found in a push body or
// behind "k=". The caller owns the result and frees it with EVP_PKEY_free. The key starts as null
// and stays so if the import fails.
EVP_PKEY* public_key(std::string_view point) {
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  // The builder only gathers entries; this call turns them into the array that the import reads,
  // so it has to come after both pushes.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(context);
  EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return key;
}

// HKDF with SHA-256, extract and expand in one derive call, as OpenSSL does by default. The output
// is exactly `length` bytes: 32 for the keying material, 16 for the AES key and 12 for the nonce
// in Browser::open.
std::string hkdf(std::string_view salt, std::string_view ikm, std::string_view info, std::size_t length) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::string out(length, '\0');
  EVP_PKEY_derive_init(context);
  EVP_PKEY_CTX_set_hkdf_md(context, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(context, reinterpret_cast<const unsigned char*>(salt.data()),
                              static_cast<int>(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(context, reinterpret_cast<const unsigned char*>(ikm.data()), static_cast<int>(ikm.size()));
  EVP_PKEY_CTX_add1_hkdf_info(context, reinterpret_cast<const unsigned char*>(info.data()),
                              static_cast<int>(info.size()));
  EVP_PKEY_derive(context, reinterpret_cast<unsigned char*>(out.data()), &length);
  EVP_PKEY_CTX_free(context);
  return out;
}

// The browser's side: its key pair and secret, and the opening of a body.
struct Browser {
  // An uncompressed P-256 point is 65 bytes: the 0x04 marker and two coordinates of 32 bytes each.
  // The secret is a fixed text of 16 bytes, the length Web Push gives it, while the key pair is
  // new for each Browser.
  Browser() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    unsigned char point[65];
    std::size_t size = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &size);
    public_point.assign(reinterpret_cast<char*>(point), size);
    auth = std::string("0123456789abcdef");
  }
  // The struct owns its key through a raw pointer, so a Browser must not be copied: both copies
  // would free the same key.
  ~Browser() { EVP_PKEY_free(key); }

  // Undoes the sender's encryption from the header alone: salt in bytes 0 to 15, record size in 16
  // to 19, key id length in byte 20, then the key id, which is the sender's public point. With a
  // 65-byte point the sealed part starts at 86. Returns nullopt if the tag does not match or the
  // text does not end in the last-record mark. The body must hold a whole header and at least a
  // 16-byte tag.
  std::optional<std::string> open(const std::string& body) const {
    const std::string salt = body.substr(0, 16);
    // Read as unsigned, since a plain char may be signed and a length above 127 would turn into a
    // huge offset.
    const std::size_t id_length = static_cast<unsigned char>(body[20]);
    const std::string sender = body.substr(21, id_length);
    const std::string sealed = body.substr(21 + id_length);
    EVP_PKEY* peer = public_key(sender);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    // ECDH on P-256 gives one coordinate, 32 bytes. The browser's private key with the sender's
    // public key yields the same secret that the sender got from the opposite halves.
    std::size_t size = 32;
    std::string shared(32, '\0');
    EVP_PKEY_derive_init(context);
    EVP_PKEY_derive_set_peer(context, peer);
    EVP_PKEY_derive(context, reinterpret_cast<unsigned char*>(shared.data()), &size);
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(peer);
    std::string info("WebPush: info");
    // Appended on its own because the NUL is part of the derivation input. The order after it is
    // fixed too, browser's point first and sender's second; swapping them gives other keys and the
    // tag fails.
    info.push_back('\0');
    info += public_point + sender;
    // Two rounds: the browser's auth secret first salts the shared secret into keying material,
    // then the message's own salt turns that into the AES key and the nonce.
    const std::string ikm = hkdf(auth, shared, info, 32);
    // The lengths are given by hand to keep the closing NUL: 27 characters and the NUL make 28
    // here, 23 and the NUL make 24 for the nonce. A string_view made from the bare literal would
    // stop before it.
    const std::string cek = hkdf(salt, ikm, std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
    const std::string nonce = hkdf(salt, ikm, std::string_view("Content-Encoding: nonce\0", 24), 12);
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    // The last 16 bytes of the sealed part are the GCM tag, so the text is that much shorter.
    std::string plain(sealed.size() - 16, '\0');
    int written = 0, tail = 0;
    EVP_DecryptInit_ex(cipher, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char*>(cek.data()),
                       reinterpret_cast<const unsigned char*>(nonce.data()));
    EVP_DecryptUpdate(cipher, reinterpret_cast<unsigned char*>(plain.data()), &written,
                      reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(plain.size()));
    // The tag must be set before the final call, which is where GCM compares it; what
    // DecryptUpdate wrote is unproven until then.
    EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(sealed.data() + plain.size()));
    const bool ok = EVP_DecryptFinal_ex(cipher, reinterpret_cast<unsigned char*>(plain.data()) + written, &tail) == 1;
    EVP_CIPHER_CTX_free(cipher);
    // In this coding 0x02 closes the last record, with zero padding allowed after it. This reader
    // accepts no padding: the mark has to be the very last byte, and it is dropped before the text
    // is returned.
    if (!ok || plain.empty() || plain.back() != '\x02') return std::nullopt;
    plain.pop_back();
    return plain;
  }

  // The JSON form a browser gives its push subscription, used by the tests as a device's
  // push_token. Both keys are base64url text.
  std::string subscription(const std::string& endpoint) const {
    return nlohmann::json{
        {"endpoint", endpoint},
        {"keys", {{"p256dh", platform::base64url_encode(public_point)}, {"auth", platform::base64url_encode(auth)}}}}
        .dump();
  }

  EVP_PKEY* key = nullptr;
  std::string public_point;
  std::string auth;
};

// Checks a header of the form "vapid t=TOKEN, k=KEY": the token must name `audience` and be signed
// by the key sent beside it. It does not look at the expiry or the contact.
bool verify_vapid(const std::string& authorization, std::string_view audience) {
  const auto t = authorization.find("t=");
  const auto comma = authorization.find(", k=");
  if (!authorization.starts_with("vapid ") || t == std::string::npos || comma == std::string::npos) return false;
  const std::string token = authorization.substr(t + 2, comma - t - 2);
  const std::string key = *platform::base64url_decode(authorization.substr(comma + 4));
  const auto last = token.rfind('.');
  // A JWT signs its first two parts with the dot between them, exactly as sent, so the encoded
  // text is verified and not the decoded claims.
  const std::string signed_part = token.substr(0, last);
  const std::string raw = *platform::base64url_decode(token.substr(last + 1));
  const auto claims =
      json::parse_tree(*platform::base64url_decode(token.substr(token.find('.') + 1, last - token.find('.') - 1)));
  // Compared before any OpenSSL object is made, so this early return has nothing to free.
  if (claims["aud"] != audience) return false;
  ECDSA_SIG* signature = ECDSA_SIG_new();
  // ES256 carries the signature as two bare 32-byte numbers, r then s, while OpenSSL verifies the
  // DER form, hence the rebuild. set0 hands both numbers to the signature object, which frees them
  // with itself.
  ECDSA_SIG_set0(signature, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(signature, &der);
  EVP_PKEY* pkey = public_key(key);
  EVP_MD_CTX* verify = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, pkey);
  const bool ok = EVP_DigestVerify(verify, der, static_cast<std::size_t>(der_size),
                                   reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(verify);
  EVP_PKEY_free(pkey);
  OPENSSL_free(der);
  ECDSA_SIG_free(signature);
  return ok;
}

TEST(WebPushDelivery, AnOwnPushServiceVerifiesTheTokenAndOpensTheBody) {
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("tessellar-web-push-" + std::to_string(random()));
  fs::create_directories(root);
  testing::ScopedEnv env;
  // The settings are in place before the connection is opened, and the randomly named root keeps
  // runs from sharing files.
  env.set("TESSELLAR_STORAGE_ROOT", root.string());
  env.set("TESSELLAR_SECRET_STORE", "file");
  env.set("TESSELLAR_ENABLE_TEST_AUTHORIZATION", "1");
  env.set("TESSELLAR_WEB_PUSH_CONTACT", " mailto:ops@example.com ");
  auto db = core::open_connection();
  ASSERT_TRUE(db) << db.error().text;

  // The handler runs on a server thread, so it holds this lock while it checks a request and
  // records it.
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<std::string> urgencies;
  std::vector<std::string> sender_keys;  // the keyid of each body
  std::vector<std::string> vapid_keys;   // the k= of each Authorization
  Browser browser;
  std::string audience;
  testing::LocalService service([&](httplib::Server& server) {
    server.Post("/push/ok", [&](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex);
      // A request that fails any check is answered 401 and leaves no trace in the vectors, so the
      // counts below cover accepted pushes only. The TTL is in seconds: 86400 is one day.
      if (!verify_vapid(request.get_header_value("Authorization"), audience) ||
          request.get_header_value("Content-Encoding") != "aes128gcm" || request.get_header_value("TTL") != "86400") {
        response.status = 401;
        return;
      }
      urgencies.push_back(request.get_header_value("Urgency"));
      const std::string authorization = request.get_header_value("Authorization");
      vapid_keys.push_back(authorization.substr(authorization.find(", k=") + 4));
      // The length at index 20 and the key id from 21 are read only if the body reaches past the
      // fixed header. The id is encoded as base64url so that it compares directly with the k=
      // text.
      if (request.body.size() > 21) {
        sender_keys.push_back(
            platform::base64url_encode(request.body.substr(21, static_cast<unsigned char>(request.body[20]))));
      }
      // A body that does not open is still answered 201; it shows as a missing entry in `opened`,
      // not as a refused push.
      if (auto plain = browser.open(request.body)) opened.push_back(*plain);
      response.status = 201;
    });
    server.Post("/push/gone", [](const httplib::Request&, httplib::Response& response) { response.status = 410; });
  });
  // The endpoint's origin, its port included: the port is not the scheme's default.
  const std::string base = service.base_url();
  // The port is known only once the service runs. The handler holds `audience` by reference, so
  // setting it here, before the first push, is early enough.
  audience = base;

  records::NotificationIntent intent;
  intent.id = "notification-1";
  intent.event_type = records::NotificationEventType::task_assigned_to_user;
  intent.title = "Assigned";
  intent.body = "A task waits for you";
  intent.tag = "task:1";
  intent.occurred_at = "2026-01-01T00:00:00+00:00";

  // No subscription anywhere: nothing is sent and no key is made.
  ASSERT_EQ(deliver_remote_web_push_notification(*db, intent), false);
  auto keyless = db->prepare("SELECT count(*) FROM remote_access_settings WHERE vapid_public_key IS NOT NULL");
  ASSERT_TRUE(keyless && *keyless->step());
  EXPECT_EQ(keyless->column_int64(0), 0);
  // Ends this read before the connection goes on to the inserts.
  keyless->reset();

  // The one time is bound to ?3 and fills all three date columns, so it also sets the device's
  // place in the order by last update.
  const auto add_device = [&](const std::string& id, const std::string& token, const std::string& when) {
    auto insert = db->prepare(
        "INSERT INTO remote_devices (id, label, platform, push_token, created_at, updated_at, last_seen_at) "
        "VALUES (?1, 'Phone', 'web', ?2, ?3, ?3, ?3)");
    ASSERT_TRUE(insert && insert->run_with(id, token, when));
  };
  // One device of each kind: a push that is accepted, one answered 410, a token that is no
  // subscription, and an http endpoint off this machine. The dates differ so that the order of the
  // failures can be checked.
  add_device("remote-device-ok", browser.subscription(base + "/push/ok"), "2026-01-02T00:00:00+00:00");
  add_device("remote-device-gone", browser.subscription(base + "/push/gone"), "2026-01-01T00:00:00+00:00");
  add_device("remote-device-text", "not a subscription", "2026-01-03T00:00:00+00:00");
  add_device("remote-device-plain", browser.subscription("http://192.0.2.1/push"), "2025-01-01T00:00:00+00:00");

  auto delivered = deliver_remote_web_push_notification(*db, intent);
  ASSERT_TRUE(delivered) << delivered.error().text;
  // One accepted push makes the whole delivery true, whatever became of the other devices.
  EXPECT_TRUE(*delivered);
  ASSERT_EQ(opened.size(), 1u);
  const auto payload = json::parse_tree(opened[0]);
  EXPECT_EQ(payload["version"], 1);
  // The hosted page's own icon, which the service worker shows.
  EXPECT_EQ(payload["icon"], "/assets/icons/128x128.png");
  EXPECT_EQ(payload["intent"]["id"], "notification-1");
  EXPECT_EQ(urgencies, std::vector<std::string>{"high"});
  // A second push: each message carries a sender key of its own, never the VAPID key that signs it, and the
  // browser's own key pair still opens it.
  ASSERT_TRUE(deliver_remote_web_push_notification(*db, intent).value_or(false));
  ASSERT_EQ(opened.size(), 2u);
  ASSERT_EQ(sender_keys.size(), 2u);
  ASSERT_EQ(vapid_keys.size(), 2u);
  // 65 bytes are 520 bits, which at 6 bits a character take 87 characters without padding.
  EXPECT_EQ(sender_keys[0].size(), 87u);
  EXPECT_NE(sender_keys[0], sender_keys[1]);
  EXPECT_EQ(vapid_keys[0], vapid_keys[1]);
  for (const auto& sender : sender_keys) EXPECT_NE(sender, vapid_keys[0]);
  EXPECT_EQ(json::parse_tree(opened[1])["intent"]["id"], "notification-1");
  // The service said the second subscription is gone.
  EXPECT_FALSE(read_device(*db, "remote-device-gone")->push_token_configured);

  // Only failures left: one text, most recently updated first; an http address off this machine is never posted to.
  ASSERT_TRUE(set_device_push_token(*db, "remote-device-ok", std::nullopt));
  // The 410 had removed this subscription, so it is put back to fail once more. With the good
  // device's token cleared, no push can succeed. The device whose token is no subscription appears
  // in neither the error text nor the refusals.
  ASSERT_TRUE(set_device_push_token(*db, "remote-device-gone", browser.subscription(base + "/push/gone")));
  std::vector<WebPushRefusal> refusals;
  auto failed = deliver_remote_web_push_notification(*db, intent, &refusals);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text,
            "Unable to deliver remote web push notification notification-1: remote-device-gone:subscription_invalid, "
            "remote-device-plain:invalid_uri");
  // What a service answered is handed back for the log; a push never sent is not a refusal. With a contact set, no
  // refusal asks for one.
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].device_id, "remote-device-gone");
  EXPECT_EQ(refusals[0].status, 410);
  EXPECT_FALSE(refusals[0].contact_needed);

  auto first = get_or_create_vapid_key_pair(*db);
  auto second = get_or_create_vapid_key_pair(*db);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->public_key.size(), 87u);
  // The pair must stay the same between calls: a browser ties a subscription to the VAPID key it
  // was made with.
  EXPECT_EQ(first->public_key, second->public_key);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

// A push service that takes pushes and never answers them: it tells when one arrived and when its sender hung up.
class HeldPushService {
 public:
  // The address leaves the port at 0, so the system picks a free one and getsockname reads it
  // back. The thread starts last, when the listener and port are set.
  HeldPushService() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    serving_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the listener closes, so serve() never polls a closed descriptor.
  // Its 20 ms poll bounds the wait.
  ~HeldPushService() {
    stopping_ = true;
    serving_.join();
    ::close(listener_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The flag is tested under the lock before waiting, so a push that came earlier is not missed.
  // Returns false when the limit passes first.
  bool wait_for_push(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_; });
  }
  bool hung_up() {
    std::lock_guard lock(mutex_);
    return hung_up_;
  }
  // The server sees the client's close at its next poll: waited for, up to `limit`.
  bool wait_for_hang_up(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return hung_up_; });
  }

 private:
  // Handles one connection at a time: it polls the listener while there is none, and otherwise
  // that connection. Nothing is ever written back, so the client stays waiting for its answer.
  void serve() {
    int connection = -1;
    std::string received;
    while (!stopping_) {
      pollfd watched{connection < 0 ? listener_ : connection, POLLIN, 0};
      if (::poll(&watched, 1, 20) <= 0) continue;
      if (connection < 0) {
        connection = ::accept(listener_, nullptr, nullptr);
        continue;
      }
      char buffer[4096];
      const auto got = ::recv(connection, buffer, sizeof buffer, 0);
      std::lock_guard lock(mutex_);
      // Zero is an orderly close and a negative result a broken connection; either way the sender
      // is gone.
      if (got <= 0) {
        hung_up_ = true;
        ::close(connection);
        connection = -1;
      } else {
        received.append(buffer, static_cast<std::size_t>(got));
        // The blank line ends the request's headers, and the body is not waited for. The search
        // runs over all that was received, so a blank line split between two reads is still found.
        arrived_ = received.find("\r\n\r\n") != std::string::npos;
      }
      changed_.notify_all();
    }
    if (connection >= 0) ::close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the thread reads it without the mutex.
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool hung_up_ = false;
  std::thread serving_;
};

// The application's stop ends a push still in flight and waits for its thread: none outlives the state it uses.
TEST(WebPushDelivery, StoppingTheApplicationEndsAPushInFlight) {
  using namespace std::chrono_literals;
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("tessellar-web-push-stop-" + std::to_string(random()));
  fs::create_directories(root);
  testing::ScopedEnv env;
  env.set("TESSELLAR_STORAGE_ROOT", root.string());
  env.set("TESSELLAR_SECRET_STORE", "file");
  env.set("TESSELLAR_ENABLE_TEST_AUTHORIZATION", "1");
  auto db = core::open_connection();
  ASSERT_TRUE(db) << db.error().text;
  // Declared outside the inner block, so it outlives the application state and can still see the
  // connection close after that state is gone.
  HeldPushService service;
  Browser browser;
  auto insert = db->prepare(
      "INSERT INTO remote_devices (id, label, platform, push_token, created_at, updated_at, last_seen_at) "
      "VALUES ('remote-device-held', 'Phone', 'web', ?1, ?2, ?2, ?2)");
  ASSERT_TRUE(insert && insert->run_with(browser.subscription(service.base_url() + "/push"),
                                         std::string("2026-01-01T00:00:00+00:00")));
  records::NotificationIntent intent;
  intent.id = "notification-held";
  intent.title = "Held";
  intent.occurred_at = "2026-01-01T00:00:00+00:00";

  std::chrono::steady_clock::time_point stopping;
  {
    core::AppState state(nullptr, root / "logs");
    core::AppHandle app(state, nullptr);
    // Swaps in the real web push sink with a limit of 100 ms, so the dispatch times out quickly
    // while the service holds the push.
    state.services().web_push_notifications =
        std::make_shared<mail::NotificationWay>(mail::NotificationWay{web_push_notification_sink(), 100ms});
    auto outcomes = mail::dispatch_notification_intent(app, intent);
    ASSERT_TRUE(service.wait_for_push(10s));
    // The fan-out gives up on the push after its limit; the push itself is still under way.
    EXPECT_EQ(outcomes.get().at(2).error, "Notification delivery through web_push did not finish within 100 ms");
    // Shows that the timeout alone did not end the push; otherwise the hang-up seen later would
    // prove nothing about the stop.
    EXPECT_FALSE(service.hung_up());
    // Taken as the last step of the block, so the time measured below covers the destruction of
    // the app and its state.
    stopping = std::chrono::steady_clock::now();
  }
  // Ended as the state went, well within the client's own time limit (the server sees it at its next poll).
  EXPECT_TRUE(service.wait_for_hang_up(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

TEST(WebPushDelivery, TheAudienceIsTheEndpointsOrigin) {
  testing::ScopedEnv env;
  env.set("TESSELLAR_ENABLE_TEST_AUTHORIZATION", "1");
  // The origin keeps a port only if it is not the scheme's default: 443 is dropped, 8443 stays.
  // IPv6 brackets are kept, and path and query go. No origin comes from plain http off this
  // machine, a user name, a port that is no number, or an empty host.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"https://push.example.net/wpush/v2/abc", "https://push.example.net"},
      {"https://push.example.net:443/abc", "https://push.example.net"},
      {"https://push.example.net:8443/abc?x=1", "https://push.example.net:8443"},
      {"https://push.example.net", "https://push.example.net"},
      {"https://[2001:db8::1]:9000/p", "https://[2001:db8::1]:9000"},
      {"https://[2001:db8::1]/p", "https://[2001:db8::1]"},
      {"http://127.0.0.1:42897/push", "http://127.0.0.1:42897"},
      {"http://192.0.2.1/push", std::nullopt},
      {"https://user@push.example.net/p", std::nullopt},
      {"https://push.example.net:x/p", std::nullopt},
      {"https:///p", std::nullopt},
  };
  for (const auto& [endpoint, origin] : cases) EXPECT_EQ(push_audience(endpoint), origin) << endpoint;
}

}  // namespace
}  // namespace tessellar::remote
