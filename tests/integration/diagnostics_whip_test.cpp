// The debug whip scenario through the real binary: the seeded idle task is one the dispatcher's whip step takes up,
// and expiring the cooldown moves the last whip a minute back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/time_text.hpp"
#include "main_road_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;

// Seconds from an RFC 3339 text to now.
double seconds_ago(const std::string& text) {
  const auto t = tessellar::core::parse_rfc3339(text);
  if (!t) return -1;
  const auto day = std::chrono::sys_days(t->date);
  const auto at = day + std::chrono::hours(t->hour) + std::chrono::minutes(t->minute - t->offset_minutes) +
                  std::chrono::seconds(t->second) + std::chrono::nanoseconds(t->nanos);
  return std::chrono::duration<double>(std::chrono::system_clock::now() - at).count();
}

// An ordinary run: nothing gates the debug commands.
using DebugWhipScenarioTest = MainRoadFixture;

TEST_F(DebugWhipScenarioTest, TheSeededIdleTaskIsWhippedByTheDispatcherAndItsCooldownExpiresOnDemand) {
  const njson scenario = ok("debug_seed_idle_task_whip_scenario", njson::object());
  const std::string task = scenario.value("taskId", "");
  ASSERT_FALSE(task.empty()) << scenario.dump();
  EXPECT_EQ(scenario.value("projectName", "").rfind("Whip Debug Project ", 0), 0u);

  const auto seeded = rows(
      "SELECT status, worker_type, worker_id, session_id, whip_count, last_whip_at, started_at "
      "FROM task_lane_assignments WHERE task_id = '" +
      task + "'");
  ASSERT_EQ(seeded.size(), 1u);
  EXPECT_EQ(seeded[0]["status"], "active");
  EXPECT_EQ(seeded[0]["worker_type"], "role");
  EXPECT_EQ(seeded[0]["worker_id"], scenario["roleId"]);
  EXPECT_EQ(seeded[0]["session_id"], scenario["sessionId"]);
  EXPECT_EQ(seeded[0]["whip_count"], "0");
  EXPECT_TRUE(seeded[0]["last_whip_at"].is_null());
  const double started = seconds_ago(seeded[0]["started_at"]);
  EXPECT_GE(started, 19.5);
  EXPECT_LT(started, 60.0);
  const auto bound = rows("SELECT session_kind, session_status, worker_type FROM sessions WHERE id = '" +
                          scenario.value("sessionId", "") + "'");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0]["session_kind"], "task_assignment");
  EXPECT_EQ(bound[0]["worker_type"], "role");
  // Idle from the start: the whip must not wait for some run of the session to settle first.
  EXPECT_EQ(bound[0]["session_status"], "idle");

  // Past the start-up grace already: the whip step sends the nudge to the worker's Pi.
  const auto whipped = [&] { return model_saw("Keep working until you are done"); };
  ASSERT_TRUE(wait_until(
      [&] {
        if (whipped()) return true;
        ok("run_dispatcher_tick", njson::object());
        return wait_until(whipped, 2s);
      },
      90s))
      << njson(rows("SELECT * FROM task_lane_assignments")).dump();
  const auto topics = wait_for_task_topic(task, "task.whip.sent");
  EXPECT_NE(std::find(topics.begin(), topics.end(), "task.whip.sent"), topics.end()) << njson(topics).dump();
  const auto after = rows("SELECT whip_count, last_whip_at FROM task_lane_assignments WHERE task_id = '" + task + "'");
  EXPECT_EQ(after[0]["whip_count"], "1");
  EXPECT_LT(seconds_ago(after[0]["last_whip_at"]), 30.0);

  EXPECT_EQ(door_.invoke("debug_expire_task_whip_cooldown", {{"taskId", task}})["ok"], true);
  const double expired = seconds_ago(
      rows("SELECT last_whip_at FROM task_lane_assignments WHERE task_id = '" + task + "'")[0]["last_whip_at"]);
  EXPECT_GE(expired, 60.5);
  EXPECT_LT(expired, 90.0);

  const njson missing = door_.invoke("debug_expire_task_whip_cooldown", {{"taskId", "task-none"}});
  EXPECT_EQ(missing["error"], "Task task-none does not have an active lane assignment");
}

}  // namespace
