#include "session_commands/session_command_helpers.hpp"

#include <array>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "records/sessions.hpp"

namespace tessellar::session_commands {

core::Outcome<SessionSendMode> parse_send_mode(const std::optional<std::string>& text) {
  if (!text) return SessionSendMode::standard;
  const std::string_view mode = core::trim_white_space(*text);
  if (mode.empty() || mode == "default") return SessionSendMode::standard;
  if (mode == "queue") return SessionSendMode::queue;
  if (mode == "interrupt") return SessionSendMode::interrupt;
  return core::failure(core::FailureCode::invalid, fmt::format("Unsupported session send mode: {}", mode));
}

std::string_view streaming_hint(SessionSendMode mode, bool runtime_busy) {
  switch (mode) {
    case SessionSendMode::interrupt:
      return "steer";
    case SessionSendMode::queue:
      return "follow_up";
    case SessionSendMode::standard:
      break;
  }
  return runtime_busy ? "follow_up" : "steer";
}

DeliveryLogLine describe_session_delivery_mode(std::string_view delivery_type, std::string_view session_id) {
  if (delivery_type == "steer") {
    return {"sessions.message.steer",
            fmt::format("Queued interrupt steer message for live pi RPC session {}", session_id)};
  }
  if (delivery_type == "follow_up") {
    return {"sessions.message.follow_up",
            fmt::format("Queued follow-up message for live pi RPC session {}", session_id)};
  }
  return {"sessions.message.start", fmt::format("Sent prompt to live pi RPC session {}", session_id)};
}

std::string resolve_run_id(const std::optional<std::string>& run_id) {
  if (run_id) {
    const std::string_view given = core::trim_white_space(*run_id);
    if (!given.empty()) return std::string(given);
  }
  return core::generate_id("remote-run");
}

std::string stop_note(const std::optional<std::string>& notes) {
  constexpr std::string_view base = "Session run stopped by operator.";
  if (!notes) return std::string(base);
  const std::string_view remark = core::trim_white_space(*notes);
  if (remark.empty()) return std::string(base);
  return fmt::format("{} {}", base, remark);
}

bool interrupted_prompt_missing(std::string_view prompt, std::span<const records::SessionEvent> events) {
  const std::string_view wanted = core::trim_white_space(prompt);
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->kind != "user") continue;
    return core::trim_white_space(it->message) != wanted;
  }
  return true;
}

std::span<const std::chrono::milliseconds> locked_retry_delays() {
  using std::chrono::milliseconds;
  static constexpr std::array<milliseconds, 8> delays{milliseconds(100),  milliseconds(250),  milliseconds(500),
                                                      milliseconds(1000), milliseconds(1500), milliseconds(2000),
                                                      milliseconds(3000), milliseconds(5000)};
  return delays;
}

core::Outcome<void> retry_on_locked(const std::function<core::Outcome<void>()>& attempt,
                                    const std::function<void(std::chrono::milliseconds)>& sleep) {
  auto outcome = attempt();
  for (const auto delay : locked_retry_delays()) {
    if (outcome || !core::failed_with(outcome.error(), core::FailureCode::locked)) break;
    sleep(delay);
    outcome = attempt();
  }
  return outcome;
}

std::string format_duration_ms(std::chrono::nanoseconds elapsed) {
  return fmt::format("{:.1f}", std::chrono::duration<double, std::milli>(elapsed).count());
}

}  // namespace tessellar::session_commands
