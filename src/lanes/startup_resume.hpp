#pragma once
// Picking lane work up after a restart: the workers whose assignments were still active when the application
// stopped are told, in their own sessions, that it restarted and asked to go on.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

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
core::Outcome<std::vector<RestartResumeCandidate>> list_restart_resume_candidates(const core::sqlite::Connection& db);
core::Outcome<std::string> build_restart_resume_message(const core::sqlite::Connection& db,
                                                        const records::TaskLaneAssignment& assignment);

// Takes the assignment's lane up again in its session with `message` as a new prompt (an agent's lane entry carried
// again); a failure leaves the agent needing the user.
core::Outcome<void> resume_assignment_with(const core::AppHandle& app, const core::sqlite::Connection& db,
                                           const records::TaskLaneAssignment& assignment, std::string_view project_id,
                                           std::string_view message);
// The session's Pi died mid-run: the task says so (a "task.runtime.worker_exited" event) and its active lane goes on
// in a new Pi at once.
void resume_lane_after_worker_exit(const core::AppHandle& app, std::string_view session_id, std::string_view error);

// Checks Pi once, then resumes each candidate still active on the same session; the number resumed.
std::size_t resume_active_session_work(const core::AppHandle& app);
// The same as deferred work once Pi resolves (up to 30 checks, 2 s apart, each a scheduled step).
void resume_active_session_work_on_startup(const core::AppHandle& app);

}  // namespace tessellar::lanes
