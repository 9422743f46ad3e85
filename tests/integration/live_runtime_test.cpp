// Live sessions through the real packaged Pi and the scripted fake model provider: the launch line, a prompt
// answered, a run with a tool call that outlasts the turn_end grace, a run stopped, a model failure, Pi ending
// mid-delivery and the runtime details and control snapshot, and the model and statistics queries answered by the
// live process.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <ranges>
#include <sstream>
#include <thread>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/remote_state.hpp"
#include "core/session_tracking.hpp"
#include "fake_model_pi.hpp"
#include "fake_model_server.hpp"
#include "fixtures/proc_stat.hpp"
#include "fixtures/temp_dirs.hpp"
#include "fixtures/wait.hpp"
#include "harness/pi_runtime_settings.hpp"
#include "json/tree_text.hpp"
#include "live/live_seams.hpp"
#include "live/runtime_controls.hpp"
#include "live/runtime_details.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_queries.hpp"
#include "pi/session_stats.hpp"
#include "pi_extension_switches.hpp"
#include "platform/scheduler.hpp"
#include "records/diagnostics.hpp"
#include "scoped_env.hpp"
#include "sessions/session_lifecycle.hpp"
#include "sessions/session_ownership.hpp"
#include "skills/runtime_skills.hpp"

namespace tessellar::live {
namespace {
namespace fs = std::filesystem;
using testing::wait_until;

// What the runtime tells the owners of its runs: the channel replies and failures, in order.
struct LiveOwnersRecorder : RunOwner {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> replies;   // run id, reply
  std::vector<std::pair<std::string, std::string>> failures;  // run id, failure
  void deliver_channel_response_for_run(std::string_view, std::string_view run_id, std::string_view reply) override {
    std::lock_guard lock(mutex);
    replies.emplace_back(run_id, reply);
  }
  void fail_channel_response_for_run(std::string_view run_id, std::string_view failure) override {
    std::lock_guard lock(mutex);
    failures.emplace_back(run_id, failure);
  }
  std::vector<std::pair<std::string, std::string>> lane_failures;  // session id, failure
  void fail_lane_run(const core::AppHandle&, std::string_view session_id, std::string_view error) override {
    std::lock_guard lock(mutex);
    lane_failures.emplace_back(session_id, error);
  }
};

class LiveRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    base_ = fs::temp_directory_path() / ("tessellar-live-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(base_ / "work");
    fs::create_directories(base_ / "sessions");
    testing::use_packaged_pi(env_, base_);
    testing::write_fake_model_agent(base_ / "root", server_);
    testing::switch_off_pi_extensions(base_ / "root");
    // Watchdog threads outlive a test and look the state up when they wake, as they do in the application, where
    // the state lives as long as the process: so it is never freed here either. What they log late would make the
    // test's folder again once it is gone, so the log lives in a folder of the runner's, removed when it ends.
    static const fs::path logs = testing::temp_dir_removed_at_exit("tessellar-live-logs-");
    state_ = new core::AppState(nullptr, logs / base_.filename());
    app_ = std::make_unique<core::AppHandle>(*state_, nullptr);
    state_->services().run_owners = {owners_};
    state_->services().bridge_environment = std::make_shared<BridgeEnvironment>();  // no bridge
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
  // Sessions launched from here run `script` in Pi's place.
  void use_pi_stand_in(std::string_view script) {
    write(base_ / "stand-in/pi", std::string(script));
    fs::permissions(base_ / "stand-in/pi", fs::perms::owner_all);
    env_.set("TESSELLAR_PI_EXECUTABLE", (base_ / "stand-in/pi").string());
  }

  std::shared_ptr<SessionRuntime> launch(const std::string& session_id) {
    skills::ManagedPiSkillLaunchPlan plan;
    plan.context_hash = "ctx";
    RuntimeAuthorizationSnapshot snapshot;
    snapshot.hash = "auth";
    const auto path = base_ / "sessions" / (session_id + ".jsonl");
    auto runtime = SessionRuntime::spawn(*app_, SpawnRequest{base_ / "work", base_ / "sessions", session_id, path, {}},
                                         plan, snapshot);
    EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error().text);
    if (!runtime) return nullptr;
    (void)state_->sessions().session_runtimes.with(
        [&](auto& runtimes) { runtimes.insert_or_assign(session_id, *runtime); });
    return *runtime;
  }
  std::expected<void, std::string> prompt(const std::shared_ptr<SessionRuntime>& runtime, const std::string& run_id,
                                          const std::string& message) {
    auto begun = state_->sessions().begin_session_run(runtime->session_id(), run_id);
    if (!begun) return std::unexpected(begun.error().text);
    return core::as_text(runtime->start_delivery_with_hint(run_id, "prompt", message, false, std::nullopt));
  }
  // Waits until the run is over in the runtime and in the state (or the limit passes).
  bool wait_idle(const std::shared_ptr<SessionRuntime>& runtime, std::chrono::seconds limit) const {
    return wait_until(
        [&] {
          return !runtime->current_run_id() &&
                 !state_->sessions().is_session_running(runtime->session_id()).value_or(true);
        },
        limit);
  }
  // The commands sent to Pi, in order, each named by its id without the uuid that ends most ids.
  std::vector<std::string> sent_commands() const {
    std::vector<std::string> out;
    const auto entries = state_->log_entries();  // the newest first
    for (const auto& entry : std::ranges::reverse_view(entries)) {
      if (entry.target != "sessions.rpc.send") continue;
      std::string id = entry.message.substr(entry.message.rfind(' ') + 1);
      if (id.size() > 37 && id[id.size() - 37] == '-') id.resize(id.size() - 37);
      out.push_back(id);
    }
    return out;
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

  // A project session as the application makes one: a canonical row, its transcript in the project's sessions
  // folder, and the session's place in the project for the skills of its launch. Its runtime comes the way every
  // caller gets one.
  std::shared_ptr<SessionRuntime> project_session_runtime(const std::string& slug,
                                                          sessions::SessionCreateContext context = {},
                                                          std::optional<pi::SessionDefaults> defaults = {}) {
    state_->services().session_worker_contexts = session_worker_contexts();
    auto db = core::open_connection();
    EXPECT_TRUE(db) << (db ? "" : db.error().text);
    if (!db) return nullptr;
    EXPECT_TRUE(db->execute("INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p-" +
                            slug + "', '" + slug + "', '" + slug + "', 'PX', 't0', 't0')"));
    context.project_id = "p-" + slug;
    context.title = "Live " + slug;
    auto created = sessions::create_session_record(*db, base_ / "work", sessions_dir(slug), context);
    EXPECT_TRUE(created) << (created ? "" : created.error().text);
    if (!created) return nullptr;
    if (defaults) pi::queue_session_defaults(*state_, created->record.id, *defaults);
    auto runtime = ensure_runtime(*app_, base_ / "work", sessions_dir(slug), created->record.id);
    EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error().text);
    return runtime ? *runtime : nullptr;
  }
  fs::path sessions_dir(const std::string& slug) const { return base_ / "root/projects" / slug / "sessions"; }
  // Pi then finds something to compact in a conversation of two exchanges.
  void keep_little_after_compaction() {
    write(agent_dir() / "settings.json",
          R"({"defaultProvider":"fake","defaultModel":"fake-1","retry":{"enabled":false},)"
          R"("compaction":{"keepRecentTokens":1}})");
  }
  // The last user text of each request the fake model got.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& body : server_.requests()) {
      const auto request = tessellar::json::parse_tree_or_discarded(body);
      std::string text;
      if (request.is_object() && request.contains("messages")) {
        for (const auto& message : request["messages"]) {
          if (message.value("role", "") == "user" && message.contains("content") && message["content"].is_string()) {
            text = message["content"].get<std::string>();
          } else if (message.value("role", "") == "user" && message.contains("content") &&
                     message["content"].is_array()) {
            text.clear();
            for (const auto& block : message["content"]) text += block.value("text", "");
          }
        }
      }
      out.push_back(text);
    }
    return out;
  }

  fs::path base_;
  testing::ScopedEnv env_;
  std::shared_ptr<LiveOwnersRecorder> owners_ = std::make_shared<LiveOwnersRecorder>();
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
  // The binding is handed over outside the environment.
  const auto& binding = runtime->bridge_binding();
  EXPECT_FALSE(binding.actor);
  EXPECT_EQ(binding.session_id, "s-hello");
  EXPECT_TRUE(binding.client_id.starts_with("bridge-client-"));
  EXPECT_EQ(binding.client_id.size(), std::string("bridge-client-").size() + 32);
  for (const auto& [name, value] : env)
    EXPECT_FALSE(name.starts_with("TESSELLAR_BRIDGE_") && name != "TESSELLAR_BRIDGE_HANDOFF_FD") << name;
  EXPECT_EQ(env.at("TESSELLAR_BRIDGE_HANDOFF_FD"), "3");
  EXPECT_FALSE(env.contains("TESSELLAR_STORAGE_ROOT"));

  ASSERT_TRUE(prompt(runtime, "run-1", "hi"));
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
  EXPECT_EQ(count_logs("sessions.run.agent_end"), 1);
  EXPECT_NE(transcript("s-hello").find("Hello from fake model. You said: hi"), std::string::npos);
  EXPECT_FALSE(state_->sessions().is_session_running("s-hello").value());

  // A second spawn of the same session is a new instance with a new bridge client.
  auto again = launch("s-hello");
  ASSERT_TRUE(again);
  EXPECT_NE(again->instance_id(), runtime->instance_id());
  EXPECT_NE(again->bridge_binding().client_id, binding.client_id);
  runtime->teardown_process();
  EXPECT_EQ(count_logs("sessions.runtime.teardown.stale"), 1);  // the map holds the newer one
}

// A run's watchdogs go with it: each run arms a stall watchdog (600 s), a delivery-start check (90 s) and turn-end
// graces (5 s), and once it has ended none of them waits, however many runs the session has had.
TEST_F(LiveRuntimeTest, TheTimersOfEndedRunsAreCalledOff) {
  auto runtime = launch("s-timers");
  ASSERT_TRUE(runtime);
  constexpr std::size_t runs = 8;
  for (std::size_t i = 0; i < runs; ++i) {
    ASSERT_TRUE(prompt(runtime, "run-" + std::to_string(i), "hi " + std::to_string(i)));
    ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
    // Called off as the function that ended the run returns, just after the run reads as over.
    EXPECT_TRUE(wait_until([&] { return runtime->armed_run_timers() == 0; }, std::chrono::seconds(10))) << i;
  }
  EXPECT_LT(state_->scheduler().pending_calls(), runs);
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

// A stop aborts the run whether Pi runs its tool or has not yet taken the prompt: the abort returns once Pi has ended,
// so what Pi writes as it ends the run comes before what the stop writes after it, and nothing Pi said on its way
// out settles a run the session has begun since.
TEST_F(LiveRuntimeTest, AnAbortReturnsOncePiHasEndedWhileAToolRunsOrRightAfterTheSend) {
  for (const bool tool_running : {true, false}) {
    const std::string session = tool_running ? "s-stop-tool" : "s-stop-sent";
    SCOPED_TRACE(session);
    auto runtime = launch(session);
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(prompt(runtime, "run-stop", R"(call bash {"command":"sleep 30"})"));
    if (tool_running) {
      const std::string started = "Session " + session + " received tool_execution_start";
      ASSERT_TRUE(wait_until(
          [&] {
            for (const auto& entry : state_->log_entries()) {
              if (entry.message == started) return true;
            }
            return false;
          },
          std::chrono::seconds(60)));
    }
    runtime->abort_active_run();
    EXPECT_NE(::kill(runtime->pid(), 0), 0) << "Pi was still there when the abort returned";
    EXPECT_FALSE(runtime->current_run_id());
    EXPECT_FALSE(state_->sessions().is_session_running(session).value_or(true));

    // Pi's agent_end read only now, once the session has begun its next run elsewhere.
    ASSERT_TRUE(state_->sessions().begin_session_run(session, "run-next"));
    runtime->handle_payload(
        ::tessellar::json::JsonValue(nlohmann::json{{"type", "agent_end"}, {"messages", nlohmann::json::array()}}));
    EXPECT_EQ(state_->sessions().active_session_run_id(session).value_or(std::nullopt),
              std::optional<std::string>("run-next"));
    ASSERT_TRUE(state_->sessions().end_session_run(session, "run-next"));
  }
  std::lock_guard lock(owners_->mutex);
  EXPECT_TRUE(owners_->failures.empty());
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
  wait_until(
      [&] {
        auto delivery = runtime->current_active_delivery();
        return delivery && delivery->activity_seen;
      },
      std::chrono::seconds(60));
  // A follow-up waiting behind the run is failed with it, never silently lost.
  auto queued = dispatch_session_delivery(*state_, "s-exit", runtime, "run-x-fu", "after", "follow_up");
  ASSERT_TRUE(queued) << queued.error().text;
  EXPECT_EQ(*queued, "follow_up");
  ::kill(runtime->pid(), SIGKILL);
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(20)));
  // The end of Pi's output is handled once, on its reader, and ends with the teardown.
  // A closed runtime is invisible to lookups before the teardown drops it from the registry.
  ASSERT_TRUE(wait_until(
      [&] { return runtime->closed() && !state_->sessions().active_runtime_session_ids()->contains("s-exit"); },
      std::chrono::seconds(20)));
  EXPECT_EQ(count_logs("sessions.run.process_end"), 1);
  {
    std::lock_guard lock(owners_->mutex);
    ASSERT_EQ(owners_->failures.size(), 2u);
    EXPECT_EQ(owners_->failures[0].first, "run-x");
    EXPECT_EQ(owners_->failures[1].first, "run-x-fu");
    EXPECT_TRUE(
        owners_->failures[1].second.starts_with("Queued follow_up delivery failed after the active run stopped"));
  }
  EXPECT_FALSE(runtime->has_queued_deliveries());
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
  ASSERT_TRUE(details) << details.error().text;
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
  ASSERT_TRUE(attached) << attached.error().text;
  for (const auto* capability : {&attached->first.reload, &attached->first.compact, &attached->first.auto_compact}) {
    EXPECT_EQ(capability->status, "unsupported");
    EXPECT_EQ(capability->reason, "terminal_attached");
  }
}

// A session with the packaged pi-processes extension: Pi is started with it and the variables naming its skills,
// its model starts a process and lists it through the extension's tool, the details say what was loaded, and the
// process ends with the session's Pi.
TEST_F(LiveRuntimeTest, ASessionWithPiProcessesStartsAndListsAProcess) {
  testing::register_built_resources();
  testing::write_pi_extension_switches(base_ / "root", false, true);
  const fs::path package = fs::path(TESSELLAR_PI_RUNTIME_DIR).parent_path() / "extensions/bundled/pi-processes";
  const std::string entry = (package / "dist/tessellar-extension.mjs").string();
  server_.script("processes-marker", {{"process", R"({"action":"start","name":"ticker","command":"sleep 300"})", ""},
                                      {"process", R"({"action":"list"})", ""},
                                      {"", "{}", "Listed."}});
  auto runtime = launch("s-procs");
  ASSERT_TRUE(runtime);
  const auto& args = runtime->launch_args();
  const std::vector<std::string> extensions(args.begin() + 8, args.end());
  EXPECT_EQ(extensions,
            (std::vector<std::string>{"--extension", (base_ / "ext/tool.js").string(), "--extension", entry}));
  EXPECT_EQ(runtime->launch_env().at("TESSELLAR_BUNDLED_PI_PROCESSES_EXTENSION_PATH"), entry);
  EXPECT_EQ(runtime->launch_env().at("TESSELLAR_BUNDLED_PI_PROCESSES_SKILLS_PATH"), (package / "skills").string());
  EXPECT_FALSE(runtime->launch_env().contains("TESSELLAR_BUNDLED_PI_SUBAGENTS_EXTENSION_PATH"));

  ASSERT_TRUE(prompt(runtime, "run-procs", "processes-marker: run a ticker"));
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(90)));
  const std::string text = transcript("s-procs");
  EXPECT_NE(text.find("Started process ticker"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(\trunning\tticker\tsleep 300)"), std::string::npos) << text;
  EXPECT_NE(text.find("Listed."), std::string::npos);

  auto details = get_session_runtime_details(*app_, "s-procs");
  ASSERT_TRUE(details) << details.error().text;
  EXPECT_EQ(details->loaded_extensions, (std::vector<std::string>{(base_ / "ext/tool.js").string(), entry}));
  ASSERT_TRUE(details->bundled_processes && details->bundled_subagents);
  EXPECT_TRUE(details->bundled_processes->enabled);
  EXPECT_EQ(details->bundled_processes->version, "0.12.0");
  EXPECT_EQ(details->bundled_processes->extension_path, entry);
  EXPECT_FALSE(details->bundled_subagents->enabled);

  // The process the extension started, by the pid its start reported.
  const auto at = text.find("with pid ");
  ASSERT_NE(at, std::string::npos);
  const int pid = std::atoi(text.c_str() + at + 9);
  ASSERT_GT(pid, 0);
  const auto running = [pid] {
    const char state = tessellar::testing::proc_state(pid);
    return state != '\0' && state != 'Z';
  };
  EXPECT_TRUE(running());
  (void)state_->sessions().shutdown_all_session_runtimes();
  EXPECT_TRUE(wait_until([&] { return !running(); }, std::chrono::seconds(20)));
}

TEST_F(LiveRuntimeTest, ControlSnapshotWithoutARuntimeFollowsTheLastOperation) {
  struct Case {
    std::optional<std::string> last_status;
    std::string reload;
  };
  for (const auto& c : {Case{std::nullopt, "unknown"}, Case{"succeeded", "supported"}, Case{"failed", "unknown"}}) {
    if (c.last_status) {
      ASSERT_TRUE(state_->sessions().set_last_session_control_operation(
          "s-idle",
          records::SessionControlOperationState{"reload", "manual", *c.last_status, "t0", "t1", std::nullopt}));
    }
    auto snapshot = get_session_control_snapshot(*state_, "s-idle", false);
    ASSERT_TRUE(snapshot) << snapshot.error().text;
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
  wire_live_session_queries(*state_);
  auto runtime = launch("s-models");
  ASSERT_TRUE(runtime);
  const auto access = pi::application_one_shot_access(*state_);
  const auto sessions = base_ / "sessions";

  auto model_state = pi::get_session_model_state(access, base_ / "work", sessions, "s-models");
  ASSERT_TRUE(model_state) << model_state.error().text;
  EXPECT_EQ(model_state->session_id, "s-models");
  ASSERT_TRUE(model_state->current_model);
  EXPECT_EQ(model_state->current_model->id, "fake-1");
  EXPECT_EQ(model_state->current_model->context_window, 200000);
  EXPECT_EQ(runtime->model_context_window(), 200000u);
  EXPECT_EQ(model_state->available_models.size(), 2u);

  auto changed = pi::set_session_model(access, base_ / "work", sessions, "s-models", "fake", "fake-think");
  ASSERT_TRUE(changed) << changed.error().text;
  ASSERT_TRUE(changed->current_model);
  EXPECT_EQ(changed->current_model->id, "fake-think");

  ASSERT_TRUE(prompt(runtime, "run-1", "hi"));
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
  auto stats = pi::get_session_stats(access, base_ / "work", sessions, "s-models");
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ(stats->user_messages, 1);
  EXPECT_EQ(stats->assistant_messages, 1);
  if (stats->context_usage && stats->context_usage->tokens && stats->context_usage->context_window > 0) {
    EXPECT_TRUE(stats->context_usage->percent);
  }
}

// A fresh session's Pi takes its worker's defaults with one read of the model state after them, and its first prompt
// goes out without asking Pi the usage of a conversation known to be empty; once there is one, Pi is asked.
TEST_F(LiveRuntimeTest, AFreshSessionsFirstPromptFollowsItsDefaultsAlone) {
  auto runtime = project_session_runtime("fresh", {}, pi::SessionDefaults{"fake", "fake-think", "high"});
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(prompt(runtime, "run-1", "hi"));
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
  auto sent = sent_commands();
  ASSERT_NE(std::find(sent.begin(), sent.end(), "prompt-run-1"), sent.end());
  sent.erase(std::find(sent.begin(), sent.end(), "prompt-run-1") + 1, sent.end());
  EXPECT_EQ(sent,
            (std::vector<std::string>{"auto-compact", "set-model", "set-thinking", "state", "models", "prompt-run-1"}));
  auto model = runtime->get_model_state();
  ASSERT_TRUE(model) << model.error().text;
  ASSERT_TRUE(model->current_model);
  EXPECT_EQ(model->current_model->id, "fake-think");
  EXPECT_EQ(model->current_thinking_level, "high");

  ASSERT_TRUE(prompt(runtime, "run-2", "again"));
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
  sent = sent_commands();
  const auto second = std::find(sent.begin(), sent.end(), "prompt-run-2");
  ASSERT_NE(second, sent.end());
  EXPECT_EQ(*(second - 1), "session-stats");
}

TEST_F(LiveRuntimeTest, AModelChangeDuringARunIsRefusedBeforeAnythingIsSent) {
  auto runtime = launch("s-busy");
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(prompt(runtime, "run-1", "slow"));
  auto changed = runtime->set_model("fake", "fake-think");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text, "Wait for the current response to finish before changing models");
  server_.hurry();
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
  auto state = runtime->get_model_state();
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->current_model->id, "fake-1");
}

}  // namespace
}  // namespace tessellar::live

namespace tessellar::live {
namespace {

TEST_F(LiveRuntimeTest, SteersGoAheadOfFollowUpsAndEachRunsAfterThePreviousRun) {
  auto runtime = launch("s-queue");
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(prompt(runtime, "run-0", "slow"));
  struct Queued {
    const char* run;
    const char* message;
    const char* behaviour;
  };
  for (const auto& q : {Queued{"run-f1", "first follow-up", "follow_up"}, Queued{"run-s1", "first steer", "steer"},
                        Queued{"run-f2", "second follow-up", "follow_up"}, Queued{"run-s2", "second steer", "steer"}}) {
    auto used = dispatch_session_delivery(*state_, "s-queue", runtime, q.run, q.message, q.behaviour);
    ASSERT_TRUE(used) << used.error().text;
    EXPECT_EQ(*used, q.behaviour);
  }
  std::vector<std::string> order;
  for (const auto& entry : runtime->queued_deliveries()) order.push_back(entry.run_id);
  EXPECT_EQ(order, (std::vector<std::string>{"run-s1", "run-s2", "run-f1", "run-f2"}));
  server_.hurry();

  ASSERT_TRUE(wait_until([&] { return count_logs("sessions.run.agent_end") == 5 && !runtime->current_run_id(); },
                         std::chrono::seconds(90)));
  EXPECT_FALSE(runtime->has_queued_deliveries());
  EXPECT_EQ(asked(),
            (std::vector<std::string>{"slow", "first steer", "second steer", "first follow-up", "second follow-up"}));
  EXPECT_EQ(count_logs("sessions.run.promoted"), 4);
  EXPECT_EQ(count_logs("sessions.run.agent_end"), 5);
  std::lock_guard lock(owners_->mutex);
  ASSERT_EQ(owners_->replies.size(), 5u);  // one answer per run
  EXPECT_EQ(owners_->replies[1],
            (std::pair<std::string, std::string>{"run-s1", "Hello from fake model. You said: first steer"}));
  EXPECT_TRUE(owners_->failures.empty());
}

TEST_F(LiveRuntimeTest, PisOwnRetryAfterOverloadsEndsTheRunOnceAsASuccess) {
  // One HTTP request per attempt, so that the fake's answers map to Pi's retries.
  write(agent_dir() / "settings.json",
        R"({"defaultProvider":"fake","defaultModel":"fake-1",)"
        R"("retry":{"enabled":true,"maxRetries":3,"baseDelayMs":100,"provider":{"maxRetries":0}}})");
  auto runtime = launch("s-retry");
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(prompt(runtime, "run-r", "flaky 500 529"));
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(count_logs("sessions.run.agent_end"), 1);
  EXPECT_EQ(count_logs("sessions.run.error"), 0);
  std::lock_guard lock(owners_->mutex);
  ASSERT_EQ(owners_->replies.size(), 1u);
  EXPECT_EQ(owners_->replies[0].second, "Hello from fake model. You said: flaky 500 529");
  EXPECT_TRUE(owners_->failures.empty());
}

TEST_F(LiveRuntimeTest, ARunSilentPastTheStallTimeoutFailsAlsoAfterItsTurnEnded) {
  // One request per attempt and a long wait before Pi's retry: the turn has ended, and Pi says nothing more.
  write(agent_dir() / "settings.json",
        R"({"defaultProvider":"fake","defaultModel":"fake-1",)"
        R"("retry":{"enabled":true,"maxRetries":3,"baseDelayMs":60000,"provider":{"maxRetries":0}}})");
  // Long enough for a loaded machine's Pi to send its first request before the silence starts.
  env_.set("TESSELLAR_SESSION_ACTIVE_RUN_STALL_TIMEOUT_MS", "6000");
  auto runtime = launch("s-stall");
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(prompt(runtime, "run-s", "fail500"));
  // A loaded machine's Pi may take most of half a minute to start before the silence begins.
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
  EXPECT_EQ(count_logs("sessions.run.stall_timeout"), 1);
  // The run is failed first and its Pi ended after: on a loaded machine the close comes a moment later.
  EXPECT_TRUE(wait_until([&] { return runtime->closed(); }, std::chrono::seconds(20)));
  EXPECT_EQ(server_.requests().size(), 1u);  // the stalled Pi was ended before its retry
  const std::string stalled = "The session started responding but then stopped making progress before it finished.";
  std::lock_guard lock(owners_->mutex);
  ASSERT_EQ(owners_->failures.size(), 1u);
  EXPECT_EQ(owners_->failures[0].first, "run-s");
  EXPECT_TRUE(owners_->failures[0].second.starts_with(stalled)) << owners_->failures[0].second;
  ASSERT_EQ(owners_->lane_failures.size(), 1u);  // the lane a worker's session works fails with the same text
  EXPECT_EQ(owners_->lane_failures[0], (std::pair<std::string, std::string>{"s-stall", owners_->failures[0].second}));
}

TEST_F(LiveRuntimeTest, ACompactionIsDoneOnceItsLineIsInTheTranscript) {
  keep_little_after_compaction();
  auto runtime = launch("s-compact");
  ASSERT_TRUE(runtime);
  for (const char* message : {"one", "two"}) {
    ASSERT_TRUE(prompt(runtime, std::string("run-") + message, message));
    ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
  }
  ASSERT_EQ(latest_compaction_marker(base_ / "sessions/s-compact.jsonl").value(), std::nullopt);
  auto compacted = perform_session_compaction(runtime, "manual", std::string("  "));
  ASSERT_TRUE(compacted) << compacted.error().text;
  auto marker = latest_compaction_marker(base_ / "sessions/s-compact.jsonl");
  ASSERT_TRUE(marker && *marker);
  auto operation = runtime->control_operation();
  ASSERT_TRUE(operation);
  EXPECT_EQ(operation->status, "succeeded");
  EXPECT_EQ(operation->message, "Session compacted.");
  EXPECT_EQ(runtime->control_capability("compact").status, "supported");

  // Right after a compaction Pi has nothing to compact; its refusal fails the operation and leaves Pi running.
  auto again = perform_session_compaction(runtime, "manual", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text.starts_with("Compaction failed. ")) << again.error().text;
  EXPECT_EQ(runtime->control_operation()->status, "failed");
  EXPECT_FALSE(runtime->closed());
}

TEST_F(LiveRuntimeTest, ASessionPastItsCompactionWindowIsCompactedWhenItsRunEnds) {
  keep_little_after_compaction();
  auto runtime = launch("s-auto");
  ASSERT_TRUE(runtime);
  runtime->set_subscribed(true);  // stays open for the look afterwards
  for (const char* message : {"one", "two"}) {
    ASSERT_TRUE(prompt(runtime, std::string("run-") + message, message));
    ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
  }
  EXPECT_EQ(latest_compaction_marker(base_ / "sessions/s-auto.jsonl").value(), std::nullopt);  // 10% is far off
  // A reserve of all but one token of the window: any used context reaches it.
  ASSERT_TRUE(harness::update_pi_runtime_settings(false, false, {}, std::string("199999")));
  ASSERT_TRUE(prompt(runtime, "run-three", "three"));
  ASSERT_TRUE(wait_until(
      [&] {
        auto operation = runtime->control_operation();
        return operation && operation->trigger == "auto" && operation->status != "running";
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(runtime->control_operation()->status, "succeeded");
  EXPECT_EQ(runtime->control_operation()->message, "Session auto-compacted.");
  EXPECT_TRUE(latest_compaction_marker(base_ / "sessions/s-auto.jsonl").value());
  EXPECT_EQ(runtime->control_capability("auto_compact").status, "supported");
  EXPECT_TRUE(runtime->auto_compaction_memo());
}

TEST_F(LiveRuntimeTest, AReloadWithoutTheReloadCommandRestartsPiOnTheSameTranscript) {
  auto runtime = project_session_runtime("reload");
  ASSERT_TRUE(runtime);
  const std::string id = runtime->session_id();
  runtime->set_subscribed(true);
  ASSERT_TRUE(prompt(runtime, "run-1", "remember me"));
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
  // A run the state still lists when the process goes: the transcript is told.
  ASSERT_TRUE(state_->sessions().begin_session_run(id, "run-stale"));

  auto reloaded = perform_session_reload(runtime, "manual");
  ASSERT_TRUE(reloaded) << reloaded.error().text;
  EXPECT_TRUE(runtime->closed());
  auto fresh = maybe_runtime(*state_, id);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->pid(), runtime->pid());
  EXPECT_TRUE(fresh->subscribed());
  EXPECT_EQ(fresh->session_path(), runtime->session_path());
  EXPECT_EQ(fresh->control_capability("reload").status, "supported");
  auto last = state_->sessions().last_session_control_operation(id);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->status, "succeeded");
  EXPECT_EQ((*last)->message, "Session reloaded.");
  std::ifstream in(runtime->session_path());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Run run-stale ended without a reply because the session was reloaded."),
            std::string::npos);
  EXPECT_FALSE(state_->sessions().is_session_running(id).value());

  // The new process carries on the conversation.
  ASSERT_TRUE(prompt(fresh, "run-2", "and now"));
  ASSERT_TRUE(wait_idle(fresh, std::chrono::seconds(60)));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("remember me"), std::string::npos);
}

// The tool extension's reload command, as the project's own extension registers it.
TEST_F(LiveRuntimeTest, AReloadWithTheReloadCommandReloadsPiInPlace) {
  write(base_ / "ext/tool.js",
        "export default function (pi) {\n"
        "  pi.registerCommand('reload-runtime', { description: 'reload', handler: async (_args, ctx) => {\n"
        "    await ctx.reload(); } });\n"
        "}\n");
  auto runtime = project_session_runtime("inplace");
  ASSERT_TRUE(runtime);
  auto reloaded = perform_session_reload(runtime, "manual");
  ASSERT_TRUE(reloaded) << reloaded.error().text;
  EXPECT_FALSE(runtime->closed());
  EXPECT_EQ(maybe_runtime(*state_, runtime->session_id()), runtime);
  EXPECT_TRUE(server_.requests().empty());  // the command never reached the model
  EXPECT_EQ(runtime->control_capability("reload").status, "supported");
  ASSERT_TRUE(runtime->control_operation());
  EXPECT_EQ(runtime->control_operation()->status, "succeeded");

  // An automatic compaction, started or finished, leaves the manual reload's success on show and in the row.
  {
    auto [auto_id, auto_started] = runtime->start_control_operation("compact", "auto");
    EXPECT_EQ(runtime->control_operation()->kind, "reload");
    runtime->finish_control_operation(auto_id, "compact", "auto", auto_started, true, std::string("done"),
                                      std::nullopt);
    EXPECT_EQ(runtime->control_operation()->kind, "reload");
    auto last = state_->sessions().last_session_control_operation(runtime->session_id());
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->kind, "reload");
  }

  // A second operation while one runs is refused.
  auto [id, started] = runtime->start_control_operation("compact", "manual");
  auto refused = perform_session_reload(runtime, "manual");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Wait for the current session control operation to finish");
  EXPECT_EQ(refused.error().code, core::FailureCode::busy);
  runtime->finish_control_operation(id, "compact", "manual", started, false, std::nullopt, std::string("test"));
}

TEST_F(LiveRuntimeTest, AnIdleRuntimeNobodyFollowsClosesAfterItsIdleTime) {
  env_.set("TESSELLAR_SESSION_IDLE_CLOSE_MS", "1500");
  auto runtime = launch("s-idle-close");
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(prompt(runtime, "run-1", "hi"));
  ASSERT_TRUE(wait_idle(runtime, std::chrono::seconds(60)));
  EXPECT_FALSE(runtime->closed());  // kept for its idle time after the run
  // Ended and reaped: not even a zombie is left.
  ASSERT_TRUE(
      wait_until([&] { return runtime->closed() && ::kill(runtime->pid(), 0) != 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(maybe_runtime(*state_, "s-idle-close"), nullptr);
}

// A lane start respawns the session's Pi in the lane's folder while another caller holds the old runtime and is
// about to deliver into it: that delivery goes to the new Pi. A respawn asked for while a run is under way waits for
// it (the caller is told the session is busy), and the run is never cut.
TEST_F(LiveRuntimeTest, ARespawnForAnotherFolderNeverDropsADeliveryInFlight) {
  auto first = project_session_runtime("respawn");
  ASSERT_TRUE(first);
  const std::string session = first->session_id();
  const fs::path lane = base_ / "lane";
  fs::create_directories(lane);
  auto second = ensure_runtime(*app_, lane, sessions_dir("respawn"), session);
  ASSERT_TRUE(second) << second.error().text;
  ASSERT_NE(second->get(), first.get());
  EXPECT_TRUE(first->closed());

  // The caller that held the first runtime delivers now.
  ASSERT_TRUE(prompt(first, "run-late", "late hello"));
  ASSERT_TRUE(wait_idle(*second, std::chrono::seconds(60)));
  EXPECT_NE(asked().back().find("late hello"), std::string::npos);
  EXPECT_EQ((*second)->cwd(), lane);
  EXPECT_EQ(count_logs("sessions.run.forwarded"), 1);
  EXPECT_EQ(count_logs("sessions.run.start_attempt_failed"), 0);
  {
    std::lock_guard lock(owners_->mutex);
    EXPECT_TRUE(owners_->failures.empty());
  }

  // Busy: the runtime stays where it is for the run in progress, and the work meant for the other folder is refused
  // to its caller, who holds it until the run is over; then the next call respawns there.
  ASSERT_TRUE(prompt(*second, "run-slow", "slow"));
  const fs::path work = base_ / "work";
  fs::create_directories(work);
  auto during = ensure_runtime(*app_, work, sessions_dir("respawn"), session);
  ASSERT_FALSE(during);
  EXPECT_TRUE(core::failed_with(during.error(), core::FailureCode::busy)) << during.error().text;
  EXPECT_EQ(maybe_runtime(*state_, session).get(), second->get());
  server_.hurry();
  ASSERT_TRUE(wait_idle(*second, std::chrono::seconds(60)));
  EXPECT_FALSE((*second)->closed());
  EXPECT_EQ(count_logs("sessions.run.agent_end"), 2);
  auto after = ensure_runtime(*app_, work, sessions_dir("respawn"), session);
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ((*after)->cwd(), work);
}

}  // namespace
}  // namespace tessellar::live

namespace tessellar::live {
namespace {

// A scripted RPC stand-in for the answers the real Pi gives too fast or never: it answers every command at once,
// and a "compact" request by its custom instructions.
constexpr std::string_view compaction_stand_in = R"(#!/usr/bin/env node
const fs = require("fs");
const args = process.argv;
const transcript = args[args.indexOf("--session") + 1];
const say = (o) => process.stdout.write(JSON.stringify(o) + "\n");
require("readline").createInterface({ input: process.stdin }).on("line", (line) => {
  const c = JSON.parse(line);
  if (c.type !== "compact") return say({ id: c.id, type: "response", command: c.type, success: true, data: {} });
  if (c.customInstructions === "answer without record") say({ id: c.id, type: "response", command: "compact", success: true, data: {} });
  if (c.customInstructions === "unknown") say({ id: c.id, type: "response", command: "compact", success: false, error: "Unknown command: compact" });
  if (c.customInstructions === "record without answer")
    fs.appendFileSync(transcript, JSON.stringify({ type: "compaction", id: "c1", timestamp: "t1", summary: "s" }) + "\n");
});
)";

TEST_F(LiveRuntimeTest, ACompactionEndsOnlyWithItsRecordWhateverPiAnswers) {
  use_pi_stand_in(compaction_stand_in);
  env_.set("TESSELLAR_SESSION_COMPACTION_WATCHDOG_TIMEOUT_MS", "800");
  auto runtime = launch("s-stand-in");
  ASSERT_TRUE(runtime);
  // The watchdog of each case counts from a stand-in that listens: it answers once node has started it.
  ASSERT_TRUE(runtime->send_command_with_timeout(
      ::tessellar::json::JsonValue(nlohmann::json{{"id", "stand-in-ready"}, {"type", "get_state"}}),
      std::chrono::seconds(60)));
  struct Case {
    std::string instructions;
    std::optional<std::string> error;
    std::string compact_capability;
  };
  const std::vector<Case> cases = {
      {"answer without record",
       "Compaction failed. The runtime never produced a durable compaction record before Tessellar's watchdog expired.",
       "supported"},
      {"unknown", "Compaction failed. This runtime does not support the compact control.", "unsupported"},
      {"record without answer", std::nullopt, "supported"},
  };
  for (const auto& c : cases) {
    auto compacted = perform_session_compaction(runtime, "manual", c.instructions);
    EXPECT_EQ(compacted ? std::nullopt : std::optional<std::string>(compacted.error().text), c.error) << c.instructions;
    EXPECT_EQ(runtime->control_capability("compact").status, c.compact_capability) << c.instructions;
    ASSERT_TRUE(runtime->control_operation());
    EXPECT_EQ(runtime->control_operation()->status, c.error ? "failed" : "succeeded") << c.instructions;
    EXPECT_EQ(runtime->control_operation()->message, c.error.value_or("Session compacted.")) << c.instructions;
    EXPECT_FALSE(runtime->closed());
  }
  EXPECT_EQ(latest_compaction_marker(runtime->session_path()).value(), (CompactionMarker{"c1", "t1"}));
  EXPECT_EQ(format_compaction_failure_message("auto", "  "), "Auto-compaction failed.");
  EXPECT_EQ(format_compaction_failure_message("auto", "Auto-compaction failed: no model"),
            "Auto-compaction failed: no model");
}

// A Pi slow to answer (a loaded machine): "get_state" is answered two seconds after it is asked, all else at once.
constexpr std::string_view slow_answer_stand_in = R"(#!/usr/bin/env node
const say = (o) => process.stdout.write(JSON.stringify(o) + "\n");
require("readline").createInterface({ input: process.stdin }).on("line", (line) => {
  const c = JSON.parse(line);
  const answer = () => say({ id: c.id, type: "response", command: c.type, success: true, data: {} });
  if (c.type === "get_state") setTimeout(answer, 2000); else answer();
});
)";

// A followed session's Pi is not closed as idle while the app waits on its answer (a Pi still starting, the model
// set for the delivery about to follow), and it still closes once idle after it.
TEST_F(LiveRuntimeTest, AFollowedPiIsNotClosedAsIdleWhileAnAnswerIsAwaited) {
  use_pi_stand_in(slow_answer_stand_in);
  env_.set("TESSELLAR_SESSION_IDLE_CLOSE_MS", "300");
  auto runtime = launch("s-slow-answer");
  ASSERT_TRUE(runtime);
  runtime->set_subscribed(true);
  const auto answered = runtime->send_command_with_timeout(
      ::tessellar::json::JsonValue(nlohmann::json{{"id", "slow-state"}, {"type", "get_state"}}),
      std::chrono::seconds(60));
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_FALSE(runtime->closed());
  EXPECT_TRUE(wait_until([&] { return runtime->closed(); }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tessellar::live

namespace tessellar::live {
namespace {

TEST_F(LiveRuntimeTest, AnAgentsOwnChatGetsOneReplyNotificationPerRun) {
  {
    auto db = core::open_connection();
    ASSERT_TRUE(db) << db.error().text;
    ASSERT_TRUE(
        db->execute("INSERT INTO agents (id, slug, name, created_at, updated_at) VALUES ('a-chat', 'a-chat', "
                    "'Ada', 't0', 't0')"));
  }
  sessions::SessionCreateContext context;
  context.session_kind = "agent_main";
  context.agent_id = "a-chat";
  context.worker_type = "agent";
  context.worker_id = "a-chat";
  auto runtime = project_session_runtime("chat", context);
  ASSERT_TRUE(runtime);
  runtime->set_subscribed(true);

  // Read while the run goes on: the stream's events would push the notification out of the bounded queue.
  auto receiver = state_->remote().subscribe_remote_events();
  std::mutex notifications_mutex;
  std::vector<records::RemoteEventEnvelope> notifications;
  std::atomic<bool> fenced{false};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto got = receiver.recv_for(std::chrono::milliseconds(50));
      if (!got.envelope) continue;
      if (got.envelope->topic == "notification.intent") {
        std::lock_guard lock(notifications_mutex);
        notifications.push_back(*got.envelope);
      }
      fenced = fenced || got.envelope->topic == "test.fence";
    }
  });
  const bool ran = prompt(runtime, "run-chat", R"(call bash {"command":"echo two-turns"})").has_value() &&
                   wait_idle(runtime, std::chrono::seconds(60)) &&
                   wait_until(
                       [&] {
                         std::lock_guard lock(notifications_mutex);
                         return !notifications.empty();
                       },
                       std::chrono::seconds(10));
  // The events come in the order they were published: once the reader has this one, it has every earlier one.
  (void)state_->remote().publish_remote_event_value("test.fence", std::nullopt, std::nullopt, std::nullopt,
                                                    std::nullopt,
                                                    ::tessellar::json::JsonValue(nlohmann::json::object()));
  const bool fence_seen = wait_until([&] { return fenced.load(); }, std::chrono::seconds(10));
  stop = true;
  reader.join();
  ASSERT_TRUE(ran);
  ASSERT_TRUE(fence_seen);

  ASSERT_EQ(notifications.size(), 1u);  // two turns, one run
  const auto& payload = notifications[0].payload.get();
  EXPECT_EQ(payload.value("id", ""), "notification-session-reply-completed-" + runtime->session_id() + "-run-chat");
  EXPECT_EQ(payload.value("title", ""), "Tessellar — New reply");
  const std::string body = payload.value("body", "");
  EXPECT_TRUE(body.starts_with("chat · Live chat\n")) << body;
  EXPECT_NE(body.find("TOOL RESULT SEEN: two-turns"), std::string::npos) << body;
}

}  // namespace
}  // namespace tessellar::live

namespace tessellar::live {
namespace {

// What an extension shows through Pi's UI requests is kept for the session views; an empty text or no lines take
// the entry away.
TEST_F(LiveRuntimeTest, ExtensionStatusesAndWidgetsAreKeptAsPiSendsThem) {
  write(base_ / "ext/tool.js",
        "export default function (pi) {\n"
        "  pi.on('session_start', async (_event, ctx) => {\n"
        "    ctx.ui.setStatus('build', '  green  ');\n"
        "    ctx.ui.setStatus('gone', 'soon');\n"
        "    ctx.ui.setStatus('gone', '');\n"
        "    ctx.ui.setWidget('todo', ['a', ' b ']);\n"
        "    ctx.ui.setWidget('below', ['x'], { placement: 'belowEditor' });\n"
        "    ctx.ui.setWidget('empty', ['y']);\n"
        "    ctx.ui.setWidget('empty', []);\n"
        "    ctx.ui.setStatus('done', 'yes');\n"
        "  });\n"
        "}\n");
  auto runtime = launch("s-ui");
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(wait_until([&] { return runtime->runtime_ui().statuses.contains("done"); }, std::chrono::seconds(30)));
  const auto ui = runtime->runtime_ui();
  EXPECT_EQ(ui.statuses, (std::map<std::string, std::string>{{"build", "green"}, {"done", "yes"}}));
  ASSERT_EQ(ui.widgets.size(), 2u);
  EXPECT_EQ(ui.widgets.at("todo").lines, (std::vector<std::string>{"a", " b "}));
  EXPECT_EQ(ui.widgets.at("todo").placement, "aboveEditor");
  EXPECT_EQ(ui.widgets.at("below").placement, "belowEditor");
}

}  // namespace
}  // namespace tessellar::live
