#pragma once
// Single-value reads of a record that several layers need; a failure is the database's own text, for the caller to
// wrap in its failure text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/sql.hpp"

namespace tessellar::core {

// The project of a task; none when there is no such task.
inline Outcome<std::optional<std::string>> project_of_task(const sqlite::Connection& db, std::string_view task_id) {
  return sql::read_text(db, "SELECT project_id FROM tasks WHERE id = ?1", task_id);
}

// The id of the agent a reference names: the agent with that id, else the one with that slug (?1).
inline constexpr std::string_view agent_id_by_id_or_slug_sql =
    "SELECT id FROM agents WHERE id = ?1 OR slug = ?1 ORDER BY id = ?1 DESC LIMIT 1";
// The same for a role, as lanes name it by its slug.
inline constexpr std::string_view role_id_by_id_or_slug_sql =
    "SELECT id FROM roles WHERE id = ?1 OR slug = ?1 ORDER BY id = ?1 DESC LIMIT 1";

// The role instance a role queue entry is assigned to; none when it is unassigned or there is no such entry.
inline Outcome<std::optional<std::string>> instance_of_role_entry(const sqlite::Connection& db,
                                                                  std::string_view entry_id) {
  return sql::read_text(db, "SELECT assigned_instance_id FROM role_queue_entries WHERE id = ?1", entry_id);
}

}  // namespace tessellar::core
