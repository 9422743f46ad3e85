/*
 * Checks that a session row can be rebuilt and refreshed from a transcript file, and that a
 * transcript of another session is refused. The one test runs in stages on a single database. A
 * refused repair leaves the table empty, the next call builds the row from the transcript and the
 * stored links, and a later call refreshes that same row after it was closed and hidden. Later
 * stages depend on the row left by earlier ones, so their order matters.
 */
#include "sessions/session_repair.hpp"

#include "sessions_test_support.hpp"

namespace tessellar::sessions {
namespace {

class SessionRepairTest : public testing::SessionsDbTest {};

TEST_F(SessionRepairTest, RebuildRefreshAndRefusal) {
  add_project("p1", "alpha");
  add_workflow("w1", "l1");
  add_task("t1", "p1", "in_progress", std::string("w1"), std::string("l1"));
  add_agent("a1");
  add_agent("a2");
  // Two stores claim s-both: this assignment names a1, the runtime row below names a2. The rebuilt
  // row takes its kind and worker from the assignment and its agent_id from the runtime row.
  add_assignment("as1", "t1", "w1", "l1", "agent", std::string("a1"), "active", std::string("s-both"));
  add_agent_runtime("p1", "a2", std::string("s-both"));
  const auto path = write_transcript(sessions_dir("alpha") / "both.jsonl", "s-both", "pending", "/work/h", false);

  auto other = repair_session_row_from_transcript_path(db_, "someone-else", std::nullopt, std::nullopt, path);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "Transcript " + path.string() + " belongs to s-both instead of someone-else");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);

  auto rebuilt = repair_session_row_from_transcript_path(db_, "s-both", std::nullopt, std::nullopt, path);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text;
  EXPECT_EQ(rebuilt->session_kind, "task_assignment");
  EXPECT_EQ(rebuilt->worker_id, "a1");
  EXPECT_EQ(rebuilt->agent_id, "a2");
  EXPECT_EQ(rebuilt->project_id, "p1");
  EXPECT_EQ(rebuilt->session_status, "active");  // the last word is the user's
  EXPECT_EQ(rebuilt->transcript_cwd, "/work/h");

  exec(
      "UPDATE sessions SET lifecycle_state = 'closed', list_visibility = 'hidden', hidden_reason = 'user_dismissed', "
      "title = '  ', updated_at = '9999'");
  // The rewritten transcript offers a blank text and no cwd. The refresh then keeps the stored cwd
  // and builds a title from the id.
  const auto blank = write_transcript(sessions_dir("alpha") / "both.jsonl", "s-both", "  ", std::nullopt);
  auto refreshed = repair_session_row_from_transcript_path(db_, "s-both", std::nullopt, std::nullopt, blank);
  ASSERT_TRUE(refreshed) << refreshed.error().text;
  EXPECT_EQ(refreshed->session_status, "closed");
  EXPECT_EQ(refreshed->list_visibility, "hidden");
  EXPECT_EQ(refreshed->title, "Session s-both");
  EXPECT_EQ(refreshed->updated_at, "9999");
  EXPECT_EQ(refreshed->transcript_cwd, "/work/h");

  // Nothing but the transcript knows s-loose, so no project or worker is filled in.
  const auto loose = write_transcript(sessions_dir("alpha") / "loose.jsonl", "s-loose");
  auto standalone = repair_session_row_from_transcript_path(db_, "s-loose", std::nullopt, std::nullopt, loose);
  ASSERT_TRUE(standalone) << standalone.error().text;
  EXPECT_EQ(standalone->session_kind, "standalone");
  EXPECT_EQ(standalone->project_id, std::nullopt);
  EXPECT_EQ(standalone->worker_type, std::nullopt);
}

}  // namespace
}  // namespace tessellar::sessions
