/*
 * Exercises the SQLite layer against real files: the schema and its constraints, the connection
 * pool, kept statements, snapshots, and the migration that a process runs when it first opens a
 * store. Tests work in a temporary folder of their own and mostly reach the database through
 * open_at, which migrates, or open_configured_connection, which does not. What the process
 * remembers about migrated files and idle connections is shared by the tests, so those that depend
 * on a first initialisation run in a child process. In many places a dropped index, a temporary
 * table or a counter serves as a probe for work that cannot be seen directly.
 */
#include "core/database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/migrations.hpp"
#include "core/schema.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessellar::core;

// Owns a folder for the length of a test. Copying is deleted because the first copy to be
// destroyed would remove the folder under the other.
class DatabaseTempDir {
 public:
  DatabaseTempDir() {
    std::random_device random;
    // Two random numbers make a clash between test processes running side by side very unlikely.
    path_ = fs::temp_directory_path() / ("tessellar-db-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  DatabaseTempDir(const DatabaseTempDir&) = delete;
  DatabaseTempDir& operator=(const DatabaseTempDir&) = delete;
  ~DatabaseTempDir() { remove(); }
  const fs::path& path() const { return path_; }
  // Public because a child process that leaves through _Exit skips the destructor and has to clean
  // up itself. A second call does no harm: errors go into ec and are dropped, which also keeps the
  // destructor from throwing.
  void remove() const {
    std::error_code ec;
    // A folder whose owner rights were taken away could not be emptied, so they are added back
    // first.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }

 private:
  fs::path path_;
};

// Opens and, on first use of the file, migrates. After a failure, which is recorded, the caller
// gets a default connection.
sqlite::Connection open_at(const fs::path& file) {
  auto db = open_connection_at(file);
  if (!db) ADD_FAILURE() << db.error().text;
  return db ? std::move(*db) : sqlite::Connection();
}

// First column of the first row as text ("" when there is no row or it is NULL).
std::string scalar(const sqlite::Connection& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << sql << ": " << stmt.error().text;
    return {};
  }
  auto row = stmt->step();
  // An error and an empty result both end as "", but only the error is recorded as a failure.
  if (!row) ADD_FAILURE() << sql << ": " << row.error().text;
  return row && *row ? stmt->column_text(0) : std::string();
}

// Leaves out names beginning with sqlite_, such as the automatic indexes behind UNIQUE and the
// sequence table, so the counts cover declared objects alone. An error yields a shorter list
// without a message; callers notice it by the size.
std::vector<std::string> names(const sqlite::Connection& db, const std::string& type) {
  auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> out;
  if (!stmt || !stmt->bind(1, type)) return out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    out.push_back(stmt->column_text(0));
  }
  return out;
}

// Returns void because ASSERT_TRUE requires it. A failure leaves this helper but not the test that
// called it.
void exec(const sqlite::Connection& db, const std::string& sql) {
  auto done = db.execute(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().text;
}

// Column counts of every table of the design, migration-only columns included.
const std::map<std::string, int> expected_column_counts{
    {"projects", 8},
    {"installation_bootstrap_state", 3},
    {"repositories", 10},
    {"project_runtime_settings", 6},
    {"source_control_settings", 4},
    {"project_secret_metadata", 8},
    {"agents", 18},
    {"roles", 14},
    {"policies", 9},
    {"role_policy_assignments", 3},
    {"agent_policy_assignments", 3},
    {"agent_runtime_states", 10},
    {"workflows", 7},
    {"workflow_lanes", 19},
    {"domain_events", 8},
    {"tasks", 37},
    {"task_number_counters", 3},
    {"deleted_task_workspace_cleanups", 6},
    {"task_schedule_event_cursors", 3},
    {"worker_reminder_attempts", 5},
    {"task_tags", 3},
    {"task_comments", 22},
    {"task_comment_receipts", 10},
    {"task_comment_user_receipts", 6},
    {"task_browser_sessions", 12},
    {"task_dependencies", 8},
    {"task_attachments", 9},
    {"task_todos", 7},
    {"task_repositories", 3},
    {"task_file_references", 7},
    {"task_schedules", 20},
    {"task_schedule_occurrences", 10},
    {"role_instances", 11},
    {"role_queue_entries", 15},
    {"agent_queue_entries", 17},
    {"task_lane_assignments", 22},
    {"task_lane_runs", 9},
    {"worker_reminders", 10},
    {"session_list_entries", 5},
    {"session_catalog", 10},
    {"sessions", 40},
    {"session_model_snapshots", 6},
    {"session_run_origins", 7},
    {"skills", 15},
    {"skill_scope_bindings", 10},
    {"mailbox_messages", 10},
    {"mailbox_message_deliveries", 12},
    {"channels", 13},
    {"channel_secrets", 3},
    {"channel_activity", 17},
    {"remote_access_settings", 9},
    {"remote_pairing_codes", 6},
    {"remote_devices", 8},
    {"remote_device_tokens", 7},
    {"provider_usage_snapshots", 7},
    {"model_limit_states", 14},
};

// These twenty names are the difference between the 98 indexes of a migrated file and the 78 that
// the batch makes by itself. An index added to the migration belongs here and in the 98.
const std::set<std::string> migration_index_names{
    "idx_projects_task_prefix_unique",
    "idx_agents_slug",
    "idx_roles_slug",
    "idx_tasks_source_schedule_id",
    "idx_tasks_worktree_cleanup_due",
    "idx_sessions_transcript_path",
    "idx_sessions_project_updated",
    "idx_sessions_project_visibility",
    "idx_sessions_task_updated",
    "idx_sessions_primary_task",
    "idx_sessions_primary_task_lane",
    "idx_sessions_assignment",
    "idx_sessions_agent",
    "idx_sessions_agent_main",
    "idx_sessions_role_instance",
    "idx_sessions_owner_worker",
    "idx_sessions_lifecycle_updated",
    "idx_task_comments_parent_comment_id",
    "idx_task_comments_anchor",
    "idx_channel_activity_update",
};

// Opens a path whose parent folders do not exist yet, so creating them is part of the check.
TEST(DatabaseSchema, FreshFileHasEveryTableIndexAndSetting) {
  DatabaseTempDir dir;
  const fs::path file = dir.path() / "not" / "yet" / "tessellar.db";
  auto db = open_at(file);
  ASSERT_TRUE(fs::exists(file));

  EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), "1");

  const auto tables = names(db, "table");
  // The expected map holds 56 tables as well. With equal sizes, finding each table in the map
  // proves the two sets are the same, so an absent table cannot hide.
  ASSERT_EQ(tables.size(), 56u);
  for (const auto& table : tables) {
    ASSERT_TRUE(expected_column_counts.contains(table)) << table;
    // Counting columns catches a column that was forgotten or added on one side without being
    // noted in the map.
    auto columns = table_columns(db, table);
    ASSERT_TRUE(columns) << columns.error().text;
    EXPECT_EQ(static_cast<int>(columns->size()), expected_column_counts.at(table)) << table;
  }

  const auto indexes = names(db, "index");
  EXPECT_EQ(indexes.size(), 98u);
  const std::set<std::string> index_set(indexes.begin(), indexes.end());
  for (const auto& name : migration_index_names) EXPECT_TRUE(index_set.contains(name)) << name;

  // The four columns in no CREATE statement end their tables.
  EXPECT_EQ(scalar(db, "SELECT name FROM pragma_table_info('repositories') ORDER BY cid DESC LIMIT 1"), "mode");
  EXPECT_EQ(scalar(db,
                   "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('task_comments') "
                   "ORDER BY cid DESC LIMIT 2)"),
            "anchor_payload_json,anchor_kind");
  EXPECT_EQ(scalar(db, "SELECT name FROM pragma_table_info('task_file_references') ORDER BY cid DESC LIMIT 1"),
            "is_default");
}

// Uses a connection that does not migrate, so the result comes from the batch alone.
TEST(DatabaseSchema, BatchAloneMakesTablesAndBatchIndexesAndRepeatsHarmlessly) {
  DatabaseTempDir dir;
  auto db = open_configured_connection(dir.path() / "batch.db");
  ASSERT_TRUE(db) << db.error().text;
  exec(*db, "PRAGMA synchronous = OFF");  // every statement of the batch commits on its own
  exec(*db, schema::schema_batch());
  EXPECT_EQ(names(*db, "table").size(), 56u);
  EXPECT_EQ(names(*db, "index").size(), 78u);
  // Together the schema text and the change counter show that a repeat does nothing: the first
  // would reveal an altered or added object, the second a row inserted, updated or deleted.
  const auto before = scalar(*db, "SELECT group_concat(sql, ';') FROM sqlite_master");
  const auto changes = db->total_changes();
  exec(*db, schema::schema_batch());
  EXPECT_EQ(scalar(*db, "SELECT group_concat(sql, ';') FROM sqlite_master"), before);
  EXPECT_EQ(db->total_changes(), changes);
}

// Statements on a migrated database and whether each must be refused.
TEST(DatabaseSchema, ConstraintsHoldOnEveryConnection) {
  DatabaseTempDir dir;
  // open_at migrates the file first, and the checks then run on a second connection that was
  // merely configured.
  const fs::path file = dir.path() / "tessellar.db";
  (void)open_at(file);
  // A plain configured connection enforces foreign keys too.
  auto db = open_configured_connection(file);
  ASSERT_TRUE(db) << db.error().text;
  // The cases below collide with these rows: prefix ABC, lane key k and order 1 in workflow w1,
  // and the local skill slug dup.
  exec(*db,
       "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p1', 'one', 'One', 'ABC', "
       "'t', 't');"
       "INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES ('w1', 'w1', 'W1', 't', 't'), ('w2', "
       "'w2', 'W2', 't', 't');"
       "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, created_at, "
       "updated_at) VALUES ('lane', 'w1', 'k', 'L', 1, 'user', 't', 't');"
       "INSERT INTO skills (id, slug, name, source_kind, source_path, content_path, status, created_at, updated_at) "
       "VALUES ('s1', 'dup', 'S', 'local', '/a', '/a', 'ok', 't', 't');");

  // A case pairs a statement with whether it must fail; what is the label printed with a mismatch.
  struct Case {
    const char* what;
    const char* sql;
    bool refused;
  };
  // The cases share one database and run in order, so accepted rows stay for the later ones. A new
  // case needs ids that no accepted one has used, or it is refused for the wrong reason.
  const Case cases[] = {
      {"settings row 1", "INSERT INTO source_control_settings (id) VALUES (1)", false},
      {"settings row 2", "INSERT INTO source_control_settings (id) VALUES (2)", true},
      {"prefix differing in case", "INSERT INTO projects VALUES ('p2', 'two', 'Two', NULL, 'abc', NULL, 't', 't')",
       true},
      {"same lane id in another workflow",
       "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, created_at, "
       "updated_at) VALUES ('lane', 'w2', 'k', 'L', 1, 'user', 't', 't')",
       false},
      {"same lane key in one workflow",
       "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, created_at, "
       "updated_at) VALUES ('other', 'w1', 'k', 'L', 2, 'user', 't', 't')",
       true},
      {"same lane order in one workflow",
       "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, created_at, "
       "updated_at) VALUES ('other', 'w1', 'k2', 'L', 1, 'user', 't', 't')",
       true},
      {"tag of a missing task", "INSERT INTO task_tags VALUES ('no-task', 'x', 't')", true},
      {"local skill slug twice",
       "INSERT INTO skills (id, slug, name, source_kind, source_path, content_path, status, created_at, updated_at) "
       "VALUES ('s2', 'dup', 'S', 'local', '/b', '/b', 'ok', 't', 't')",
       true},
      {"external skill with a local slug",
       "INSERT INTO skills (id, slug, name, source_kind, source_path, content_path, status, created_at, updated_at) "
       "VALUES ('s3', 'dup', 'S', 'external', '/c', '/c', 'ok', 't', 't')",
       false},
      {"binding to the same scope twice",
       "INSERT INTO skill_scope_bindings (id, skill_id, scope_kind, created_at, updated_at) VALUES ('b1', 's1', "
       "'global', 't', 't'), ('b2', 's1', 'global', 't', 't')",
       true},
      {"sessions without a transcript path",
       "INSERT INTO sessions (id, session_path, title, session_kind, created_at, updated_at) VALUES ('x1', '/1', '', "
       "'k', 't', 't'), ('x2', '/2', '', 'k', 't', 't')",
       false},
      {"two sessions with one transcript path",
       "INSERT INTO sessions (id, session_path, transcript_path, title, session_kind, created_at, updated_at) VALUES "
       "('y1', '/3', '/t', '', 'k', 't', 't'), ('y2', '/4', '/t', '', 'k', 't', 't')",
       true},
  };
  for (const auto& c : cases) {
    auto done = db->execute(c.sql);
    // has_value is negated to compare with refused. The error text is added to the message only
    // when there is one, which explains an unexpected refusal.
    EXPECT_EQ(!done.has_value(), c.refused) << c.what << (done ? "" : ": " + done.error().text);
  }

  // Only the required columns are given, so the query shows the defaults: enabled 0 and
  // use_tailscale 0 join to "00", followed by the host and the port.
  exec(*db, "INSERT INTO remote_access_settings (id, created_at, updated_at) VALUES ('r', 't', 't')");
  EXPECT_EQ(
      scalar(*db, "SELECT enabled || use_tailscale || ' ' || bind_host || ':' || port FROM remote_access_settings"),
      "00 0.0.0.0:49500");
}

// Builds one project with dependent rows and deletes from the inside out: assignment, workflow,
// task, project. After each step a single string shows counts for rows that must go and "-" for
// references that must become NULL.
TEST(DatabaseSchema, DeletesCascadeOrSetNullAsDeclared) {
  DatabaseTempDir dir;
  auto db = open_at(dir.path() / "tessellar.db");
  // Parents are inserted before the rows that refer to them, since foreign keys are enforced. Task
  // t2 and comment c2 get their parents by UPDATE, giving the later deletes a child task and a
  // reply to act on.
  exec(db,
       "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p1', 'one', 'One', 'ONE', "
       "'t', 't');"
       "INSERT INTO repositories (id, project_id, slug, name, created_at, updated_at) VALUES ('r1', 'p1', 'r', 'R', "
       "'t', 't');"
       "INSERT INTO project_runtime_settings (project_id) VALUES ('p1');"
       "INSERT INTO project_secret_metadata (id, project_id, secret_key, created_at, updated_at, last_rotated_at) "
       "VALUES ('m1', 'p1', 'K', 't', 't', 't');"
       "INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES ('w1', 'w1', 'W', 't', 't');"
       "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, created_at, "
       "updated_at) VALUES ('l1', 'w1', 'k', 'L', 1, 'user', 't', 't');"
       "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, workflow_id, "
       "assignee_type, created_at, updated_at) VALUES ('t1', 'p1', 1, 'ONE-1', 'T', 'feature', 'todo', 'P2', 'w1', "
       "'user', 't', 't'), ('t2', 'p1', 2, 'ONE-2', 'Child', 'feature', 'todo', 'P2', NULL, 'user', 't', 't');"
       "UPDATE tasks SET parent_task_id = 't1' WHERE id = 't2';"
       "INSERT INTO task_tags VALUES ('t1', 'x', 't');"
       "INSERT INTO task_comments (id, task_id, author, message, created_at, updated_at) VALUES ('c1', 't1', 'u', "
       "'m', 't', 't'), ('c2', 't1', 'u', 'reply', 't', 't');"
       "UPDATE task_comments SET parent_comment_id = 'c1' WHERE id = 'c2';"
       "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, status, started_at, "
       "created_at, updated_at) VALUES ('a1', 't1', 'w1', 'l1', 'agent', 'active', 't', 't', 't');"
       "INSERT INTO task_comment_receipts VALUES ('c1', 't1', 'a1', 'agent', NULL, NULL, 's', 't', 't', 't');"
       "INSERT INTO mailbox_messages (id, project_id, task_id, sender_type, sender_label, body, priority, created_at, "
       "updated_at) VALUES ('mm', 'p1', 't1', 'user', 'U', 'b', 'normal', 't', 't');"
       "INSERT INTO mailbox_message_deliveries (id, message_id, recipient_type, recipient_label, assignment_id, "
       "created_at, updated_at) VALUES ('d1', 'mm', 'agent', 'A', 'a1', 't', 't');"
       "INSERT INTO task_repositories VALUES ('t1', 'r1', 't');"
       "INSERT INTO task_lane_runs (id, task_id, lane_id, session_id, result, started_at) VALUES ('run', 't1', 'l1', "
       "'s', 'ok', 't');"
       "INSERT INTO sessions (id, project_id, session_path, title, session_kind, task_id, workflow_id, lane_id, "
       "assignment_id, created_at, updated_at) VALUES ('s1', 'p1', '/s1', '', 'task', 't1', 'w1', 'l1', 'a1', 't', "
       "'t');");

  exec(db, "DELETE FROM task_lane_assignments WHERE id = 'a1'");
  // Receipts and deliveries vanish with the assignment, giving two zeros, and the session stays
  // with an empty assignment_id, giving "-".
  EXPECT_EQ(scalar(db,
                   "SELECT (SELECT COUNT(*) FROM task_comment_receipts) || (SELECT COUNT(*) FROM "
                   "mailbox_message_deliveries) || COALESCE((SELECT assignment_id FROM sessions), '-')"),
            "00-");

  exec(db, "DELETE FROM workflows WHERE id = 'w1'");
  // The lane goes with its workflow, while the task and the session stay. Joining workflow_id and
  // lane_id gives NULL as soon as one of them is NULL, and COALESCE turns that into "-".
  EXPECT_EQ(scalar(db,
                   "SELECT (SELECT COUNT(*) FROM workflow_lanes) || COALESCE((SELECT workflow_id FROM tasks "
                   "WHERE id = 't1'), '-') || COALESCE((SELECT workflow_id || lane_id FROM sessions), '-')"),
            "0--");

  exec(db, "DELETE FROM tasks WHERE id = 't1'");
  // Five zeros stand for tags, comments, mailbox messages, repository links and lane runs. The
  // child task t2 survives without its parent, and the session without its task.
  EXPECT_EQ(scalar(db,
                   "SELECT (SELECT COUNT(*) FROM task_tags) || (SELECT COUNT(*) FROM task_comments) || (SELECT "
                   "COUNT(*) FROM mailbox_messages) || (SELECT COUNT(*) FROM task_repositories) || (SELECT COUNT(*) "
                   "FROM task_lane_runs) || COALESCE((SELECT parent_task_id FROM tasks WHERE id = 't2'), '-') || "
                   "COALESCE((SELECT task_id FROM sessions), '-')"),
            "00000--");

  exec(db, "DELETE FROM projects WHERE id = 'p1'");
  // Repositories, settings and secret metadata are deleted, but the 1 shows that task t2 outlives
  // its project.
  EXPECT_EQ(scalar(db,
                   "SELECT (SELECT COUNT(*) FROM repositories) || (SELECT COUNT(*) FROM project_runtime_settings) "
                   "|| (SELECT COUNT(*) FROM project_secret_metadata) || (SELECT COUNT(*) FROM tasks) || "
                   "COALESCE((SELECT project_id FROM sessions), '-')"),
            "0001-");
}

// e1 and e2 take 1 and 2, then e2 is deleted. An ordinary rowid key would give 2 out again, and a
// reader that remembers the last sequence it saw would miss e3; the expected value is therefore 3.
TEST(DatabaseSchema, DomainEventSequenceIsNeverReused) {
  DatabaseTempDir dir;
  auto db = open_at(dir.path() / "tessellar.db");
  exec(db,
       "INSERT INTO domain_events (id, topic, entity_type, payload_json, created_at) VALUES ('e1', 't', 'x', 'null', "
       "'t'), ('e2', 't', 'x', 'null', 't');"
       "DELETE FROM domain_events WHERE id = 'e2';"
       "INSERT INTO domain_events (id, topic, entity_type, payload_json, created_at) VALUES ('e3', 't', 'x', 'null', "
       "'t');");
  EXPECT_EQ(scalar(db, "SELECT sequence FROM domain_events WHERE id = 'e3'"), "3");
}

TEST(DatabaseConnections, FailuresCarryTheirTexts) {
  DatabaseTempDir dir;
  const fs::path directory = dir.path() / "a-directory";
  fs::create_directories(directory);
  // SQLite cannot open a directory as a database. The message must name the path and end with
  // SQLite's own reason.
  auto opened = open_configured_connection(directory);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text,
            "Unable to open Tessellar database " + directory.string() + ": unable to open database file");

  // The explicit length of 11 keeps the zero byte and what follows it; the bare literal would end
  // at "bad". Such a path must be refused, since a C interface would stop at the zero and open
  // another file.
  auto nul = open_configured_connection(std::string("bad\0name.db", 11));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().text.starts_with("Unable to open Tessellar database bad")) << nul.error().text;

  // For "/" the filesystem library names "/" itself as the parent, so this case needs its own
  // refusal just like the empty path.
  for (const char* path : {"", "/"}) {
    auto db = open_connection_at(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text, std::string("Database path ") + path + " has no parent directory");
  }

  const fs::path file = dir.path() / "plain-file";
  { std::ofstream(file) << "x"; }
  // A plain file stands where a folder would be needed. The reason after the colon comes from the
  // system and can vary, so only the start is compared.
  auto under_file = open_connection_at(file / "sub" / "tessellar.db");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().text.starts_with("Unable to create directory " + (file / "sub").string() + ": "))
      << under_file.error().text;

  auto db = open_at(dir.path() / "tessellar.db");
  // Asking for the columns of an unknown table succeeds with an empty list, so callers must not
  // take success as proof that the table exists.
  auto missing = table_columns(db, "no_such_table");
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_TRUE(missing->empty());
}

// A write refused because another connection holds the database is told by its result code, whatever its text;
// any other failure is not.
TEST(DatabaseConnections, ALockHeldElsewhereAndASecondKeyAreToldByTheirCodes) {
  DatabaseTempDir dir;
  const fs::path file = dir.path() / "tessellar.db";
  auto holder = open_configured_connection(file);
  auto other = open_configured_connection(file);
  ASSERT_TRUE(holder && other);
  ASSERT_TRUE(holder->execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, slug TEXT UNIQUE, body TEXT NOT NULL)"));
  // Without a waiting time the blocked insert below fails at once instead of waiting for the
  // holder.
  ASSERT_TRUE(other->set_busy_timeout(0));
  auto missing = other->execute("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, FailureCode::failed);
  // An immediate transaction takes the write lock at its start, before anything is written.
  auto held = sqlite::Transaction::begin(*holder, sqlite::Transaction::Kind::immediate);
  ASSERT_TRUE(held) << held.error().text;
  auto locked = other->execute("INSERT INTO notes (id, slug, body) VALUES (1, 'a', 'x')");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, FailureCode::locked);
  EXPECT_EQ(locked.error().text, "database is locked");
  // A caller that says what it was doing keeps the code: the lock is still told by it, not by the words.
  const auto wrapped = with_context(locked.error(), "Unable to insert note 1");
  EXPECT_EQ(wrapped.error().code, FailureCode::locked);
  EXPECT_EQ(wrapped.error().text, "Unable to insert note 1: database is locked");
  held->rollback();
  // The same insert passes once the lock is gone, which shows that the lock was the sole obstacle.
  // It also leaves row 1 with slug a for the cases below to collide with.
  EXPECT_TRUE(other->execute("INSERT INTO notes (id, slug, body) VALUES (1, 'a', 'x')"));

  // Only a second row of a unique key is a conflict; the other constraints and a wrapped failure keep their words.
  struct Case {
    // The first two cases repeat the id 1 and the slug a and count as conflicts. The third has a
    // free key but a NULL body, so it is an ordinary failure.
    const char* sql;
    FailureCode code;
    const char* text;
  } cases[] = {
      {"INSERT INTO notes (id, slug, body) VALUES (1, 'b', 'x')", FailureCode::conflict,
       "UNIQUE constraint failed: notes.id"},
      {"INSERT INTO notes (id, slug, body) VALUES (2, 'a', 'x')", FailureCode::conflict,
       "UNIQUE constraint failed: notes.slug"},
      {"INSERT INTO notes (id, slug, body) VALUES (3, 'c', NULL)", FailureCode::failed,
       "NOT NULL constraint failed: notes.body"},
  };
  for (const auto& c : cases) {
    auto done = sql::exec(*other, c.sql);
    ASSERT_FALSE(done) << c.sql;
    EXPECT_EQ(done.error().code, c.code) << c.sql;
    EXPECT_EQ(done.error().text, c.text);
  }
  // Takes one message for each stage, with {} replaced by the cause. An unknown column is found
  // while preparing, so the first message is used and the row callback does not run.
  auto listed =
      sql::for_rows(*other, "SELECT nope FROM notes", "Unable to prepare notes: {}", "Unable to query notes: {}",
                    "Unable to read notes: {}", [](const sqlite::Statement&) -> Outcome<void> { return {}; });
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text, "Unable to prepare notes: no such column: nope");
}

// A process migrates a file once and remembers it, whatever spelling of the path is used, until
// the file is replaced.
TEST(DatabaseConnections, OpenConnectionAtMigratesEachFileOncePerProcess) {
  DatabaseTempDir dir;
  const fs::path file = dir.path() / "tessellar.db";
  {
    auto first = open_at(file);
    // The dropped index is the probe: a migration would make it again, so its absence after
    // reopening proves that none ran.
    exec(first, "DROP INDEX idx_agents_slug");
  }
  // The same file again, also under another spelling of its path: opened, not migrated.
  for (const fs::path& path : {file, dir.path() / "." / "tessellar.db"}) {
    auto again = open_at(path);
    EXPECT_EQ(scalar(again, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_agents_slug'"), "0");
  }

  // A caller holding a write transaction elsewhere is not made to wait for a migration.
  auto writer = open_at(file);
  // Takes the write lock and leaves a row uncommitted. A migration attempted by the next open
  // would have to wait for this lock.
  exec(writer, "BEGIN IMMEDIATE; INSERT INTO installation_bootstrap_state VALUES ('k', 1, 't')");
  const auto started = std::chrono::steady_clock::now();
  auto reader = open_at(file);
  // The bound is generous so that a slow machine does not fail it, while an open that sits waiting
  // for the writer does.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Zero because the writer has not committed yet; the reader sees the last committed state.
  EXPECT_EQ(scalar(reader, "SELECT COUNT(*) FROM installation_bootstrap_state"), "0");
  exec(writer, "COMMIT");

  // A file removed meanwhile is a new database and is migrated again.
  writer.close();
  // Both connections are closed before the files are deleted, so none keeps the removed database
  // in use.
  reader.close();
  // The write-ahead log and its index go too; left behind, they would lie beside a new database
  // they do not belong to.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  auto fresh = open_at(file);
  // The index is back, so the new file went through a migration of its own.
  EXPECT_EQ(scalar(fresh, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_agents_slug'"), "1");
}

// A statement prepared again is taken from the ones the connection kept: unbound and from its start, never one that
// is still in use, and still valid after the schema changed under it.
TEST(DatabaseConnections, StatementsTakenAgainStartAfreshAndAreNeverShared) {
  DatabaseTempDir dir;
  auto db = open_at(dir.path() / "tessellar.db");
  // Gives two rows, the bound value and then 2, so one step leaves the statement unfinished.
  const std::string sql = "SELECT ?1 UNION ALL SELECT 2";
  {
    auto first = db.prepare(sql);
    ASSERT_TRUE(first) << first.error().text;
    // The binding of 7 and the half-read result are the leftovers that a later user of the same
    // text must not find.
    ASSERT_TRUE(first->bind(1, std::int64_t{7}));
    ASSERT_EQ(first->step(), true);  // left with a row to go
    EXPECT_EQ(first->column_int64(0), 7);
    auto second = db.prepare(sql);
    ASSERT_TRUE(second) << second.error().text;
    // Both statements are alive here, so the second must have another handle; sharing one would
    // let each disturb the other's position and binding.
    EXPECT_NE(second->handle(), first->handle());
  }
  auto again = db.prepare(sql);
  ASSERT_TRUE(again) << again.error().text;
  ASSERT_EQ(again->step(), true);
  // An unbound parameter reads as NULL. A 7 here would mean the binding was carried over, and a 2
  // that the statement went on from where it had stopped.
  EXPECT_TRUE(again->is_null(0)) << "the binding of an earlier use was kept";

  // More texts than the connection keeps: the least recently used idle ones make room, never one in use.
  {
    auto held = db.prepare(sql);
    ASSERT_TRUE(held) << held.error().text;
    ASSERT_TRUE(held->bind(1, std::int64_t{5}));
    // Runs 150 different texts twice, forcing the kept statements to turn over while held is still
    // in use. Held must then step and return the 5 bound before the loop.
    for (int i = 0; i < 300; ++i) EXPECT_EQ(scalar(db, "SELECT " + std::to_string(i % 150)), std::to_string(i % 150));
    ASSERT_EQ(held->step(), true);
    EXPECT_EQ(held->column_int64(0), 5);
  }
  // 149 is the text used last and 0 one used long before it; both must give the right answer,
  // whether kept or prepared anew.
  EXPECT_EQ(scalar(db, "SELECT 149"), "149");
  EXPECT_EQ(scalar(db, "SELECT 0"), "0");
  // A text used all along keeps its one statement while the others come and go.
  const auto hot = [&] {
    // The handle's address serves as the statement's identity. The statement is handed back when
    // the lambda returns, so it is idle, and could be dropped, between calls.
    auto statement = db.prepare("SELECT 'hot'");
    return statement ? statement->handle() : nullptr;
  };
  const auto* kept = hot();
  for (int i = 0; i < 300; ++i) {
    (void)scalar(db, "SELECT " + std::to_string(1000 + i % 150));
    // At most ten other texts run between two uses, so hot stays among the recently used ones
    // although 150 texts pass through. A different handle would mean it had been dropped and
    // prepared again.
    if (i % 10 == 0) ASSERT_EQ(hot(), kept) << "the statement used most often was dropped, after " << i;
  }

  // The schema changes under a kept statement: it is prepared again by SQLite on its next step.
  ASSERT_TRUE(db.execute("CREATE TABLE kept_demo (a TEXT); INSERT INTO kept_demo VALUES ('x')"));
  // The same text is used before and after the changes, so the later reads meet the kept
  // statement.
  const std::string read = "SELECT * FROM kept_demo";
  EXPECT_EQ(scalar(db, read), "x");
  ASSERT_TRUE(db.execute("ALTER TABLE kept_demo RENAME COLUMN a TO b; UPDATE kept_demo SET b = 'y'"));
  // The star now has to mean column b, and the value must be the updated one.
  EXPECT_EQ(scalar(db, read), "y");

  // Its table dropped: the kept statement fails, and is not lent again, so the next prepare fails as a new one does.
  ASSERT_TRUE(db.execute("DROP TABLE kept_demo"));
  {
    // The failure may come from preparing or from the first step; either is accepted, as long as
    // no step succeeds.
    auto stale = db.prepare(read);
    EXPECT_FALSE(stale && stale->step()) << "a statement over a dropped table stepped";
  }
  // Must fail while preparing: lending the stale statement again would put the error off to the
  // first step.
  const auto fresh = db.prepare(read);
  ASSERT_FALSE(fresh);
  EXPECT_NE(fresh.error().text.find("no such table"), std::string::npos) << fresh.error().text;
}

// A snapshot holds several reads to one state. With no transaction open it brings its own and ends
// it; within a caller's transaction it must leave that one alone.
TEST(DatabaseConnections, ReadSnapshotSeesOneStateAndLeavesACallersTransactionOpen) {
  DatabaseTempDir dir;
  const auto file = dir.path() / "tessellar.db";
  auto db = open_at(file);
  auto writer = open_at(file);
  ASSERT_TRUE(db.execute("CREATE TABLE snap_demo (a TEXT); INSERT INTO snap_demo VALUES ('before')"));
  {
    const sqlite::ReadSnapshot snapshot(db);
    EXPECT_EQ(scalar(db, "SELECT a FROM snap_demo"), "before");
    // In write-ahead mode the other connection can commit while the snapshot is open, so this
    // write succeeds, and the read after it must still return the old value.
    ASSERT_TRUE(writer.execute("UPDATE snap_demo SET a = 'after'"));
    EXPECT_EQ(scalar(db, "SELECT a FROM snap_demo"), "before") << "a read within the snapshot saw a later commit";
  }
  // The snapshot's own transaction has ended with its scope. If it lingered, the next read would
  // still see "before".
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(scalar(db, "SELECT a FROM snap_demo"), "after");

  // Inside a caller's transaction the reads are that transaction's, and it stays open with its writes.
  auto held = sqlite::Transaction::begin(db);
  ASSERT_TRUE(held) << held.error().text;
  ASSERT_TRUE(db.execute("UPDATE snap_demo SET a = 'mine'"));
  {
    const sqlite::ReadSnapshot snapshot(db);
    EXPECT_EQ(scalar(db, "SELECT a FROM snap_demo"), "mine");
  }
  // The end of the inner snapshot must not commit or roll back the caller's work.
  EXPECT_TRUE(db.in_transaction());
  // Undoes "mine", so the value returns to the "after" that the writer committed. Had the snapshot
  // committed early, "mine" would remain.
  held->rollback();
  EXPECT_EQ(scalar(db, "SELECT a FROM snap_demo"), "after");
}

// The first initialisation is process-wide state, so each of these runs in a process of its own; what went wrong
// comes back as the child's standard error. The child runs the test from its start, so its `dir` is a folder of its
// own, which it removes itself: it ends without running the destructors.
template <typename Scenario>
void expect_passes_in_child(Scenario& scenario, const DatabaseTempDir& dir) {
  // The scenario returns an empty string on success and otherwise a description of the problem.
  // Text on standard error and exit status 1 carry that result to the parent, where the empty
  // pattern accepts any output and the status decides.
  EXPECT_EXIT(
      {
        const std::string problem = scenario();
        dir.remove();
        std::fprintf(stderr, "%s", problem.c_str());
        std::_Exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Sets up death tests so that the child starts with no database opened or migrated by earlier
// tests.
class DatabaseInitialization : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_style_ = GTEST_FLAG_GET(death_test_style);
    // In this style the child is a fresh run of the test binary instead of a mere fork, so the
    // process-wide state starts out unused and no threads of the parent are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  // Puts the style back, because the flag is global and would otherwise apply to the tests that
  // follow.
  void TearDown() override { GTEST_FLAG_SET(death_test_style, saved_style_); }

 private:
  // The style in force before SetUp changed it.
  std::string saved_style_;
};

// A connection handed back fit is lent again as it stands; one that holds a transaction or a statement, saw a
// failure, or whose file was replaced, is not. A temporary table marks the connection it was made on.
TEST(DatabaseConnections, WarmConnectionsAreLentAgainOnlyWhenFit) {
  DatabaseTempDir dir;
  const fs::path file = dir.path() / "tessellar.db";
  (void)open_connection_at(file);  // migrates; that connection is never lent again
  // Opens a connection, marks it, lets unit use it and hands it back at the end of the inner
  // block. The next open then shows by the marker whether it is the same connection.
  auto lent_again_after = [&](auto&& unit) {
    {
      auto db = open_connection_at(file);
      EXPECT_TRUE(db) << (db ? "" : db.error().text);
      if (!db) return false;
      // A temporary table is visible only to the connection that made it, and so identifies it
      // without touching the database file.
      EXPECT_TRUE(db->execute("CREATE TEMP TABLE IF NOT EXISTS lent_marker (x)"));
      unit(*db);
    }
    auto next = open_connection_at(file);
    EXPECT_TRUE(next);
    // On any other connection this query fails for want of the table, which is the answer looked
    // for and not an error of the test.
    const bool same = next && next->execute("SELECT x FROM temp.lent_marker").has_value();
    if (same) {
      // The marker is removed so that a later round starts with an unmarked connection.
      EXPECT_TRUE(next->execute("DROP TABLE temp.lent_marker"));
    }
    return same;
  };

  EXPECT_TRUE(lent_again_after([](sqlite::Connection& db) { EXPECT_TRUE(db.execute("SELECT 1")); }));
  // The transaction is left open on purpose; lent again, the connection would pass the write lock
  // to a user who knows nothing of it.
  EXPECT_FALSE(lent_again_after([](sqlite::Connection& db) { EXPECT_TRUE(db.execute("BEGIN IMMEDIATE")); }));
  EXPECT_FALSE(lent_again_after([](sqlite::Connection& db) { EXPECT_FALSE(db.execute("SELECT * FROM nowhere")); }));
  // Declared outside the unit so that the statement is still alive when its connection is handed
  // back.
  std::optional<sqlite::Statement> unfinished;
  EXPECT_FALSE(lent_again_after([&](sqlite::Connection& db) {
    auto statement = db.prepare("SELECT 1");
    ASSERT_TRUE(statement);
    // Moving the statement out keeps it from ending with the unit, which is what makes the
    // connection unfit.
    unfinished.emplace(std::move(*statement));
  }));
  unfinished.reset();

  // Leaves a fit, idle connection to the file just before the file is removed, so there is one
  // that could wrongly be lent.
  EXPECT_TRUE(lent_again_after([](sqlite::Connection&) {}));
  fs::remove(file);
  fs::remove(file.string() + "-wal");
  fs::remove(file.string() + "-shm");
  auto fresh = open_connection_at(file);
  ASSERT_TRUE(fresh) << fresh.error().text;
  // An idle connection would still reach the deleted file's content on systems that allow removing
  // open files. The missing marker shows that a new connection was made.
  EXPECT_FALSE(fresh->execute("SELECT x FROM temp.lent_marker")) << "a connection to the removed file was lent";
  EXPECT_TRUE(fresh->execute("SELECT COUNT(*) FROM projects")) << "the replaced file was not migrated afresh";
}

// A thread is lent the connection it handed back itself before one another thread handed back after it.
TEST(DatabaseConnections, AThreadIsLentTheConnectionItHandedBack) {
  DatabaseTempDir dir;
  const fs::path file = dir.path() / "tessellar.db";
  (void)open_connection_at(file);
  // Held in an optional so that it can be handed back at a chosen moment instead of at the end of
  // the test.
  std::optional<Outcome<sqlite::Connection>> mine(open_connection_at(file));
  ASSERT_TRUE(*mine) << (*mine).error().text;
  ASSERT_TRUE((*mine)->execute("CREATE TEMP TABLE mine_marker (x)"));
  // The first promise says that the other thread has its connection, the second that this thread's
  // is back. Without them the order of the two returns would be left to chance.
  std::promise<void> opened;
  std::promise<void> handed_back;
  std::thread other([&] {
    auto theirs = open_connection_at(file);  // a connection of its own: this thread's is still lent
    opened.set_value();
    handed_back.get_future().wait();
  });  // handed back by the other thread, after this thread's
  opened.get_future().wait();
  // This thread returns its connection first. The other returns later, so choosing simply the
  // newest idle one would lend theirs.
  mine.reset();
  handed_back.set_value();
  // After the join both connections are idle and the choice is a real one.
  other.join();
  auto again = open_connection_at(file);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->execute("SELECT x FROM temp.mine_marker")) << "lent the other thread's connection";
}

// Eight threads race for the first open, four through the initialiser and four by path, and
// exactly one migration may run.
TEST_F(DatabaseInitialization, ConcurrentFirstOpensMigrateOnceAndShareThePath) {
  DatabaseTempDir dir;
  const fs::path root = dir.path() / "deep" / "storage-root";
  auto scenario = [&]() -> std::string {
    ::setenv("TESSELLAR_STORAGE_ROOT", root.c_str(), 1);
    std::atomic<int> passes{0};
    // The backfill hook runs as part of a migration, so counting its calls counts migrations. It
    // has to be set before the first open.
    set_sessions_backfill([&](sqlite::Connection&) -> Outcome<void> {
      ++passes;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // widen the window for a second migration
      return {};
    });
    // One slot per thread, so the results need no lock; they are read after the joins.
    std::vector<Outcome<fs::path>> results(8);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Half of them open the file by its path, as a service given the path does.
    for (std::size_t i = 0; i < results.size(); ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (i % 2 == 0) {
          results[i] = ensure_database_initialized();
          return;
        }
        auto opened = open_connection_at(root / "tessellar.db");
        if (opened)
          results[i] = root / "tessellar.db";
        else
          results[i] = std::unexpected(opened.error());
      });
    }
    // Releases the waiting threads together; started one by one, the first could finish before the
    // last began.
    go = true;
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) {
      if (!result) return "failed: " + result.error().text;
      if (*result != root / "tessellar.db") return "other path: " + result->string();
    }
    // A count above 1 means two callers migrated the same file, for instance one by path and one
    // through the initialiser.
    if (passes != 1) return "migration passes: " + std::to_string(passes.load());
    if (!fs::exists(root / "tessellar.db")) return "no database file";
    // Later calls return the kept path without another pass.
    auto later = ensure_database_initialized();
    if (!later || passes != 1) return "a later call migrated again";
    auto db = open_connection();
    if (!db) return db.error().text;
    auto mode = db->prepare("PRAGMA journal_mode");
    // The connection from open_connection must be in the mode that a fully configured database
    // has.
    if (!mode || !mode->step() || mode->column_text(0) != "wal") return "journal mode is not wal";
    return {};
  };
  expect_passes_in_child(scenario, dir);
}

// A failed first attempt must not be remembered as done, nor its error handed to later callers.
TEST_F(DatabaseInitialization, FailedMigrationIsRetriedByTheNextCall) {
  DatabaseTempDir dir;
  auto scenario = [&]() -> std::string {
    ::setenv("TESSELLAR_STORAGE_ROOT", (dir.path() / "root").c_str(), 1);
    int passes = 0;
    set_sessions_backfill([&](sqlite::Connection&) -> Outcome<void> {
      // Fails on the first pass alone, so the second call can succeed only by running the
      // migration again.
      if (++passes == 1) return failure("Unable to prepare canonical session id query: boom");
      return {};
    });
    auto first = ensure_database_initialized();
    // The hook's text has to reach the caller unchanged, without added context.
    if (first || first.error().text != "Unable to prepare canonical session id query: boom")
      return "first call succeeded";
    auto second = ensure_database_initialized();
    if (!second) return "second call failed: " + second.error().text;
    // One pass for the failure and one for the retry; 1 would mean the second call had skipped the
    // work.
    if (passes != 2) return "passes: " + std::to_string(passes);
    return {};
  };
  expect_passes_in_child(scenario, dir);
}

// open_connection keeps no root the environment no longer names: another root, the home's root, a relative root from
// another working directory, and a root removed behind the process, which is made again.
TEST_F(DatabaseInitialization, OpenConnectionReachesTheRootTheEnvironmentNamesNow) {
  DatabaseTempDir dir;
  auto scenario = [&]() -> std::string {
    // Asks SQLite which file the connection really has open, so a path remembered wrongly by the
    // process cannot hide.
    const auto reached = []() -> std::string {
      auto db = open_connection();
      if (!db) return "failed: " + db.error().text;
      auto file = db->prepare("SELECT file FROM pragma_database_list WHERE name = 'main'");
      if (!file || !file->step().value_or(false)) return "no main database";
      return file->column_text(0);
    };
    const fs::path a = dir.path() / "a", b = dir.path() / "b", home = dir.path() / "home";
    // The two working directories must exist before the process can change into them; the roots
    // themselves are left for the open to create.
    for (const auto& place : {dir.path() / "c1", dir.path() / "c2"}) fs::create_directories(place);
    // One setting of the environment and the file it must lead to. Without a root the variable is
    // unset and HOME decides; without a cwd the process stays where it is.
    struct Step {
      const char* what;
      std::optional<fs::path> root;  // TESSELLAR_STORAGE_ROOT, none for HOME's
      std::optional<fs::path> cwd;
      fs::path expected;
    };
    // Root a comes back after b, so a root used earlier must be found again. The last two steps
    // have the same text rel but different working directories, so the variable's text alone
    // cannot identify the file.
    const std::vector<Step> steps = {
        {"root a", a, {}, a / "tessellar.db"},
        {"root b", b, {}, b / "tessellar.db"},
        {"root a again", a, {}, a / "tessellar.db"},
        {"the home's root", {}, {}, home / ".tessellar" / "tessellar.db"},
        {"a relative root", fs::path("rel"), dir.path() / "c1", dir.path() / "c1" / "rel" / "tessellar.db"},
        {"the relative root elsewhere", fs::path("rel"), dir.path() / "c2", dir.path() / "c2" / "rel" / "tessellar.db"},
    };
    ::setenv("HOME", home.c_str(), 1);
    for (const auto& step : steps) {
      if (step.cwd) fs::current_path(*step.cwd);
      if (step.root) {
        ::setenv("TESSELLAR_STORAGE_ROOT", step.root->c_str(), 1);
      } else {
        ::unsetenv("TESSELLAR_STORAGE_ROOT");
      }
      // The second call meets a root already initialised by the first and must arrive at the same
      // file.
      for (int i = 0; i < 2; ++i) {
        const std::string file = reached();
        if (file != step.expected.string()) return std::string(step.what) + ": reached " + file;
      }
    }
    ::setenv("TESSELLAR_STORAGE_ROOT", a.c_str(), 1);
    if (reached() != (a / "tessellar.db").string()) return "root a at the end";
    // The folder goes while the process still remembers it as initialised. The next open has to
    // notice this and make it anew.
    fs::remove_all(a);
    if (reached() != (a / "tessellar.db").string() || !fs::is_directory(a))
      return "the removed root was not made again";
    return {};
  };
  expect_passes_in_child(scenario, dir);
}

// A thread of the process may still open the store while the process exits (a session's reader that sees its Pi
// end), after the statics' destructors have run: a root it has not opened before is made and migrated then too.
// The check runs in an exit handler registered before the first open, so it runs after those destructors.
std::string root_opened_at_exit;
// Exit handlers take no arguments, so this pointer and the string above carry what the handler
// needs. It stays valid because std::exit does not unwind the stack on which the folder object
// lives.
const DatabaseTempDir* dir_of_exit_check = nullptr;
void open_a_new_root_at_exit() {
  ::setenv("TESSELLAR_STORAGE_ROOT", root_opened_at_exit.c_str(), 1);
  // By now the environment names a root this process has not opened, so the call must create and
  // migrate it. Reading projects proves that the tables exist.
  auto db = open_connection();
  const bool fine = db && db->execute("SELECT COUNT(*) FROM projects").has_value();
  dir_of_exit_check->remove();
  // Ends the process from within the handler with the verdict as its status; calling std::exit
  // again during exit is undefined.
  std::_Exit(fine ? 0 : 3);
}

TEST_F(DatabaseInitialization, AStoreFirstOpenedWhileTheProcessExitsIsMadeAndMigrated) {
  DatabaseTempDir dir;
  // The order in the child matters: values for the handler, its registration, then the first open.
  // Exit runs things in reverse, so statics built during that open are destroyed before the
  // handler. Status 2 means the first open failed, 3 the one at exit.
  EXPECT_EXIT(
      {
        root_opened_at_exit = (dir.path() / "at-exit").string();
        dir_of_exit_check = &dir;
        std::atexit(open_a_new_root_at_exit);
        ::setenv("TESSELLAR_STORAGE_ROOT", (dir.path() / "first").c_str(), 1);
        if (!open_connection()) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
