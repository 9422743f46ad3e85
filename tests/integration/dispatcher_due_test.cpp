// The dispatcher of the real binary at the end of its back-off, a minute between ticks: a schedule saved to fire a
// few seconds later makes its task on time, and a saved model limit has its usage checked at once. On a root whose Pi
// has no model the tick still fires schedules, and asks Pi only once a step has work for it; once Pi has one, the
// tasks that waited start in the order they came.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "fixtures/temp_dirs.hpp"
#include "json/tree_text.hpp"
#include "main_road_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;

class DispatcherDueTest : public MainRoadFixture {
 protected:
  DispatcherDueTest() { window_open_ = false; }

  // The action totals of the ticks so far, oldest first.
  std::vector<std::int64_t> tick_totals() {
    std::vector<std::int64_t> totals;
    std::stringstream lines(road_read(root_ / "runtime/logs/runtime-log.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      const njson entry = tessellar::json::parse_tree_or_discarded(line);
      if (!entry.is_object() || entry.value("target", "") != "dispatcher.tick.completed") continue;
      const std::string message = entry.value("message", "");
      const auto open = message.rfind('(');
      if (open != std::string::npos) totals.push_back(std::stoll(message.substr(open + 1)));
    }
    return totals;
  }

  // A "once" schedule due `in` from now, whose task stands in the user's lane of `flow`; its id.
  std::string save_once_schedule(const RoadProject& project, const RoadFlow& flow, std::chrono::seconds in) {
    const njson schedule =
        ok("create_task_schedule", {{"projectId", project.project_id},
                                    {"input",
                                     {{"task",
                                       {{"title", "Scheduled on time"},
                                        {"type", "task"},
                                        {"status", "ready"},
                                        {"priority", "P2"},
                                        {"assigneeType", "unassigned"},
                                        {"workflowId", flow.workflow_id},
                                        {"currentLaneId", flow.review_lane}}},
                                      {"oneShot", false},
                                      {"overlapPolicy", "create_another"},
                                      {"trigger",
                                       {{"type", "time"},
                                        {"kind", "once"},
                                        {"at", tessellar::core::format_iso(std::chrono::system_clock::now() + in)},
                                        {"timezone", "UTC"}}}}}});
    EXPECT_TRUE(schedule.contains("id")) << schedule.dump();
    return schedule.value("id", "");
  }

  // Whether the schedule made its task, and the tick that made it, logged when it completes (after its task is stored),
  // came after the first `ticks` ticks.
  bool fired_after(const std::string& schedule_id, std::size_t ticks) {
    return wait_until(
               [&] { return !rows("SELECT id FROM tasks WHERE source_schedule_id = '" + schedule_id + "'").empty(); },
               20s) &&
           wait_until(
               [&] {
                 const auto totals = tick_totals();
                 return std::any_of(totals.begin() + static_cast<std::ptrdiff_t>(std::min(ticks, totals.size())),
                                    totals.end(), [](std::int64_t total) { return total > 0; });
               },
               20s);
  }

  // Wakes the dispatcher with new ready tasks in the agent's lane of a road project, which dispatches nothing on its
  // own (each asks for a check, and a tick finds nothing to do) until four ticks in a row did nothing: its back-off
  // then stands at a minute. (A task in the user's own lane has nothing to dispatch and wakes nothing.)
  void idle_into_the_longest_wait(const RoadProject& project, const RoadFlow& flow) {
    const auto idle = [&] {
      const auto totals = tick_totals();
      return totals.size() >= 4 &&
             std::all_of(totals.end() - 4, totals.end(), [](std::int64_t total) { return total == 0; });
    };
    for (int i = 0; i < 12 && !idle(); ++i) {
      const std::size_t before = tick_totals().size();
      make_task(project, "Waking the dispatcher " + std::to_string(i), flow.workflow_id, flow.build_lane);
      ASSERT_TRUE(wait_until([&] { return tick_totals().size() > before; }, 30s));
    }
    ASSERT_TRUE(idle()) << njson(tick_totals()).dump() << "\n" << road_read(root_ / "runtime/logs/runtime-log.jsonl");
  }
};

TEST_F(DispatcherDueTest, ASchedulesFireAndASavedLimitsCheckDoNotWaitForTheBackOff) {
  const RoadProject project = make_project("Due", "DU");
  const RoadFlow flow = make_agent_flow();
  ASSERT_FALSE(flow.review_lane.empty());

  idle_into_the_longest_wait(project, flow);
  const std::size_t idle_ticks = tick_totals().size();
  // Due three seconds from now, a minute before the dispatcher's next tick by its back-off.
  const std::string schedule_id = save_once_schedule(project, flow, 3s);
  ASSERT_FALSE(schedule_id.empty());
  EXPECT_TRUE(fired_after(schedule_id, idle_ticks)) << njson(tick_totals()).dump();

  // A limit saved while the dispatcher waits its minute: its model's usage source is polled (and, with no key for
  // the provider, its failure recorded) at once.
  idle_into_the_longest_wait(project, flow);
  ok("save_harness_model_limit_policy",
     {{"modelRef", {{"provider", "zai"}, {"modelId", "glm-due"}, {"api", "openai-completions"}}},
      {"rolling5hPercent", 80}});
  EXPECT_TRUE(wait_until([&] { return !rows("SELECT status FROM provider_usage_snapshots").empty(); }, 20s))
      << njson(tick_totals()).dump();
}

// Pi here has no model, and each Pi the binary starts is written down first.
class DispatcherWithoutModelTest : public DispatcherDueTest {
 protected:
  DispatcherWithoutModelTest() {
    models_json_ = R"({"providers":{}})";
    pi_settings_ = R"({"retry":{"enabled":false}})";
    const fs::path wrapper = wrapper_dir_ / "pi";
    road_write(wrapper, "#!/bin/sh\necho \"$*\" >> '" + starts_.string() + "'\nexec '" +
                            (fs::path(TESSELLAR_PI_RUNTIME_DIR) / "bin/pi").string() + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    extra_env_["TESSELLAR_PI_EXECUTABLE"] = wrapper.string();
  }

  std::size_t pi_starts() {
    std::stringstream lines(road_read(starts_));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) ++n;
    return n;
  }

  fs::path wrapper_dir_ = tessellar::testing::temp_dir_removed_at_exit("tessellar-no-model-pi-");
  fs::path starts_ = wrapper_dir_ / "starts";
};

TEST_F(DispatcherWithoutModelTest, ADueScheduleFiresAndPiIsAskedOnlyOnceAStepHasWorkForIt) {
  const RoadProject project = make_project("Due", "DU");
  const RoadFlow flow = make_agent_flow();
  ASSERT_FALSE(flow.build_lane.empty());
  const std::string schedule_id = save_once_schedule(project, flow, 2s);
  ASSERT_FALSE(schedule_id.empty());
  ASSERT_TRUE(fired_after(schedule_id, 0)) << njson(tick_totals()).dump();
  EXPECT_EQ(pi_starts(), 0u) << road_read(starts_);
  EXPECT_TRUE(log_entries("dispatcher.tick.step_skipped").empty());

  // A ready task in the agent's lane of a project that dispatches on its own: the tick asks Pi, and with no model
  // the task waits in its lane and the log says why.
  const RoadProject automatic = make_project("Auto", "AU", AutoDispatch::on);
  const std::string task = make_task(automatic, "Waiting for a model", flow.workflow_id, flow.build_lane);
  std::vector<njson> skipped;
  ASSERT_TRUE(wait_until(
      [&] {
        skipped = log_entries("dispatcher.tick.step_skipped");
        return !skipped.empty();
      },
      60s));
  const std::string message = skipped.front().value("message", "");
  EXPECT_TRUE(
      message.starts_with("Dispatcher tick step for auto-dispatched tasks skipped while Pi cannot take work: "
                          "Pi has no model configured yet: "))
      << message;
  EXPECT_GE(pi_starts(), 1u);
  EXPECT_TRUE(rows("SELECT id FROM task_lane_assignments WHERE task_id = '" + task + "'").empty());

  // A second task waits behind it. Once Pi has a model both go to the agent in the order they came: the first works
  // its lane, the second is queued behind it.
  const std::string later = make_task(automatic, "Waiting as well", flow.workflow_id, flow.build_lane);
  const fs::path agent_dir = root_ / "runtime/pi/agent";
  road_write(agent_dir / "models.json", model_.models_json());
  road_write(agent_dir / "settings.json",
             R"({"defaultProvider":"fake","defaultModel":"fake-1","retry":{"enabled":false}})");
  const std::string both = "SELECT task_id, status FROM task_lane_assignments WHERE task_id IN ('" + task + "', '" +
                           later + "') ORDER BY created_at ASC, rowid ASC";
  ASSERT_TRUE(tick_until([&] { return rows(both).size() == 2; })) << njson(rows(both)).dump();
  const auto assignments = rows(both);
  EXPECT_EQ(assignments[0]["task_id"], task) << njson(assignments).dump();
  EXPECT_EQ(assignments[1]["status"], "queued") << njson(assignments).dump();
}

}  // namespace
