// A task lane worked by the real packaged Pi against the fake model provider: dispatch to an idle agent, the lane
// prompt answered in the agent's main session, a dispatch's prompt queued behind a running turn instead of being
// dropped, and continuations into a busy and an idle session; a worker's answer clearing its unanswered whips, and
// a reset after four ignored whips that kills the worker's Pi and gives the lane a new assignment.
#include <gtest/gtest.h>

#include <signal.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "agents_runtime/lane_hooks.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/session_tracking.hpp"
#include "fake_model_pi.hpp"
#include "fake_model_server.hpp"
#include "fixtures/live_services.hpp"
#include "fixtures/wait.hpp"
#include "lanes/assignment_runs.hpp"
#include "lanes/lane_dispatch.hpp"
#include "lanes/lane_wiring.hpp"
#include "lanes/task_whips.hpp"
#include "live/live_seams.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_contexts.hpp"
#include "pi_extension_switches.hpp"
#include "records/tasks.hpp"
#include "scoped_env.hpp"
#include "sessions/session_ownership.hpp"
#include "skills/runtime_skills.hpp"
#include "tasks/task_lane_steps.hpp"
#include "tasks/tasks.hpp"

namespace tessellar::lanes {
namespace {
namespace fs = std::filesystem;

class LaneRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    base_ = fs::temp_directory_path() / ("tessellar-lanes-" + std::to_string(random()) + std::to_string(random()));
    testing::use_packaged_pi(env_, base_);
    testing::write_fake_model_agent(base_ / "root", server_);
    testing::switch_off_pi_extensions(base_ / "root");
    // Watchdog threads look the state up when they wake, as in the application: it is never freed.
    state_ = new core::AppState(nullptr, base_ / "logs");
    // A launch places its session in the project through session ownership, as the application wires it.
    state_->services().session_worker_contexts = live::session_worker_contexts();
    testing::wire_bare_live_services(*state_);
    app_ = std::make_unique<core::AppHandle>(*state_, nullptr);
    auto db = core::open_connection();
    ASSERT_TRUE(db) << db.error().text;
    db_ = std::move(*db);
    for (const char* sql :
         {"INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('project-a', "
          "'project-a', 'Project A', 'TSL', 'x', 'x')",
          "INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES ('wf', 'wf', 'Flow', 'x', 'x')",
          "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, "
          "assigned_entity_id, success_transition_type, created_at, updated_at) VALUES ('lane-build', 'wf', 'build', "
          "'Build', 1, 'agent', 'builder', 'end', 'x', 'x')",
          "INSERT INTO agents (id, slug, name, scope, direct_permissions, created_at, updated_at) VALUES ('agent-1', "
          "'builder', 'Builder', 'global', '[\"tasks.transition\"]', 'x', 'x')"}) {
      auto done = db_.execute(sql);
      ASSERT_TRUE(done) << done.error().text;
    }
    auto context = pi::session_context_for_project_id("project-a");
    ASSERT_TRUE(context) << context.error().text;
    context_ = *context;
  }
  void TearDown() override {
    // The app log tells what the live runtime did when a case fails.
    if (HasFailure())
      for (const auto& entry : state_->log_entries())
        std::printf("LOG %s %s %s\n", entry.level.c_str(), entry.target.c_str(), entry.message.substr(0, 300).c_str());
    (void)state_->sessions().shutdown_all_session_runtimes();
    db_.close();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  std::string make_task(const std::string& title) {
    records::TaskUpsertInput in;
    in.title = title;
    in.type = "task";
    in.status = "ready";
    in.priority = "P2";
    in.assignee_type = "unassigned";
    in.workflow_id = "wf";
    in.current_lane_id = "lane-build";
    auto made = tasks::create_task(db_, std::string("project-a"), in);
    EXPECT_TRUE(made) << (made ? "" : made.error().text);
    return made ? made->id : "";
  }
  bool wait_idle(const std::string& session_id, std::chrono::seconds limit) {
    return testing::wait_until(
        [&] {
          auto runtime = live::maybe_runtime(*state_, session_id);
          // The state lets go of the session just after the runtime ends its run.
          return runtime && !runtime->current_run_id() && !runtime->has_queued_deliveries() &&
                 !state_->sessions().is_session_running(session_id).value_or(true);
        },
        limit);
  }
  std::string transcript() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(context_.sessions_dir)) {
      if (entry.path().extension() != ".jsonl") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }
  // Pi writes a turn's messages shortly after the run has ended.
  bool transcript_shows(const std::string& text) const {
    return testing::wait_until([&] { return transcript().find(text) != std::string::npos; }, std::chrono::seconds(10));
  }

  fs::path base_;
  testing::ScopedEnv env_;
  testing::FakeModelServer server_;
  core::AppState* state_ = nullptr;
  std::unique_ptr<core::AppHandle> app_;
  core::sqlite::Connection db_;
  pi::SessionContext context_;
};

TEST_F(LaneRuntimeTest, TheLanePromptReachesTheAgentAndBusySessionsQueueTheirWork) {
  const std::string task_id = make_task("Live lane");
  auto dispatched =
      dispatch_task_lane_in_transaction(db_, context_.project_runtime_root, context_.sessions_dir, task_id, *app_);
  ASSERT_TRUE(dispatched) << dispatched.error().text;
  for (const auto& warning : dispatched->warnings) ADD_FAILURE() << warning;
  auto assignment = dispatched->assignment;
  ASSERT_EQ(assignment.status, records::LaneAssignmentStatus::active);
  ASSERT_TRUE(assignment.session_id);
  const std::string session = *assignment.session_id;

  EXPECT_TRUE(assignment.prompt->starts_with("You are an agent working inside Tessellar on task TSL-1"));
  // The scripted model cuts its echo into pieces at byte offsets, which can split a multi-byte character of the lane
  // prompt and make it answer 500; the stored prompt is checked above, the delivery path with a plain text.
  assignment.prompt = "lane work for TSL-1";
  auto started = start_assignment_run(*app_, context_.sessions_dir, assignment);
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(wait_idle(session, std::chrono::seconds(90)));
  EXPECT_TRUE(transcript_shows("Hello from fake model. You said: lane work for TSL-1"));

  // A long turn is running: a second start of the lane's work is queued behind it, not refused or dropped.
  assignment.prompt = "slow";
  ASSERT_TRUE(start_assignment_run(*app_, context_.sessions_dir, assignment));
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto runtime = live::maybe_runtime(*state_, session);
        return runtime && runtime->current_run_id();
      },
      std::chrono::seconds(30)));
  auto busy =
      start_assignment_continuation_with_run_prefix(*app_, nullptr, context_.sessions_dir, assignment,
                                                    delivery_run_prefix, false, std::nullopt, "after the slow turn");
  ASSERT_TRUE(busy) << busy.error().text;
  ASSERT_TRUE(*busy);
  EXPECT_EQ((*busy)->mode, "follow_up");
  server_.hurry();
  ASSERT_TRUE(wait_idle(session, std::chrono::seconds(90)));
  EXPECT_TRUE(transcript_shows("You said: after the slow turn"));

  // On an idle session a continuation is a new prompt run, here on the caller's connection.
  auto idle = start_assignment_continuation_with_run_prefix(*app_, &db_, context_.sessions_dir, assignment,
                                                            delivery_run_prefix, false, std::nullopt, "idle again");
  ASSERT_TRUE(idle) << idle.error().text;
  EXPECT_EQ((*idle)->mode, "prompt");
  ASSERT_TRUE(wait_idle(session, std::chrono::seconds(90)));
  EXPECT_TRUE(transcript_shows("You said: idle again"));
  EXPECT_FALSE(state_->sessions().is_session_running(session).value());
}

class LaneWhipRuntimeTest : public LaneRuntimeTest {
 protected:
  void SetUp() override {
    LaneRuntimeTest::SetUp();
    // The application's wiring: the live runtime reports a worker's answer to the lane's whip state through it.
    wire_lane_runtime(*state_);
  }
  std::string whip_scalar(const std::string& sql) {
    auto statement = db_.prepare(sql);
    if (!statement) return statement.error().text;
    auto row = statement->step();
    if (!row || !*row) return "(none)";
    return statement->is_null(0) ? "(null)" : statement->column_text(0);
  }
  void whip_exec(const std::string& sql) {
    auto done = db_.execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text;
  }
};

TEST_F(LaneWhipRuntimeTest, AnAnswerClearsUnansweredWhipsAndFourIgnoredOnesResetTheWorkersPi) {
  // The lane prompt names the task; answered with plain text, so that no byte cut of the prompt's echo matters.
  server_.script("Whip-mark-one", {{"", "{}", "Working on it."}, {"", "{}", "Still working."}});
  const std::string task_id = make_task("Whip-mark-one keep going");
  auto dispatched =
      dispatch_task_lane_in_transaction(db_, context_.project_runtime_root, context_.sessions_dir, task_id, *app_);
  ASSERT_TRUE(dispatched) << dispatched.error().text;
  const auto assignment = dispatched->assignment;
  ASSERT_TRUE(assignment.session_id);
  const std::string session = *assignment.session_id;
  whip_exec("UPDATE task_lane_assignments SET whip_count = 2, unanswered_whip_count = 2 WHERE id = '" + assignment.id +
            "'");

  ASSERT_TRUE(start_assignment_run(*app_, context_.sessions_dir, assignment));
  ASSERT_TRUE(wait_idle(session, std::chrono::seconds(90)));
  // The worker spoke: its ignored whips are forgiven, the whips it got still count.
  testing::wait_until(
      [&] {
        return whip_scalar("SELECT unanswered_whip_count FROM task_lane_assignments WHERE id = '" + assignment.id +
                           "'") == "0";
      },
      std::chrono::seconds(5));
  EXPECT_EQ(whip_scalar("SELECT unanswered_whip_count || ' ' || whip_count FROM task_lane_assignments WHERE id = '" +
                        assignment.id + "'"),
            "0 2");

  // Four whips later the worker is still silent: the next pass resets it.
  auto runtime = live::maybe_runtime(*state_, session);
  ASSERT_TRUE(runtime);
  const int pi = runtime->pid();
  ASSERT_GT(pi, 0);
  runtime.reset();
  const std::string long_ago = core::format_iso(std::chrono::system_clock::now() - std::chrono::minutes(10));
  const std::string whipped = core::format_iso(std::chrono::system_clock::now() - std::chrono::seconds(40));
  whip_exec("UPDATE task_lane_assignments SET whip_count = 6, unanswered_whip_count = 4, last_whip_at = '" + whipped +
            "', started_at = '" + long_ago + "' WHERE id = '" + assignment.id + "'");
  whip_exec("UPDATE sessions SET session_status = 'idle' WHERE id = '" + session + "'");
  whip_exec("UPDATE agent_runtime_states SET status = 'idle', current_queue_entry_id = NULL");

  auto actions = process_task_whips(*app_, std::chrono::system_clock::now());
  ASSERT_TRUE(actions) << actions.error().text;
  EXPECT_EQ(*actions, 1);
  EXPECT_TRUE(testing::wait_until([&] { return ::kill(pi, 0) != 0; }, std::chrono::seconds(10)))
      << "the dropped runtime's Pi " << pi << " still runs";

  // The old assignment is canceled; the lane's new one starts over, on the agent's main session in a Pi of its own.
  EXPECT_EQ(whip_scalar("SELECT status FROM task_lane_assignments WHERE id = '" + assignment.id + "'"), "canceled");
  const std::string replacement = whip_scalar("SELECT id FROM task_lane_assignments WHERE task_id = '" + task_id +
                                              "' AND id <> '" + assignment.id + "' AND status = 'active'");
  ASSERT_NE(replacement, "(none)");
  EXPECT_EQ(whip_scalar("SELECT whip_count || ' ' || unanswered_whip_count || ' ' || session_id FROM "
                        "task_lane_assignments WHERE id = '" +
                        replacement + "'"),
            "0 0 " + session);
  if (auto again = live::maybe_runtime(*state_, session)) {
    EXPECT_NE(again->pid(), pi);
  }
  EXPECT_EQ(whip_scalar("SELECT json_extract(payload_json, '$.replacementAssignmentId') || ' ' || "
                        "json_extract(payload_json, '$.unansweredWhipCount') FROM domain_events WHERE topic = "
                        "'task.whip.reset'"),
            replacement + " 4");
}

}  // namespace
}  // namespace tessellar::lanes
