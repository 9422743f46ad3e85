#pragma once
// The dispatcher: one background thread that runs a tick, waits (5 s after a tick that did something or failed,
// doubling up to 60 s while idle, at once after a wake, and no longer than until the next instant at which known
// work falls due), and runs the next. A tick runs its steps in a fixed order;
// a failing step is logged (each step at most once a minute while it keeps failing) and the later steps still run.
// The steps that hand work to Pi run only while Pi can take it; the others run whatever Pi's state.
// Only one tick runs at a time in the process: a tick asked for while one runs answers 0 at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
namespace sqlite {
class Connection;
}
}  // namespace tessellar::core

namespace tessellar::lanes {

using TickResult = core::Outcome<std::int64_t>;

struct DispatcherTickStep {
  std::string_view name;  // the count's words in the completion entry
  std::function<TickResult()> run;
  // Set for a step that hands work to Pi: whether it has any, a read of the store. Pi is asked whether it can take
  // work only when a step has some, since asking may start a Pi process.
  std::function<core::Outcome<bool>()> pi_work = {};
};

// Whether Pi can take work now; the failure says why not.
using PiReadiness = std::function<core::Outcome<void>()>;

inline constexpr std::chrono::seconds dispatcher_min_wait{5};
inline constexpr std::chrono::seconds dispatcher_max_wait{60};
// How long a step that keeps failing stays quiet after its last logged failure.
inline constexpr std::chrono::seconds dispatcher_step_failure_log_interval{60};

// 5 s after a failure or actions; otherwise twice the current wait within 5..60 s.
std::chrono::seconds next_dispatcher_wait(std::chrono::seconds current, const TickResult& result);

// Runs every step in order and answers the sum of the counts of those that succeeded; logs the completion entry.
// A failure is logged under "dispatcher.tick.step_failed" unless the same step's failure was logged less than the
// interval before `now`. A step with Pi work waiting while `pi_ready` (asked at most once a tick; none: ready)
// fails is skipped, logged under "dispatcher.tick.step_skipped" at the same rate.
std::int64_t run_dispatcher_tick_steps(core::AppState& state, const std::vector<DispatcherTickStep>& steps,
                                       std::chrono::steady_clock::time_point now, const PiReadiness& pi_ready = {});

// The tick's steps against the application.
std::vector<DispatcherTickStep> dispatcher_tick_steps(const core::AppHandle& app);

// One tick under the process-wide guard; 0 at once while another tick runs.
TickResult run_dispatcher_tick_and_count(const core::AppHandle& app);
// The same without the guard (the loop takes it itself).
TickResult run_dispatcher_tick_inner(const core::AppHandle& app);
TickResult run_guarded_tick(core::AppState& state, const std::function<TickResult()>& tick);

using DueInstant = std::optional<std::chrono::system_clock::time_point>;

// The earliest instant after `after` at which known work falls due: a time schedule's next fire, a reminder or its
// next try, the end of a whip's start-up grace or cooldown, a usage source's next poll.
core::Outcome<DueInstant> next_dispatcher_due_after(const core::sqlite::Connection& db,
                                                    std::chrono::system_clock::time_point after);

// The thread's loop, with the unguarded tick and the stop test given (the application's loop never stops).
// `next_due` (none: the back-off alone) answers the next due instant after the given one, the start of the last
// tick: what fell due before that was the tick's to take, and a step that could not take it retries by the back-off.
// The wait ends at that instant, and reads it again whenever the thread is woken without a check request.
void run_dispatcher_loop(core::AppState& state, const std::function<TickResult()>& tick,
                         const std::function<bool()>& stop, const std::function<void(std::chrono::seconds)>& on_wait,
                         const std::function<DueInstant(std::chrono::system_clock::time_point)>& next_due = {});
// Spawns the detached dispatcher thread; called once, as the last stage of start-up.
void start_dispatcher_loop(const core::AppHandle& app);

// The schedule and reminder steps.
TickResult process_task_schedules(const core::AppHandle& app);
TickResult process_due_reminders(const core::AppHandle& app);

}  // namespace tessellar::lanes
