// Start-up cost of an up-to-date database: the initialisation (open, write-ahead logging, the whole migration pass)
// against a bare sqlite3_open_v2 plus PRAGMA quick_check of the same file, measured in the same run. First the real
// first call of a process, on a file this process has never opened (it was filled under another name), and on no
// file at all (a new install).
//
//   bench_db_init [--quick] [tasks] [rounds]     defaults: 10000 tasks, 15 rounds
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/database.hpp"
#include "core/migrations.hpp"
#include "core/sqlite.hpp"
#include "measure.hpp"

namespace bench_db_init {

using bench::check;
using bench::median;
using bench::millis;

namespace fs = std::filesystem;
using namespace tessellar::core;
using Clock = std::chrono::steady_clock;

// One project and workflow, `tasks` tasks with three comments, two lane runs and one lane assignment each; a third
// of them completed with their cleanup already scheduled, as a current version leaves them.
void fill(const fs::path& file, int tasks) {
  auto db = open_connection_at(file);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().text.c_str());
    std::exit(1);
  }
  check(db->execute("BEGIN;"
                    "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p1', 'bench', "
                    "'Bench', 'BEN', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');"
                    "INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES ('w1', 'dev', 'Dev', "
                    "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');"
                    "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, "
                    "created_at, updated_at) VALUES ('build', 'w1', 'build', 'Build', 1, 'user', 't', 't'), "
                    "('review', 'w1', 'review', 'Review', 2, 'user', 't', 't');"),
        "seed");
  auto task = db->prepare(
      "INSERT INTO tasks (id, project_id, sequence_number, number, title, description, task_type, status, priority, "
      "workflow_id, current_lane_id, assignee_type, completed_at, worktree_cleanup_due_at, created_at, updated_at) "
      "VALUES (?1, 'p1', ?2, ?3, ?4, ?5, 'feature', ?6, 'P2', 'w1', 'build', 'user', ?7, ?8, ?9, ?9)");
  auto comment = db->prepare(
      "INSERT INTO task_comments (id, task_id, author, message, created_at, updated_at) VALUES (?1, ?2, 'operator', "
      "?3, ?4, ?4)");
  auto run = db->prepare(
      "INSERT INTO task_lane_runs (id, task_id, lane_id, session_id, result, summary, started_at, completed_at) VALUES "
      "(?1, ?2, ?3, 'session-1', 'success', ?4, ?5, ?5)");
  auto assignment = db->prepare(
      "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, status, started_at, "
      "completed_at, created_at, updated_at) VALUES (?1, ?2, 'w1', 'review', 'user', 'completed', ?3, ?3, ?3, ?3)");
  if (!task || !comment || !run || !assignment) {
    std::fprintf(stderr, "prepare failed\n");
    std::exit(1);
  }
  const std::string body(240, 'x');
  for (int i = 1; i <= tasks; ++i) {
    const std::string id = "task-" + std::to_string(i);
    const std::string at = "2025-03-01T10:00:" + std::to_string(10 + i % 50) + ".123456+00:00";
    const bool completed = i % 3 == 0;
    task->reset();
    check(task->run_with(id, i, "BEN-" + std::to_string(i), "Task " + std::to_string(i), body,
                         completed ? "completed" : "todo", completed ? std::optional<std::string>(at) : std::nullopt,
                         completed ? std::optional<std::string>("2025-03-02T10:00:00.123456+00:00") : std::nullopt, at),
          "task");
    for (int c = 0; c < 3; ++c) {
      comment->reset();
      check(comment->run_with(id + "-comment-" + std::to_string(c), id, body, at), "comment");
    }
    for (int r = 0; r < 2; ++r) {
      run->reset();
      check(run->run_with(id + "-run-" + std::to_string(r), id, r == 0 ? "build" : "review", body, at), "run");
    }
    assignment->reset();
    check(assignment->run_with(id + "-assignment", id, at), "assignment");
  }
  check(db->execute("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"), "commit");
}

// What the first ensure_database_initialized of a process does to an existing file.
double time_initialisation(const fs::path& file) {
  const auto start = Clock::now();
  auto db = open_configured_connection(file);
  if (!db) std::exit(1);
  check(db->execute("PRAGMA journal_mode = WAL"), "wal");
  check(apply_migrations(*db), "migrations");
  db->close();
  return millis(Clock::now() - start);
}

double time_bare_check(const fs::path& file) {
  const auto start = Clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    std::exit(1);
  char* error = nullptr;
  if (sqlite3_exec(db, "PRAGMA quick_check", nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "quick_check: %s\n", error);
    std::exit(1);
  }
  sqlite3_close(db);
  return millis(Clock::now() - start);
}

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int tasks = argc > 1 ? std::atoi(argv[1]) : quick ? 200 : 10'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : quick ? 3 : 15;

  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("tessellar-bench-db-" + std::to_string(random()));
  const fs::path file = root / "tessellar.db";
  // Filled under another name and moved into place: the connections that made it brought that name up to date, and
  // the process would otherwise take the file as migrated already.
  fill(root / "filled.db", tasks);
  fs::rename(root / "filled.db", file);
  std::printf("database: %d tasks, %.1f MB\n", tasks, static_cast<double>(fs::file_size(file)) / 1e6);

  // The real first call of this process, the comparison of the layout included.
  ::setenv("TESSELLAR_STORAGE_ROOT", root.c_str(), 1);
  const double bare_first = time_bare_check(file);
  auto start = Clock::now();
  auto path = ensure_database_initialized();
  const double first = millis(Clock::now() - start);
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().text.c_str());
    return 1;
  }
  // And of a new install: no database yet, every table made.
  const fs::path new_root = root / "new-install";
  ::setenv("TESSELLAR_STORAGE_ROOT", new_root.c_str(), 1);
  start = Clock::now();
  auto made = ensure_database_initialized();
  const double first_new = millis(Clock::now() - start);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text.c_str());
    return 1;
  }
  ::setenv("TESSELLAR_STORAGE_ROOT", root.c_str(), 1);

  std::vector<double> init;
  std::vector<double> bare;
  for (int i = 0; i < rounds; ++i) {
    // Alternate, so that drift in the machine's speed falls on both.
    if (i % 2 == 0) {
      init.push_back(time_initialisation(file));
      bare.push_back(time_bare_check(file));
    } else {
      bare.push_back(time_bare_check(file));
      init.push_back(time_initialisation(file));
    }
  }
  const double init_ms = median(init);
  const double bare_ms = median(bare);
  std::printf("first ensure_database_initialized: %.2f ms (bare open + quick_check: %.2f ms)\n", first, bare_first);
  std::printf("first ensure_database_initialized of a new install: %.2f ms\n", first_new);
  std::printf("initialisation, median of %d: %.2f ms\n", rounds, init_ms);
  std::printf("bare open + quick_check, median of %d: %.2f ms\n", rounds, bare_ms);
  std::printf("ratio initialisation / bare: %.2f (goal: at most 3.00)\n", init_ms / bare_ms);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace bench_db_init
