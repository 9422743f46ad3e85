#pragma once
// A lane whose model fails for a while (rate limited, down, cut off, silent past the stall time-out) is held as a
// capped model's lane is, paused with the reason in words, and tried again after a back-off (the wait the provider
// asked for, else doubling from a base), by itself, until the model answers; Resume tries at once. The tries of a
// session's lane are counted until its worker answers.
#include <chrono>
#include <string>
#include <string_view>

namespace tessellar::core {
class AppHandle;
}

namespace tessellar::lanes {

// Whether the session works an active lane, which is then held (after the caller's turn, on the scheduler).
bool hold_lane_for_failing_model(const core::AppHandle& app, std::string_view session_id, std::string_view error);

// After a restart: the lanes held before it are tried again after the first wait, as the holds would have been.
void take_up_model_holds(const core::AppHandle& app);

// The session's worker answered: its next hold starts again from the first wait.
void forget_model_holds(std::string_view session_id);

// The wait before try `attempt` (1 for the first) without a wait of the provider's: `base`, doubled for each later
// try, at most five minutes.
std::chrono::milliseconds model_hold_backoff(int attempt, std::chrono::milliseconds base);

}  // namespace tessellar::lanes
