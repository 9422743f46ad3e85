/*
 * Runs the application's Pi sign-in through a JavaScript helper process. `start_flow` picks
 * provider and method, starts the helper, puts its handle in the application's slot and gives the
 * helper's output to a watcher thread, which turns each line into a change of the flow's state.
 * Answers and cancels go the other way, written to the helper's input by the calling thread. A
 * flow is current while its handle is in the slot: that decides whether its changes are announced
 * and whether its watcher keeps reading. Success empties the slot, while a failed or cancelled
 * flow stays there until it is dismissed, cleared or replaced.
 */
#include "harness/sign_in_flows.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "harness/sign_in_helper.hpp"
#include "json/tree_text.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "pi/pi_setup.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/open_url.hpp"
#include "platform/process.hpp"
#include "platform/scheduler.hpp"

namespace tessellar::harness {
namespace fs = std::filesystem;
using records::PiOAuthFlowState;

namespace {

using Clock = std::chrono::steady_clock;
// The payload is the flow's state, or JSON null once a flow has been removed from the slot.
constexpr std::string_view flow_event = "tessellar:pi-oauth-flow-change";
// How long a helper whose output has ended may take to exit before it is killed.
constexpr auto exit_grace = std::chrono::milliseconds(3000);
// How often the reader looks whether its flow is still current while the helper is quiet.
constexpr int quiet_poll_ms = 200;

// Shared by the slot, the watcher thread and any call in progress, so a flow taken out of the slot
// lives until the last of them lets go. State, input and child have separate mutexes: a write that
// waits on a full pipe must not block readers of the state or a kill. `mode` is set before the
// handle is shared and not changed afterwards, so it is read without a lock.
struct FlowHandle {
  std::string flow_id;
  PiOAuthBrowserLaunchMode mode = PiOAuthBrowserLaunchMode::ServerManaged;

  std::mutex state_mutex;
  PiOAuthFlowState state;

  // Held for a whole message, so lines sent by two threads cannot mix in the pipe.
  std::mutex input_mutex;
  platform::FileDescriptor input;

  // Held only for a moment by everyone: the reader never waits for the helper under it, so a cancel never waits
  // on the reader. The pid is signalled only while not reaped, so a reused pid is never hit.
  std::mutex child_mutex;
  int pid = -1;
  bool reaped = false;
};
using Flow = std::shared_ptr<FlowHandle>;

// The application's one sign-in flow, and its reader threads still running (tests wait for them).
struct SignInSlot {
  // `slot_mutex` guards `active_flow`, and `readers_mutex` guards the count. The count also covers
  // watchers of flows that have already been replaced.
  std::mutex slot_mutex;
  Flow active_flow;
  std::mutex readers_mutex;
  std::condition_variable readers_done;
  int readers_running = 0;
};

SignInSlot& slot_of(const core::AppHandle& app) {
  return app.state().part<SignInSlot>();
}

// `finished_at` marks the end of a flow, not `status`. Code that ends a flow must set it, as
// `finalize_success`, `finalize_failure` and `cancel_flow` do.
bool is_active(const PiOAuthFlowState& state) {
  return !state.finished_at.has_value();
}

// Returns a shared copy, so the handle stays valid for the caller even when the slot is emptied or
// refilled right after the lock is released.
Flow current_flow_handle(const core::AppHandle& app) {
  auto& slot = slot_of(app);
  std::lock_guard lock(slot.slot_mutex);
  return slot.active_flow;
}

// Compares handles by address, so a new flow for the same provider is still a different flow. The
// answer holds for the moment of the lock.
bool is_current_flow(const core::AppHandle& app, const FlowHandle* flow) {
  auto& slot = slot_of(app);
  std::lock_guard lock(slot.slot_mutex);
  return slot.active_flow.get() == flow;
}

// Empties the slot only while it still holds this flow, and returns null otherwise. Without the
// comparison a late call for an old flow could remove the one that replaced it.
Flow clear_current_flow_handle(const core::AppHandle& app, const FlowHandle* flow) {
  auto& slot = slot_of(app);
  std::lock_guard lock(slot.slot_mutex);
  if (slot.active_flow.get() != flow) return nullptr;
  return std::exchange(slot.active_flow, nullptr);
}

// Callers work on a copy, so no one holds the state lock while logging, sending or waiting.
PiOAuthFlowState clone_flow_state(FlowHandle& flow) {
  std::lock_guard lock(flow.state_mutex);
  return flow.state;
}

void emit_flow_state(const core::AppHandle& app, const PiOAuthFlowState& state) {
  (void)core::emit_window_event(app, flow_event, state);
}

void emit_no_flow(const core::AppHandle& app) {
  (void)core::emit_window_event_json(app, flow_event, "null");
}

// Changes the state under its lock, then announces the copy when the flow is still current.
template <class Change>
PiOAuthFlowState update_flow_state(const core::AppHandle& app, FlowHandle& flow, Change&& change) {
  PiOAuthFlowState copy;
  {
    std::lock_guard lock(flow.state_mutex);
    change(flow.state);
    copy = flow.state;
  }
  // The state lock is released before the slot lock is taken. `clear_finished_flow_for_provider`
  // takes the slot lock first and the state lock inside it, so nesting them the other way round
  // here could deadlock.
  if (is_current_flow(app, &flow)) emit_flow_state(app, copy);
  return copy;
}

void log_pi_oauth(const core::AppHandle& app, std::string_view level, std::string_view target,
                  std::string_view message) {
  // The entry goes to the application's own log with the level as given, and to spdlog, where any
  // level other than "warn" is written as info.
  app.state().log(level, target, message);
  spdlog::log(level == "warn" ? spdlog::level::warn : spdlog::level::info, "[{}] {}", target, message);
}

void kill_child_process(FlowHandle& flow) {
  std::lock_guard lock(flow.child_mutex);
  // The negative pid signals the helper's whole process group, so processes it started end too;
  // this counts on the helper leading its own group. The pid must be positive: negating the
  // initial -1 would address process 1.
  if (!flow.reaped && flow.pid > 0) ::kill(-flow.pid, SIGKILL);
}

// Blocks the caller for about two seconds at most when the helper does not read. An invalid
// descriptor is reported as a broken pipe without a write being tried.
core::Outcome<void> send_helper_message(FlowHandle& flow, const records::HelperMessage& message) {
  std::string line;
  try {
    line = helper_message_line(message);
  } catch (const std::exception& error) {
    return core::failure("Unable to serialize Pi OAuth helper message: " + std::string(error.what()));
  }
  std::lock_guard lock(flow.input_mutex);
  if (!flow.input.valid()) return core::failure(std::string("Unable to write Pi OAuth helper input: Broken pipe"));
  // The pipe is non-blocking; a full pipe gets a short wait, never an endless one.
  std::size_t written = 0;
  // The deadline covers the whole message and is not renewed by partial writes. Each wait lasts up
  // to 100 ms, after which the write is tried again. Once the time is up, a pipe that is still
  // full falls through to the failure below.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (written < line.size()) {
    const auto n = ::write(flow.input.get(), line.data() + written, line.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
      pollfd fd{flow.input.get(), POLLOUT, 0};
      (void)::poll(&fd, 1, 100);
      continue;
    }
    return core::failure("Unable to write Pi OAuth helper input: " + std::string(std::strerror(errno)));
  }
  return {};
}

// The result of the cancel message is ignored: the helper is killed whether or not it took the
// message. The message goes first, since nothing could read it after the kill.
void cancel_and_kill(FlowHandle& flow) {
  (void)send_helper_message(flow, records::HelperMessage{records::HelperCancel{}});
  kill_child_process(flow);
}

// The order matters. The finished state is announced while the flow is still current, because
// `update_flow_state` stays silent once the slot is empty. No null event follows, so the success
// is the flow's last event. The setup change is announced last, when the slot no longer holds the
// flow. The watcher then finds the flow no longer current and ends the helper without grace.
void finalize_success(const core::AppHandle& app, const Flow& flow) {
  const std::string provider_id = clone_flow_state(*flow).provider_id;
  (void)update_flow_state(app, *flow, [](PiOAuthFlowState& state) {
    state.status = "succeeded";
    state.prompt.reset();
    state.error.reset();
    state.finished_at = core::now_iso();
  });
  (void)clear_current_flow_handle(app, flow.get());
  core::announce_pi_setup_change(
      app, "pi.oauth.succeeded",
      json::JsonValue(nlohmann::json{{"providerId", provider_id}, {"reason", "pi.oauth.succeeded"}}));
  app.state().log("info", "pi.oauth", "Completed Tessellar-managed Pi OAuth flow for provider " + provider_id);
}

// Leaves the flow in the slot, so that its error can still be read through `get_flow_state`.
void finalize_failure(const core::AppHandle& app, FlowHandle& flow, std::string_view status,
                      const std::string& message) {
  (void)update_flow_state(app, flow, [&](PiOAuthFlowState& state) {
    // A failure reported after a success does not overwrite it; the message is still logged below.
    if (state.finished_at && state.status == "succeeded") return;
    state.status = std::string(status);
    state.prompt.reset();
    state.error = message;
    state.finished_at = core::now_iso();
  });
  app.state().log(status == "cancelled" ? "info" : "warn", "pi.oauth", message);
}

// The visitor picks a branch by the event's type at compile time. The last branch takes whatever
// type is left and treats it as a failure, so a new event type needs a branch of its own before
// it.
void process_helper_event(const core::AppHandle& app, const Flow& flow, records::HelperEvent event) {
  std::visit(
      [&](auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, records::HelperAuthStep>) {
          bool opened = false;
          std::optional<std::string> open_error;
          std::string open_cause;
          // In the other mode the browser is left to the client, which finds the address in
          // `auth_step`; `browser_opened` is then false and no error is set. Opening comes before
          // the state change, so the step and the outcome of the launch are announced together.
          if (flow->mode == PiOAuthBrowserLaunchMode::ServerManaged) {
            if (auto started = platform::open_url(body.url)) {
              opened = true;
            } else {
              open_cause = started.error();
              // This text, with the address, goes into the flow's state, while `open_cause` alone
              // is kept for the log.
              open_error = "Unable to open " + body.url + " in the default browser: " + open_cause;
            }
          }
          const auto copy = update_flow_state(app, *flow, [&](PiOAuthFlowState& state) {
            state.status = "running";
            state.auth_step =
                records::PiOAuthAuthStep{body.kind, body.url, body.link_label, body.instructions, body.user_code};
            // A new sign-in step replaces a question that is still open.
            state.prompt.reset();
            state.browser_opened = opened;
            state.browser_open_error = open_error;
          });
          if (open_error) {
            // The address carries the flow's state parameter: the log names the failure, not the address.
            const std::string reason = "Unable to open the sign-in page in the default browser: " + open_cause;
            log_pi_oauth(
                app, "warn", "pi.oauth.browser",
                "Browser launch failed for provider " + copy.provider_id + " method " + copy.method_id + ": " + reason);
          }
        } else if constexpr (std::is_same_v<Body, records::HelperPrompt>) {
          (void)update_flow_state(app, *flow, [&](PiOAuthFlowState& state) {
            state.status = "awaiting_input";
            // When the helper does not say whether an empty answer is fine, it is not, and
            // `submit_flow_input` refuses a blank one.
            state.prompt = records::PiOAuthPromptState{body.kind, body.message, body.placeholder,
                                                       body.allow_empty.value_or(false)};
          });
        } else if constexpr (std::is_same_v<Body, records::HelperProgress>) {
          (void)update_flow_state(app, *flow, [&](PiOAuthFlowState& state) {
            // Progress may arrive while a question is open. The status then stays
            // "awaiting_input", so the question is not hidden by a mere message.
            if (!state.prompt) state.status = "running";
            state.latest_progress_message = body.message;
          });
        } else if constexpr (std::is_same_v<Body, records::HelperSuccess>) {
          finalize_success(app, flow);
        } else if constexpr (std::is_same_v<Body, records::HelperCancelled>) {
          finalize_failure(app, *flow, "cancelled", body.message.value_or("Login cancelled"));
        } else {
          finalize_failure(app, *flow, "failed", body.message);
        }
      },
      event.value);
}

// "exit status: N", or "signal: N (SIGNAME)".
std::string exit_status_text(int status) {
  // An exit with code 3 gives "exit status: 3", a kill by signal 9 gives "signal: 9 (SIGKILL)".
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    // Gives the name without its prefix, such as "KILL", and null for a number it does not know;
    // the text then keeps the number alone.
    const char* name = ::sigabbrev_np(signal);
    std::string text = "signal: " + std::to_string(signal);
    if (name != nullptr) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status: " + std::to_string(status);
}

// Waits for the helper to end, killing it once `grace` has passed, and reaps it. Returns its wait status.
int reap_helper(FlowHandle& flow, std::chrono::milliseconds grace) {
  // The flow's mutex and `reaped` flag are handed over so that reaping and `kill_child_process`
  // agree on whether the pid still belongs to the helper. Each helper is reaped in one place: by
  // its watcher, or by `start_flow` when no watcher could be started.
  return platform::end_process_group(
      flow.pid, {.grace = grace, .terminate = false, .child_mutex = &flow.child_mutex, .reaped = &flow.reaped});
}

// Complete lines out of `buffer`, line ends ("\n", "\r\n") removed; the unfinished rest stays.
std::vector<std::string> take_lines(std::string& buffer) {
  // From "a\r\nb\nc" it takes "a" and "b" and leaves "c" in the buffer for the next read. An empty
  // line is returned as an empty string.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = buffer.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  // Removes the taken lines in one step after the loop; `start` then points just past the last
  // line end, or is 0 when there was none.
  buffer.erase(0, start);
  return lines;
}

// Tells `watch_helper` how to finish: `eof` gives the helper time to exit, the others have it
// killed at once, and `stopped` also leaves the flow's state untouched.
enum class ReadEnd { eof, not_current, failed, stopped };

// Reads until the helper's output ends, the flow stops being current, the state's scheduler stops (exit), or a line
// cannot be read. Error lines are
// counted, never logged as they stand: they may hold codes or tokens.
ReadEnd read_helper_output(const core::AppHandle& app, const Flow& flow, platform::FileDescriptor& out,
                           platform::FileDescriptor& err) {
  // A read may end in the middle of a line or even of a character, so the rest is carried over and
  // UTF-8 is checked on whole lines.
  std::string out_buffer, err_buffer;
  char chunk[8192];
  while (true) {
    // Looked at on each round, so a replaced flow or a stopping scheduler is noticed after one
    // quiet poll at the latest, 200 ms, when the helper says nothing.
    if (!is_current_flow(app, flow.get())) return ReadEnd::not_current;
    if (app.state().scheduler().stopped()) return ReadEnd::stopped;
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = {out.get(), POLLIN, 0};
    // Standard output is entry 0 throughout. A closed error stream is left out, so the loop goes
    // on with one entry and does not look at `fds[1]`.
    if (err.valid()) fds[count++] = {err.get(), POLLIN, 0};
    const int ready = ::poll(fds, count, quiet_poll_ms);
    // An interrupted poll falls through: `revents` was set to 0 above, so neither stream is read
    // and the loop starts over.
    if (ready < 0 && errno != EINTR) {
      finalize_failure(app, *flow, "failed",
                       "Unable to read Pi OAuth helper output: " + std::string(std::strerror(errno)));
      return ReadEnd::failed;
    }
    // The error stream is read even though its text is withheld: a helper blocked on a full error
    // pipe could not go on with the sign-in.
    if (count == 2 && fds[1].revents != 0) {
      const auto n = ::read(err.get(), chunk, sizeof chunk);
      if (n > 0) {
        err_buffer.append(chunk, static_cast<std::size_t>(n));
        for (const auto& line : take_lines(err_buffer)) {
          if (!is_current_flow(app, flow.get())) break;
          app.state().log("debug", "pi.oauth.stderr",
                          "Pi OAuth helper error output withheld (" + std::to_string(line.size()) + " bytes)");
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The end of the error stream, or a real error on it, closes that stream alone; the flow
        // depends on standard output.
        err.reset();
      }
    }
    if (fds[0].revents == 0) continue;
    const auto n = ::read(out.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      finalize_failure(app, *flow, "failed",
                       "Unable to read Pi OAuth helper output: " + std::string(std::strerror(errno)));
      return ReadEnd::failed;
    }
    if (n == 0) {
      // Nothing is left over, so the output is done. Otherwise the added line end lets
      // `take_lines` return the last piece, and the check after the loop then reports the end.
      if (out_buffer.empty()) return ReadEnd::eof;
      out_buffer += '\n';  // a last line without its line end
    } else {
      out_buffer.append(chunk, static_cast<std::size_t>(n));
    }
    for (auto& line : take_lines(out_buffer)) {
      // Checked per line, since an earlier line of the same read may have finished the flow: after
      // a success event the slot is empty and the remaining lines are dropped.
      if (!is_current_flow(app, flow.get())) return ReadEnd::not_current;
      // Output that is not UTF-8 ends the flow, whereas a readable line that is no known event is
      // logged and skipped below.
      if (!json::valid_utf8(line.data(), line.data() + line.size())) {
        finalize_failure(app, *flow, "failed",
                         "Unable to read Pi OAuth helper output: stream did not contain valid UTF-8");
        return ReadEnd::failed;
      }
      auto event = read_helper_event(line);
      if (!event) {
        // The line and the reader's text (which may quote it) may hold a code: only their shape is logged.
        const bool syntax = !json::is_json_text(line);
        app.state().log("warn", "pi.oauth.parse",
                        std::string("Unable to parse Pi OAuth helper event: ") +
                            (syntax ? "not JSON" : "not a known event") + "; line=<withheld, " +
                            std::to_string(line.size()) + " bytes>");
        continue;
      }
      process_helper_event(app, flow, std::move(*event));
    }
    if (n == 0) return ReadEnd::eof;
  }
}

// Runs on the watcher thread and owns both output descriptors. It takes `app` and `flow` by value,
// so the handle outlives the call that started it and any emptying of the slot.
void watch_helper(core::AppHandle app, Flow flow, platform::FileDescriptor out, platform::FileDescriptor err) {
  const ReadEnd end = read_helper_output(app, flow, out, err);
  // Closed before the wait, so a helper that is still writing gets an error instead of blocking on
  // a pipe no one reads.
  out.reset();
  err.reset();
  // A helper whose output ended gets a moment to exit; one left behind is killed at once. Either way it is reaped.
  const int status = reap_helper(*flow, end == ReadEnd::eof ? exit_grace : std::chrono::milliseconds(0));
  // At exit the flow is left as it stands.
  if (end != ReadEnd::stopped && is_current_flow(app, flow.get())) {
    // Only a success event counts as a sign-in: a helper that ends without one, even cleanly, failed.
    if (is_active(clone_flow_state(*flow))) {
      finalize_failure(app, *flow, "failed",
                       "The Pi OAuth helper exited before login completed (status " + exit_status_text(status) + ").");
    }
  }
  // The count goes down as the last step, after the helper was reaped, so a successful
  // `wait_for_flow_readers` means that no counted helper is left waiting to be reaped.
  auto& slot = slot_of(app);
  std::lock_guard lock(slot.readers_mutex);
  --slot.readers_running;
  slot.readers_done.notify_all();
}

// ---- start ----------------------------------------------------------------------------------------------------

// The modules the sign-in helper loads from the package.
constexpr std::array<std::string_view, 2> oauth_helper_modules{"dist/core/model-runtime.js",
                                                               "dist/core/auth-storage.js"};

// With the error code overload a path that cannot be examined counts as missing and does not
// throw.
bool has_pi_oauth_helper_assets(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / "package.json", ec)) return false;
  return std::ranges::all_of(oauth_helper_modules,
                             [&](std::string_view module) { return fs::is_regular_file(dir / module, ec); });
}

// The packaged runtime's package directory counts only when its manifest lists the helper's modules and each file
// still has the listed checksum.
bool manifest_vouches_for_auth_module(const pi::ResolvedPiRuntime& runtime) {
  if (!runtime.package_dir || !runtime.manifest_path) return false;
  auto text = platform::read_file(*runtime.manifest_path);
  if (!text) return false;
  auto manifest = pi::read_bundled_pi_runtime_manifest(*text);
  if (!manifest) return false;
  return std::ranges::all_of(oauth_helper_modules, [&](std::string_view name) {
    const fs::path module = *runtime.package_dir / name;
    // Manifest paths are relative to the manifest's own folder: with the manifest in "/r" and the
    // package in "/r/pi", the module is looked up as "pi/dist/core/auth-storage.js".
    const std::string relative = module.lexically_relative(runtime.manifest_path->parent_path()).generic_string();
    for (const auto& entry : manifest->files) {
      if (entry.path != relative) continue;
      auto digest = pi::sha256_for_file(module);
      // The first entry with this path decides. Checksums are compared without regard to letter
      // case, and a file that cannot be hashed does not match.
      return digest && core::ascii_lower(*digest) == core::ascii_lower(entry.sha256);
    }
    // A module the manifest does not list makes the whole check fail.
    return false;
  });
}

// Only an explicit directory or the packaged runtime's own: never a search up the disk from the executable.
core::Outcome<fs::path> resolve_pi_package_dir(const pi::ResolvedPiRuntime& runtime) {
  // A directory named by the variable but lacking the helper's files is passed over, not reported;
  // the packaged one is tried next and must also pass the manifest check.
  if (auto explicit_dir = platform::env_text("TESSELLAR_PI_PACKAGE_DIR");
      explicit_dir && has_pi_oauth_helper_assets(*explicit_dir)) {
    return fs::path(*explicit_dir);
  }
  if (runtime.package_dir && has_pi_oauth_helper_assets(*runtime.package_dir) &&
      manifest_vouches_for_auth_module(runtime)) {
    return *runtime.package_dir;
  }
  std::error_code ec;
  // Needed for the message alone. When the path cannot be resolved, the executable's path is shown
  // as it stands.
  fs::path canonical = fs::canonical(runtime.executable_path, ec);
  if (ec) canonical = runtime.executable_path;
  return core::failure("Unable to derive the Pi package directory from " + canonical.string() +
                       ". Set TESSELLAR_PI_PACKAGE_DIR to the installed @veltrin/pi-coding-agent package root.");
}

// The order is the named executable, the Bun of the packaged runtime, then "node" and "bun" on the
// PATH. A candidate that is not found gives way to the next. `resolve_runtime` must be set by now,
// which both callers see to.
core::Outcome<fs::path> resolve_js_runtime(const SignInSources& sources) {
  if (auto named = platform::env_text("TESSELLAR_NODE_EXECUTABLE")) {
    if (auto found = resolve_command_in_path(*named)) return *found;
  }
  if (auto runtime = sources.resolve_runtime()) {
    std::error_code ec;
    if (runtime->bun_path && fs::exists(*runtime->bun_path, ec)) return *runtime->bun_path;
  }
  for (const char* name : {"node", "bun"}) {
    if (auto found = resolve_command_in_path(name)) return *found;
  }
  return core::failure(std::string(
      "Unable to locate a JavaScript runtime for Tessellar-started Pi OAuth flows. Install Node.js, install Bun, or "
      "use the packaged Tessellar runtime that bundles Bun; TESSELLAR_NODE_EXECUTABLE can also point at an explicit "
      "runtime path."));
}

// The helper's command line and environment for one provider and method, on the agent folder `agent_dir`.
std::pair<std::vector<std::string>, std::vector<std::string>> helper_command(
    const fs::path& js_runtime, const fs::path& helper, const fs::path& package_dir, std::string_view provider_id,
    std::string_view method_id, const fs::path& agent_dir) {
  std::vector<std::string> argv{js_runtime.string()};
  const bool bun = js_runtime.filename() == "bun";
  // Bun never fetches packages for the helper, and writes no transpiler cache under the user's home.
  if (bun) argv.emplace_back("--no-install");
  for (std::string item :
       {helper.string(), std::string("--package-dir"), package_dir.string(), std::string("--provider-id"),
        std::string(provider_id), std::string("--method-id"), std::string(method_id)}) {
    argv.push_back(std::move(item));
  }
  std::vector<std::string> env;
  for (auto& entry : platform::current_environment()) {
    // Inherited entries of the variables set below are dropped, so that each name appears once and
    // the helper cannot pick up the user's own value.
    if (entry.starts_with("PI_CODING_AGENT_DIR=")) continue;
    if (bun && entry.starts_with("BUN_RUNTIME_TRANSPILER_CACHE_PATH=")) continue;
    env.push_back(std::move(entry));
  }
  env.push_back("PI_CODING_AGENT_DIR=" + agent_dir.string());
  if (bun) env.emplace_back("BUN_RUNTIME_TRANSPILER_CACHE_PATH=0");
  return {std::move(argv), std::move(env)};
}

// `stage` names the step that failed for the log line; the caller of `start_flow` receives `error`
// alone.
struct StartFailure {
  std::string stage;
  core::Failure error;
};

// What `start_flow` needs once the helper runs. The outputs are kept out of the handle because the
// watcher alone reads them, while the input lies in the handle for the calls that write to it. The
// strings serve the log line.
struct Started {
  PiOAuthFlowState state;
  Flow flow;
  platform::FileDescriptor out, err;
  std::string js_runtime, pi_executable, helper, package_dir;
};

// All checks come before the helper is started, and nothing after the start returns a failure, so
// no running helper is left without an owner. `chosen_method` is filled as soon as the method is
// known, which lets the log name it when a later stage fails.
std::expected<Started, StartFailure> prepare_and_spawn(std::string_view provider_id,
                                                       const std::optional<std::string>& method_id,
                                                       PiOAuthBrowserLaunchMode mode, const SignInSources& sources,
                                                       std::string& chosen_method) {
  auto fail = [](std::string stage, core::Failure error) {
    return std::unexpected(StartFailure{std::move(stage), std::move(error)});
  };
  auto setup = sources.load_setup_state();
  if (!setup) return fail("load_setup_state", setup.error());
  const records::PiProviderSetupSummary* provider = nullptr;
  for (const auto& candidate : setup->available_providers) {
    if (candidate.id == provider_id) provider = &candidate;
  }
  if (provider == nullptr)
    return fail("provider_lookup",
                {core::FailureCode::invalid, "Unknown Pi provider " + std::string(provider_id) + "."});
  bool oauth = false;
  for (const auto& auth_mode : provider->auth_modes) oauth = oauth || auth_mode == "oauth";
  if (!oauth) {
    return fail("provider_auth_modes",
                {core::FailureCode::invalid,
                 "Provider " + provider->name + " does not support an Tessellar-managed OAuth flow."});
  }
  // An absent list counts as empty. `method` points into this local copy, which lives to the end
  // of the function.
  const std::vector<records::PiProviderAuthMethodSummary> methods =
      provider->oauth_methods.value_or(std::vector<records::PiProviderAuthMethodSummary>{});
  const records::PiProviderAuthMethodSummary* method = nullptr;
  // A requested method must exist; there is no fallback for it. Without a request the first one
  // marked as default is taken, else the first in the list: of "a" and "b" with "b" marked, "b" is
  // used, and with none marked, "a".
  if (method_id) {
    for (const auto& candidate : methods) {
      if (candidate.id == *method_id) {
        method = &candidate;
        break;
      }
    }
    if (method == nullptr) {
      return fail("method_lookup",
                  {core::FailureCode::invalid,
                   "Provider " + provider->name + " does not support the OAuth method " + *method_id + "."});
    }
  } else {
    for (const auto& candidate : methods) {
      if (candidate.is_default) {
        method = &candidate;
        break;
      }
    }
    if (method == nullptr && !methods.empty()) method = &methods.front();
    if (method == nullptr) {
      return fail("method_default", {core::FailureCode::invalid,
                                     "Provider " + provider->name + " does not expose any Tessellar OAuth methods."});
    }
  }
  chosen_method = method->id;

  auto runtime = sources.resolve_runtime();
  if (!runtime) return fail("resolve_pi_runtime", runtime.error());
  auto package_dir = resolve_pi_package_dir(*runtime);
  if (!package_dir) return fail("resolve_pi_package_dir", package_dir.error());
  auto js_runtime = resolve_js_runtime(sources);
  if (!js_runtime) return fail("resolve_js_runtime", js_runtime.error());
  auto root = core::default_tessellar_root();
  if (!root) return fail("resolve_tessellar_root", root.error());
  auto helper = helper_script_path(*root);
  if (!helper) return fail("prepare_helper_script", helper.error());
  const fs::path agent_dir = core::pi_agent_dir(*root);
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(agent_dir, ec);
  if (ec) {
    return fail("create_agent_dir",
                {core::FailureCode::failed,
                 "Unable to create Tessellar-managed Pi agent directory " + agent_dir.string() + ": " + ec.message()});
  }

  const std::string js = js_runtime->string();
  auto spawn_error = [&](const std::string& reason) {
    return fail("spawn_helper", {core::FailureCode::failed,
                                 "Unable to start Tessellar-managed Pi OAuth flow with " + js + ": " + reason});
  };
  // The script is checked once more just before it runs.
  if (auto checked = verify_helper_script(*helper); !checked) return spawn_error(checked.error().text);
  const auto [argv, env] = helper_command(*js_runtime, *helper, *package_dir, provider_id, method->id, agent_dir);
  auto child = platform::start_process(argv, env, std::nullopt);
  if (!child) return spawn_error(child.error().cause);

  Started started;
  started.flow = std::make_shared<FlowHandle>();
  started.flow->flow_id = core::generate_id("pi-oauth");
  started.flow->mode = mode;
  started.flow->pid = child->pid;
  // The raw descriptors get their owners here, so dropping the handle or the result closes them.
  started.flow->input.reset(child->stdin_fd);
  started.out.reset(child->stdout_fd);
  started.err.reset(child->stderr_fd);
  PiOAuthFlowState& state = started.state;
  state.provider_id = provider->id;
  state.provider_name = provider->name;
  state.method_id = method->id;
  state.method_kind = method->kind;
  state.uses_callback_server = provider->uses_callback_server;
  state.status = "running";
  state.latest_progress_message = "Starting " + provider->name + " sign-in\u2026";
  state.started_at = core::now_iso();
  // The flow gets its own copy. `started.state` stays as it was at the start, for the first
  // announcement and for the answer, while the flow's copy changes once the watcher runs.
  started.flow->state = state;
  started.js_runtime = js;
  started.pi_executable = runtime->executable_path.string();
  started.helper = helper->string();
  started.package_dir = package_dir->string();
  return started;
}

}  // namespace

// A name with more than one path component is taken as a path and not searched for: "node" has
// one, "./node" has two. A single name is looked up in the PATH folders in order, and the first
// that exists wins.
std::optional<fs::path> resolve_command_in_path(const std::string& name) {
  const fs::path named(name);
  std::size_t components = 0;
  for (const auto& part : named) {
    (void)part;
    ++components;
  }
  std::error_code ec;
  if (components > 1) {
    if (fs::exists(named, ec)) return named;
    return std::nullopt;
  }
  const auto path = platform::env_text("PATH");
  // An empty name is refused, since joining it to a folder would find the folder itself.
  if (!path || name.empty()) return std::nullopt;
  const std::string_view dirs(*path);
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    const std::string dir(dirs.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // Empty PATH entries are skipped and do not stand for the current directory: "/a::/b" tries
    // "/a" and then "/b".
    if (!dir.empty() && fs::exists(fs::path(dir) / name, ec)) return fs::path(dir) / name;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Uses the same runtime, package and helper checks as a sign-in, but passes "refresh" as the
// method, touches no flow and announces nothing. It blocks until the helper ends, for up to 60
// seconds, and exit code 0 counts as success.
core::Outcome<void> refresh_stored_sign_in(const fs::path& agent_dir, std::string_view provider_id,
                                           std::chrono::milliseconds valid, const SignInSources& given) {
  const auto runtime = TESSELLAR_TRY(given.resolve_runtime ? given.resolve_runtime() : pi::resolve_pi_runtime());
  const auto package_dir = TESSELLAR_TRY(resolve_pi_package_dir(runtime));
  // Hands back the runtime resolved above, so it is not resolved a second time and both steps use
  // the same one.
  const auto js_runtime = TESSELLAR_TRY(resolve_js_runtime({.resolve_runtime = [&] { return runtime; }}));
  const auto helper = TESSELLAR_TRY(helper_script_path(TESSELLAR_TRY(core::default_tessellar_root())));
  TESSELLAR_TRY(verify_helper_script(helper));
  auto [argv, env] = helper_command(js_runtime, helper, package_dir, provider_id, "refresh", agent_dir);
  argv.insert(argv.end(), {"--valid-ms", std::to_string(valid.count())});
  const auto ran =
      platform::run_process({.argv = std::move(argv), .env = std::move(env), .timeout = std::chrono::seconds(60)});
  if (!ran)
    return core::failure("Unable to refresh the sign-in of " + std::string(provider_id) + ": " + ran.error().text());
  if (ran->exit_code == 0) return {};
  // The helper's last line says why.
  std::string said = ran->stdout_text;
  while (!said.empty() && said.back() == '\n') said.pop_back();
  // Takes the text after the last line end. Without one, `rfind` gives npos, and adding 1 wraps to
  // 0, which takes the whole output. If that is no object with a text `message`, the exit code is
  // reported instead.
  const auto last = ::tessellar::json::parse_tree_or_discarded(said.substr(said.rfind('\n') + 1));
  const std::string why = last.is_object() && last.contains("message") && last["message"].is_string()
                              ? last["message"].get<std::string>()
                              : "the helper ended with " + std::to_string(ran->exit_code);
  return core::failure("Unable to refresh the sign-in of " + std::string(provider_id) + ": " + why);
}

core::Outcome<PiOAuthFlowState> start_flow(const core::AppHandle& app, std::string_view provider_id,
                                           const std::optional<std::string>& method_id, PiOAuthBrowserLaunchMode mode,
                                           const SignInSources& given) {
  // Filled in on a copy, so that a caller can replace one source and leave the other at its
  // default.
  SignInSources sources = given;
  if (!sources.load_setup_state) sources.load_setup_state = [] { return pi::get_pi_setup_state(); };
  if (!sources.resolve_runtime) sources.resolve_runtime = [] { return pi::resolve_pi_runtime(); };

  // An active flow is stopped before the new one is prepared, even if that preparation fails. It
  // stays in the slot until it is replaced; until then its watcher can still record the helper's
  // end as a failure.
  if (Flow previous = current_flow_handle(app)) {
    if (is_active(clone_flow_state(*previous))) cancel_and_kill(*previous);
  }
  const std::string mode_name = mode == PiOAuthBrowserLaunchMode::ServerManaged ? "ServerManaged" : "ClientManaged";
  const std::string requested = method_id.value_or("<default>");
  log_pi_oauth(app, "info", "pi.oauth.start",
               "Starting Tessellar-managed Pi OAuth flow for provider " + std::string(provider_id) +
                   " requested_method=" + requested + " launch_mode=" + mode_name);

  std::string chosen_method;
  auto started = prepare_and_spawn(provider_id, method_id, mode, sources, chosen_method);
  if (!started) {
    log_pi_oauth(app, "warn", "pi.oauth.start",
                 "Failed to start Tessellar-managed Pi OAuth flow for provider " + std::string(provider_id) +
                     " method " + (chosen_method.empty() ? requested : chosen_method) + " at stage " +
                     started.error().stage + ": " + started.error().error.text);
    return std::unexpected(started.error().error);
  }
  auto& slot = slot_of(app);
  {
    // Must happen before the watcher starts, which stops reading as soon as its flow is not the
    // current one. The announcement below also comes first, so the starting state precedes the
    // helper's first event.
    std::lock_guard lock(slot.slot_mutex);
    slot.active_flow = started->flow;
  }
  emit_flow_state(app, started->state);
  log_pi_oauth(app, "info", "pi.oauth",
               "Started Tessellar-managed Pi OAuth flow for provider " + std::string(provider_id) + " method " +
                   started->state.method_id + " using js_runtime=" + started->js_runtime + " pi_executable=" +
                   started->pi_executable + " helper=" + started->helper + " package=" + started->package_dir);
  {
    std::lock_guard lock(slot.readers_mutex);
    // Counted before the thread exists, so `wait_for_flow_readers` cannot see zero while a watcher
    // is about to start. The watcher counts down again, or the refusal branch below does.
    ++slot.readers_running;
  }
  // The state's scheduler owns the watcher, which ends the helper when the scheduler stops: exit joins it.
  struct Outputs {
    platform::FileDescriptor out, err;
  };
  // A shared holder carries the descriptors, so copying the lambda does not copy them; the thread
  // moves them out.
  auto outputs = std::make_shared<Outputs>(std::move(started->out), std::move(started->err));
  const bool watching = app.state().scheduler().run_on_thread([app, flow = started->flow, outputs] {
    watch_helper(app, flow, std::move(outputs->out), std::move(outputs->err));
  });
  // No watcher will run, so its duties fall to this branch: empty the slot, kill the helper, reap
  // it and take back the count.
  if (!watching) {
    (void)clear_current_flow_handle(app, started->flow.get());
    cancel_and_kill(*started->flow);
    (void)reap_helper(*started->flow, std::chrono::milliseconds(0));
    {
      std::lock_guard lock(slot.readers_mutex);
      --slot.readers_running;
      slot.readers_done.notify_all();
    }
    return core::failure(std::string("Unable to watch the Pi OAuth helper: Tessellar is shutting down"));
  }
  return started->state;
}

// Nothing is returned when no flow was started, and also after a success, since that empties the
// slot; failed and cancelled flows are still shown.
std::optional<PiOAuthFlowState> get_flow_state(const core::AppHandle& app) {
  Flow flow = current_flow_handle(app);
  if (!flow) return std::nullopt;
  return clone_flow_state(*flow);
}

// Checks on a copy first, then again under the lock, because the watcher or another call may
// change the state in between.
core::Outcome<PiOAuthFlowState> submit_flow_input(const core::AppHandle& app, std::string_view value) {
  Flow flow = current_flow_handle(app);
  if (!flow) return core::failure(core::FailureCode::invalid, "No active Pi OAuth flow is waiting for input.");
  const PiOAuthFlowState state = clone_flow_state(*flow);
  if (!state.prompt)
    return core::failure(core::FailureCode::invalid, "The current Pi OAuth flow is not waiting for input.");
  // Trimming serves this test alone; the value is sent to the helper as it was given.
  if (core::trim_white_space(value).empty() && !state.prompt->allow_empty) {
    return core::failure(core::FailureCode::invalid, "A value is required before continuing the Pi OAuth flow.");
  }
  // The flow runs again before the helper hears the answer: the helper may answer at once (its next step, or its
  // end), and that must not be overwritten by this change.
  PiOAuthFlowState copy;
  std::optional<records::PiOAuthPromptState> asked;
  {
    std::lock_guard lock(flow->state_mutex);
    if (!is_active(flow->state) || !flow->state.prompt) {
      return core::failure(core::FailureCode::invalid, "The current Pi OAuth flow is not waiting for input.");
    }
    // Taking the question out under the lock means that of two answers given at once, one goes
    // through and the other is refused.
    asked = std::exchange(flow->state.prompt, std::nullopt);
    flow->state.status = "running";
    flow->state.error.reset();
    copy = flow->state;
  }
  if (is_current_flow(app, flow.get())) emit_flow_state(app, copy);
  if (auto sent = send_helper_message(*flow, records::HelperMessage{records::HelperInput{std::string(value)}}); !sent) {
    // Unheard, the question still stands, unless the flow moved on meanwhile.
    (void)update_flow_state(app, *flow, [&](PiOAuthFlowState& s) {
      // The question is put back only if nothing else happened: the flow has not ended, no new
      // question arrived, and the status is still the one set above.
      if (!is_active(s) || s.prompt || s.status != "running") return;
      s.status = "awaiting_input";
      s.prompt = asked;
    });
    return std::unexpected(sent.error());
  }
  // The state as it was before sending; what the helper does with the answer arrives through
  // events.
  return copy;
}

// The state is marked before the helper is killed. The other way round, the watcher could see the
// output end first and record a failure in place of the cancellation. A flow that has already
// finished keeps its state and is announced once more. The flow stays in the slot until it is
// dismissed, cleared or replaced.
core::Outcome<std::optional<PiOAuthFlowState>> cancel_flow(const core::AppHandle& app) {
  Flow flow = current_flow_handle(app);
  if (!flow) return std::optional<PiOAuthFlowState>();
  PiOAuthFlowState copy;
  {
    std::lock_guard lock(flow->state_mutex);
    if (is_active(flow->state)) {
      flow->state.status = "cancelled";
      flow->state.prompt.reset();
      flow->state.error = "Login cancelled";
      flow->state.finished_at = core::now_iso();
    }
    copy = flow->state;
  }
  if (is_current_flow(app, flow.get())) emit_flow_state(app, copy);
  cancel_and_kill(*flow);
  return std::optional<PiOAuthFlowState>(std::move(copy));
}

// Having no flow counts as success, so a repeated dismissal does no harm.
core::Outcome<void> dismiss_flow(const core::AppHandle& app) {
  Flow flow = current_flow_handle(app);
  if (!flow) return {};
  if (is_active(clone_flow_state(*flow))) {
    return core::failure(core::FailureCode::invalid,
                         "Active Pi OAuth flows must be cancelled before they can be dismissed.");
  }
  // Announces null only if this call removed the flow, so one started in the meantime is not
  // blanked in the window.
  if (clear_current_flow_handle(app, flow.get())) emit_no_flow(app);
  return {};
}

core::Outcome<void> clear_finished_flow_for_provider(const core::AppHandle& app, std::string_view provider_id) {
  // Declared outside the locked block on purpose. It keeps the handle alive until `state_lock`,
  // whose mutex lies inside the handle, has been released, and it lets the event go out with no
  // lock held.
  Flow removed;
  {
    auto& slot = slot_of(app);
    std::lock_guard lock(slot.slot_mutex);
    if (slot.active_flow) {
      // Both locks are held, slot first, so the flow found finished for this provider is the very
      // one that is removed.
      std::lock_guard state_lock(slot.active_flow->state_mutex);
      if (!is_active(slot.active_flow->state) && slot.active_flow->state.provider_id == provider_id) {
        removed = std::exchange(slot.active_flow, nullptr);
      }
    }
  }
  if (removed) emit_no_flow(app);
  return {};
}

bool wait_for_flow_readers(const core::AppHandle& app, std::chrono::milliseconds timeout) {
  auto& slot = slot_of(app);
  std::unique_lock lock(slot.readers_mutex);
  // Returns true at once when no watcher is running, and false when the timeout passes first.
  return slot.readers_done.wait_for(lock, timeout, [&slot] { return slot.readers_running == 0; });
}

}  // namespace tessellar::harness
