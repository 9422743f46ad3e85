#pragma once
// Small pieces the session command bodies share: reading the send mode, choosing the streaming hint, the log line of
// a delivery, the run id, the operator's stop note, whether an interrupted prompt must be written back, the retry of
// an insert that met a busy database, and the reload refusal that means "restart instead".
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace tessellar::records {
struct SessionEvent;
}

namespace tessellar::session_commands {

enum class SessionSendMode { standard, queue, interrupt };

// Absent, blank or "default" is the standard mode; the comparison is exact after trimming.
core::Outcome<SessionSendMode> parse_send_mode(const std::optional<std::string>& text);

// "steer" or "follow_up": a standard message follows up while the runtime is busy and steers otherwise (an idle
// runtime starts it as a prompt whatever the hint).
std::string_view streaming_hint(SessionSendMode mode, bool runtime_busy);

struct DeliveryLogLine {
  std::string_view target;
  std::string message;
};
DeliveryLogLine describe_session_delivery_mode(std::string_view delivery_type, std::string_view session_id);

// The given run id trimmed, else a fresh "remote-run-<microseconds>".
std::string resolve_run_id(const std::optional<std::string>& run_id);

// The system message a stop writes into the transcript.
std::string stop_note(const std::optional<std::string>& notes);

// Whether the interrupted prompt is missing from the transcript. Only the newest user entry counts: an older
// message with the same words is another turn, and the interrupted one still has to be written.
bool interrupted_prompt_missing(std::string_view prompt, std::span<const records::SessionEvent> events);

// Sleeps before retries 1 to 8 of an operation that met a busy or locked database.
std::span<const std::chrono::milliseconds> locked_retry_delays();

// Runs `attempt` until it succeeds, fails other than `locked`, or the retries are spent; the last failure is returned.
core::Outcome<void> retry_on_locked(const std::function<core::Outcome<void>()>& attempt,
                                    const std::function<void(std::chrono::milliseconds)>& sleep);

// Milliseconds with exactly one digit after the point: 12 -> "12.0".
std::string format_duration_ms(std::chrono::nanoseconds elapsed);

}  // namespace tessellar::session_commands
