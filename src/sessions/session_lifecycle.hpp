#pragma once
// The life of a canonical row: created with its transcript, bound to a worker and lane, closed or archived when
// its assignment ends, superseded by a successor.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "pi/session_transcript.hpp"

namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::sessions {

using core::sqlite::Connection;

struct SessionSeed {
  std::string session_id;
  std::string session_path;
  std::string title;
  std::string created_at;
  std::optional<std::string> project_id;
  std::optional<std::string> runtime_cwd;
};

struct AgentRuntimeUpdate {
  std::string project_id;
  std::string agent_id;
  std::string status;  // empty is written as "idle"
  std::optional<std::string> runtime_cwd, queue_entry_id, last_error;
};

struct SessionCreateContext {
  std::optional<std::string> assignment_id;
  std::optional<std::string> assignment_runtime_cwd;
  std::optional<AgentRuntimeUpdate> agent_runtime;
  std::optional<std::string> project_id;
  std::string title;
  std::optional<std::string> agent_id, role_instance_id;
  std::optional<std::string> task_id, workflow_id, lane_id;
  std::optional<std::string> worker_type, worker_id;
  std::optional<std::string> runtime_cwd;
  std::string session_kind = "standalone";
  bool bind_role_instance_session = false;
};

struct SessionBindContext {
  std::optional<std::string> project_id, session_kind, worker_type, worker_id, agent_id, role_instance_id, task_id,
      workflow_id, lane_id, assignment_id;
  std::optional<std::filesystem::path> runtime_cwd;
};

// A session without a canonical row is refused as `invalid` (the doors answered it 400), here and in the binds,
// rotations and closes that read the seed.
core::Outcome<SessionSeed> load_session_seed(const Connection& db, std::string_view session_id,
                                             const std::optional<std::string>& project_id);
// The transcript is written once; the row and the links it makes are one unit, retried while the database is
// locked. A failure leaves neither the row, its links nor the transcript behind.
core::Outcome<pi::StoredSession> create_session_record(const Connection& db, const std::filesystem::path& cwd,
                                                       const std::filesystem::path& sessions_dir,
                                                       const SessionCreateContext& context);
// The successor is created and the old row marked superseded and hidden in the same unit.
core::Outcome<pi::StoredSession> rotate_session_record(const Connection& db, const std::filesystem::path& cwd,
                                                       const std::filesystem::path& sessions_dir,
                                                       std::string_view old_session_id,
                                                       const SessionCreateContext& context);
core::Outcome<void> bind_session_context(const Connection& db, std::string_view session_id,
                                         const SessionBindContext& context);
core::Outcome<void> close_active_assignment_session(const Connection& db, std::string_view session_id,
                                                    const std::optional<std::string>& project_id, bool archive);

}  // namespace tessellar::sessions
