#include "live/agent_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <system_error>

#include "core/app_events.hpp"
#include "core/database.hpp"
#include "core/session_tracking.hpp"
#include "core/tessellar_paths.hpp"
#include "json/writer.hpp"
#include "live/lane_confinement.hpp"
#include "live/lane_sign_in_refresh.hpp"
#include "live/live_seams.hpp"
#include "live/session_runtime.hpp"
#include "pi/pi_agent_files.hpp"
#include "pi/pi_environment.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/provider_relay.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_files.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/pty.hpp"
#include "platform/scheduler.hpp"
#include "platform/utf8.hpp"
#include "sessions/terminal_attachments.hpp"
#include "skills/runtime_skills.hpp"

namespace tessellar::live {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";
// Pi gone while something it started still holds the terminal: what is still buffered is read, then the reader ends.
constexpr auto exit_drain = std::chrono::milliseconds(200);
// A write that Pi does not take within this time fails rather than holding the writer for ever.
constexpr auto write_limit = std::chrono::seconds(5);

std::string output_event(std::string_view session_id, std::string_view text) {
  std::string detail = "{\"sessionId\":";
  json::append_quoted(detail, session_id);
  detail += ",\"data\":";
  json::append_quoted(detail, text);
  detail += '}';
  return script_safe_json(detail);
}

// A launch with what the child is handed beside it: its bridge binding and its confinement.
struct TerminalStart {
  AgentTerminalSession::Launch launch;
  SessionTools tools;
  LaneConfinement confinement;
};

// The terminal's Pi is the session's agent with its model, as untrusted as its lane's: it runs as a lane's Pi runs
// (confined by the lane's rule set, in the lane's own home, temporary and agent folders) and with the lane's tools.
core::Outcome<TerminalStart> build_launch(core::AppState& state, std::string_view session_id,
                                          const fs::path& transcript_path, const fs::path& sessions_dir,
                                          const fs::path& cwd) {
  auto resolved = TESSELLAR_TRY(pi::resolve_pi_runtime());
  const auto extension = TESSELLAR_TRY(resolve_tool_extension_path());
  const auto root = TESSELLAR_TRY(core::default_tessellar_root());
  LaunchSettings settings;
  if (auto error = read_launch_settings_error(root, settings)) return core::failure(std::move(*error));
  const auto plan = TESSELLAR_TRY(
      skills::resolve_managed_pi_skill_launch_plan(session_id, state.services().session_worker_contexts.get()));
  const auto snapshot = TESSELLAR_TRY(resolve_runtime_authorization_snapshot(session_id));
  // Opened by hand, the window must show the session rather than Pi's first-start intro (the lane's agent folder
  // takes the managed settings).
  if (auto marked = pi::mark_pi_intro_shown(resolved.agent_dir); !marked) {
    state.log("warn", "sessions.terminal.spawn", marked.error().text);
  }
  const LaneHome lane =
      TESSELLAR_TRY(prepare_lane_home(root, session_id, resolved.agent_dir, platform::env_text("HOME").value_or("")));

  // Pi works where the transcript's header says, which the session's lanes could write: it follows the terminal's
  // folder, the one its grants are for, as at a live start.
  TESSELLAR_TRY(pi::move_session_file_header_cwd(transcript_path, cwd));

  // Interactive: no RPC mode. The folder's project settings are not taken ("--no-approve"), as the lane's own Pi
  // takes none: other sessions of the project write the checkout the terminal works in, and Pi would run the shell
  // and command prefix they name with this session's reach. Nor is Pi's question whether to trust the folder asked,
  // which a key sent to the terminal (the start-up nudge) would answer for the user.
  TerminalStart start;
  AgentTerminalSession::Launch& launch = start.launch;
  launch.program = resolved.executable_path;
  launch.cwd = cwd;
  launch.args = {"--session",    transcript_path.string(), "--session-dir", sessions_dir.string(),
                 "--no-approve", "--no-extensions",        "--extension",   extension.string()};
  settings.append_extension_args(launch.args);
  for (const auto& dir : plan.skill_dirs) {
    launch.args.push_back("--skill");
    launch.args.push_back(dir.string());
  }
  // As in a live start: Pi would reopen the transcript on its own default model.
  std::ranges::copy(pi::transcript_model_launch_args(transcript_path), std::back_inserter(launch.args));

  pi::ChildCommand command(resolved.executable_path);
  command.set_env("TERM", "xterm-256color");
  command.set_env("COLORTERM", "truecolor");
  if (auto shell = pi::resolve_user_shell_environment()) {
    for (const auto& [name, value] : *shell) command.set_env(name, value);
  }
  // The lane's Pi variables win over the login shell's: a profile exporting PI_CODING_AGENT_DIR would run the
  // terminal's Pi on the user's own agent folder, their credentials in reach and no relay.
  command.remove_env("PI_PACKAGE_DIR");
  command.set_env("PI_CODING_AGENT_DIR", lane.agent.string());
  for (const auto& [name, value] : settings.packaged_env_pairs()) command.set_env(name, value);
  if (resolved.source == "bundled" && resolved.package_dir) {
    const std::string npmrc = (*resolved.package_dir / ".npmrc").string();
    command.set_env("PI_PACKAGE_DIR", resolved.package_dir->string());
    command.set_env("NPM_CONFIG_USERCONFIG", npmrc);
    command.set_env("npm_config_userconfig", npmrc);
  }
  if (resolved.bun_path) {
    if (auto path = pi::resolve_effective_subprocess_path(resolved)) command.set_env("PATH", *path);
  }
  // The pinned runtime is verified file by file; it must not fetch tools or update itself at start-up.
  command.set_env("PI_OFFLINE", "1");
  // Pi's caches are the live runtimes' own, kept warm by them.
  pi::apply_pi_cache_environment(command, resolved, lane.agent);
  const auto toolchains = apply_lane_home_environment(command.env, lane, settings.lanes_confined());
  // As a lane's: its providers through the application's relay, with none of the user's keys or sign-ins, and none
  // of the provider variables the user's shell set.
  pi::HeldRelayKey relay_key(
      TESSELLAR_TRY(pi::write_lane_credentials(resolved.agent_dir, lane.agent, bridge_environment(state).url(),
                                               session_id, pi::launch_model_provider(launch.args), command.env)));
  if (pi::holds_sign_in_copies(relay_key.key())) refresh_lane_sign_ins_soon(state);
  start.tools = TESSELLAR_TRY(give_session_tools(state, command, session_id, snapshot));
  launch.process_tree = platform::new_process_tree();
  command.set_env(std::string(platform::process_tree_variable), launch.process_tree);
  launch.env = std::move(command.env);

  std::vector<fs::path> repositories;
  if (auto db = core::open_connection()) repositories = session_project_repositories(*db, session_id);
  const LaneFolders folders{
      .storage_root = root,
      .workspace = cwd,
      .session_dir = sessions_dir,
      .lane_dir = lane.dir,
      .readable =
          lane_readable_paths(extension, plan, settings, resolved, bridge_environment(state).tool_parameters_path()),
      .home_readable = lane_home_readable(toolchains, settings.lane_readable_folders, repositories)};
  start.confinement = TESSELLAR_TRY(begin_lane_confinement(settings.confine_agents, folders));
  TESSELLAR_TRY(finish_lane_confinement(start.confinement, folders));
  launch.relay_key = relay_key.take();
  return start;
}

}  // namespace

std::string decode_terminal_bytes(std::string& carry, std::string_view bytes) {
  std::string in = std::move(carry);
  carry.clear();
  in.append(bytes);
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t length = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
    } else {
      out.append(replacement);
      ++i;
      continue;
    }
    std::size_t j = 1;
    bool bad = false;
    for (; j < length && i + j < in.size(); ++j) {
      const auto d = static_cast<unsigned char>(in[i + j]);
      unsigned char low = 0x80, high = 0xBF;
      if (j == 1) {
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;  // no surrogates
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
      }
      if (d < low || d > high) {
        bad = true;
        break;
      }
    }
    if (bad) {
      // The longest valid start of a sequence counts as one bad character.
      out.append(replacement);
      i += j;
      continue;
    }
    if (j < length) {
      carry = in.substr(i);
      break;
    }
    out.append(in, i, length);
    i += length;
  }
  return out;
}

void append_bounded_output(std::string& output, std::string_view text, std::size_t limit) {
  output.append(text);
  if (output.size() <= limit) return;
  // Trimmed to three quarters, so that a terminal at the limit does not move its whole text on every read.
  output.erase(0, platform::code_point_boundary_after(output, output.size() - limit / 4 * 3));
}

AgentTerminalSession::AgentTerminalSession(core::AppHandle app, std::string session_id, std::string window_label,
                                           Launch launch, int pid, int master_fd)
    : app_(std::move(app)),
      session_id_(std::move(session_id)),
      launch_(std::move(launch)),
      pid_(pid),
      window_label_(std::move(window_label)),
      master_fd_(master_fd),
      output_(agent_terminal_banner) {}

AgentTerminalSession::~AgentTerminalSession() {
  if (master_fd_ >= 0) ::close(master_fd_);
}

core::Outcome<std::shared_ptr<AgentTerminalSession>> AgentTerminalSession::spawn(
    const core::AppHandle& app, std::string session_id, const fs::path& transcript_path, const fs::path& sessions_dir,
    const fs::path& cwd, std::string window_label) {
  auto start = TESSELLAR_TRY(build_launch(app.state(), session_id, transcript_path, sessions_dir, cwd));
  auto& launch = start.launch;
  std::vector<std::string> argv{launch.program.string()};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env;
  for (const auto& [name, value] : launch.env) env.push_back(name + "=" + value);

  const LaneLaunch confined = lane_launch(argv, start.tools.handoff.get(), start.confinement);
  app.state().log(
      "info", "sessions.terminal.confinement",
      "Agent terminal for session " + session_id + " runs " + start.confinement.description + " in " + cwd.string());
  auto child =
      platform::start_pty_process(confined.argv, env, cwd, agent_terminal_rows, agent_terminal_cols, confined.passed);
  if (!child) {
    pi::end_relay_key(launch.relay_key);
    if (child.error().stage == platform::PtyStartError::Stage::create)
      return core::failure("Unable to create terminal PTY: " + child.error().cause);
    return core::failure("Unable to spawn terminal pi session: " + child.error().cause);
  }
  platform::record_process_tree(launch.process_tree, child->pid);
  app.state().log("info", "sessions.terminal.spawn",
                  "Started agent terminal for session " + session_id + " (pid " + std::to_string(child->pid) + ")");
  auto session = std::make_shared<AgentTerminalSession>(app, std::move(session_id), std::move(window_label),
                                                        std::move(launch), child->pid, child->master_fd);
  const int reader_fd = ::dup(child->master_fd);
  if (reader_fd < 0) {
    const std::string cause = std::strerror(errno);
    session->end_unread();
    return core::with_context(cause, "Unable to clone terminal PTY reader");
  }
  ::fcntl(reader_fd, F_SETFD, FD_CLOEXEC);
  // The scheduler owns the reader, which ends Pi once the scheduler stops: exit joins it.
  if (!app.state().scheduler().run_on_thread([session, reader_fd] { session->read_loop(reader_fd); })) {
    ::close(reader_fd);
    session->end_unread();
    return core::failure(std::string("Unable to start the terminal reader: ") +
                         (app.state().scheduler().stopped() ? "Tessellar is shutting down" : std::strerror(EAGAIN)));
  }
  app.state().scheduler().run_after(std::chrono::milliseconds(300), [session] {
    if (!session->ended()) (void)session->write_input("\r");
  });
  return session;
}

// A terminal whose reader never started: nobody else will wait for Pi.
void AgentTerminalSession::end_unread() {
  shutdown_requested_ = true;
  (void)platform::end_process_group(pid_, {.terminate = false, .child_mutex = &child_mutex_, .reaped = &reaped_});
  ended_ = true;
  platform::end_process_tree(launch_.process_tree, session_teardown_grace());
  pi::end_relay_key(launch_.relay_key);
}

std::string AgentTerminalSession::window_label() const {
  std::lock_guard lock(label_mutex_);
  return window_label_;
}

void AgentTerminalSession::relay(std::string_view text) {
  {
    std::lock_guard lock(output_mutex_);
    append_bounded_output(output_, text, agent_terminal_output_limit);
  }
  std::lock_guard lock(label_mutex_);
  if (window_label_.empty()) return;
  // No window with the label: the text is kept all the same.
  (void)app_.deliver_window_event(window_label_, "agent-terminal-output", output_event(session_id_, text));
}

core::Outcome<void> AgentTerminalSession::write_input(std::string_view text) {
  std::lock_guard lock(writer_mutex_);
  std::size_t written = 0;
  const auto until = Clock::now() + write_limit;
  while (written < text.size()) {
    const ssize_t n = ::write(master_fd_, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN)
      return core::failure(std::string("Unable to write to terminal PTY: ") + std::strerror(errno));
    if (Clock::now() >= until)
      return core::failure(std::string("Unable to write to terminal PTY: ") + std::strerror(ETIMEDOUT));
    pollfd ready{master_fd_, POLLOUT, 0};
    ::poll(&ready, 1, 50);
  }
  relay(text);
  return {};
}

core::Outcome<std::string> AgentTerminalSession::buffer() const {
  std::lock_guard lock(output_mutex_);
  return output_;
}

core::Outcome<void> AgentTerminalSession::resize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(master_mutex_);
  if (auto set = platform::set_pty_size(master_fd_, rows, cols); !set)
    return core::with_context(set.error(), "Unable to resize terminal PTY");
  return {};
}

void AgentTerminalSession::shutdown() {
  shutdown_requested_ = true;
  std::lock_guard lock(child_mutex_);
  if (!reaped_) ::kill(-pid_, SIGTERM);
}

void AgentTerminalSession::read_loop(int reader_fd) {
  std::string carry;
  char bytes[4096];
  std::optional<Clock::time_point> kill_at, exited_at;
  while (true) {
    pollfd ready{reader_fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) > 0) {
      const ssize_t n = ::read(reader_fd, bytes, sizeof bytes);
      if (n > 0) {
        relay(decode_terminal_bytes(carry, std::string_view(bytes, static_cast<std::size_t>(n))));
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR || errno == EAGAIN) continue;
      break;  // EIO: every holder of the terminal's other side has closed it
    }
    const auto now = Clock::now();
    if (!shutdown_requested_ && app_.state().scheduler().stopped()) shutdown();
    if (shutdown_requested_ && !kill_at) kill_at = now + session_teardown_grace();
    if (kill_at && now >= *kill_at) ::kill(-pid_, SIGKILL);
    if (!exited_at && platform::child_has_ended(pid_)) exited_at = now;
    if (exited_at && now - *exited_at >= exit_drain) break;
  }
  if (!carry.empty()) relay(replacement);
  ::close(reader_fd);
  finish();
}

void AgentTerminalSession::finish() {
  // Pi is always waited for; what it left in its group goes with it.
  (void)platform::end_process_group(
      pid_, {.grace = session_teardown_grace(), .child_mutex = &child_mutex_, .reaped = &reaped_});
  // What Pi's tools started in groups and sessions of their own ends with it.
  platform::end_process_tree(launch_.process_tree, session_teardown_grace());
  pi::end_relay_key(launch_.relay_key);
  app_.state().log("info", "sessions.terminal.exit", "Agent terminal for session " + session_id_ + " ended");

  auto& tracking = app_.state().sessions();
  // Released by whoever shut it down (they clear the state and the marker); otherwise only while the state still
  // holds this terminal, so that a terminal opened again for the session is left alone.
  if (!shutdown_requested_) {
    auto held = tracking.get_terminal_session(session_id_);
    if (held && held->get() == this) {
      (void)tracking.clear_terminal_window(session_id_);
      (void)tracking.remove_terminal_session(session_id_);
      if (auto root = core::default_tessellar_root())
        (void)sessions::clear_session_terminal_attachment_at(*root, session_id_);
    }
  }
  const core::SessionChangeEvent detach{{session_id_}, "sessions.terminal.detach"};
  (void)core::emit_window_event(app_, "tessellar:session-change", detach);
  const std::string label = window_label();
  if (!label.empty()) (void)app_.deliver_window_event(label, "tessellar:session-change", json::to_text(detach));
  ended_ = true;
}

}  // namespace tessellar::live
