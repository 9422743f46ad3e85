#pragma once
// What the migration pass shares with its backfills and its schema conformance. Only src/core includes this.
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/migrations.hpp"
#include "core/sqlite.hpp"

namespace tessellar::core::migration {

using sqlite::Connection;

// Where a pass writes its lines: the sink it was given, else the process-wide one, else the standard-output log.
class Log {
 public:
  explicit Log(const DatabaseLogSink& given);
  void info(std::string_view message) const { write("info", message); }
  void warn(std::string_view message) const { write("warn", message); }

 private:
  void write(std::string_view level, std::string_view message) const;
  DatabaseLogSink sink_;
};

using Result = Outcome<void>;

inline Result fail(std::string text) {
  return failure(std::move(text));
}
inline Result fail(FailureCode code, std::string text) {
  return failure(code, std::move(text));
}
inline Result fail(Failure failed) {
  return std::unexpected(std::move(failed));
}

// Runs fixed SQL; the error is `format` with SQLite's message in place of its one placeholder.
Result run_fixed(const Connection& db, std::string_view sql, std::string_view format);

std::string alter_add_column(std::string_view table, std::string_view column, std::string_view declaration);

struct ColumnDecl {
  std::string_view name;
  std::string_view declaration;
};

// Adds each missing column in order. `format` takes the column name as {0} and SQLite's message as {1}. `after` runs
// after each listed column (added or not), for normalisations tied to one column.
Outcome<std::set<std::string>> ensure_columns(const Connection& db, std::string_view table,
                                              std::span<const ColumnDecl> columns, std::string_view format,
                                              const std::function<Result(std::string_view column)>& after = {});

Result create_migration_index(const Connection& db, std::string_view name, std::string_view format);

Outcome<bool> table_exists(const Connection& db, std::string_view table);

// ---- backfills (migration_backfills.cpp) ----

Result backfill_project_task_prefixes(const Connection& db);
Result backfill_agent_slugs(const Connection& db, const Log& log);
Result backfill_role_slugs(const Connection& db, const Log& log);
Result repair_legacy_macos_fractional_second_timestamps(const Connection& db);
Result backfill_completed_task_cleanup(const Connection& db, const Log& log);
// Adds the workflow lane columns that are missing and reads the older meaning into the transition types.
Result migrate_workflow_transitions(const Connection& db);

// ---- schema conformance (schema_conformance.cpp) ----

// Rebuilds the tables and makes again the indexes whose stored definition is not the current one.
Result conform_to_current_layout(const Connection& db, const Log& log);

}  // namespace tessellar::core::migration
