// Conforming an older database to the current layout: tables and indexes whose stored definition differs from
// what a new database holds are made again.
#include "core/migration_steps.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/schema.hpp"

namespace tessellar::core::migration {

namespace {

struct SchemaObject {
  std::string type;
  std::string table;
  std::optional<std::string> sql;
};

struct ReferenceSchema {
  std::map<std::string, SchemaObject> objects;                    // by name
  std::map<std::string, std::vector<std::string>> table_columns;  // by table, in order
};

Outcome<std::map<std::string, SchemaObject>> read_schema_objects(const Connection& db) {
  auto stmt = db.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::map<std::string, SchemaObject> objects;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    objects[stmt->column_text(1)] =
        SchemaObject{stmt->column_text(0), stmt->column_text(2), stmt->column_optional_text(3)};
  }
  return objects;
}

Outcome<std::vector<std::string>> ordered_columns(const Connection& db, std::string_view table) {
  auto stmt = db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(1, table); !bound) return std::unexpected(std::move(bound.error()));
  std::vector<std::string> names;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    names.push_back(stmt->column_text(0));
  }
  return names;
}

// What a new database looks like, as this SQLite writes it: built once per process in memory, the same way a new
// file is built.
Outcome<ReferenceSchema> build_reference_schema() {
  auto db = Connection::open(":memory:", sqlite::open_read_write | sqlite::open_create);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto done = db->execute(schema::schema_batch()); !done) return std::unexpected(std::move(done.error()));
  for (const auto& column : schema::migration_only_columns()) {
    if (auto done = db->execute(alter_add_column(column.table, column.name, column.declaration)); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  for (const auto& entry : schema::migration_indexes()) {
    if (auto done = db->execute(entry.index.sql); !done) return std::unexpected(std::move(done.error()));
  }
  ReferenceSchema reference;
  auto objects = read_schema_objects(*db);
  if (!objects) return std::unexpected(std::move(objects.error()));
  reference.objects = std::move(*objects);
  for (const auto& table : schema::tables()) {
    auto columns = ordered_columns(*db, table.name);
    if (!columns) return std::unexpected(std::move(columns.error()));
    reference.table_columns[std::string(table.name)] = std::move(*columns);
  }
  return reference;
}

// Never destroyed: a thread still opening the store while the process exits (a session's reader seeing its Pi end)
// may compare a file against it after the statics' destructors have run.
const Outcome<ReferenceSchema>& reference_schema() {
  static const auto* reference = new Outcome<ReferenceSchema>(build_reference_schema());
  return *reference;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Rebuilds one table with the current definition, keeping its rows. Runs in its own transaction with foreign keys
// off (so dropping the old table cascades nowhere); a failure rolls it back and leaves the table as it was.
Result rebuild_table(const Connection& db, const schema::Table& table, const std::vector<std::string>& wanted) {
  auto old_columns = ordered_columns(db, table.name);
  if (!old_columns) return fail(std::move(old_columns.error()));
  std::vector<std::string> extra;
  std::vector<std::string> common;
  const std::set<std::string> wanted_set(wanted.begin(), wanted.end());
  const std::set<std::string> old_set(old_columns->begin(), old_columns->end());
  for (const auto& name : *old_columns) {
    if (!wanted_set.contains(name)) extra.push_back(name);
  }
  // Column names written into the copy come from the current layout only.
  for (const auto& name : wanted) {
    if (old_set.contains(name)) common.push_back(name);
  }
  if (!extra.empty()) return fail("it holds columns that the current layout lacks: " + join(extra));

  auto transaction = sqlite::Transaction::begin(db, sqlite::Transaction::Kind::immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  auto step = [&](const std::string& sql) { return db.execute(sql); };

  std::optional<std::int64_t> sequence;
  if (auto has_sequence = table_exists(db, "sqlite_sequence"); has_sequence && *has_sequence) {
    auto stmt = db.prepare("SELECT seq FROM sqlite_sequence WHERE name = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto bound = stmt->bind(1, table.name); !bound) return fail(std::move(bound.error()));
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (*row) sequence = stmt->column_int64(0);
  }

  const std::string name(table.name);
  const std::string columns = join(common);
  for (const auto& sql : {std::string("DROP TABLE IF EXISTS temp.tessellar_rebuild"),
                          "CREATE TEMP TABLE tessellar_rebuild AS SELECT * FROM main." + name,
                          "DROP TABLE main." + name, std::string(table.create_sql)}) {
    if (auto done = step(sql); !done) return done;
  }
  for (const auto& column : schema::migration_only_columns()) {
    if (column.table != table.name) continue;
    if (auto done = step(alter_add_column(column.table, column.name, column.declaration)); !done) return done;
  }
  if (auto done =
          step("INSERT INTO main." + name + " (" + columns + ") SELECT " + columns + " FROM temp.tessellar_rebuild");
      !done) {
    return done;
  }
  if (auto done = step("DROP TABLE temp.tessellar_rebuild"); !done) return done;
  if (sequence) {
    // Keep AUTOINCREMENT from handing out a number again that the old table had already used.
    auto stmt = db.prepare(
        "INSERT INTO sqlite_sequence (name, seq) SELECT ?1, ?2 WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE "
        "name = ?1)");
    auto done = stmt ? stmt->run_with(table.name, *sequence) : Outcome<void>(std::unexpected(stmt.error()));
    if (!done) return done;
    auto raise = db.prepare("UPDATE sqlite_sequence SET seq = ?2 WHERE name = ?1 AND seq < ?2");
    done = raise ? raise->run_with(table.name, *sequence) : Outcome<void>(std::unexpected(raise.error()));
    if (!done) return done;
  }
  for (const auto& index : table.batch_indexes) {
    if (auto done = step(std::string(index.sql)); !done) return done;
  }
  for (const auto& entry : schema::migration_indexes()) {
    if (entry.table != table.name) continue;
    if (auto done = step(std::string(entry.index.sql)); !done) return done;
  }
  return transaction->commit();
}

// An index of ours whose stored definition is not the current one is made again.
Result recreate_index(const Connection& db, std::string_view name, std::string_view sql) {
  auto transaction = sqlite::Transaction::begin(db, sqlite::Transaction::Kind::immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  if (auto done = db.execute("DROP INDEX IF EXISTS main." + std::string(name)); !done) return done;
  if (auto done = db.execute(sql); !done) return done;
  return transaction->commit();
}

class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(const Connection& db) : db_(db) { (void)db_.execute("PRAGMA foreign_keys = OFF"); }
  ~ForeignKeysOff() { (void)db_.execute("PRAGMA foreign_keys = ON"); }
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  const Connection& db_;
};

}  // namespace

// Older tables that gained columns by ALTER TABLE hold them in another order and with the declarations used for
// adding; a table whose stored definition is not the current one is rebuilt, so that a migrated database ends
// identical to a new one. What cannot be rebuilt is logged and left as it is: the system works with it.
Result conform_to_current_layout(const Connection& db, const Log& log) {
  const auto& reference = reference_schema();
  if (!reference) {
    log.warn(fmt::format("Unable to compare the database with the current layout: {}", reference.error()));
    return {};
  }
  auto current = read_schema_objects(db);
  if (!current)
    return fail(current.error().code, fmt::format("Unable to read the database layout: {}", current.error()));

  std::vector<const schema::Table*> outdated;
  for (const auto& table : schema::tables()) {
    const auto& want = reference->objects.at(std::string(table.name));
    const auto have = current->find(std::string(table.name));
    if (have != current->end() && have->second.sql != want.sql) outdated.push_back(&table);
  }
  std::vector<std::pair<std::string, std::string>> stale_indexes;
  for (const auto& [name, want] : reference->objects) {
    if (want.type != "index" || !want.sql) continue;
    const auto have = current->find(name);
    if (have == current->end() || have->second.sql != want.sql) stale_indexes.emplace_back(name, want.table);
  }
  if (outdated.empty() && stale_indexes.empty()) return {};
  if (db.in_transaction()) {
    log.warn("The database layout was not brought up to date: the migration pass ran inside a transaction");
    return {};
  }

  std::set<std::string> rebuilt;
  {
    ForeignKeysOff guard(db);
    for (const auto* table : outdated) {
      auto done = rebuild_table(db, *table, reference->table_columns.at(std::string(table->name)));
      if (done) {
        rebuilt.insert(std::string(table->name));
        log.info(fmt::format("Rebuilt table {} in the current layout", table->name));
      } else {
        log.warn(fmt::format("Table {} keeps its older layout: {}", table->name, done.error()));
      }
    }
  }
  for (const auto& [name, table] : stale_indexes) {
    if (rebuilt.contains(table)) continue;
    const schema::Index* index = nullptr;
    if (const auto* owner = schema::find_table(table)) {
      for (const auto& candidate : owner->batch_indexes) index = candidate.name == name ? &candidate : index;
    }
    for (const auto& entry : schema::migration_indexes()) index = entry.index.name == name ? &entry.index : index;
    if (index == nullptr) continue;
    if (auto done = recreate_index(db, index->name, index->sql); !done) {
      log.warn(fmt::format("Index {} keeps its older definition: {}", name, done.error()));
    }
  }
  return {};
}

}  // namespace tessellar::core::migration
