// Mail sent through the bridge to a task's active assignment while its worker is mid-turn, with the real pinned Pi
// against the fake model: normal mail waits behind the running turn as a follow-up, interrupting mail steers into
// it, so the later interrupt reaches the model before the earlier normal mail.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/bridge_dispatch.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/app_state.hpp"
#include "core/session_tracking.hpp"
#include "fake_model_server.hpp"
#include "fixtures/live_services.hpp"
#include "fixtures/wait.hpp"
#include "lanes/assignment_runtime.hpp"
#include "lanes/comment_delivery.hpp"
#include "lanes/lane_dispatch.hpp"
#include "live/live_seams.hpp"
#include "live/session_runtime.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/session_contexts.hpp"
#include "pi_extension_switches.hpp"
#include "scoped_env.hpp"
#include "sessions/session_ownership.hpp"
#include "skills/runtime_skills.hpp"
#include "unit/lanes/lanes_fixture.hpp"

namespace tessellar::bridge {
namespace {

namespace fs = std::filesystem;
using njson = nlohmann::json;
using testing::wait_until;

class BridgeLiveMailTest : public testing::LanesDatabaseTest {
 protected:
  void SetUp() override {
    LanesDatabaseTest::SetUp();
    env_.set("HOME", (root_ / "home").string());
    env_.set("SHELL", "/bin/false");
    env_.set("TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", TESSELLAR_PI_RUNTIME_DIR);
    env_.unset("TESSELLAR_PI_EXECUTABLE");
    env_.unset("TESSELLAR_EXTENSION_PATH");
    fs::create_directories(root_ / "home");
    pi::register_app_handle([](std::string_view relative) -> core::Outcome<fs::path> {
      return fs::path(TESSELLAR_PI_RUNTIME_DIR).parent_path() / relative;
    });
    const fs::path agent_dir = root_ / "runtime/pi/agent";
    fs::create_directories(agent_dir);
    std::ofstream(agent_dir / "models.json") << model_.models_json();
    std::ofstream(agent_dir / "auth.json") << "{}";
    testing::switch_off_pi_extensions(root_);
    std::ofstream(agent_dir / "settings.json")
        << R"({"defaultProvider":"fake","defaultModel":"fake-1","retry":{"enabled":false}})";
    exec(
        "INSERT INTO agents (id, slug, name, system_prompt, scope, direct_permissions, created_at, updated_at) "
        "VALUES ('agent-2', 'mailer', 'Mailer', '', 'global', '[\"tasks.comment\"]', 'x', 'x')");
    // A real bridge: the lane's Pi reaches its model through the bridge's provider relay.
    auto started = start_tool_bridge();
    ASSERT_TRUE(started) << started.error().text;
    bridge_ = *started;
    // Runtimes' watchdogs look the state up after a test: never freed.
    state_ = new core::AppState(bridge_, root_ / "logs");
    app_ = new core::AppHandle(*state_, nullptr);
    bridge_->attach_app_handle(*app_);
    state_->services().live_mail_delivery = lanes::lane_live_mail_delivery();
    testing::wire_bare_live_services(*state_);
    state_->services().bridge_environment = live_bridge_environment(bridge_);
    // As start-up does: a spawn reads the session's worker context for its skills.
    state_->services().session_worker_contexts = live::session_worker_contexts();
  }
  void TearDown() override {
    (void)state_->sessions().shutdown_all_session_runtimes();
    LanesDatabaseTest::TearDown();
  }

  // The first request whose text holds `needle`; requests.size() when none does.
  std::size_t first_request_with(const std::string& needle) {
    const auto requests = model_.requests();
    for (std::size_t i = 0; i < requests.size(); ++i)
      if (requests[i].find(needle) != std::string::npos) return i;
    return requests.size();
  }

  testing::ScopedEnv env_;
  testing::FakeModelServer model_;
  std::shared_ptr<ToolBridgeConfig> bridge_;
  core::AppState* state_ = nullptr;
  core::AppHandle* app_ = nullptr;
};

TEST_F(BridgeLiveMailTest, InterruptingMailSteersAndNormalMailWaitsForTheTurn) {
  const auto task = make_task("Mail during work");
  auto context = pi::session_context_for_project_id("project-a");
  ASSERT_TRUE(context) << context.error().text;
  const fs::path sessions = context->sessions_dir;
  auto made = lanes::dispatch_task_lane_in_transaction(db_, context->project_runtime_root, sessions, task.id, *app_);
  ASSERT_TRUE(made) << made.error().text;
  auto live = lanes::ensure_assignment_runtime(*app_, sessions, made->assignment);
  ASSERT_TRUE(live && *live) << (live ? "no runtime" : live.error().text);
  const auto runtime = (*live)->runtime;
  auto started =
      live::dispatch_session_delivery(*state_, (*live)->session_id, runtime, "run-slow", "slow", "follow_up");
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(
      wait_until([&] { return first_request_with("slow") < model_.requests().size(); }, std::chrono::seconds(60)));

  const records::AuthorizationContext mailer{"agent", "agent-2"};
  auto send = [&](const std::string& priority) {
    return invoke_bridge_command(*app_, *bridge_, db_, "send_mail", mailer, std::nullopt,
                                 json::JsonValue(njson{{"recipientType", "active_assignment"},
                                                       {"projectId", "project-a"},
                                                       {"taskId", task.id},
                                                       {"body", priority + " news"},
                                                       {"priority", priority}}));
  };
  auto normal = send("normal");
  ASSERT_TRUE(normal) << normal.error().text;
  auto interrupt = send("interrupt");
  ASSERT_TRUE(interrupt) << interrupt.error().text;
  EXPECT_EQ(interrupt->get()["priority"], "interrupt");

  ASSERT_TRUE(wait_until(
      [&] {
        return first_request_with("Unread mail from Mailer") < model_.requests().size() &&
               first_request_with("Important unread mail from Mailer") < model_.requests().size();
      },
      std::chrono::seconds(60)))
      << model_.requests().size();
  // The steer was taken into the running turn; the follow-up only after it.
  EXPECT_LT(first_request_with("Important unread mail from Mailer"), first_request_with("Unread mail from Mailer"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mailbox_message_deliveries WHERE last_notified_at IS NOT NULL"), "2");
}

}  // namespace
}  // namespace tessellar::bridge
