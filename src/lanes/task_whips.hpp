#pragma once
// Nudging idle workers: an active assignment whose worker's session went idle without a completion gets a whip (a
// prompt to keep working and close the lane with a completion tool) at most once a minute, never in its first 15 s;
// after four unanswered whips its session is reset (the Pi process killed) and the task dispatched again; once its
// allowance is used up it is handed to the user.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace tessellar::core {
class AppHandle;
namespace sqlite {
class Connection;
}
}  // namespace tessellar::core

namespace tessellar::lanes {

inline constexpr std::string_view task_whip_text =
    "Keep working until you are done - when you are done use tool `complete_lane_as_success` (with the task ID, "
    "required lane summary, and optional notes) unless you truly failed - then use tool `complete_lane_as_failure` "
    "(with task ID, required lane summary, required `actuallyFailed`, and optional notes). Pass "
    "`actuallyFailed=false` only when you finished this slice but are not actually failed and want Tessellar to "
    "guide the next slice. If you truly need the user - use tool `request_user_intervention` (with task ID, required "
    "lane summary, required `actuallyBlocked`, and optional notes). Pass `actuallyBlocked=false` only when you "
    "finished this slice but are not actually blocked and want Tessellar to guide the next slice.";
std::string task_whip_message(std::string_view task_id);

inline constexpr std::chrono::seconds whip_startup_grace{15};
inline constexpr std::chrono::seconds whip_too_recent{30};
inline constexpr std::chrono::seconds whip_cooldown{60};
inline constexpr std::int64_t whip_unanswered_threshold = 3;
inline constexpr std::int64_t whip_default_allowance = 10;

struct TaskWhipCandidate {
  std::string id, task_id, project_id, workflow_id, lane_id, worker_type, worker_id;
  std::optional<std::string> role_instance_id;
  std::string session_id;
  std::optional<std::string> runtime_cwd;
  std::string number, title;
  std::int64_t whip_count = 0, unanswered_whip_count = 0;
  std::optional<std::string> last_whip_at;
  std::string started_at;
  std::int64_t whip_max_attempts = whip_default_allowance;
  std::optional<std::string> session_status;
};

// What the pass does with one candidate, before the live idle checks (which only a whip needs).
enum class WhipDecision { skip_startup_grace, skip_too_recent, reset, check_idle_then_whip };
// After the idle checks passed.
enum class WhipAction { cooldown, escalate, whip };

WhipDecision decide_task_whip(const TaskWhipCandidate& c, std::chrono::system_clock::time_point now);
WhipAction decide_task_whip_action(const TaskWhipCandidate& c, std::chrono::system_clock::time_point now);

// When the clock alone next lets the pass act on the candidate: the end of its start-up grace and, after a whip,
// of its cooldown (of the too-recent window once it is due for a reset). None when none of its times reads.
std::optional<std::chrono::system_clock::time_point> task_whip_due_at(const TaskWhipCandidate& c);
// The earliest such instant after `after` among the current candidates.
core::Outcome<std::optional<std::chrono::system_clock::time_point>> next_task_whip_due_after(
    const core::sqlite::Connection& db, std::chrono::system_clock::time_point after);

core::Outcome<std::vector<TaskWhipCandidate>> load_task_whip_candidates(
    const core::sqlite::Connection& db, const std::optional<std::string>& assignment_id);
// The new (whip count, unanswered count): each one more than given.
core::Outcome<std::pair<std::int64_t, std::int64_t>> record_task_whip_sent(const core::sqlite::Connection& db,
                                                                           std::string_view assignment_id,
                                                                           std::int64_t whip_count,
                                                                           std::int64_t unanswered_whip_count);
// Called when a worker's turn ends with output; whether a count was cleared.
core::Outcome<bool> clear_unanswered_task_whips_for_session(const core::sqlite::Connection& db,
                                                            std::string_view session_id);

// The tick step: whips sent, resets and escalations. `now` is the pass's clock (injected by tests).
core::Outcome<std::int64_t> process_task_whips(const core::AppHandle& app, std::chrono::system_clock::time_point now);
core::Outcome<std::int64_t> process_task_whips(const core::AppHandle& app);

// Whether fewer whole seconds than `window` passed from the RFC 3339 time `then` to `now` (a time in the future
// counts as fewer); false when there is no time or it does not read.
bool within_whole_seconds(const std::optional<std::string>& then, std::chrono::system_clock::time_point now,
                          std::chrono::seconds window);

}  // namespace tessellar::lanes
