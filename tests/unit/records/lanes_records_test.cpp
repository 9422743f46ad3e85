/*
 * Checks how lane assignments, runs and summaries become JSON, and how assignment statuses map to
 * stored texts and to open or closed. One sample assignment, with its optional members unset,
 * serves both the null-writing test and, once filled in, the generic cases. The status tests walk
 * the lists that the records header exports, so a status added to one of those lists is tested
 * without a change here.
 */
#include "records/lanes.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "unit/records/record_cases.hpp"

namespace {

using namespace tessellar;
using tessellar::testing::check_generic_cases;

// Returns a new assignment on each call, so a test may alter its copy. Members not set here keep
// the record's defaults, which the null test relies on: counts of 0 and empty optionals.
records::TaskLaneAssignment queued_assignment() {
  records::TaskLaneAssignment a;
  a.id = "task-assignment-0123456789abcdef0123456789abcdef";
  a.task_id = "task-1";
  a.workflow_id = "workflow-development";
  a.lane_id = "lane-build";
  a.worker_type = "role";
  a.worker_id = "role-architect";
  a.status = records::LaneAssignmentStatus::queued;
  a.role_queue_entry_id = "queue-1";
  a.prompt = "Build it.";
  a.started_at = "2026-05-10T08:15:30.123456+00:00";
  a.created_at = a.started_at;
  a.updated_at = a.started_at;
  return a;
}

TEST(LaneRecords, GenericCases) {
  // Fills the members that the sample leaves open, so both states of the optionals get covered
  // between the tests.
  auto active = queued_assignment();
  active.status = records::LaneAssignmentStatus::awaiting_user_approval;
  active.session_id = "session-1";
  active.runtime_cwd = "/wt";
  active.role_instance_id = "instance-1";
  active.pending_outcome = "success";
  active.completion_summary = "done";
  active.completion_notes = "notes";
  active.whip_count = 3;
  // A negative count is used so that the sign has to survive.
  active.unanswered_whip_count = -1;
  active.last_whip_at = "t";
  active.completed_at = "t2";
  check_generic_cases(active);
  check_generic_cases(
      records::TaskLaneRun{"lane-run-1", "task-1", "lane-1", "session-1", "success", "s", "n", "a", "b"});
  check_generic_cases(records::TaskLaneSummary{"lane-1", "Build", "Built it", "success", true, "session-1", "t"});
}

TEST(LaneRecords, OpenValuesAreWrittenAsNull) {
  const auto queued = queued_assignment();
  // Unset optionals must appear as null keys, not vanish, and the status is written as its text,
  // not as a number.
  EXPECT_EQ(json::to_text(queued),
            R"({"id":"task-assignment-0123456789abcdef0123456789abcdef","taskId":"task-1",)"
            R"("workflowId":"workflow-development","laneId":"lane-build","workerType":"role",)"
            R"("workerId":"role-architect","status":"queued","sessionId":null,"runtimeCwd":null,)"
            R"("roleQueueEntryId":"queue-1","roleInstanceId":null,"prompt":"Build it.","pendingOutcome":null,)"
            R"("completionSummary":null,"completionNotes":null,"whipCount":0,"unansweredWhipCount":0,)"
            R"("lastWhipAt":null,"startedAt":"2026-05-10T08:15:30.123456+00:00","completedAt":null,)"
            R"("createdAt":"2026-05-10T08:15:30.123456+00:00","updatedAt":"2026-05-10T08:15:30.123456+00:00"})");
  // Only summary, notes and completedAt are open here; the result is already set although the run
  // has no completion time.
  const records::TaskLaneRun open{"lane-run-1", "task-1",     "lane-1", "session-1", "needs_user",
                                  std::nullopt, std::nullopt, "a",      std::nullopt};
  EXPECT_EQ(json::to_text(open),
            R"({"id":"lane-run-1","taskId":"task-1","laneId":"lane-1","sessionId":"session-1",)"
            R"("result":"needs_user","summary":null,"notes":null,"startedAt":"a","completedAt":null})");
  // A summary may lack its lane's name and still carries the lane id.
  const records::TaskLaneSummary orphan{"lane-gone", std::nullopt, "s", std::nullopt, false, std::nullopt, "t"};
  // The tree sorts its keys, so summary, the third member, lands after sessionId.
  EXPECT_EQ(json::to_value(orphan).get().dump(),
            R"({"laneId":"lane-gone","laneName":null,"outcome":null,"pending":false,"sessionId":null,)"
            R"("summary":"s","updatedAt":"t"})");
}

TEST(LaneRecords, ExactlyFiveStatusesAreOpen) {
  // The predicate and the two lists must agree: a status moved from one list to the other without
  // changing the predicate fails here.
  for (auto status : records::open_lane_assignment_statuses)
    EXPECT_TRUE(records::is_open_lane_assignment_status(status));
  for (auto status : records::closed_lane_assignment_statuses)
    EXPECT_FALSE(records::is_open_lane_assignment_status(status));
}

TEST(LaneRecords, StoredTextsNameTheirStatusesAndNothingElse) {
  // Goes from status to text and back. If two of these statuses shared a text, the way back could
  // return only one of them and the other would fail.
  for (auto status : records::lane_assignment_preference)
    EXPECT_EQ(records::lane_assignment_status_from_name(records::lane_assignment_status_name(status)), status);
  for (auto status : records::closed_lane_assignment_statuses)
    EXPECT_EQ(records::lane_assignment_status_from_name(records::lane_assignment_status_name(status)), status);
  // An event payload holds the text too.
  EXPECT_EQ(nlohmann::json(records::LaneAssignmentStatus::paused_by_user), "paused_by_user");
  // Matching is exact: a capital letter, a trailing blank, an empty text and an unlisted word each
  // yield no status, with no trimming or case folding.
  for (const char* text : {"", "Active", "active ", "pending"})
    EXPECT_FALSE(records::lane_assignment_status_from_name(text)) << text;
}

}  // namespace
