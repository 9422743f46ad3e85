/*
 * Gives each session test its own database under the storage root and short calls to fill it. The
 * insert helpers build SQL text with one quoting function and run it through one method, which
 * fails the test when a statement is refused. Foreign keys are enforced, so rows have to be added
 * in order: projects, roles and workflows first, then the tasks, agents and instances that name
 * them, then assignments and runtime rows. A second fixture adds an application state over the
 * same root.
 */
#pragma once
// A storage root with a migrated database of its own, and helpers that write the rows and transcripts a
// session test stands on.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../pi/pi_test_support.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/sqlite.hpp"
#include "core/tessellar_paths.hpp"
#include "fixtures/database_template.hpp"

namespace tessellar::testing {

// Returns a complete SQL literal, so callers must not add quotes of their own. An absent value
// becomes the bare word NULL, and a quote inside the text is doubled: it's becomes 'it''s'.
inline std::string sql_text(const std::optional<std::string>& value) {
  if (!value) return "NULL";
  std::string out = "'";
  for (char c : *value) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class SessionsDbTest : public PiStorageTest {
 protected:
  using Opt = std::optional<std::string>;
  // The base part runs first, since the database is opened at a path under root_. If opening
  // fails, GoogleTest skips the test body but still runs TearDown.
  void SetUp() override {
    PiStorageTest::SetUp();
    auto opened = open_fresh_database(core::database_file_path(root_));
    ASSERT_TRUE(opened) << opened.error().text;
    db_ = std::move(*opened);
  }
  // Undoes SetUp in reverse: the connection is closed before the base class takes its part down.
  void TearDown() override {
    db_.close();
    PiStorageTest::TearDown();
  }
  // A failed ASSERT returns from this helper only. The test is marked as failed, yet its body goes
  // on with the next line.
  void exec(const std::string& sql) {
    auto done = db_.execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text;
  }
  // Reads the first column of the first row. Both a missing row and a NULL column give nullopt, so
  // a test that must tell them apart also has to count the rows.
  std::optional<std::string> text(const std::string& sql) {
    auto statement = db_.prepare(sql);
    EXPECT_TRUE(statement) << sql;
    if (!statement || !*statement->step()) return std::nullopt;
    return statement->column_optional_text(0);
  }
  // Returns -1 when there is no result, a value that no COUNT(*) can give.
  std::int64_t count(const std::string& sql) {
    auto statement = db_.prepare(sql);
    EXPECT_TRUE(statement) << sql;
    if (!statement || !*statement->step()) return -1;
    return statement->column_int64(0);
  }
  void add_project(const std::string& id, const std::string& slug) {
    // Counts on through all tests of the process, so the prefix a project gets depends on what ran
    // before and no test can expect a fixed one.
    static int prefix = 0;
    ++prefix;
    // The prefix is P and two letters, the first changing fastest: call 1 gives PBA, call 26 gives
    // PAB. The pairs repeat after 676 projects.
    exec("INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES (" + sql_text(id) + ", " +
         sql_text(slug) + ", " + sql_text(slug) + ", 'P" + std::string(1, static_cast<char>('A' + prefix % 26)) +
         std::string(1, static_cast<char>('A' + prefix / 26 % 26)) + "', 't0', 't0')");
  }
  // The id also serves as slug and name, so two roles with different ids never clash on those.
  void add_role(const std::string& id, const Opt& window = std::nullopt) {
    exec("INSERT INTO roles (id, slug, name, compaction_window, created_at, updated_at) VALUES (" + sql_text(id) +
         ", " + sql_text(id) + ", " + sql_text(id) + ", " + sql_text(window) + ", 't0', 't0')");
  }
  void add_agent(const std::string& id, const Opt& role = std::nullopt, const Opt& window = std::nullopt) {
    exec("INSERT INTO agents (id, slug, name, role_id, compaction_window, created_at, updated_at) VALUES (" +
         sql_text(id) + ", " + sql_text(id) + ", " + sql_text(id) + ", " + sql_text(role) + ", " + sql_text(window) +
         ", 't0', 't0')");
  }
  // The made-up stamps sort as text: t0 for the basic rows, t1 here, t2 for assignments and t3 for
  // agent runtimes.
  void add_role_instance(const std::string& id, const std::string& role, const std::string& status,
                         const Opt& session = std::nullopt, const Opt& worktree = std::nullopt) {
    exec(
        "INSERT INTO role_instances (id, role_id, display_name, status, session_id, worktree_path, created_at, "
        "updated_at) VALUES (" +
        sql_text(id) + ", " + sql_text(role) + ", 'x', " + sql_text(status) + ", " + sql_text(session) + ", " +
        sql_text(worktree) + ", 't1', 't1')");
  }
  void add_workflow(const std::string& id, const std::string& lane) {
    exec("INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES (" + sql_text(id) + ", " +
         sql_text(id) + ", " + sql_text(id) + ", 't0', 't0')");
    // The lane names its workflow, so it has to follow that insert. Each call makes one lane,
    // whose id is also its key and name.
    exec(
        "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, created_at, "
        "updated_at) VALUES (" +
        sql_text(lane) + ", " + sql_text(id) + ", " + sql_text(lane) + ", " + sql_text(lane) +
        ", 0, 'agent', 't0', 't0')");
  }
  void add_task(const std::string& id, const std::string& project, const std::string& status = "todo",
                const Opt& workflow = std::nullopt, const Opt& lane = std::nullopt) {
    // One sequence serves all projects and continues from test to test, so numbers such as T-1
    // depend on the run order. Titles come from the id instead: t1 is always "Task t1", which
    // tests can rely on.
    static int sequence = 0;
    ++sequence;
    exec(
        "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, "
        "assignee_type, workflow_id, current_lane_id, created_at, updated_at) VALUES (" +
        sql_text(id) + ", " + sql_text(project) + ", " + std::to_string(sequence) + ", " +
        sql_text("T-" + std::to_string(sequence)) + ", " + sql_text("Task " + id) + ", 'task', " + sql_text(status) +
        ", 'medium', 'agent', " + sql_text(workflow) + ", " + sql_text(lane) + ", 't0', 't0')");
  }
  // Worker and session may be absent, but the caller has to say so, since these parameters have no
  // defaults.
  void add_assignment(const std::string& id, const std::string& task, const std::string& workflow,
                      const std::string& lane, const std::string& worker_type, const Opt& worker_id,
                      const std::string& status, const Opt& session, const Opt& role_instance = std::nullopt,
                      const Opt& cwd = std::nullopt) {
    exec(
        "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
        "session_id, role_instance_id, runtime_cwd, started_at, created_at, updated_at) VALUES (" +
        sql_text(id) + ", " + sql_text(task) + ", " + sql_text(workflow) + ", " + sql_text(lane) + ", " +
        sql_text(worker_type) + ", " + sql_text(worker_id) + ", " + sql_text(status) + ", " + sql_text(session) + ", " +
        sql_text(role_instance) + ", " + sql_text(cwd) + ", 't2', 't2', 't2')");
  }
  void add_agent_runtime(const std::string& project, const std::string& agent, const Opt& main_session,
                         const std::string& status = "idle") {
    exec(
        "INSERT INTO agent_runtime_states (project_id, agent_id, status, main_session_id, created_at, updated_at) "
        "VALUES (" +
        sql_text(project) + ", " + sql_text(agent) + ", " + sql_text(status) + ", " + sql_text(main_session) +
        ", 't3', 't3')");
  }
  // A bare row: only what the table requires, plus the given columns.
  void add_session_row(const std::string& id, const std::string& extra_columns = "",
                       const std::string& extra_values = "") {
    // Both extras are pasted in as raw SQL. Each must begin with a comma, both must list the same
    // number of items, and text values need their own quotes, as in ", project_id" with ", 'p1'".
    exec("INSERT INTO sessions (id, session_path, title, session_kind, created_at, updated_at" + extra_columns +
         ") VALUES (" + sql_text(id) + ", " + sql_text("/nowhere/" + id + ".jsonl") +
         ", 'T', 'standalone', 't0', 't0'" + extra_values + ")");
  }
  // A transcript in Pi's format: header, then user and assistant lines.
  std::filesystem::path write_transcript(const std::filesystem::path& path, const std::string& id,
                                         const std::string& user_text = "hello there", const Opt& cwd = "/work/x",
                                         bool answered = true) {
    // The id, text and cwd go into the JSON unescaped, so a quote or backslash in them would break
    // the line. With cwd set to nullopt the header has no such key at all.
    std::string content = "{\"type\":\"session\",\"version\":3,\"id\":\"" + id +
                          "\",\"timestamp\":\"2026-01-02T03:04:05.000Z\"" +
                          (cwd ? ",\"cwd\":\"" + *cwd + "\"" : std::string()) + "}\n";
    content +=
        "{\"type\":\"message\",\"id\":\"a1\",\"timestamp\":\"2026-01-02T03:05:00.000Z\",\"message\":{\"role\":"
        "\"user\",\"content\":[{\"type\":\"text\",\"text\":\"" +
        user_text + "\"}]}}\n";
    // Without the assistant line the user has the last word, which the repair test expects to read
    // as active. With it, the backfill test expects idle.
    if (answered) {
      content +=
          "{\"type\":\"message\",\"id\":\"a2\",\"timestamp\":\"2026-01-02T03:06:00.000Z\",\"message\":{\"role\":"
          "\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"ok\"}]}}\n";
    }
    write_file(path, content);
    return path;
  }
  // Only puts the path together. The folder itself may not exist yet.
  std::filesystem::path sessions_dir(const std::string& slug) const { return root_ / "projects" / slug / "sessions"; }

  core::sqlite::Connection db_;
};

// The same with an application state of its own, for the services that take the handle.
class SessionsAppTest : public SessionsDbTest {
 protected:
  void SetUp() override {
    // The database comes first, so the state is built over a root that is already set up.
    SessionsDbTest::SetUp();
    state_ = std::make_unique<core::AppState>(nullptr, root_ / "logs");
    app_ = std::make_unique<core::AppHandle>(*state_, nullptr);
  }
  // Declared before app_ and therefore destroyed after it, because the handle is made from this
  // state.
  std::unique_ptr<core::AppState> state_;
  std::unique_ptr<core::AppHandle> app_;
};

}  // namespace tessellar::testing
