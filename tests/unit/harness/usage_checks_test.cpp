#include "harness/usage_checks.hpp"
#include "json/tree_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/session_handles.hpp"
#include "core/session_tracking.hpp"
#include "core/sqlite.hpp"
#include "core/tessellar_paths.hpp"
#include "core/time_text.hpp"
#include "fake_quota_server.hpp"
#include "fixtures/scoped_env.hpp"
#include "harness/model_limits.hpp"
#include "harness_settings/harness_settings.hpp"
#include "json/value.hpp"
#include "records/diagnostics.hpp"
#include "records/lanes.hpp"

namespace tessellar::harness {
namespace {
namespace fs = std::filesystem;
using records::HarnessModelRef;

class StoppableRuntime : public core::SessionRuntime {
 public:
  void set_subscribed(bool) override {}
  void teardown_process() override {}
  void abort_active_run() override { ++aborts; }
  int aborts = 0;
};

// Pauses by marking the assignments paused, as the lane runtime's user pause does.
class TableLanes : public LaneControl {
 public:
  core::Outcome<std::optional<records::TaskLaneAssignment>> current_lane_assignment(
      const core::sqlite::Connection& connection, std::string_view task_id) override {
    auto statement = connection.prepare(
        "SELECT id, session_id FROM task_lane_assignments WHERE task_id = ?1 AND status IN ('active','queued') "
        "ORDER BY id LIMIT 1");
    if (!statement) return std::unexpected(statement.error());
    (void)statement->bind(1, task_id);
    auto row = statement->step();
    if (!row || !*row) return std::optional<records::TaskLaneAssignment>();
    records::TaskLaneAssignment assignment;
    assignment.id = statement->column_text(0);
    assignment.session_id = statement->column_optional_text(1);
    return std::optional<records::TaskLaneAssignment>(assignment);
  }
  core::Outcome<void> pause_task_lane(const core::sqlite::Connection& connection, std::string_view task_id,
                                      std::string_view notes) override {
    paused.push_back(std::string(task_id));
    auto statement = TESSELLAR_TRY(connection.prepare(
        "UPDATE task_lane_assignments SET status = 'paused_by_user', completion_notes = ?2 WHERE task_id = ?1"));
    TESSELLAR_TRY(statement.run_with(task_id, notes));
    return {};
  }
  std::vector<std::string> paused;
};

class UsageChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("usage-checks-" + std::to_string(std::random_device{}()));
    fs::create_directories(core::pi_agent_dir(root_));
    env_.set("TESSELLAR_STORAGE_ROOT", root_.string());
    env_.unset("TESSELLAR_DESKTOP_E2E");
    state_ = std::make_unique<core::AppState>(nullptr, root_);
    app_ = std::make_unique<core::AppHandle>(*state_, [](auto, auto, auto) { return false; });
    write(core::tessellar_pi_auth_path(root_), R"({"zai":{"type":"api_key","key":"  secret-key "}})");
    models_base(server_.base_url() + "/v1/");
    ASSERT_TRUE(save_harness_model_limit_policy(zai_, 80, std::nullopt));
    auto connection = core::open_connection();
    ASSERT_TRUE(connection) << connection.error().text;
    db_ = std::make_unique<core::sqlite::Connection>(std::move(*connection));
    ASSERT_TRUE(db_->execute("PRAGMA foreign_keys = OFF"));
  }
  void TearDown() override {
    db_.reset();
    app_.reset();
    state_.reset();
    fs::remove_all(root_);
  }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  void models_base(const std::string& base) {
    write(core::tessellar_pi_models_path(root_), nlohmann::json{{"providers", {{"zai", {{"baseUrl", base}}}}}}.dump());
  }
  std::string url() const { return server_.base_url() + "/monitor/usage/quota/limit"; }
  static std::string limits(double five_hour, double weekly) {
    return nlohmann::json{{"success", true},
                          {"data",
                           {{"limits",
                             {{{"type", "TOKENS_LIMIT"},
                               {"unit", 3},
                               {"percentage", five_hour},
                               {"nextResetTime", "2026-06-01T10:00:00Z"}},
                              {{"type", "TOKENS_LIMIT"}, {"unit", 6}, {"percentage", weekly}},
                              {{"type", "TIME_LIMIT"}, {"unit", 3}, {"percentage", 100}}}}}}}
        .dump();
  }
  records::HarnessModelLimitState state_of(const HarnessModelRef& ref) {
    auto state = load_model_limit_state(*db_, ref);
    EXPECT_TRUE(state && *state);
    return state && *state ? **state : records::HarnessModelLimitState{};
  }
  void make_due() { ASSERT_TRUE(db_->execute("UPDATE provider_usage_snapshots SET next_poll_after = '2000-01-01'")); }
  // Seconds from now to the source's next poll.
  std::int64_t next_poll_in() {
    auto statement = db_->prepare("SELECT next_poll_after FROM provider_usage_snapshots");
    EXPECT_TRUE(statement && statement->step().value_or(false));
    const auto seconds = [](const std::string& text) {
      const auto t = core::parse_rfc3339(text);
      EXPECT_TRUE(t) << text;
      return std::chrono::sys_days(t->date).time_since_epoch().count() * 86400 + t->hour * 3600 + t->minute * 60 +
             t->second - t->offset_minutes * 60;
    };
    return seconds(statement->column_text(0)) - seconds(core::now_iso());
  }
  void exec(const std::string& sql) {
    auto done = db_->execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text;
  }

  fs::path root_;
  testing::ScopedEnv env_;
  testing::FakeQuotaServer server_;
  std::unique_ptr<core::AppState> state_;
  std::unique_ptr<core::AppHandle> app_;
  std::unique_ptr<core::sqlite::Connection> db_;
  const HarnessModelRef zai_{"zai", "glm-4.6", std::nullopt};
};

TEST_F(UsageChecksTest, APollCapsThenClearsAndKeepsItsFirstCapTime) {
  server_.answer(200, limits(79.5, 12));
  auto actions = process_usage_checks(*app_);
  ASSERT_TRUE(actions) << actions.error().text;
  EXPECT_EQ(server_.authorizations(), std::vector<std::string>{"Bearer secret-key"});
  auto capped = state_of(zai_);
  EXPECT_TRUE(capped.capped);
  EXPECT_EQ(capped.metrics, (std::vector<records::HarnessModelLimitMetricValue>{
                                {"rolling_5h_percent", 80, "percent", "2026-06-01T10:00:00Z"},
                                {"weekly_percent", 12, "percent", std::nullopt}}));
  EXPECT_EQ(capped.reason,
            "Auto-paused by Harness model limit: zai/glm-4.6 exceeded rolling_5h_percent (80% >= configured 80%). "
            "Source: z.ai /monitor/usage/quota/limit. Reset at 2026-06-01T10:00:00Z.");
  ASSERT_TRUE(capped.capped_at);
  EXPECT_NEAR(next_poll_in(), 300, 5);

  // Not due: the server is not asked again.
  ASSERT_TRUE(process_usage_checks(*app_));
  EXPECT_EQ(server_.authorizations().size(), 1u);

  make_due();
  server_.answer(200, limits(79, 12));
  ASSERT_TRUE(process_usage_checks(*app_));
  auto cleared = state_of(zai_);
  EXPECT_FALSE(cleared.capped);
  EXPECT_EQ(cleared.reason, std::nullopt);
  EXPECT_EQ(cleared.capped_at, capped.capped_at);
  EXPECT_TRUE(cleared.cleared_at);
}

TEST_F(UsageChecksTest, FailedPollsAreRecordedOnEveryStateAndRetriedSooner) {
  const std::string long_body(300, 'x');
  const struct {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {429, "  slow down  ", "Z.ai usage API " + url() + " returned 429 Too Many Requests: slow down"},
      {500, long_body,
       "Z.ai usage API " + url() + " returned 500 Internal Server Error: " + long_body.substr(0, 200) + "…"},
      {200, R"({"success":false,"msg":"quota service down"})", "Z.ai usage API reported failure: quota service down"},
      {200, R"({"success":false})", "Z.ai usage API reported failure: unknown error"},
      {200, "{not json", "Unable to parse Z.ai usage response " + url() + ": not valid JSON"},
      {200, R"({"success":true,"data":{}})", "Z.ai usage response is missing data.limits"},
  };
  for (const auto& c : cases) {
    server_.answer(c.status, c.body);
    ASSERT_TRUE(process_usage_checks(*app_));
    auto state = state_of(zai_);
    EXPECT_EQ(state.last_error, c.error);
    EXPECT_FALSE(state.capped);
    EXPECT_NEAR(next_poll_in(), 120, 5);
    make_due();
  }
  EXPECT_EQ(state_->log_entries().front().target, "harness.model_limits.poll.failed");

  // A slow answer within the time limit is read.
  server_.answer(200, limits(10, 10), std::chrono::milliseconds(1500));
  ASSERT_TRUE(process_usage_checks(*app_));
  EXPECT_EQ(state_of(zai_).last_error, std::nullopt);
}

TEST_F(UsageChecksTest, TheKeyIsSentOnlyToHttpsOrLoopback) {
  models_base("http://quota.example.test/api");
  ASSERT_TRUE(process_usage_checks(*app_));
  EXPECT_EQ(state_of(zai_).last_error,
            "Unable to call Z.ai usage API http://quota.example.test/api/monitor/usage/quota/limit: refusing to send "
            "the API key to an address that is not https");
  EXPECT_TRUE(server_.authorizations().empty());

  make_due();
  write(core::tessellar_pi_auth_path(root_), R"({"zai":{"key":"   "}})");
  ASSERT_TRUE(process_usage_checks(*app_));
  EXPECT_EQ(state_of(zai_).last_error, "No API key is configured for provider zai in Settings → Harness.");
}

TEST_F(UsageChecksTest, CappedModelsPauseTheirWorkAndTheGateRefusesPrompts) {
  auto lanes = std::make_shared<TableLanes>();
  state_->services().lane_control = lanes;
  exec(
      "INSERT INTO agents (id, slug, name, provider, model, created_at, updated_at) VALUES "
      "('agent-z', 'z', 'Z', 'zai', 'glm-4.6', 'x', 'x'), ('agent-none', 'n', 'N', NULL, NULL, 'x', 'x')");
  for (const char* task : {"task-1", "task-2", "task-3", "task-4"}) {
    exec(std::string("INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, "
                     "assignee_type, created_at, updated_at) VALUES ('") +
         task + "', 'p', " + std::string(1, task[5]) + ", '" + task +
         "', 't', 'task', 'in_progress', 'medium', 'agent', 'x', 'x')");
  }
  const auto assignment = [&](const std::string& id, const std::string& task, const std::string& worker,
                              const std::string& session) {
    exec(
        "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
        "session_id, started_at, created_at, updated_at) VALUES ('" +
        id + "', '" + task + "', 'wf', 'l', 'agent', '" + worker + "', 'active', " +
        (session.empty() ? "NULL" : "'" + session + "'") + ", 'x', 'x', 'x')");
  };
  assignment("as-1", "task-1", "agent-z", "");               // agent default is the capped model
  assignment("as-2", "task-1", "agent-z", "");               // second assignment of the same task
  assignment("as-3", "task-2", "agent-z", "session-other");  // its session runs another model
  assignment("as-4", "task-3", "agent-none", "");            // its agent has no model
  assignment("as-5", "task-4", "agent-none", "session-lane");
  ASSERT_TRUE(upsert_session_model_snapshot(*db_, "session-other", "acme", "m1", std::nullopt, "runtime_selected"));
  ASSERT_TRUE(upsert_session_model_snapshot(*db_, "session-lane", "zai", "glm-4.6", std::nullopt, "runtime_selected"));
  ASSERT_TRUE(upsert_session_model_snapshot(*db_, "session-alone", "zai", "glm-4.6", std::nullopt, "runtime_observed"));
  ASSERT_TRUE(upsert_session_model_snapshot(*db_, "session-idle", "zai", "glm-4.6", std::nullopt, "runtime_observed"));
  ASSERT_TRUE(
      upsert_session_model_snapshot(*db_, "session-api", "zai", "glm-4.6", std::string("x"), "runtime_observed"));
  auto alone = std::make_shared<StoppableRuntime>();
  auto lane_runtime = std::make_shared<StoppableRuntime>();
  ASSERT_TRUE(state_->sessions().session_runtimes.with([&](auto& runtimes) {
    runtimes["session-alone"] = alone;
    runtimes["session-lane"] = lane_runtime;
  }));

  server_.answer(200, limits(95, 10));
  auto actions = process_usage_checks(*app_);
  ASSERT_TRUE(actions) << actions.error().text;
  EXPECT_EQ(lanes->paused, (std::vector<std::string>{"task-1", "task-4"}));
  EXPECT_EQ(*actions, 3) << "two tasks and one standalone session";
  EXPECT_EQ(alone->aborts, 1);
  EXPECT_EQ(lane_runtime->aborts, 1);

  // The gate follows the model key: the api is part of it.
  EXPECT_EQ(ensure_session_message_allowed(*state_, "session-idle").error().text,
            "Harness blocked this prompt because the current model is capped. " + *state_of(zai_).reason);
  EXPECT_TRUE(ensure_session_message_allowed(*state_, "session-api"));
  EXPECT_TRUE(ensure_session_message_allowed(*state_, "session-unknown"));
}

TEST(UsageText, QuotaUrlsBodiesAndMetrics) {
  const struct {
    std::optional<std::string> base;
    std::string url;
  } urls[] = {
      {" https://h.test/api/v1/ ", "https://h.test/api/monitor/usage/quota/limit"},
      {"https://h.test/api/v1", "https://h.test/api/monitor/usage/quota/limit"},
      {"https://h.test/api/v1/paas/x", "https://h.test/api/monitor/usage/quota/limit"},
      {"https://h.test/custom//", "https://h.test/custom/monitor/usage/quota/limit"},
      {std::nullopt, "https://api.z.ai/api/monitor/usage/quota/limit"},
  };
  for (const auto& row : urls) EXPECT_EQ(zai_quota_url(row.base), row.url);

  EXPECT_EQ(truncate_error_body(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(truncate_error_body("  " + std::string(300, 'a') + "\n"), std::string(200, 'a') + "…");
  const std::string accented = std::string(199, 'a') + "é" + "tail";
  EXPECT_EQ(truncate_error_body(accented), std::string(199, 'a') + "…");

  auto metrics = normalize_zai_quota_metrics(json::JsonValue(json::parse_tree(
      R"({"data":{"limits":[{"type":"TOKENS_LIMIT","unit":3,"percentage":2.5},
                            {"type":"TOKENS_LIMIT","unit":3,"percentage":50},
                            {"type":"TOKENS_LIMIT","unit":5,"percentage":99},
                            {"type":"TOKENS_LIMIT","unit":6},
                            {"type":"OTHER","unit":6,"percentage":99}]}})")));
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->size(), 2u);
  EXPECT_EQ((*metrics)[0].value, 3);
  EXPECT_EQ((*metrics)[1].value, 50);
  EXPECT_EQ(normalize_zai_quota_metrics(json::JsonValue(json::parse_tree(R"({"data":{"limits":{}}})"))).error().text,
            "Z.ai usage response is missing data.limits");
}

}  // namespace
}  // namespace tessellar::harness
