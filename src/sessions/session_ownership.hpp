#pragma once
// Who owns a session and as which actor its agent acts, always read afresh from the database.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::records {
struct AuthorizationContext;
struct TaskLaneAssignment;
}  // namespace tessellar::records

namespace tessellar::sessions {

using core::sqlite::Connection;

struct SessionWorkerContext {
  std::string session_id;
  std::string project_id;
  // "task_assignment", "agent_main_session", "task_session", "role_instance_session" or "project_session"
  std::string kind;
  std::optional<std::string> task_id, workflow_id, lane_id, assignment_id, primary_assignment_id;
  std::optional<std::string> worker_type, worker_id, owner_worker_type, owner_worker_id;
  std::optional<std::string> agent_id, role_id, role_instance_id, runtime_cwd;

  friend bool operator==(const SessionWorkerContext&, const SessionWorkerContext&) = default;
};

core::Outcome<std::optional<SessionWorkerContext>> load_session_worker_context(const Connection& db,
                                                                               std::string_view session_id);
// An agent (agent lanes, main sessions), a role instance (role lanes, instance sessions) or the desktop user (a
// project session without an owner); none for any other owner.
core::Outcome<std::optional<records::AuthorizationContext>> load_session_authorization_actor(
    const Connection& db, std::string_view session_id);
// The actor an agent process running in the session acts as: the desktop user only in a session on record that
// names no worker and no owner (one the user opened, in a project or outside any); the worker's actor in one that
// names a worker; none where the owner withholds an actor (a role without a running instance, an owner of another
// kind, a worker no actor is found for) or the session is unknown.
core::Outcome<std::optional<records::AuthorizationContext>> load_session_runtime_actor(const Connection& db,
                                                                                       std::string_view session_id);
core::Outcome<std::optional<std::string>> load_worker_session_from_authorization(
    const Connection& db, const records::AuthorizationContext& actor);
core::Outcome<std::optional<std::string>> load_session_project_id(const Connection& db, std::string_view session_id);
core::Outcome<std::optional<records::TaskLaneAssignment>> load_session_open_assignment(const Connection& db,
                                                                                       std::string_view session_id);

}  // namespace tessellar::sessions
