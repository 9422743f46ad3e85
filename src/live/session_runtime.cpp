/*
 * Runs one Pi process for a session and talks to it in JSON lines over its pipes. spawn prepares
 * the lane's folders, environment, credentials and confinement, starts the process, fills a
 * SessionRuntime and last of all starts two reader threads. Commands go out through
 * send_command_async, which files a promise under the command's id before writing to stdin; parsed
 * output lines go to handle_payload. Stream events are published to the remote state first and
 * then shown in the window if it follows the session. Separate mutexes guard the child, stdin,
 * pending requests, stream, stderr tail and closed flags, and dropping the last shared pointer
 * ends the process.
 */
#include "live/session_runtime.hpp"
#include "core/text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "core/app_events.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/remote_state.hpp"
#include "core/session_tracking.hpp"
#include "core/tessellar_paths.hpp"
#include "json/api.hpp"
#include "json/tree_text.hpp"
#include "live/bridge_handoff.hpp"
#include "live/lane_confinement.hpp"
#include "live/lane_sign_in_refresh.hpp"
#include "live/live_seams.hpp"
#include "pi/pi_agent_files.hpp"
#include "pi/pi_environment.hpp"
#include "pi/pi_rpc.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/provider_relay.hpp"
#include "pi/session_diagnostics.hpp"
#include "pi/session_files.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/utf8.hpp"
#include "platform/window_labels.hpp"
#include "sessions/session_rows.hpp"
#include "skills/runtime_skills.hpp"

namespace tessellar::live {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

}  // namespace

std::string fresh_uuid() {
  // A version 4 UUID in its hyphenated lower-case form.
  const std::string hex = core::generate_uuid_id("x").substr(2);
  // The "x" and the character after it are cut off above, so the offsets 0, 8, 12, 16 and 20 split
  // 32 hex digits into groups of 8, 4, 4, 4 and 12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

namespace {

// Describes a path for the logs without ever failing on a missing one: the error_code overloads of
// status report trouble through ec where the plain ones would throw.
std::string path_diagnostic(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  const bool exists = !ec && status.type() != fs::file_type::not_found;
  const bool has_parent = path.has_parent_path() && path.parent_path() != path;
  bool parent_exists = false;
  if (has_parent) {
    std::error_code parent_ec;
    const auto parent_status = fs::status(path.parent_path(), parent_ec);
    parent_exists = !parent_ec && parent_status.type() != fs::file_type::not_found;
  }
  return fmt::format("{} [exists={} dir={} file={} parent={} parent_exists={}]", path.string(), exists,
                     exists && fs::is_directory(status), exists && fs::is_regular_file(status),
                     has_parent ? path.parent_path().string() : "<none>", parent_exists);
}

// Joins with ", ", so "a" and "b" give "a, b"; an empty list gives the caller's placeholder, which
// keeps a log field from being blank.
std::string join_or(const std::vector<std::string>& items, std::string_view empty) {
  if (items.empty()) return std::string(empty);
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Writes the whole text to a non-blocking pipe.
std::optional<std::string> write_all(int fd, std::string_view text) {
  // A pipe may take only part of the text, so the count of bytes written moves the start of the
  // next write until the whole text is out. Nothing is returned on success, the system's error
  // text on failure.
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t sent = ::write(fd, text.data() + written, text.size() - written);
    if (sent > 0) {
      written += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // The pipe is full: wait up to a second for room, then try again. The poll's own result is not
    // needed, since the next write tells whether there is room or the pipe has broken.
    if (sent < 0 && errno == EAGAIN) {
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, 1000);
      continue;
    }
    return std::string(std::strerror(errno));
  }
  return std::nullopt;
}

// Reads a pipe to its end, handing over each line without its line end; false from the sink stops early.
template <class Sink>
std::optional<std::string> read_lines(int fd, Sink&& sink) {
  // Holds the start of a line whose end has not been read yet, so a line may span any number of
  // reads.
  std::string pending;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      // Hands over each complete line in the buffer. A chunk "a\nb" gives the sink "a", moves
      // start to 2, and the erase below leaves "b" to be joined with the next read.
      for (auto end = pending.find('\n', start); end != std::string::npos; end = pending.find('\n', start)) {
        if (!sink(std::string_view(pending).substr(start, end - start))) return std::nullopt;
        start = end + 1;
      }
      pending.erase(0, start);
      continue;
    }
    // The other end has closed. A last line without a line feed is still handed over, and the
    // sink's answer no longer matters because reading ends here.
    if (got == 0) {
      if (!pending.empty()) sink(std::string_view(pending));
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    // Nothing to read at the moment. The wait has no limit, so a silent process costs no work; the
    // poll also returns when the other end closes, and the next read then sees the end.
    if (errno == EAGAIN) {
      pollfd ready{fd, POLLIN, 0};
      ::poll(&ready, 1, -1);
      continue;
    }
    return std::string(std::strerror(errno));
  }
}

// The commands that add nothing to Pi's conversation: reads, and settings of the model and of compaction.
bool leaves_conversation(std::string_view type) {
  // A command type outside this list, an empty or unknown one included, counts as touching the
  // conversation. A new read-only command has to be added here to be left out.
  static constexpr std::array<std::string_view, 7> kept{
      "get_state", "get_available_models", "get_session_stats",  "get_commands",
      "set_model", "set_thinking_level",   "set_auto_compaction"};
  return std::find(kept.begin(), kept.end(), type) != kept.end();
}

// read_lines has already taken off the line feed, so for its callers this mostly removes the
// carriage return of a "\r\n" line end.
std::string strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

// Keeps a text within 4000 code points. One of 5000 is cut after 3999 and gets the ellipsis as its
// 4000th; one of exactly 4000 is returned whole. Cutting at a code point's offset never splits a
// UTF-8 sequence.
std::string truncate_chars(std::string_view text) {
  if (platform::code_point_count(text) <= 4000) return std::string(text);
  const std::size_t cut = platform::code_point_offset(text, 3999);
  return std::string(text.substr(0, cut)) + "…";
}

std::string script_safe_json(std::string_view json_text) {
  return platform::script_safe_json(json_text);
}

// Collects the paths the lane may read outside its own folders, for LaneFolders in spawn. Optional
// parts are added only when they are set, and the same path may appear more than once, as nothing
// here removes duplicates.
std::vector<fs::path> lane_readable_paths(const fs::path& extension, const skills::ManagedPiSkillLaunchPlan& plan,
                                          const LaunchSettings& settings, const pi::ResolvedPiRuntime& resolved,
                                          const std::string& tool_parameters) {
  std::vector<fs::path> out{extension, resolved.executable_path.parent_path()};
  if (resolved.package_dir) out.push_back(*resolved.package_dir);
  // The application's own files wherever they lie (a checkout in the user's home among them), which are read beside
  // their entry points: the Pi runtime's folder, the tool extension's, the packaged extensions' packages.
  if (resolved.bun_path) out.push_back(resolved.bun_path->parent_path());
  if (resolved.manifest_path) out.push_back(resolved.manifest_path->parent_path());
  out.push_back(extension.parent_path());
  if (settings.subagents) {
    out.push_back(settings.subagents->skills_path);
    out.push_back(settings.subagents->prompts_path);
    if (settings.subagents->details.package_root) out.emplace_back(*settings.subagents->details.package_root);
  }
  // The processes package has no prompts folder to grant, unlike the subagents one above.
  if (settings.processes) {
    out.push_back(settings.processes->skills_path);
    if (settings.processes->details.package_root) out.emplace_back(*settings.processes->details.package_root);
  }
  if (!tool_parameters.empty()) out.emplace_back(tool_parameters);
  for (const auto& dir : plan.skill_dirs) out.push_back(dir);
  for (const auto& path : settings.extra_extensions) out.emplace_back(path);
  if (settings.subagents) out.push_back(settings.subagents->extension_path);
  if (settings.processes) out.push_back(settings.processes->extension_path);
  // The managed skills, which the lane's agent folder links to.
  out.push_back(resolved.agent_dir / "skills");
  return out;
}

// Lists the local repositories of the session's project. A failed prepare or bind gives an empty
// list, the same as a project without repositories, so a caller cannot tell the two apart.
std::vector<fs::path> session_project_repositories(const core::sqlite::Connection& db, std::string_view session_id) {
  std::vector<fs::path> out;
  auto statement = db.prepare(
      "SELECT r.local_path FROM repositories r JOIN sessions s ON s.project_id = r.project_id WHERE s.id = ?1");
  if (!statement || !statement->bind(1, session_id)) return out;
  // A failed step reads as false and ends the loop, keeping the rows found so far. Rows with a
  // null or relative path are skipped.
  while (statement->step().value_or(false))
    if (auto path = statement->column_optional_text(0); path && fs::path(*path).is_absolute()) out.emplace_back(*path);
  return out;
}

core::Outcome<SessionTools> give_session_tools(core::AppState& state, pi::ChildCommand& command,
                                               std::string_view session_id,
                                               const RuntimeAuthorizationSnapshot& snapshot) {
  auto& bridge = bridge_environment(state);
  // Made anew for each launch. The same id goes to bind_client and into the binding, so the bridge
  // and the lane name the same client.
  const std::string client_id = core::generate_uuid_id("bridge-client");
  SessionTools out;
  out.binding = BridgeBinding{bridge.url(),
                              bridge.bind_client(client_id, session_id, snapshot.authorization_context),
                              bridge.instance_id(),
                              client_id,
                              std::string(session_id),
                              snapshot.authorization_context};
  // The handoff is opened from the finished binding, so every field above has to be filled first.
  out.handoff = TESSELLAR_TRY(open_bridge_handoff(out.binding));
  command.set_env(std::string(bridge_handoff_variable), "3");
  command.set_env("TESSELLAR_TOOL_PARAMETERS_PATH", bridge.tool_parameters_path());
  // Nothing a lane's tools run needs to find the application's files.
  command.remove_env("TESSELLAR_STORAGE_ROOT");
  // dump throws on text that is not valid UTF-8, which a tool's name or description could hold.
  // The exception becomes an ordinary failure and the launch stops.
  try {
    json tools = json::array();
    for (const auto& tool : snapshot.allowed_tools) {
      tools.push_back(
          {{"name", tool.name}, {"description", tool.description}, {"requiredPermission", tool.required_permission}});
    }
    command.set_env("TESSELLAR_ALLOWED_COMMANDS_JSON", tools.dump());
  } catch (const std::exception& error) {
    return core::failure(std::string("Unable to serialize allowed tools: ") + error.what());
  }
  return out;
}

// ---- the record ------------------------------------------------------------------------------------------------

SessionRuntime::SessionRuntime(core::AppHandle app, SpawnRequest request)
    : app_(std::move(app)),
      instance_id_(fresh_uuid()),
      session_id_(std::move(request.session_id)),
      session_dir_(std::move(request.session_dir)),
      session_path_(std::move(request.session_path)),
      cwd_(std::move(request.cwd)),
      reload_capability_{"unknown", std::nullopt},
      compact_capability_{"supported", std::nullopt},
      auto_compact_capability_{"unknown", std::nullopt} {}

// Dropping a runtime always ends its process.
SessionRuntime::~SessionRuntime() {
  // Nothing will end a run here any more.
  release_run_end_waiters();
  // Waits for the process to end, so no Pi outlives its runtime.
  end_child(true);
  std::lock_guard lock(stdin_mutex_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // A negative descriptor is what send_command_async reads as a closed stdin; the mutex keeps the
  // close from falling into the middle of a write.
  stdin_fd_ = -1;
}

// Returns when the stdout reader reports its end or at the deadline, whichever comes first, and
// does not tell the caller which of the two it was.
void SessionRuntime::wait_for_output_end(std::chrono::steady_clock::time_point deadline) {
  (void)output_ended_.wait_until(deadline);
}

void SessionRuntime::log(std::string_view level, std::string_view target, std::string_view message) const {
  app_.state().log(level, target, message);
}

// Ends Pi in one of two ways. With wait false a running Pi only gets SIGTERM and is left unreaped,
// so a later call with wait true can finish the work; with wait true, or when the child has
// already ended, its group is ended and the rest of its process tree after it.
void SessionRuntime::end_child(bool wait) {
  // What the relay opened for this Pi closes as it goes, whatever ends it.
  pi::end_relay_key(relay_key_);
  {
    std::lock_guard lock(child_mutex_);
    // Nothing was started, or an earlier call has already reaped the child. Without this check a
    // signal could hit an unrelated process that was given the same pid later.
    if (pid_ <= 0 || child_reaped_) return;
    if (!wait && !platform::child_has_ended(pid_)) {
      ::kill(-pid_, SIGTERM);
      return;
    }
    // The negative pid in the kill above and this call both address the whole process group, not
    // Pi alone.
    platform::end_process_group(pid_, {.grace = session_teardown_grace()});
    child_reaped_ = true;
  }
  // Pi's tools run in process groups and sessions of their own: they end with Pi all the same.
  platform::end_process_tree(process_tree_, session_teardown_grace());
}

// ---- launch ----------------------------------------------------------------------------------------------------

core::Outcome<std::shared_ptr<SessionRuntime>> SessionRuntime::spawn(
    const core::AppHandle& app, const SpawnRequest& request, const skills::ManagedPiSkillLaunchPlan& plan,
    const RuntimeAuthorizationSnapshot& snapshot, const std::function<core::Outcome<void>()>& folder_ready,
    ConfinementHead* confinement_head) {
  auto extension = TESSELLAR_TRY(resolve_tool_extension_path());

  const auto root = TESSELLAR_TRY(core::default_tessellar_root());
  // Filled through the reference by the next call, which returns a text only when reading fails.
  LaunchSettings settings;
  if (auto error = read_launch_settings_error(root, settings)) return core::failure(std::move(*error));

  const auto resolved = TESSELLAR_TRY(pi::resolve_pi_runtime());
  const auto health = resolved.health();

  std::vector<std::string> args = {"--offline",
                                   "--mode",
                                   "rpc",
                                   "--session",
                                   request.session_path.string(),
                                   "--session-dir",
                                   request.session_dir.string(),
                                   "--no-extensions",
                                   "--extension",
                                   extension.string()};
  settings.append_extension_args(args);
  std::vector<std::string> skill_dirs;
  for (const auto& dir : plan.skill_dirs) {
    // The flag is repeated for each folder, so two skill folders add four arguments. skill_dirs
    // keeps the same paths as text for the log line below.
    args.push_back("--skill");
    args.push_back(dir.string());
    skill_dirs.push_back(dir.string());
  }
  // Pi reopens a transcript with its own default model: the transcript's last one is given back.
  std::ranges::copy(pi::transcript_model_launch_args(request.session_path), std::back_inserter(args));

  // These descriptions are taken once and serve both the request log and the failure text, so the
  // two can be compared. The working folder's is taken later, when that folder is ready.
  const std::string pi_diag = path_diagnostic(resolved.executable_path);
  const std::string dir_diag = path_diagnostic(request.session_dir);
  const std::string path_diag = path_diagnostic(request.session_path);
  const std::string ext_diag = path_diagnostic(extension);
  const std::string extras = join_or(settings.extra_extensions, "<none>");
  const std::string subagents_diag = settings.subagents ? settings.subagents->extension_path.string() : "<disabled>";
  const std::string processes_diag = settings.processes ? settings.processes->extension_path.string() : "<disabled>";
  pi::ChildCommand command(resolved.executable_path);
  // The lane's own home, temporary and agent folders: nothing its tools write there is read by anyone else.
  const auto user_home = platform::env_text("HOME").value_or("");
  // Comes before the environment is built, because both calls below take the lane's folders from
  // it.
  const LaneHome lane = TESSELLAR_TRY(prepare_lane_home(root, request.session_id, resolved.agent_dir, user_home));
  const auto shell_path = pi::apply_launch_environment(command, resolved, lane.agent);
  const auto toolchains = apply_lane_home_environment(command.env, lane, settings.lanes_confined());
  TESSELLAR_TRY(pi::move_session_file_header_cwd(request.session_path, request.cwd));
  // Copied and not moved: args is still read below for the provider Pi starts on, which the
  // transcript's model arguments may decide, and is kept in launch_args_.
  command.args = args;

  auto& bridge = bridge_environment(app.state());
  // Its providers through the application's relay: no key or sign-in of the user's reaches the lane. The key opens the
  // provider Pi starts on, until the application moves it to another.
  pi::HeldRelayKey relay_key(TESSELLAR_TRY(pi::write_lane_credentials(
      resolved.agent_dir, lane.agent, bridge.url(), request.session_id, pi::launch_model_provider(args), command.env)));
  // Asked only when the lane was given copies of sign-ins; a lane without them has nothing to
  // refresh.
  if (pi::holds_sign_in_copies(relay_key.key())) refresh_lane_sign_ins_soon(app.state());
  auto [binding, handoff] = TESSELLAR_TRY(give_session_tools(app.state(), command, request.session_id, snapshot));
  for (const auto& [name, value] : settings.packaged_env_pairs()) command.set_env(name, value);
  command.cwd = request.cwd;
  const std::string process_tree = platform::new_process_tree();
  // Child processes inherit environment variables, so the mark also reaches tools that leave Pi's
  // process group. The same value is kept in process_tree_, which end_child passes to
  // end_process_tree.
  command.set_env(std::string(platform::process_tree_variable), process_tree);

  // Built only now because it needs the resolved runtime, the settings, the skills plan and the
  // bridge's parameter path together.
  auto readable = lane_readable_paths(extension, plan, settings, resolved, bridge.tool_parameters_path());
  LaneFolders folders{
      .storage_root = root,
      .workspace = request.cwd,
      .session_dir = request.session_dir,
      .lane_dir = lane.dir,
      .readable = std::move(readable),
      .home_readable = lane_home_readable(toolchains, settings.lane_readable_folders, request.project_repositories)};
  // All but the workspace's own grants: the rule set is most of the work before the spawn.
  LaneConfinement confinement =
      TESSELLAR_TRY(begin_lane_confinement(settings.confine_agents, folders, confinement_head));
  // The working folder may still be in the making (the caller's worktree): all the above went on beside it.
  if (folder_ready) TESSELLAR_TRY(folder_ready());
  // Taken after folder_ready, as a worktree still being made would otherwise be logged as missing.
  const std::string cwd_diag = path_diagnostic(request.cwd);
  app.state().log(
      "info", "sessions.runtime.spawn.request",
      fmt::format("Session {} spawn request: pi={} runtime_source={} runtime_mode={} runtime_version={} cwd={} "
                  "session_dir={} session_path={} tessellar_extension={} bundled_subagents_extension={} "
                  "bundled_processes_extension={} extra_extensions={} scoped_skills={} skill_context_hash={} "
                  "auth_tool_snapshot_hash={} allowed_tool_count={} shell_path={}",
                  request.session_id, pi_diag, health.source, health.mode, health.version.value_or("<unknown>"),
                  cwd_diag, dir_diag, path_diag, ext_diag, subagents_diag, processes_diag, extras,
                  join_or(skill_dirs, "<none>"), plan.context_hash, snapshot.hash, snapshot.allowed_tools.size(),
                  shell_path.value_or("<unavailable>")));

  // Adds the workspace's own grants that the first step left out. It has to follow folder_ready,
  // since the working folder may not have existed before that.
  TESSELLAR_TRY(finish_lane_confinement(confinement, folders));
  // handoff is a local of this function and lives past start_process, so what get() gives is still
  // valid when the process starts.
  const LaneLaunch launch = lane_launch(command.argv(), handoff.get(), confinement);
  app.state().log("info", "sessions.runtime.confinement",
                  fmt::format("Session {} runs {}", request.session_id, confinement.description));
  // What is started is launch.argv, built from the command, the handoff and the confinement, and
  // not the bare command line. The environment and working folder still come from the command.
  auto started = platform::start_process(launch.argv, command.env_entries(), command.cwd, launch.passed);
  // No process exists yet and no runtime has been made, so there is no child to end; the error is
  // logged and returned with the paths that went into the launch.
  if (!started) {
    const auto text = fmt::format(
        "Unable to start pi RPC process: {} (pi={} cwd={} session_dir={} session_path={} tessellar_extension={} "
        "bundled_subagents_extension={} bundled_processes_extension={} extra_extensions={})",
        started.error(), pi_diag, cwd_diag, dir_diag, path_diag, ext_diag, subagents_diag, processes_diag, extras);
    app.state().log("error", "sessions.runtime.spawn.failed",
                    fmt::format("Session {} spawn failed: {}", request.session_id, text));
    return core::failure(text);
  }
  app.state().log("info", "sessions.runtime.spawn",
                  fmt::format("Spawning live pi RPC runtime for session {} with extension {}", request.session_id,
                              extension.string()));

  // Has to be owned by a shared_ptr before start_readers runs, because that takes a weak pointer
  // to it.
  auto runtime = std::make_shared<SessionRuntime>(app, request);
  runtime->runtime_health_ = health;
  runtime->pi_executable_ = resolved.executable_path;
  runtime->tessellar_extension_path_ = extension;
  runtime->extra_extensions_ = settings.extra_extensions;
  runtime->subagents_extension_ = settings.subagents;
  runtime->processes_extension_ = settings.processes;
  runtime->skill_context_hash_ = plan.context_hash;
  // Hands the key over to the runtime; from here end_child is what closes it.
  runtime->relay_key_ = relay_key.take();
  runtime->auth_tool_snapshot_hash_ = snapshot.hash;
  runtime->skill_diagnostics_ = plan.diagnostics;
  runtime->shell_path_ = shell_path;
  runtime->launch_args_ = args;
  // Copied after the last set_env, so it is the complete environment the process was started with.
  runtime->launch_env_ = command.env;
  runtime->bridge_binding_ = std::move(binding);
  runtime->confinement_ = std::move(confinement.description);
  // From here dropping the runtime ends the process; until pid_ is set, end_child returns before
  // touching any child.
  runtime->pid_ = started->pid;
  runtime->process_tree_ = process_tree;
  platform::record_process_tree(process_tree, started->pid);
  runtime->stdin_fd_ = started->stdin_fd;
  // Started last: the threads read fields set above, such as bridge_binding_ and runtime_health_,
  // without a lock, so those must not change under them.
  runtime->start_readers(started->stdout_fd, started->stderr_fd);
  return runtime;
}

void SessionRuntime::start_readers(int stdout_fd, int stderr_fd) {
  // The readers hold the runtime weakly: a runtime nobody else holds is dropped, which ends its process and so
  // the readers. They are left to end on their own: the last holder of a runtime may be its reader, so no owner
  // could join them, and they touch nothing once the runtime is gone.
  std::weak_ptr<SessionRuntime> weak = weak_from_this();
  std::thread([weak, stdout_fd] {
    auto failure = read_lines(stdout_fd, [&](std::string_view raw) {
      const std::string line = strip_line_end(raw);
      if (line.empty()) return true;
      // Locked anew for each line and released after it, so a thread waiting for output holds no
      // reference and cannot keep the runtime alive.
      auto runtime = weak.lock();
      // Returning false makes read_lines stop without an error, and the thread goes on to close
      // its descriptor.
      if (!runtime) return false;
      json parsed;
      try {
        parsed = ::tessellar::json::parse_tree(line);
      } catch (const std::exception& error) {
        // A line that is not valid JSON is logged and shown in the stream as an error event, and
        // reading goes on with the next line. One stray line does not end the session.
        runtime->log("error", "sessions.rpc.parse",
                     fmt::format("Unable to parse pi RPC output for {}: {}", runtime->session_id(), error.what()));
        runtime->emit_stream_event_for_run(
            runtime->current_run_id(), ::tessellar::json::JsonValue(json{
                                           {"type", "error"},
                                           {"message", std::string("Unable to parse pi RPC output: ") + error.what()},
                                           {"source", "tessellar"}}));
        return true;
      }
      runtime->handle_payload(::tessellar::json::JsonValue(std::move(parsed)));
      return true;
    });
    ::close(stdout_fd);
    // Only the end of stdout counts as the end of the process. If the runtime is already gone
    // there is nobody left to tell.
    if (auto runtime = weak.lock()) {
      runtime->handle_process_end(failure ? "Unable to read pi RPC output: " + *failure : "pi RPC process exited");
      // Set after handle_process_end, so whoever is released by it finds that work done.
      runtime->output_end_.set_value();
    }
  }).detach();
  // Works like the stdout reader, but its lines are plain text: each goes to the tail, to the log
  // and, during a delivery, to the session's diagnostics.
  std::thread([weak, stderr_fd] {
    auto failure = read_lines(stderr_fd, [&](std::string_view raw) {
      const std::string line = std::string(core::trim_ascii_white_space(strip_line_end(raw)));
      if (line.empty()) return true;
      auto runtime = weak.lock();
      if (!runtime) return false;
      runtime->push_stderr_tail_line(line);
      std::string suffix;
      // Ties the line to the run being worked on, if there is one. A delivery whose start has not
      // been counted yet has 0 attempts and is shown as attempt 1.
      if (auto delivery = runtime->current_active_delivery()) {
        suffix =
            fmt::format(" run={} attempt={}", delivery->run_id, std::max<std::uint64_t>(1, delivery->start_attempts));
      }
      // Pi's error output can echo the environment; the bridge token never reaches the log.
      std::string shown = line;
      const std::string& token = runtime->bridge_binding().token;
      if (!token.empty()) {
        for (auto at = shown.find(token); at != std::string::npos; at = shown.find(token))
          shown.replace(at, token.size(), "<redacted>");
      }
      runtime->log("warn", "sessions.rpc.stderr",
                   fmt::format("Session {}{} stderr: {}", runtime->session_id(), suffix, truncate_chars(shown)));
      runtime->append_stderr_diagnostic(shown);
      return true;
    });
    ::close(stderr_fd);
    // The end of stderr needs no handling of its own; only a failed read is worth a log line.
    if (failure) {
      if (auto runtime = weak.lock()) {
        runtime->log("warn", "sessions.rpc.stderr_read_failed",
                     fmt::format("Unable to read pi RPC stderr for {}: {}", runtime->session_id(), *failure));
      }
    }
  }).detach();
}

// ---- RPC channel -----------------------------------------------------------------------------------------------

core::Outcome<std::pair<std::string, std::future<RpcReply>>> SessionRuntime::send_command_async(
    const ::tessellar::json::JsonValue& request) {
  // Refused before anything is registered, so a closed runtime collects no pending entries.
  if (closed()) return core::failure(std::string("Session runtime is no longer available"));
  const auto& tree = request.get();
  // The id is what a reply is matched by, so a command without a text id could never be answered.
  if (!tree.is_object() || !tree.contains("id") || !tree["id"].is_string()) {
    return core::failure(std::string("RPC command is missing an id"));
  }
  const std::string id = tree["id"].get<std::string>();
  if (!leaves_conversation(tree.value("type", ""))) conversation_touched_ = true;  // before Pi can read it
  std::future<RpcReply> reply;
  {
    // Registered before the write, because Pi's reply can reach the reader thread before write_all
    // has returned. A second command with the same id replaces the first one's promise, and the
    // first waiter then gets the channel-closed failure.
    std::lock_guard lock(pending_mutex_);
    std::promise<RpcReply> promise;
    reply = promise.get_future();
    pending_requests_.insert_or_assign(id, std::move(promise));
  }
  std::optional<std::string> failure;
  {
    // Held for the whole write, so two threads cannot mix their lines in the pipe. dump gives a
    // single line, with line feeds inside strings escaped, and the added one marks the command's
    // end.
    std::lock_guard lock(stdin_mutex_);
    if (stdin_fd_ < 0) {
      failure = "Session runtime stdin is closed";
    } else if (auto error = write_all(stdin_fd_, tree.dump() + "\n")) {
      failure = "Unable to send command to pi RPC process: " + *error;
    }
  }
  // A command that could not be written gets no reply, so its promise is taken out again before
  // the failure is returned.
  if (failure) {
    clear_pending_request(id);
    log("error", "sessions.rpc.send",
        fmt::format("Session {} failed to send command {}: {}", session_id_, id, *failure));
    return core::failure(*failure);
  }
  log("info", "sessions.rpc.send", fmt::format("Session {} sent command {}", session_id_, id));
  return std::pair{id, std::move(reply)};
}

RpcReply SessionRuntime::send_command_with_timeout(const ::tessellar::json::JsonValue& request,
                                                   std::chrono::milliseconds limit) {
  auto [id, reply] = TESSELLAR_TRY(send_command_async(request));
  return wait_for_reply(id, reply, limit);
}

// Sends all requests before waiting for the first reply, so Pi can work on them without a pause
// between. Answers come back in the order of the requests, one for each, and the limit applies to
// each wait separately.
std::vector<RpcReply> SessionRuntime::send_commands_together(const std::vector<::tessellar::json::JsonValue>& requests,
                                                             std::chrono::milliseconds limit) {
  std::vector<core::Outcome<std::pair<std::string, std::future<RpcReply>>>> sent;
  for (const auto& request : requests) {
    sent.push_back(send_command_async(request));
    if (!sent.back()) break;  // the channel is gone: what follows is not sent
  }
  std::vector<RpcReply> answers;
  // Requests that were never sent get the error of the send that failed. With four requests and a
  // failure on the second, sent holds two entries: the answers are the first reply and then the
  // same error three times. An empty list never reaches sent.back().
  for (auto& one : sent)
    answers.push_back(one ? wait_for_reply(one->first, one->second, limit) : RpcReply(std::unexpected(one.error())));
  while (answers.size() < requests.size()) answers.push_back(std::unexpected(sent.back().error()));
  return answers;
}

RpcReply SessionRuntime::wait_for_reply(std::string_view id, std::future<RpcReply>& reply,
                                        std::chrono::milliseconds limit) {
  // A Pi that has not answered yet may still be starting: loading the packaged extensions on a cold cache takes as
  // long as a delivery's start is given, well past one request's limit.
  if (!answered_) limit = std::max(limit, session_delivery_start_timeout());
  // The entry is removed on a timeout, so a reply that comes too late finds no promise waiting for
  // it.
  if (reply.wait_for(limit) != std::future_status::ready) {
    clear_pending_request(id);
    return core::failure("Timed out waiting for pi RPC response");
  }
  // get throws future_error when the promise was destroyed unfulfilled, for instance because its
  // entry was erased or replaced. Callers receive that as a failure, not as an exception.
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return core::failure("Pi RPC response channel closed before the runtime reported a result");
  }
}

// Does nothing for an unknown id. Erasing an entry destroys its promise, which wakes anyone still
// waiting on the future with a broken-promise error.
void SessionRuntime::clear_pending_request(std::string_view id) {
  std::lock_guard lock(pending_mutex_);
  if (auto it = pending_requests_.find(id); it != pending_requests_.end()) pending_requests_.erase(it);
}

void SessionRuntime::push_stderr_tail_line(std::string_view line) {
  const std::string trimmed = std::string(core::trim_ascii_white_space(line));
  if (trimmed.empty()) return;
  std::lock_guard lock(stderr_mutex_);
  // Keeps the newest lines within two bounds, 40 lines and 4000 code points, dropping the oldest
  // first. Forty lines of 150 code points make 6000, so 14 are dropped and 26 with 3900 remain. A
  // single line above 4000 is dropped as well and leaves the tail empty.
  stderr_tail_.push_back(trimmed);
  while (stderr_tail_.size() > 40) stderr_tail_.pop_front();
  auto total = [&] {
    std::size_t sum = 0;
    for (const auto& kept : stderr_tail_) sum += platform::code_point_count(kept);
    return sum;
  };
  while (!stderr_tail_.empty() && total() > 4000) stderr_tail_.pop_front();
}

std::vector<std::string> SessionRuntime::stderr_tail() const {
  // Copied under the lock, since the stderr reader may be adding lines at the same time.
  std::lock_guard lock(stderr_mutex_);
  return {stderr_tail_.begin(), stderr_tail_.end()};
}

// ---- stream ----------------------------------------------------------------------------------------------------

void SessionRuntime::emit_stream_event_for_run(const std::optional<std::string>& run_id,
                                               ::tessellar::json::JsonValue event) {
  // Stamped with the time here, before the lock is taken.
  records::SessionStreamEnvelope envelope{session_id_, run_id, std::move(event), core::now_iso()};
  std::string text;
  try {
    text = ::tessellar::json::to_text(envelope);
  } catch (const std::exception& error) {
    log("error", "sessions.rpc.emit_failed",
        fmt::format("Unable to serialize session stream event for {}: {}", session_id_, error.what()));
    // An event that cannot be written as text is neither published nor noted for later.
    return;
  }
  // Held from publishing to the last delivery, so events from several threads reach the remote
  // state, the kept list and the window in one order.
  std::lock_guard lock(stream_mutex_);
  auto published = state().remote().publish_remote_event("session.stream", std::nullopt, session_id_, std::nullopt,
                                                         std::nullopt, envelope);
  auto followed = state().sessions().subscribed_session_ids();
  const bool in_window = followed && followed->contains(session_id_);
  std::vector<StreamedEvent> earlier;
  // The window has just begun to follow this session, so it first gets what it missed. Read before
  // the current event is noted, or that one would be delivered twice. If events 1 to 3 came
  // unfollowed and 4 is the first followed one, the window gets 1, 2, 3 and 4; event 5 then goes
  // alone.
  if (in_window && !window_follows_) earlier = stream_so_far_.so_far();
  // Also falls back to false when the window stops following, so the next time it follows the kept
  // events are sent again.
  window_follows_ = in_window;
  // Only a published event has the sequence and id the list keeps. One that failed to publish is
  // not noted, but a following window still receives it below. The envelope can be moved away
  // because text was made from it earlier.
  if (published) {
    stream_so_far_.note(
        {std::move(envelope), published->sequence, std::move(published->id), std::move(published->timestamp)},
        text.size());
  }
  if (!in_window) return;
  for (const auto& before : earlier) {
    std::string before_text;
    try {
      before_text = ::tessellar::json::to_text(before.envelope);
    } catch (const std::exception&) {
      continue;  // written once already, as it was published
    }
    deliver_to_window(before_text);
  }
  deliver_to_window(text);
}

std::vector<StreamedEvent> SessionRuntime::stream_so_far() const {
  // The same lock as in emit_stream_event_for_run, so the copy never shows an event half noted.
  std::lock_guard lock(stream_mutex_);
  return stream_so_far_.so_far();
}

// Tells three results apart: a delivery error is logged each time, a missing window only once, and
// a success not at all. exchange returns the flag's earlier value, so just the first miss passes
// the test, even with several threads here.
void SessionRuntime::deliver_to_window(const std::string& text) {
  auto delivered =
      app_.deliver_window_event(core::main_window_label, "tessellar:session-stream", script_safe_json(text));
  if (!delivered) {
    log("error", "sessions.rpc.emit_failed",
        fmt::format("Unable to deliver session stream event for {}: {}", session_id_, delivered.error()));
  } else if (!*delivered && !window_absence_noted_.exchange(true)) {
    // No window is open (headless, or a paired device alone): nothing is wrong, and every event would say so again.
    log("debug", "sessions.rpc.emit_skipped",
        fmt::format("No main window to show the session stream of {}; it reaches paired devices only", session_id_));
  }
}

void SessionRuntime::append_stderr_diagnostic(std::string_view line) {
  auto delivery = current_active_delivery();
  // Error output outside a delivery belongs to no run, so it stays out of the session's
  // diagnostics and is found in the log and the tail alone.
  if (!delivery) return;
  json details = {{"runId", delivery->run_id},
                  {"deliveryType", delivery->delivery_type},
                  {"attempt", std::max<std::uint64_t>(1, delivery->start_attempts)},
                  {"line", std::string(line)},
                  {"piRuntimeSource", runtime_health_.source},
                  {"piRuntimeMode", runtime_health_.mode},
                  {"piRuntimeStatus", runtime_health_.status},
                  {"piExecutablePath", pi_executable_.string()}};
  (void)pi::append_session_diagnostic(session_id_, "warning", "request.stderr",
                                      "Pi runtime emitted stderr during request processing.", delivery->run_id,
                                      ::tessellar::json::JsonValue(std::move(details)), std::nullopt);
}

// Writes "active" or "idle" to the session's row, by whether a prompt is running, and announces it
// only if the row changed. Failures are logged and not returned, so a delivery does not fail over
// its status.
void SessionRuntime::sync_canonical_session_status_with_runtime(std::string_view reason,
                                                                const core::sqlite::Connection* db) {
  const std::string status = has_active_prompt() ? "active" : "idle";
  auto fail = [&](const std::string& error) {
    log("warn", "sessions.runtime.status_sync_failed",
        fmt::format("Unable to sync canonical session status for {} to {}: {}", session_id_, status, error));
  };
  // The caller's connection, else a warm one: a fresh one reads the whole schema before its first statement,
  // milliseconds on every delivery.
  std::optional<core::sqlite::Connection> own;
  if (!db) {
    auto opened = core::open_connection();
    if (!opened) return fail(opened.error().text);
    // db now points into own, which is declared outside this block so that the connection stays
    // open for the update below.
    db = &own.emplace(std::move(*opened));
  }
  auto changed = sessions::update_session_runtime_status(*db, session_id_, status);
  if (!changed) return fail(changed.error().text);
  // Skipped when the row already had this status, so repeated calls cause no needless change
  // events.
  if (*changed) (void)core::emit_session_change(app_, reason, {session_id_});
}

// ---- simple readers --------------------------------------------------------------------------------------------

records::SessionRuntimeUiState SessionRuntime::runtime_ui() const {
  // Returns a copy made under the lock, which the caller can keep while the runtime goes on
  // changing its own.
  std::lock_guard lock(ui_mutex_);
  return runtime_ui_;
}
std::filesystem::path SessionRuntime::cwd() const {
  return cwd_;
}
bool SessionRuntime::subscribed() const {
  return subscribed_;
}
void SessionRuntime::set_subscribed(bool subscribed) {
  // Stored before close_if_idle is called, so that call already sees the session as followed.
  subscribed_ = subscribed;
  // A followed session's idle time starts now (a run that starts in the meantime keeps it).
  if (subscribed) close_if_idle();
}
bool SessionRuntime::closed() const {
  std::lock_guard lock(closed_mutex_);
  return closed_;
}
bool SessionRuntime::aborted() const {
  // Shares its mutex with closed(), but two separate calls are not one step: the state may change
  // between them.
  std::lock_guard lock(closed_mutex_);
  return aborted_;
}

}  // namespace tessellar::live
