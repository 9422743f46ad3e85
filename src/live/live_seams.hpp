#pragma once
// What the live runtime needs from subsystems built above it. Each is one small interface that start-up puts in the
// app state's services.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pi/pi_extensions.hpp"
#include "records/agents.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
}  // namespace tessellar::core

namespace tessellar::skills {
class SessionWorkerContexts;
}

namespace tessellar::live {

// The running tool bridge as a Pi child sees it. The base gives empty texts: a Pi started without a bridge, which
// only a test asks for by passing it.
class BridgeEnvironment {
 public:
  virtual ~BridgeEnvironment() = default;
  virtual std::string url() const { return {}; }
  virtual std::string token() const { return {}; }
  virtual std::string instance_id() const { return {}; }
  // The file holding the parameters of the bridge's tools; none without a bridge that wrote one.
  virtual std::string tool_parameters_path() const { return {}; }
  // A client id handed to one spawn is served only as that session and within that actor. Returns the secret that
  // spawn's process presents as its bridge token (the process's own; none other is let in with it).
  virtual std::string bind_client(std::string_view client_id, std::string_view session_id,
                                  const std::optional<records::AuthorizationContext>& actor) {
    (void)client_id, (void)session_id, (void)actor;
    return token();
  }
};

// Whoever waits for a run besides the runtime: agent and role run records, channel conversations, lane follow-ups.
// Every owner hears of every run end and acts only on the runs it knows as its own, so no owner stands in front of
// another and the order they are put in does not matter. An owner overrides the ends it cares about. Every call is
// best effort; the runtime ignores what they report.
class RunOwner {
 public:
  virtual ~RunOwner() = default;
  virtual void complete_agent_run(std::string_view session_id, const std::optional<std::string>& run_id) {
    (void)session_id, (void)run_id;
  }
  virtual void fail_agent_run(std::string_view session_id, std::string_view run_id, std::string_view error) {
    (void)session_id, (void)run_id, (void)error;
  }
  virtual void complete_role_run(std::string_view session_id) { (void)session_id; }
  virtual void fail_role_run(std::string_view session_id, std::string_view error) { (void)session_id, (void)error; }
  // A run failed on a request error (not on the end of the process): the lane its session works cannot go on.
  virtual void fail_lane_run(const core::AppHandle& app, std::string_view session_id, std::string_view error) {
    (void)app, (void)session_id, (void)error;
  }
  // A run failed because its model failed for a while: true when the owner holds the lane its session works (it
  // tries again once the model answers), which keeps the run's work open instead of failing it.
  virtual bool hold_lane_run(const core::AppHandle& app, std::string_view session_id, std::string_view error) {
    (void)app, (void)session_id, (void)error;
    return false;
  }
  // The session's Pi died in the middle of a run it had begun working: the lane its session works goes on in a new Pi.
  virtual void resume_lane_run(const core::AppHandle& app, std::string_view session_id, std::string_view error) {
    (void)app, (void)session_id, (void)error;
  }
  virtual void deliver_channel_response_for_run(std::string_view session_id, std::string_view run_id,
                                                std::string_view reply) {
    (void)session_id, (void)run_id, (void)reply;
  }
  virtual void fail_channel_response_for_run(std::string_view run_id, std::string_view failure) {
    (void)run_id, (void)failure;
  }
  virtual void clear_unanswered_task_whips_for_session(std::string_view session_id) { (void)session_id; }
};

// The owners in the state's services, each told of every end in the order they were put in.
class RunOwners {
 public:
  explicit RunOwners(const std::vector<std::shared_ptr<RunOwner>>& owners) : owners_(owners) {}
  void complete_agent_run(std::string_view session_id, const std::optional<std::string>& run_id) const;
  void fail_agent_run(std::string_view session_id, std::string_view run_id, std::string_view error) const;
  void complete_role_run(std::string_view session_id) const;
  void fail_role_run(std::string_view session_id, std::string_view error) const;
  void fail_lane_run(const core::AppHandle& app, std::string_view session_id, std::string_view error) const;
  void resume_lane_run(const core::AppHandle& app, std::string_view session_id, std::string_view error) const;
  // Whether any owner holds the lane.
  bool hold_lane_run(const core::AppHandle& app, std::string_view session_id, std::string_view error) const;
  void deliver_channel_response_for_run(std::string_view session_id, std::string_view run_id,
                                        std::string_view reply) const;
  void fail_channel_response_for_run(std::string_view run_id, std::string_view failure) const;
  void clear_unanswered_task_whips_for_session(std::string_view session_id) const;

 private:
  const std::vector<std::shared_ptr<RunOwner>>& owners_;
};

// The ones in the state's services. Start-up refuses to run without them, and a runtime driven alone (in its tests)
// is given them: reached without them, the process ends naming the missing one.
BridgeEnvironment& bridge_environment(core::AppState& state);
RunOwners run_owners(core::AppState& state);

// The launch settings of the harness (the Pi runtime settings). Read at every spawn.
struct LaunchSettings {
  // The packaged extensions, when their switches are on.
  std::optional<pi::bundled_subagents::BundledSubagentsLaunchConfig> subagents;
  std::optional<pi::bundled_processes::BundledProcessesLaunchConfig> processes;
  std::vector<std::string> extra_extensions;  // already checked for packaged mode
  std::optional<std::string> default_compaction_window;
  bool confine_agents = true;
  std::vector<std::string> lane_readable_folders;  // of the user's home, opened to confined lanes

  // Whether a lane started with these runs confined: the switch is on and the system can confine.
  bool lanes_confined() const;
  // "--extension" and a path for each extension after the tool extension: the packaged ones, then the extras.
  void append_extension_args(std::vector<std::string>& args) const;
  // The variables that tell the packaged extensions where their skills and prompts are.
  pi::EnvPairs packaged_env_pairs() const;
};
std::optional<std::string> read_launch_settings_error(const std::filesystem::path& storage_root,
                                                      LaunchSettings& settings);
// The tool extension every lane's Pi loads, from the application's resources.
core::Outcome<std::filesystem::path> resolve_tool_extension_path();

// Session timing: each read anew from its TESSELLAR_SESSION_*_MS override.
std::optional<std::chrono::milliseconds> parse_timing_override(std::string_view value);
std::chrono::milliseconds session_delivery_start_timeout();
std::chrono::milliseconds session_active_run_stall_timeout();
// The first wait of a lane held for a failing model that named none; each later try waits twice the one before.
std::chrono::milliseconds session_model_retry_base_delay();
std::chrono::milliseconds session_turn_end_completion_grace();
std::chrono::milliseconds session_delivery_retry_base_delay();
std::chrono::milliseconds session_compaction_watchdog_timeout();
// How long after the application's start it warms Pi's module cache (TESSELLAR_PI_WARM_UP_DELAY_MS).
std::chrono::milliseconds pi_warm_up_delay();
// How long an idle runtime stays after its last steer, follow-up or continuation.
std::chrono::milliseconds session_idle_close_delay();
// How long a torn-down Pi gets between SIGTERM and SIGKILL.
std::chrono::milliseconds session_teardown_grace();

// A launch's skills follow the session's place in the project, which session ownership knows: that lookup, for the
// state's services (start-up, and tests that spawn worker sessions).
std::shared_ptr<skills::SessionWorkerContexts> session_worker_contexts();

}  // namespace tessellar::live
