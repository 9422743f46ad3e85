#include "core/app_commands.hpp"

#include "core/app_state.hpp"

namespace tessellar::core::commands {
namespace {

constexpr std::size_t log_reply_limit = 200;

}  // namespace

std::expected<std::vector<records::LogEntry>, std::string> get_logs(AppState& state) {
  auto entries = state.log_entries();
  if (entries.size() > log_reply_limit) entries.resize(log_reply_limit);
  return entries;
}

std::expected<void, std::string> clear_logs(AppState& state) {
  state.clear_logs();
  return {};
}

std::expected<void, std::string> report_client_error(AppState& state, const std::string& target,
                                                     const std::string& message) {
  state.log("error", target, message);
  return {};
}

}  // namespace tessellar::core::commands
