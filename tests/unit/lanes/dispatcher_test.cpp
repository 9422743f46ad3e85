// The dispatcher: its back-off, a wake during a tick, one tick at a time, the step order with a failing step that
// does not stop the rest (logged at a bounded rate), and the whip pass's timing with an injected clock, its
// escalation past an unread comment.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/app_state.hpp"
#include "core/dispatcher_state.hpp"
#include "core/ids.hpp"
#include "lanes/auto_dispatch.hpp"
#include "lanes/dispatcher.hpp"
#include "lanes/stale_recovery.hpp"
#include "lanes/task_whips.hpp"
#include "lanes_fixture.hpp"

namespace tessellar::lanes {
namespace {
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// Counts the entries with exactly this target whose message contains part. Repeats are counted, so
// an expected 1 shows both that the line was logged and that it was not logged again.
std::size_t dispatcher_log_count(core::AppState& state, std::string_view target, std::string_view part = "") {
  std::size_t n = 0;
  for (const auto& e : state.log_entries())
    if (e.target == target && e.message.find(part) != std::string::npos) ++n;
  return n;
}

// Adds a new AppState for each test on top of the database fixture, which supplies db_, root_ and
// helpers such as exec, scalar and make_task.
class DispatcherTest : public testing::LanesDatabaseTest {
 protected:
  void SetUp() override {
    // Goes first because the next line uses root_, which belongs to the base fixture.
    LanesDatabaseTest::SetUp();
    state_ = new core::AppState(nullptr, root_ / "logs");
  }
  // Left alive: a watchdog of the live runtime may still look it up.
  core::AppState* state_ = nullptr;
};

// The wait doubles while ticks do nothing and stops at a minute, so 40 s gives 60 s and not 80 s.
// An action or a failure brings it back to 5 s, however long it had grown.
TEST(DispatcherWait, BacksOffWhileIdleAndReturnsToFiveAfterActionsOrAFailure) {
  struct Case {
    std::chrono::seconds current;
    // Holds either a count of actions or a failure; 0 is an idle tick and not an error.
    TickResult result;
    std::chrono::seconds next;
  } cases[] = {
      {5s, 0, 10s},
      {10s, 0, 20s},
      {20s, 0, 40s},
      {40s, 0, 60s},
      {60s, 0, 60s},
      {60s, 3, 5s},
      {40s, core::failure("boom"), 5s},
  };
  for (const auto& c : cases) EXPECT_EQ(next_dispatcher_wait(c.current, c.result), c.next) << c.current.count();
}

TEST_F(DispatcherTest, AFailingStepIsLoggedAtABoundedRateAndTheLaterStepsStillRun) {
  std::vector<std::string> ran;
  // The steps end in a count, a returned failure, a thrown exception and a count again. Each notes
  // its name before it ends, so ran shows the order of the failing ones too, and "last" shows that
  // neither kind of failure stops the tick.
  const std::vector<DispatcherTickStep> steps = {
      {"first things",
       [&]() -> TickResult {
         ran.push_back("first");
         return 2;
       }},
      {"broken things",
       [&]() -> TickResult {
         ran.push_back("broken");
         return core::failure("disk");
       }},
      {"thrown things",
       [&]() -> TickResult {
         ran.push_back("thrown");
         throw std::runtime_error("thrown");
       }},
      {"last things",
       [&]() -> TickResult {
         ran.push_back("last");
         return 1;
       }},
  };
  // The instant is handed in with each call, so the logging interval can be passed by adding to t0
  // instead of sleeping.
  const auto t0 = std::chrono::steady_clock::now();
  // 2 + 0 + 0 + 1: a failed step adds nothing to the total, and its failure does not become the
  // tick's result.
  EXPECT_EQ(run_dispatcher_tick_steps(*state_, steps, t0), 3);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "broken", "thrown", "last"}));
  EXPECT_EQ(dispatcher_log_count(*state_, "dispatcher.tick.completed",
                                 "Completed dispatcher tick with 2 first things, 0 broken things, 0 thrown things, 1 "
                                 "last things (3 total actions)"),
            1u);
  // Both failures are logged in the same tick, so one failing step does not use up another's turn
  // in the log. For the thrown one, the exception's own text stands as the reason.
  EXPECT_EQ(dispatcher_log_count(*state_, "dispatcher.tick.step_failed", "broken things failed: disk"), 1u);
  EXPECT_EQ(dispatcher_log_count(*state_, "dispatcher.tick.step_failed", "thrown things failed: thrown"), 1u);

  // The same failure within the interval stays quiet; after it, one line says how many were left out.
  run_dispatcher_tick_steps(*state_, steps, t0 + 10s);
  // The runs at 10 s and 20 s are the two failures that the later line reports as not logged.
  run_dispatcher_tick_steps(*state_, steps, t0 + 20s);
  EXPECT_EQ(dispatcher_log_count(*state_, "dispatcher.tick.step_failed", "broken things"), 1u);
  // One second past the interval, measured from the failure logged at t0. The first line lacks the
  // part in brackets, so the count of 1 below can come from the new line alone.
  run_dispatcher_tick_steps(*state_, steps, t0 + dispatcher_step_failure_log_interval + 1s);
  EXPECT_EQ(dispatcher_log_count(*state_, "dispatcher.tick.step_failed",
                                 "broken things failed (2 more failures not logged): disk"),
            1u);
}

// Pi is asked whether it can take work once a tick, and only when a step that hands work to it has some; while it
// cannot, those steps are skipped (logged at the failures' rate) and the others run.
TEST_F(DispatcherTest, StepsForPiWaitForItWithoutAskingItWhenThereIsNothingForIt) {
  std::vector<std::string> ran;
  int asked = 0;
  // pi_ready captures this by reference, so assigning it later changes what the next tick is told.
  core::Outcome<void> readiness = core::failure("no model");
  // Builds a step worth one action. With pi_work unset the step has nothing to do with Pi and runs
  // regardless; false means it is meant for Pi but has no work now; true means it has work and
  // needs Pi to be ready.
  const auto step = [&](std::string_view name, std::optional<bool> pi_work) {
    // name and, below, work are captured by value because the parameters are gone by the time a
    // tick calls these lambdas. ran outlives the steps' use and is taken by reference.
    DispatcherTickStep made{name, [&ran, name] {
                              ran.emplace_back(name);
                              return TickResult(1);
                            }};
    if (pi_work) made.pi_work = [work = *pi_work] { return core::Outcome<bool>(work); };
    return made;
  };
  std::vector<DispatcherTickStep> steps = {step("idle worker things", false), step("schedule things", std::nullopt),
                                           step("busy worker things", true), step("other worker things", true)};
  const PiReadiness pi_ready = [&] {
    ++asked;
    return readiness;
  };
  const auto t0 = std::chrono::steady_clock::now();
  // Two steps have work for Pi, yet it is asked once and the answer holds for both. The total of 1
  // comes from the schedule step, which does not depend on Pi.
  EXPECT_EQ(run_dispatcher_tick_steps(*state_, steps, t0, pi_ready), 1);
  EXPECT_EQ(ran, (std::vector<std::string>{"schedule things"}));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(dispatcher_log_count(*state_, "dispatcher.tick.step_skipped",
                                 "busy worker things skipped while Pi cannot take work: no model"),
            1u);
  // A step without work is not reported as skipped, since nothing of it was held back.
  EXPECT_EQ(dispatcher_log_count(*state_, "dispatcher.tick.step_skipped", "idle worker things"), 0u);
  // Still within the logging interval, so the skip is repeated in silence and the count stays at
  // 1.
  run_dispatcher_tick_steps(*state_, steps, t0 + 10s, pi_ready);
  EXPECT_EQ(dispatcher_log_count(*state_, "dispatcher.tick.step_skipped", "busy worker things"), 1u);

  // Nothing for Pi anywhere: it is not asked.
  ran.clear();
  asked = 0;
  // With these two idle as well, no step in the list has work for Pi.
  steps[2].pi_work = steps[3].pi_work = [] { return core::Outcome<bool>(false); };
  EXPECT_EQ(run_dispatcher_tick_steps(*state_, steps, t0 + 20s, pi_ready), 1);
  EXPECT_EQ(asked, 0);

  // Pi ready: the step with work runs, the idle one is left out; a failing work check fails its step alone.
  readiness = core::Outcome<void>();
  steps[2].pi_work = [] { return core::Outcome<bool>(true); };
  steps[3].pi_work = [] { return core::Outcome<bool>(core::failure("store")); };
  ran.clear();
  // One action comes from the schedule step and one from the busy one. The step whose check failed
  // is not run, and it is logged as failed, not as skipped.
  EXPECT_EQ(run_dispatcher_tick_steps(*state_, steps, t0 + 30s, pi_ready), 2);
  EXPECT_EQ(ran, (std::vector<std::string>{"schedule things", "busy worker things"}));
  EXPECT_EQ(dispatcher_log_count(*state_, "dispatcher.tick.step_failed", "other worker things failed: store"), 1u);
}

TEST_F(DispatcherTest, OnlyOneTickRunsAtATime) {
  // entered tells the test that the first tick is under way, and release lets that tick end.
  // Without waiting for entered, the second call could come first and run.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return run_guarded_tick(*state_, [&]() -> TickResult {
      entered.set_value();
      released.wait();
      return 7;
    });
  });
  entered.get_future().wait();
  // A refused tick returns 0, just as an idle one does, so the counter is what shows that the body
  // was not entered.
  std::atomic<int> second_ran{0};
  // This must not end the test early: the future from std::async blocks in its destructor until
  // the first tick is done, and that tick waits for the release below.
  EXPECT_EQ(run_guarded_tick(*state_, [&]() -> TickResult { return ++second_ran; }), 0);
  release.set_value();
  EXPECT_EQ(first.get(), 7);
  EXPECT_EQ(second_ran.load(), 0);
  // get() has returned, so the first tick is over; the 1 shows that the guard was given back and a
  // new tick runs.
  EXPECT_EQ(run_guarded_tick(*state_, [] { return TickResult(1); }), 1);
}

TEST_F(DispatcherTest, TheLoopBacksOffWhileIdleAndAWakeDuringATickStartsTheNextAtOnce) {
  // Each wait is ended by a wake at its start, so the waits the loop chose show without sleeping through them.
  std::vector<std::chrono::seconds> waits;
  int ticks = 0;
  // The callbacks are the tick, the stop condition, and one that is told the wait the loop has
  // chosen. The request made in the last one ends that same wait. Slept through, the seven waits
  // would take 5 + 10 + 20 + 40 + 5 + 10 + 20 = 110 s.
  run_dispatcher_loop(
      *state_, [&]() -> TickResult { return ++ticks == 4 ? 1 : 0; }, [&] { return waits.size() >= 7; },
      [&](std::chrono::seconds wait) {
        waits.push_back(wait);
        (void)state_->dispatcher().request_dispatcher_check();
      });
  // The loop waits before its first tick. Three idle ticks take 5 s to 10, 20 and 40 s, the fourth
  // tick reports an action and brings back 5 s, and two more idle ones give 10 and 20 s.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 5s, 10s, 20s}));

  // Second loop: the first wait is woken from outside, the second by a wake that came while the first tick ran, so
  // the second tick comes at once instead of after its 10 s.
  ticks = 0;
  int loop_waits = 0;
  const auto started = std::chrono::steady_clock::now();
  run_dispatcher_loop(
      *state_,
      [&]() -> TickResult {
        // Comes while the tick is running, when nobody is waiting yet, so the request has to be
        // kept until the next wait begins.
        if (++ticks == 1) (void)state_->dispatcher().request_dispatcher_check();
        return 0;
      },
      [&] { return ticks >= 2; },
      [&](std::chrono::seconds) {
        // The wake goes out at the first wait alone. The second one has to end through the request
        // made during the first tick, which is the point of this loop.
        if (loop_waits++ == 0) (void)state_->dispatcher().request_dispatcher_check();
      });
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(loop_waits, 2);
  // Well below the 10 s of the second wait, so a request lost during the tick would show as a late
  // finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(DispatcherTest, TheLoopTicksAtTheNextDueInstantBeforeItsBackOffEndsAndThenLooksOnlyPastThatTick) {
  // The next due instant lies a fifth of a second ahead while the back-off is 5 s: the tick comes at that instant.
  // Once it ran, the loop asks only for instants after the tick's start, so a due instant the tick could not take
  // is left to the back-off rather than ticked at again and again.
  const auto started = SysClock::now();
  // Far below the 5 s back-off, so a tick caused by the due instant can be told from one caused by
  // the back-off.
  const auto due = started + 200ms;
  // Both take what the loop passes as after: asked_before until the tick has run, asked_after from
  // then on. Filling asked_after is also what stops the loop.
  std::optional<SysClock::time_point> asked_before, asked_after;
  int ticks = 0;
  SysClock::time_point ticked;
  run_dispatcher_loop(
      *state_,
      [&]() -> TickResult {
        ticked = SysClock::now();
        ++ticks;
        return 0;
      },
      [&] { return asked_after.has_value(); },
      [&](std::chrono::seconds wait) { EXPECT_EQ(wait, ticks == 0 ? dispatcher_min_wait : 2 * dispatcher_min_wait); },
      [&](SysClock::time_point after) -> DueInstant {
        (ticks == 0 ? asked_before : asked_after) = after;
        // Once asked past the tick, a request ends the loop's wait at once.
        if (ticks > 0) (void)state_->dispatcher().request_dispatcher_check();
        // An instant at or before after is not given again. If the tick began at or past due, this
        // returns nothing and the second wait is the 10 s back-off, which the request above cuts
        // short.
        return due > after ? DueInstant(due) : std::nullopt;
      });
  // The wait runs on the steady clock, due instants on the system clock: they may part by a little.
  constexpr auto clocks_apart = 50ms;
  // A second tick would mean that the loop had taken up the same instant again.
  EXPECT_EQ(ticks, 1);
  EXPECT_GE(ticked + clocks_apart, due);
  // The back-off alone would have brought the tick after 5 s, so an earlier one must come from the
  // due instant.
  EXPECT_LT(ticked - started, dispatcher_min_wait);
  ASSERT_TRUE(asked_before && asked_after);
  EXPECT_GE(*asked_before, started);
  EXPECT_LT(*asked_before, due);
  EXPECT_GE(*asked_after + clocks_apart, due);
}

TEST_F(DispatcherTest, TheNextDueInstantIsTheEarliestOfSchedulesRemindersWhipsAndUsagePolls) {
  using std::chrono::seconds;
  // Cut to whole seconds, so that an instant written as text and read back equals now plus its
  // offset whatever fraction the text keeps.
  const auto now = std::chrono::floor<seconds>(SysClock::now());
  const auto at = [&](int offset) { return core::format_iso(now + seconds(offset)); };
  const auto task = make_task("Worked by the builder");
  exec("UPDATE tasks SET status = 'in_progress' WHERE id = '" + task.id + "'");
  // This idle agent and the task in progress stand behind the assignment that whipped inserts.
  // Neither of their tables is emptied between the cases.
  exec(
      "INSERT INTO agent_runtime_states (project_id, agent_id, status, created_at, updated_at) VALUES ('tessellar', "
      "'agent-1', 'idle', 'x', 'x')");
  // consumed is pasted in as raw SQL, so a caller passes NULL or a text that brings its own
  // quotes.
  const auto schedule = [&](const std::string& id, const std::string& type, int enabled, const char* consumed,
                            int offset) {
    return "INSERT INTO task_schedules (id, project_id, title, task_type, priority, task_blueprint_json, "
           "trigger_type, trigger_json, enabled, next_fire_at, consumed_at, created_at, updated_at) VALUES ('" +
           id + "', 'project-a', 'Scheduled', 'task', 'P2', '{}', '" + type + "', '{}', " + std::to_string(enabled) +
           ", '" + at(offset) + "', " + consumed + ", 'x', 'x')";
  };
  const auto reminder = [&](const std::string& id, int due) {
    return "INSERT INTO worker_reminders (id, project_id, actor_type, actor_id, session_id, message, due_at, "
           "created_at, updated_at) VALUES ('" +
           id + "', 'project-a', 'agent', 'agent-1', 's-1', 'look again', '" + at(due) + "', 'x', 'x')";
  };
  // The attempt row of a reminder that has failed once. The later of its time and the reminder's
  // own due time counts: due -10 with a next try at 40 gives 40, and due 25 with a next try at 5
  // gives 25.
  const auto retry = [&](const std::string& id, int next) {
    return "INSERT INTO worker_reminder_attempts (reminder_id, attempt_count, next_attempt_at, updated_at) VALUES ('" +
           id + "', 1, '" + at(next) + "', 'x')";
  };
  // Two statements in one text: the agent's session and its active assignment. The ids are fixed,
  // so a case can use this once.
  const auto whipped = [&](const std::string& session_status, int started, std::optional<int> last_whip,
                           int unanswered) {
    return "INSERT INTO sessions (id, project_id, session_path, title, session_kind, session_status, created_at, "
           "updated_at) VALUES ('s-1', 'project-a', '/tmp/s-1.jsonl', 'Builder', 'agent_main', '" +
           session_status +
           "', 'x', 'x'); INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, "
           "worker_id, status, session_id, unanswered_whip_count, last_whip_at, started_at, created_at, updated_at) "
           "VALUES ('as-1', '" +
           task.id + "', 'wf', 'lane-build', 'agent', 'agent-1', 'active', 's-1', " + std::to_string(unanswered) +
           ", " + (last_whip ? "'" + at(*last_whip) + "'" : std::string("NULL")) + ", '" + at(started) + "', 'x', 'x')";
  };
  // scope keeps two rows of the same adapter apart.
  const auto poll = [&](const std::string& scope, int next) {
    return "INSERT INTO provider_usage_snapshots (adapter, scope_key, checked_at, status, next_poll_after) VALUES "
           "('zai_quota', '" +
           scope + "', 'x', 'ready', '" + at(next) + "')";
  };
  // The whip cases follow from the limits of 15, 60 and 30 s that the timing test further down
  // pins. Started 5 s ago leaves 15 - 5 = 10, whipped 10 s ago leaves 60 - 10 = 50, and with four
  // unanswered whips 30 - 10 = 20. The last case chooses among 30, 20, 10 and 45 and takes 10.
  struct Case {
    std::string what;
    std::vector<std::string> rows;
    std::optional<int> due;  // seconds from now
  } cases[] = {
      {"nothing stored", {}, std::nullopt},
      {"an enabled time schedule; disabled, consumed, event and past ones are passed over",
       {schedule("sc-1", "time", 1, "NULL", 30), schedule("sc-2", "time", 0, "NULL", 10),
        schedule("sc-3", "time", 1, "'x'", 10), schedule("sc-4", "event", 1, "NULL", 10),
        schedule("sc-5", "time", 1, "NULL", -5)},
       30},
      {"a reminder's due time", {reminder("r-1", 20), reminder("r-2", -3)}, 20},
      {"a failed reminder's next try", {reminder("r-1", -10), retry("r-1", 40)}, 40},
      {"a reminder due after its next try", {reminder("r-1", 25), retry("r-1", 5)}, 25},
      {"the end of a whip's start-up grace", {whipped("idle", -5, std::nullopt, 0)}, 10},
      {"the end of a whip's cooldown", {whipped("idle", -600, -10, 1)}, 50},
      {"a reset after four unanswered whips waits out only the too-recent window", {whipped("idle", -600, -10, 4)}, 20},
      {"a worker still at work is no whip candidate", {whipped("running", -5, std::nullopt, 0)}, std::nullopt},
      {"a usage source's next poll", {poll("a", 45), poll("b", -1)}, 45},
      {"the earliest of them all",
       {schedule("sc-1", "time", 1, "NULL", 30), reminder("r-1", 20), whipped("idle", -5, std::nullopt, 0),
        poll("a", 45)},
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the six tables that the cases fill, so no row carries over into the next case.
    // Attempts go before reminders and assignments before sessions, so rows that refer to others
    // are removed first.
    exec(
        "DELETE FROM task_schedules; DELETE FROM worker_reminder_attempts; DELETE FROM worker_reminders; DELETE FROM "
        "task_lane_assignments; DELETE FROM sessions; DELETE FROM provider_usage_snapshots");
    for (const auto& row : c.rows) exec(row);
    auto next = next_dispatcher_due_after(db_, now);
    // The lookup itself may fail, and a successful one may still hold no instant, so success is
    // checked before the value is compared.
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(*next, c.due ? DueInstant(now + seconds(*c.due)) : std::nullopt);
  }
}

TEST_F(DispatcherTest, TheTickDispatchesReadyTasksInWorkerLanesAndPassesOverTheUsersLanes) {
  // The agent is busy elsewhere, so a dispatch queues its assignment and starts nothing.
  exec(
      "INSERT INTO agent_runtime_states (project_id, agent_id, status, created_at, updated_at) VALUES ('tessellar', "
      "'agent-1', 'running', 'x', 'x')");
  // make_task uses lane-build unless told otherwise, so the archived task stands in the same lane
  // as this one and is passed over for its flag alone.
  const auto worker_lane = make_task("Waits for the builder");
  const auto user_lane = make_task("Waits for the user", "lane-review");
  const auto archived = make_task("Archived in the builder's lane");
  exec("UPDATE tasks SET archived = 1 WHERE id = '" + archived.id + "'");

  core::AppHandle app(*state_, nullptr);
  auto dispatched = auto_dispatch_work_ready_tasks(app);
  ASSERT_TRUE(dispatched) << dispatched.error().text;
  // A queued assignment counts as dispatched, although no work has started.
  EXPECT_EQ(*dispatched, 1);
  // Joins the rows of the whole table, so an assignment for either of the other tasks would
  // lengthen the text and fail the comparison.
  EXPECT_EQ(scalar("SELECT GROUP_CONCAT(task_id || ' ' || lane_id || ' ' || status) FROM task_lane_assignments"),
            worker_lane.id + " lane-build queued");
  (void)user_lane;
}

// ---- whips ----

TaskWhipCandidate whip_candidate(SysClock::time_point now, std::chrono::seconds started_ago,
                                 std::optional<std::chrono::seconds> last_whip_ago, std::int64_t whips,
                                 std::int64_t unanswered) {
  // Ages become texts because the candidate keeps its times that way. The caller hands the same
  // now to this builder and to the decision, so no time passes between them. A negative
  // started_ago gives a start in the future.
  TaskWhipCandidate c;
  c.started_at = core::format_iso(now - started_ago);
  if (last_whip_ago) c.last_whip_at = core::format_iso(now - *last_whip_ago);
  c.whip_count = whips;
  c.unanswered_whip_count = unanswered;
  // The total that the table's rows with 9 and 10 whips are measured against.
  c.whip_max_attempts = 10;
  return c;
}

// decide_task_whip settles what times and counts alone can tell. Where it answers
// check_idle_then_whip, decide_task_whip_action chooses between waiting out the cooldown, whipping
// and escalating.
TEST(TaskWhipTiming, GraceTooRecentResetCooldownAllowanceAndWhip) {
  const auto now = SysClock::now();
  using D = WhipDecision;
  using A = WhipAction;
  // Rows stand on both sides of each edge: 14 and 15 s after the start, 29 and 30 s, then 59 and
  // 60 s after the last whip, and 9 and 10 whips in total. The two counts are separate limits:
  // four unanswered whips lead to a reset even with 10 spent, while 10 spent with none unanswered
  // lead to escalation.
  struct Case {
    std::chrono::seconds started_ago;
    std::optional<std::chrono::seconds> last_whip_ago;
    std::int64_t whips, unanswered;
    D decision;
    std::optional<A> action;
  } cases[] = {
      {14s, std::nullopt, 0, 0, D::skip_startup_grace, std::nullopt},
      {15s, std::nullopt, 0, 0, D::check_idle_then_whip, A::whip},
      {-5s, std::nullopt, 0, 0, D::skip_startup_grace, std::nullopt},  // a start in the future
      {600s, 29s, 1, 1, D::skip_too_recent, std::nullopt},
      {600s, 30s, 1, 1, D::check_idle_then_whip, A::cooldown},
      {600s, 59s, 1, 1, D::check_idle_then_whip, A::cooldown},
      {600s, 60s, 1, 1, D::check_idle_then_whip, A::whip},
      {600s, 60s, 3, 3, D::check_idle_then_whip, A::whip},
      {600s, 30s, 4, 4, D::reset, std::nullopt},   // reset before cooldown and idle checks
      {600s, 30s, 10, 4, D::reset, std::nullopt},  // and before the allowance
      {600s, 60s, 9, 0, D::check_idle_then_whip, A::whip},
      {600s, 60s, 10, 0, D::check_idle_then_whip, A::escalate},
  };
  for (const auto& c : cases) {
    const auto candidate = whip_candidate(now, c.started_ago, c.last_whip_ago, c.whips, c.unanswered);
    EXPECT_EQ(decide_task_whip(candidate, now), c.decision) << c.started_ago.count() << " " << c.whips;
    // Skips and resets are final, so their rows name no action to compare.
    if (c.action) {
      EXPECT_EQ(decide_task_whip_action(candidate, now), *c.action) << c.whips;
    }
  }
  // A readable start of 0 s ago would fall under the grace. A text that cannot be parsed gives no
  // age, so the grace does not hold the candidate back.
  auto unparsable = whip_candidate(now, 0s, std::nullopt, 0, 0);
  unparsable.started_at = "yesterday";
  EXPECT_EQ(decide_task_whip(unparsable, now), D::check_idle_then_whip);
}

TEST_F(DispatcherTest, AnAssignmentOutOfWhipsGoesToTheUserEvenWithACommentUnread) {
  const auto task = make_task("Silent worker");
  // An hour lies beyond both the 15 s grace and the 60 s cooldown, so neither can delay the
  // escalation.
  const std::string long_ago = core::format_iso(SysClock::now() - 3600s);
  exec("UPDATE tasks SET status = 'in_progress', whip_max_attempts = 0 WHERE id = '" + task.id + "'");
  exec(
      "INSERT INTO sessions (id, project_id, session_path, title, session_kind, session_status, created_at, "
      "updated_at) VALUES ('s-1', "
      "'project-a', '/tmp/s-1.jsonl', 'Builder', 'agent_main', 'idle', 'x', 'x')");
  exec(
      "INSERT INTO agent_runtime_states (project_id, agent_id, status, main_session_id, created_at, updated_at) "
      "VALUES ('tessellar', 'agent-1', 'idle', 's-1', 'x', 'x')");
  // Ten whips are recorded as spent, which is what brings the escalation on; unanswered_whip_count
  // is left to its column's default.
  exec(
      "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
      "session_id, whip_count, last_whip_at, started_at, created_at, updated_at) VALUES ('as-1', '" +
      task.id + "', 'wf', 'lane-build', 'agent', 'agent-1', 'active', 's-1', 10, '" + long_ago + "', '" + long_ago +
      "', '" + long_ago + "', '" + long_ago + "')");
  // A question from the user that the worker has not read. The escalation must go ahead all the
  // same.
  exec("INSERT INTO task_comments (id, task_id, author, message, created_at, updated_at) VALUES ('c-1', '" + task.id +
       "', 'User', 'Any news?', 'x', 'x')");
  // The run starts out open, without summary or completed_at. Its result already reads needs_user,
  // so the closing shows later in the other two. Joining a NULL with || gives NULL, so a missing
  // summary would fail that check as a whole.
  exec("INSERT INTO task_lane_runs (id, task_id, lane_id, session_id, result, started_at) VALUES ('run-1', '" +
       task.id + "', 'lane-build', 's-1', 'needs_user', '" + long_ago + "')");

  auto listed = load_task_whip_candidates(db_, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().whip_max_attempts, whip_default_allowance);  // a stored 0 reads as the default

  core::AppHandle app(*state_, nullptr);
  auto done = process_task_whips(app, SysClock::now());
  ASSERT_TRUE(done) << done.error().text;
  // An escalation counts as an action of the pass, as a whip does not have to be sent for it.
  EXPECT_EQ(*done, 1);
  // The escalation has to leave the assignment, the task and the events in step: the first waits
  // for the user, the second is in review, and one event is recorded.
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = 'as-1'"), "awaiting_user_intervention");
  EXPECT_EQ(scalar("SELECT status FROM tasks WHERE id = '" + task.id + "'"), "in_review");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM domain_events WHERE topic = 'task.whip.escalated'"), "1");
  // The lane's run is closed as the completion closes it when it hands the lane to the user.
  EXPECT_EQ(scalar("SELECT result || ' ' || summary || ' ' || (completed_at IS NOT NULL) FROM task_lane_runs WHERE "
                   "id = 'run-1'"),
            "needs_user Automatic user intervention requested after 10 whip attempts without lane completion. 1");
  // Waiting for the user, it is no longer a candidate: the next pass does nothing.
  auto again = process_task_whips(app, SysClock::now());
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, 0);
}

// A due reminder and a lost lane are work for Pi: while Pi cannot take work they wait, logged as skipped, as the other
// Pi steps do; once it can, the lane is recovered and the reminder tried.
TEST_F(DispatcherTest, RemindersAndStaleRecoveryWaitWhilePiCannotTakeWork) {
  // Overdue as a reminder and also past the 30 s that recovery asks of an assignment, so age holds
  // neither step back.
  const std::string old = core::format_iso(SysClock::now() - 120s);
  const auto task = make_task("Lost lane");
  exec("UPDATE tasks SET status = 'in_progress', current_lane_id = 'lane-role' WHERE id = '" + task.id + "'");
  // The assignment is for lane-build while the task has moved on to lane-role, which is what makes
  // it lost.
  exec(
      "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
      "started_at, created_at, updated_at) VALUES ('as-lost', '" +
      task.id + "', 'wf', 'lane-build', 'agent', 'agent-1', 'queued', '" + old + "', '" + old + "', '" + old + "')");
  exec(
      "INSERT INTO worker_reminders (id, project_id, actor_type, actor_id, session_id, message, due_at, created_at, "
      "updated_at) VALUES ('r-1', 'project-a', 'agent', 'agent-1', 's-gone', 'look again', '" +
      old + "', 'x', 'x')");
  const auto app = lanes_app();
  // The steps are taken from the dispatcher's own list and not built by hand, so the test covers
  // the work checks they really carry.
  std::vector<DispatcherTickStep> steps;
  for (auto& step : dispatcher_tick_steps(app))
    if (step.name == "reminder actions" || step.name == "stale assignment recoveries") steps.push_back(step);
  // The steps are picked by name. Without this check a renamed step would drop out unnoticed, and
  // the tick below would still return the expected 0.
  ASSERT_EQ(steps.size(), 2u);
  core::Outcome<void> readiness = core::failure("Pi runtime could not be resolved");
  const PiReadiness pi_ready = [&] { return readiness; };
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run_dispatcher_tick_steps(*state_, steps, t0, pi_ready), 0);
  for (const char* name : {"reminder actions", "stale assignment recoveries"})
    EXPECT_EQ(dispatcher_log_count(*state_, "dispatcher.tick.step_skipped",
                                   std::string(name) + " skipped while Pi cannot take work: Pi runtime could not"),
              1u)
        << name;
  // Skipped means untouched: the assignment keeps its status, and no attempt is recorded against
  // the reminder.
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = 'as-lost'"), "queued");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM worker_reminder_attempts"), "0");

  readiness = core::Outcome<void>();
  run_dispatcher_tick_steps(*state_, steps, t0 + 10s, pi_ready);
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = 'as-lost'"), "canceled");
  // Before this tick there is one reminder and no attempt, a sum of 1. A reminder delivered and
  // removed gives 0, and one that failed and stays with its attempt gives 2, so another sum than 1
  // shows that it was tried, whichever way it went.
  EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM worker_reminders) + (SELECT COUNT(*) FROM worker_reminder_attempts) "
                   "!= 1"),
            "1");
}

// The age is the worker's: from the assignment's start (or its Pi's last event), not from the app's own writes to it.
TEST_F(DispatcherTest, StaleRecoveryReleasesLostAssignmentsOnceTheyAreThirtySecondsOld) {
  // 120 s and the 5 s below lie far enough on either side of the 30 s limit that a slow run does
  // not change the outcome.
  const std::string old = core::format_iso(SysClock::now() - 120s);
  const std::string fresh = core::format_iso(SysClock::now() - 5s);
  // The two times are kept apart for the third row: started 120 s ago but written 5 s ago, it is
  // still recovered. The last row is just as old, but its lane is the task's own, so it is waiting
  // work and not lost.
  struct Case {
    std::string title, status, lane, started_at, updated_at;
    bool recovered;
  } cases[] = {
      {"moved to the role lane", "in_progress", "lane-role", old, old, true},
      {"moved but just started", "in_progress", "lane-role", fresh, fresh, false},
      {"moved, only just written by a whip", "in_progress", "lane-role", old, fresh, true},
      {"still in its lane, queued", "ready", "lane-build", old, old, false},
  };
  // Filled in the order of cases, so ids[i] belongs to cases[i], and as-0 is the assignment moved
  // to the role lane.
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const auto task = make_task(c.title);
    const std::string id = "as-" + std::to_string(ids.size());
    exec("UPDATE tasks SET status = '" + c.status + "', current_lane_id = '" + c.lane + "' WHERE id = '" + task.id +
         "'");
    exec(
        "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
        "started_at, created_at, updated_at) VALUES ('" +
        id + "', '" + task.id + "', 'wf', 'lane-build', 'agent', 'agent-1', 'queued', '" + c.started_at + "', '" +
        c.started_at + "', '" + c.updated_at + "')");
    ids.push_back(id);
  }
  // The role's one instance is busy elsewhere, so the lane dispatched again queues its work and starts nothing.
  exec(
      "INSERT INTO role_instances (id, role_id, display_name, status, created_at, updated_at) VALUES ('inst-busy', "
      "'role-1', 'Reviewer 1', 'running', 'x', 'x')");
  auto recovered = recover_stale_lane_assignments(lanes_app());
  ASSERT_TRUE(recovered) << recovered.error().text;
  // The first and the third case; the second is too young and the fourth is still in its lane.
  EXPECT_EQ(*recovered, 2);
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = '" + ids[i] + "'"),
              cases[i].recovered ? "canceled" : "queued")
        << cases[i].title;
  // Released as a runtime clean-up, and the task's own lane dispatched again at once, with no tick's automatic
  // dispatch asked.
  EXPECT_EQ(scalar("SELECT pending_outcome FROM task_lane_assignments WHERE id = 'as-0'"), "runtime_cleanup");
  // Finds the same task's other assignment, the one made after the release. It is for the task's
  // current lane, not for the lane of the canceled one.
  EXPECT_EQ(scalar("SELECT lane_id || ' ' || status FROM task_lane_assignments WHERE task_id = (SELECT task_id FROM "
                   "task_lane_assignments WHERE id = 'as-0') AND id <> 'as-0'"),
            "lane-role queued");
}

TEST_F(DispatcherTest, StaleDuplicatesOfALaneArePrunedWhateverTheirAgeAndTheBestHealthyOneIsKept) {
  // Also the start of the two lost assignments, which keeps them under the 30 s limit.
  const std::string now = core::now_iso();
  // Only these two sessions get a file. The paths of the other three lead nowhere, which is what
  // makes their assignments stale.
  for (const char* name : {"s-live.jsonl", "s-waiting.jsonl"}) std::ofstream(root_ / name) << "{}\n";
  const auto crowded = make_task("Crowded lane");
  const auto lost = make_task("Nothing healthy left");
  exec("UPDATE tasks SET status = 'in_progress'");
  for (const auto& [id, path] :
       std::vector<std::pair<std::string, std::string>>{{"s-live", (root_ / "s-live.jsonl").string()},
                                                        {"s-waiting", (root_ / "s-waiting.jsonl").string()},
                                                        {"s-gone", "/nowhere/s-gone.jsonl"},
                                                        {"s-gone-2", "/nowhere/s-gone-2.jsonl"},
                                                        {"s-gone-3", "/nowhere/s-gone-3.jsonl"}})
    exec(
        "INSERT INTO sessions (id, project_id, session_path, title, session_kind, session_status, created_at, "
        "updated_at) VALUES ('" +
        id + "', 'project-a', '" + path + "', 'Builder', 'agent_main', 'idle', 'x', 'x')");
  // Crowded: an active one whose session file is gone (the oldest), the healthy active one that stays, and a
  // healthy one waiting for approval that ranks below it. Lost: two active ones, both without their session file.
  struct Row {
    std::string id, task, status, session, created;
  } assignments[] = {
      {"as-gone", crowded.id, "active", "s-gone", "2026-01-01T00:00:00+00:00"},
      {"as-live", crowded.id, "active", "s-live", "2026-01-02T00:00:00+00:00"},
      {"as-waiting", crowded.id, "awaiting_user_approval", "s-waiting", "2026-01-01T12:00:00+00:00"},
      {"as-lost-1", lost.id, "active", "s-gone-2", now},
      {"as-lost-2", lost.id, "active", "s-gone-3", now},
  };
  for (const auto& a : assignments) {
    exec(
        "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
        "session_id, started_at, created_at, updated_at) VALUES ('" +
        a.id + "', '" + a.task + "', 'wf', 'lane-build', 'agent', 'agent-1', '" + a.status + "', '" + a.session +
        "', '" + a.created + "', '" + a.created + "', '" + now + "')");
    // Each assignment gets an open run on its own session, so the pruning can be followed from
    // assignment to run to session.
    exec("INSERT INTO task_lane_runs (id, task_id, lane_id, session_id, result, started_at) VALUES ('run-" + a.id +
         "', '" + a.task + "', 'lane-build', '" + a.session + "', 'needs_user', '" + a.created + "')");
  }

  auto listed = find_stale_task_assignment_candidates(db_);
  ASSERT_TRUE(listed) << listed.error().text;
  // The three whose session file is missing: as-gone, as-lost-1 and as-lost-2. as-waiting is
  // healthy and not a candidate itself, although the pruning cancels it further down.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->front().id, "as-gone");
  EXPECT_EQ(listed->front().reason, "assignment session s-gone is missing");

  core::AppHandle app(*state_, nullptr);
  auto recovered = recover_stale_lane_assignments(app);
  ASSERT_TRUE(recovered) << recovered.error().text;
  // Counts the lane and not its assignments: two are canceled for this 1.
  EXPECT_EQ(*recovered, 1);  // the crowded lane; the lost one is too fresh to recover and has nothing to keep
  // as-waiting is canceled with this same text although its own session file exists; the reason
  // belongs to the stale assignment that set off the pruning.
  const std::string reason = "assignment session s-gone is missing";
  // needs_user is the result the runs were inserted with, so it stands for a run left alone, and
  // (null) is how scalar gives a NULL.
  struct Expect {
    std::string id, status, notes, run_result, session;
    bool session_closed;
  } expected[] = {
      {"as-live", "active", "(null)", "needs_user", "s-live", false},
      {"as-gone", "canceled", reason, "canceled", "s-gone", true},
      {"as-waiting", "canceled", reason, "canceled", "s-waiting", true},
      {"as-lost-1", "active", "(null)", "needs_user", "s-gone-2", false},
      {"as-lost-2", "active", "(null)", "needs_user", "s-gone-3", false},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = '" + e.id + "'"), e.status) << e.id;
    EXPECT_EQ(scalar("SELECT completion_notes FROM task_lane_assignments WHERE id = '" + e.id + "'"), e.notes) << e.id;
    EXPECT_EQ(scalar("SELECT result FROM task_lane_runs WHERE id = 'run-" + e.id + "'"), e.run_result) << e.id;
    // The reason has to reach the run's notes as well as the assignment's completion_notes. Runs
    // that were left alone have none to compare.
    if (e.run_result == "canceled") {
      EXPECT_EQ(scalar("SELECT notes FROM task_lane_runs WHERE id = 'run-" + e.id + "'"), reason) << e.id;
    }
    // A session that was never closed may have no state at all. Comparing NULL would give NULL,
    // not the 0 expected here, so COALESCE puts a text in its place.
    EXPECT_EQ(scalar("SELECT COALESCE(lifecycle_state, '') = 'closed' FROM sessions WHERE id = '" + e.session + "'"),
              e.session_closed ? "1" : "0")
        << e.id;
  }
  // One entry covers both canceled assignments, naming them together with the one that was kept.
  EXPECT_EQ(dispatcher_log_count(*state_, "task.runtime.stale_assignment_pruned",
                                 "Pruned stale duplicate assignment(s) [\"as-gone\", \"as-waiting\"] while keeping "
                                 "as-live for task " +
                                     crowded.id + " lane lane-build: " + reason),
            1u);
}

}  // namespace
}  // namespace tessellar::lanes
