#include <gtest/gtest.h>

#include "core/lane_status_sql.hpp"
#include "core/task_status_sql.hpp"

namespace tessellar {
namespace {

// The task count triggers stored in every database hold these texts: a different spelling would have each database
// drop and reinstall its triggers and recount every task at its next start.
TEST(StatusSql, ListsAndValuesAreTheStoredTextsAsSqlStrings) {
  EXPECT_EQ(core::task_status_sql::finished_list(), "('completed', 'canceled')");
  EXPECT_EQ(core::task_status_sql::runnable_list(), "('ready', 'in_progress')");
  EXPECT_EQ(core::task_status_sql::underway_list(), "('in_progress', 'in_review', 'blocked')");
  EXPECT_EQ(core::task_status_sql::quoted(records::TaskStatus::in_review), "'in_review'");
  EXPECT_EQ(core::lane_status_sql::working_list(), "('queued', 'active')");
  EXPECT_EQ(core::lane_status_sql::rank("a.status", records::working_lane_assignment_statuses),
            "CASE a.status WHEN 'queued' THEN 0 WHEN 'active' THEN 1 ELSE 2 END");
}

}  // namespace
}  // namespace tessellar
