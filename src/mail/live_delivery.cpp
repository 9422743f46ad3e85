/*
 * Holds one LiveMailDelivery for the whole process behind a mutex. Registering replaces the
 * earlier one; readers get their own shared_ptr, which outlives a replacement and is null before
 * the first registration.
 */
#include "mail/live_delivery.hpp"

#include <mutex>
#include <utility>

namespace tessellar::mail {
namespace {

std::mutex registry_mutex;
std::shared_ptr<LiveMailDelivery>& registered() {
  static std::shared_ptr<LiveMailDelivery> delivery;
  return delivery;
}

}  // namespace

void register_live_mail_delivery(std::shared_ptr<LiveMailDelivery> delivery) {
  std::lock_guard lock(registry_mutex);
  registered() = std::move(delivery);
}

std::shared_ptr<LiveMailDelivery> registered_live_mail_delivery() {
  std::lock_guard lock(registry_mutex);
  return registered();
}

}  // namespace tessellar::mail
