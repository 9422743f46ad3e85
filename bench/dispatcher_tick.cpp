// One dispatcher tick on an idle database against the board's task list of the same database, measured in the same
// run: N tasks (most of them ready in lanes the user owns, the rest worked, waiting for review or done, with
// their lane history, some of them subtasks), 200 task schedules not yet due and 200 worker reminders not yet due;
// and the read of the next due instant that the loop makes after each tick.
// Like the application, it never runs ANALYZE. Every step of the tick is timed on its own, so a step that reads row
// by row shows; the steps that hand work to Pi run on every tick, as where Pi is set up. Each root is measured with
// the heap as the application sets it and with glibc's defaults, in the same run.
//
// Measured at 1,000, 10,000 and 100,000 tasks with the same lanes at work: the idle work must not grow with the
// table. The tick and the read after it run on a thread of their own, as the dispatcher's loop runs them, and the
// board list on the bench's main thread, as a door's worker runs it: what one leaves to the allocator to tidy is
// not tidied on the other's time. The application's loop waits five seconds or more between ticks unless a change
// wakes it, so each tick here starts a second after the one before (or when the board list is done, if that is
// later), in every root alike: a tick right after the last one finds the CPU's caches as that one left them, one
// after an idle second does not (at 1,000 tasks too, with no work of the application in between), so back-to-back
// rounds compared a warm small tick with a cold large one.
//
//   bench_dispatcher_tick [--quick] [rounds]     default: 15 rounds
//   TESSELLAR_BENCH_KEEP_DB=1 keeps the storage root for a look at the query plans.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "app_state.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "lanes/dispatcher.hpp"
#include "measure.hpp"
#include "platform/process.hpp"
#include "schedules.hpp"
#include "tasks/task_commands.hpp"

namespace bench_dispatcher_tick {

using bench::check;
using bench::median;
using bench::millis;

namespace fs = std::filesystem;
using namespace tessellar;
using Clock = std::chrono::steady_clock;

// glibc's own fast-bin limit on a 64-bit build (64 * sizeof(size_t) / 4).
constexpr int glibc_default_mxfast = 128;
// Between the starts of two ticks: the loop's shortest back-off is longer still, the largest board list shorter. The
// quick run, which only shows that the bench still runs, waits a little.
std::chrono::milliseconds tick_spacing{1000};

void fill(const core::sqlite::Connection& db, int tasks, int worked, const fs::path& sessions) {
  check(
      db.execute("BEGIN;"
                 "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p1', 'bench', "
                 "'Bench', 'BEN', 't', 't');"
                 "INSERT INTO agents (id, slug, name, scope, created_at, updated_at) VALUES ('agent-1', 'builder', "
                 "'Builder', 'global', 't', 't');"
                 "INSERT INTO agent_runtime_states (project_id, agent_id, status, created_at, updated_at) VALUES "
                 "('tessellar', 'agent-1', 'running', 't', 't');"
                 "INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES ('w1', 'dev', 'Dev', 't', 't');"
                 "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, "
                 "assigned_entity_id, success_transition_type, success_target_lane_id, failure_transition_type, "
                 "created_at, updated_at) VALUES "
                 "('backlog', 'w1', 'backlog', 'Backlog', 1, 'user', NULL, 'lane', 'build', 'end', 't', 't'), "
                 "('build', 'w1', 'build', 'Build', 2, 'agent', 'builder', 'lane', 'review', 'end', 't', 't'), "
                 "('review', 'w1', 'review', 'Review', 3, 'user', NULL, 'end', NULL, 'end', 't', 't');"),
      "seed");
  auto task = db.prepare(
      "INSERT INTO tasks (id, project_id, sequence_number, number, title, description, task_type, status, priority, "
      "workflow_id, current_lane_id, assignee_type, parent_task_id, created_at, updated_at) VALUES (?1, 'p1', ?2, ?3, "
      "?4, ?5, 'feature', ?6, 'P2', 'w1', ?7, 'user', ?8, ?9, ?9)");
  auto assignment = db.prepare(
      "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
      "session_id, started_at, completed_at, created_at, updated_at) VALUES (?1, ?2, 'w1', 'build', 'agent', "
      "'agent-1', ?3, ?4, ?5, ?6, ?5, ?5)");
  auto session = db.prepare(
      "INSERT INTO sessions (id, project_id, session_path, title, session_kind, session_status, created_at, "
      "updated_at) VALUES (?1, 'p1', ?2, 'Builder', 'agent_main', 'running', 't', 't')");
  auto tag = db.prepare("INSERT INTO task_tags (task_id, tag, created_at) VALUES (?1, ?2, 't')");
  if (!task || !assignment || !session || !tag) {
    std::fprintf(stderr, "prepare failed\n");
    std::exit(1);
  }
  const std::string body(160, 'x');
  for (int i = 1; i <= tasks; ++i) {
    const std::string id = "task-" + std::to_string(i);
    const std::string at = "2025-03-01T10:" + std::to_string(10 + i % 50) + ":00.123456+00:00";
    // 7 in 10 ready in the user's backlog, 1 worked now, 1 waiting for review, 1 done; past `worked` lanes at work,
    // the tenth that would be worked waits for review too.
    const int kind = i % 10 == 7 && i / 10 >= worked ? 8 : i % 10;
    const char* status = kind < 7 ? "ready" : kind == 7 ? "in_progress" : kind == 8 ? "in_review" : "completed";
    const char* lane = kind < 7 ? "backlog" : kind == 7 ? "build" : "review";
    task->reset();
    // Every twentieth is a subtask of a finished task, so that no parent holds a worked task back.
    const auto parent = i % 20 == 0 ? std::optional<std::string>("task-" + std::to_string(i - 1)) : std::nullopt;
    check(
        task->run_with(id, i, "BEN-" + std::to_string(i), "Task " + std::to_string(i), body, status, lane, parent, at),
        "task");
    for (const char* name : {"backend", i % 2 ? "ui" : "api"}) {
      tag->reset();
      check(tag->run_with(id, name), "tag");
    }
    if (kind >= 7) {
      const std::string session_id = "session-" + std::to_string(i);
      const fs::path path = sessions / (session_id + ".jsonl");
      if (kind == 7) std::fclose(std::fopen(path.c_str(), "w"));
      session->reset();
      check(session->run_with(session_id, path.string()), "session");
      assignment->reset();
      check(assignment->run_with("as-" + std::to_string(i), id, kind == 7 ? "active" : "completed", session_id, at,
                                 kind == 7 ? std::optional<std::string>() : std::optional<std::string>(at)),
            "assignment");
    }
  }
  check(db.execute("COMMIT"), "commit");

  // Schedules: daily ones due tomorrow and event ones whose events were all taken.
  const auto tomorrow = core::format_iso(std::chrono::system_clock::now() + std::chrono::hours(24));
  for (int i = 0; i < 200; ++i)
    bench::make_schedule(db, "Scheduled " + std::to_string(i), "backlog", "skip",
                         i % 4 == 0
                             ? R"({"type":"event","eventKey":"bench.never"})"
                             : R"({"type":"time","kind":"daily","time_of_day":"03:00","timezone":"Europe/Berlin"})");
  check(db.execute("UPDATE task_schedules SET next_fire_at = '" + tomorrow + "' WHERE trigger_type = 'time'"),
        "schedules");

  auto reminder = db.prepare(
      "INSERT INTO worker_reminders (id, project_id, actor_type, actor_id, session_id, task_id, message, due_at, "
      "created_at, updated_at) VALUES (?1, 'p1', 'agent', 'agent-1', ?2, ?3, 'look again', ?4, 't', 't')");
  if (!reminder) std::exit(1);
  for (int i = 0; i < 200; ++i) {
    reminder->reset();
    check(reminder->run_with("reminder-" + std::to_string(i), "session-" + std::to_string(7 + 10 * (i % 50)),
                             "task-" + std::to_string(7 + 10 * (i % 50)), tomorrow),
          "reminder");
  }
}

// The dispatcher's thread: the work handed to it runs there, one piece at a time, while the caller waits.
class DispatcherThread {
 public:
  DispatcherThread() : thread_([this] { serve(); }) {}
  ~DispatcherThread() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void run(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    work_ = std::move(work);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !work_; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return done_ || work_; });
      if (done_) return;
      lock.unlock();
      work_();
      lock.lock();
      work_ = nullptr;
      changed_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> work_;
  bool done_ = false;
  std::thread thread_;
};

struct Measured {
  double tick = 0, list = 0;
  std::int64_t actions = 0;
  std::size_t rows = 0;
  std::map<std::string, double> steps;
};

Measured measure(int tasks, int worked, int rounds) {
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("tessellar-bench-tick-" + std::to_string(random()));
  fs::create_directories(dir / "sessions");
  auto& app = bench::start_app(dir).handle;
  auto& state = app.state();
  {
    auto db = core::open_connection();
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().text.c_str());
      std::exit(1);
    }
    fill(*db, tasks, worked, dir / "sessions");
  }

  std::map<std::string, std::vector<double>> step_ms;
  std::vector<double> tick_ms, list_ms;
  Measured out;
  DispatcherThread dispatcher;
  auto next_tick = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    std::this_thread::sleep_until(next_tick);
    next_tick = Clock::now() + tick_spacing;
    dispatcher.run([&] {
      auto steps = lanes::dispatcher_tick_steps(app);
      for (auto& step : steps) {
        // As on a machine where Pi is set up: a step that hands work to Pi runs on every tick, not only when the
        // store holds some for it.
        if (step.pi_work) step.pi_work = [] { return core::Outcome<bool>(true); };
        step.run = [run = step.run, &times = step_ms[std::string(step.name)]]() {
          const auto start = Clock::now();
          auto done = run();
          times.push_back(millis(Clock::now() - start));
          if (!done) std::fprintf(stderr, "step failed: %s\n", done.error().text.c_str());
          return done;
        };
      }
      auto start = Clock::now();
      out.actions += lanes::run_dispatcher_tick_steps(state, steps, Clock::now());
      tick_ms.push_back(millis(Clock::now() - start));

      // What the loop reads after each tick: the next due instant.
      start = Clock::now();
      {
        auto db = core::open_connection();
        if (!db || !lanes::next_dispatcher_due_after(*db, std::chrono::system_clock::now())) {
          std::fprintf(stderr, "next due instant failed\n");
          std::exit(1);
        }
      }
      step_ms["next due instant (between ticks)"].push_back(millis(Clock::now() - start));
    });

    auto start = Clock::now();
    auto listed = tasks::commands::list_tasks(app, std::string("p1"), false, std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt);
    list_ms.push_back(millis(Clock::now() - start));
    if (!listed) {
      std::fprintf(stderr, "list: %s\n", listed.error().text.c_str());
      std::exit(1);
    }
    out.rows = listed->size();
  }
  std::error_code ec;
  if (std::getenv("TESSELLAR_BENCH_KEEP_DB"))
    std::printf("database kept at %s\n", dir.c_str());
  else
    fs::remove_all(dir, ec);
  for (const auto& [name, times] : step_ms)
    if (!times.empty()) out.steps[name] = median(times);
  out.tick = median(tick_ms);
  out.list = median(list_ms);
  return out;
}

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : quick ? 2 : 15;
  // The quick run: a tenth of the tasks and of the lanes at work.
  const int scale = quick ? 10 : 1;
  if (quick) tick_spacing = std::chrono::milliseconds(20);
  // A Pi that resolves, so that the tick runs its steps; an idle tick starts nothing.
  ::setenv("TESSELLAR_PI_EXECUTABLE", "/bin/true", 1);
  // The board list logs each call; only the figures are wanted here.
  spdlog::set_level(spdlog::level::warn);
  // The same 100 lanes at work in both roots: the larger one only holds more backlog, review and history. The third
  // root works every tenth task, which costs each tick its reads of every open lane (the stale test's). Each root is
  // measured with the heap as the application sets it and, as its peer, with glibc's defaults (fast bins on), the
  // two taking turns to go first.
  struct Pair {
    Measured app, glibc;
  };
  int order = 0;
  const auto both = [&](int tasks, int worked) {
    Pair pair;
    const auto with_heap = [&](bool app_heap, Measured& into) {
      if (app_heap)
        platform::use_long_running_heap();
      else
        (void)::mallopt(M_MXFAST, glibc_default_mxfast);
      into = measure(tasks, worked, rounds);
    };
    const bool app_first = order++ % 2 == 0;
    with_heap(app_first, app_first ? pair.app : pair.glibc);
    with_heap(!app_first, app_first ? pair.glibc : pair.app);
    platform::use_long_running_heap();
    return pair;
  };
  const Pair small = both(1000 / scale, 100 / scale);
  const Pair large = both(10000 / scale, 100 / scale);
  const Pair busy = both(10000 / scale, 1000 / scale);
  const Pair largest = both(100000 / scale, 100 / scale);

  std::printf("  %-44s %10s %10s %10s %11s\n", "step (the application's heap)", "1000/100", "10000/100", "10000/1000",
              "100000/100");
  for (const auto& [name, ms] : large.app.steps)
    std::printf("  %-44s %7.2f ms %7.2f ms %7.2f ms %8.2f ms\n", name.c_str(), small.app.steps.at(name), ms,
                busy.app.steps.at(name), largest.app.steps.at(name));
  for (const auto& [m, worked] : {std::pair{&small, 100}, {&large, 100}, {&busy, 1000}, {&largest, 100}}) {
    std::printf(
        "dispatcher tick with its Pi steps running (%zu tasks, %d lanes at work, 200 schedules, 200 reminders, %lld "
        "actions): %.2f ms (glibc's default heap %.2f ms), board list %.2f ms\n",
        m->app.rows, worked, static_cast<long long>(m->app.actions), m->app.tick, m->glibc.tick, m->app.list);
  }
  std::printf("10000-task tick against the 1000-task tick: %.2fx (goal <= 1.5x)\n", large.app.tick / small.app.tick);
  std::printf(
      "100,000-task tick with its Pi steps running against the 1000-task tick: %.2fx (goal <= 1.5x); glibc's default "
      "heap %.2fx\n",
      largest.app.tick / small.app.tick, largest.glibc.tick / small.glibc.tick);
  std::printf("10000-task tick against its board list: %.1f%% (goal < 5%%)\n", 100.0 * large.app.tick / large.app.list);
  std::printf("1000 lanes at work against 100, on 10000 tasks: %.2fx\n", busy.app.tick / large.app.tick);
  return 0;
}

}  // namespace bench_dispatcher_tick
