/*
 * Runs the recurring background work as ticks, each an ordered list of steps whose action counts
 * are added up. The loop thread waits, takes the process-wide guard, runs the steps and turns the
 * total into the length of its next wait. A step that needs Pi first reads the store for work and
 * then consults one readiness answer shared by the whole tick. A step's failure or skip ends as a
 * rate-limited log entry, not as the tick's own failure, so the later steps still run. The loop
 * also shortens a wait when known work falls due sooner.
 */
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
#include "core/sql.hpp"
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

// When each step's note (a failure, a skip) was last logged, and how many were left out since.
struct StepNoteLog {
  // Moves only when a note is logged, not when one is left out. Otherwise a step failing on every
  // tick would keep pushing its next entry away.
  Clock::time_point last;
  std::int64_t quiet = 0;
};
// The application's step notes, by kind and step.
struct StepNoteLogs {
  std::mutex mutex;
  // Keyed by kind and step, such as "failed:agent dispatches", so a recent skip does not silence
  // the first failure of the same step.
  std::map<std::string, StepNoteLog, std::less<>> by_step;
};

// How many of the step's notes of this kind were left out since the last one logged, when this one is to be logged.
std::optional<std::int64_t> step_note_due(core::AppState& state, std::string key, Clock::time_point now) {
  auto& logs = state.part<StepNoteLogs>();
  std::lock_guard lock(logs.mutex);
  // The first note is recognised by the insertion, not by its default time: a steady clock may
  // start near zero, and a subtraction could then read as "logged just now".
  auto [it, fresh] = logs.by_step.try_emplace(std::move(key));
  // With the 60 s interval, a note logged at 0 s leaves those at 10 s and 30 s counted in `quiet`;
  // the one at 70 s is logged and reports 2.
  if (!fresh && now - it->second.last < dispatcher_step_failure_log_interval) {
    ++it->second.quiet;
    return std::nullopt;
  }
  it->second.last = now;
  // Hands the count over and sets it back to 0, so each omitted note is reported once.
  return std::exchange(it->second.quiet, 0);
}

void log_step_failure(core::AppState& state, std::string_view step, const std::string& error, Clock::time_point now) {
  const auto quiet = step_note_due(state, fmt::format("failed:{}", step), now);
  if (!quiet) return;
  state.log(
      "warn", "dispatcher.tick.step_failed",
      *quiet ? fmt::format("Dispatcher tick step for {} failed ({} more failures not logged): {}", step, *quiet, error)
             : fmt::format("Dispatcher tick step for {} failed: {}", step, error));
}

void log_step_skip(core::AppState& state, std::string_view step, const std::string& reason, Clock::time_point now) {
  const auto quiet = step_note_due(state, fmt::format("skipped:{}", step), now);
  if (!quiet) return;
  state.log("info", "dispatcher.tick.step_skipped",
            *quiet ? fmt::format("Dispatcher tick step for {} skipped ({} more skips not logged) while Pi cannot take "
                                 "work: {}",
                                 step, *quiet, reason)
                   : fmt::format("Dispatcher tick step for {} skipped while Pi cannot take work: {}", step, reason));
}

// Whether the store holds a row the query finds, on a connection of its own.
core::Outcome<bool> store_has(std::string_view sql) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return core::sql::has_row(db, sql);
}

TickResult roles_step(const core::AppHandle& app) {
  (void)agents_runtime::run_role_queue_step(app);
  auto db = TESSELLAR_TRY(core::open_connection());
  // From here the activations are stored, so the loop below goes through all of them even when one
  // cannot be started.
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
    // Sent whether or not the start above succeeded, because the assignment's stored state has
    // changed either way.
    if (a.session_id) tasks::commands::emit_session_change(app, "task.runtime.assignment_started", *a.session_id);
    tasks::commands::emit_task_change(app, "task.runtime.assignment_started", {a.task_id});
    ++count;
  }
  // The activations stand; a start that failed is the dispatcher's to retry through stale recovery.
  if (!failures.empty()) return core::failure(fmt::format("{}", fmt::join(failures, "; ")));
  // Counts activations, not started runs. It is reached only when no start failed; otherwise the
  // joined failure text is the result and the step adds 0 to the tick.
  return count;
}

}  // namespace

std::chrono::seconds next_dispatcher_wait(std::chrono::seconds current, const TickResult& result) {
  // The failure test comes first because a failed result has no count to read. With idle ticks the
  // wait goes 5, 10, 20, 40 and then 60 s, as 80 is clamped.
  if (!result || *result > 0) return dispatcher_min_wait;
  return std::clamp(current * 2, dispatcher_min_wait, dispatcher_max_wait);
}

namespace {

// The step's count: its run's, or none while Pi cannot take the work the step has for it.
TickResult run_step(core::AppState& state, const DispatcherTickStep& step, const PiReadiness& pi_ready,
                    std::optional<core::Outcome<void>>& ready, Clock::time_point now) {
  if (step.pi_work) {
    // A store read that fails leaves here as the step's failure, before Pi is asked anything.
    if (!TESSELLAR_TRY(step.pi_work())) return 0;
    // `ready` belongs to the tick, not to the step: the first step with work fills it, and later
    // steps reuse the answer, good or bad.
    if (!ready) ready = pi_ready ? pi_ready() : core::Outcome<void>();
    if (!*ready) {
      log_step_skip(state, step.name, ready->error().text, now);
      // A skip counts as no action, so a tick made up of skips lets the back-off grow.
      return 0;
    }
  }
  return step.run();
}

}  // namespace

std::int64_t run_dispatcher_tick_steps(core::AppState& state, const std::vector<DispatcherTickStep>& steps,
                                       Clock::time_point now, const PiReadiness& pi_ready) {
  std::int64_t total = 0;
  std::string counts;
  std::optional<core::Outcome<void>> ready;
  for (const auto& step : steps) {
    TickResult done = core::failure(std::string());
    // An exception becomes the step's failure, so it can neither end the tick nor keep the later
    // steps from running.
    try {
      done = run_step(state, step, pi_ready, ready, now);
    } catch (const std::exception& e) {
      done = core::failure(std::string(e.what()));
    }
    const std::int64_t count = done ? *done : 0;
    if (!done) log_step_failure(state, step.name, done.error().text, now);
    total += count;
    // Builds text such as "1 stale assignment recoveries, 0 model-limit actions". A failed step
    // appears with 0, and its reason is in its own log entry.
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

// The steps hold `app` by reference, so the list must not outlive it. Their order here is the
// order they run in.
std::vector<DispatcherTickStep> dispatcher_tick_steps(const core::AppHandle& app) {
  return {
      // A stale lane is started again or handed on; one due reminder is delivered, each on Pi.
      {"stale assignment recoveries", [&app] { return recover_stale_lane_assignments(app); },
       []() -> core::Outcome<bool> {
         auto db = TESSELLAR_TRY(core::open_connection());
         return !TESSELLAR_TRY(find_stale_task_assignment_candidates(db)).empty();
       }},
      {"model-limit actions", [&app] { return core::as_failed(harness::process_usage_checks(app)); }},
      {"agent dispatches",
       [&app]() -> TickResult {
         // The queues go out before the mail is retried. If opening the store or the retry then
         // fails, the whole step reports that failure and this count is not added.
         auto count = static_cast<std::int64_t>(agents_runtime::dispatch_all_agent_queues(app));
         // Worker mail whose live delivery failed is agent work too: it goes out with the queues.
         auto db = TESSELLAR_TRY(core::open_connection());
         auto retried = mail::retry_undelivered_mail(app, db);
         if (!retried) return std::unexpected(retried.error());
         return count + static_cast<std::int64_t>(*retried);
       },
       [] {
         // Entries already 'dispatched' count as work too, not just queued ones. Mail counts only
         // while it is unread, has never been notified and is addressed to an agent or an
         // assignment. The LIMIT covers both halves of the union, since one row settles the
         // question.
         return store_has(
             "SELECT 1 FROM agent_queue_entries WHERE status IN ('queued', 'dispatched') UNION ALL SELECT 1 FROM "
             "mailbox_message_deliveries WHERE read_at IS NULL AND last_notified_at IS NULL AND recipient_type IN "
             "('agent', 'assignment') LIMIT 1");
       }},
      {"activated role assignments", [&app] { return roles_step(app); },
       [] { return store_has("SELECT 1 FROM role_queue_entries WHERE status IN ('queued', 'assigned') LIMIT 1"); }},
      {"schedule actions", [&app] { return process_task_schedules(app); }},
      {"auto-dispatched tasks", [&app] { return auto_dispatch_work_ready_tasks(app); },
       [] { return work_ready_tasks_waiting(); }},
      {"whip actions", [&app] { return process_task_whips(app); },
       []() -> core::Outcome<bool> {
         auto db = TESSELLAR_TRY(core::open_connection());
         return !TESSELLAR_TRY(load_task_whip_candidates(db, std::nullopt)).empty();
       }},
      {"reminder actions", [&app] { return process_due_reminders(app); },
       []() -> core::Outcome<bool> {
         auto db = TESSELLAR_TRY(core::open_connection());
         return workflows::reminder_due_at(db, std::chrono::system_clock::now());
       }},
      {"completed-task worktree cleanup actions",
       []() -> TickResult {
         auto db = TESSELLAR_TRY(core::open_connection());
         return tasks::process_due_task_worktree_cleanups(db, core::now_iso());
       }},
  };
}

TickResult run_guarded_tick(core::AppState& state, const std::function<TickResult()>& tick) {
  auto& flag = state.dispatcher().dispatcher_tick_running;
  // Test and set happen in one call under the flag's own access. The exchange returns the old
  // value: false means this caller entered, true means another tick holds the flag, which stays
  // set.
  auto entered = flag.with([](bool& running) { return !std::exchange(running, true); });
  if (!entered) return std::unexpected(entered.error());
  if (!*entered) return 0;
  TickResult result = core::failure(std::string());
  // The exception must not pass this function, since the flag would stay set and every later tick
  // would answer 0.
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
  // A runtime block is logged when its reason changes, and the shell's banner shows it and a Pi without a model. The
  // steps that hand work to Pi (reminders and recovery among them) wait for both; schedules, usage checks and
  // clean-up do not.
  auto runtime = sync_pi_runtime_health(state);
  state.log("info", "dispatcher.tick.started", "Starting dispatcher tick");
  // A runtime block is reported without going on to `pi_ready_for_work`. The callback refers to
  // locals of this function, which is fine because the steps run before it returns.
  return run_dispatcher_tick_steps(state, dispatcher_tick_steps(app), Clock::now(), [&]() -> core::Outcome<void> {
    if (!runtime) return std::unexpected(runtime.error());
    return pi_ready_for_work();
  });
}

TickResult run_dispatcher_tick_and_count(const core::AppHandle& app) {
  return run_guarded_tick(app.state(), [&app] { return run_dispatcher_tick_inner(app); });
}

core::Outcome<DueInstant> next_dispatcher_due_after(const core::sqlite::Connection& db, SysClock::time_point after) {
  // One source that cannot be read fails the whole lookup; the application's loop then falls back
  // to its back-off.
  const DueInstant found[] = {
      TESSELLAR_TRY(workflows::next_time_schedule_fire_after(db, after)),
      TESSELLAR_TRY(workflows::next_reminder_due_after(db, after)),
      TESSELLAR_TRY(next_task_whip_due_after(db, after)),
      TESSELLAR_TRY(harness::next_usage_poll_after(db, after)),
  };
  DueInstant next;
  // Only instants strictly after `after` compete. With `after` at 12:00 and sources at 11:59,
  // 12:03 and 12:01, the answer is 12:01.
  for (const auto& due : found)
    if (due && *due > after && (!next || *due < *next)) next = due;
  return next;
}

void run_dispatcher_loop(core::AppState& state, const std::function<TickResult()>& tick,
                         const std::function<bool()>& stop, const std::function<void(std::chrono::seconds)>& on_wait,
                         const std::function<DueInstant(SysClock::time_point)>& next_due) {
  auto& dispatcher = state.dispatcher();
  (void)dispatcher.register_dispatcher_thread(core::ThreadHandle::current());
  // Wakes requested before this read are not counted; the first tick comes after the first wait.
  auto last_seen = dispatcher.dispatcher_wake_counter.load();
  std::chrono::seconds wait = dispatcher_min_wait;
  auto tick_started = SysClock::now();
  while (!stop()) {
    if (on_wait) on_wait(wait);
    // Fixed once per wait, so reading the due instant again can bring the end nearer but never
    // push it beyond the back-off.
    const auto backed_off = Clock::now() + wait;
    const auto wait_end = [&] {
      const DueInstant due = next_due ? next_due(tick_started) : std::nullopt;
      if (!due) return backed_off;
      // Negative when the instant passed while the tick was running: a tick from 10:00:00 to
      // 10:00:08 with work due at 10:00:05 gives -3 s, and the next tick follows at once.
      const auto ahead = *due - SysClock::now();
      // Due instants are wall-clock times while the wait runs on the steady clock, so only the
      // distance is carried over. The minimum matters on a later reading: 50 s into a 60 s wait,
      // work 30 s ahead passes the first test, yet the back-off ends in 10 s.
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
    // Read before the tick, so a wake requested during it still differs from `last_seen` and ends
    // the next wait. Several wakes before this point share one tick.
    last_seen = dispatcher.dispatcher_wake_counter.load();
    // Taken before the tick, so that work falling due while it runs is still later than this
    // instant and is found by the next wait.
    tick_started = SysClock::now();
    // The guard is taken here, so `tick` must not take it as well: it would find the flag set and
    // answer 0 without running a step.
    wait = next_dispatcher_wait(wait, run_guarded_tick(state, tick));
  }
}

void start_dispatcher_loop(const core::AppHandle& app) {
  // The handle is copied into the thread's function because the thread goes on after this call
  // returns; the inner callbacks may refer to that copy.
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
