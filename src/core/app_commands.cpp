#include "core/app_commands.hpp"

#include "core/app_state.hpp"
#include "core/text.hpp"

namespace tessellar::core::commands {
namespace {

constexpr std::size_t log_reply_limit = 200;

// What the interface reports is outside input: the target is kept to a short name of its own under "client." and
// the message to a bounded length, so no report can pose as another part of the system or flood the log.
std::string client_error_target(std::string_view reported) {
  std::string name;
  for (char c : reported.substr(0, client_error_target_limit)) {
    const bool plain = is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == '-';
    name.push_back(plain ? c : '_');
  }
  return name.empty() ? "client.unknown" : "client." + name;
}

std::string client_error_message(std::string_view reported) {
  std::string message = first_code_points(reported, client_error_message_limit);
  if (message.size() < reported.size()) message += "\u2026";
  return message;
}

}  // namespace

Outcome<LogEntries> get_logs(AppState& state) {
  return state.newest_log_entries(log_reply_limit);
}

Outcome<void> clear_logs(AppState& state) {
  state.clear_logs();
  return {};
}

Outcome<void> report_client_error(AppState& state, const std::string& target, const std::string& message) {
  state.log("error", client_error_target(target), client_error_message(message));
  return {};
}

}  // namespace tessellar::core::commands
