/*
 * Tests the backfill that fills the sessions table from transcripts on disk and from the other
 * stores that mention a session. Each test lays out projects, files and rows, runs the backfill
 * and compares the table or single columns afterwards. Running it again is part of the contract: a
 * second run updates rows without altering what they say, and states written between runs survive.
 * Folders that cannot be read are reported through the log callback and do not stop the run.
 */
#include "sessions/sessions_backfill.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "sessions_test_support.hpp"

namespace tessellar::sessions {
namespace {
namespace fs = std::filesystem;

class SessionsBackfillTest : public testing::SessionsDbTest {
 protected:
  // Every derived column of every row, one line per row in id order, for comparing whole tables.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto s = db_.prepare(
        "SELECT id, project_id, session_kind, title, session_status, lifecycle_state, list_visibility, hidden_reason, "
        "owner_worker_type, owner_worker_id, agent_id, role_id, role_instance_id, primary_task_id, primary_lane_id, "
        "primary_assignment_id, transcript_path, transcript_exists, session_path FROM sessions ORDER BY id");
    while (*s->step()) {
      std::string line;
      // NULL is written as "-" and each value is followed by "|", so the expected lines below end
      // in "|" and list their values in the order of the SELECT.
      for (int i = 0; i < s->column_count(); ++i) line += (s->is_null(i) ? "-" : s->column_text(i)) + "|";
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(SessionsBackfillTest, GoldenRowsFromEverySourceAndASecondRunChangesNothing) {
  add_project("p1", "alpha");
  add_workflow("w1", "l1");
  add_task("t1", "p1", "in_progress", std::string("w1"), std::string("l1"));
  add_task("t2", "p1", "completed", std::string("w1"), std::string("l1"));
  add_role("r1");
  add_agent("a1");
  // A transcript no other store names; "a.JSONL" is no transcript.
  const fs::path loose = write_transcript(sessions_dir("alpha") / "a.jsonl", "loose-1");
  testing::write_file(sessions_dir("alpha") / "b.JSONL", "{}");
  // An open lane assignment, a finished task's session, a deleted agent's main session, a stale role session.
  add_assignment("as1", "t1", "w1", "l1", "agent", std::string("a1"), "active", std::string("lane-1"));
  add_assignment("as2", "t2", "w1", "l1", "role", std::string("r1"), "completed", std::string("done-1"));
  exec("PRAGMA foreign_keys = OFF");
  add_agent_runtime("p1", "gone-agent", std::string("main-1"));
  exec("PRAGMA foreign_keys = ON");
  // The instance row has no project column filled. Its worktree folder, ending in "alpha", is the
  // one thing here that points to p1.
  add_role_instance("ri1", "r1", "idle", std::string("role-1"), (base_ / "checkouts" / "alpha").string());
  // Known only from an old list entry: no project, so no row.
  exec("INSERT INTO session_list_entries (session_id, created_at, updated_at) VALUES ('orphan', 't', 't')");

  auto first = backfill_sessions_table(db_);
  ASSERT_TRUE(first) << first.error().text;
  // Five sessions get a row: loose-1, lane-1, done-1, main-1 and role-1. Only loose-1 has a file,
  // which leaves 4 without a transcript, and the orphan is the one skipped.
  EXPECT_EQ(first->inserted, 5u);
  EXPECT_EQ(first->skipped, 1u);
  EXPECT_EQ(first->without_transcript, 4u);
  // The lines follow id order, not the order of insertion. The worker of an assignment appears as
  // owner: lane-1 has owner a1 but no agent_id, while done-1 has r1 both as owner and as role_id.
  // The missing agent leaves main-1 closed, with its id surviving only in the title.
  const std::vector<std::string> expected = {
      "done-1|p1|task_assignment|Task session t2|closed|closed|hidden|task_completed|role|r1|-|r1|-|t2|l1|as2|-|0|"
      "missing://done-1|",
      "lane-1|p1|task_assignment|Task session t1|active|active|active|-|agent|a1|-|-|-|t1|l1|as1|-|0|missing://lane-1|",
      "loose-1|p1|user_created|hello there|idle|active|active|-|-|-|-|-|-|-|-|-|" + loose.string() + "|1|" +
          loose.string() + "|",
      "main-1|p1|agent_main|Agent session gone-agent|closed|closed|closed|-|-|-|-|-|-|-|-|-|-|0|missing://main-1|",
      "role-1|p1|role_instance|Role session r1|closed|closed|hidden|stale_role_session|role|r1|-|r1|ri1|-|-|-|-|0|"
      "missing://role-1|",
  };
  EXPECT_EQ(rows(), expected);

  // Nothing changed in between, so the 5 rows count as updated and the whole table must compare
  // equal.
  auto second = backfill_sessions_table(db_);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->inserted, 0u);
  EXPECT_EQ(second->updated, 5u);
  EXPECT_EQ(rows(), expected);
}

TEST_F(SessionsBackfillTest, StatesWrittenSinceAreKeptAndAnUnlistableFolderIsLoggedAndSkipped) {
  add_project("p1", "alpha");
  add_project("p2", "beta");
  write_transcript(sessions_dir("alpha") / "s.jsonl", "kept-1");
  ASSERT_TRUE(backfill_sessions_table(db_));
  // The transcript alone would not give these states, so finding them after the next run shows
  // that they were kept.
  exec(
      "UPDATE sessions SET lifecycle_state = 'archived', session_status = 'closed', list_visibility = 'hidden', "
      "hidden_reason = 'task_canceled' WHERE id = 'kept-1'");

  fs::create_directories(sessions_dir("beta"));
  ::chmod(sessions_dir("beta").c_str(), 0);
  // Root may list a folder whatever its mode is, so the log line can be expected only when the
  // test runs as another user.
  const bool can_lock_out = ::geteuid() != 0;
  std::vector<std::string> lines;
  auto run =
      backfill_sessions_table(db_, [&](std::string_view, std::string_view message) { lines.emplace_back(message); });
  ::chmod(sessions_dir("beta").c_str(), 0755);
  // This check waits until the folder's mode is restored. A failed ASSERT leaves the test at once
  // and would otherwise leave the folder locked.
  ASSERT_TRUE(run) << run.error().text;
  if (can_lock_out) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Unable to read session directory " + sessions_dir("beta").string())) << lines[0];
  }
  EXPECT_EQ(text("SELECT lifecycle_state || '/' || session_status || '/' || list_visibility || '/' || hidden_reason "
                 "FROM sessions WHERE id = 'kept-1'"),
            "archived/closed/hidden/task_canceled");
}

TEST_F(SessionsBackfillTest, CatalogueRowsOfAnotherSessionOrAClaimedPathAreDeleted) {
  add_project("p1", "alpha");
  // The header inside the file says header-id, while the catalogue row below says catalog-id for
  // the same path. The header wins: the session is stored under its id and the catalogue row goes.
  const fs::path file = write_transcript(sessions_dir("alpha") / "x.jsonl", "header-id");
  exec(
      "INSERT INTO session_catalog (session_id, project_slug, session_path, created_at, updated_at, title, status, "
      "file_size, file_mtime_ms, last_indexed_at) VALUES ('catalog-id', 'alpha', " +
      testing::sql_text(file.string()) +
      ", 't', 't', 'x', 'idle', 1, 1, 't'), ('gone-id', 'alpha', '/gone.jsonl', "
      "'t', 't', 'Gone', 'active', 1, 1, 'li')");
  // The bare row gets a path of its own from the helper, and the update then moves it to the path
  // that claimed-id also lists in the catalogue. The sessions table is the one believed.
  add_session_row("owner", ", project_id", ", 'p1'");
  exec("UPDATE sessions SET session_path = '/claimed.jsonl' WHERE id = 'owner'");
  exec(
      "INSERT INTO session_catalog (session_id, project_slug, session_path, created_at, updated_at, title, status, "
      "file_size, file_mtime_ms, last_indexed_at) VALUES ('claimed-id', 'alpha', '/claimed.jsonl', 't', 't', 'c', "
      "'idle', 1, 1, 't')");
  ASSERT_TRUE(backfill_sessions_table(db_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_catalog WHERE session_id IN ('catalog-id', 'claimed-id')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id IN ('catalog-id', 'claimed-id')"), 0);
  EXPECT_EQ(text("SELECT session_path FROM sessions WHERE id = 'header-id'"), file.string());
  // Its file gone, nobody else's path: merged from the catalogue alone.
  EXPECT_EQ(
      text("SELECT title || '/' || transcript_exists || '/' || last_indexed_at FROM sessions WHERE id = 'gone-id'"),
      "Gone/0/li");
}

}  // namespace
}  // namespace tessellar::sessions
