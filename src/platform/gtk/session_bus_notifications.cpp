// The freedesktop notification service over GDBus. Only GLib's headers here; the window's toolkit stays in its own
// file.
#include "platform/app_icon.hpp"
#include "platform/result.hpp"
#include "platform/system_notifications.hpp"

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <set>

namespace tessellar::platform {
namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
constexpr const char* service_interface = "org.freedesktop.Notifications";
// Also the longest that probe or send holds up its thread for the service's answer, since both
// call synchronously.
constexpr int call_timeout_ms = 5000;

// Takes over the error and frees it, so callers must finish with it first. A null error gives
// "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// No service on the bus: the call could not reach anyone, as opposed to a service that refused.
bool no_service(GError* error) {
  if (!error) return false;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return true;
  }
  // A D-Bus error that GLib has not mapped to its own codes still carries its remote name, so the
  // same two cases are looked for by name. The name is a fresh string or null, and g_free takes
  // both.
  gchar* remote = g_dbus_error_get_remote_error(error);
  const bool unknown = remote && (std::string_view(remote) == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                                  std::string_view(remote) == "org.freedesktop.DBus.Error.NameHasNoOwner");
  g_free(remote);
  return unknown;
}

// The application's own icon as the image-data hint, (iiibiiay): width, height, row stride, alpha, bits per sample,
// channels, pixels. A notification whose request names no icon file shows this one.
GVariant* icon_image() {
  const AppIconPixels icon = app_icon_pixels();
  // Copies the pixels, so the icon may go out of scope. Rows are packed at 4 bytes a pixel: 64
  // pixels across make a stride of 256.
  GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.rgba.data(), icon.rgba.size(), 1);
  return g_variant_new("(iiibii@ay)", icon.width, icon.height, icon.width * 4, TRUE, 8, 4, pixels);
}

// Talks to the service with blocking calls. The mutex covers the connection and the id tables but
// is let go before a call to the service, so that a clicked action or another send does not wait
// for a slow answer.
class SessionBusNotifications final : public SystemNotifications {
 public:
  explicit SessionBusNotifications(std::function<void(std::string)> activated) : activated_(std::move(activated)) {}

  ~SessionBusNotifications() override {
    std::lock_guard lock(mutex_);
    // The subscription carries a plain pointer to this object, and the bus connection may live on
    // after our reference is dropped, so it has to end here.
    if (connection_ && subscription_) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    if (connection_) g_object_unref(connection_);
  }

  NotificationServiceInfo probe() override {
    NotificationServiceInfo info;
    GDBusConnection* bus = connection(info.reason);
    if (!bus) return info;
    GError* error = nullptr;
    GVariant* answer =
        g_dbus_connection_call_sync(bus, service_name, service_path, service_interface, "GetServerInformation", nullptr,
                                    G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
    if (!answer) {
      // Asked before take_error, which frees the error.
      const bool missing = no_service(error);
      const std::string cause = take_error(error);
      info.reason = missing
                        ? "No notification service is running on the session bus (" + std::string(service_name) + ")."
                        : "The notification service did not answer: " + cause;
      return info;
    }
    const gchar* name = nullptr;
    const gchar* vendor = nullptr;
    // The "&s" strings point into the answer, so they are copied into info before the answer is
    // released.
    g_variant_get(answer, "(&s&s&s&s)", &name, &vendor, nullptr, nullptr);
    info.present = true;
    info.name = name ? name : "";
    info.vendor = vendor ? vendor : "";
    g_variant_unref(answer);
    return info;
  }

  platform::TextResult<bool> send(const DesktopNotification& notification) override {
    std::string reason;
    GDBusConnection* bus = connection(reason);
    // False means that nobody could be reached; an error text means that a service was there and
    // the call failed.
    if (!bus) return false;
    guint32 replaces = 0;
    {
      std::lock_guard lock(mutex_);
      // A key shown before sends its last id along, so the service replaces that notification
      // instead of adding one: if the key's last answer was 7, replaces is 7. Zero asks for a new
      // one.
      if (auto it = shown_.find(notification.key); it != shown_.end()) replaces = it->second;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The protocol wants one flat list of alternating keys and labels, so two actions make four
    // strings.
    for (const auto& [key, label] : notification.actions) {
      g_variant_builder_add(&actions, "s", key.c_str());
      g_variant_builder_add(&actions, "s", label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const std::string icon = notification.icon ? notification.icon->string() : std::string();
    if (!icon.empty()) {
      g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(icon.c_str()));
    } else {
      g_variant_builder_add(&hints, "{sv}", "image-data", icon_image());
    }
    // This consumes both builders, and the call below takes over the floating result, so no path
    // after it has parameters to free. The -1 leaves the display time to the service.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", "Tessellar", replaces, icon.c_str(),
                                         notification.title.c_str(), notification.body.c_str(), &actions, &hints, -1);
    GError* error = nullptr;
    GVariant* answer =
        g_dbus_connection_call_sync(bus, service_name, service_path, service_interface, "Notify", parameters,
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
    if (!answer) {
      if (no_service(error)) {
        g_error_free(error);
        return false;
      }
      if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        g_error_free(error);
        return std::unexpected(std::string("Timed out scheduling the desktop notification."));
      }
      return std::unexpected(take_error(error));
    }
    guint32 id = 0;
    g_variant_get(answer, "(u)", &id);
    g_variant_unref(answer);
    // shown_ keeps the latest id for each key, while ours_ gathers the ids received so far, so
    // that on_action can tell whose notification was clicked.
    std::lock_guard lock(mutex_);
    shown_[notification.key] = id;
    ours_.insert(id);
    return true;
  }

 private:
  // The session bus, connected once; none (with the reason) when the session has no bus.
  GDBusConnection* connection(std::string& reason) {
    std::lock_guard lock(mutex_);
    if (connection_) return connection_;
    // A failed connection is remembered: later calls get the same reason without another attempt.
    if (!connect_error_.empty()) {
      reason = connect_error_;
      return nullptr;
    }
    GError* error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection_) {
      connect_error_ = "No session bus to reach a notification service on: " + take_error(error);
      reason = connect_error_;
      return nullptr;
    }
    if (activated_) {
      // Delivered on the main context (none is pushed on the threads that send), where the window's loop runs.
      subscription_ = g_dbus_connection_signal_subscribe(connection_, service_name, service_interface, "ActionInvoked",
                                                         service_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         &SessionBusNotifications::on_action, this, nullptr);
    }
    return connection_;
  }

  static void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
    auto* self = static_cast<SessionBusNotifications*>(data);
    // Checked first because g_variant_get requires a value that matches its format.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    {
      std::lock_guard lock(self->mutex_);
      // The signal is not addressed to one application, so ids this object was not given are
      // passed over.
      if (!self->ours_.contains(id)) return;
    }
    // Called with the mutex released: a callback that sends a notification takes the same mutex,
    // which is not recursive.
    self->activated_(action ? action : "");
  }

  std::function<void(std::string)> activated_;
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
  std::string connect_error_;
  guint subscription_ = 0;
  std::map<std::string, guint32> shown_;
  std::set<guint32> ours_;
};

}  // namespace

// Makes no contact with the bus; the first probe or send connects and subscribes.
std::shared_ptr<SystemNotifications> session_bus_notifications(std::function<void(std::string action)> activated) {
  return std::make_shared<SessionBusNotifications>(std::move(activated));
}

}  // namespace tessellar::platform
