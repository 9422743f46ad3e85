// The agent terminal with the real packaged Pi in a pseudo-terminal against the scripted fake model provider: the
// banner and Pi's own start-up screen, the size it starts with and a resize, a prompt typed in and answered, a
// shutdown, Pi ending by itself (state and marker released), and the refusal while a live RPC runtime holds the
// transcript.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "access/access_commands.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/session_tracking.hpp"
#include "core/tessellar_paths.hpp"
#include "fake_model_pi.hpp"
#include "fake_model_server.hpp"
#include "fixtures/live_services.hpp"
#include "fixtures/wait.hpp"
#include "live/agent_terminal.hpp"
#include "live/agent_terminal_commands.hpp"
#include "live/session_runtime.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/session_contexts.hpp"
#include "pi_extension_switches.hpp"
#include "platform/pty.hpp"
#include "records/session_management.hpp"
#include "scoped_env.hpp"
#include "sessions/terminal_attachments.hpp"
#include "skills/runtime_skills.hpp"
#include "terminal_text.hpp"

namespace tessellar::live {
namespace {
namespace fs = std::filesystem;
using testing::terminal_plain_text;
using testing::wait_until;

struct TerminalWindowEvent {
  std::string label, name, detail;
};

class AgentTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    base_ = fs::temp_directory_path() / ("tessellar-term-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(base_ / "work");
    fs::create_directories(base_ / "sessions");
    testing::use_packaged_pi(env_, base_);
    // The login shell's environment wins over the terminal's own settings: it must not bring these along here.
    env_.unset("TERM");
    env_.unset("COLORTERM");
    // Without the intro marked as shown, Pi's first interactive start plays its intro instead of the session (and
    // takes the typed Enter): the launch marks it.
    testing::write_fake_model_agent(base_ / "root", server_);
    testing::switch_off_pi_extensions(base_ / "root");
    // Reader threads outlive a test and reach the state when they end, as in the application.
    state_ = new core::AppState(nullptr, base_ / "logs");
    // Every session is an ad-hoc one of the seeded project, as session ownership would place it.
    struct SeededProjectSessions final : skills::SessionWorkerContexts {
      core::Outcome<std::optional<skills::SessionWorkerContext>> find(const core::sqlite::Connection&,
                                                                      std::string_view) const override {
        return skills::SessionWorkerContext{"project_session", "tessellar", {}, {}, {}, {}};
      }
    };
    state_->services().session_worker_contexts = std::make_shared<SeededProjectSessions>();
    testing::wire_bare_live_services(*state_);
    app_ = std::make_unique<core::AppHandle>(
        *state_,
        [this](std::string_view label, std::string_view name,
               std::string_view detail) -> std::expected<bool, std::string> {
          std::lock_guard lock(events_mutex_);
          events_.push_back({std::string(label), std::string(name), std::string(detail)});
          return true;
        });
  }
  void TearDown() override {
    for (auto& terminal : started_) {
      terminal->shutdown();
      wait_until([&] { return terminal->ended(); }, std::chrono::seconds(20));
    }
    (void)state_->sessions().shutdown_all_session_runtimes();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path agent_dir() const { return base_ / "root/runtime/pi/agent"; }
  fs::path transcript(const std::string& session_id) const { return base_ / "sessions" / (session_id + ".jsonl"); }

  std::shared_ptr<AgentTerminalSession> spawn(const std::string& session_id) {
    auto terminal = AgentTerminalSession::spawn(*app_, session_id, transcript(session_id), base_ / "sessions",
                                                base_ / "work", "agent-terminal-" + session_id);
    EXPECT_TRUE(terminal) << (terminal ? "" : terminal.error().text);
    if (!terminal) return nullptr;
    started_.push_back(*terminal);
    return *terminal;
  }
  static std::string screen(const std::shared_ptr<AgentTerminalSession>& terminal) {
    return terminal_plain_text(terminal->buffer().value_or(""));
  }
  static bool shows(const std::shared_ptr<AgentTerminalSession>& terminal, const std::string& text) {
    return wait_until([&] { return screen(terminal).find(text) != std::string::npos; }, std::chrono::seconds(60));
  }
  // Rows and columns of the terminal Pi runs on, read from its own end.
  static std::optional<std::pair<std::uint16_t, std::uint16_t>> child_terminal_size(int pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    auto size = platform::pty_size(fd);
    ::close(fd);
    return size;
  }
  std::vector<TerminalWindowEvent> events(std::string_view name) {
    std::lock_guard lock(events_mutex_);
    std::vector<TerminalWindowEvent> out;
    for (const auto& event : events_)
      if (event.name == name) out.push_back(event);
    return out;
  }
  // Whether the start-up nudge went in and came out again as an output event of the session's terminal.
  bool nudged(const std::string& session_id, std::chrono::seconds limit) {
    const std::string nudge = R"({"sessionId":")" + session_id + R"(","data":"\r"})";
    return wait_until(
        [&] {
          for (const auto& event : events("agent-terminal-output"))
            if (event.detail == nudge) return true;
          return false;
        },
        limit);
  }
  std::shared_ptr<SessionRuntime> launch_live(const std::string& session_id) {
    skills::ManagedPiSkillLaunchPlan plan;
    plan.context_hash = "ctx";
    RuntimeAuthorizationSnapshot snapshot;
    snapshot.hash = "auth";
    auto runtime = SessionRuntime::spawn(
        *app_, SpawnRequest{base_ / "work", base_ / "sessions", session_id, transcript(session_id), {}}, plan,
        snapshot);
    EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error().text);
    if (!runtime) return nullptr;
    (void)state_->sessions().session_runtimes.with(
        [&](auto& runtimes) { runtimes.insert_or_assign(session_id, *runtime); });
    return *runtime;
  }

  fs::path base_;
  testing::ScopedEnv env_;
  testing::FakeModelServer server_;
  core::AppState* state_ = nullptr;
  std::unique_ptr<core::AppHandle> app_;
  std::mutex events_mutex_;
  std::vector<TerminalWindowEvent> events_;
  std::vector<std::shared_ptr<AgentTerminalSession>> started_;
};

TEST_F(AgentTerminalTest, PiRunsInteractivelyTakesInputFollowsResizesAndShutsDown) {
  // A login profile that points Pi elsewhere: the lane's own Pi variables win over it.
  write(base_ / "home/.bash_profile",
        "export PI_CODING_AGENT_DIR='" + (base_ / "home/.pi/agent").string() + "' PI_PACKAGE_DIR=/nowhere\n");
  auto terminal = spawn("s-term");
  ASSERT_TRUE(terminal);
  const auto& launch = terminal->launch();
  const std::vector<std::string> args = {"--session",     transcript("s-term").string(),
                                         "--session-dir", (base_ / "sessions").string(),
                                         "--no-approve",  "--no-extensions",
                                         "--extension",   (base_ / "ext/tool.js").string()};
  EXPECT_EQ(launch.args, args);
  EXPECT_EQ(launch.env.at("TERM"), "xterm-256color");
  EXPECT_EQ(launch.env.at("COLORTERM"), "truecolor");
  // The lane's own folders, as for the session's live runtime.
  const fs::path lane = core::session_lane_dir(base_ / "root", "s-term");
  EXPECT_EQ(launch.env.at("PI_CODING_AGENT_DIR"), (lane / "agent").string());
  EXPECT_NE(launch.env.contains("PI_PACKAGE_DIR") ? launch.env.at("PI_PACKAGE_DIR") : "", "/nowhere");
  EXPECT_EQ(launch.env.at("HOME"), (lane / "home").string());
  EXPECT_EQ(launch.env.at("TMPDIR"), (lane / "tmp").string());
  EXPECT_FALSE(launch.env.contains("NPM_CONFIG_PREFIX"));
  // The packaged Pi's compiled modules are the live runtimes' cache: a terminal's Pi does not compile them again.
  const auto shared = pi::user_temp_dir();
  ASSERT_TRUE(shared);
  EXPECT_EQ(launch.env.contains("NODE_COMPILE_CACHE") ? launch.env.at("NODE_COMPILE_CACHE") : "",
            (*shared / "pi-compile-cache").string());
  std::ifstream written(agent_dir() / "settings.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}),
            "{\n  \"defaultProvider\": \"fake\",\n  \"defaultModel\": \"fake-1\",\n  \"retry\": {\n    \"enabled\": "
            "false\n  },\n"
            "  \"radiusIntroShown\": true\n}\n");

  EXPECT_TRUE(terminal->buffer().value().starts_with(agent_terminal_banner));
  ASSERT_TRUE(shows(terminal, "clear/exit")) << screen(terminal);  // Pi's start-up help
  EXPECT_EQ(child_terminal_size(terminal->pid()), (std::pair<std::uint16_t, std::uint16_t>{36, 120}));
  // The start-up nudge went in and out as an event, like all output, to the terminal's window.
  ASSERT_TRUE(nudged("s-term", std::chrono::seconds(5)));
  for (const auto& event : events("agent-terminal-output")) EXPECT_EQ(event.label, "agent-terminal-s-term");

  // Columns first.
  ASSERT_TRUE(terminal->resize(100, 30));
  EXPECT_EQ(child_terminal_size(terminal->pid()), (std::pair<std::uint16_t, std::uint16_t>{30, 100}));

  // Typed text reaches Pi, which runs the prompt on the session's transcript.
  // Pi takes text and Enter that come together as a paste: Enter goes in once the editor shows the text.
  const auto his = [&] {
    const std::string text = screen(terminal);
    std::size_t n = 0;
    for (auto at = text.find("hi"); at != std::string::npos; at = text.find("hi", at + 1)) ++n;
    return n;
  };
  const std::size_t his_before = his();
  ASSERT_TRUE(terminal->write_input("hi"));
  ASSERT_TRUE(wait_until([&] { return his() > his_before; }, std::chrono::seconds(10))) << screen(terminal);
  ASSERT_TRUE(terminal->write_input("\r"));
  ASSERT_TRUE(shows(terminal, "You said: hi")) << screen(terminal);
  ASSERT_TRUE(wait_until(
      [&] {
        std::ifstream in(transcript("s-term"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("Hello from fake model. You said: hi") != std::string::npos;
      },
      std::chrono::seconds(30)));

  // Output in window events is escaped as every window event is: no raw line or paragraph separator.
  ASSERT_TRUE(terminal->write_input("\xE2\x80\xA8"));
  bool escaped = false;
  for (const auto& event : events("agent-terminal-output"))
    escaped = escaped || event.detail == R"({"sessionId":"s-term","data":"\u2028"})";
  EXPECT_TRUE(escaped);

  const int pid = terminal->pid();
  terminal->shutdown();
  ASSERT_TRUE(wait_until([&] { return terminal->ended(); }, std::chrono::seconds(20)));
  // Waited for: no zombie is left behind.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_FALSE(events("tessellar:session-change").empty());
  // Output is kept after the end; writing no longer reaches anything.
  EXPECT_TRUE(terminal->buffer().value().starts_with(agent_terminal_banner));
}

TEST_F(AgentTerminalTest, PiEndingByItselfReleasesTheSessionAndItsStaleClaimedMarker) {
  const auto root = base_ / "root";
  // A marker left by an owner that has died does not hold the session.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  records::SessionAttachmentRecord stale;
  stale.session_id = "s-exit";
  stale.surface = "desktop-agent-terminal";
  stale.owner_pid = static_cast<std::uint32_t>(dead);
  stale.attached_at = stale.updated_at = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(sessions::write_attachment_record(root, stale));
  ASSERT_TRUE(sessions::claim_session_terminal_attachment("s-exit", sessions::kAgentTerminalSurface,
                                                          std::string("agent-terminal-s-exit"),
                                                          static_cast<std::uint32_t>(::getpid())));
  ASSERT_TRUE(sessions::load_active_attachment_at(root, "s-exit").value());

  auto terminal = spawn("s-exit");
  ASSERT_TRUE(terminal);
  ASSERT_TRUE(state_->sessions().set_terminal_window("s-exit", "agent-terminal-s-exit"));
  ASSERT_TRUE(state_->sessions().insert_terminal_session("s-exit", terminal));
  ASSERT_TRUE(shows(terminal, "clear/exit")) << screen(terminal);  // Pi's start-up help
  // Keys go in once the start-up nudge has come out again, as typing does in the test above.
  ASSERT_TRUE(nudged("s-exit", std::chrono::seconds(20)));

  // Ctrl+C twice on an empty editor ends Pi; the second within Pi's own half second of the first.
  ASSERT_TRUE(write_agent_terminal_input(*state_, "s-exit", "\x03"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(write_agent_terminal_input(*state_, "s-exit", "\x03"));
  ASSERT_TRUE(wait_until([&] { return terminal->ended(); }, std::chrono::seconds(20))) << screen(terminal);
  EXPECT_EQ(state_->sessions().get_terminal_session("s-exit").value(), nullptr);
  EXPECT_EQ(state_->sessions().get_terminal_window_label("s-exit").value(), std::nullopt);
  EXPECT_FALSE(fs::exists(sessions::attachment_path(root, "s-exit")));
  const auto detach = events("tessellar:session-change");
  ASSERT_FALSE(detach.empty());
  EXPECT_EQ(detach.front().detail, R"({"sessionIds":["s-exit"],"reason":"sessions.terminal.detach"})");

  // Without a terminal: the buffer reads empty, input and resizes are refused, a shutdown still clears.
  EXPECT_EQ(get_agent_terminal_buffer(*state_, "s-exit").value(), "");
  EXPECT_EQ(write_agent_terminal_input(*state_, "s-exit", "x").error().text,
            "No terminal session is attached for session s-exit");
  EXPECT_EQ(resize_agent_terminal(*state_, "s-exit", 80, 24).error().text,
            "No terminal session is attached for session s-exit");
  ASSERT_TRUE(state_->sessions().set_terminal_window("s-exit", "agent-terminal-s-exit"));
  EXPECT_TRUE(shutdown_agent_terminal_session(*state_, "s-exit"));
  EXPECT_EQ(state_->sessions().get_terminal_window_label("s-exit").value(), std::nullopt);
}

TEST_F(AgentTerminalTest, ALiveRuntimeOnTheTranscriptRefusesWhileBusyAndIsStoppedWhenIdle) {
  auto runtime = launch_live("s-live");
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(state_->sessions().begin_session_run("s-live", "run-1"));
  ASSERT_TRUE(runtime->start_delivery_with_hint("run-1", "prompt", "slow", false, std::nullopt));
  auto refused = release_live_runtime_for_terminal(*state_, "s-live");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "This agent session is still busy. Wait for it to go idle before opening it in a terminal window.");
  EXPECT_EQ(maybe_runtime(*state_, "s-live"), runtime);

  server_.hurry();
  ASSERT_TRUE(wait_until([&] { return !runtime->is_busy(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(release_live_runtime_for_terminal(*state_, "s-live"));
  EXPECT_EQ(maybe_runtime(*state_, "s-live"), nullptr);
  EXPECT_TRUE(wait_until([&] { return runtime->closed(); }, std::chrono::seconds(10)));
  const int pid = runtime->pid();
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(AgentTerminalTest, AStartThatFailsInTheChildIsReportedAndLeavesNoChild) {
  auto terminal = AgentTerminalSession::spawn(*app_, "s-nowhere", transcript("s-nowhere"), base_ / "sessions",
                                              base_ / "no-such-dir", "agent-terminal-s-nowhere");
  ASSERT_FALSE(terminal);
  EXPECT_EQ(terminal.error().text, "Unable to spawn terminal pi session: No such file or directory");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing of ours left to wait for
}

// An agent of a project whose main session has a transcript; the terminal opens on that.
class AgentTerminalOpenTest : public AgentTerminalTest {
 protected:
  void SetUp() override {
    AgentTerminalTest::SetUp();
    auto db = core::open_connection();
    ASSERT_TRUE(db) << db.error().text;
    for (const char* sql : {
             "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) "
             "VALUES ('p1', 'alpha', 'Alpha', 'AL', 't0', 't9')",
             "INSERT INTO agents (id, slug, name, created_at, updated_at) VALUES ('a1', 'ada', 'Ada', 't0', 't0')",
         }) {
      ASSERT_TRUE(db->execute(sql)) << sql;
    }
    auto context = pi::session_context_for_project_id("p1");
    ASSERT_TRUE(context) << context.error().text;
    sessions_dir_ = context->sessions_dir;
    project_root_ = context->project_runtime_root;
    const auto path = sessions_dir_ / ("2026-01-01T00-00-00-000Z_" + session_id_ + ".jsonl");
    write(path, R"({"type":"session","version":3,"id":")" + session_id_ +
                    R"(","timestamp":"2026-01-01T00:00:00Z","cwd":")" + (base_ / "work").string() + "\"}\n");
    pi::register_session_context(session_id_, base_ / "work", sessions_dir_, path);
    auto pointed = access::commands::update_agent_main_session(*state_, "a1", std::string("p1"), session_id_);
    ASSERT_TRUE(pointed) << pointed.error().text;
  }
  std::shared_ptr<AgentTerminalSession> held() {
    auto terminal = state_->sessions().get_terminal_session(session_id_);
    return terminal ? std::dynamic_pointer_cast<AgentTerminalSession>(*terminal) : nullptr;
  }

  const std::string session_id_ = "0190a000-0000-7000-8000-000000000001";
  const std::string label_ = "agent-terminal-0190a000-0000-7000-8000-000000000001";
  fs::path sessions_dir_;
  fs::path project_root_;
};

TEST_F(AgentTerminalOpenTest, OpenClaimsTheMainSessionASecondOpenStartsNothingAndClosingReleasesIt) {
  ASSERT_TRUE(state_->sessions().set_session_subscription(session_id_, true));
  auto opened = open_agent_session_terminal(*app_, "a1", std::string("p1"));
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->id, session_id_);
  auto terminal = held();
  ASSERT_TRUE(terminal);
  started_.push_back(terminal);
  EXPECT_EQ(terminal->window_label(), label_);
  // The runtime state names no working directory: the project's own.
  EXPECT_EQ(terminal->launch().cwd, project_root_);
  EXPECT_EQ(state_->sessions().get_terminal_window_label(session_id_).value(), label_);
  EXPECT_FALSE(state_->sessions().has_session_subscribers(session_id_).value());
  auto marker = sessions::load_active_attachment_at(base_ / "root", session_id_);
  ASSERT_TRUE(marker && *marker);
  EXPECT_EQ((*marker)->surface, "desktop-agent-terminal");
  EXPECT_EQ((*marker)->label, label_);
  EXPECT_EQ((*marker)->owner_pid, static_cast<std::uint32_t>(::getpid()));
  // The operations view reports the session as attached.
  EXPECT_TRUE(
      access::commands::get_agent_operations(*state_, "a1", std::string("p1"))->runtime_state.terminal_attached);
  EXPECT_FALSE(events("tessellar:session-change").empty());

  // The window is open: a second open returns the record and starts no second terminal.
  auto again = open_agent_session_terminal(*app_, "a1", std::string("p1"));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->id, session_id_);
  EXPECT_EQ(held(), terminal);
  ASSERT_TRUE(shows(terminal, "clear/exit")) << screen(terminal);  // Pi's start-up help
  EXPECT_TRUE(get_agent_terminal_buffer(*state_, session_id_).value().starts_with(agent_terminal_banner));

  handle_agent_terminal_window_closed(*app_, session_id_);
  EXPECT_EQ(held(), nullptr);
  EXPECT_EQ(state_->sessions().get_terminal_window_label(session_id_).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(sessions::attachment_path(base_ / "root", session_id_)));
  ASSERT_TRUE(wait_until([&] { return terminal->ended(); }, std::chrono::seconds(20)));

  // Closed, it can be opened again: a new terminal.
  auto reopened = open_agent_session_terminal(*app_, "a1", std::string("p1"));
  ASSERT_TRUE(reopened) << reopened.error().text;
  ASSERT_TRUE(held());
  started_.push_back(held());
  EXPECT_NE(held(), terminal);
  EXPECT_TRUE(shutdown_agent_terminal_session(*state_, session_id_));
  EXPECT_EQ(held(), nullptr);
  EXPECT_FALSE(fs::exists(sessions::attachment_path(base_ / "root", session_id_)));
}

TEST_F(AgentTerminalOpenTest, OpenIsRefusedForABusyAgentAndForASessionAnotherLiveProcessHolds) {
  {
    auto db = core::open_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("UPDATE agent_runtime_states SET status = 'running' WHERE agent_id = 'a1'"));
  }
  auto busy = open_agent_session_terminal(*app_, "a1", std::string("p1"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, "Only idle agent sessions can be opened in a terminal window.");
  {
    auto db = core::open_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("UPDATE agent_runtime_states SET status = 'waiting' WHERE agent_id = 'a1'"));
  }

  // Another live process holds the marker.
  const pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(sessions::claim_session_terminal_attachment_at(base_ / "root", session_id_, "desktop-agent-terminal",
                                                             std::string("elsewhere"),
                                                             static_cast<std::uint32_t>(other)));
  auto held_elsewhere = open_agent_session_terminal(*app_, "a1", std::string("p1"));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ASSERT_FALSE(held_elsewhere);
  EXPECT_EQ(held_elsewhere.error().text,
            "Session " + session_id_ + " is already attached via desktop-agent-terminal (elsewhere).");
  EXPECT_EQ(held(), nullptr);
  EXPECT_EQ(state_->sessions().get_terminal_window_label(session_id_).value(), std::nullopt);
}

}  // namespace
}  // namespace tessellar::live
