#include "app/startup.hpp"
#include "app/application_context.hpp"
#include "platform/result.hpp"

#include <sys/prctl.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "access/agent_queue.hpp"
#include "agents_runtime/runtime_commands.hpp"
#include "bridge/tool_bridge.hpp"
#include "channels/channel_relay.hpp"
#include "channels/channel_runtime.hpp"
#include "commands/desktop_table.hpp"
#include "core/app_events.hpp"
#include "core/app_log.hpp"
#include "core/app_state.hpp"
#include "core/auth_bootstrap.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/install_seed.hpp"
#include "core/migrations.hpp"
#include "core/session_tracking.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "harness/model_limits.hpp"
#include "harness/pi_runtime_settings.hpp"
#include "harness/usage_checks.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "lanes/dispatcher.hpp"
#include "lanes/lane_wiring.hpp"
#include "lanes/startup_resume.hpp"
#include "live/agent_terminal_commands.hpp"
#include "live/lane_sign_in_refresh.hpp"
#include "live/live_seams.hpp"
#include "live/pi_warm_up.hpp"
#include "live/runtime_details.hpp"
#include "live/session_runtime.hpp"
#include "mail/notifications.hpp"
#include "pi/pi_environment.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/session_queries.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/scheduler.hpp"
#include "platform/system_notifications.hpp"
#include "platform/window_shell.hpp"
#include "projects/projects.hpp"
#include "remote/remote_commands.hpp"
#include "remote/remote_server.hpp"
#include "remote/web_push.hpp"
#include "sessions/session_diagnostics_report.hpp"
#include "sessions/session_lookup_canonical.hpp"
#include "sessions/session_ownership.hpp"
#include "sessions/sessions_backfill.hpp"
#include "sessions/terminal_attachments.hpp"
#include "skills/runtime_skills.hpp"
#include "skills/skill_materialisation.hpp"

namespace tessellar::app {

namespace {

constexpr std::string_view home_flag = "--tessellar-home";
constexpr std::string_view storage_root_variable = "TESSELLAR_STORAGE_ROOT";

using Clock = std::chrono::steady_clock;

void stdout_log(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
  spdlog::log(level, "[{}] {}", target, message);
}

[[noreturn]] void fail_startup(std::string_view what, std::string_view error) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), core::debug_quoted(error).c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The process ends here without destroying the state: other threads may still be using it.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void exit_step(core::AppState& state) {
  // Its threads are joined before the scheduler they may hand work to stops.
  (void)remote::stop_remote_api_server(state);
  // No new deferred work or dispatch tick starts while the runtimes and processes go.
  state.scheduler().stop();
  state.dispatcher().request_loop_stop();
  auto runtimes = state.sessions().shutdown_all_session_runtimes();
  if (runtimes && *runtimes > 0) {
    state.log("info", "sessions.runtime.shutdown",
              fmt::format("Shut down {} live pi runtimes during app exit", *runtimes));
  }
  auto stopped_channels = channels::shutdown_all_channel_runtimes(state);
  if (stopped_channels && *stopped_channels > 0) {
    state.log("info", "channels.runtime.shutdown",
              fmt::format("Shut down {} channel runtimes during app exit", *stopped_channels));
  }
  // The process ends without unwinding: children still running (a Pi query in flight) and their temporary
  // folders would outlive it.
  platform::end_all_processes(std::chrono::seconds(2));
  // What the agents' tools started outside their Pi's groups, and this run's folder.
  platform::close_run_record(std::chrono::seconds(2));
  // The work still running ends with the processes it waited on: the agents' tool calls, then the dispatcher and
  // the scheduler's work.
  if (state.tool_bridge) bridge::stop_tool_bridge(*state.tool_bridge);
  state.dispatcher().stop_loop();
  state.scheduler().shutdown();
  // The notifications still going out give up (a push in flight included) and their threads are joined.
  state.stop_parts();
  platform::remove_temp_folders();
}

// One setup stage's time, in the app log.
void log_setup_timing(core::AppState& state, std::string_view stage, Clock::time_point start) {
  state.log("info", "startup.timing.setup", fmt::format("stage={} duration_ms={}", stage, elapsed_ms_text(start)));
}

platform::TextResult<void> setup_step(const core::AppHandle& app) {
  auto& state = app.state();
  const auto total = Clock::now();
  {
    // The application's resources (the packaged Pi runtime among them) sit where the build assembled them.
    const auto stage = Clock::now();
    pi::register_app_handle([](std::string_view relative) -> core::Outcome<std::filesystem::path> {
      const std::filesystem::path path = std::filesystem::path(TESSELLAR_RESOURCE_DIR) / relative;
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) {
        return core::failure(fmt::format("Unable to resolve resource {}: not found", std::string(relative)));
      }
      return path;
    });
    log_setup_timing(state, "register_app_handle", stage);
  }
  // No session holds a skill snapshot yet: the ones an earlier run left behind go.
  if (auto root = core::default_tessellar_root()) {
    if (auto pruned = skills::prune_skill_snapshots(*root); !pruned) {
      state.log("warn", "skills.snapshots", fmt::format("Unable to remove unused skill snapshots: {}", pruned.error()));
    }
  }
  if (state.tool_bridge) {
    const auto stage = Clock::now();
    auto& bridge = *state.tool_bridge;
    bridge.attach_app_handle(app);
    bridge::start_bridge_heartbeat(state.scheduler(), state.tool_bridge);
    log_setup_timing(state, "attach_tool_bridge", stage);
    state.log("info", "tool.bridge",
              fmt::format("Bridge instance {} attached to app handle at {}", bridge.instance_id(), bridge.url()));
    for (const auto& event : bridge.diagnostics().recent_cleanup_events) {
      state.log(event.success ? "info" : "warn", "tool.bridge.cleanup",
                fmt::format("startup action={} reason={} instance={} pid={}", event.action, event.reason,
                            bridge::optional_text_form(event.instance_id), bridge::optional_number_form(event.pid)));
    }
  }
  {
    const auto stage = Clock::now();
    // Before any channel polls: the messages whose runs an earlier process took with it go to the supervisor again.
    if (auto taken_up = channels::take_up_interrupted_channel_messages(state); !taken_up) {
      state.log("error", "channels.dispatch.take_up",
                fmt::format("Unable to take up interrupted channel messages: {}", taken_up.error()));
    }
    if (auto synced = channels::sync_channel_runtimes(app); !synced) return std::unexpected(synced.error().text);
    log_setup_timing(state, "sync_channel_runtimes", stage);
  }
  {
    const auto stage = Clock::now();
    lanes::resume_active_session_work_on_startup(app);
    log_setup_timing(state, "resume_active_session_work_on_startup", stage);
  }
  {
    // Started only when remote access is on; a failure shows in the next status request, which retries.
    const auto stage = Clock::now();
    (void)remote::ensure_remote_api_server(app);
    log_setup_timing(state, "ensure_remote_api_server", stage);
  }
  {
    const auto stage = Clock::now();
    lanes::start_dispatcher_loop(app);
    log_setup_timing(state, "start_dispatcher_loop", stage);
  }
  live::start_lane_compile_cache_warm_up(state);
  live::start_lane_sign_in_refresh(state);
  log_setup_timing(state, "setup_app", total);
  return {};
}

// The agent terminal's windows as the native shell's.
class NativeTerminalWindows final : public live::TerminalWindows {
 public:
  explicit NativeTerminalWindows(std::shared_ptr<platform::DesktopWindows> windows) : windows_(std::move(windows)) {}
  bool exists(std::string_view label) override { return windows_->exists(label); }
  core::Outcome<void> show(std::string_view label) override {
    TESSELLAR_TRY(windows_->show(label));
    return {};
  }
  core::Outcome<void> focus(std::string_view label) override {
    TESSELLAR_TRY(windows_->focus(label));
    return {};
  }
  core::Outcome<void> build(const live::TerminalWindowSpec& spec, std::function<void()> closed) override {
    platform::WindowSpec window;
    window.label = spec.label;
    window.title = spec.title;
    window.width = static_cast<int>(spec.width);
    window.height = static_cast<int>(spec.height);
    window.page = spec.page;
    window.init_script = spec.init_script;
    TESSELLAR_TRY(windows_->build(window, std::move(closed)));
    return {};
  }

 private:
  std::shared_ptr<platform::DesktopWindows> windows_;
};

void handle_desktop_command(const core::AppHandle& app, std::string body, const platform::InvokeResponder& responder) {
  commands::dispatch_desktop_invoke(app, std::move(body), [responder](commands::Reply reply) {
    if (reply) {
      responder.resolve(std::move(*reply));
    } else {
      responder.reject(std::move(reply.error()));
    }
  });
}

}  // namespace

std::string elapsed_ms_text(std::chrono::steady_clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  const double ms = (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
  return fmt::format("{:.1f}", ms);
}

void init_logging() {
  static std::once_flag once;
  std::call_once(once, [] { spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %v", spdlog::pattern_time_type::utc); });
}

void log_startup_timing(std::string_view stage, std::chrono::steady_clock::time_point start) {
  stdout_log(spdlog::level::info, "startup.timing.backend",
             fmt::format("stage={} duration_ms={}", stage, elapsed_ms_text(start)));
}

core::Outcome<PreparedStartup> prepare_process_startup(bool development_build, const std::vector<std::string>& args) {
  PreparedStartup prepared;
  std::optional<std::string> given_root;
  if (!args.empty()) prepared.remaining_args.push_back(args.front());
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      prepared.remaining_args.insert(prepared.remaining_args.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                                     args.end());
      break;
    }
    if (arg == home_flag) {
      if (i + 1 >= args.size())
        return core::failure(core::FailureCode::invalid, fmt::format("{} requires a path value", home_flag));
      const std::string& value = args[i + 1];
      if (value.empty())
        return core::failure(core::FailureCode::invalid, fmt::format("{} requires a non-empty path value", home_flag));
      if (value.front() == '-') {
        return core::failure(core::FailureCode::invalid,
                             fmt::format("{} requires a path value before the next flag", home_flag));
      }
      given_root = value;
      ++i;
      continue;
    }
    if (arg.size() > home_flag.size() && arg.starts_with(home_flag) && arg[home_flag.size()] == '=' &&
        json::valid_utf8(arg.data(), arg.data() + arg.size())) {
      std::string value = arg.substr(home_flag.size() + 1);
      if (value.empty())
        return core::failure(core::FailureCode::invalid, fmt::format("{} requires a non-empty path value", home_flag));
      given_root = std::move(value);
      continue;
    }
    prepared.remaining_args.push_back(arg);
  }

  if (given_root) {
    ::setenv(storage_root_variable.data(), given_root->c_str(), 1);
    prepared.source = StorageRootSource::command_line;
    prepared.storage_root = std::move(given_root);
    return prepared;
  }
  if (auto env = platform::env_text(storage_root_variable.data())) {
    prepared.source = StorageRootSource::environment;
    prepared.storage_root = std::move(*env);
    return prepared;
  }
  if (development_build) {
    const auto home = platform::env_text("HOME");
    if (!home) return core::failure(std::string("HOME is not set; unable to resolve Tessellar dev storage root"));
    const std::string root = (std::filesystem::path(*home) / ".tessellar-dev").string();
    ::setenv(storage_root_variable.data(), root.c_str(), 1);
    prepared.source = StorageRootSource::development_default;
    prepared.storage_root = root;
  }
  return prepared;
}

core::Outcome<BackendBootstrap> initialize_backend() {
  const auto total = Clock::now();
  init_logging();
  BackendBootstrap backend;

  backend.storage_notices = TESSELLAR_TRY(core::tighten_storage_permissions());

  auto start = Clock::now();
  backend.database_path = TESSELLAR_TRY(core::ensure_database_initialized());
  log_startup_timing("initialize_database", start);

  // Before anything is started (and in the root the database made the owner's only): what a crashed run left
  // running ends, and its files go.
  start = Clock::now();
  const auto root = TESSELLAR_TRY(core::default_tessellar_root());
  if (auto opened = platform::open_run_record(root / "runtime" / "runs"); !opened)
    return core::with_context(opened.error(), "Unable to open the run record");
  pi::clear_pi_run_files(core::pi_agent_dir(root));
  log_startup_timing("open_run_record", start);

  start = Clock::now();
  backend.tool_bridge = TESSELLAR_TRY(bridge::start_tool_bridge());
  log_startup_timing("start_tool_bridge", start);

  start = Clock::now();
  const auto path = TESSELLAR_TRY(core::ensure_database_initialized());
  auto connection = TESSELLAR_TRY(core::open_configured_connection(path));
  log_startup_timing("open_bootstrap_connection", start);

  start = Clock::now();
  auto authorization = TESSELLAR_TRY(core::ensure_system_authorization_state(connection));
  log_startup_timing("ensure_system_authorization_state", start);
  backend.supervisor_policy = std::move(authorization.policy);
  backend.supervisor_agent = std::move(authorization.agent);
  backend.authorization_notices = std::move(authorization.notices);

  start = Clock::now();
  TESSELLAR_TRY(core::ensure_install_baseline_seeded(connection));
  log_startup_timing("ensure_install_baseline_seeded", start);

  start = Clock::now();
  TESSELLAR_TRY(projects::ensure_project_folders(connection));
  log_startup_timing("ensure_project_folders", start);

  start = Clock::now();
  TESSELLAR_TRY(access::reconcile_agent_runtime_states(connection));
  log_startup_timing("reconcile_agent_runtime_states", start);

  log_startup_timing("initialize_backend_total", total);
  return backend;
}

namespace {

// Whether the command line asks for no native window; --version prints the version and ends.
bool headless_from_command_line(const std::vector<std::string>& remaining_args, const ApplicationContext& context) {
  bool headless = false;
  for (std::size_t i = 1; i < remaining_args.size(); ++i) {
    const std::string& arg = remaining_args[i];
    if (arg == "--") break;
    if (arg == "--version") {
      std::printf("%s %.*s\n", "tessellar", static_cast<int>(context.version.size()), context.version.data());
      end_process(0);
    }
    if (arg == "--headless") headless = true;
  }
  return headless;
}

// The native shell with its main window, or none when there is no display to show it on (why, in `no_window_reason`).
std::shared_ptr<platform::WindowShell> make_window_shell(bool headless, const ApplicationContext& context,
                                                         std::string& no_window_reason) {
  if (headless || !platform::native_windows_available(no_window_reason)) return nullptr;
  const auto& main = context.main_window;
  platform::WindowSpec spec;
  spec.label = std::string(main.label);
  spec.title = std::string(main.title);
  spec.width = main.width;
  spec.height = main.height;
  spec.page = std::string(main.entry);
  auto window_shell = platform::make_window_shell(std::move(spec));
  if (auto root = core::default_tessellar_root()) window_shell->set_data_directory(*root / "runtime" / "webkit");
  return window_shell;
}

// Fills the services and stops start-up when a required one is missing.
void wire_services(core::AppState& state, const BackendBootstrap& backend,
                   const std::shared_ptr<platform::WindowShell>& window_shell) {
  live::wire_live_session_queries(state);
  // The model limits keep the model a one-shot query saw.
  state.services().session_model_snapshot_writer = std::make_shared<pi::SessionModelSnapshotWriter>(
      pi::SessionModelSnapshotWriter{harness::upsert_session_model_snapshot});
  state.services().terminal_attachment_probe = sessions::terminal_attachment_probe();
  // A launch's skills follow the session's place in the project, which session ownership knows.
  state.services().session_worker_contexts = live::session_worker_contexts();
  state.services().agent_main_sessions = agents_runtime::agent_terminal_main_sessions();
  // The lane runtime offers itself to agent and role dispatch, the task commands, worker mail and the live runtime's
  // run owners.
  lanes::wire_lane_runtime(state);
  // Channel runs end through the channels' own run owner; task-attention notices reach the chats.
  channels::wire_channels(state);
  state.services().bridge_environment = bridge::live_bridge_environment(backend.tool_bridge);
  if (window_shell) {
    state.services().desktop_windows = window_shell;
    state.services().terminal_windows = std::make_shared<NativeTerminalWindows>(window_shell);
  } else {
    // Without native windows the page opens an agent terminal's window address itself.
    state.services().terminal_windows = nullptr;
  }
  // Picking a notification's action brings the main window forward.
  state.services().system_notifications = platform::session_bus_notifications(
      window_shell ? std::function<void(std::string)>([window_shell](std::string) { window_shell->present_main(); })
                   : nullptr);
  state.services().remote_access = remote::remote_access_commands();
  state.services().web_push_notifications =
      std::make_shared<mail::NotificationWay>(mail::NotificationWay{remote::web_push_notification_sink()});
  if (auto missing = core::missing_services(state.services()))
    fail_startup("unable to wire Tessellar services", *missing);
}

}  // namespace

bool prepare_process() {
  // Every binding and the door's secret live in this process's memory: no other process of the user (an agent's
  // tools included) may read it or its environment. This also turns off its core dumps.
  (void)::prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
  // A closed standard output must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Orphans of the agents' tools come back here, to be reaped and ended with their worker.
  const bool adopting = platform::adopt_orphans();
  platform::use_long_running_heap();
  core::sqlite::configure_process();
  sessions::register_sessions_backfill(
      [](std::string_view target, std::string_view message) { stdout_log(spdlog::level::warn, target, message); });
  sessions::register_canonical_session_index();
  return adopting;
}

core::AppState& make_app_state(const BackendBootstrap& backend,
                               const std::shared_ptr<platform::WindowShell>& window_shell) {
  // Lives until the process ends; never destroyed.
  auto* state = new core::AppState(backend.tool_bridge);
  wire_services(*state, backend, window_shell);
  core::set_database_log_sink([state](std::string_view level, std::string_view target, std::string_view message) {
    state->log(level, target, message);
  });
  return *state;
}

namespace {

void log_startup_notices(core::AppState& state, const BackendBootstrap& backend, bool adopting) {
  state.log("info", "storage.sqlite",
            fmt::format("Initialized Tessellar SQLite database at {}", backend.database_path.string()));
  if (!adopting) {
    state.log("warn", "process.orphans",
              "The system refused to make Tessellar the reaper of orphaned tool processes; they are still ended "
              "with their worker");
  }
  for (const auto& notice : backend.authorization_notices) state.log("warn", "auth.bootstrap", notice);
  if (auto settings = harness::get_pi_runtime_settings();
      settings && settings->agent_confinement == "unavailable" && settings->agent_confinement_detail) {
    state.log("warn", "sessions.runtime.confinement", *settings->agent_confinement_detail);
  }
  if (!backend.storage_notices.empty()) {
    std::string paths;
    for (const auto& notice : backend.storage_notices) paths += (paths.empty() ? "" : "; ") + notice;
    state.log("warn", "storage.permissions", "Restricted Tessellar storage to its owner: " + paths);
  }
  state.log("info", "auth.bootstrap",
            fmt::format("Ensured supervisor policy {} and supervisor agent {}", backend.supervisor_policy.id,
                        backend.supervisor_agent.id));
  state.log("info", "install.seed", "Ensured default install baseline project, roles, and workflows");
  if (state.tool_bridge) {
    state.log("info", "tool.bridge", fmt::format("Started Tessellar tool bridge at {}", state.tool_bridge->url()));
  }
}

// Wires either shell the same way and runs its loop until the process ends.
[[noreturn]] void run_shell(platform::Shell& shell, core::AppState& state, std::function<void()> ready) {
  // Lives until the process ends; never destroyed.
  auto* handle =
      new core::AppHandle(state, [&shell](std::string_view label, std::string_view event, std::string_view detail) {
        return shell.emit_window_event(label, event, detail);
      });
  core::AppState* kept = &state;
  shell.set_setup([handle] { return setup_step(*handle); });
  shell.set_command_handler([handle](std::string body, const platform::InvokeResponder& responder) {
    handle_desktop_command(*handle, std::move(body), responder);
  });
  // The exit request and the loop's end both come; the step runs at the first: a second pass only scanned the
  // process table again for what the first had already ended.
  shell.set_event_callback([kept](platform::ShellEvent) {
    static std::atomic<bool> ended{false};
    if (!ended.exchange(true)) exit_step(*kept);
  });
  shell.set_ready_callback(std::move(ready));
  end_process(shell.run());
}

}  // namespace

void run(int argc, char** argv) {
  const bool adopting = prepare_process();

  const ApplicationContext& context = application_context();
  std::vector<std::string> args(argv, argv + argc);
  auto prepared = prepare_process_startup(false, args);
  if (!prepared) fail_startup("unable to resolve Tessellar startup storage options", prepared.error().text);
  const bool headless = headless_from_command_line(prepared->remaining_args, context);

  const auto start = Clock::now();
  auto backend = initialize_backend();
  if (!backend) fail_startup("unable to initialize Tessellar backend", backend.error().text);
  log_startup_timing("run_initialize_backend", start);

  // A native window where there is a display to show it on; the loopback door for a browser otherwise.
  std::string no_window_reason;
  const auto window_shell = make_window_shell(headless, context, no_window_reason);
  auto* state = &make_app_state(*backend, window_shell);
  log_startup_notices(*state, *backend, adopting);

  if (window_shell) {
    if (platform::desktop_automation_enabled()) {
      stdout_log(spdlog::level::warn, "desktop.shell", "The window's test automation endpoint is on");
    }
    run_shell(*window_shell, *state, [&context] {
      const auto& window = context.main_window;
      stdout_log(
          spdlog::level::info, "desktop.shell",
          fmt::format("Opened the {} window \"{}\" ({}x{})", window.label, window.title, window.width, window.height));
      std::printf("Tessellar window open\n");
      std::fflush(stdout);
    });
  }
  if (!headless) {
    stdout_log(spdlog::level::info, "desktop.shell", "No native window: " + no_window_reason);
  }

  auto* shell = new platform::DesktopShell();
  if (platform::desktop_automation_enabled()) {
    stdout_log(spdlog::level::warn, "desktop.shell",
               "WebDriver automation was asked for, but only the desktop window build offers it");
  }
  // The door's refusals of who sent a request or where go to the audit log.
  shell->set_refusal_callback([state](std::string_view reason, std::string_view path) {
    state->log_authorized_action("auth.audit", fmt::format("desktop.door.{}", reason), core::unauthenticated_actor,
                                 std::nullopt, json::quoted_value(path), "denied");
  });
  if (auto listening = shell->listen(); !listening) {
    fail_startup("unable to build the Tessellar shell application", listening.error());
  }
  run_shell(*shell, *state, [shell, headless, &context] {
    if (!headless) {
      const auto& window = context.main_window;
      stdout_log(spdlog::level::info, "desktop.shell",
                 fmt::format("This build has no desktop window; open the address below as the {} window \"{}\" ({}x{})",
                             window.label, window.title, window.width, window.height));
    }
    std::printf("Tessellar listening at %s\n", shell->launch_url().c_str());
    std::fflush(stdout);
  });
}

}  // namespace tessellar::app
