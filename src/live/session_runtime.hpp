#pragma once
// One live Pi process of one session in RPC mode: what it was started with, its pending requests, its run and
// delivery state, its control state and the tail of its error output. Shared by reference count; the reader and
// watchdog threads look the runtime up again by session id when they wake. The order its locks are taken in is
// written beside them.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/failure.hpp"
#include "core/session_handles.hpp"
#include "core/sqlite.hpp"
#include "json/value.hpp"
#include "live/bridge_handoff.hpp"
#include "live/live_seams.hpp"
#include "live/stream_so_far.hpp"
#include "pi/pi_environment.hpp"
#include "pi/pi_extensions.hpp"
#include "pi/pi_failures.hpp"
#include "platform/files.hpp"
#include "platform/scheduler.hpp"
#include "records/agents.hpp"
#include "records/pi.hpp"
#include "records/sessions.hpp"
#include "records/skills.hpp"

namespace tessellar::skills {
struct ManagedPiSkillLaunchPlan;
}

namespace tessellar::live {

class ConfinementHead;
using Clock = std::chrono::steady_clock;

struct RuntimeAuthorizationSnapshot {
  std::vector<records::TessellarToolDefinition> allowed_tools;
  std::string hash;
  std::optional<records::AuthorizationContext> authorization_context;
};

struct ActiveDelivery {
  std::string run_id;
  std::string delivery_type;
  Clock::time_point attempt_started_at;
  std::optional<Clock::time_point> last_activity_at;
  std::uint64_t start_attempts = 0;
  bool activity_seen = false;
  bool acknowledged = false;
};

struct QueuedDelivery {
  std::string run_id;
  std::string delivery_type;
  std::string message;
  Clock::time_point queued_at;
};

// What the run in progress has said so far: the text of its last turn and how its last assistant message stopped.
struct RunOutcome {
  std::string last_turn_text;
  std::optional<std::string> model_error;  // errorMessage of an assistant message that stopped with "error"
  std::uint64_t events_seen = 0;           // moves on with every event; a grace or an end check compares it
};

// Pi's answer to a command; a command Pi does not have fails as unsupported.
using RpcReply = std::expected<json::JsonValue, core::Failure>;

// The facts a spawn starts from (everything ensure_runtime resolved).
// Where a delivery's request failed: named in its diagnostic; a Pi whose process ended leaves the lane to be resumed.
enum class RequestPhase { pre_ack_response, post_ack_runtime_error, pre_ack_process_end, post_ack_process_end };
std::string_view request_phase_name(RequestPhase phase);
bool process_ended(RequestPhase phase);

struct SpawnRequest {
  std::filesystem::path cwd;
  std::filesystem::path session_dir;
  std::string session_id;
  std::filesystem::path session_path;
  std::vector<std::filesystem::path> project_repositories;  // session_project_repositories
};

class SessionRuntime : public core::SessionRuntime, public std::enable_shared_from_this<SessionRuntime> {
 public:
  // Built only by spawn; public for make_shared.
  SessionRuntime(core::AppHandle app, SpawnRequest request);
  ~SessionRuntime() override;

  // `folder_ready`, when given, is waited for just before the process starts in the request's folder; a confined
  // lane's rule set is begun from `confinement`, when given, which its caller started.
  static core::Outcome<std::shared_ptr<SessionRuntime>> spawn(
      const core::AppHandle& app, const SpawnRequest& request, const skills::ManagedPiSkillLaunchPlan& plan,
      const RuntimeAuthorizationSnapshot& snapshot, const std::function<core::Outcome<void>()>& folder_ready = {},
      ConfinementHead* confinement = nullptr);

  // ---- fixed launch facts
  const core::AppHandle& app() const { return app_; }
  core::AppState& state() const { return app_.state(); }
  const std::string& instance_id() const { return instance_id_; }
  const std::string& session_id() const { return session_id_; }
  const std::filesystem::path& session_dir() const { return session_dir_; }
  const std::filesystem::path& session_path() const { return session_path_; }
  const records::PiRuntimeHealth& runtime_health() const { return runtime_health_; }
  const std::filesystem::path& pi_executable() const { return pi_executable_; }
  const std::filesystem::path& tessellar_extension_path() const { return tessellar_extension_path_; }
  const std::vector<std::string>& extra_extensions() const { return extra_extensions_; }
  // The packaged extensions this process was started with.
  const std::optional<pi::bundled_subagents::BundledSubagentsLaunchConfig>& subagents_extension() const {
    return subagents_extension_;
  }
  const std::optional<pi::bundled_processes::BundledProcessesLaunchConfig>& processes_extension() const {
    return processes_extension_;
  }
  const std::string& skill_context_hash() const { return skill_context_hash_; }
  const std::string& auth_tool_snapshot_hash() const { return auth_tool_snapshot_hash_; }
  const records::ManagedSkillRuntimeDiagnostics& skill_diagnostics() const { return skill_diagnostics_; }
  const std::optional<std::string>& shell_path() const { return shell_path_; }
  // "confined", or "unconfined: " and why.
  const std::string& confinement() const { return confinement_; }
  const std::vector<std::string>& launch_args() const { return launch_args_; }
  const std::map<std::string, std::string>& launch_env() const { return launch_env_; }
  // The bridge binding this process was handed (outside its environment).
  const BridgeBinding& bridge_binding() const { return bridge_binding_; }
  int pid() const { return pid_; }

  // ---- core::SessionRuntime
  void set_subscribed(bool subscribed) override;
  void teardown_process() override;
  void wait_for_output_end(std::chrono::steady_clock::time_point deadline) override;

  // ---- RPC channel
  core::Outcome<std::pair<std::string, std::future<RpcReply>>> send_command_async(const json::JsonValue& request);
  RpcReply send_command_with_timeout(const json::JsonValue& request, std::chrono::milliseconds limit);
  // The answer to a command sent with send_command_async, waited for as send_command_with_timeout waits.
  RpcReply wait_for_reply(std::string_view id, std::future<RpcReply>& reply, std::chrono::milliseconds limit);
  // Sends the commands one after the other without waiting, then waits for each answer, in order: for commands whose
  // answers the ones after them do not need, and that Pi carries out as they arrive (Pi answers set_model only after
  // a wait of its own, so a command sent behind it could be carried out first).
  std::vector<RpcReply> send_commands_together(const std::vector<json::JsonValue>& requests,
                                               std::chrono::milliseconds limit);
  void clear_pending_request(std::string_view id);
  void push_stderr_tail_line(std::string_view line);
  std::vector<std::string> stderr_tail() const;

  // ---- stream and output handling
  void emit_stream_event_for_run(const std::optional<std::string>& run_id, json::JsonValue event);
  // The reply streaming now, for a paired device's socket that begins following the session; with the remote
  // events published after it, it is the whole stream of the reply, in order.
  std::vector<StreamedEvent> stream_so_far() const;
  void append_stderr_diagnostic(std::string_view line);
  void deliver_to_window(const std::string& text);
  // On `db` when one is handed (the delivering caller's, on its thread), else on a connection of its own.
  void sync_canonical_session_status_with_runtime(std::string_view reason,
                                                  const core::sqlite::Connection* db = nullptr);
  void handle_payload(const json::JsonValue& payload);
  records::SessionRuntimeUiState runtime_ui() const;

  // ---- state readers
  std::filesystem::path cwd() const;
  bool subscribed() const;
  bool closed() const;
  bool aborted() const;
  std::optional<std::string> current_run_id() const;
  std::optional<std::string> current_prompt_message() const;
  std::optional<std::string> take_current_prompt_message();
  std::optional<ActiveDelivery> current_active_delivery() const;
  bool has_active_prompt() const;
  bool is_busy() const;
  // Closes the runtime to new deliveries when nothing runs, is queued or is controlled in it, in one step with the
  // checks that a delivery's start makes, so that a respawn or an idle close never takes a Pi from under a delivery
  // that is starting. A delivery that comes later goes to the session's next runtime. False when it is busy.
  bool retire_if_idle();
  // `then` once the session is no longer busy (at once when it is not), or when the runtime goes. It runs on the
  // thread that ends the run, so it only hands work on.
  void when_run_ends(std::function<void()> then);

  // ---- deliveries
  // Busy when the session is processing a message already. What the start reads and writes in the database goes
  // on `db` when the caller hands its own (used on the caller's thread only, within the call).
  core::Outcome<void> start_delivery_with_hint(std::string_view run_id, std::string_view delivery_type,
                                               std::string_view message, bool assume_busy,
                                               const std::optional<std::string>& streaming_hint,
                                               const core::sqlite::Connection* db = nullptr);
  core::Outcome<void> activate_delivery(std::string_view run_id, std::string_view delivery_type,
                                        std::string_view message, Clock::time_point started_at,
                                        const core::sqlite::Connection* db = nullptr);
  static json::JsonValue build_delivery_command(std::string_view delivery_id, std::string_view command_type,
                                                std::string_view message,
                                                const std::optional<std::string>& streaming_hint);
  core::Outcome<void> ensure_session_run_tracking(std::string_view run_id);
  void maybe_auto_compact_before_delivery(std::string_view delivery_type, std::string_view run_id,
                                          const core::sqlite::Connection* db = nullptr);
  core::Outcome<void> send_activated_delivery_command(std::string run_id, std::string delivery_type,
                                                      json::JsonValue command);
  bool has_queued_deliveries() const;
  bool is_delivery_queued(std::string_view run_id, Clock::time_point queued_at) const;
  bool remove_queued_delivery(std::string_view run_id);
  std::vector<QueuedDelivery> take_queued_deliveries();
  std::vector<QueuedDelivery> queued_deliveries() const;
  void mark_non_prompt_delivery();
  std::optional<std::string> take_current_run_id();
  std::optional<std::string> take_current_run_id_if_matches(std::string_view run_id);
  // The run in progress with the message it was started with, taken off this runtime, when Pi has neither taken it
  // (no answer, no event) nor is one that never finished a run here.
  std::optional<std::pair<std::string, std::string>> take_untaken_delivery();
  // Closed, or its Pi's output ended: a delivery goes to the session's next runtime.
  bool gone() const;
  // Whether an attempt's `error` came of Pi's own end (a write nobody read, an answer that never came), which the end
  // of its output then settles: waits a little for that end to be seen.
  bool settled_by_process_end(std::string_view error);
  // When `error` came of Pi's own end: why it ended, in the user's words from its error output, else `otherwise`.
  std::optional<std::string> ended_pi_in_words(std::string_view error, std::string_view otherwise);
  // The same for a runtime found closed, when its Pi ended on its own rather than being stopped.
  std::optional<std::string> closed_pi_in_words(std::string_view otherwise);

  // ---- completion, watchdogs, failures
  bool finalize_successful_run(bool from_grace, const std::optional<std::string>& run_id);
  void finish_successful_run_transition(const std::optional<std::string>& reason, bool auto_compact);
  static void run_post_idle_continuation(const std::shared_ptr<SessionRuntime>& runtime,
                                         const std::optional<std::string>& reason, bool auto_compact);
  bool handle_active_delivery_timeout(std::string_view run_id, Clock::time_point attempt_started_at);
  std::optional<std::chrono::milliseconds> started_active_delivery_watchdog_delay(std::string_view run_id) const;
  bool handle_started_active_delivery_stall_timeout(std::string_view run_id);
  bool handle_turn_end_completion_grace_timeout(std::string_view run_id, std::uint64_t events_at_turn_end);
  // The timers that watch a run: one of each per session, a new one replacing the one before, and all of them
  // called off once their run is no longer the current one (or the process is torn down).
  enum class RunTimer : std::size_t { stall_watchdog, delivery_start, turn_end_grace };
  void arm_run_timer(RunTimer timer, std::string_view run_id, std::chrono::milliseconds delay,
                     std::function<void()> work);
  // How many of them wait for their time.
  std::size_t armed_run_timers();
  void settle_abandoned_run_state(std::string_view run_id, std::string_view reason);
  // What a failed run does to the lane its session works: nothing, fail it (the work itself failed), or hold it until
  // the model answers again (a model that failed for a while: rate limited, down, cut off, silent).
  enum class LaneEnd { none, fails, holds };
  // Tells the run's owners that it failed with `error`, and the lane as `lane` says. A lane that is held keeps its
  // worker's run and work open, as a pause does.
  void report_failed_run(std::string_view run_id, std::string_view error, LaneEnd lane,
                         std::string_view dispatcher_reason);
  struct FailureRequest {
    std::string run_id;
    pi::NormalizedPiRequestFailure failure;
    std::uint64_t attempt = 1;
    std::string raw_error;
    std::string log_target;
    bool teardown = false;
    bool build_event = true;
    RequestPhase phase = RequestPhase::pre_ack_response;
    std::optional<json::JsonValue> response_payload;
  };
  void fail_active_delivery_for_request_error(const FailureRequest& request);
  records::PiRequestFailureDiagnostic build_request_failure_diagnostic(const pi::NormalizedPiRequestFailure& failure,
                                                                       const std::optional<std::string>& run_id,
                                                                       std::uint64_t attempt, RequestPhase phase,
                                                                       const json::JsonValue* response_payload) const;
  records::PiRequestFailureDiagnostic append_request_failure_diagnostic(std::string_view kind, std::string_view run_id,
                                                                        const pi::NormalizedPiRequestFailure& failure,
                                                                        std::uint64_t attempt, RequestPhase phase,
                                                                        const json::JsonValue* response_payload,
                                                                        const std::optional<std::string>& message);
  void fail_queued_deliveries(std::string_view reason);

  // ---- end of the process
  void handle_process_end(std::string_view reason);
  void abort_active_run();
  // The dropped messages of the abort, so that the caller can tell the user.
  std::vector<QueuedDelivery> abort_active_run_reporting();
  void close_if_idle();

  // ---- controls
  records::SessionControlCapability control_capability(std::string_view control) const;
  void set_control_capability(std::string_view control, records::SessionControlCapability capability);
  records::SessionControlCapabilities snapshot_control_capabilities(const std::optional<std::string>& window,
                                                                    const std::optional<std::string>& window_source,
                                                                    bool terminal_attached, bool pi_available) const;
  std::optional<records::SessionControlOperationState> control_operation() const;
  bool has_active_control_operation() const;
  // Held by the reload or compaction in progress, so that two callers that both saw none running never both start.
  bool claim_control();
  void release_control();
  std::pair<std::string, std::string> start_control_operation(std::string_view kind, std::string_view trigger);
  void finish_control_operation(std::string_view operation_id, std::string_view kind, std::string_view trigger,
                                std::string_view started_at, bool success, const std::optional<std::string>& message,
                                const std::optional<std::string>& error);
  void mark_control_operation_success(std::string_view kind, std::string_view trigger, std::string_view message);
  core::Outcome<void> set_auto_compaction_enabled(bool enabled);
  static json::JsonValue auto_compaction_request(bool enabled);
  // Pi's "/reload-runtime" extension command, sent as a prompt (Pi has no reload command of its own).
  RpcReply reload();
  core::Outcome<std::pair<std::string, std::future<RpcReply>>> send_compact_command(
      const std::optional<std::string>& instructions);
  std::optional<std::uint64_t> model_context_window() const;
  void set_model_context_window(std::optional<std::uint64_t> window);
  std::optional<std::uint64_t> auto_compaction_memo() const;

  // ---- model and statistics queries
  core::Outcome<records::SessionModelState> get_model_state();
  core::Outcome<records::SessionModelState> set_model(std::string_view provider, std::string_view model_id);
  // The model changed without reading the model state after it, for a caller that reads it after a further change.
  core::Outcome<void> select_model(std::string_view provider, std::string_view model_id);
  core::Outcome<records::SessionModelState> set_thinking_level(std::string_view level);
  core::Outcome<records::SessionStats> get_stats();
  // Pi's context usage while its conversation is known to be empty: none of the model's window, as Pi would answer.
  // Nothing when that is not known (or the window is not), and Pi is to be asked.
  std::optional<records::SessionContextUsage> known_empty_context_usage() const;
  void set_auto_compaction_memo(std::optional<std::uint64_t> memo);

 private:
  // Whether the process was seen to end on its own, waiting a little for its end to be seen.
  bool ended_by_itself();
  // Why Pi ended, in the user's words from its error output, else `otherwise`.
  std::string why_pi_ended(std::string_view otherwise);
  // The model state read right after `changes` (commands Pi carries out as they arrive), all sent at once.
  core::Outcome<records::SessionModelState> model_state_after(std::vector<json::JsonValue> changes);

  // `operation` becomes the session's last control operation, kept in memory and in the session row; an automatic
  // compaction does not hide a manual reload's success.
  void record_control_operation(const records::SessionControlOperationState& operation);
  friend struct RuntimeLaunch;
  void start_readers(int stdout_fd, int stderr_fd);
  // A delivery that met this runtime closed, handed to the runtime that replaced it, or to a new one in this
  // runtime's folder when none did.
  core::Outcome<void> deliver_to_successor(std::string_view run_id, std::string_view delivery_type,
                                           std::string_view message, bool assume_busy,
                                           const std::optional<std::string>& streaming_hint,
                                           const core::sqlite::Connection* db);
  void log(std::string_view level, std::string_view target, std::string_view message) const;
  void end_child(bool wait);
  void schedule_idle_recheck(std::chrono::milliseconds after);
  // close_if_idle, told whether it is the recheck it scheduled (else work has just ended or the session was followed).
  void close_when_idle(bool rechecked);
  void settle_run_end(const std::string& run_id, const RunOutcome& outcome);
  // Parts of handle_payload.
  bool answer_pending_request(const json::JsonValue& response);
  bool awaiting_replies() const;
  void restart_followed_idle_time();
  void apply_extension_ui_request(const json::JsonValue& request);
  // The steps of handle_payload for an event of Pi's: what the run has seen, the event on the session's stream, and
  // whether the run ends with it.
  void note_run_activity(std::string_view event_type, const json::JsonValue& value,
                         const std::optional<std::string>& run_id);
  // A confined lane's tool result that met its walls: each refused path logged once.
  void log_refused_paths(const json::JsonValue& tool_end);
  void emit_pi_event(std::string_view event_type, const json::JsonValue& value,
                     const std::optional<std::string>& run_id);
  void settle_run_on_event(std::string_view event_type, const json::JsonValue& value,
                           const std::optional<std::string>& run_id);

  core::AppHandle app_;
  std::string instance_id_;
  std::string session_id_;
  std::filesystem::path session_dir_;
  std::filesystem::path session_path_;
  records::PiRuntimeHealth runtime_health_;
  std::filesystem::path pi_executable_;
  std::filesystem::path tessellar_extension_path_;
  std::vector<std::string> extra_extensions_;
  std::atomic<bool> answered_{false};  // Pi has answered a request since its start
  std::atomic<bool> finished_a_run_{false};
  // Set as Pi's output ends, before anything else of its end, under run_mutex_: no delivery is made active after it.
  std::atomic<bool> process_ended_{false};
  std::atomic<bool> ended_on_its_own_{false};  // the end came without the app's close
  std::atomic<bool> window_absence_noted_{false};
  // One order for the published events, the reply kept of them and what the window is sent.
  mutable std::mutex stream_mutex_;
  StreamSoFar stream_so_far_;
  // Whether the window followed the session at the last event: one that begins following gets the reply so far.
  bool window_follows_ = false;
  // Pi's conversation as far as it is known: empty when its state was read with no message before any command that
  // could add one (all but the reads and settings of leaves_conversation) was sent, which touches it for good.
  std::atomic<bool> conversation_empty_{false};
  std::atomic<bool> conversation_touched_{false};
  std::optional<pi::bundled_subagents::BundledSubagentsLaunchConfig> subagents_extension_;
  std::optional<pi::bundled_processes::BundledProcessesLaunchConfig> processes_extension_;
  std::string skill_context_hash_;
  std::string auth_tool_snapshot_hash_;
  records::ManagedSkillRuntimeDiagnostics skill_diagnostics_;
  std::optional<std::string> shell_path_;
  std::vector<std::string> launch_args_;
  std::map<std::string, std::string> launch_env_;
  BridgeBinding bridge_binding_;
  std::string confinement_;
  std::set<std::string> refused_logged_;  // under run_mutex_
  int pid_ = -1;
  std::string process_tree_;  // the tag of Pi and what its tools start
  std::string relay_key_;     // the session's relay key, which ends with this Pi

  std::filesystem::path cwd_;  // set at the start, never changed
  std::atomic<bool> subscribed_{false};

  // The locks, in the order they are taken: one held takes only those below it, never one above it or itself again
  // (through a call included). Nesting today:
  //   run_timers_mutex_ -> run_mutex_                arm_run_timer, cancel_run_timers (through current_run_id()),
  //                                                  and the scheduler's own lock under it
  //   run_mutex_ -> queue_mutex_ -> control_mutex_   retire_if_idle (released before closed_mutex_)
  //   run_mutex_ -> queue_mutex_ -> closed_mutex_    retire_if_idle
  //   run_mutex_ -> closed_mutex_                    activate_delivery (through closed())
  //   queue_mutex_ -> closed_mutex_                  start_delivery_with_hint (through closed())
  // Every other lock is a leaf: held, it takes none of the runtime's. Under them only locks outside the runtime, and
  // those never call back into it: the state's log (pending_mutex_, through log()), the child registry of
  // platform/process (child_mutex_, through end_process_group, which also waits for the teardown grace under it).
  // pending_mutex_ and stdin_mutex_ stay apart: a command's write may wait for Pi to read, which must not hold up the
  // stdout reader, which answers requests under pending_mutex_.
  //
  // 1. The run in progress: its id, its delivery, the message it was started with and what Pi has said in it so
  // far, read and changed together.
  mutable std::mutex run_mutex_;
  std::optional<std::string> current_run_id_;
  std::optional<std::string> current_prompt_message_;
  std::optional<ActiveDelivery> active_delivery_;
  RunOutcome outcome_;
  // 2.
  mutable std::mutex queue_mutex_;
  std::deque<QueuedDelivery> queued_deliveries_;
  // Entries taken off the queue and not yet active: they still count as queued, so the session never looks idle
  // between a run's end and the start of the run it promotes.
  std::size_t promoting_ = 0;
  std::optional<Clock::time_point> last_non_prompt_delivery_at_;
  // Since when a followed session has been idle: it is closed once idle for the idle delay.
  std::optional<Clock::time_point> followed_idle_since_;
  bool idle_recheck_pending_ = false;
  // 3.
  mutable std::mutex control_mutex_;
  records::SessionControlCapability reload_capability_;
  records::SessionControlCapability compact_capability_;
  records::SessionControlCapability auto_compact_capability_;
  std::optional<records::SessionControlOperationState> control_operation_;
  bool control_claimed_ = false;
  std::optional<std::uint64_t> model_context_window_;
  std::optional<std::uint64_t> auto_compaction_memo_;
  // 4.
  mutable std::mutex closed_mutex_;
  bool closed_ = false;
  bool aborted_ = false;  // its run was aborted: Pi's last words belong to no run
  // Leaves, each taken alone.
  mutable std::mutex ui_mutex_;
  records::SessionRuntimeUiState runtime_ui_;
  mutable std::mutex stdin_mutex_;
  int stdin_fd_ = -1;
  mutable std::mutex child_mutex_;
  bool child_reaped_ = false;
  // Set by the output's reader once it has handled the end of the process.
  std::promise<void> output_end_;
  std::shared_future<void> output_ended_ = output_end_.get_future().share();
  mutable std::mutex pending_mutex_;
  std::map<std::string, std::promise<RpcReply>, std::less<>> pending_requests_;
  mutable std::mutex stderr_mutex_;
  std::deque<std::string> stderr_tail_;
  std::mutex run_end_mutex_;
  std::vector<std::function<void()>> run_end_waiters_;
  // 0. The run the timers watch; none when no timer is armed.
  std::mutex run_timers_mutex_;
  std::optional<std::string> run_timers_run_;
  std::array<platform::Scheduler::Handle, 3> run_timers_;
  // Called off when their run is not the current one any more (`all`: whatever the run).
  void cancel_run_timers(bool all);
  // Calls the run-end waiters when the session is no longer busy; called wherever a queued delivery or a control
  // operation ends, and (through the guard) when a function that settles a run returns, so that a step waiting for
  // the run never cuts into its settling.
  void signal_run_end();
  void release_run_end_waiters();
  struct RunEndGuard {
    SessionRuntime& runtime;
    ~RunEndGuard() { runtime.signal_run_end(); }
  };
};

// ---- obtaining a runtime

struct ReuseDecision {
  enum class Kind { reuse, reuse_while_busy, respawn } kind = Kind::reuse;
  bool cwd_changed = false;
  bool skills_changed = false;
  bool auth_tools_changed = false;
};
ReuseDecision decide_session_runtime_reuse(const std::filesystem::path& runtime_cwd,
                                           const std::filesystem::path& desired_cwd,
                                           std::string_view runtime_skill_hash, std::string_view desired_skill_hash,
                                           std::string_view runtime_auth_hash, std::string_view desired_auth_hash,
                                           bool busy);
core::Outcome<RuntimeAuthorizationSnapshot> resolve_runtime_authorization_snapshot(std::string_view session_id);
// The same on the caller's connection, which sees what its open unit wrote.
core::Outcome<RuntimeAuthorizationSnapshot> resolve_runtime_authorization_snapshot(const core::sqlite::Connection& db,
                                                                                   std::string_view session_id);
// The tool names a live Pi process may ever be offered.
const std::vector<std::string_view>& runtime_tool_allow_list();
// The tools a session issued to `actor` is offered: what the actor may call, within that list.
core::Outcome<std::vector<records::TessellarToolDefinition>> runtime_tools_for_actor(
    const core::sqlite::Connection& db, const records::AuthorizationContext& actor);

// The failure (code busy) of an ensure_runtime whose session's Pi is busy with another folder, skills or tools: the
// caller holds its delivery until the session is idle (after_session_run_ends) and asks again.
inline constexpr std::string_view runtime_elsewhere_text =
    "The session's Pi is still busy with work in another folder or context; send this again once it is idle";
core::Outcome<std::shared_ptr<SessionRuntime>> ensure_runtime(const core::AppHandle& app,
                                                              const std::filesystem::path& cwd,
                                                              const std::filesystem::path& session_dir,
                                                              std::string_view session_id);
// The same, what a start reads (the session's transcript, skills and tools) read on `db` when one is handed: the
// caller's, on the caller's thread.
core::Outcome<std::shared_ptr<SessionRuntime>> ensure_runtime(const core::AppHandle& app,
                                                              const core::sqlite::Connection* db,
                                                              const std::filesystem::path& cwd,
                                                              const std::filesystem::path& session_dir,
                                                              std::string_view session_id);
std::shared_ptr<SessionRuntime> maybe_runtime(core::AppState& state, std::string_view session_id);

// A Pi started for a session ahead of its first delivery, so that its start runs beside the caller's remaining work.
// The session's next ensure_runtime in the same folders finishes its start and keeps it; dropped before that, this
// ends the process.
class EarlyLaunch {
 public:
  EarlyLaunch(core::AppState& state, std::string session_id, std::string instance_id);
  ~EarlyLaunch();
  EarlyLaunch(const EarlyLaunch&) = delete;
  EarlyLaunch& operator=(const EarlyLaunch&) = delete;

 private:
  core::AppState& state_;
  std::string session_id_;
  std::string instance_id_;
};
// Whether the session's live Pi, if any, would take its next delivery in `cwd` as it is or hold it while busy.
bool keeps_live_runtime(core::AppState& state, std::string_view session_id, const std::filesystem::path& cwd);
// Spawns the session's Pi now, its skills and tools read on `db` (so a session row the caller's unit wrote is seen),
// once `folder_ready` answers (called only when the process is about to start; its failure is the launch's), its rule
// set begun from `confinement` when given. A live Pi idle in another folder is retired and let go first, as its
// respawn would. None when the session's live Pi is kept (`keeps_live_runtime`) or a launch of it is under way: its
// delivery then decides as it always does.
core::Outcome<std::shared_ptr<EarlyLaunch>> launch_runtime_early(
    const core::AppHandle& app, const core::sqlite::Connection& db, const std::filesystem::path& cwd,
    const std::filesystem::path& session_dir, std::string_view session_id,
    const std::function<core::Outcome<void>()>& folder_ready, ConfinementHead* confinement = nullptr);
// The session's runtime once a start or respawn of it under way has finished (none when there is none).
std::shared_ptr<SessionRuntime> runtime_after_launch(core::AppState& state, std::string_view session_id);

// The worker's last sign of life as the app saw it: when the session's Pi last sent an event (nothing before its
// first event since the app started).
std::optional<std::chrono::system_clock::time_point> last_worker_event(core::AppState& state,
                                                                       std::string_view session_id);

// A steer or follow-up from a caller that does its own run bookkeeping through the state.
core::Outcome<std::string> dispatch_session_delivery(core::AppState& state, std::string_view session_id,
                                                     const std::shared_ptr<SessionRuntime>& runtime,
                                                     std::string_view run_id, std::string_view message,
                                                     std::string_view streaming_behavior);

void schedule_session_retirement(const core::AppHandle& app, std::string session_id, std::chrono::milliseconds delay,
                                 std::string reason);

// `then` as deferred work once the session has no run going (at once without a runtime), or after half an hour: a
// run that never ends must not keep it waiting for ever. The handle is held by value, the caller's may be gone by
// then. For a step that must wait for the turn of a worker that called from inside it.
void after_session_run_ends(const core::AppHandle& app, const std::string& session_id, std::function<void()> then);

// Puts into the state's services the answers of a session's live runtime: the one-shot model and statistics
// queries, the running model the prompt gate asks for, and the runtime details the session diagnostics show. The
// state outlives them.
void wire_live_session_queries(core::AppState& state);

// What a session's Pi needs to call the bridge as the session, and its tools named in the child's environment: the
// agent terminal's Pi gets the same as the live runtime's, so the transcript declares the same tools whoever opened
// it last (a Pi resuming a transcript takes its tools from what the transcript declares).
struct SessionTools {
  BridgeBinding binding;
  platform::FileDescriptor handoff;  // for the child's descriptor 3
};
core::Outcome<SessionTools> give_session_tools(core::AppState& state, pi::ChildCommand& command,
                                               std::string_view session_id,
                                               const RuntimeAuthorizationSnapshot& snapshot);
// What Pi reads to start, which a confined lane must reach wherever it lies.
// The local folders of the repositories of the session's project, which its lanes read as they did before (wherever
// they lie, the user's home included); none when the session has no project or the database cannot be read.
std::vector<std::filesystem::path> session_project_repositories(const core::sqlite::Connection& db,
                                                                std::string_view session_id);
std::vector<std::filesystem::path> lane_readable_paths(const std::filesystem::path& extension,
                                                       const skills::ManagedPiSkillLaunchPlan& plan,
                                                       const LaunchSettings& settings,
                                                       const pi::ResolvedPiRuntime& resolved,
                                                       const std::string& tool_parameters);

// A version 4 UUID, hyphenated, lower case.
std::string fresh_uuid();
// Text cut to 4000 characters ("…" as the last one).
std::string truncate_chars(std::string_view text);
// JSON text that is safe inside a script: U+2028 and U+2029 escaped.
std::string script_safe_json(std::string_view json_text);

}  // namespace tessellar::live
