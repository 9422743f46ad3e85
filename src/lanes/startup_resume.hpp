#pragma once
// Picking lane work up after a restart: the workers whose assignments were still active when the application
// stopped are told, in their own sessions, that it restarted and asked to go on.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace tessellar::core {
class AppHandle;
namespace sqlite {
class Connection;
}
}  // namespace tessellar::core
namespace tessellar::records {
struct TaskLaneAssignment;
}

namespace tessellar::lanes {

struct RestartResumeCandidate {
  std::string assignment_id, task_id, project_id, session_id;
};

// Active agent and role assignments with a session, oldest update first.
std::expected<std::vector<RestartResumeCandidate>, std::string> list_restart_resume_candidates(
    const core::sqlite::Connection& db);
std::expected<std::string, std::string> build_restart_resume_message(const core::sqlite::Connection& db,
                                                                     const records::TaskLaneAssignment& assignment);

// The thread body: waits for Pi (up to `attempts` checks, `pause` apart), then resumes each candidate still active
// on the same session; the number resumed.
std::size_t resume_active_session_work(const core::AppHandle& app, int attempts, std::chrono::milliseconds pause);
// Starts the body on a detached thread (30 checks, 2 s apart).
void resume_active_session_work_on_startup(const core::AppHandle& app);

}  // namespace tessellar::lanes
