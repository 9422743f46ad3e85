#pragma once
// Web push: one VAPID key pair (RFC 8292) for the installation, the aes128gcm content coding (RFC 8188, RFC 8291)
// and the delivery of a notification intent to every paired browser that registered a subscription.
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "mail/notifications.hpp"
#include "records/mail.hpp"

namespace tessellar::remote {

inline constexpr std::string_view web_push_key_service = "tessellar-web-push";
inline constexpr std::string_view web_push_key_account = "vapid-private-key";

struct VapidKeys {
  std::string public_key;   // the uncompressed point, base64url (87 characters)
  std::string private_key;  // the scalar, base64url (43 characters)
};

// Made on first need; the private half lives in the secret store.
core::Outcome<VapidKeys> get_or_create_vapid_key_pair(const core::sqlite::Connection& db);

// RFC 8188 with one record: the header (salt, record size, key id) and the sealed text; `too_large` when the text
// does not fit in the record.
core::Outcome<std::string> aes128gcm_encrypt(std::string_view ikm, std::string_view salt, std::string_view key_id,
                                             std::string_view plaintext, std::uint32_t record_size = 4096);
// RFC 8291: the body for a subscription's keys, from the sender's key pair and salt (raw bytes each).
core::Outcome<std::string> web_push_encrypt(std::string_view plaintext, std::string_view ua_public,
                                            std::string_view auth_secret, std::string_view as_private,
                                            std::string_view as_public, std::string_view salt);
// An ES256 JWT for the audience, signed with the VAPID key.
core::Outcome<std::string> vapid_token(const VapidKeys& keys, std::string_view audience, std::int64_t expires_at,
                                       std::string_view subject);

// The VAPID `aud` for a subscription's endpoint (its origin), or none for an endpoint that is never posted to.
std::optional<std::string> push_audience(std::string_view endpoint);

// A push that a device's push service did not take: its answer, or the failure to reach it.
struct WebPushRefusal {
  std::string device_id;
  long status = 0;   // the HTTP status; 0 when no answer came
  std::string text;  // the service's answer on one line (at most 300 characters), or the client's failure
  // Refused as unauthorized while no contact was set: a service that wants the operator's contact.
  bool contact_needed = false;
};

// True when at least one device took the push, false when none had a subscription. Each push that a service refused
// or that could not be sent is added to `refusals` when given. A stop asked of `cancel` ends the push under way.
core::Outcome<bool> deliver_remote_web_push_notification(const core::sqlite::Connection& db,
                                                         const records::NotificationIntent& intent,
                                                         std::vector<WebPushRefusal>* refusals = nullptr,
                                                         std::stop_token cancel = {});
// The notification fan-out's sink for the web push channel: it logs each refused push, and keeps the contact advice
// in the remote state until a push goes through.
mail::NotificationSink web_push_notification_sink();

}  // namespace tessellar::remote
