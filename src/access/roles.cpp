/*
 * Reads, validates and stores roles together with the policies assigned to them. Create and update
 * take the same path: the input is validated and normalized, a slug is settled, then the role row
 * and its policy assignments are written in one transaction, and the result is read back through
 * get_role, so callers receive what was stored. Both reads share one row reader that depends on
 * the column order of their SELECTs. Policy ids are loaded separately for each role, and direct
 * permissions are decoded from a text column of the row.
 */
#include "access/roles.hpp"

#include <fmt/format.h>

#include "access/agents.hpp"
#include "access/compaction_window.hpp"
#include "access/policies.hpp"
#include "access/text.hpp"
#include "core/ids.hpp"
#include "core/sql.hpp"
#include "core/tessellar_paths.hpp"

namespace tessellar::access {

using core::sql::bind_run;
using core::sql::bind_step;
using core::sql::take;

namespace {

// The braces fill the struct by position, so the order code, path, message must match its fields.
// Paths use the input's camelCase names, such as "thinkingLevel" or "policyIds[0]".
records::RoleValidationError role_validation_error(std::string code, std::string path, std::string message) {
  return {std::move(code), std::move(path), std::move(message)};
}

// Columns shared by the one-row read and the list: the list leaves out system_prompt and compaction_window.
struct RoleRow {
  std::string id, slug, name;
  // These columns may be NULL, which reads as an empty optional and stays apart from an empty
  // text.
  std::optional<std::string> description, system_prompt, provider, model;
  std::string thinking_level;
  std::int64_t capacity = 0;
  // direct_permissions is still the encoded text here; get_role and list_roles turn it into a list
  // with decode_string_list.
  std::optional<std::string> compaction_window, direct_permissions;
  bool archived = false;
  std::string created_at, updated_at;
};

// Reads columns by position, so each SELECT that feeds it must keep this order. `full` must be
// true exactly when the SELECT includes system_prompt and compaction_window; otherwise the columns
// after them are read from the wrong place.
core::Outcome<RoleRow> read_role_row(const core::sqlite::Statement& s, bool full) {
  RoleRow row;
  std::string error;
  int c = 0;
  std::int64_t archived = 0;
  // && runs left to right and stops at the first failed read, leaving its reason in `error`. A
  // skipped column does not advance `c`: provider is column 5 in the full read but 4 in the list,
  // and direct_permissions is 10 in the full read but 8 in the list.
  bool ok = take(s.get_text(c++), row.id, error) && take(s.get_text(c++), row.slug, error) &&
            take(s.get_text(c++), row.name, error) && take(s.get_optional_text(c++), row.description, error) &&
            (!full || take(s.get_optional_text(c++), row.system_prompt, error)) &&
            take(s.get_optional_text(c++), row.provider, error) && take(s.get_optional_text(c++), row.model, error) &&
            take(s.get_text(c++), row.thinking_level, error) && take(s.get_int64(c++), row.capacity, error) &&
            (!full || take(s.get_optional_text(c++), row.compaction_window, error)) &&
            take(s.get_optional_text(c++), row.direct_permissions, error) && take(s.get_int64(c++), archived, error) &&
            take(s.get_text(c++), row.created_at, error) && take(s.get_text(c++), row.updated_at, error);
  if (!ok) return core::failure(error);
  row.archived = archived != 0;
  return row;
}

}  // namespace

// Validation and writing both go through this, so the values checked are the values stored. The
// capacity is copied unchanged, which leaves a 0 or a negative number for validate_role to report.
records::RoleUpsertInput normalize_role_input(const records::RoleUpsertInput& input) {
  records::RoleUpsertInput out;
  out.name = normalize_string(input.name);
  out.description = normalize_optional(input.description);
  out.system_prompt = normalize_optional(input.system_prompt);
  out.provider = normalize_optional(input.provider);
  out.model = normalize_optional(input.model);
  out.thinking_level = normalize_optional(input.thinking_level);
  // Lowercased before the check, so "High" is validated and stored as "high".
  if (out.thinking_level) out.thinking_level = ascii_lower(*out.thinking_level);
  out.compaction_window = normalize_optional(input.compaction_window);
  out.policy_ids = normalize_string_list(input.policy_ids);
  out.direct_permissions = normalize_string_list(input.direct_permissions);
  out.capacity = input.capacity;
  return out;
}

// The replacement goes by the resulting slug, so a name that itself gives "project" also becomes
// "role".
std::string role_slug(std::string_view name) {
  auto slug = core::sanitize_slug(name);
  return slug == "project" ? std::string("role") : slug;
}

// Tries the plain slug first and then numbered ones: with "reviewer" and "reviewer-2" taken, the
// result is "reviewer-3". Archived roles count as taken, since the query does not look at
// `archived`. Nothing is reserved: the slug is only free at the moment of the lookup.
core::Outcome<std::string> unique_role_slug(const core::sqlite::Connection& connection, std::string_view name,
                                            const std::optional<std::string>& ignore_id) {
  const std::string base = role_slug(name);
  // Without an `ignore_id`, ?2 is NULL and every role counts; with one, that role's own slug does
  // not stand in its way.
  auto statement = connection.prepare("SELECT 1 FROM roles WHERE slug = ?1 AND (?2 IS NULL OR id != ?2) LIMIT 1");
  if (!statement) return core::with_context(statement.error(), "Unable to prepare role slug lookup");
  std::string candidate = base;
  for (int counter = 2;; ++counter) {
    // SQLite needs a stepped statement reset before new values can be bound, and this one serves
    // every candidate.
    statement->reset();
    auto row = bind_step(*statement, candidate, ignore_id);
    if (!row) return core::with_context(row.error(), fmt::format("Unable to query role slug {}", candidate));
    if (!*row) return candidate;
    // Built from `base`, not from the last candidate, so the numbers replace each other instead of
    // piling up as "reviewer-2-3".
    candidate = fmt::format("{}-{}", base, counter);
  }
}

// Keeps two outcomes apart: a failed query carries the database's error with the role id as
// context, while a query that finds no row gives not_found. Archived roles are returned like any
// other.
core::Outcome<records::RoleDefinition> get_role(const core::sqlite::Connection& connection, std::string_view role_id) {
  auto fail = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to query role {}", role_id));
  };
  auto statement = connection.prepare(
      "SELECT id, slug, name, description, system_prompt, provider, model, thinking_level, capacity, "
      "compaction_window, direct_permissions, archived, created_at, updated_at FROM roles WHERE id = ?1");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, role_id); !bound) return fail(bound.error());
  auto found = statement->step();
  if (!found) return fail(found.error());
  if (!*found) return core::failure(core::FailureCode::not_found, fmt::format("Role {} was not found", role_id));
  auto row = read_role_row(*statement, true);
  if (!row) return fail(row.error().text);
  // Loaded while row->id still holds its text; the return below moves the row's strings out.
  auto policy_ids = TESSELLAR_TRY(load_assignment_policy_ids(connection, PolicyAssignmentTable::role, row->id));
  auto direct = TESSELLAR_TRY(decode_string_list(row->direct_permissions));
  return records::RoleDefinition{
      .id = std::move(row->id),
      .slug = std::move(row->slug),
      .name = std::move(row->name),
      .description = std::move(row->description),
      .system_prompt = std::move(row->system_prompt),
      .provider = std::move(row->provider),
      .model = std::move(row->model),
      .thinking_level = std::move(row->thinking_level),
      .capacity = row->capacity,
      .compaction_window = std::move(row->compaction_window),
      .policy_ids = std::move(policy_ids),
      .direct_permissions = std::move(direct),
      .archived = row->archived,
      .created_at = std::move(row->created_at),
      .updated_at = std::move(row->updated_at),
  };
}

// Active roles come before archived ones, and within each group the latest updated first, with the
// name settling ties. A single row, policy list or permission text that cannot be read fails the
// whole list.
core::Outcome<std::vector<records::RoleSummary>> list_roles(const core::sqlite::Connection& connection,
                                                            bool include_archived) {
  auto statement = connection.prepare(
      "SELECT id, slug, name, description, provider, model, thinking_level, capacity, direct_permissions, archived, "
      "created_at, updated_at FROM roles WHERE (?1 = 1 OR archived = 0) ORDER BY archived ASC, updated_at DESC, "
      "name ASC");
  if (!statement) return core::with_context(statement.error(), "Unable to prepare role list query");
  if (auto bound = statement->bind(1, include_archived ? 1 : 0); !bound) {
    return core::with_context(bound.error(), "Unable to query roles");
  }
  // All rows are gathered first, so the list statement has stepped to its end before the policy
  // lookups run on the same connection.
  std::vector<RoleRow> rows;
  for (;;) {
    auto found = statement->step();
    if (!found) return core::with_context(found.error(), "Unable to read role rows");
    if (!*found) break;
    auto row = read_role_row(*statement, false);
    if (!row) return core::with_context(row.error(), "Unable to read role rows");
    rows.push_back(std::move(*row));
  }
  std::vector<records::RoleSummary> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // One lookup per role: a list of 40 roles makes 40 of these calls after the main query.
    auto policy_ids = TESSELLAR_TRY(load_assignment_policy_ids(connection, PolicyAssignmentTable::role, row.id));
    auto direct = TESSELLAR_TRY(decode_string_list(row.direct_permissions));
    out.push_back(records::RoleSummary{
        .id = std::move(row.id),
        .slug = std::move(row.slug),
        .name = std::move(row.name),
        .description = std::move(row.description),
        .provider = std::move(row.provider),
        .model = std::move(row.model),
        .thinking_level = std::move(row.thinking_level),
        .capacity = row.capacity,
        .policy_ids = std::move(policy_ids),
        .direct_permissions = std::move(direct),
        .archived = row.archived,
        .created_at = std::move(row.created_at),
        .updated_at = std::move(row.updated_at),
    });
  }
  return out;
}

// Collects every problem instead of stopping at the first, so an empty name and a capacity of 0
// come back together as two errors. It normalizes the input itself, so callers may pass it raw.
core::Outcome<records::RoleValidationResult> validate_role(const core::sqlite::Connection& connection,
                                                           const records::RoleUpsertInput& input) {
  const auto normalized = normalize_role_input(input);
  std::vector<records::RoleValidationError> errors;
  if (normalized.name.empty()) errors.push_back(role_validation_error("required", "name", "Role name is required."));
  if (normalized.capacity < 1) {
    errors.push_back(role_validation_error("invalid", "capacity", "Role capacity must be at least 1."));
  }
  // Provider and model are set together or not at all; each of these two checks puts the error on
  // the field that is missing.
  if (normalized.model && !normalized.provider) {
    errors.push_back(role_validation_error("required", "provider", "Select a provider when a model is configured."));
  }
  if (normalized.provider && !normalized.model) {
    errors.push_back(role_validation_error("required", "model", "Select a model when a provider is configured."));
  }
  // A missing level is judged as "off", the same default that create_role and update_role store.
  if (!is_valid_thinking_level(normalized.thinking_level.value_or("off"))) {
    errors.push_back(role_validation_error("invalid", "thinkingLevel",
                                           "Thinking level must be one of: off, minimal, low, medium, high, xhigh."));
  }
  // A window that cannot be parsed is the user's mistake, so it joins the error list instead of
  // failing the call.
  if (auto window = normalize_compaction_window_spec(normalized.compaction_window); !window) {
    errors.push_back(role_validation_error("invalid", "compactionWindow", window.error().text));
  }
  // Prepared once for all ids. Its failure is looked at only inside the loop, so a role without
  // policies does not depend on this statement.
  auto exists = connection.prepare("SELECT EXISTS(SELECT 1 FROM policies WHERE id = ?1)");
  for (std::size_t i = 0; i < normalized.policy_ids.size(); ++i) {
    const auto& policy_id = normalized.policy_ids[i];
    if (!exists)
      return core::with_context(exists.error(), fmt::format("Unable to validate role policy reference {}", policy_id));
    exists->reset();
    auto row = bind_step(*exists, policy_id);
    if (!row) {
      return core::with_context(row.error(), fmt::format("Unable to validate role policy reference {}", policy_id));
    }
    // SELECT EXISTS gives a row whether or not the policy is there, so the 0 or 1 in it has to be
    // read as well.
    if (!*row || exists->column_int64(0) == 0) {
      // The index counts in the normalized list of ids.
      errors.push_back(role_validation_error("invalid_reference", fmt::format("policyIds[{}]", i),
                                             "Policy id does not reference an existing policy."));
    }
  }
  return records::make_validation_result(std::move(errors));
}

namespace {

// What a write binds: the normalized input plus two values in their stored form. Writers must take
// the compaction window from here, not from `input`, which holds the text before
// normalize_compaction_window_spec.
struct PreparedRole {
  records::RoleUpsertInput input;
  std::optional<std::string> compaction_window;
  std::string direct_permissions;
};

// The gate for both create and update. Problems found by validate_role become one `invalid`
// failure holding their joined text, and this happens before either caller opens its transaction.
core::Outcome<PreparedRole> prepare_role_write(const core::sqlite::Connection& connection,
                                               const records::RoleUpsertInput& input) {
  auto validation = TESSELLAR_TRY(validate_role(connection, input));
  if (!validation.valid)
    return core::failure(core::FailureCode::invalid, records::validation_failure_text(validation.errors));
  PreparedRole prepared;
  prepared.input = normalize_role_input(input);
  // validate_role has run this on the same spec but kept only the error; here the resulting value
  // is needed.
  auto window = normalize_compaction_window_spec(prepared.input.compaction_window);
  if (!window) return core::with_context(window.error(), "Unable to normalize role compaction window");
  prepared.compaction_window = std::move(*window);
  auto direct = TESSELLAR_TRY(encode_string_list(prepared.input.direct_permissions));
  prepared.direct_permissions = std::move(direct);
  return prepared;
}

}  // namespace

// Everything that can be refused for the input's sake is settled before the transaction starts,
// which keeps it down to the two writes.
core::Outcome<records::RoleDefinition> create_role(const core::sqlite::Connection& connection,
                                                   const records::RoleUpsertInput& input) {
  auto prepared = TESSELLAR_TRY(prepare_role_write(connection, input));
  const auto& in = prepared.input;
  // One time for created_at, updated_at and the policy assignments, so a new role shows the same
  // moment everywhere.
  const std::string now = core::now_iso();
  const std::string id = core::generate_uuid_id("role");
  auto slug = TESSELLAR_TRY(unique_role_slug(connection, in.name, std::nullopt));

  // Holds the role row and its policy assignments together: a return before commit() commits
  // neither, so no role is left with half its policies.
  auto transaction = core::sqlite::Transaction::begin(connection);
  if (!transaction) return core::with_context(transaction.error(), "Unable to start role creation transaction");
  auto insert = connection.prepare(
      "INSERT INTO roles (id, slug, name, description, system_prompt, provider, model, thinking_level, capacity, "
      "compaction_window, direct_permissions, archived, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "?8, ?9, ?10, ?11, 0, ?12, ?12)");
  // The order follows ?1 to ?12. `archived` is the literal 0 and ?12 fills both time columns, so
  // 14 columns take 12 values. A failed prepare is passed along in `insert` and shows up in `ran`.
  auto ran = bind_run(insert, id, slug, in.name, in.description, in.system_prompt, in.provider, in.model,
                      in.thinking_level.value_or("off"), in.capacity, prepared.compaction_window,
                      prepared.direct_permissions, now);
  if (!ran) return core::with_context(ran.error(), "Unable to create role");
  TESSELLAR_TRY(sync_assignment_policy_ids(connection, PolicyAssignmentTable::role, id, in.policy_ids, now));
  if (auto committed = transaction->commit(); !committed) {
    return core::with_context(committed.error(), "Unable to commit role creation");
  }
  return get_role(connection, id);
}

// Reading the role first makes an unknown id fail with not_found before the input is judged, and
// supplies the name and slug that the new name is compared with.
core::Outcome<records::RoleDefinition> update_role(const core::sqlite::Connection& connection, std::string_view role_id,
                                                   const records::RoleUpsertInput& input) {
  auto existing = TESSELLAR_TRY(get_role(connection, role_id));
  auto prepared = TESSELLAR_TRY(prepare_role_write(connection, input));
  const auto& in = prepared.input;
  std::string slug = existing.slug;
  // Compares the slugs of the two names, not the stored slug, which may carry a number. A role
  // "Reviewer" stored as "reviewer-2" therefore keeps that slug when only its letter case or
  // description changes, even if "reviewer" has become free.
  if (role_slug(in.name) != role_slug(existing.name)) {
    // The role's own id is ignored, so a new name whose slug equals the one it already holds does
    // not gain a needless number.
    auto fresh = TESSELLAR_TRY(unique_role_slug(connection, in.name, existing.id));
    slug = std::move(fresh);
  }
  const std::string now = core::now_iso();
  auto transaction = core::sqlite::Transaction::begin(connection);
  if (!transaction) return core::with_context(transaction.error(), "Unable to start role update transaction");
  // `archived` and `created_at` are not in the SET list, so updating an archived role leaves it
  // archived.
  auto update = connection.prepare(
      "UPDATE roles SET slug = ?2, name = ?3, description = ?4, system_prompt = ?5, provider = ?6, model = ?7, "
      "thinking_level = ?8, capacity = ?9, compaction_window = ?10, direct_permissions = ?11, updated_at = ?12 "
      "WHERE id = ?1");
  auto ran = bind_run(update, role_id, slug, in.name, in.description, in.system_prompt, in.provider, in.model,
                      in.thinking_level.value_or("off"), in.capacity, prepared.compaction_window,
                      prepared.direct_permissions, now);
  if (!ran) return core::with_context(ran.error(), fmt::format("Unable to update role {}", role_id));
  // Uses the same time as the row and runs inside the transaction, so fields and policies change
  // together or not at all.
  TESSELLAR_TRY(sync_assignment_policy_ids(connection, PolicyAssignmentTable::role, role_id, in.policy_ids, now));
  if (auto committed = transaction->commit(); !committed) {
    return core::with_context(committed.error(), "Unable to commit role update");
  }
  return get_role(connection, role_id);
}

// A single UPDATE, so no explicit transaction is needed. Archiving a role twice succeeds and moves
// its updated_at again; its slug stays taken and its policy assignments are not touched.
core::Outcome<records::RoleDefinition> archive_role(const core::sqlite::Connection& connection,
                                                    std::string_view role_id) {
  auto update = connection.prepare("UPDATE roles SET archived = 1, updated_at = ?2 WHERE id = ?1");
  auto ran = bind_run(update, role_id, core::now_iso());
  if (!ran) return core::with_context(ran.error(), fmt::format("Unable to archive role {}", role_id));
  // Tells a missing role from an archived one by the rows the UPDATE matched. It must be read
  // before another write runs on this connection, which would replace the count.
  if (connection.changes() == 0)
    return core::failure(core::FailureCode::not_found, fmt::format("Role {} was not found", role_id));
  return get_role(connection, role_id);
}

}  // namespace tessellar::access
