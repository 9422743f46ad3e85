/*
 * Answers whether this desktop can show notifications and sends one on request, both through the
 * optional service held in the application state. A missing service is an ordinary answer here
 * (unsupported, or false from a send), not a failure. Sending checks the text fields first, then
 * builds the notification with an icon resolved under the resources folder, and logs the outcome
 * whichever way it went.
 */
#include "mail/system_notification_commands.hpp"
#include "platform/result.hpp"

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/services.hpp"
#include "pi/pi_runtime.hpp"
#include "platform/system_notifications.hpp"

namespace tessellar::mail::commands {
namespace {

using State = records::SystemNotificationPermissionState;

// Key for requests whose tag is absent or blank, so those all share one key.
constexpr std::string_view untagged_key = "tessellar-notification";

std::string_view variant_name(State state) {
  switch (state) {
    case State::unsupported:
      return "Unsupported";
    case State::not_determined:
      return "NotDetermined";
    case State::denied:
      return "Denied";
    case State::granted:
      return "Granted";
    case State::provisional:
      return "Provisional";
    case State::ephemeral:
      return "Ephemeral";
  }
  // The switch has no default, so a value that none of its cases names ends up here.
  return "Unsupported";
}

// The tag as the log lines write it: Some("tag") or None.
std::string tag_form(const std::optional<std::string>& tag) {
  if (!tag) return "None";
  std::string quoted = "\"";
  for (char c : *tag) {
    // Quotes and backslashes are escaped so the end of the tag stays clear in the log: a"b is
    // written as Some("a\"b").
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "Some(" + quoted + "\")";
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// A desktop without a notification service grants nothing and refuses nothing: it cannot show one.
State permission_state(core::AppState& state) {
  const auto& service = state.services().system_notifications;
  if (!service) return State::unsupported;
  return service->probe().present ? State::granted : State::unsupported;
}

std::optional<std::filesystem::path> resources_root() {
  const auto* lookup = pi::app_handle();
  // Both the pointer and the callable behind it may be unset. Either case, like a failed lookup,
  // gives no folder, and the notification goes out without an icon.
  if (!lookup || !*lookup) return std::nullopt;
  auto root = (*lookup)("");
  if (!root) return std::nullopt;
  return *root;
}

}  // namespace

records::SystemNotificationEnvironmentStatus get_system_notification_environment_status(core::AppState& state) {
  records::SystemNotificationEnvironmentStatus status;
  status.platform = "linux";
  const auto& service = state.services().system_notifications;
  if (!service) {
    status.reason = "This build of Tessellar has no session bus support, so native notifications are unavailable.";
    return status;
  }
  const auto info = service->probe();
  status.native_supported = info.present;
  if (!info.present) status.reason = info.reason;
  return status;
}

core::Outcome<State> get_system_notification_permission_state(core::AppState& state) {
  return permission_state(state);
}

// Asks the operator nothing: the answer comes from the same probe as the plain query, and only the
// log line is added.
core::Outcome<State> request_system_notification_permission(core::AppState& state) {
  const State answer = permission_state(state);
  state.log("info", "notifications.permission_request",
            fmt::format("System notification permission request resolved to {}", variant_name(answer)));
  return answer;
}

std::optional<std::filesystem::path> notification_icon_path(const std::filesystem::path& resources,
                                                            const std::optional<std::string>& icon_path) {
  if (!icon_path || icon_path->empty()) return std::nullopt;
  const std::filesystem::path relative(*icon_path);
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  // Compared by whole path parts, so "a..b.png" passes while "icons/../x.png" is refused even
  // though it would stay inside the folder.
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  std::error_code ec;
  // The root is resolved too, because it may itself be reached through a link and would then not
  // match the resolved file path below.
  const auto root = std::filesystem::canonical(resources, ec);
  if (ec) return std::nullopt;
  const auto file = std::filesystem::canonical(root / relative, ec);
  if (ec || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  // A link inside the folder may still point out of it.
  const auto [end, unused] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // The file is inside only if every part of the root was matched. With root /opt/app, the file
  // /opt/app-extra/i.png differs at the third part and is refused, where a plain text prefix test
  // would accept it.
  if (end != root.end()) return std::nullopt;
  return file;
}

core::Outcome<bool> send_system_notification(core::AppState& state, const records::SystemNotificationRequest& request) {
  const std::string tag = tag_form(request.tag);
  auto fail = [&](core::FailureCode code, std::string error) -> core::Outcome<bool> {
    // Logged before the return below moves the text out of `error`.
    state.log("error", "notifications.send", fmt::format("Unable to deliver system notification {}: {}", tag, error));
    return core::failure(code, std::move(error));
  };
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"tag", request.tag ? &*request.tag : nullptr}, {"title", &request.title}, {"body", &request.body}};
  for (const auto& [name, text] : fields) {
    if (text && text->find('\0') != std::string::npos) {
      return fail(core::FailureCode::invalid,
                  fmt::format("System notification {} contains an embedded NUL byte and cannot be delivered.", name));
    }
  }
  const auto& service = state.services().system_notifications;
  // Stays false when there is no service, which then takes the success path with an info line.
  platform::TextResult<bool> sent = false;
  if (service) {
    platform::DesktopNotification notification;
    notification.title = request.title;
    notification.body = request.body;
    // The log keeps the tag as given: a tag of three spaces is sent under the shared key but still
    // logged as Some("   ").
    notification.key = request.tag && !blank(*request.tag) ? *request.tag : std::string(untagged_key);
    if (auto root = resources_root()) notification.icon = notification_icon_path(*root, request.icon_path);
    notification.actions = {{"default", "Open Tessellar"}};
    sent = service->send(notification);
  }
  // An error from the service becomes a failure; a plain false does not, so callers must look at
  // the value as well.
  if (!sent) return fail(core::FailureCode::failed, std::move(sent.error()));
  state.log("info", "notifications.send",
            *sent ? fmt::format("Delivered system notification {}", tag)
                  : fmt::format("System notification transport unavailable for {}", tag));
  return *sent;
}

}  // namespace tessellar::mail::commands
