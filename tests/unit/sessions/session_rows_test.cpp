/*
 * Tests how canonical session rows are written, read, listed and given a runtime status. Most
 * tests start from the smallest upsert the fixture builds, add the fields that matter, and read
 * the result back through the row loader or plain SQL. SQL updates between two upserts stand for
 * state that the next upsert has to respect. The last test needs no database and checks the path
 * comparison alone.
 */
#include "sessions/session_rows.hpp"

#include "records/sessions.hpp"
#include "sessions_test_support.hpp"

namespace tessellar::sessions {
namespace {
namespace fs = std::filesystem;

class SessionRowsTest : public testing::SessionsDbTest {
 protected:
  // Every optional link is left unset, so a second upsert made from this shows what happens to
  // stored values when the new ones are absent.
  SessionRowUpsert base(std::string_view id, const fs::path& path) {
    SessionRowUpsert row;
    row.id = id;
    row.session_path = path;
    row.title = "Title";
    row.session_kind = "standalone";
    row.lifecycle_state = "active";
    row.created_at = "2026-01-01T00:00:00+00:00";
    row.seen_at = "2026-01-01T00:00:01+00:00";
    return row;
  }
  // The outer result holds a load error, the inner optional a missing row. Both fail the test, but
  // an empty row is returned so that the caller's checks still run.
  CanonicalSessionRow load(std::string_view id) {
    auto row = load_session_row(db_, id);
    EXPECT_TRUE(row && *row) << (row ? "no row" : row.error().text);
    return row && *row ? **row : CanonicalSessionRow{};
  }
};

TEST_F(SessionRowsTest, UpsertKeepsDismissalOwnerLinksAndPrimaryBindingWhenNewValuesAreAbsent) {
  add_project("p1", "alpha");
  add_workflow("w1", "l1");
  add_task("t1", "p1", "todo", "w1", "l1");
  add_role("r1");
  add_agent("a1");
  add_role_instance("ri1", "r1", "running");
  add_assignment("as1", "t1", "w1", "l1", "agent", "a1", "active", "s1");
  const fs::path path = write_transcript(base_ / "s1.jsonl", "s1");

  auto first = base("s1", path);
  first.project_id = "p1";
  first.agent_id = "a1";
  first.role_instance_id = "ri1";
  first.task_id = "t1";
  first.workflow_id = "w1";
  first.lane_id = "l1";
  first.assignment_id = "as1";
  first.worker_type = "agent";
  first.worker_id = "a1";
  first.runtime_cwd = "/work/a";
  first.supersedes_session_id = "older";
  // The row that first names as superseded is put in before the upsert, which makes "older" a
  // reference to an existing row.
  exec(
      "INSERT INTO sessions (id, session_path, title, session_kind, created_at, updated_at) VALUES ('older', "
      "'/o.jsonl', 'o', 'standalone', 't', 't')");
  ASSERT_TRUE(upsert_session_row(db_, first));
  // The dismissal is written past the upsert, so the second call must preserve something its own
  // input never mentions.
  exec("UPDATE sessions SET hidden_reason = 'user_dismissed', dismissed_at = 'd', list_visibility = 'hidden'");

  // Only the lifecycle differs from the bare row. Links to the owner and project survive, the live
  // task and assignment are cleared, and the primary_ columns remember what was cleared. The
  // superseded lifecycle is read back as the session status closed.
  auto second = base("s1", path);
  second.lifecycle_state = "superseded";
  ASSERT_TRUE(upsert_session_row(db_, second));
  const CanonicalSessionRow row = load("s1");
  EXPECT_EQ(row.hidden_reason, "user_dismissed");
  EXPECT_EQ(row.list_visibility, "hidden");
  EXPECT_EQ(row.session_status, "closed");
  EXPECT_EQ(row.agent_id, "a1");
  EXPECT_EQ(row.role_id, "r1");  // from the role instance
  EXPECT_EQ(row.role_instance_id, "ri1");
  EXPECT_EQ(row.owner_worker_type, "agent");
  EXPECT_EQ(row.runtime_cwd, "/work/a");
  EXPECT_EQ(row.project_id, "p1");
  EXPECT_EQ(row.task_id, std::nullopt);  // the live binding goes
  EXPECT_EQ(row.assignment_id, std::nullopt);
  EXPECT_EQ(row.primary_task_id, "t1");  // the last one served stays
  EXPECT_EQ(row.primary_lane_id, "l1");
  EXPECT_EQ(row.primary_assignment_id, "as1");
  EXPECT_EQ(text("SELECT supersedes_session_id FROM sessions WHERE id = 's1'"), "older");
}

TEST_F(SessionRowsTest, UpsertDropsReferencesThatNameNoRow) {
  add_workflow("w1", "l1");
  // No file is written at this path. The row is stored all the same, with transcript_exists false
  // and without a file size or an index time.
  const fs::path path = base_ / "gone.jsonl";
  auto row = base("s2", path);
  row.project_id = "no-project";
  row.task_id = "no-task";
  row.workflow_id = "no-workflow";
  // Lane l1 does exist, under w1. It is lost because the workflow named beside it does not.
  row.lane_id = "l1";  // dropped with its workflow
  row.assignment_id = "no-assignment";
  row.role_instance_id = "no-instance";
  ASSERT_TRUE(upsert_session_row(db_, row));
  const CanonicalSessionRow stored = load("s2");
  EXPECT_EQ(stored.project_id, std::nullopt);
  EXPECT_EQ(stored.task_id, std::nullopt);
  EXPECT_EQ(stored.lane_id, std::nullopt);
  EXPECT_EQ(stored.assignment_id, std::nullopt);
  EXPECT_EQ(stored.role_instance_id, std::nullopt);
  EXPECT_FALSE(stored.transcript_exists);
  EXPECT_EQ(text("SELECT last_indexed_at FROM sessions WHERE id = 's2'"), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 's2' AND file_size IS NULL"), 1);
}

// Two rows may not hold one transcript path. The test first lets a claim fail, to show that s1
// keeps its path, and then lets the same claim succeed.
TEST_F(SessionRowsTest, PathClaimMovesToTheNewRowAndAFailedInsertReleasesNothing) {
  const fs::path path = write_transcript(base_ / "shared.jsonl", "s1");
  ASSERT_TRUE(upsert_session_row(db_, base("s1", path)));
  // As text, 9999 sorts after the 2026 stamps used here, so a release that wrote an earlier time
  // would show up below.
  exec("UPDATE sessions SET updated_at = '9999' WHERE id = 's1'");

  auto failing = base("s2", path);
  // Unlike the project or task ids in the test above, an unknown agent id is not dropped but makes
  // the whole upsert fail.
  failing.agent_id = "missing-agent";  // fails on its foreign key
  auto failed = upsert_session_row(db_, failing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("Unable to upsert canonical session row s2: ")) << failed.error().text;
  EXPECT_EQ(load("s1").session_path, path.string());

  ASSERT_TRUE(upsert_session_row(db_, base("s2", path)));
  const CanonicalSessionRow released = load("s1");
  // The row that lost its file stays in the table under a placeholder path made from its own id,
  // and its transcript_path becomes NULL.
  EXPECT_EQ(released.session_path, "missing://s1");
  EXPECT_FALSE(released.transcript_exists);
  EXPECT_EQ(released.updated_at, "9999");  // never moved backwards
  EXPECT_EQ(text("SELECT transcript_path FROM sessions WHERE id = 's1'"), std::nullopt);
  EXPECT_EQ(load("s2").session_path, path.string());
}

TEST_F(SessionRowsTest, ReadModelTitlesRecordsAndListFilters) {
  add_project("p1", "alpha");
  add_project("p2", "beta");
  const fs::path dir = sessions_dir("alpha");
  // The three rows separate the two ways into the list: this one belongs to p2 but lies in alpha's
  // folder, the next belongs to p1 but lies elsewhere, and the last has neither link to alpha.
  auto inside = base("inside-other-project", dir / "a.jsonl");
  inside.project_id = "p2";
  auto elsewhere = base("abcde", base_ / "elsewhere.jsonl");
  elsewhere.project_id = "p1";
  elsewhere.title = "  ";
  elsewhere.lifecycle_state = "closed";
  auto unrelated = base("unrelated", base_ / "u.jsonl");
  unrelated.project_id = "p2";
  for (const auto* row : {&inside, &elsewhere, &unrelated}) ASSERT_TRUE(upsert_session_row(db_, *row));

  auto filtered = list_session_rows(db_, std::string("p1"), dir);
  ASSERT_TRUE(filtered);
  // A set is compared because this test makes no claim about the order of the list.
  std::set<std::string> ids;
  for (const auto& row : *filtered) ids.insert(row.id);
  EXPECT_EQ(ids, (std::set<std::string>{"inside-other-project", "abcde"}));
  // Without a directory the project id does not narrow the list, so all 3 rows come back.
  EXPECT_EQ(list_session_rows(db_, std::string("p1"), std::nullopt)->size(), 3u);

  const CanonicalSessionRow closed = load("abcde");
  // A blank title counts as none and gives way to the id, cut to 8 characters. "abcde" is shorter
  // and stays whole, while "0123456789" below becomes "01234567".
  EXPECT_EQ(closed.effective_title(), "Session abcde");
  EXPECT_EQ(closed.project_slug, "alpha");
  const records::SessionRecord record = closed.to_record(true);
  EXPECT_EQ(record.status, "closed");
  EXPECT_TRUE(record.subscribed);
  CanonicalSessionRow long_id = closed;
  long_id.id = "0123456789";
  EXPECT_EQ(long_id.effective_title(), "Session 01234567");

  exec("UPDATE sessions SET session_path = '', transcript_path = NULL WHERE id = 'unrelated'");
  // A row that cannot be turned into the read model is an error naming its id, not an absent row.
  auto broken = load_session_row(db_, "unrelated");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("Unable to load canonical session row unrelated: "))
      << broken.error().text;
}

TEST_F(SessionRowsTest, RuntimeStatusOnlyOnActiveRowsAndOnlyAllowedTexts) {
  ASSERT_TRUE(upsert_session_row(db_, base("s1", base_ / "a.jsonl")));
  // The match is exact in case, so "Idle" is refused while "idle" is accepted further down.
  EXPECT_EQ(update_session_runtime_status(db_, "s1", "Idle").error().text,
            "Unsupported runtime session status Idle for s1");
  // Here the result itself is tested, so false means an error. The comparisons below look at the
  // value inside: true when the row changed, false when there was nothing to change.
  EXPECT_FALSE(update_session_runtime_status(db_, "s1", "closed"));
  EXPECT_EQ(update_session_runtime_status(db_, "s1", "idle"), true);
  EXPECT_EQ(update_session_runtime_status(db_, "s1", "idle"), false);
  exec("UPDATE sessions SET lifecycle_state = 'closed'");
  // An allowed text on a closed row, or on an id with no row, is no error. It just changes
  // nothing.
  EXPECT_EQ(update_session_runtime_status(db_, "s1", "paused"), false);
  EXPECT_EQ(update_session_runtime_status(db_, "none", "paused"), false);
}

TEST(SessionRowPaths, InsideByWholeComponents) {
  EXPECT_TRUE(path_is_inside("/a/b/c.jsonl", "/a/b"));
  EXPECT_TRUE(path_is_inside("/a/b/c.jsonl", "/a/b/"));
  // "/a/bc" begins with the characters of "/a/b" but is a different folder, which a plain prefix
  // test would miss.
  EXPECT_FALSE(path_is_inside("/a/bc/c.jsonl", "/a/b"));
  EXPECT_FALSE(path_is_inside("/a", "/a/b"));
}

}  // namespace
}  // namespace tessellar::sessions
