/*
 * Runs the schema migrations on databases laid out as an older version left them, and checks that
 * rows are carried over and that the tables end like those of a new database. Each case builds its
 * file from one shared old layout plus its own SQL, migrates it, compares query results, warnings
 * and layout, and then migrates again, since the passes must be repeatable. The later tests take
 * up what a repeated pass must leave alone, how a failing step ends the pass, and the rules for
 * task prefixes.
 */
#include "core/migrations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/database.hpp"
#include "core/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessellar::core;

// The tables of an older version, as that version created them: columns that later versions added are missing,
// `projects` has no task prefix, and there is no task_repositories table yet. Tables not listed here are new.
constexpr const char* legacy_layout = R"(
CREATE TABLE projects (
  id TEXT PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT,
  default_repository_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE repositories (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  slug TEXT NOT NULL,
  name TEXT NOT NULL,
  local_path TEXT,
  remote_url TEXT,
  default_branch TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
);
CREATE TABLE agents (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE roles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE tasks (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  sequence_number INTEGER NOT NULL,
  number TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT,
  task_type TEXT NOT NULL,
  status TEXT NOT NULL,
  priority TEXT NOT NULL,
  workflow_id TEXT,
  current_lane_id TEXT,
  assignee_type TEXT NOT NULL,
  assignee_id TEXT,
  repository_id TEXT,
  parent_task_id TEXT,
  archived INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE task_dependencies (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  blocker_task_id TEXT NOT NULL,
  blocked_task_id TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE task_comments (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  author TEXT NOT NULL,
  message TEXT NOT NULL,
  interrupt_agent INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  project_id TEXT,
  session_path TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE session_list_entries (
  session_id TEXT PRIMARY KEY,
  dismissed_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE mailbox_message_deliveries (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL,
  recipient_type TEXT NOT NULL,
  recipient_id TEXT,
  recipient_label TEXT NOT NULL,
  assignment_id TEXT,
  read_at TEXT,
  read_session_id TEXT,
  last_notified_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE channel_activity (
  id TEXT PRIMARY KEY,
  channel_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  message_kind TEXT NOT NULL,
  external_message_id TEXT,
  chat_id TEXT,
  session_id TEXT,
  run_id TEXT,
  body TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE task_lane_runs (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  lane_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  result TEXT NOT NULL,
  notes TEXT,
  started_at TEXT NOT NULL,
  completed_at TEXT
);
CREATE TABLE task_lane_assignments (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  workflow_id TEXT NOT NULL,
  lane_id TEXT NOT NULL,
  worker_type TEXT NOT NULL,
  worker_id TEXT,
  status TEXT NOT NULL,
  session_id TEXT,
  runtime_cwd TEXT,
  role_queue_entry_id TEXT,
  role_instance_id TEXT,
  prompt TEXT,
  started_at TEXT NOT NULL,
  completed_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE task_browser_sessions (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL UNIQUE,
  window_label TEXT NOT NULL,
  current_url TEXT,
  page_title TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE project_secret_metadata (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  secret_key TEXT NOT NULL,
  description TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_rotated_at TEXT NOT NULL,
  UNIQUE (project_id, secret_key)
);
CREATE TABLE remote_access_settings (
  id TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0,
  bind_host TEXT NOT NULL DEFAULT '0.0.0.0',
  port INTEGER NOT NULL DEFAULT 49500,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE workflows (
  id TEXT PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT,
  archived INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE workflow_lanes (
  id TEXT NOT NULL,
  workflow_id TEXT NOT NULL,
  lane_key TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  lane_order INTEGER NOT NULL,
  assigned_entity_type TEXT NOT NULL,
  assigned_entity_id TEXT,
  entry_prompt_template TEXT,
  success_target_lane_id TEXT,
  failure_target_lane_id TEXT,
  user_intervention_target_lane_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (workflow_id, id)
);
)";

// Owns a directory for one test's database files. Declare it before the connection, so that the
// connection is closed before the files are removed.
class MigrationTempDir {
 public:
  MigrationTempDir() {
    // Two random numbers go into the name, as several test programs may run at once in the same
    // temporary directory.
    std::random_device random;
    path_ =
        fs::temp_directory_path() / ("tessellar-migration-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  MigrationTempDir(const MigrationTempDir&) = delete;
  MigrationTempDir& operator=(const MigrationTempDir&) = delete;
  ~MigrationTempDir() {
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not let out.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct LogLine {
  std::string level;
  std::string message;
};

// Keeps the log lines of the migrations that were given its sink. One object may serve several
// passes; its lines then add up.
class Capture {
 public:
  // The returned function points back to this object, so the object must stay in place while the
  // sink is in use.
  DatabaseLogSink sink() {
    return [this](std::string_view level, std::string_view target, std::string_view message) {
      EXPECT_EQ(target, "storage.sqlite");
      // The views are copied into strings because the migration need not keep their text once the
      // call is over.
      lines.push_back({std::string(level), std::string(message)});
    };
  }
  std::string joined() const {
    std::string out;
    for (const auto& line : lines) out += line.level + ": " + line.message + "\n";
    return out;
  }
  std::vector<LogLine> lines;
};

// Errors come back as text and not as a failure of their own: they match no expected value, so the
// caller's comparison prints the reason. It reads the first column of the first row, which is why
// checks over several rows join them with group_concat.
std::string query(const sqlite::Connection& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return "prepare failed: " + stmt.error().text;
  auto row = stmt->step();
  if (!row) return "step failed: " + row.error().text;
  return *row ? stmt->column_text(0) : std::string("<no row>");
}

// Everything that makes up the layout: every schema object with its SQL, and every table's columns and foreign keys.
std::vector<std::string> layout(const sqlite::Connection& db) {
  std::vector<std::string> out;
  std::vector<std::string> tables;
  // Sorting by type and name makes the list independent of the order in which objects were
  // created, which differs between a migrated database and a new one.
  auto objects = db.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  while (objects && objects->step().value_or(false)) {
    out.push_back(objects->column_text(0) + " " + objects->column_text(1) + " on " + objects->column_text(2) + ": " +
                  objects->column_text(3));
    // The table names are collected first and their columns and foreign keys read in a second
    // loop, so all objects come before the details.
    if (objects->column_text(0) == "table") tables.push_back(objects->column_text(1));
  }
  for (const auto& table : tables) {
    // The first query lists position, name, type, NOT NULL, default and primary key of each
    // column; the second lists the foreign keys with what happens on delete. The column position
    // is part of the text, so a column added at the end instead of in its proper place counts as a
    // difference.
    for (const char* sql :
         {"SELECT cid || '|' || name || '|' || type || '|' || \"notnull\" || '|' || IFNULL(dflt_value, '-') || '|' || "
          "pk FROM pragma_table_info(?1)",
          "SELECT id || '|' || seq || '|' || \"table\" || '|' || \"from\" || '|' || IFNULL(\"to\", '-') || '|' || "
          "on_delete FROM pragma_foreign_key_list(?1)"}) {
      auto stmt = db.prepare(sql);
      if (!stmt || !stmt->bind(1, table)) continue;
      while (stmt->step().value_or(false)) out.push_back(table + ": " + stmt->column_text(0));
    }
  }
  return out;
}

// The lines that only one of two layouts has; empty when they are the same.
std::string layout_difference(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  // Comparing as sets names the lines that differ, where comparing the lists by position would
  // report everything after the first gap.
  std::string out;
  const std::set<std::string> have_set(have.begin(), have.end());
  const std::set<std::string> want_set(want.begin(), want.end());
  for (const auto& line : have_set) {
    if (!want_set.contains(line)) out += "unexpected: " + line + "\n";
  }
  for (const auto& line : want_set) {
    if (!have_set.contains(line)) out += "missing: " + line + "\n";
  }
  // Sets hide order and repeats, so lists that are unequal with equal sets are still reported.
  if (out.empty() && have != want) out = "same lines in another order";
  return out;
}

// Built on first use and then shared by all tests, as it is the same for each. If the database
// cannot be opened, the reason becomes the single line of the layout, and the size check in the
// first test stops there.
const std::vector<std::string>& fresh_layout() {
  static const std::vector<std::string> fresh = [] {
    MigrationTempDir dir;
    auto db = open_connection_at(dir.path() / "fresh.db");
    return db ? layout(*db) : std::vector<std::string>{"cannot open: " + db.error().text};
  }();
  return fresh;
}

// A database of the older layout with the case's rows, on a configured connection, not yet migrated.
sqlite::Connection legacy_database(const fs::path& file, const std::string& setup) {
  // The connection is opened without migrating, so that the older tables can be created before the
  // migrations see the file.
  auto db = open_configured_connection(file);
  if (!db) {
    ADD_FAILURE() << db.error().text;
    return {};
  }
  // Durability is of no interest here, and every rebuild commits.
  auto done = db->execute("PRAGMA synchronous = OFF;" + std::string(legacy_layout) + setup);
  // A mistake in a case's SQL is reported as the fixture's, so that it is not taken for a fault of
  // the migration that follows.
  if (!done) ADD_FAILURE() << "fixture: " << done.error().text;
  return std::move(*db);
}

// One query and the text its first row must give, both before and after the second pass.
struct Check {
  const char* query;
  const char* expected;
};

// One older database and what must become of it. The constructor exists for its defaults: most
// cases expect no warning and a layout like a new database's, and can leave both out.
struct MigrationCase {
  MigrationCase(const char* name, const char* setup, std::vector<Check> checks, std::vector<const char*> warnings = {},
                bool ends_like_fresh = true)
      : name(name),
        setup(setup),
        checks(std::move(checks)),
        warnings(std::move(warnings)),
        ends_like_fresh(ends_like_fresh) {}
  const char* name;
  // Runs right after the shared old layout. ALTER TABLE at its start adds columns that versions in
  // between already had, so a case can store values in them which the migration has to respect or
  // repair.
  const char* setup;
  // For prefixes, "Mobile App" gives its initials MA and "Website" its first three letters WEB;
  // the second Website becomes WEB2. "42" may not start with a digit and becomes P42, "x" is
  // doubled to XX, "!!!" falls back to PR, and nine initials are cut to the eight of ABCDEFGH. The
  // project tessellar gets TSL although it was created last.
  std::vector<Check> checks;
  std::vector<const char*> warnings;  // text each expected warning holds, in order
  // False where a table is meant to keep its older layout; the comparison with a new database and
  // the strict rules of the second pass are then left out.
  bool ends_like_fresh;
};

// The rows of the table-driven test. Creation times in them matter: where two rows want the same
// prefix or slug, the earlier one keeps it. Short values such as 't' stand in columns whose
// content plays no part in the case.
std::vector<MigrationCase> cases() {
  // Stored prefixes yield to the tasks' numbers when these agree: p-tsl holds "tsl" but its tasks
  // are OPS-1 and ops-7, so it becomes OPS. The tasks of p-mixed disagree, so its name gives MIX.
  // Those of p-tslnum agree on TSL, which belongs to tessellar, so its name gives LED. A prefix
  // such as TSLNUM is kept, and " abc " is trimmed and written as ABC.
  return {
      {"project prefixes from names",
       "INSERT INTO projects (id, slug, name, created_at, updated_at) VALUES "
       "('tessellar', 'tessellar', 'Tessellar', '2024-09-01', 't'),"
       "('a', 'mobile', 'Mobile App', '2024-01-01', 't'),"
       "('b', 'web', 'Website', '2024-01-02', 't'),"
       "('c', 'web-2', 'Website', '2024-01-03', 't'),"
       "('d', 'answer', '42', '2024-01-04', 't'),"
       "('e', 'x', 'x', '2024-01-05', 't'),"
       "('f', '---', '!!!', '2024-01-06', 't'),"
       "('g', 'nine', 'a b c d e f g h i', '2024-01-07', 't');",
       {{"SELECT group_concat(id || '=' || task_prefix, ' ') FROM (SELECT * FROM projects ORDER BY id)",
         "a=MA b=WEB c=WEB2 d=P42 e=XX f=PR g=ABCDEFGH tessellar=TSL"}}},
      {"project prefixes from stored values and task numbers",
       "ALTER TABLE projects ADD COLUMN task_prefix TEXT;"
       "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES "
       "('tessellar', 'tessellar', 'Tessellar', NULL, '2024-09-01', 't'),"
       "('p-tsl', 'ops', 'Operations', 'tsl', '2024-01-01', 't'),"
       "('p-trim', 'trim', 'Trimmed', ' abc ', '2024-01-02', 't'),"
       "('p-mixed', 'mixed', 'Mixed', NULL, '2024-01-03', 't'),"
       "('p-own', 'own', 'Own', 'TSLNUM', '2024-01-04', 't'),"
       "('p-tslnum', 'ledger', 'Ledger', NULL, '2024-01-05', 't');"
       "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, assignee_type, "
       "created_at, updated_at) VALUES "
       "('t1', 'p-tsl', 1, 'OPS-1', 'T', 'f', 'todo', 'P2', 'user', 't', 't'),"
       "('t2', 'p-tsl', 2, 'ops-7', 'T', 'f', 'todo', 'P2', 'user', 't', 't'),"
       "('t3', 'p-mixed', 1, 'OPS-1', 'T', 'f', 'todo', 'P2', 'user', 't', 't'),"
       "('t4', 'p-mixed', 2, 'DEV-2', 'T', 'f', 'todo', 'P2', 'user', 't', 't'),"
       "('t5', 'p-tslnum', 1, 'TSL-1', 'T', 'f', 'todo', 'P2', 'user', 't', 't'),"
       "('t6', 'p-tslnum', 2, 'TSL-2', 'T', 'f', 'todo', 'P2', 'user', 't', 't');",
       {{"SELECT group_concat(id || '=' || task_prefix, ' ') FROM (SELECT * FROM projects ORDER BY id)",
         "p-mixed=MIX p-own=TSLNUM p-trim=ABC p-tsl=OPS p-tslnum=LED tessellar=TSL"}}},
      {"agent and role columns, normalisations and slugs",
       "ALTER TABLE agents ADD COLUMN scope TEXT; ALTER TABLE agents ADD COLUMN project_id TEXT;"
       "ALTER TABLE agents ADD COLUMN slug TEXT; ALTER TABLE agents ADD COLUMN direct_permissions TEXT;"
       "INSERT INTO agents (id, name, scope, project_id, slug, direct_permissions, created_at, updated_at) VALUES "
       "('a1', 'Code Reviewer', 'team', 'p1', NULL, NULL, '2024-01-01', 't'),"
       "('a2', 'Code Reviewer', 'project', 'p1', '  ', '  ', '2024-01-02', 't'),"
       "('a3', '!!!', 'project', 'p1', NULL, '[\"x\"]', '2024-01-03', 't'),"
       "('a4', 'Boss', 'project', 'p1', 'supervisor', '[]', '2024-01-04', 't'),"
       "('a5', 'Keeper', 'global', 'p1', 'keeper', '[]', '2024-01-05', 't');"
       "INSERT INTO roles (id, name, created_at, updated_at) VALUES ('r1', 'Planner', '2024-01-01', 't'),"
       "('r2', '', '2024-01-02', 't');",
       {{"SELECT group_concat(id || ':' || slug || ':' || scope || ':' || IFNULL(project_id, '-') || ':' || "
         "direct_permissions, ' ') FROM (SELECT * FROM agents ORDER BY id)",
         "a1:code-reviewer:global:-:[] a2:code-reviewer-2:project:p1:[] a3:agent:project:p1:[\"x\"] "
         "a4:supervisor:global:-:[] a5:keeper:global:-:[]"},
        {"SELECT group_concat(id || ':' || slug || ':' || capacity || ':' || thinking_level, ' ') FROM (SELECT * FROM "
         "roles ORDER BY id)",
         "r1:planner:1:off r2:role:1:off"}}},
      {"duplicate stored slugs are renamed, not fatal",
       "ALTER TABLE agents ADD COLUMN slug TEXT; ALTER TABLE roles ADD COLUMN slug TEXT;"
       "INSERT INTO agents (id, name, slug, created_at, updated_at) VALUES "
       "('a-new', 'Reviewer', 'reviewer', '2024-02-01', 't'), ('a-old', 'Reviewer', 'reviewer', '2024-01-01', 't'),"
       "('a-taken', 'Other', 'reviewer-2', '2024-03-01', 't');"
       "INSERT INTO roles (id, name, slug, created_at, updated_at) VALUES "
       "('r1', 'Dev', 'dev', '2024-01-01', 't'), ('r2', 'Dev', 'dev', '2024-01-02', 't');",
       {{"SELECT group_concat(id || '=' || slug, ' ') FROM (SELECT * FROM agents ORDER BY id)",
         "a-new=reviewer-3 a-old=reviewer a-taken=reviewer-2"},
        {"SELECT group_concat(id || '=' || slug, ' ') FROM (SELECT * FROM roles ORDER BY id)", "r1=dev r2=dev-2"}},
       {"agent a-new shared the slug reviewer", "role r2 shared the slug dev"}},
      {"task columns, counters, stale cleanup state and legacy times",
       "ALTER TABLE tasks ADD COLUMN whip_max_attempts INTEGER; ALTER TABLE tasks ADD COLUMN completed_at TEXT;"
       "ALTER TABLE tasks ADD COLUMN worktree_cleanup_last_error TEXT;"
       "ALTER TABLE task_lane_assignments ADD COLUMN whip_count INTEGER;"
       "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, assignee_type, "
       "whip_max_attempts, completed_at, worktree_cleanup_last_error, created_at, updated_at) VALUES "
       "('t1', 'p1', 1, 'A-1', 'T', 'f', 'todo', 'P2', 'user', -1, '2025-01-01T00:00:00+00:00', 'err', "
       "'2025-05-01T10:00:00.123NZ', '2025-05-01T10:00:00nz'),"
       "('t2', 'p1', 2, 'A-2', 'T', 'f', 'todo', 'P2', 'user', NULL, NULL, NULL, 't', 't'),"
       "('t3', 'p1', 3, 'A-3', 'T', 'f', 'todo', 'P2', 'user', 4, NULL, NULL, 't', 't');"
       "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, status, whip_count, "
       "started_at, created_at, updated_at) VALUES ('a1', 't2', 'w', 'l', 'agent', 'done', -3, "
       "'2025-05-01T10:00:00.5NZ', 't', 't');"
       "INSERT INTO task_lane_runs (id, task_id, lane_id, session_id, result, started_at) VALUES "
       "('r1', 't2', 'l', 's', 'ok', '2025-05-01T10:00:00.123456NZ');",
       {{"SELECT group_concat(id || ':' || whip_max_attempts || ':' || auto_blocked_by_dependencies || ':' || "
         "IFNULL(completed_at, '-') || ':' || IFNULL(worktree_cleanup_last_error, '-'), ' ') FROM (SELECT * FROM tasks "
         "ORDER BY id)",
         "t1:10:0:-:- t2:10:0:-:- t3:4:0:-:-"},
        {"SELECT created_at || ' ' || updated_at FROM tasks WHERE id = 't1'",
         "2025-05-01T10:00:00.123Z 2025-05-01T10:00:00Z"},
        {"SELECT whip_count || ':' || unanswered_whip_count || ':' || started_at FROM task_lane_assignments",
         "0:0:2025-05-01T10:00:00.5Z"},
        {"SELECT started_at || ':' || IFNULL(summary, '-') FROM task_lane_runs", "2025-05-01T10:00:00.123456Z:-"}}},
      {"completed tasks get their worktree cleanup scheduled",
       "ALTER TABLE tasks ADD COLUMN completed_at TEXT; ALTER TABLE tasks ADD COLUMN worktree_cleanup_due_at TEXT;"
       "ALTER TABLE tasks ADD COLUMN worktree_cleanup_completed_at TEXT;"
       "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, assignee_type, "
       "completed_at, worktree_cleanup_due_at, worktree_cleanup_completed_at, created_at, updated_at) VALUES "
       "('by-run', 'p1', 1, 'A-1', 'T', 'f', 'completed', 'P2', 'user', NULL, NULL, '2025-01-01', 't', "
       "'2025-06-01T00:00:00+00:00'),"
       "('by-assignment', 'p1', 2, 'A-2', 'T', 'f', 'completed', 'P2', 'user', NULL, NULL, NULL, 't', "
       "'2025-06-01T00:00:00+00:00'),"
       "('by-own-time', 'p1', 3, 'A-3', 'T', 'f', 'completed', 'P2', 'user', '2024-12-31T23:30:00.25-02:00', NULL, "
       "NULL, 't', 't'),"
       "('by-update', 'p1', 4, 'A-4', 'T', 'f', 'completed', 'P2', 'user', NULL, NULL, NULL, 't', "
       "'2024-02-28T08:00:00Z'),"
       "('done', 'p1', 5, 'A-5', 'T', 'f', 'completed', 'P2', 'user', '2025-01-01T00:00:00+00:00', "
       "'2025-01-02T00:00:00+00:00', '2025-01-03T00:00:00+00:00', 't', 't'),"
       "('finished', 'p1', 6, 'A-6', 'T', 'f', 'completed', 'P2', 'user', '2025-01-01T00:00:00+00:00', NULL, "
       "'2025-01-02T00:00:00+00:00', 't', 't');"
       "INSERT INTO task_lane_runs (id, task_id, lane_id, session_id, result, started_at, completed_at) VALUES "
       "('r1', 'by-run', 'l', 's', 'ok', 't', '2025-04-01T10:00:00+00:00'),"
       "('r2', 'by-run', 'l', 's', 'ok', 't', '2025-05-01T10:00:00+00:00'),"
       "('r3', 'by-assignment', 'l', 's', 'ok', 't', '2025-05-01T10:00:00+00:00');"
       "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, status, started_at, "
       "completed_at, created_at, updated_at) VALUES ('a1', 'by-assignment', 'w', 'l', 'agent', 'done', 't', "
       "'2025-03-01T10:00:00.000001+00:00', 't', 't');",
       {{"SELECT group_concat(id || ' ' || completed_at || ' ' || IFNULL(worktree_cleanup_due_at, '-') || ' ' || "
         "IFNULL(worktree_cleanup_completed_at, '-'), ' | ') FROM (SELECT * FROM tasks ORDER BY id)",
         "by-assignment 2025-03-01T10:00:00.000001+00:00 2025-03-02T10:00:00.000001+00:00 - | "
         "by-own-time 2024-12-31T23:30:00.25-02:00 2025-01-01T23:30:00.250-02:00 - | "
         "by-run 2025-05-01T10:00:00+00:00 - 2025-01-01 | "
         "by-update 2024-02-28T08:00:00Z 2024-02-29T08:00:00+00:00 - | "
         "done 2025-01-01T00:00:00+00:00 2025-01-02T00:00:00+00:00 2025-01-03T00:00:00+00:00 | "
         "finished 2025-01-01T00:00:00+00:00 - 2025-01-02T00:00:00+00:00"}}},
      {"a completion time that is no RFC 3339 text is logged, not fatal",
       "ALTER TABLE tasks ADD COLUMN completed_at TEXT;"
       "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, assignee_type, "
       "completed_at, created_at, updated_at) VALUES "
       "('bad-only', 'p1', 1, 'A-1', 'T', 'f', 'completed', 'P2', 'user', NULL, 't', 'yesterday'),"
       "('bad-own', 'p1', 2, 'A-2', 'T', 'f', 'completed', 'P2', 'user', '2025-13-01T00:00:00Z', 't', 't');"
       "INSERT INTO task_lane_runs (id, task_id, lane_id, session_id, result, started_at, completed_at) VALUES "
       "('r1', 'bad-own', 'l', 's', 'ok', 't', '2025-05-01T10:00:00+00:00');",
       {{"SELECT group_concat(id || ' ' || IFNULL(completed_at, '-') || ' ' || IFNULL(worktree_cleanup_due_at, '-'), "
         "' | ') FROM (SELECT * FROM tasks ORDER BY id)",
         "bad-only - - | bad-own 2025-13-01T00:00:00Z 2025-05-02T10:00:00+00:00"}},
       {"bad-only has no RFC 3339 completion time (yesterday)",
        "bad-own has a completion time that is not RFC 3339 (2025-13-01T00:00:00Z)"}},
      {"workflow lanes: owners by slug and legacy transitions",
       "ALTER TABLE agents ADD COLUMN slug TEXT; ALTER TABLE roles ADD COLUMN slug TEXT;"
       "INSERT INTO agents (id, name, slug, created_at, updated_at) VALUES ('agent-1', 'Builder', 'builder', 't', 't');"
       "INSERT INTO roles (id, name, slug, created_at, updated_at) VALUES ('role-1', 'Reviewer', 'reviewer', 't', 't');"
       "INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES ('w', 'w', 'W', 't', 't');"
       "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, "
       "assigned_entity_id, success_target_lane_id, failure_target_lane_id, user_intervention_target_lane_id, "
       "created_at, updated_at) VALUES "
       "('a', 'w', 'a', 'A', 1, 'agent', 'agent-1', 'b', NULL, NULL, 't', 't'),"
       "('b', 'w', 'b', 'B', 2, 'role', 'role-1', ' ', 'a', 'c', 't', 't'),"
       "('c', 'w', 'c', 'C', 3, 'agent', 'builder', NULL, 'a', '  ', 't', 't'),"
       "('d', 'w', 'd', 'D', 4, 'user', NULL, NULL, NULL, NULL, 't', 't');",
       {{"SELECT group_concat(id || ':' || IFNULL(assigned_entity_id, '-') || ':' || success_transition_type || ':' || "
         "failure_transition_type, ' ') FROM (SELECT * FROM workflow_lanes ORDER BY id)",
         "a:builder:lane:end b:reviewer:end:user_intervention c:builder:end:lane d:-:end:end"}}},
      {"task repository links come from each task's repository once",
       "INSERT INTO projects (id, slug, name, created_at, updated_at) VALUES ('p1', 'p1', 'P', 't', 't');"
       "INSERT INTO repositories (id, project_id, slug, name, created_at, updated_at) VALUES ('r1', 'p1', 'r', 'R', "
       "'t', 't');"
       "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, assignee_type, "
       "repository_id, created_at, updated_at) VALUES "
       "('t1', 'p1', 1, 'P-1', 'T', 'f', 'todo', 'P2', 'user', 'r1', 't', '2025-01-01T00:00:00+00:00'),"
       "('t2', 'p1', 2, 'P-2', 'T', 'f', 'todo', 'P2', 'user', NULL, 't', 't');",
       {{"SELECT group_concat(task_id || ':' || repository_id || ':' || created_at) FROM task_repositories",
         "t1:r1:2025-01-01T00:00:00+00:00"},
        {"SELECT mode FROM repositories", "existing"}}},
      {"other older tables gain their columns with rows kept",
       "INSERT INTO projects (id, slug, name, created_at, updated_at) VALUES ('p1', 'p1', 'P', 't', 't');"
       "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, assignee_type, "
       "created_at, updated_at) VALUES ('t1', 'p1', 1, 'P-1', 'T', 'f', 'todo', 'P2', 'user', 't', 't');"
       "INSERT INTO sessions (id, session_path, title, created_at, updated_at) VALUES "
       "('s1', '/s1.jsonl', 'One', '2025-01-01T00:00:00.1NZ', 't'), ('s2', '/s2.jsonl', 'Two', 't', 't');"
       "INSERT INTO task_comments (id, task_id, author, message, created_at, updated_at) VALUES "
       "('c1', 't1', 'me', 'hello', '2025-01-01T00:00:00.1NZ', 't');"
       "INSERT INTO mailbox_message_deliveries (id, message_id, recipient_type, recipient_label, created_at, "
       "updated_at) VALUES ('d1', 'm1', 'user', 'U', 't', 't');"
       "INSERT INTO remote_access_settings (id, enabled, created_at, updated_at) VALUES ('default', 1, 't', 't');"
       "INSERT INTO project_secret_metadata (id, project_id, secret_key, created_at, updated_at, last_rotated_at) "
       "VALUES ('m1', 'p1', 'KEY', 't', 't', 't');"
       "INSERT INTO task_browser_sessions (id, task_id, window_label, created_at, updated_at) VALUES "
       "('b1', 't1', 'w', 't', 't');"
       "INSERT INTO channel_activity (id, channel_id, direction, message_kind, body, status, created_at, updated_at) "
       "VALUES ('a1', 'c1', 'outbound', 'response', 'Held reply', 'queued', 't', 't');",
       {{"SELECT group_concat(id || ':' || session_kind || ':' || lifecycle_state || ':' || transcript_exists || ':' "
         "|| created_at, ' ') FROM (SELECT * FROM sessions ORDER BY id)",
         "s1:standalone:active:1:2025-01-01T00:00:00.1Z s2:standalone:active:1:t"},
        {"SELECT origin_type || ':' || created_at FROM task_comments", "user:2025-01-01T00:00:00.1Z"},
        {"SELECT comment_count || ':' || unread_comment_count FROM tasks", "1:0"},
        {"SELECT id || ':' || IFNULL(archived_at, '-') FROM mailbox_message_deliveries", "d1:-"},
        {"SELECT enabled || ':' || use_tailscale || ':' || port FROM remote_access_settings", "1:0:49500"},
        {"SELECT has_stored_value FROM project_secret_metadata", "1"},
        {"SELECT inspect_mode || ':' || dom_revision FROM task_browser_sessions", "0:0"},
        {"SELECT body || ':' || status || ':' || IFNULL(held_until, '-') || ':' || IFNULL(update_id, '-') || ':' || "
         "confirmed_pieces FROM channel_activity",
         "Held reply:queued:-:-:0"}}},
      {"a table whose rows break the current layout is left as it is",
       "DROP TABLE sessions;"
       "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT "
       "NULL);"
       "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 'One', 't', 't'), ('s2', 'Two', 't', "
       "'t');",
       {{"SELECT group_concat(id || ':' || quote(session_path), ' ') FROM (SELECT * FROM sessions ORDER BY id)",
         "s1:'' s2:''"}},
       {"Table sessions keeps its older layout: UNIQUE constraint failed: sessions.session_path"},
       false},
  };
}

// Takes each case through the same steps: build the old database, migrate, compare rows, warnings
// and layout, then migrate again and compare once more.
TEST(Migrations, OlderLayoutsEndLikeANewDatabase) {
  // Guards the comparison itself: had the listing failed, two nearly empty layouts could agree and
  // every case would pass.
  ASSERT_GT(fresh_layout().size(), 500u);
  for (const auto& c : cases()) {
    // Names the case in each failure below, as all of them run through the same lines.
    SCOPED_TRACE(c.name);
    MigrationTempDir dir;
    auto db = legacy_database(dir.path() / "legacy.db", c.setup);
    Capture log;
    auto done = apply_migrations(db, log.sink());
    ASSERT_TRUE(done) << done.error().text;

    // For the cleanup of worktrees, the due time is the completion time plus one day. The
    // assignment's time comes before the run's, of several runs the latest counts, and the task's
    // update time is the last resort. So 2024-02-28T08:00:00Z gives 2024-02-29T08:00:00+00:00, and
    // 2024-12-31T23:30:00.25-02:00 gives 2025-01-01T23:30:00.250-02:00 with its offset kept. A
    // task whose cleanup is already completed gets no due time.
    for (const auto& check : c.checks) EXPECT_EQ(query(db, check.query), check.expected) << check.query;

    std::vector<std::string> warnings;
    for (const auto& line : log.lines) {
      // Other levels are left out: a pass may report its ordinary work, and what a case fixes is
      // the warnings.
      if (line.level == "warn") warnings.push_back(line.message);
    }
    // The numbers must agree before the loop uses one index for both lists, hence ASSERT. In the
    // case of duplicate slugs, two are expected: agent a-new loses "reviewer" to the older a-old
    // and becomes reviewer-3, because a-taken already holds reviewer-2, and role r2 becomes dev-2.
    ASSERT_EQ(warnings.size(), c.warnings.size()) << log.joined();
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      // Only a part of each warning is compared, so its wording around that part may change. A bad
      // completion time is such a warning: month 13 stays in the task's own column, and the due
      // time is reckoned from its run of 2025-05-01, giving 2025-05-02T10:00:00+00:00.
      EXPECT_NE(warnings[i].find(c.warnings[i]), std::string::npos) << warnings[i];
    }

    const auto migrated = layout(db);
    // The exception is a sessions table that had no session_path. Both of its rows end with an
    // empty path, which the current UNIQUE rule does not allow twice, so the table keeps its rows
    // and its older layout, and a warning says so.
    if (c.ends_like_fresh) {
      EXPECT_EQ(layout_difference(migrated, fresh_layout()), "");
    }

    // A second pass finds nothing to do.
    const auto changes = db.total_changes();
    Capture second;
    // The count of changes was taken just before this pass. Queries and listings do not alter it,
    // so a difference later comes from the migration.
    ASSERT_TRUE(apply_migrations(db, second.sink()));
    EXPECT_EQ(layout_difference(layout(db), migrated), "");
    // Repeating the checks shows values that a second pass would change again, such as a slug
    // numbered once more or a prefix derived anew from the one just stored.
    for (const auto& check : c.checks) EXPECT_EQ(query(db, check.query), check.expected) << check.query;
    if (c.ends_like_fresh) {
      // SQLite counts each row an UPDATE touches even when its value stays the same, so the repair
      // statements must select just the rows that need them.
      EXPECT_EQ(db.total_changes(), changes);
      // A result of 0 means the message begins with "Rebuilt"; a second pass that rebuilds a table
      // would mean its layout is never recognised as current.
      for (const auto& line : second.lines) EXPECT_NE(line.message.find("Rebuilt"), 0u) << line.message;
    }
  }
}

// The first pass creates all tables in an empty file without a word in the log, and the second
// changes no row. One Capture serves both, so the last check covers the two together.
TEST(Migrations, NewDatabasePassesWriteAndLogNothing) {
  MigrationTempDir dir;
  // This opens the file without migrating it, so the pass under test is the one that creates the
  // tables.
  auto db = open_configured_connection(dir.path() / "new.db");
  ASSERT_TRUE(db) << db.error().text;
  Capture log;
  ASSERT_TRUE(apply_migrations(*db, log.sink()));
  EXPECT_EQ(layout_difference(layout(*db), fresh_layout()), "");
  EXPECT_TRUE(log.lines.empty()) << log.joined();
  const auto changes = db->total_changes();
  ASSERT_TRUE(apply_migrations(*db, log.sink()));
  EXPECT_EQ(db->total_changes(), changes);
  EXPECT_TRUE(log.lines.empty()) << log.joined();
}

// The old layout had targets but no transition types, so the first pass derives the types; later
// passes must tell a derived or chosen value from one not filled in yet.
TEST(Migrations, LaneStoredWithEndStaysEnd) {
  MigrationTempDir dir;
  auto db =
      legacy_database(dir.path() / "legacy.db",
                      "INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES ('w', 'w', 'W', 't', "
                      "'t');"
                      "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, "
                      "assigned_entity_type, success_target_lane_id, user_intervention_target_lane_id, "
                      "created_at, updated_at) VALUES ('a', 'w', 'a', 'A', 1, 'user', 'b', 'b', 't', 't'),"
                      "('b', 'w', 'b', 'B', 2, 'user', NULL, NULL, 't', 't');");
  Capture log;
  // Lane a has a success target, which gives "lane", and a target for the user's intervention,
  // which gives "user_intervention" for failure. Lane b has no targets and gets "end" twice.
  ASSERT_TRUE(apply_migrations(db, log.sink()));
  EXPECT_EQ(query(db,
                  "SELECT success_transition_type || ':' || failure_transition_type FROM workflow_lanes WHERE id "
                  "= 'a'"),
            "lane:user_intervention");

  // The operator ends the lane on both outcomes, leaving the old targets in place; a lane type set to "lane"
  // without a target stays too.
  ASSERT_TRUE(
      db.execute("UPDATE workflow_lanes SET success_transition_type = 'end', failure_transition_type = 'end' "
                 "WHERE id = 'a'; UPDATE workflow_lanes SET success_transition_type = 'lane' WHERE id = 'b'"));
  // Both lanes now hold types that their targets contradict: a says "end" with targets in place,
  // and b says "lane" without one. Deriving the types again here would undo the operator's choice.
  ASSERT_TRUE(apply_migrations(db, log.sink()));
  EXPECT_EQ(query(db,
                  "SELECT group_concat(success_transition_type || ':' || failure_transition_type, ' ') FROM "
                  "(SELECT * FROM workflow_lanes ORDER BY id)"),
            "end:end lane:end");

  // Blank types are always read from the targets.
  ASSERT_TRUE(db.execute("UPDATE workflow_lanes SET success_transition_type = ' ' WHERE id = 'a'"));
  ASSERT_TRUE(apply_migrations(db, log.sink()));
  // The single space counts as blank, and lane a still has b as its success target, so the type is
  // "lane" again.
  EXPECT_EQ(query(db, "SELECT success_transition_type FROM workflow_lanes WHERE id = 'a'"), "lane");
}

// Links are filled from the tasks' repository_id when the old database is first migrated. The task
// keeps that column afterwards, so a pass that read it each time would bring back links a user has
// removed.
TEST(Migrations, RemovedTaskRepositoryLinkStaysRemoved) {
  MigrationTempDir dir;
  auto db =
      legacy_database(dir.path() / "legacy.db",
                      "INSERT INTO projects (id, slug, name, created_at, updated_at) VALUES ('p1', 'p1', 'P', 't', "
                      "'t');"
                      "INSERT INTO repositories (id, project_id, slug, name, created_at, updated_at) VALUES "
                      "('r1', 'p1', 'r', 'R', 't', 't');"
                      "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, "
                      "priority, assignee_type, repository_id, created_at, updated_at) VALUES ('t1', 'p1', 1, "
                      "'P-1', 'T', 'f', 'todo', 'P2', 'user', 'r1', 't', 't');");
  Capture log;
  ASSERT_TRUE(apply_migrations(db, log.sink()));
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM task_repositories"), "1");
  ASSERT_TRUE(db.execute("DELETE FROM task_repositories"));
  // The column still names r1 here, and the empty table is no sign that the links have yet to be
  // made.
  ASSERT_TRUE(apply_migrations(db, log.sink()));
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM task_repositories"), "0");
}

// Starts from the current layout, not the old one: the rows are written after a first pass, so the
// second shows that ids are turned into slugs on a database that needs no rebuild.
TEST(Migrations, TaskOwnersHeldByIdBecomeSlugs) {
  MigrationTempDir dir;
  auto db = open_configured_connection(dir.path() / "owners.db");
  ASSERT_TRUE(db) << db.error().text;
  Capture log;
  ASSERT_TRUE(apply_migrations(*db, log.sink()));
  auto seeded = db->execute(
      "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p1', 'p1', 'P', 'P', 't', "
      "'t');"
      "INSERT INTO agents (id, slug, name, created_at, updated_at) VALUES ('agent-1', 'builder', 'B', 't', 't');"
      "INSERT INTO roles (id, slug, name, created_at, updated_at) VALUES ('role-1', 'reviewer', 'R', 't', 't');"
      "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, "
      "assignee_type, assignee_id, created_at, updated_at) VALUES "
      "('t1', 'p1', 1, 'P-1', 'T', 'task', 'ready', 'P2', 'agent', 'agent-1', 't', 't'),"
      "('t2', 'p1', 2, 'P-2', 'T', 'task', 'ready', 'P2', 'role', 'role-1', 't', 't'),"
      "('t3', 'p1', 3, 'P-3', 'T', 'task', 'ready', 'P2', 'agent', 'builder', 't', 't'),"
      "('t4', 'p1', 4, 'P-4', 'T', 'task', 'ready', 'P2', 'agent', 'someone-else', 't', 't');");
  ASSERT_TRUE(seeded) << seeded.error().text;
  ASSERT_TRUE(apply_migrations(*db, log.sink()));
  // agent-1 and role-1 are ids and become the slugs of their rows. t3 already holds a slug, and t4
  // names nobody known, so both stay as they are. The inner ORDER BY fixes the order in which
  // group_concat joins the four.
  EXPECT_EQ(query(*db, "SELECT group_concat(assignee_id, ' ') FROM (SELECT assignee_id FROM tasks ORDER BY id)"),
            "builder reviewer builder someone-else");
}

// Both failures are set up through the database file itself: one that may not be written, and one
// with a table the schema cannot build on. The exact text matters, as it names the step along with
// SQLite's own reason.
TEST(Migrations, StepFailuresEndThePassWithTheirText) {
  MigrationTempDir dir;
  const fs::path file = dir.path() / "tessellar.db";
  // The connection is a temporary and is closed at the end of this statement; what stays is a
  // complete database on disk for the read-only open.
  ASSERT_TRUE(open_connection_at(file));
  // On a file it may not write, the first statement that needs a write lock ends the pass.
  auto read_only = sqlite::Connection::open(file.string(), sqlite::open_read_only);
  ASSERT_TRUE(read_only) << read_only.error().text;
  // The schema is complete, so creating it asks for no write, and the first backfill is where the
  // pass stops. No sink is given, so the error must come through the result.
  auto done = apply_migrations(*read_only);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text,
            "Unable to backfill direct_permissions for agents: attempt to write a readonly database");

  // An older table that an index of the batch cannot be made on ends the batch, and with it the pass.
  auto odd = open_configured_connection(dir.path() / "odd.db");
  ASSERT_TRUE(odd) << odd.error().text;
  // The batch finds a repositories table and leaves it, although it lacks project_id; an index
  // over that column then has nothing to stand on.
  ASSERT_TRUE(odd->execute("CREATE TABLE repositories (id TEXT PRIMARY KEY, slug TEXT)"));
  auto bad_batch = apply_migrations(*odd);
  ASSERT_FALSE(bad_batch);
  EXPECT_EQ(bad_batch.error().text, "Unable to initialize Tessellar database schema: no such column: project_id");
}

// Covers the two helpers behind the prefix cases: one judges a text as a prefix, the other takes
// the prefix out of a task number. An empty optional means the text gives none.
TEST(Migrations, TaskPrefixCandidates) {
  struct Case {
    const char* text;
    std::optional<std::string> prefix;
  };
  // Blanks around the text go first, the ideographic space and the tab included, then letters
  // become capitals: the sharp s turns into SS, so "straße" gives the seven letters STRASSE. The
  // result must have 2 to 8 ASCII letters or digits and begin with a letter, which rules out
  // "1ab", "a", the nine letters of "abcdefghi" and accented letters.
  const Case candidates[] = {
      {" abc ", "ABC"}, {"a1", "A1"}, {"\u3000web\t", "WEB"}, {"stra\u00dfe", "STRASSE"}, {"1ab", {}},
      {"a", {}},        {"ab-c", {}}, {"abcdefghi", {}},      {"abcdefgh", "ABCDEFGH"},   {"\u00e9t\u00e9", {}},
  };
  for (const auto& c : candidates) EXPECT_EQ(normalize_task_prefix_candidate(c.text), c.prefix) << c.text;

  // A number is a prefix, a hyphen and digits to the end. "WEB-" has no digits, "WEB-1a" has more
  // than digits, "WEB12" has no hyphen and "A-B-3" has one too many. The part before the hyphen
  // follows the rules above, so " ops -7" gives OPS.
  const Case numbers[] = {
      {"web-12", "WEB"}, {"A-B-3", {}}, {"WEB-", {}}, {"WEB-1a", {}}, {"WEB12", {}}, {" ops -7", "OPS"},
  };
  for (const auto& c : numbers) EXPECT_EQ(task_prefix_from_number(c.text), c.prefix) << c.text;
}

}  // namespace
