/*
 * Reads policies and policy assignments from the database and converts string lists between their
 * stored JSON text and their normal form. Permissions pass through decode_string_list and
 * assignment ids through normalize_string_list, so both reach callers in the same form. The
 * loaders work on the caller's connection and put a text naming the failed stage on their own
 * statement errors. Reading stops at the first bad row or item: a caller gets the whole list or a
 * failure, not a part of it.
 */
#include "access/policies.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/tree_text.hpp"

namespace tessellar::access {

namespace {

// Both views point at string literals, so the struct can be returned and copied freely. The table
// name serves only the error texts.
struct AssignmentSql {
  std::string_view table;
  std::string_view select_sql;
};

// A table name cannot be a bound parameter in SQL, so each table has its full statement written
// out. Any value other than agent takes the role branch.
AssignmentSql assignment_sql(PolicyAssignmentTable table) {
  if (table == PolicyAssignmentTable::agent) {
    return {"agent_policy_assignments",
            "SELECT policy_id FROM agent_policy_assignments WHERE agent_id = ?1 ORDER BY policy_id ASC"};
  }
  return {"role_policy_assignments",
          "SELECT policy_id FROM role_policy_assignments WHERE role_id = ?1 ORDER BY policy_id ASC"};
}

}  // namespace

std::vector<std::string> normalize_string_list(std::vector<std::string> values) {
  return core::normalize_string_list(std::move(values));
}

core::Outcome<std::vector<std::string>> decode_string_list(const std::optional<std::string>& text) {
  if (!text) return std::vector<std::string>{};
  // Checked before parsing, because blank text is not valid JSON and would otherwise end in the
  // parse failure below.
  if (core::trim_ascii_white_space(*text).empty()) return std::vector<std::string>{};
  nlohmann::json tree;
  // The parser reports bad input by throwing; the exception is turned into a failure here so that
  // it does not leave the function.
  try {
    tree = json::parse_tree(*text);
  } catch (const std::exception& error) {
    return core::failure(fmt::format("Unable to decode string list JSON: {}", error.what()));
  }
  if (!tree.is_array()) {
    return core::failure(
        fmt::format("Unable to decode string list JSON: expected a sequence, found {}", tree.type_name()));
  }
  std::vector<std::string> values;
  values.reserve(tree.size());
  for (const auto& item : tree) {
    // One item that is not a string fails the whole list: ["a", 1] gives an error, not a list
    // holding "a".
    if (!item.is_string()) {
      return core::failure(
          fmt::format("Unable to decode string list JSON: expected a string, found {}", item.type_name()));
    }
    values.push_back(item.get<std::string>());
  }
  // For example [" b", "a", "a"] comes back as a, b: trimmed, sorted and with the repeat dropped.
  return normalize_string_list(std::move(values));
}

core::Outcome<std::string> encode_string_list(std::vector<std::string> values) {
  return core::encode_string_list(std::move(values));
}

core::Outcome<records::PolicyDefinition> get_policy(const core::sqlite::Connection& connection,
                                                    std::string_view policy_id) {
  auto stored = TESSELLAR_TRY(core::find_stored_policy(connection, policy_id));
  // Only a missing row gets the not_found code here; a failed lookup has already returned with its
  // own error.
  if (!stored) return core::failure(core::FailureCode::not_found, fmt::format("Policy {} was not found", policy_id));
  // Unlike the start-up bootstrap, a blank list reads as empty and the list comes back normalised.
  auto permissions = TESSELLAR_TRY(decode_string_list(stored->permissions));
  stored->policy.permissions = std::move(permissions);
  // The move is written out because a member of a local is not moved from implicitly on return;
  // without it the policy would be copied.
  return std::move(stored->policy);
}

core::Outcome<std::vector<records::PolicySummary>> list_policies(const core::sqlite::Connection& connection) {
  auto statement = connection.prepare(
      "SELECT id, slug, name, description, system, immutable, created_at, updated_at FROM policies "
      "ORDER BY system DESC, updated_at DESC, name ASC");
  if (!statement) return core::with_context(statement.error(), "Unable to prepare policy list query");
  std::vector<records::PolicySummary> out;
  // Chooses the error text: a failure on the very first step says the query failed, one after a
  // row has arrived says that reading the rows failed.
  bool first = true;
  for (;;) {
    auto row = statement->step();
    if (!row) {
      return core::failure(row.error().code, first ? fmt::format("Unable to query policies: {}", row.error())
                                                   : fmt::format("Unable to read policy rows: {}", row.error()));
    }
    first = false;
    if (!*row) break;
    // The reader gets only the statement, so the select list above has to keep fitting what
    // read_policy_row expects. The list holds no permissions, and the summary carries none.
    auto policy = core::read_policy_row(*statement, false);
    if (!policy) return core::with_context(policy.error(), "Unable to read policy rows");
    out.push_back(records::PolicySummary{
        .id = std::move(policy->id),
        .slug = std::move(policy->slug),
        .name = std::move(policy->name),
        .description = std::move(policy->description),
        .system = policy->system,
        .immutable = policy->immutable,
        .created_at = std::move(policy->created_at),
        .updated_at = std::move(policy->updated_at),
    });
  }
  return out;
}

core::Outcome<std::vector<std::string>> load_assignment_policy_ids(const core::sqlite::Connection& connection,
                                                                   PolicyAssignmentTable table,
                                                                   std::string_view owner_id) {
  const auto sql = assignment_sql(table);
  auto statement = connection.prepare(sql.select_sql);
  if (!statement) {
    return core::with_context(statement.error(), fmt::format("Unable to prepare {} assignment query", sql.table));
  }
  if (auto bound = statement->bind(1, owner_id); !bound) {
    return core::with_context(bound.error(), fmt::format("Unable to query {} assignments for {}", sql.table, owner_id));
  }
  std::vector<std::string> ids;
  bool first = true;
  for (;;) {
    auto row = statement->step();
    if (!row) {
      const auto text =
          first ? "Unable to query {} assignments for {}: {}" : "Unable to read {} assignments for {}: {}";
      // The format is picked while running, so fmt cannot check it when this compiles; both texts
      // must keep three placeholders in the order table, owner, error.
      return core::failure(row.error().code, fmt::format(fmt::runtime(text), sql.table, owner_id, row.error()));
    }
    first = false;
    if (!*row) break;
    auto id = statement->get_text(0);
    if (!id) {
      return core::with_context(id.error(), fmt::format("Unable to read {} assignments for {}", sql.table, owner_id));
    }
    ids.push_back(std::move(*id));
  }
  // The query already sorts, but trimming can change the order or make two ids equal, so the list
  // is normalised once more.
  return normalize_string_list(std::move(ids));
}

}  // namespace tessellar::access
