// The board's task list and one task detail against plain SELECTs of the same rows through the SQLite C API, measured
// in the same run on 10,000 tasks (200 comments on the busiest, dependencies and todos spread over the rest, a
// creation event for each). Then one ordinary task's detail on a root of 100 tasks against the same on the full one:
// the detail reads one task's rows, so its cost should not grow with the table. Last, the real binary on the full
// root: its anonymous memory at rest before one board list through its desktop door, after it and after a second
// (goal: what the large answer built is released once it is written, so the list keeps little).
//
//   bench_task_queries [--quick] [tasks] [rounds]     defaults: 10000 tasks, 15 rounds
//   TESSELLAR_BENCH_KEEP_DB=1 keeps the database file for a look at the query plans.
//   BENCH_BASELINE_BINARY=<an earlier tessellar> measures that one's memory around the lists too.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/database.hpp"
#include "door.hpp"
#include "measure.hpp"
#include "tasks/task_list.hpp"
#include "tasks/task_views.hpp"

namespace bench_task_queries {

using bench::check;
using bench::median;
using bench::millis;

namespace fs = std::filesystem;
using namespace tessellar;
using Clock = std::chrono::steady_clock;

void fill(const core::sqlite::Connection& db, int tasks) {
  check(db.execute("BEGIN;"
                   "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p1', 'bench', "
                   "'Bench', 'BEN', 't', 't');"
                   "INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES ('w1', 'dev', 'Dev', 't', "
                   "'t');"
                   "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, "
                   "created_at, updated_at) VALUES ('build', 'w1', 'build', 'Build', 1, 'user', 't', 't'), "
                   "('review', 'w1', 'review', 'Review', 2, 'user', 't', 't');"),
        "seed");
  auto task = db.prepare(
      "INSERT INTO tasks (id, project_id, sequence_number, number, title, description, task_type, status, priority, "
      "workflow_id, current_lane_id, assignee_type, parent_task_id, created_at, updated_at) VALUES (?1, 'p1', ?2, ?3, "
      "?4, ?5, 'feature', ?6, 'P2', 'w1', 'build', 'user', ?7, ?8, ?8)");
  auto tag = db.prepare("INSERT INTO task_tags (task_id, tag, created_at) VALUES (?1, ?2, 't')");
  auto comment = db.prepare(
      "INSERT INTO task_comments (id, task_id, author, origin_type, message, created_at, updated_at) VALUES (?1, ?2, "
      "'agent', 'agent', ?3, ?4, ?4)");
  auto dependency = db.prepare(
      "INSERT INTO task_dependencies (id, project_id, blocker_task_id, blocked_task_id, created_at) VALUES (?1, 'p1', "
      "?2, ?3, 't')");
  auto todo = db.prepare(
      "INSERT INTO task_todos (id, task_id, lane_id, description, completed, created_at, updated_at) VALUES (?1, ?2, "
      "'build', 'slice', ?3, ?4, ?4)");
  // As the task commands record them: one event per created task.
  auto event = db.prepare(
      "INSERT INTO domain_events (id, project_id, topic, entity_type, entity_id, payload_json, created_at) VALUES "
      "(?1, 'p1', 'task.created', 'task', ?2, '{}', 't')");
  if (!task || !tag || !comment || !dependency || !todo || !event) {
    std::fprintf(stderr, "prepare failed\n");
    std::exit(1);
  }
  const std::string body(160, 'x');
  const char* statuses[] = {"ready", "in_progress", "completed", "blocked"};
  for (int i = 1; i <= tasks; ++i) {
    const std::string id = "task-" + std::to_string(i);
    const std::string at = "2025-03-01T10:" + std::to_string(10 + i % 50) + ":00.123456+00:00";
    task->reset();
    check(task->run_with(id, i, "BEN-" + std::to_string(i), "Task " + std::to_string(i), body, statuses[i % 4],
                         i % 20 == 0 ? std::optional<std::string>("task-" + std::to_string(i - 1)) : std::nullopt, at),
          "task");
    event->reset();
    check(event->run_with(id + "-e", id), "event");
    for (const char* name : {"backend", i % 2 ? "ui" : "api"}) {
      tag->reset();
      check(tag->run_with(id, name), "tag");
    }
    const int comments = i == 1 ? 200 : i % 5;
    for (int c = 0; c < comments; ++c) {
      comment->reset();
      check(comment->run_with(id + "-c" + std::to_string(c), id, body, at), "comment");
    }
    if (i > 1 && i % 3 == 0) {
      dependency->reset();
      check(dependency->run_with(id + "-d", "task-" + std::to_string(i - 1), id), "dependency");
    }
    if (i % 4 == 0 || i == 1) {
      for (int t = 0; t < 3; ++t) {
        todo->reset();
        check(todo->run_with(id + "-t" + std::to_string(t), id, t % 2, at), "todo");
      }
    }
  }
  check(db.execute("COMMIT; ANALYZE"), "commit");
}

// Reads every column of every row, as the service does.
std::size_t bare_select(sqlite3* db, const char* sql, const char* bound) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "bare prepare: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_bind_text(stmt, 1, bound, -1, SQLITE_STATIC);
  std::size_t bytes = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const auto* text = sqlite3_column_text(stmt, c);
      if (text) bytes += std::string(reinterpret_cast<const char*>(text)).size();
    }
  }
  sqlite3_finalize(stmt);
  return bytes;
}

fs::path fresh_bench_dir() {
  static std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("tessellar-bench-tasks-" + std::to_string(random()));
  fs::create_directories(dir);
  return dir;
}

core::sqlite::Connection filled_root(const fs::path& dir, int tasks) {
  auto db = core::open_connection_at(dir / "tessellar.db");
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().text.c_str());
    std::exit(1);
  }
  fill(*db, tasks);
  return std::move(*db);
}

// One `get_task` of an ordinary task (two comments, no dependency, no parent or children; the same shape at any
// size) in the middle of the table, in milliseconds.
double detail_once(const core::sqlite::Connection& db, int tasks) {
  const std::string id = "task-" + std::to_string(tasks / 2 / 60 * 60 + 7);
  const auto start = Clock::now();
  auto detail = tasks::get_task(db, id);
  const double ms = millis(Clock::now() - start);
  if (!detail) {
    std::fprintf(stderr, "detail %s: %s\n", id.c_str(), detail.error().text.c_str());
    std::exit(1);
  }
  return ms;
}

// A member of /proc/<pid>/status in KiB ("RssAnon:", "VmRSS:").
long status_kib(int pid, const std::string& wanted) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(wanted, 0) == 0) return std::atol(line.c_str() + wanted.size());
  return -1;
}

struct AppMemory {
  long before = 0, first = 0, second = 0, rss = 0;
};

// The binary (or `other` in its place) on the root, at rest after a small command; then after each of two board
// lists of project p1.
AppMemory app_memory_around_lists(const fs::path& root, const char* other = nullptr) {
  bench::Door door;
  if (other) door.launcher = {"/bin/sh", "-c", std::string("shift; exec '") + other + "' \"$@\"", "sh"};
  if (!door.start(root)) {
    std::fprintf(stderr, "the binary did not start: %s\n", door.failure.c_str());
    std::exit(1);
  }
  const auto settled = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return status_kib(door.pid(), "RssAnon:");
  };
  const auto ok = [&](const std::string& command, const nlohmann::json& args) {
    const auto answer = door.invoke(command, args);
    if (answer.value("ok", false) != true) {
      std::fprintf(stderr, "%s: %s\n", command.c_str(), answer.dump().substr(0, 400).c_str());
      std::exit(1);
    }
  };
  AppMemory memory;
  ok("list_projects", nlohmann::json::object());
  memory.before = settled();
  ok("list_tasks", {{"projectId", "p1"}});
  memory.first = settled();
  ok("list_tasks", {{"projectId", "p1"}});
  memory.second = settled();
  memory.rss = status_kib(door.pid(), "VmRSS:");
  door.stop();
  return memory;
}

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int tasks = argc > 1 ? std::atoi(argv[1]) : quick ? 300 : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : quick ? 2 : 15;
  constexpr int small_tasks = 100;
  const fs::path small_dir = fresh_bench_dir();
  auto small = filled_root(small_dir, small_tasks);
  const fs::path dir = fresh_bench_dir();
  const fs::path file = dir / "tessellar.db";
  auto db = std::optional(filled_root(dir, tasks));
  sqlite3* bare = nullptr;
  if (sqlite3_open_v2(file.c_str(), &bare, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;

  auto query = tasks::TaskListQuery::from_raw(false, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  std::vector<double> list_ms, list_bare_ms, detail_ms, detail_bare_ms;
  std::size_t rows = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto listed = tasks::list_tasks_with_query(*db, "p1", *query);
    list_ms.push_back(millis(Clock::now() - start));
    if (!listed) {
      std::fprintf(stderr, "list: %s\n", listed.error().text.c_str());
      return 1;
    }
    rows = listed->size();

    start = Clock::now();
    bare_select(bare,
                "SELECT * FROM tasks WHERE project_id = ?1 AND archived = 0 ORDER BY archived ASC, updated_at DESC, "
                "sequence_number DESC",
                "p1");
    list_bare_ms.push_back(millis(Clock::now() - start));

    start = Clock::now();
    auto detail = tasks::get_task(*db, "task-1");
    detail_ms.push_back(millis(Clock::now() - start));
    if (!detail) {
      std::fprintf(stderr, "detail: %s\n", detail.error().text.c_str());
      return 1;
    }

    // The same rows the detail is built from, fetched in one statement.
    start = Clock::now();
    bare_select(bare,
                "SELECT t.*, c.* FROM tasks t LEFT JOIN task_comments c ON c.task_id = t.id WHERE t.id = ?1 ORDER BY "
                "c.created_at, c.id",
                "task-1");
    detail_bare_ms.push_back(millis(Clock::now() - start));
  }
  sqlite3_close(bare);
  // Taken in turns, after a warm-up of both, so that a busy moment of the machine falls on both sides alike.
  std::vector<double> small_ms, large_ms;
  for (int round = -3; round < rounds * 4; ++round) {
    const double a = detail_once(small, small_tasks), b = detail_once(*db, tasks);
    if (round < 0) continue;
    small_ms.push_back(a);
    large_ms.push_back(b);
  }
  const double small_detail = median(small_ms), large_detail = median(large_ms);
  small.close();
  db->close();
  // The baseline first, when there is one: both then start on a root an earlier start has already brought up.
  const char* baseline = std::getenv("BENCH_BASELINE_BINARY");
  const bool compare = baseline && *baseline;
  const AppMemory before = compare ? app_memory_around_lists(dir, baseline) : AppMemory{};
  const AppMemory memory = app_memory_around_lists(dir);
  std::error_code ec;
  fs::remove_all(small_dir, ec);
  if (std::getenv("TESSELLAR_BENCH_KEEP_DB"))
    std::printf("database kept at %s\n", file.c_str());
  else
    fs::remove_all(dir, ec);

  const double list = median(list_ms), list_bare = median(list_bare_ms);
  const double detail = median(detail_ms), detail_bare = median(detail_bare_ms);
  std::printf("task list (%zu rows): %.2f ms, bare select %.2f ms, ratio %.2fx (goal <= 3x)\n", rows, list, list_bare,
              list / list_bare);
  std::printf("task detail (200 comments): %.3f ms, bare select %.3f ms, ratio %.2fx (goal <= 5x)\n", detail,
              detail_bare, detail / detail_bare);
  std::printf("get_task of an ordinary task: %.3f ms at %d tasks, %.3f ms at %d tasks, ratio %.2fx (goal: about 1x)\n",
              small_detail, small_tasks, large_detail, tasks, large_detail / small_detail);
  const auto print_memory = [&](const char* which, const AppMemory& m) {
    std::printf(
        "%s anonymous memory around a %zu-row board list: %.1f MB at rest, %.1f MB after it, %.1f MB after a "
        "second (%+.1f MB kept; RSS %.1f MB with the map)\n",
        which, rows, m.before / 1024.0, m.first / 1024.0, m.second / 1024.0, (m.second - m.before) / 1024.0,
        m.rss / 1024.0);
  };
  print_memory("application", memory);
  if (compare) print_memory("baseline", before);
  return 0;
}

}  // namespace bench_task_queries
