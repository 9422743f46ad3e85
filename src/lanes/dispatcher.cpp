#include "lanes/dispatcher.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "agents_runtime/agent_dispatch.hpp"
#include "agents_runtime/role_dispatch.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/ids.hpp"
#include "harness/model_limits.hpp"
#include "harness/usage_checks.hpp"
#include "lanes/assignment_runs.hpp"
#include "lanes/auto_dispatch.hpp"
#include "lanes/lane_role_queue.hpp"
#include "lanes/stale_recovery.hpp"
#include "lanes/task_whips.hpp"
#include "mail/mailbox.hpp"
#include "pi/session_contexts.hpp"
#include "records/lanes.hpp"
#include "tasks/task_command_frame.hpp"
#include "tasks/task_worktree_cleanup.hpp"
#include "workflows/schedule_processing.hpp"
#include "workflows/worker_reminders.hpp"

namespace tessellar::lanes {
namespace {

using Clock = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

// When each step's failure was last logged, and how many were left out since.
struct StepFailureLog {
  Clock::time_point last;
  std::int64_t quiet = 0;
};
// The application's step failures, by step.
struct StepFailureLogs {
  std::mutex mutex;
  std::map<std::string, StepFailureLog, std::less<>> by_step;
};

void log_step_failure(core::AppState& state, std::string_view step, const std::string& error, Clock::time_point now) {
  std::int64_t quiet = 0;
  {
    auto& logs = state.part<StepFailureLogs>();
    std::lock_guard lock(logs.mutex);
    auto [it, fresh] = logs.by_step.try_emplace(std::string(step));
    if (!fresh && now - it->second.last < dispatcher_step_failure_log_interval) {
      ++it->second.quiet;
      return;
    }
    quiet = std::exchange(it->second.quiet, 0);
    it->second.last = now;
  }
  state.log(
      "warn", "dispatcher.tick.step_failed",
      quiet ? fmt::format("Dispatcher tick step for {} failed ({} more failures not logged): {}", step, quiet, error)
            : fmt::format("Dispatcher tick step for {} failed: {}", step, error));
}

TickResult roles_step(const core::AppHandle& app) {
  (void)agents_runtime::run_role_queue_step(app);
  auto db = TESSELLAR_TRY(core::open_connection());
  auto activated = TESSELLAR_TRY(activate_queued_role_assignments(db));
  std::int64_t count = 0;
  std::vector<std::string> failures;
  for (const auto& a : activated) {
    std::filesystem::path sessions_dir;
    if (a.session_id)
      if (auto context = pi::find_session_context_for_session(db, *a.session_id)) sessions_dir = context->sessions_dir;
    if (sessions_dir.empty())
      if (auto context = pi::detect_session_context(db, std::nullopt)) sessions_dir = context->sessions_dir;
    if (a.status == records::LaneAssignmentStatus::active && a.session_id)
      if (auto started = start_assignment_run(app, sessions_dir, a); !started)
        failures.push_back(fmt::format("assignment {}: {}", a.id, started.error().text));
    if (a.session_id) tasks::commands::emit_session_change(app, "task.runtime.assignment_started", *a.session_id);
    tasks::commands::emit_task_change(app, "task.runtime.assignment_started", {a.task_id});
    ++count;
  }
  // The activations stand; a start that failed is the dispatcher's to retry through stale recovery.
  if (!failures.empty()) return core::failure(fmt::format("{}", fmt::join(failures, "; ")));
  return count;
}

}  // namespace

std::chrono::seconds next_dispatcher_wait(std::chrono::seconds current, const TickResult& result) {
  if (!result || *result > 0) return dispatcher_min_wait;
  return std::clamp(current * 2, dispatcher_min_wait, dispatcher_max_wait);
}

std::int64_t run_dispatcher_tick_steps(core::AppState& state, const std::vector<DispatcherTickStep>& steps,
                                       Clock::time_point now) {
  std::int64_t total = 0;
  std::string counts;
  for (const auto& step : steps) {
    TickResult done = core::failure(std::string());
    try {
      done = step.run();
    } catch (const std::exception& e) {
      done = core::failure(std::string(e.what()));
    }
    const std::int64_t count = done ? *done : 0;
    if (!done) log_step_failure(state, step.name, done.error().text, now);
    total += count;
    counts += fmt::format("{}{} {}", counts.empty() ? "" : ", ", count, step.name);
  }
  state.log("info", "dispatcher.tick.completed",
            fmt::format("Completed dispatcher tick with {} ({} total actions)", counts, total));
  return total;
}

// Both log their own failures per schedule and reminder and go on.
TickResult process_task_schedules(const core::AppHandle& app) {
  return static_cast<std::int64_t>(workflows::process_task_schedules(app));
}

TickResult process_due_reminders(const core::AppHandle& app) {
  return static_cast<std::int64_t>(workflows::process_due_reminders(app));
}

std::vector<DispatcherTickStep> dispatcher_tick_steps(const core::AppHandle& app) {
  return {
      {"stale assignment recoveries", [&app] { return recover_stale_lane_assignments(app); }},
      {"model-limit actions", [&app] { return core::as_failed(harness::process_usage_checks(app)); }},
      {"agent dispatches",
       [&app]() -> TickResult {
         auto count = static_cast<std::int64_t>(agents_runtime::dispatch_all_agent_queues(app));
         // Worker mail whose live delivery failed is agent work too: it goes out with the queues.
         auto db = TESSELLAR_TRY(core::open_connection());
         auto retried = mail::retry_undelivered_mail(app, db);
         if (!retried) return std::unexpected(retried.error());
         return count + static_cast<std::int64_t>(*retried);
       }},
      {"activated role assignments", [&app] { return roles_step(app); }},
      {"schedule actions", [&app] { return process_task_schedules(app); }},
      {"auto-dispatched tasks", [&app] { return auto_dispatch_work_ready_tasks(app); }},
      {"whip actions", [&app] { return process_task_whips(app); }},
      {"reminder actions", [&app] { return process_due_reminders(app); }},
      {"completed-task worktree cleanup actions",
       []() -> TickResult {
         auto db = TESSELLAR_TRY(core::open_connection());
         return tasks::process_due_task_worktree_cleanups(db, core::now_iso());
       }},
  };
}

TickResult run_guarded_tick(core::AppState& state, const std::function<TickResult()>& tick) {
  auto& flag = state.dispatcher().dispatcher_tick_running;
  auto entered = flag.with([](bool& running) { return !std::exchange(running, true); });
  if (!entered) return std::unexpected(entered.error());
  if (!*entered) return 0;
  TickResult result = core::failure(std::string());
  try {
    result = tick();
  } catch (const std::exception& e) {
    result = core::failure(std::string(e.what()));
  }
  if (auto left = flag.with([](bool& running) { running = false; }); !left) return std::unexpected(left.error());
  return result;
}

TickResult run_dispatcher_tick_inner(const core::AppHandle& app) {
  auto& state = app.state();
  // Without a Pi runtime, or with Pi not set up, nothing can run; a runtime block is logged when its reason changes,
  // and the shell's banner shows either.
  if (!automatic_dispatch_allowed(state)) return 0;
  state.log("info", "dispatcher.tick.started", "Starting dispatcher tick");
  return run_dispatcher_tick_steps(state, dispatcher_tick_steps(app), Clock::now());
}

TickResult run_dispatcher_tick_and_count(const core::AppHandle& app) {
  return run_guarded_tick(app.state(), [&app] { return run_dispatcher_tick_inner(app); });
}

core::Outcome<DueInstant> next_dispatcher_due_after(const core::sqlite::Connection& db, SysClock::time_point after) {
  const DueInstant found[] = {
      TESSELLAR_TRY(workflows::next_time_schedule_fire_after(db, after)),
      TESSELLAR_TRY(workflows::next_reminder_due_after(db, after)),
      TESSELLAR_TRY(next_task_whip_due_after(db, after)),
      TESSELLAR_TRY(harness::next_usage_poll_after(db, after)),
  };
  DueInstant next;
  for (const auto& due : found)
    if (due && *due > after && (!next || *due < *next)) next = due;
  return next;
}

void run_dispatcher_loop(core::AppState& state, const std::function<TickResult()>& tick,
                         const std::function<bool()>& stop, const std::function<void(std::chrono::seconds)>& on_wait,
                         const std::function<DueInstant(SysClock::time_point)>& next_due) {
  auto& dispatcher = state.dispatcher();
  (void)dispatcher.register_dispatcher_thread(core::ThreadHandle::current());
  auto last_seen = dispatcher.dispatcher_wake_counter.load();
  std::chrono::seconds wait = dispatcher_min_wait;
  auto tick_started = SysClock::now();
  while (!stop()) {
    if (on_wait) on_wait(wait);
    const auto backed_off = Clock::now() + wait;
    const auto wait_end = [&] {
      const DueInstant due = next_due ? next_due(tick_started) : std::nullopt;
      if (!due) return backed_off;
      const auto ahead = *due - SysClock::now();
      return ahead < wait ? std::min(backed_off, Clock::now() + std::chrono::duration_cast<Clock::duration>(ahead))
                          : backed_off;
    };
    auto until = wait_end();
    // Spurious wake-ups do not shorten the wait; a wake that came during the last tick ends it at once.
    while (dispatcher.dispatcher_wake_counter.load() == last_seen && !stop()) {
      if (Clock::now() >= until) break;
      core::ThreadHandle::park_for(until - Clock::now());
      // Woken early without a request: a save may have brought a due instant nearer.
      if (dispatcher.dispatcher_wake_counter.load() == last_seen && Clock::now() < until) until = wait_end();
    }
    if (stop()) break;
    last_seen = dispatcher.dispatcher_wake_counter.load();
    tick_started = SysClock::now();
    wait = next_dispatcher_wait(wait, run_guarded_tick(state, tick));
  }
}

void start_dispatcher_loop(const core::AppHandle& app) {
  app.state().dispatcher().start_loop([app](const std::atomic<bool>& stopping) {
    run_dispatcher_loop(
        app.state(), [&app] { return run_dispatcher_tick_inner(app); }, [&stopping] { return stopping.load(); },
        nullptr,
        [](SysClock::time_point after) -> DueInstant {
          // A store that cannot be read leaves the wait to the back-off.
          auto db = core::open_connection();
          if (!db) return std::nullopt;
          return next_dispatcher_due_after(*db, after).value_or(std::nullopt);
        });
  });
}

}  // namespace tessellar::lanes
