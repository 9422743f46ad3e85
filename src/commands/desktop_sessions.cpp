// The session rows: creating, following, messaging, stopping, dismissing, listing and reading sessions, and their
// model, statistics, compaction and reload. The bodies live in the session commands folder.
#include "session_commands/session_commands.hpp"

#include "commands/desktop_table.hpp"
#include "records/pi.hpp"
#include "records/sessions.hpp"

namespace tessellar::commands {
namespace {

namespace session_body = session_commands;
using OptText = std::optional<std::string>;
using Id = Arg<std::string>;

// The rows that take the session id alone.
template <class R>
DesktopCommand by_session(std::string_view name, core::Outcome<R> (*run)(const core::AppHandle&, const std::string&)) {
  return command(
      name, [run](CommandContext& c, std::string session_id) { return run(c.app, session_id); }, Id{"sessionId"});
}

}  // namespace

std::vector<DesktopCommand> session_rows() {
  return {
      command(
          "list_sessions",
          [](CommandContext& c, OptText project_id) { return session_body::list_sessions(c.app, project_id); },
          Arg<OptText>{"projectId"}),
      by_session("get_session_record", &session_body::get_session_record),
      command(
          "create_session",
          [](CommandContext& c, OptText title, OptText project_slug, OptText agent_id) {
            return session_body::create_session(c.app, title, project_slug, agent_id);
          },
          Arg<OptText>{"title"}, Arg<OptText>{"projectSlug"}, Arg<OptText>{"agentId"}),
      command(
          "create_contextual_session",
          [](CommandContext& c, std::string session_id, OptText project_slug, OptText agent_id) {
            return session_body::create_contextual_session(c.app, session_id, project_slug, agent_id);
          },
          Id{"sessionId"}, Arg<OptText>{"projectSlug"}, Arg<OptText>{"agentId"}),
      by_session("resume_session", &session_body::resume_session),
      by_session("subscribe_session", &session_body::subscribe_session),
      by_session("unsubscribe_session", &session_body::unsubscribe_session),
      command(
          "send_session_message",
          [](CommandContext& c, std::string session_id, std::string message, OptText run_id, OptText send_mode) {
            return session_body::send_session_message(c.app, session_id, message, run_id, send_mode);
          },
          Id{"sessionId"}, Arg<std::string>{"message"}, Arg<OptText>{"runId"}, Arg<OptText>{"sendMode"}),
      command(
          "stop_session_runtime",
          [](CommandContext& c, std::string session_id, OptText notes) {
            return session_body::stop_session_runtime(c.app, session_id, notes);
          },
          Id{"sessionId"}, Arg<OptText>{"notes"}),
      command(
          "compact_session",
          [](CommandContext& c, std::string session_id, OptText instructions) {
            return session_body::compact_session(c.app, session_id, instructions);
          },
          Id{"sessionId"}, Arg<OptText>{"customInstructions"}),
      by_session("reload_session", &session_body::reload_session),
      by_session("get_session_model_state", &session_body::get_session_model_state),
      command(
          "set_session_model",
          [](CommandContext& c, std::string session_id, std::string provider, std::string model_id) {
            return session_body::set_session_model(c.app, session_id, provider, model_id);
          },
          Id{"sessionId"}, Arg<std::string>{"provider"}, Arg<std::string>{"modelId"}),
      by_session("get_session_stats", &session_body::get_session_stats),
      by_session("delete_session", &session_body::delete_session),
      command(
          "open_session_file",
          [](CommandContext&, std::string session_id) { return session_body::open_session_file(session_id); },
          Id{"sessionId"}),
  };
}

}  // namespace tessellar::commands
