#pragma once
// The bounded view of a task that agents read: every collection cut to a fixed size, with what was left out.
#include <expected>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/tasks.hpp"

namespace tessellar::tasks {

core::Outcome<records::AgentTaskContext> get_agent_task_context(const core::sqlite::Connection& db,
                                                                std::string_view task_id);

}  // namespace tessellar::tasks
