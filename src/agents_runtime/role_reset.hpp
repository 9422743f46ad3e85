#pragma once
// Resetting a role: its open lane work back to the queue, its live instances canceled, duplicate lane work removed,
// and the sessions cut loose handed back so that the caller stops their runtimes and deletes their transcripts.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "records/agents.hpp"

namespace tessellar::core {
class AppState;
namespace sqlite {
class Connection;
}
}  // namespace tessellar::core

namespace tessellar::agents_runtime {

inline constexpr std::string_view role_reset_note = "Role assignments reset by operator";
inline constexpr std::string_view role_reset_duplicate_note =
    "Duplicate role lane assignment removed during role reset";

struct RoleResetOutcome {
  records::RoleOperationsDetail operations;
  std::vector<std::string> task_ids;                                    // one per requeued assignment
  std::vector<std::pair<std::string, std::filesystem::path>> sessions;  // (session id, sessions directory), by id
};

// In stages, each committed by itself; an error ends the reset after the stages already done.
core::Outcome<RoleResetOutcome> reset_role_assignments(core::AppState& state,
                                                       const core::sqlite::Connection& connection,
                                                       std::string_view role_id);

// The sessions directory of the task's project; none when the task does not load.
core::Outcome<std::optional<std::filesystem::path>> session_dir_for_task_id(const core::sqlite::Connection& connection,
                                                                            std::string_view task_id);

}  // namespace tessellar::agents_runtime
