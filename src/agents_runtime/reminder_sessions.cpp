/*
 * Gives the reminder pass its two ways into live sessions: finding or opening an agent's main
 * session, and putting a message into a session. The adapter holds only a reference to the app
 * state; sessions, runtimes and deliveries stay with the functions it calls.
 */
#include "agents_runtime/reminder_sessions.hpp"

#include <memory>

#include "agents_runtime/agent_dispatch.hpp"
#include "core/app_state.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_contexts.hpp"
#include "records/agents.hpp"
#include "workflows/worker_reminders.hpp"

namespace tessellar::agents_runtime {

namespace {

class LiveReminderSessions final : public workflows::ReminderSessions {
 public:
  explicit LiveReminderSessions(core::AppState& state) : state_(state) {}

  // The connection is left unused, because ensure_main_session works from the app state. Folders
  // come from the reminder's project, so a global agent is looked up and set to work there.
  core::Outcome<MainSession> ensure_agent_main_session(const core::sqlite::Connection&,
                                                       const pi::SessionContext& project, std::string_view project_id,
                                                       std::string_view agent_id) override {
    auto runtime_state =
        ensure_main_session(state_, project.project_runtime_root, project.sessions_dir, project_id, agent_id);
    if (!runtime_state) return std::unexpected(runtime_state.error());
    return MainSession{runtime_state->main_session_id, runtime_state->runtime_cwd};
  }

  core::Outcome<void> steer(const core::AppHandle& app, const std::filesystem::path& working_directory,
                            const std::filesystem::path& sessions_dir, std::string_view session_id,
                            std::string_view run_id, std::string_view message) override {
    // The runtime must exist before the delivery, which is handed to it; a failure in either step
    // is returned to the caller.
    auto runtime = TESSELLAR_TRY(live::ensure_runtime(app, working_directory, sessions_dir, session_id));
    auto delivered =
        TESSELLAR_TRY(live::dispatch_session_delivery(app.state(), session_id, runtime, run_id, message, "steer"));
    return {};
  }

 private:
  core::AppState& state_;
};

}  // namespace

std::shared_ptr<workflows::ReminderSessions> live_reminder_sessions(core::AppState& state) {
  return std::make_shared<LiveReminderSessions>(state);
}

}  // namespace tessellar::agents_runtime
