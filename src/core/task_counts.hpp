#pragma once

#include <expected>
#include <string>

#include "core/sqlite.hpp"

namespace tessellar::core {

// Every task row keeps the counts its summaries show (comments, unread comments, lane runs, children, dependencies,
// open blockers, attachments), so that a board of thousands of tasks reads them without a lookup per row. Triggers
// recount a task from its source rows whenever one of those rows changes, whoever writes it.
//
// Installs the triggers where they are missing or differ from the current ones, and then recounts every task. A
// database whose triggers are current is left untouched.
Outcome<void> ensure_task_count_triggers(const sqlite::Connection& db);

// Recounts every task from its source rows.
Outcome<void> recount_all_tasks(const sqlite::Connection& db);

}  // namespace tessellar::core
