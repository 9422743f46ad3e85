#pragma once
// The migration pass: brings any database file, new or written by an older version, to the current schema and
// repairs what older versions left behind. Every step can be repeated; on a current database a pass writes nothing.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"

namespace tessellar::core {

// Where the pass reports the repairs it makes or cannot make (levels "info" and "warn").
using DatabaseLogSink = std::function<void(std::string_view level, std::string_view target, std::string_view message)>;

// The sink used when a pass is given none (the application sets its app log here once it exists); with no sink at
// all, lines go to the standard-output log.
void set_database_log_sink(DatabaseLogSink sink);

// The last step of every pass: filling the canonical session table from the older session tables. It belongs to
// the session records, which register it at start-up; until then the step does nothing.
using SessionsBackfill = std::function<Outcome<void>(sqlite::Connection& connection)>;
void set_sessions_backfill(SessionsBackfill backfill);

// Runs the whole pass on the caller's connection. The error is the first failure's text.
Outcome<void> apply_migrations(sqlite::Connection& connection, const DatabaseLogSink& log = {});

// A task prefix from free text: trimmed, upper-cased, 2 to 8 ASCII letters and digits beginning with a letter.
std::optional<std::string> normalize_task_prefix_candidate(std::string_view text);

// The prefix of a task number "PREFIX-123", or nothing when the number has no such form.
std::optional<std::string> task_prefix_from_number(std::string_view number);

}  // namespace tessellar::core
