/*
 * Opens an agent's main session as a Pi terminal and serves the calls that arrive while it is
 * attached. An open runs its checks first, then claims the session's attachment marker and records
 * the window label, stops an idle live runtime, builds the window where the shell has one, spawns
 * the terminal and stores it in the state. Later steps depend on the claim, so their failures
 * withdraw both label and marker. Resize, read and write look the terminal up by session id.
 * Closing the window or shutting down takes the terminal out of the state before ending it.
 */
#include "live/agent_terminal_commands.hpp"

#include <unistd.h>

#include <mutex>

#include "access/access_commands.hpp"
#include "core/app_events.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/session_tracking.hpp"
#include "core/tessellar_paths.hpp"
#include "json/writer.hpp"
#include "live/agent_terminal.hpp"
#include "live/session_runtime.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/pi_setup.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_lookup.hpp"
#include "projects/projects.hpp"
#include "records/agents.hpp"
#include "sessions/terminal_attachments.hpp"

namespace tessellar::live {
namespace {

std::string no_terminal(std::string_view session_id) {
  return "No terminal session is attached for session " + std::string(session_id);
}

// A session without a terminal gives a successful null, because the cast of a null pointer is
// null, and so does an entry of another concrete type. Callers must test the pointer as well as
// the outcome.
core::Outcome<std::shared_ptr<AgentTerminalSession>> attached_terminal(core::AppState& state,
                                                                       std::string_view session_id) {
  auto held = TESSELLAR_TRY(state.sessions().get_terminal_session(session_id));
  return std::dynamic_pointer_cast<AgentTerminalSession>(held);
}

// The label and the marker of an open that did not get its terminal running; both failures ignored.
void forget_attachment(core::AppState& state, std::string_view session_id) {
  (void)state.sessions().clear_terminal_window(session_id);
  (void)sessions::clear_session_terminal_attachment(session_id);
}

// Passes only when the Pi executable resolves and Pi's setup is ready. The resolve runs as a
// callback handed to the dispatcher's health sync, so its failure comes back through `synced`. It
// goes first in an open, before anything is claimed or stopped.
core::Outcome<void> pi_gate(core::AppState& state) {
  auto synced = state.dispatcher().sync_pi_runtime_health([]() -> core::Outcome<core::PiRuntimeLocation> {
    auto resolved = TESSELLAR_TRY(pi::resolve_pi_runtime());
    return core::PiRuntimeLocation{resolved.source, resolved.executable_path.string()};
  });
  if (!synced) return core::with_context(synced.error(), "Unable to open agent terminal because PI is unavailable");
  if (auto ready = pi::require_pi_setup_ready(); !ready)
    return core::with_context(ready.error(), "Unable to open agent terminal because Pi setup is incomplete");
  return {};
}

core::Outcome<records::SessionRecord> session_record(const pi::SessionContext& context, std::string_view session_id) {
  auto stored = TESSELLAR_TRY(pi::resolve_session(context.sessions_dir, session_id, false, std::nullopt));
  return std::move(stored.record);
}

}  // namespace

// For session `s1` and agent `Ada` the label is `agent-terminal-s1` and the title `Ada ·
// Terminal`. The open builds the same label on its own to look for an existing window, so both
// must keep the same prefix and id.
TerminalWindowSpec agent_terminal_window_spec(std::string_view session_id, std::string_view agent_name) {
  TerminalWindowSpec spec;
  spec.label = std::string(agent_terminal_window_prefix) + std::string(session_id);
  spec.page = "index.html";
  // The id becomes part of JavaScript source, so it is written as a quoted JSON string first: `s1`
  // goes in as `"s1"`, quotes included.
  std::string id_json;
  json::append_quoted(id_json, session_id);
  spec.init_script =
      "window.__TESSELLAR_WINDOW_KIND__ = 'agent-terminal'; window.__TESSELLAR_AGENT_TERMINAL_SESSION_ID__ = " +
      script_safe_json(id_json) + ";";
  // The two escapes are the UTF-8 bytes of the middle dot. The space after them also ends the
  // second escape; a hex digit directly there would be read as part of it.
  spec.title = std::string(agent_name) + " \xC2\xB7 Terminal";
  return spec;
}

core::Outcome<void> release_live_runtime_for_terminal(core::AppState& state, std::string_view session_id) {
  auto runtime = maybe_runtime(state, session_id);
  // No runtime, or one already closed, counts as released, so calling this again after a success
  // is harmless.
  if (!runtime || runtime->closed()) return {};
  if (runtime->is_busy()) {
    return core::failure(
        core::FailureCode::busy,
        "This agent session is still busy. Wait for it to go idle before opening it in a terminal window.");
  }
  state.log("info", "sessions.terminal.runtime_stopped",
            "Stopping the idle live runtime of session " + std::string(session_id) + " for its agent terminal");
  // The runtime leaves the state before its process is torn down, so a lookup during the teardown
  // no longer finds it. The local `runtime` is what the teardown still works on.
  TESSELLAR_TRY(state.sessions().remove_session_runtime(session_id));
  runtime->teardown_process();
  // Something may have started a runtime again in between; the transcript then still has a live reader.
  if (auto again = maybe_runtime(state, session_id); again && !again->closed()) {
    return core::failure(core::FailureCode::busy,
                         "Session " + std::string(session_id) +
                             " has a live runtime on its transcript; stop it before opening it in a terminal window.");
  }
  return {};
}

// Returns the session's record both for a new terminal and for one whose window is already open.
// Nothing is claimed until the idle checks and the open-window check have passed.
core::Outcome<records::SessionRecord> open_agent_session_terminal(const core::AppHandle& app,
                                                                  const std::string& agent_id,
                                                                  const std::optional<std::string>& requested_project) {
  auto& state = app.state();
  TESSELLAR_TRY(pi_gate(state));

  std::string project_id;
  if (requested_project) {
    project_id = *requested_project;
  } else {
    auto db = TESSELLAR_TRY(core::open_connection());
    auto found = TESSELLAR_TRY(projects::resolve_default_project_id(db));
    if (!found)
      return core::failure(core::FailureCode::invalid, "Create a project first before starting agent sessions.");
    project_id = std::move(*found);
  }
  const auto project_context = TESSELLAR_TRY(pi::session_context_for_project_id(project_id));

  const auto detail = TESSELLAR_TRY(access::commands::get_agent_operations(state, agent_id, project_id));
  // Either sign refuses: a running status, or a queue entry still assigned while the status says
  // something else.
  if (detail.runtime_state.status == "running" || detail.runtime_state.current_queue_entry_id) {
    return core::failure(core::FailureCode::busy, "Only idle agent sessions can be opened in a terminal window.");
  }
  // Copied because `ensure` may replace it with a state that names a main session. Both the
  // service and its function are tested, since calling an empty std::function throws.
  records::AgentRuntimeState runtime_state = detail.runtime_state;
  if (const auto& main = state.services().agent_main_sessions; main && main->ensure)
    runtime_state = TESSELLAR_TRY(main->ensure(state, project_context, project_id, agent_id));
  if (!runtime_state.main_session_id)
    return core::failure(core::FailureCode::not_found, "Agent " + agent_id + " does not have a main session");
  const std::string session_id = *runtime_state.main_session_id;

  // The earlier check read the agent's recorded state; this one asks the live runtime itself. The
  // release below asks once more, as work can begin before the claim is made.
  if (auto runtime = maybe_runtime(state, session_id); runtime && runtime->is_busy()) {
    return core::failure(
        core::FailureCode::busy,
        "This agent session is still busy. Wait for it to go idle before opening it in a terminal window.");
  }
  TESSELLAR_TRY(state.sessions().set_session_subscription(session_id, false));

  const std::string label = std::string(agent_terminal_window_prefix) + session_id;
  const auto context = TESSELLAR_TRY(pi::find_session_context_for_session(session_id));

  const auto windows = state.services().terminal_windows;
  bool open = false;
  if (windows) {
    open = windows->exists(label);
  } else {
    // With no native windows the recorded label is the only evidence: a label equal to this
    // session's means open, anything else means a fresh open.
    open = TESSELLAR_TRY(state.sessions().get_terminal_window_label(session_id)) == label;
  }
  if (open) {
    if (windows) {
      if (auto shown = windows->show(label); !shown)
        return core::with_context(shown.error(), "Unable to show agent terminal window");
      if (auto focused = windows->focus(label); !focused)
        return core::with_context(focused.error(), "Unable to focus agent terminal window");
    }
    // An open window is only brought forward: no second claim, and no second Pi on the transcript.
    return session_record(context, session_id);
  }

  // The marker carries this process's id along with the label. A refused claim returns without any
  // clean-up, since this open has recorded nothing yet.
  if (auto claimed = sessions::claim_session_terminal_attachment(session_id, sessions::kAgentTerminalSurface, label,
                                                                 static_cast<std::uint32_t>(::getpid()));
      !claimed) {
    return std::unexpected(std::move(claimed.error()));
  }
  // If the label cannot be recorded, only the marker has to be withdrawn.
  if (auto recorded = state.sessions().set_terminal_window(session_id, label); !recorded) {
    (void)sessions::clear_session_terminal_attachment(session_id);
    return std::unexpected(std::move(recorded.error()));
  }
  // The claim stands, so the agent commands start no runtime on the session from here on.
  if (auto released = release_live_runtime_for_terminal(state, session_id); !released) {
    // Rolling back frees the session for another open, but an idle runtime that was already
    // stopped stays stopped.
    forget_attachment(state, session_id);
    return std::unexpected(std::move(released.error()));
  }

  if (windows) {
    auto spec = agent_terminal_window_spec(session_id, detail.agent.name);
    // The handler captures the handle and the id by value because it runs long after this
    // function's locals are gone.
    auto built = windows->build(spec, [app, session_id] { handle_agent_terminal_window_closed(app, session_id); });
    if (!built) {
      forget_attachment(state, session_id);
      return core::with_context(built.error(), "Unable to create agent terminal window");
    }
  }

  auto transcript = pi::get_session_path(context.sessions_dir, session_id);
  if (!transcript) {
    forget_attachment(state, session_id);
    return std::unexpected(std::move(transcript.error()));
  }
  // The agent's own working directory wins; the project's runtime root stands in when none is set.
  const std::filesystem::path cwd = runtime_state.runtime_cwd ? std::filesystem::path(*runtime_state.runtime_cwd)
                                                              : project_context.project_runtime_root;
  auto terminal = AgentTerminalSession::spawn(app, session_id, *transcript, context.sessions_dir, cwd, label);
  if (!terminal) {
    forget_attachment(state, session_id);
    return std::unexpected(std::move(terminal.error()));
  }
  // Pi is already running here. If the state cannot hold the terminal, later calls could not find
  // it to end it, so it is shut down at once.
  if (auto stored = state.sessions().insert_terminal_session(session_id, *terminal); !stored) {
    (*terminal)->shutdown();
    forget_attachment(state, session_id);
    return std::unexpected(std::move(stored.error()));
  }
  (void)core::emit_session_change(app, "sessions.terminal.attach", {session_id});
  return session_record(context, session_id);
}

// Can run twice for one window. The second run finds no terminal to shut down, repeats the
// clearing and announces the detach again.
void handle_agent_terminal_window_closed(const core::AppHandle& app, std::string_view session_id) {
  auto& tracking = app.state().sessions();
  // Taking the terminal out first is what `shutdown` requires. Its reader then leaves label and
  // marker alone, so both are cleared here.
  if (auto removed = tracking.remove_terminal_session(session_id); removed && *removed) {
    if (auto terminal = std::dynamic_pointer_cast<AgentTerminalSession>(*removed)) terminal->shutdown();
  }
  (void)tracking.clear_terminal_window(session_id);
  if (auto root = core::default_tessellar_root())
    (void)sessions::clear_session_terminal_attachment_at(*root, session_id);
  (void)core::emit_session_change(app, "sessions.terminal.detach", {std::string(session_id)});
}

core::Outcome<void> resize_agent_terminal(core::AppState& state, const std::string& session_id, std::uint16_t cols,
                                          std::uint16_t rows) {
  auto terminal = TESSELLAR_TRY(attached_terminal(state, session_id));
  if (!terminal) return core::failure(core::FailureCode::not_found, no_terminal(session_id));
  return terminal->resize(cols, rows);
}

// A missing terminal reads as empty text, whereas resizing or writing without one fails with
// not_found.
core::Outcome<std::string> get_agent_terminal_buffer(core::AppState& state, const std::string& session_id) {
  auto terminal = TESSELLAR_TRY(attached_terminal(state, session_id));
  if (!terminal) return std::string();
  return terminal->buffer();
}

core::Outcome<void> write_agent_terminal_input(core::AppState& state, const std::string& session_id,
                                               const std::string& data) {
  auto terminal = TESSELLAR_TRY(attached_terminal(state, session_id));
  if (!terminal) return core::failure(core::FailureCode::not_found, no_terminal(session_id));
  return terminal->write_input(data);
}

// Unlike the window's close handler, this reports a failure to remove the terminal or clear the
// label, and returns before the steps that follow. A session with no terminal still has its label
// and marker cleared.
core::Outcome<void> shutdown_agent_terminal_session(core::AppState& state, const std::string& session_id) {
  auto removed = TESSELLAR_TRY(state.sessions().remove_terminal_session(session_id));
  if (auto terminal = std::dynamic_pointer_cast<AgentTerminalSession>(removed)) terminal->shutdown();
  TESSELLAR_TRY(state.sessions().clear_terminal_window(session_id));
  if (auto root = core::default_tessellar_root())
    (void)sessions::clear_session_terminal_attachment_at(*root, session_id);
  return {};
}

}  // namespace tessellar::live
