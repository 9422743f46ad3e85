#pragma once
// The agent terminal commands: opening an idle agent's main session in a terminal window, the window's close
// handler, and the calls the terminal page makes (resize, read the output, write input, shut down).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/failure.hpp"
#include "records/sessions.hpp"

namespace tessellar::pi {
struct SessionContext;
}
namespace tessellar::records {
struct AgentRuntimeState;
}

namespace tessellar::live {

inline constexpr std::string_view agent_terminal_window_prefix = "agent-terminal-";

struct TerminalWindowSpec {
  std::string label;
  std::string page;         // "index.html"
  std::string init_script;  // sets the window kind and the session id
  std::string title;        // "{agent name} · Terminal"
  unsigned width = 1180;
  unsigned height = 820;
};

// The desktop shell's native windows, where the build has them; in the state's services. Without one the shell opens
// no window of its own: the page opens the terminal window's address itself, and a window counts as open while the
// state records its label.
class TerminalWindows {
 public:
  virtual ~TerminalWindows() = default;
  virtual bool exists(std::string_view label) = 0;
  virtual core::Outcome<void> show(std::string_view label) = 0;
  virtual core::Outcome<void> focus(std::string_view label) = 0;
  // `closed` runs when the window is asked to close and again when it is destroyed.
  virtual core::Outcome<void> build(const TerminalWindowSpec& spec, std::function<void()> closed) = 0;
};

// Makes sure the agent has its main session in the project before the terminal opens on it, and answers the runtime
// state that names it. The agents runtime sits above this folder; start-up puts it in the state's services. Without
// one the runtime state is taken as it stands, so an agent that never had a main session is refused.
struct AgentMainSessions {
  std::function<core::Outcome<records::AgentRuntimeState>(core::AppState& state, const pi::SessionContext& project,
                                                          std::string_view project_id, std::string_view agent_id)>
      ensure;
};

TerminalWindowSpec agent_terminal_window_spec(std::string_view session_id, std::string_view agent_name);

// A terminal must not run a second Pi on a transcript that a live RPC process holds: an idle runtime is stopped, a
// busy one refuses.
core::Outcome<void> release_live_runtime_for_terminal(core::AppState& state, std::string_view session_id);

core::Outcome<records::SessionRecord> open_agent_session_terminal(const core::AppHandle& app,
                                                                  const std::string& agent_id,
                                                                  const std::optional<std::string>& project_id);
// What the window's close handler does (on the close request and on destruction); every failure is ignored.
void handle_agent_terminal_window_closed(const core::AppHandle& app, std::string_view session_id);

core::Outcome<void> resize_agent_terminal(core::AppState& state, const std::string& session_id, std::uint16_t cols,
                                          std::uint16_t rows);
core::Outcome<std::string> get_agent_terminal_buffer(core::AppState& state, const std::string& session_id);
core::Outcome<void> write_agent_terminal_input(core::AppState& state, const std::string& session_id,
                                               const std::string& data);
core::Outcome<void> shutdown_agent_terminal_session(core::AppState& state, const std::string& session_id);

}  // namespace tessellar::live
