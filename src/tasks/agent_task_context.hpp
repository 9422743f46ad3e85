#pragma once
// The bounded view of a task that agents read: every collection cut to a fixed size, with what was left out.
#include <expected>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/lanes.hpp"
#include "records/tasks.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::tasks {

core::Outcome<records::AgentTaskContext> get_agent_task_context(const core::sqlite::Connection& db,
                                                                std::string_view task_id);
// The same around the task's lane state as its caller read it (the task's row as it stands in the caller's unit).
core::Outcome<records::AgentTaskContext> get_agent_task_context(const core::sqlite::Connection& db,
                                                                const TaskLaneState& task);

// Marks read, for the assignment's session, the comments its lane prompt carried whole: the newest ones the context
// holds, written no later than the assignment. Words sent back to a worker are read once its prompt carried them, so
// the completion guard does not send it after them again.
core::Outcome<void> mark_prompt_comments_read(const core::sqlite::Connection& db,
                                              const records::TaskLaneAssignment& assignment);

}  // namespace tessellar::tasks
