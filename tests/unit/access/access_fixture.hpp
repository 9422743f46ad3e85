/*
 * Puts rows straight into the tables by splicing strings into INSERT statements, so a test can
 * store states without going through the access code it checks. Ids double as slug and name, and
 * timestamps are one fixed instant. The test fixtures built on this class call its SetUp before
 * they insert anything, then read results back through scalar.
 */
#pragma once
// A fresh database under its own storage root, with helpers that insert policies, roles, agents and instances the way
// stored rows look.
#include <gtest/gtest.h>

#include <string>

#include "unit/core/storage_root_fixture.hpp"

namespace tessellar::testing {

class AccessDatabaseTest : public StorageRootDatabaseTest {
 protected:
  // permissions_sql goes in as an SQL expression, so the caller brings the inner quotes: "'[]'"
  // stores an empty list, "''" an empty string.
  void add_policy(const std::string& id, const std::string& permissions_sql, int system = 0) {
    exec("INSERT INTO policies (id, slug, name, permissions, system, immutable, created_at, updated_at) VALUES ('" +
         id + "', '" + id + "', '" + id + "', " + permissions_sql + ", " + std::to_string(system) +
         ", 0, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  }
  void add_role(const std::string& id, const std::string& direct_sql = "'[]'", int archived = 0) {
    exec("INSERT INTO roles (id, slug, name, direct_permissions, archived, created_at, updated_at) VALUES ('" + id +
         "', '" + id + "', '" + id + "', " + direct_sql + ", " + std::to_string(archived) +
         ", '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  }
  // role_sql is an expression too: NULL for no role, or a quoted id such as "'role-writer'".
  void add_agent(const std::string& id, const std::string& direct_sql = "'[]'", const std::string& role_sql = "NULL",
                 int archived = 0) {
    exec(
        "INSERT INTO agents (id, slug, name, role_id, direct_permissions, archived, created_at, updated_at) VALUES ('" +
        id + "', '" + id + "', '" + id + "', " + role_sql + ", " + direct_sql + ", " + std::to_string(archived) +
        ", '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  }
  // Table and column names go in unquoted, so one helper serves both role and agent assignments.
  void assign(const std::string& table, const std::string& owner_column, const std::string& owner,
              const std::string& policy) {
    exec("INSERT INTO " + table + " (" + owner_column + ", policy_id, created_at) VALUES ('" + owner + "', '" + policy +
         "', '2026-01-01T00:00:00+00:00')");
  }
  void add_instance(const std::string& id, const std::string& role_id, const std::string& status = "running") {
    exec("INSERT INTO role_instances (id, role_id, display_name, status, created_at, updated_at) VALUES ('" + id +
         "', '" + role_id + "', 'x', '" + status + "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  }
  std::string scalar(const std::string& sql) {
    auto statement = db_.prepare(sql);
    EXPECT_TRUE(statement) << sql;
    if (!statement) return {};
    auto row = statement->step();
    // The markers keep a missing row, or a failed step, apart from a stored NULL and from an empty
    // string.
    if (!row || !*row) return "(none)";
    if (statement->is_null(0)) return "(null)";
    return statement->column_text(0);
  }
};

}  // namespace tessellar::testing
