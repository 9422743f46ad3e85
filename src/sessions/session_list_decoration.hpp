#pragma once
// What the session list shows of a session besides its row: the task it belongs to, the task it works on now, its
// worker and whether it is active, closed or hidden; and the archiving of a worker's session once its task is done.
// Reading a decoration never writes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::records {
struct SessionRecord;
struct TaskLaneAssignment;
enum class SessionRecordView : std::uint8_t;
enum class TaskStatus;
}  // namespace tessellar::records

namespace tessellar::sessions {

struct SessionListDecoration {
  enum class ListState { active, closed, unspecified, hidden };
  std::optional<std::string> task_id, task_project_id, task_number, task_title;
  std::optional<std::string> active_task_id, active_task_project_id, active_task_number, active_task_title;
  std::optional<std::string> worker_type, worker_name;
  ListState list_state = ListState::unspecified;
  std::optional<std::string> hidden_reason;  // with `hidden`
  bool is_agent_session = false;
};

// What the decorations of a whole list take from the open assignments, read once for the list rather than once a
// session: each session's open assignment (the task of it when it is active), and the sessions whose own row names
// an open one.
struct SessionListAssignments {
  std::map<std::string, std::optional<std::string>, std::less<>> open_by_session;
  std::set<std::string, std::less<>> named_by_row;
};
// For a list of `sessions` sessions; none for one alone (its own reads cost no more), nor when the reads fail: each
// session then reads its own, and fails as it would.
std::optional<SessionListAssignments> load_session_list_assignments(const core::sqlite::Connection& db,
                                                                    std::size_t sessions);

// `list`, when given, stands for the session's own reads of the open assignments.
core::Outcome<SessionListDecoration> load_session_list_decoration(const core::sqlite::Connection& db,
                                                                  std::string_view session_id,
                                                                  const SessionListAssignments* list = nullptr);
// Copies the decoration into the record: its task and worker texts, `listVisibility` and `messageability`, and
// rewrites its status for the view.
void apply_session_list_decoration(records::SessionRecord& record, const SessionListDecoration& decoration,
                                   records::SessionRecordView view);

// After a worker's lane assignment finished and its task moved to `task_status`: the session's hidden reason
// afterwards, none when it stays in the list.
core::Outcome<std::optional<std::string>> auto_archive_session_for_task_status(
    const core::sqlite::Connection& db, const records::TaskLaneAssignment& assignment, records::TaskStatus task_status);

}  // namespace tessellar::sessions
