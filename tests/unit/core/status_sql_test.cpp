#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "core/lane_status_sql.hpp"
#include "core/sqlite.hpp"
#include "core/status_sql.hpp"
#include "core/task_status_sql.hpp"

namespace tessellar {
namespace {

// An in-memory database holding what `schema` makes.
core::Outcome<core::sqlite::Connection> memory_database(const char* schema) {
  auto db = core::sqlite::Connection::open(":memory:", core::sqlite::open_read_write | core::sqlite::open_create);
  if (!db) return db;
  if (auto made = db->execute(schema); !made) return std::unexpected(made.error());
  return db;
}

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

// The comparisons stand where `IN (...)` did, negated too: each value, NULL included, gets the list's answer.
TEST(StatusSql, ComparisonsAnswerAsTheListDoes) {
  auto db = memory_database(
      "CREATE TABLE t (status TEXT); CREATE INDEX t_status ON t (status); INSERT INTO t VALUES ('queued'), "
      "('active'), ('completed'), ('awaiting_user_approval'), (NULL)");
  ASSERT_TRUE(db) << db.error().text;
  const auto among = core::status_sql::among("t.status", records::open_lane_assignment_statuses);
  const auto list = core::lane_status_sql::open_list();
  auto answers = [&](const std::string& test) {
    auto stmt = db->prepare("SELECT group_concat(COALESCE(status, 'null') || '=' || COALESCE(" + test +
                            ", 'null'), ' ') FROM t WHERE rowid > 0");
    EXPECT_TRUE(stmt && stmt->step()) << test;
    return stmt ? stmt->column_text(0) : std::string();
  };
  EXPECT_EQ(answers(among), answers("t.status IN " + list));
  EXPECT_EQ(answers("NOT " + among), answers("t.status NOT IN " + list));
  EXPECT_EQ(answers("1 AND NOT " + among + " AND 1"), answers("1 AND t.status NOT IN " + list + " AND 1"));
  EXPECT_EQ(core::status_sql::among("a.status", records::working_lane_assignment_statuses),
            "(+a.status = 'queued' OR +a.status = 'active')");
}

// The aggregate picks the status the ordered read picks first, for each mix of open statuses.
TEST(StatusSql, PreferredStatusIsTheOneTheRankOrdersFirst) {
  auto db = memory_database(
      "CREATE TABLE a (grp INTEGER, status TEXT); INSERT INTO a VALUES (1, 'queued'), (1, 'active'), (2, 'queued'), "
      "(2, 'paused_by_user'), (2, 'awaiting_user_intervention'), (3, 'queued')");
  ASSERT_TRUE(db) << db.error().text;
  for (const auto& order :
       {std::span<const records::LaneAssignmentStatus>(records::lane_assignment_preference),
        std::span<const records::LaneAssignmentStatus>(records::user_review_lane_assignment_preference)}) {
    for (int group = 1; group <= 4; ++group) {
      auto first = [&](const std::string& sql) {
        auto stmt = db->prepare(sql);
        EXPECT_TRUE(stmt && stmt->bind(1, group) && stmt->step()) << sql;
        return stmt ? stmt->column_optional_text(0) : std::nullopt;
      };
      EXPECT_EQ(
          first("SELECT (SELECT " + core::lane_status_sql::preferred("a.status", order) + " FROM a WHERE grp = ?1)"),
          first("SELECT (SELECT status FROM a WHERE grp = ?1 ORDER BY " +
                core::lane_status_sql::rank("a.status", order) + " LIMIT 1)"))
          << "group " << group;
    }
  }
}

}  // namespace
}  // namespace tessellar
