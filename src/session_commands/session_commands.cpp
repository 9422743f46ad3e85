#include "session_commands/session_commands.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/access_commands.hpp"
#include "access/agent_queue.hpp"
#include "access/agents.hpp"
#include "access/roles.hpp"
#include "agents_runtime/agent_dispatch.hpp"
#include "agents_runtime/role_dispatch.hpp"
#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/domain_events.hpp"
#include "core/ids.hpp"
#include "core/session_tracking.hpp"
#include "core/sqlite.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "harness/usage_checks.hpp"
#include "json/value.hpp"
#include "live/live_seams.hpp"
#include "live/runtime_controls.hpp"
#include "live/runtime_details.hpp"
#include "live/session_runtime.hpp"
#include "pi/lane_sign_ins.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/pi_setup.hpp"
#include "pi/relay_grants.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_diagnostics.hpp"
#include "pi/session_files.hpp"
#include "pi/session_lookup.hpp"
#include "pi/session_queries.hpp"
#include "pi/session_stats.hpp"
#include "pi/session_writer.hpp"
#include "platform/environment.hpp"
#include "platform/open_url.hpp"
#include "platform/process.hpp"
#include "projects/projects.hpp"
#include "records/lanes.hpp"
#include "records/sessions.hpp"
#include "session_commands/session_command_helpers.hpp"
#include "session_commands/session_debug_info.hpp"
#include "session_commands/session_lane_hooks.hpp"
#include "session_commands/session_steps.hpp"
#include "sessions/session_lifecycle.hpp"
#include "sessions/session_mutations.hpp"
#include "sessions/session_rows.hpp"
#include "sessions/session_visibility.hpp"

namespace tessellar::session_commands {
namespace steps {

using Ids = std::set<std::string>;

std::string or_text(const std::optional<std::string>& value, std::string_view none) {
  return value ? *value : std::string(none);
}

// "Unable to {action} because PI is unavailable: {}", then the same for an incomplete Pi setup.
Result<void> pi_gate(core::AppState& state, std::string_view action) {
  auto synced = state.dispatcher().sync_pi_runtime_health([]() -> core::Outcome<core::PiRuntimeLocation> {
    auto resolved = TESSELLAR_TRY(pi::resolve_pi_runtime());
    return core::PiRuntimeLocation{resolved.source, resolved.executable_path.string()};
  });
  if (!synced) return core::with_context(synced.error(), fmt::format("Unable to {} because PI is unavailable", action));
  if (auto ready = pi::require_pi_setup_ready(); !ready) {
    return core::with_context(ready.error(), fmt::format("Unable to {} because Pi setup is incomplete", action));
  }
  return {};
}

void log_session_command_failure(core::AppState& state, std::string_view target, std::string_view session_id,
                                 std::string_view action, std::string_view error) {
  const std::string message = fmt::format("Session {} failed to {}: {}", session_id, action, error);
  state.log("error", target, message);
  (void)pi::append_session_diagnostic(session_id, "error", "session.command_failed", message, std::nullopt,
                                      json::JsonValue(nlohmann::json{{"target", target}, {"action", action}}),
                                      std::nullopt);
}

template <class T>
Result<T> logged(core::AppState& state, std::string_view target, std::string_view session_id, std::string_view action,
                 Result<T> outcome) {
  if (!outcome) log_session_command_failure(state, target, session_id, action, outcome.error().text);
  return outcome;
}

bool is_directory(const std::optional<std::string>& path) {
  std::error_code ec;
  return path && !path->empty() && fs::is_directory(*path, ec);
}

Result<SessionPaths> resolve_session_paths(core::AppState& state, std::string_view session_id) {
  auto context = TESSELLAR_TRY(pi::find_session_context_for_session(session_id));
  auto db = TESSELLAR_TRY(core::open_connection());
  auto row = TESSELLAR_TRY(sessions::load_session_row(db, session_id));
  auto debug = TESSELLAR_TRY(load_session_debug_info(state, db, session_id));
  SessionPaths paths{context, context.project_runtime_root, std::move(row), std::move(debug)};
  if (paths.debug) {
    for (const auto& candidate : {paths.debug->worktree_path, paths.debug->session_cwd, paths.debug->project_root}) {
      if (is_directory(candidate)) {
        paths.cwd = *candidate;
        return paths;
      }
    }
  }
  auto path = TESSELLAR_TRY(pi::get_session_path(context.sessions_dir, session_id));
  auto header = TESSELLAR_TRY(pi::session_file_header_cwd(path));
  if (is_directory(header)) paths.cwd = *header;
  return paths;
}

// Live facts of the application state, taken before the record is built.
struct LiveFacts {
  bool subscribed = false;
  Ids terminal_attached;
  std::optional<records::SessionRunInFlight> active_run;
};

Result<LiveFacts> live_facts(core::AppState& state, std::string_view session_id, bool subscribed, bool with_run) {
  LiveFacts facts;
  facts.subscribed = subscribed;
  auto attached = TESSELLAR_TRY(state.sessions().terminal_attached_session_ids());
  facts.terminal_attached = std::move(attached);
  if (with_run) {
    auto run = TESSELLAR_TRY(state.sessions().active_session_run(session_id));
    facts.active_run = std::move(run);
  }
  return facts;
}

Result<records::SessionRecord> load_record(const SessionPaths& paths, std::string_view session_id,
                                           const LiveFacts& facts, bool detail) {
  auto stored =
      TESSELLAR_TRY(pi::resolve_session(paths.context.sessions_dir, session_id, facts.subscribed, facts.active_run));
  records::SessionRecord record = std::move(stored.record);
  record.subscribed = facts.subscribed;
  record.terminal_attached = facts.terminal_attached.contains(record.id);
  if (detail) record.debug_info = paths.debug;
  return record;
}

Result<records::SessionRecord> attach_session_control_metadata(core::AppState& state, records::SessionRecord record) {
  auto snapshot = TESSELLAR_TRY(live::get_session_control_snapshot(state, record.id, record.terminal_attached));
  record.control_capabilities = std::move(snapshot.first);
  record.control_operation = std::move(snapshot.second);
  return record;
}

// The record of a session the window follows, with the live runtime's interface state and control metadata.
Result<records::SessionRecord> followed_record(core::AppState& state, const SessionPaths& paths,
                                               std::string_view session_id, bool detail) {
  auto facts = TESSELLAR_TRY(live_facts(state, session_id, true, true));
  auto record = load_record(paths, session_id, facts, detail);
  if (!record) return record;
  if (auto runtime = live::maybe_runtime(state, session_id)) record->runtime_ui = runtime->runtime_ui();
  return attach_session_control_metadata(state, std::move(*record));
}

std::optional<std::string> session_project_id(const core::sqlite::Connection& db, std::string_view session_id) {
  auto context = pi::find_session_context_for_session(session_id);
  if (!context) return std::nullopt;
  auto id = sessions::project_id_for_slug(db, context->project_slug);
  return id ? *id : std::nullopt;
}

// Best effort, on a connection of its own: the change it reports is already made.
void record_session_domain_event(std::string_view topic, std::string_view session_id,
                                 const std::optional<std::string>& project_id, nlohmann::json payload,
                                 bool look_up_project) {
  auto db = core::open_connection();
  if (!db) return;
  core::DomainEventInput input;
  input.project_id = look_up_project ? session_project_id(*db, session_id) : project_id;
  input.topic = std::string(topic);
  input.entity_type = "session";
  input.entity_id = std::string(session_id);
  input.payload = json::JsonValue(std::move(payload));
  core::record_change_event(*db, input);
}

// The desktop follows the session and its Pi runs.
Result<Runtime> follow_session(const core::AppHandle& app, const SessionPaths& paths, std::string_view session_id,
                               bool for_window = true) {
  if (for_window) TESSELLAR_TRY(app.state().sessions().set_session_subscription(session_id, true));
  auto runtime = live::ensure_runtime(app, paths.cwd, paths.context.sessions_dir, session_id);
  if (!runtime) return runtime;
  (*runtime)->set_subscribed(true);
  return runtime;
}

Result<void> retire_runtime(core::AppState& state, std::string_view session_id) {
  auto removed = TESSELLAR_TRY(state.remove_session_runtime(session_id));
  if (removed) removed->teardown_process();
  return state.sessions().clear_active_session_run(session_id);
}

Result<Runtime> activate_session_runtime(const core::AppHandle& app, const SessionPaths& paths,
                                         std::string_view session_id, const std::optional<std::string>& replaced) {
  auto& state = app.state();
  if (replaced) {
    TESSELLAR_TRY(retire_runtime(state, *replaced));
    TESSELLAR_TRY(state.sessions().set_session_subscription(*replaced, false));
  }
  return follow_session(app, paths, session_id);
}

}  // namespace steps

using namespace steps;

namespace {

// ---- sends in flight --------------------------------------------------------------------------------------------

// The application's sends of each session still in the program. The page offers Stop while its send is in flight,
// and a send checks the Pi setup for seconds before its run exists: a stop waits for the sends that came before it,
// so that it stops the run they start instead of finding none.
class SendsInFlight {
 public:
  std::uint64_t begin(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    const std::uint64_t ticket = next_++;
    open_[session_id].insert(ticket);
    return ticket;
  }
  void end(const std::string& session_id, std::uint64_t ticket) {
    {
      std::lock_guard lock(mutex_);
      auto found = open_.find(session_id);
      if (found == open_.end()) return;
      found->second.erase(ticket);
      if (found->second.empty()) open_.erase(found);
    }
    ended_.notify_all();
  }
  // A send that hangs must not hold the stop for ever: past the limit the stop goes on without it.
  void wait_for_earlier(const std::string& session_id, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t before = next_;
    (void)ended_.wait_for(lock, limit, [&] {
      auto found = open_.find(session_id);
      return found == open_.end() || *found->second.begin() >= before;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::uint64_t next_ = 0;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> open_;
};

class SendInFlight {
 public:
  SendInFlight(core::AppState& state, std::string session_id)
      : sends_(state.part<SendsInFlight>()), session_id_(std::move(session_id)), ticket_(sends_.begin(session_id_)) {}
  ~SendInFlight() { sends_.end(session_id_, ticket_); }
  SendInFlight(const SendInFlight&) = delete;
  SendInFlight& operator=(const SendInFlight&) = delete;

 private:
  SendsInFlight& sends_;
  std::string session_id_;
  std::uint64_t ticket_;
};

// Longer than a send takes on a loaded machine: its Pi setup check, a Pi start and the prompt's answer.
constexpr auto stop_waits_for_sends = std::chrono::seconds(60);

// ---- controls ---------------------------------------------------------------------------------------------------

// The record after a control that took effect; the log line and the change event only once it is built.
Result<records::SessionRecord> announce_control(const core::AppHandle& app, const SessionPaths& paths,
                                                std::string_view session_id, std::string_view reason,
                                                const std::string& line) {
  auto record = followed_record(app.state(), paths, session_id, false);
  if (!record) return record;
  app.state().log("info", reason, line);
  (void)core::emit_session_change(app, reason, {std::string(session_id)});
  return record;
}

}  // namespace

// ---- messages and following -------------------------------------------------------------------------------------

Result<records::QueuedSessionMessage> send_session_message(const core::AppHandle& app, const std::string& session_id,
                                                           const std::string& message,
                                                           const std::optional<std::string>& run_id,
                                                           const std::optional<std::string>& send_mode) {
  auto& state = app.state();
  const SendInFlight in_flight(state, session_id);
  const std::string text(core::trim_white_space(message));
  if (text.empty()) return core::failure(core::FailureCode::invalid, "Message cannot be empty");
  TESSELLAR_TRY(pi_gate(state, "send a session message"));
  TESSELLAR_TRY(harness::ensure_session_message_allowed(state, session_id));
  auto mode = TESSELLAR_TRY(parse_send_mode(send_mode));
  auto paths = TESSELLAR_TRY(resolve_session_paths(app.state(), session_id));
  const std::string run = resolve_run_id(run_id);
  auto runtime = TESSELLAR_TRY(follow_session(app, paths, session_id));
  const std::string_view hint = streaming_hint(mode, runtime->has_active_prompt());
  records::QueuedSessionMessage queued{session_id, run, text, core::now_iso(), {}};
  auto delivered = TESSELLAR_TRY(live::dispatch_session_delivery(state, session_id, runtime, run, text, hint));
  const auto line = describe_session_delivery_mode(delivered, session_id);
  state.log("info", line.target, line.message);
  state.log_authorized_action("auth.audit", "send_session_message", std::nullopt, std::nullopt, session_id, "success");
  queued.delivery_mode = std::move(delivered);
  return queued;
}

Result<records::SessionRecord> resume_session(const core::AppHandle& app, const std::string& session_id) {
  auto& state = app.state();
  TESSELLAR_TRY(pi_gate(state, "resume session"));
  {
    auto db = TESSELLAR_TRY(core::open_connection());
    TESSELLAR_TRY(sessions::restore_user_dismissed_session(db, session_id));
  }
  auto paths = TESSELLAR_TRY(resolve_session_paths(app.state(), session_id));
  TESSELLAR_TRY(state.sessions().set_session_subscription(session_id, true));
  TESSELLAR_TRY(live::ensure_runtime(app, paths.cwd, paths.context.sessions_dir, session_id));
  auto record = followed_record(state, paths, session_id, false);
  if (!record) return record;
  state.log("info", "sessions.resume", fmt::format("Resumed pi session {}", session_id));
  record_session_domain_event("session.resumed", session_id, std::nullopt, {{"sessionId", session_id}}, true);
  return record;
}

namespace {

Result<records::SessionRecord> follow_and_read(const core::AppHandle& app, const std::string& session_id,
                                               bool for_window) {
  auto& state = app.state();
  TESSELLAR_TRY(pi_gate(state, "subscribe to session"));
  auto record = [&]() -> Result<records::SessionRecord> {
    auto paths = TESSELLAR_TRY(resolve_session_paths(app.state(), session_id));
    TESSELLAR_TRY(follow_session(app, paths, session_id, for_window));
    return followed_record(state, paths, session_id, false);
  }();
  if (record) state.log("info", "sessions.subscribe", fmt::format("Subscribed to pi session {}", session_id));
  return logged(state, "sessions.subscribe.failed", session_id, "subscribe", std::move(record));
}

}  // namespace

Result<records::SessionRecord> subscribe_session(const core::AppHandle& app, const std::string& session_id) {
  return follow_and_read(app, session_id, true);
}

Result<records::SessionRecord> subscribe_session_for_client(const core::AppHandle& app, const std::string& session_id) {
  return follow_and_read(app, session_id, false);
}

Result<records::SessionRecord> unsubscribe_session(const core::AppHandle& app, const std::string& session_id) {
  auto& state = app.state();
  TESSELLAR_TRY(state.sessions().set_session_subscription(session_id, false));
  auto facts = TESSELLAR_TRY(live_facts(state, session_id, false, false));
  auto paths = TESSELLAR_TRY(resolve_session_paths(app.state(), session_id));
  auto record = load_record(paths, session_id, facts, false);
  if (!record) return record;
  state.log("info", "sessions.unsubscribe", fmt::format("Unsubscribed from pi session {}", session_id));
  return attach_session_control_metadata(state, std::move(*record));
}

// ---- stop and dismissal -----------------------------------------------------------------------------------------

Result<records::SessionRecord> stop_session_runtime(const core::AppHandle& app, const std::string& session_id,
                                                    const std::optional<std::string>& notes,
                                                    const records::AuthorizationContext* actor) {
  auto& state = app.state();
  if (actor) {
    auto db = TESSELLAR_TRY(core::open_connection());
    auto may = TESSELLAR_TRY(sessions::actor_may_manage_session(db, *actor, session_id));
    if (!may) {
      return core::failure(
          fmt::format("{} {} may not stop session {}", actor->actor_type, actor->actor_id, session_id));
    }
  }
  // A send that came first is the run being stopped, though its run may not exist yet.
  state.part<SendsInFlight>().wait_for_earlier(session_id, stop_waits_for_sends);
  auto removed = TESSELLAR_TRY(state.remove_session_runtime(session_id));
  const Runtime runtime = std::dynamic_pointer_cast<live::SessionRuntime>(removed);
  const bool present = runtime != nullptr;
  // Any live runtime counts as interrupted, idle or not: its process is killed, the transcript says so, and the
  // record comes back paused.
  const bool interrupted = present;
  std::optional<std::string> prompt;
  if (runtime) {
    prompt = runtime->current_prompt_message();
    runtime->abort_active_run();
  } else if (removed) {
    removed->teardown_process();
  }
  TESSELLAR_TRY(state.sessions().clear_active_session_run(session_id));
  auto facts = TESSELLAR_TRY(live_facts(state, session_id, false, false));
  auto subscribed = state.sessions().subscribed_session_ids();
  if (!subscribed) return std::unexpected(subscribed.error());
  facts.subscribed = subscribed->contains(session_id);
  std::string note = stop_note(notes);
  if (actor) note += fmt::format(" (stopped by {} {})", actor->actor_type, actor->actor_id);

  auto paths = TESSELLAR_TRY(resolve_session_paths(app.state(), session_id));
  const fs::path& dir = paths.context.sessions_dir;
  if (interrupted) {
    auto stored = TESSELLAR_TRY(pi::resolve_session(dir, session_id, false, std::nullopt));
    if (prompt && interrupted_prompt_missing(*prompt, stored.record.events)) {
      TESSELLAR_TRY(pi::append_session_user_message(dir, session_id, *prompt));
    }
    TESSELLAR_TRY(pi::append_session_system_message(dir, session_id, note));
    // The list reads the session's row: it says paused as the transcript now does, until the next run starts.
    auto db = TESSELLAR_TRY(core::open_connection());
    TESSELLAR_TRY(sessions::update_session_runtime_status(db, session_id, "paused"));
  }
  auto record = load_record(paths, session_id, facts, false);
  if (!record) return record;
  if (interrupted) record->status = "paused";
  state.log("info", "sessions.stop",
            fmt::format("Stopped session runtime {} (runtime_present={} interrupted_active_run={})", session_id,
                        present, interrupted));
  record_session_domain_event("session.stopped_by_user", session_id, std::nullopt,
                              {{"sessionId", session_id},
                               {"status", record->status},
                               {"notes", notes ? nlohmann::json(*notes) : nlohmann::json()},
                               {"onBehalfOfUser", true},
                               {"action", "stop_session_runtime"}},
                              true);
  (void)core::emit_session_change(app, "sessions.stop", {session_id});
  return attach_session_control_metadata(state, std::move(*record));
}

Result<void> delete_session(const core::AppHandle& app, const std::string& session_id) {
  auto& state = app.state();
  auto removed = TESSELLAR_TRY(state.remove_session_runtime(session_id));
  if (removed) removed->teardown_process();
  TESSELLAR_TRY(state.clear_session_tracking(session_id));
  // No key of the session opens the relay any more, and its lane keeps no copy of a credential.
  pi::end_session_relay_keys(session_id);
  if (auto root = core::default_tessellar_root()) pi::remove_lane_credentials(*root, session_id);
  {
    auto db = TESSELLAR_TRY(core::open_connection());
    TESSELLAR_TRY(sessions::hide_session(db, session_id, "user_dismissed"));
  }
  state.log("info", "sessions.dismiss", fmt::format("Dismissed pi session {} from the session list", session_id));
  record_session_domain_event("session.dismissed", session_id, std::nullopt, {{"sessionId", session_id}}, true);
  (void)core::emit_session_change(app, "sessions.dismiss", {session_id});
  return {};
}

// ---- listing and records ----------------------------------------------------------------------------------------

Result<std::vector<records::SessionRecord>> list_sessions(const core::AppHandle& app,
                                                          const std::optional<std::string>& project_id) {
  auto& state = app.state();
  const auto started = std::chrono::steady_clock::now();
  auto subscribed = TESSELLAR_TRY(state.sessions().subscribed_session_ids());
  auto attached = TESSELLAR_TRY(state.sessions().terminal_attached_session_ids());
  const std::set<std::string, std::less<>> followed(subscribed.begin(), subscribed.end());

  std::vector<pi::SessionContext> contexts;
  if (project_id) {
    auto context = TESSELLAR_TRY(pi::session_context_for_project_id(*project_id));
    contexts.push_back(std::move(context));
  } else {
    auto all = TESSELLAR_TRY(pi::all_session_contexts());
    contexts = std::move(all);
  }
  // The canonical rows say which sessions the list hides (dismissed, superseded, archived).
  std::set<std::string> seen;
  {
    auto db = TESSELLAR_TRY(core::open_connection());
    auto rows = TESSELLAR_TRY(sessions::list_session_rows(db, std::nullopt, std::nullopt));
    for (const auto& row : rows) {
      if (row.list_visibility == "hidden") seen.insert(row.id);
    }
  }
  std::vector<records::SessionRecord> records;
  for (const auto& context : contexts) {
    auto listed = TESSELLAR_TRY(pi::list_sessions(context.sessions_dir, followed));
    for (auto& record : listed) {
      if (record.list_visibility == records::SessionListVisibilityState::hidden) continue;
      if (!seen.insert(record.id).second) continue;
      records.push_back(std::move(record));
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  state.log("info", "startup.timing.rpc",
            fmt::format("command=list_sessions duration_ms={} project_id={} session_count={}",
                        format_duration_ms(std::chrono::steady_clock::now() - started), or_text(project_id, "<all>"),
                        records.size()));
  for (auto& record : records) {
    record.subscribed = subscribed.contains(record.id);
    record.terminal_attached = attached.contains(record.id);
    if (auto runtime = live::maybe_runtime(state, record.id)) record.runtime_ui = runtime->runtime_ui();
    auto decorated = TESSELLAR_TRY(attach_session_control_metadata(state, std::move(record)));
    record = std::move(decorated);
  }
  return records;
}

Result<records::SessionRecord> get_session_record(const core::AppHandle& app, const std::string& session_id) {
  auto& state = app.state();
  auto subscribed = TESSELLAR_TRY(state.sessions().subscribed_session_ids());
  auto facts = TESSELLAR_TRY(live_facts(state, session_id, subscribed.contains(session_id), true));
  const Runtime runtime = live::maybe_runtime(state, session_id);
  auto paths = TESSELLAR_TRY(resolve_session_paths(app.state(), session_id));
  auto record = load_record(paths, session_id, facts, true);
  if (!record) return record;
  if (runtime) record->runtime_ui = runtime->runtime_ui();
  return attach_session_control_metadata(state, std::move(*record));
}

Result<records::SessionStats> get_session_stats(const core::AppHandle& app, const std::string& session_id) {
  auto& state = app.state();
  auto stats = [&]() -> Result<records::SessionStats> {
    auto paths = TESSELLAR_TRY(resolve_session_paths(app.state(), session_id));
    if (auto runtime = live::maybe_runtime(state, session_id)) return runtime->get_stats();
    return pi::get_session_stats(pi::application_one_shot_access(state), paths.cwd, paths.context.sessions_dir,
                                 session_id);
  }();
  return logged(state, "sessions.stats.failed", session_id, "load session stats", std::move(stats));
}

// ---- model, compaction and reload -------------------------------------------------------------------------------

Result<records::SessionModelState> get_session_model_state(const core::AppHandle& app, const std::string& session_id) {
  auto& state = app.state();
  auto model = [&]() -> Result<records::SessionModelState> {
    // A session without a live Pi is asked by a one-shot process: reading its model must not leave one running.
    if (auto runtime = live::maybe_runtime(state, session_id)) return runtime->get_model_state();
    auto paths = TESSELLAR_TRY(resolve_session_paths(app.state(), session_id));
    return pi::get_session_model_state(pi::application_one_shot_access(state), paths.cwd, paths.context.sessions_dir,
                                       session_id);
  }();
  return logged(state, "sessions.model_state.failed", session_id, "load model state", std::move(model));
}

Result<records::SessionModelState> set_session_model(const core::AppHandle& app, const std::string& session_id,
                                                     const std::string& provider, const std::string& model_id) {
  auto& state = app.state();
  TESSELLAR_TRY(pi_gate(state, "change session models"));
  auto paths = TESSELLAR_TRY(resolve_session_paths(app.state(), session_id));
  Result<records::SessionModelState> resolved = core::failure(std::string());
  if (auto runtime = live::maybe_runtime(state, session_id)) {
    resolved = runtime->set_model(provider, model_id);
  } else {
    resolved = pi::set_session_model(pi::application_one_shot_access(state), paths.cwd, paths.context.sessions_dir,
                                     session_id, provider, model_id);
  }
  if (!resolved) return resolved;
  const auto& current = resolved->current_model;
  state.log("info", "sessions.model",
            fmt::format("Changed session {} to {}/{} (resolved state: provider={} model={} name={})", session_id,
                        provider, model_id, current ? current->provider : "<none>", current ? current->id : "<none>",
                        current ? current->name : "<none>"));
  state.log_authorized_action("auth.audit", "set_session_model", std::nullopt, std::nullopt, session_id, "success");
  return resolved;
}

Result<records::SessionRecord> compact_session(const core::AppHandle& app, const std::string& session_id,
                                               const std::optional<std::string>& custom_instructions) {
  auto& state = app.state();
  auto paths = TESSELLAR_TRY(resolve_session_paths(app.state(), session_id));
  auto runtime = TESSELLAR_TRY(follow_session(app, paths, session_id));
  auto compacted = live::perform_session_compaction(runtime, "manual", custom_instructions);
  if (!compacted) {
    log_session_command_failure(state, "sessions.compact.failed", session_id, "compact the session",
                                compacted.error().text);
    return std::unexpected(compacted.error());
  }
  return announce_control(app, paths, session_id, "sessions.compact", fmt::format("Compacted session {}", session_id));
}

Result<records::SessionRecord> reload_session(const core::AppHandle& app, const std::string& session_id) {
  auto& state = app.state();
  auto paths = TESSELLAR_TRY(resolve_session_paths(app.state(), session_id));
  auto runtime = TESSELLAR_TRY(follow_session(app, paths, session_id));
  auto reloaded = live::perform_session_reload(runtime, "manual");
  if (!reloaded && core::failed_with(reloaded.error(), core::FailureCode::unsupported)) {
    // Restart instead; a run in progress is abandoned, and its transcript and owners hear of it.
    const auto abandoned = runtime->current_run_id();
    if (abandoned) runtime->settle_abandoned_run_state(*abandoned, "reload_fallback");
    TESSELLAR_TRY(retire_runtime(state, session_id));
    if (abandoned) {
      (void)pi::append_session_system_message(paths.context.sessions_dir, session_id,
                                              "Session run abandoned: the runtime was restarted to reload it.");
    }
    auto fresh = TESSELLAR_TRY(follow_session(app, paths, session_id));
    fresh->mark_control_operation_success("reload", "manual", "Session reloaded.");
    state.log(
        "info", "sessions.reload.fallback",
        fmt::format("Reload command unsupported for session {}; restarted the runtime locally instead", session_id));
  } else if (!reloaded) {
    log_session_command_failure(state, "sessions.reload.failed", session_id, "reload the session",
                                reloaded.error().text);
    return std::unexpected(std::move(reloaded.error()));
  }
  return announce_control(app, paths, session_id, "sessions.reload", fmt::format("Reloaded session {}", session_id));
}

// ---- the transcript file ----------------------------------------------------------------------------------------

Result<void> open_path_with_default_app(const std::string& path) {
  // The desktop's own opener: "open" is another program on Linux (openvt on Debian).
  const std::string program =
      platform::env_text("TESSELLAR_OPEN_PATH_COMMAND").value_or(platform::opener_program_name());
  platform::ProcessRequest request;
  request.argv = {program, path};
  auto ran = platform::run_process(request);
  if (!ran) return core::failure(fmt::format("Unable to open {} with {}: {}", path, program, ran.error().cause));
  if (ran->exit_code == 0) return {};
  std::string detail(core::trim_white_space(ran->stderr_text));
  if (detail.empty()) detail = core::trim_white_space(ran->stdout_text);
  if (detail.empty()) {
    detail = ran->exit_code >= 0 ? fmt::format("process exited with status exit status: {}", ran->exit_code)
                                 : fmt::format("process exited with status signal: {}", ran->term_signal);
  }
  return core::with_context(detail, fmt::format("Unable to open {} with {}", path, program));
}

Result<std::string> open_session_file(const std::string& session_id) {
  auto context = TESSELLAR_TRY(pi::find_session_context_for_session(session_id));
  auto path = TESSELLAR_TRY(pi::get_session_path(context.sessions_dir, session_id));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return core::failure(core::FailureCode::not_found,
                         fmt::format("Session file {} does not exist or is not a regular file", path.string()));
  }
  TESSELLAR_TRY(open_path_with_default_app(path.string()));
  return path.string();
}

}  // namespace tessellar::session_commands
