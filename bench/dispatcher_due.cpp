// How late due work starts under the dispatcher's own loop: once schedules, reminders and whips (an escalation at
// the end of its cooldown) fall due at set instants, how long after each instant its work is done. Two runs on
// fresh roots with the same instants, in the same process: the loop as the application runs it, woken at the next
// due instant, and its peer, the same loop on its back-off alone (5 s doubling to 60 s while idle).
//
//   bench_dispatcher_due [--quick] [items per source] [seconds over which the instants spread]     default: 3 and 60
//
// Goal: due work starts within 1 s of its time (the largest lateness of the woken run).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "app_state.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/ids.hpp"
#include "core/sql.hpp"
#include "lanes/dispatcher.hpp"
#include "measure.hpp"
#include "schedules.hpp"

namespace bench_dispatcher_due {

using bench::check;
using bench::median;

namespace fs = std::filesystem;
using namespace tessellar;
using SysClock = std::chrono::system_clock;

struct Item {
  std::string source;  // "schedule", "reminder" or "whip"
  std::string id;      // what shows it done: the schedule, the reminder or the assignment
  SysClock::time_point due;
};

void seed(const core::sqlite::Connection& db, const fs::path& sessions, std::vector<Item>& items) {
  check(
      db.execute("INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p1', 'bench', "
                 "'Bench', 'BEN', 't', 't');"
                 "INSERT INTO agents (id, slug, name, scope, created_at, updated_at) VALUES ('agent-1', 'builder', "
                 "'Builder', 'global', 't', 't');"
                 "INSERT INTO agents (id, slug, name, scope, archived, created_at, updated_at) VALUES ('agent-gone', "
                 "'gone', 'Gone', 'global', 1, 't', 't');"
                 "INSERT INTO agent_runtime_states (project_id, agent_id, status, created_at, updated_at) VALUES "
                 "('tessellar', 'agent-1', 'idle', 't', 't');"
                 "INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES ('w1', 'dev', 'Dev', 't', 't');"
                 "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, "
                 "assigned_entity_id, success_transition_type, success_target_lane_id, failure_transition_type, "
                 "created_at, updated_at) VALUES "
                 "('build', 'w1', 'build', 'Build', 1, 'agent', 'builder', 'lane', 'review', 'end', 't', 't'), "
                 "('review', 'w1', 'review', 'Review', 2, 'user', NULL, 'end', NULL, 'end', 't', 't');"),
      "seed");
  const std::string long_ago = core::format_iso(SysClock::now() - std::chrono::hours(1));
  int n = 0;
  for (auto& item : items) {
    const std::string at = core::format_iso(item.due);
    const std::string k = std::to_string(++n);
    if (item.source == "schedule") {
      item.id = bench::make_schedule(db, "Scheduled " + k, "review", "create_another",
                                     R"({"type":"time","kind":"once","at":")" + at + R"(","timezone":"UTC"})");
    } else if (item.source == "reminder") {
      // For an archived agent: dropped, and so taken, at the first pass at or after its time.
      item.id = "reminder-" + k;
      check(core::sql::exec(db,
                            "INSERT INTO worker_reminders (id, project_id, actor_type, actor_id, session_id, message, "
                            "due_at, created_at, updated_at) VALUES (?1, 'p1', 'agent', 'agent-gone', '', 'look', ?2, "
                            "'t', 't')",
                            item.id, at),
            "reminder");
    } else {
      // Out of whips and idle: handed to the user once the cooldown of its last whip ends.
      // A session file on disk, so that the stale-assignment step leaves the lane alone.
      const std::string task = "task-" + k, session = "session-" + k;
      item.id = "as-" + k;
      std::fclose(std::fopen((sessions / (session + ".jsonl")).c_str(), "w"));
      check(core::sql::exec(db,
                            "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, "
                            "priority, workflow_id, current_lane_id, assignee_type, created_at, updated_at) VALUES "
                            "(?1, 'p1', ?2, ?3, 'Idle worker', 'task', 'in_progress', 'P2', 'w1', 'build', 'agent', "
                            "'t', 't')",
                            task, n, "BEN-" + k),
            "task");
      check(core::sql::exec(db,
                            "INSERT INTO sessions (id, project_id, session_path, title, session_kind, "
                            "session_status, created_at, updated_at) VALUES (?1, 'p1', ?2, 'Builder', 'agent_main', "
                            "'idle', 't', 't')",
                            session, (sessions / (session + ".jsonl")).string()),
            "session");
      check(core::sql::exec(db,
                            "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, "
                            "worker_id, status, session_id, whip_count, last_whip_at, started_at, created_at, "
                            "updated_at) VALUES (?1, ?2, 'w1', 'build', 'agent', 'agent-1', 'active', ?3, 10, ?4, ?5, "
                            "?5, ?5)",
                            item.id, task, session, core::format_iso(item.due - std::chrono::seconds(60)), long_ago),
            "assignment");
      check(core::sql::exec(db,
                            "INSERT INTO task_lane_runs (id, task_id, lane_id, session_id, result, started_at) VALUES "
                            "(?1, ?2, 'build', ?3, 'needs_user', ?4)",
                            "run-" + k, task, session, long_ago),
            "lane run");
    }
  }
}

bool done(const core::sqlite::Connection& db, const Item& item) {
  const char* sql = item.source == "schedule" ? "SELECT 1 FROM tasks WHERE source_schedule_id = ?1"
                    : item.source == "reminder"
                        ? "SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM worker_reminders WHERE id = ?1)"
                        : "SELECT 1 FROM task_lane_assignments WHERE id = ?1 AND status = 'awaiting_user_intervention'";
  auto found = core::sql::has_row(db, sql, item.id);
  return found && *found;
}

// Seconds late of each item, by source; ends the run when one is not done 75 s after the last instant.
std::map<std::string, std::vector<double>> run(const std::vector<Item>& planned, bool woken) {
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("tessellar-bench-due-" + std::to_string(random()));
  fs::create_directories(dir / "sessions");
  auto& app_handle = bench::start_app(dir).handle;
  auto* state = &app_handle.state();
  auto* app = &app_handle;
  std::vector<Item> items = planned;
  auto db = core::open_connection();
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().text.c_str());
    std::exit(1);
  }
  seed(*db, dir / "sessions", items);

  std::atomic<bool> stop{false};
  std::thread loop([&] {
    lanes::run_dispatcher_loop(
        // The tick's steps without the gate before them, which holds back every tick while Pi is not set up (no
        // model here): the due work the steps take needs no Pi.
        *state,
        [app] {
          return lanes::run_dispatcher_tick_steps(app->state(), lanes::dispatcher_tick_steps(*app),
                                                  std::chrono::steady_clock::now());
        },
        [&] { return stop.load(); }, nullptr,
        woken ? std::function<lanes::DueInstant(SysClock::time_point)>([](SysClock::time_point after) {
          auto connection = core::open_connection();
          if (!connection) return lanes::DueInstant();
          return lanes::next_dispatcher_due_after(*connection, after).value_or(std::nullopt);
        })
              : nullptr);
  });

  std::map<std::string, std::vector<double>> late;
  std::vector<bool> seen(items.size(), false);
  std::size_t left = items.size();
  const auto last_due =
      std::max_element(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.due < b.due; })->due;
  const auto deadline = last_due + std::chrono::seconds(75);
  while (left > 0 && SysClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto now = SysClock::now();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (seen[i] || !done(*db, items[i])) continue;
      seen[i] = true;
      --left;
      late[items[i].source].push_back(std::chrono::duration<double>(now - items[i].due).count());
    }
  }
  stop = true;
  (void)state->dispatcher().request_dispatcher_check();
  loop.join();
  // Work never done is a broken step, not a figure.
  if (left > 0) {
    std::fprintf(stderr, "%zu of %zu due items were never done (%s loop)\n", left, items.size(),
                 woken ? "woken" : "back-off");
    std::exit(1);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return late;
}

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int per_source = argc > 1 ? std::max(1, std::atoi(argv[1])) : quick ? 1 : 3;
  const int spread = argc > 2 ? std::max(5, std::atoi(argv[2])) : quick ? 5 : 60;
  // A Pi that resolves, so that the ticks run their steps.
  ::setenv("TESSELLAR_PI_EXECUTABLE", "/bin/true", 1);
  spdlog::set_level(spdlog::level::warn);

  // The same offsets from each run's start: the sources take turns, at random instants over the spread.
  std::mt19937 random(77);
  std::uniform_real_distribution<double> offset(3.0, 3.0 + spread);
  std::vector<std::pair<std::string, double>> plan;
  for (int i = 0; i < per_source; ++i)
    for (const char* source : {"schedule", "reminder", "whip"}) plan.emplace_back(source, offset(random));
  const auto items_from_now = [&] {
    std::vector<Item> items;
    const auto start = SysClock::now();
    for (const auto& [source, seconds] : plan)
      items.push_back(
          {source, "", start + std::chrono::duration_cast<SysClock::duration>(std::chrono::duration<double>(seconds))});
    return items;
  };

  const auto woken = run(items_from_now(), true);
  const auto backed_off = run(items_from_now(), false);

  std::printf("  %-10s %22s %22s\n", "source", "woken: median / max", "back-off: median / max");
  double worst = 0, woken_all = 0, backed_all = 0;
  std::size_t count = 0;
  for (const auto& [source, late] : woken) {
    const auto& peer = backed_off.at(source);
    std::printf("  %-10s %9.3f s / %6.3f s %9.3f s / %6.3f s\n", source.c_str(), median(late),
                *std::max_element(late.begin(), late.end()), median(peer), *std::max_element(peer.begin(), peer.end()));
    worst = std::max(worst, *std::max_element(late.begin(), late.end()));
    for (double s : late) woken_all += s;
    for (double s : peer) backed_all += s;
    count += late.size();
  }
  std::printf(
      "due work late by at most %.3f s when woken (goal < 1 s); mean %.3f s against %.3f s on the back-off "
      "alone (%.1fx)\n",
      worst, woken_all / count, backed_all / count, woken_all > 0 ? backed_all / woken_all : 0.0);
  return 0;
}

}  // namespace bench_dispatcher_due
