/*
 * Builds the diagnostics report of one session while its sources appear one after another: first
 * nothing, then a transcript file, then a diagnostic log. The same call is repeated after each
 * step, so every report shows what the newly written file adds. Rows in the database are not
 * needed for a session that has a transcript.
 */
#include "sessions/session_diagnostics_report.hpp"

#include "sessions_test_support.hpp"

namespace tessellar::sessions {
namespace {

class SessionDiagnosticsReportTest : public testing::SessionsAppTest {};

TEST_F(SessionDiagnosticsReportTest, StoresLogAndMissingSessions) {
  add_project("p1", "alpha");
  auto unknown = get_session_diagnostics(db_, *app_, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "Session nobody was not found");

  const auto path = write_transcript(sessions_dir("alpha") / "t.jsonl", "s-file");
  auto only_file = get_session_diagnostics(db_, *app_, "s-file");
  ASSERT_TRUE(only_file) << only_file.error().text;
  // None of the database stores or the live state knows this id; the transcript alone keeps the
  // report from failing as "not found".
  EXPECT_FALSE(only_file->record || only_file->catalog || only_file->list_entry || only_file->runtime_details);
  ASSERT_TRUE(only_file->transcript);
  EXPECT_TRUE(only_file->transcript->file_exists);
  EXPECT_EQ(only_file->transcript->path, path.string());
  EXPECT_TRUE(only_file->run_origins.empty());
  const auto log = root_ / "runtime" / "session-diagnostics" / "s-file.jsonl";
  EXPECT_EQ(only_file->diagnostic_log_path, log.string());  // named even before the log exists
  // A log that does not exist yet reads as no events, not as an error.
  EXPECT_TRUE(only_file->recent_diagnostic_events.empty());
  EXPECT_EQ(only_file->context_resolution_summary, std::nullopt);

  // 40 events: the newest 25 come back; the context resolution is the newest of those that carries one, never
  // the older one outside them.
  std::string lines;
  // Events run from t0 to t39, so the newest 25 are t15 to t39. The resolution at 20 lies inside
  // that range and the one at 2 outside it. Events after 20 carry none, so the search has to go
  // back past 19 of them.
  for (int i = 0; i < 40; ++i) {
    std::string resolution;
    if (i == 2) resolution = R"(,"contextResolution":{"status":"unavailable","reason":"old"})";
    if (i == 20) resolution = R"(,"contextResolution":{"status":"derived","reason":"percent_missing"})";
    lines += R"({"timestamp":"t)" + std::to_string(i) +
             R"(","level":"info","code":"c","sessionId":"s-file","runId":null,"message":"m")" + resolution + "}\n";
  }
  // Written to the path the first report named, which proves that the reported path is also the
  // one read.
  testing::write_file(log, lines);
  auto logged = get_session_diagnostics(db_, *app_, "s-file");
  ASSERT_TRUE(logged) << logged.error().text;
  ASSERT_EQ(logged->recent_diagnostic_events.size(), 25u);
  EXPECT_EQ(logged->recent_diagnostic_events.front().timestamp, "t15");
  EXPECT_EQ(logged->recent_diagnostic_events.back().timestamp, "t39");
  ASSERT_TRUE(logged->context_resolution_summary);
  EXPECT_EQ(logged->context_resolution_summary->reason, "percent_missing");
}

}  // namespace
}  // namespace tessellar::sessions
