#pragma once
// The database schema as constants: the 56 tables in creation order, their indexes, and the columns and indexes that
// the migration pass adds (also on a new database). Table and column names used in built SQL come only from here.
#include <span>
#include <string>
#include <string_view>

namespace tessellar::core::schema {

struct Index {
  std::string_view name;
  std::string_view sql;  // CREATE [UNIQUE] INDEX IF NOT EXISTS ...
};

struct Table {
  std::string_view name;
  std::string_view create_sql;           // CREATE TABLE IF NOT EXISTS ...
  std::span<const Index> batch_indexes;  // created by the batch, right after the table
};

// A column that no CREATE statement of the batch holds: the column migration appends it, on a new database too.
struct AddedColumn {
  std::string_view table;
  std::string_view name;
  std::string_view declaration;
};

// An index that the migration pass creates after the batch, with the table it belongs to.
struct MigrationIndex {
  std::string_view table;
  Index index;
};

// The 56 tables, in batch order.
std::span<const Table> tables();
const Table* find_table(std::string_view name);

// The one SQL script: the foreign key pragma, then every table followed by its batch indexes.
const std::string& schema_batch();

// Fills task_repositories from the older single repository of each task.
inline constexpr std::string_view task_repositories_backfill_sql =
    "INSERT OR IGNORE INTO task_repositories (task_id, repository_id, created_at) "
    "SELECT id, repository_id, updated_at FROM tasks WHERE repository_id IS NOT NULL";

// The four columns in no CREATE statement, in the order the migration pass adds them.
std::span<const AddedColumn> migration_only_columns();

// The 19 indexes the migration pass creates, in the order it creates them.
std::span<const MigrationIndex> migration_indexes();
const Index& migration_index(std::string_view name);

}  // namespace tessellar::core::schema
