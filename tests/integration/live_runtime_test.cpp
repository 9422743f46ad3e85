// Live sessions through the real packaged Pi and the scripted fake model provider: the launch line, a prompt
// answered, a run with a tool call that outlasts the turn_end grace, a model failure, Pi ending mid-delivery and
// the runtime details and control snapshot, and the model and statistics queries answered by the live process.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/app_state.hpp"
#include "core/session_tracking.hpp"
#include "fake_model_server.hpp"
#include "live/runtime_details.hpp"
#include "pi/session_queries.hpp"
#include "pi/session_stats.hpp"
#include "live/session_runtime.hpp"
#include "records/diagnostics.hpp"
#include "scoped_env.hpp"
#include "skills/runtime_skills.hpp"

namespace tessellar::live {
namespace {
namespace fs = std::filesystem;

class LiveRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    base_ = fs::temp_directory_path() / ("tessellar-live-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "work");
    fs::create_directories(base_ / "sessions");
    env_.set("TESSELLAR_STORAGE_ROOT", (base_ / "root").string());
    env_.set("HOME", (base_ / "home").string());
    env_.set("SHELL", "/bin/false");
    env_.set("TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", TESSELLAR_PI_RUNTIME_DIR);
    env_.unset("TESSELLAR_PI_EXECUTABLE");
    write(base_ / "ext/tool.js", "export default function () {}\n");
    env_.set("TESSELLAR_EXTENSION_PATH", (base_ / "ext/tool.js").string());
    write(agent_dir() / "models.json", server_.models_json());
    write(agent_dir() / "auth.json", "{}");
    // Pi's own retries off (a test that wants them turns them on), and the fake model as default.
    write(agent_dir() / "settings.json",
          R"({"defaultProvider":"fake","defaultModel":"fake-1","retry":{"enabled":false}})");
    // Watchdog threads outlive a test and look the state up when they wake, as they do in the application, where
    // the state lives as long as the process: so it is never freed here either.
    state_ = new core::AppState(nullptr, base_ / "logs");
    app_ = std::make_unique<core::AppHandle>(*state_, nullptr);
  }
  void TearDown() override {
    (void)state_->sessions().shutdown_all_session_runtimes();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path agent_dir() const { return base_ / "root/runtime/pi/agent"; }

  std::shared_ptr<SessionRuntime> launch(const std::string& session_id) {
    skills::ManagedPiSkillLaunchPlan plan;
    plan.context_hash = "ctx";
    RuntimeAuthorizationSnapshot snapshot;
    snapshot.hash = "auth";
    const auto path = base_ / "sessions" / (session_id + ".jsonl");
    auto runtime = SessionRuntime::spawn(*app_, SpawnRequest{base_ / "work", base_ / "sessions", session_id, path},
                                         plan, snapshot);
    EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error());
    if (!runtime) return nullptr;
    (void)state_->sessions().session_runtimes.with(
        [&](auto& runtimes) { runtimes.insert_or_assign(session_id, *runtime); });
    return *runtime;
  }
  std::expected<void, std::string> prompt(const std::shared_ptr<SessionRuntime>& runtime, const std::string& run_id,
                                          const std::string& message) {
    auto begun = state_->sessions().begin_session_run(runtime->session_id(), run_id);
    if (!begun) return begun;
    return runtime->start_delivery_with_hint(run_id, "prompt", message, false, std::nullopt);
  }
  // Waits until the run is over (or the limit passes).
  static bool wait_idle(const std::shared_ptr<SessionRuntime>& runtime, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!runtime->current_run_id()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  int count_logs(std::string_view target) const {
    int count = 0;
    for (const auto& entry : state_->log_entries()) count += entry.target == target;
    return count;
  }
  std::string transcript(const std::string& session_id) const {
    std::ifstream in(base_ / "sessions" / (session_id + ".jsonl"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path base_;
  testing::ScopedEnv env_;
  testing::FakeModelServer server_;
  core::AppState* state_ = nullptr;
  std::unique_ptr<core::AppHandle> app_;
};

TEST_F(LiveRuntimeTest, LaunchLineAndAPromptAnsweredOnce) {
  auto runtime = launch("s-hello");
  ASSERT_TRUE(runtime);
  const std::vector<std::string> expected = {"--offline",
                                             "--mode",
                                             "rpc",
                                             "--session",
                                             (base_ / "sessions/s-hello.jsonl").string(),
                                             "--session-dir",
                                             (base_ / "sessions").string(),
                                             "--no-extensions",
                                             "--extension",
                                             (base_ / "ext/tool.js").string()};
  EXPECT_EQ(runtime->launch_args(), expected);
  const auto& env = runtime->launch_env();
  EXPECT_EQ(env.at("TESSELLAR_ALLOWED_COMMANDS_JSON"), "[]");
  EXPECT_EQ(env.at("TESSELLAR_AUTH_CONTEXT_JSON"), "null");
  EXPECT_EQ(env.at("TESSELLAR_BRIDGE_SESSION_ID"), "s-hello");
  EXPECT_TRUE(env.at("TESSELLAR_BRIDGE_CLIENT_ID").starts_with("bridge-client-"));
  EXPECT_EQ(env.at("TESSELLAR_BRIDGE_CLIENT_ID").size(), std::string("bridge-client-").size() + 32);

  ASSERT_TRUE(prompt(runtime, "run-1", "hi"));
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
  EXPECT_EQ(count_logs("sessions.run.agent_end"), 1);
  EXPECT_NE(transcript("s-hello").find("Hello from fake model. You said: hi"), std::string::npos);
  EXPECT_FALSE(state_->sessions().is_session_running("s-hello").value());

  // A second spawn of the same session is a new instance with a new bridge client.
  auto again = launch("s-hello");
  ASSERT_TRUE(again);
  EXPECT_NE(again->instance_id(), runtime->instance_id());
  EXPECT_NE(again->launch_env().at("TESSELLAR_BRIDGE_CLIENT_ID"), env.at("TESSELLAR_BRIDGE_CLIENT_ID"));
  runtime->teardown_process();
  EXPECT_EQ(count_logs("sessions.runtime.teardown.stale"), 1);  // the map holds the newer one
}

TEST_F(LiveRuntimeTest, ARunWithAToolCallOutlastingTheGraceEndsOnceAtAgentEnd) {
  env_.set("TESSELLAR_SESSION_TURN_END_COMPLETION_GRACE_MS", "200");
  auto runtime = launch("s-tool");
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(prompt(runtime, "run-t", R"(call bash {"command":"sleep 1; echo tool-done"})"));
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
  EXPECT_EQ(count_logs("sessions.run.agent_end"), 1);
  EXPECT_EQ(count_logs("sessions.run.turn_end_fallback"), 0);
  EXPECT_NE(transcript("s-tool").find("TOOL RESULT SEEN: tool-done"), std::string::npos);
}

TEST_F(LiveRuntimeTest, AModelErrorEndsTheRunAsFailed) {
  auto runtime = launch("s-fail");
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(prompt(runtime, "run-f", "fail500"));
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
  EXPECT_EQ(count_logs("sessions.run.agent_end"), 0);
  EXPECT_EQ(count_logs("sessions.run.error"), 1);
  // The failure is recorded with Pi's own error text.
  std::ifstream diagnostics(base_ / "root/runtime/session-diagnostics/s-fail.jsonl");
  std::stringstream text;
  text << diagnostics.rdbuf();
  EXPECT_NE(text.str().find("request.failed"), std::string::npos);
  EXPECT_NE(text.str().find("fake overload"), std::string::npos);
}

TEST_F(LiveRuntimeTest, PiEndingDuringADeliveryFailsItAndTearsTheRuntimeDown) {
  auto runtime = launch("s-exit");
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(prompt(runtime, "run-x", "slow"));
  // Wait for Pi to start working, then end it from outside.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    auto delivery = runtime->current_active_delivery();
    if (delivery && delivery->activity_seen) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(runtime->pid(), SIGKILL);
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count_logs("sessions.run.process_end"), 1);
  EXPECT_TRUE(runtime->closed());
  EXPECT_EQ(maybe_runtime(*state_, "s-exit"), nullptr);
  EXPECT_FALSE(state_->sessions().active_runtime_session_ids()->contains("s-exit"));
}

}  // namespace
}  // namespace tessellar::live

namespace tessellar::live {
namespace {

TEST_F(LiveRuntimeTest, DetailsOfALiveRuntimeComeFromItsLaunchAndTheControlSnapshot) {
  auto runtime = launch("s-details");
  ASSERT_TRUE(runtime);
  runtime->set_subscribed(true);
  auto details = get_session_runtime_details(*app_, "s-details");
  ASSERT_TRUE(details) << details.error();
  EXPECT_EQ(details->source, "live_runtime");
  EXPECT_TRUE(details->runtime_active);
  EXPECT_TRUE(details->subscribed);
  EXPECT_EQ(details->tessellar_extension_path, (base_ / "ext/tool.js").string());
  EXPECT_EQ(details->loaded_extensions, std::vector<std::string>{(base_ / "ext/tool.js").string()});
  EXPECT_EQ(details->session_path, (base_ / "sessions/s-details.jsonl").string());
  EXPECT_EQ(details->project_root, (base_ / "work").string());
  EXPECT_EQ(details->pi_executable_path, runtime->pi_executable().string());
  EXPECT_EQ(details->notes.size(), 1u);
  ASSERT_TRUE(details->control_capabilities);
  EXPECT_EQ(details->control_capabilities->effective_compaction_window, "10%");
  EXPECT_EQ(details->control_capabilities->effective_compaction_window_source, "global");

  // A terminal on the session takes every control away.
  auto attached = get_session_control_snapshot(*state_, "s-details", true);
  ASSERT_TRUE(attached) << attached.error();
  for (const auto* capability : {&attached->first.reload, &attached->first.compact, &attached->first.auto_compact}) {
    EXPECT_EQ(capability->status, "unsupported");
    EXPECT_EQ(capability->reason, "terminal_attached");
  }
}

TEST_F(LiveRuntimeTest, ControlSnapshotWithoutARuntimeFollowsTheLastOperation) {
  struct Case {
    std::optional<std::string> last_status;
    std::string reload;
  };
  for (const auto& c : {Case{std::nullopt, "unknown"}, Case{"succeeded", "supported"}, Case{"failed", "unknown"}}) {
    if (c.last_status) {
      ASSERT_TRUE(state_->sessions().set_last_session_control_operation(
          "s-idle", records::SessionControlOperationState{"reload", "manual", *c.last_status, "t0", "t1", std::nullopt}));
    }
    auto snapshot = get_session_control_snapshot(*state_, "s-idle", false);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->first.reload.status, c.reload) << c.last_status.value_or("none");
    EXPECT_EQ(snapshot->first.compact.status, "supported");
    EXPECT_EQ(snapshot->first.auto_compact.status, "unknown");
    EXPECT_EQ(snapshot->second.has_value(), c.last_status.has_value());
  }
}

}  // namespace
}  // namespace tessellar::live

namespace tessellar::live {
namespace {

TEST_F(LiveRuntimeTest, ModelAndStatisticsQueriesOfALiveSessionAreAnsweredByItsProcess) {
  register_live_session_queries(*state_);
  auto runtime = launch("s-models");
  ASSERT_TRUE(runtime);
  const auto access = pi::application_one_shot_access(*state_);
  const auto sessions = base_ / "sessions";

  auto model_state = pi::get_session_model_state(access, base_ / "work", sessions, "s-models");
  ASSERT_TRUE(model_state) << model_state.error();
  EXPECT_EQ(model_state->session_id, "s-models");
  ASSERT_TRUE(model_state->current_model);
  EXPECT_EQ(model_state->current_model->id, "fake-1");
  EXPECT_EQ(model_state->current_model->context_window, 200000);
  EXPECT_EQ(runtime->model_context_window(), 200000u);
  EXPECT_EQ(model_state->available_models.size(), 2u);

  auto changed = pi::set_session_model(access, base_ / "work", sessions, "s-models", "fake", "fake-think");
  ASSERT_TRUE(changed) << changed.error();
  ASSERT_TRUE(changed->current_model);
  EXPECT_EQ(changed->current_model->id, "fake-think");

  ASSERT_TRUE(prompt(runtime, "run-1", "hi"));
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
  auto stats = pi::get_session_stats(access, base_ / "work", sessions, "s-models");
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->user_messages, 1);
  EXPECT_EQ(stats->assistant_messages, 1);
  if (stats->context_usage && stats->context_usage->tokens && stats->context_usage->context_window > 0) {
    EXPECT_TRUE(stats->context_usage->percent);
  }
}

TEST_F(LiveRuntimeTest, AModelChangeDuringARunIsRefusedBeforeAnythingIsSent) {
  auto runtime = launch("s-busy");
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(prompt(runtime, "run-1", "slow"));
  auto changed = runtime->set_model("fake", "fake-think");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "Wait for the current response to finish before changing models");
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
  auto state = runtime->get_model_state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->current_model->id, "fake-1");
}

}  // namespace
}  // namespace tessellar::live
