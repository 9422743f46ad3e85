#include "sessions/session_lookup_canonical.hpp"

#include "pi/session_lookup.hpp"
#include "sessions_test_support.hpp"

namespace tessellar::sessions {
namespace {

class SessionLookupCanonicalTest : public testing::SessionsDbTest {
 protected:
  void TearDown() override {
    pi::set_canonical_session_index({});
    SessionsDbTest::TearDown();
  }
  pi::SessionContext context(const std::string& slug) {
    auto c = pi::detect_session_context(slug);
    EXPECT_TRUE(c) << c.error().text;
    return c ? *c : pi::SessionContext{};
  }
  void point_row(const std::string& id, const std::string& path) {
    exec("UPDATE sessions SET session_path = " + testing::sql_text(path) + " WHERE id = " + testing::sql_text(id));
  }
};

TEST_F(SessionLookupCanonicalTest, RowsFirstThenScanWithRepair) {
  add_project("p1", "alpha");
  add_project("p2", "beta");
  const auto alpha = context("alpha");
  const auto file = write_transcript(alpha.sessions_dir / "named-otherwise.jsonl", "s-1");
  add_session_row("s-1", ", project_id", ", 'p1'");
  point_row("s-1", file.string());
  auto found = resolve_session_path_with_canonical(db_, alpha, "s-1");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(*found, file);

  // A row of another project, its file outside this folder: not this context's.
  add_session_row("s-beta", ", project_id", ", 'p2'");
  auto foreign = resolve_session_path_with_canonical(db_, alpha, "s-beta");
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);

  // A row naming another session's file is stale; one that gave its file up names none.
  point_row("s-1", write_transcript(alpha.sessions_dir / "other.jsonl", "s-other").string());
  auto stale = resolve_session_path_with_canonical(db_, alpha, "s-1");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text, "Session s-1 has a stale canonical transcript path " +
                                    (alpha.sessions_dir / "other.jsonl").string() +
                                    "; run explicit session reconciliation to repair it");
  EXPECT_EQ(stale.error().code, core::FailureCode::stale);  // the remote door's 400
  point_row("s-1", "missing://s-1");
  auto missing = resolve_session_path_with_canonical(db_, alpha, "s-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "Session s-1 is missing a canonical transcript path; run explicit session reconciliation to repair it");

  // Through the Pi lookups: a session only a scan finds gets both rows, and then the row's path wins.
  register_canonical_session_index();
  const auto scanned = write_transcript(alpha.sessions_dir / "scanned.jsonl", "s-scan");
  auto path = pi::get_session_path(alpha.sessions_dir, "s-scan");
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*path, scanned);
  EXPECT_EQ(text("SELECT session_path FROM sessions WHERE id = 's-scan'"), scanned.string());
  EXPECT_EQ(text("SELECT project_slug FROM session_catalog WHERE session_id = 's-scan'"), "alpha");
  auto wrong = repair_canonical_session_row_from_path(db_, "alpha", "s-nobody", scanned);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);

  // The listing comes from the rows: a row without a file on disk is listed, hidden rows are not filtered here.
  add_session_row("s-nofile", ", project_id", ", 'p1'");
  auto listed = pi::list_sessions(alpha.sessions_dir, {"s-scan"});
  ASSERT_TRUE(listed) << listed.error().text;
  std::set<std::string> ids;
  for (const auto& r : *listed) {
    ids.insert(r.id);
    EXPECT_EQ(r.subscribed, r.id == "s-scan");
  }
  EXPECT_EQ(ids, (std::set<std::string>{"s-1", "s-scan", "s-nofile"}));
}

// The list names an agent's main session by its agent, and a row still titled "Session <id>" takes the title the
// transcript has by now (its first message), so that the list and the session's own record agree.
TEST_F(SessionLookupCanonicalTest, ListedRowsCarryTheirWorkerAndTheTranscriptTitle) {
  add_project("p1", "alpha");
  add_agent("agent-scout");
  const auto alpha = context("alpha");
  const auto file = write_transcript(alpha.sessions_dir / "main.jsonl", "s-main-01", "plan the release");
  add_session_row("s-main-01", ", project_id, agent_id", ", 'p1', 'agent-scout'");
  exec("UPDATE sessions SET session_kind = 'agent_main', title = 'Session s-main-0', transcript_exists = 1");
  point_row("s-main-01", file.string());
  register_canonical_session_index();
  for (int round = 0; round < 2; ++round) {
    auto listed = pi::list_sessions(alpha.sessions_dir, {});
    ASSERT_TRUE(listed) << listed.error().text;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().title, "plan the release");
    EXPECT_EQ(listed->front().worker_name, "agent-scout");
    EXPECT_EQ(listed->front().worker_type, "agent");
  }
  EXPECT_EQ(text("SELECT title FROM sessions WHERE id = 's-main-01'"), "plan the release");
}

}  // namespace
}  // namespace tessellar::sessions
