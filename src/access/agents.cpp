#include "access/agents.hpp"

#include <fmt/format.h>

#include "access/compaction_window.hpp"
#include "access/policies.hpp"
#include "access/text.hpp"
#include "core/auth_bootstrap.hpp"
#include "core/ids.hpp"
#include "core/record_lookups.hpp"
#include "core/sql.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"

namespace tessellar::access {

using core::sql::bind_run;
using core::sql::bind_step;
using core::sql::take;

namespace {

constexpr std::string_view agent_columns =
    "id, slug, name, description, system_prompt, provider, model, role_id, scope, project_id, thinking_level, "
    "compaction_window, direct_permissions, system, immutable, archived, created_at, updated_at";

struct AgentRow {
  records::AgentDefinition agent;
  std::optional<std::string> direct_permissions;
};

// The row of agent_columns at the statement's current position.
core::Outcome<AgentRow> read_agent_row(const core::sqlite::Statement& s) {
  AgentRow row;
  auto& a = row.agent;
  std::string error;
  std::int64_t system = 0, immutable = 0, archived = 0;
  bool ok = take(s.get_text(0), a.id, error) && take(s.get_text(1), a.slug, error) &&
            take(s.get_text(2), a.name, error) && take(s.get_optional_text(3), a.description, error) &&
            take(s.get_optional_text(4), a.system_prompt, error) && take(s.get_optional_text(5), a.provider, error) &&
            take(s.get_optional_text(6), a.model, error) && take(s.get_optional_text(7), a.role_id, error) &&
            take(s.get_text(8), a.scope, error) && take(s.get_optional_text(9), a.project_id, error) &&
            take(s.get_text(10), a.thinking_level, error) &&
            take(s.get_optional_text(11), a.compaction_window, error) &&
            take(s.get_optional_text(12), row.direct_permissions, error) && take(s.get_int64(13), system, error) &&
            take(s.get_int64(14), immutable, error) && take(s.get_int64(15), archived, error) &&
            take(s.get_text(16), a.created_at, error) && take(s.get_text(17), a.updated_at, error);
  if (!ok) return core::failure(error);
  a.system = system != 0;
  a.immutable = immutable != 0;
  a.archived = archived != 0;
  return row;
}

// Policy ids and decoded direct permissions of a row read above.
core::Outcome<void> complete_agent(const core::sqlite::Connection& connection, AgentRow& row) {
  auto policy_ids = TESSELLAR_TRY(load_assignment_policy_ids(connection, PolicyAssignmentTable::agent, row.agent.id));
  auto direct = TESSELLAR_TRY(decode_string_list(row.direct_permissions));
  row.agent.policy_ids = std::move(policy_ids);
  row.agent.direct_permissions = std::move(direct);
  return {};
}

bool is_protected(const records::AgentDefinition& agent) {
  return agent.system || agent.immutable;
}

records::AgentValidationError agent_validation_error(std::string code, std::string path, std::string message) {
  return {std::move(code), std::move(path), std::move(message)};
}

// The validation checks; a protected agent's update runs only the model, thinking level and compaction checks, and
// the thinking level only when one is given.
core::Outcome<std::vector<records::AgentValidationError>> collect_errors(const core::sqlite::Connection& connection,
                                                                         const records::AgentUpsertInput& in,
                                                                         bool protected_update) {
  std::vector<records::AgentValidationError> errors;
  if (!protected_update && in.name.empty()) {
    errors.push_back(agent_validation_error("required", "name", "Agent name is required."));
  }
  if (in.model && !in.provider) {
    errors.push_back(agent_validation_error("required", "provider", "Select a provider when a model is configured."));
  }
  if (in.provider && !in.model) {
    errors.push_back(agent_validation_error("required", "model", "Select a model when a provider is configured."));
  }
  if (!protected_update) {
    if (in.role_id) {
      auto exists = connection.prepare("SELECT EXISTS(SELECT 1 FROM roles WHERE id = ?1)");
      auto row = bind_step(exists, *in.role_id);
      if (!row) return core::with_context(row.error(), "Unable to validate agent role reference");
      if (!*row || exists->column_int64(0) == 0) {
        errors.push_back(agent_validation_error("invalid_reference", "roleId",
                                                "Assigned role id does not reference an existing role."));
      }
    }
    if (in.scope == "project" && !in.project_id) {
      errors.push_back(agent_validation_error("required", "projectId", "Choose a project for project-scoped agents."));
      return errors;
    }
    if (in.scope == "project") {
      auto exists = connection.prepare("SELECT 1 FROM projects WHERE id = ?1 LIMIT 1");
      auto row = bind_step(exists, *in.project_id);
      if (!row || !*row) {
        errors.push_back(agent_validation_error("invalid_reference", "projectId",
                                                "Project-scoped agents must reference an existing project."));
      }
    }
    if (in.system_prompt && ascii_lower(in.name) == "supervisor" && in.scope == "project") {
      errors.push_back(agent_validation_error("invalid", "scope", "Supervisor is always global."));
    }
  }
  if (in.scope != "global" && in.scope != "project") {
    errors.push_back(agent_validation_error("invalid", "scope", "Agent scope must be one of: global, project."));
  }
  if (in.thinking_level && !is_valid_thinking_level(*in.thinking_level)) {
    errors.push_back(agent_validation_error("invalid", "thinkingLevel",
                                            "Thinking level must be one of: off, minimal, low, medium, high, xhigh."));
  }
  if (auto window = normalize_compaction_window_spec(in.compaction_window); !window) {
    errors.push_back(agent_validation_error("invalid", "compactionWindow", window.error().text));
  }
  if (!protected_update) {
    auto exists = connection.prepare("SELECT EXISTS(SELECT 1 FROM policies WHERE id = ?1)");
    for (std::size_t i = 0; i < in.policy_ids.size(); ++i) {
      const auto& policy_id = in.policy_ids[i];
      auto row = bind_step(exists, policy_id);
      if (!row)
        return core::with_context(row.error(), fmt::format("Unable to validate policy reference {}", policy_id));
      if (!*row || exists->column_int64(0) == 0) {
        errors.push_back(agent_validation_error("invalid_reference", fmt::format("policyIds[{}]", i),
                                                "Policy id does not reference an existing policy."));
      }
    }
  }
  return errors;
}

// The slug base of a name; "supervisor" stays with the built-in agent.
core::Outcome<std::string> unique_agent_slug(const core::sqlite::Connection& connection, std::string_view name) {
  std::string base = core::sanitize_slug(name);
  if (base == "project") base = "agent";
  auto statement = connection.prepare("SELECT 1 FROM agents WHERE slug = ?1 AND (?2 IS NULL OR id != ?2) LIMIT 1");
  if (!statement) return core::with_context(statement.error(), "Unable to prepare agent slug lookup");
  std::string candidate = base;
  for (int counter = 2;; ++counter) {
    if (candidate != core::supervisor_slug) {
      statement->reset();
      auto row = bind_step(*statement, candidate, std::nullopt);
      if (!row) return core::with_context(row.error(), fmt::format("Unable to query agent slug {}", candidate));
      if (!*row) return candidate;
    }
    candidate = fmt::format("{}-{}", base, counter);
  }
}

core::Outcome<records::AgentDefinition> with_memory_files(records::AgentDefinition agent) {
  TESSELLAR_TRY(core::bootstrap_agent_files(agent.id, agent.slug, agent.name));
  return agent;
}

}  // namespace

bool is_valid_thinking_level(std::string_view level) {
  for (std::string_view known : {"off", "minimal", "low", "medium", "high", "xhigh"}) {
    if (level == known) return true;
  }
  return false;
}

records::AgentUpsertInput with_stored_scope(const records::AgentUpsertInput& input,
                                            const records::AgentDefinition& existing) {
  if (input.scope) return input;
  records::AgentUpsertInput out = input;
  out.scope = existing.scope;
  if (!out.project_id) out.project_id = existing.project_id;
  return out;
}

records::AgentUpsertInput normalize_agent_input(const records::AgentUpsertInput& input) {
  records::AgentUpsertInput out;
  out.name = normalize_string(input.name);
  out.description = normalize_optional(input.description);
  out.system_prompt = normalize_optional(input.system_prompt);
  out.provider = normalize_optional(input.provider);
  out.model = normalize_optional(input.model);
  out.role_id = normalize_optional(input.role_id);
  out.compaction_window = normalize_optional(input.compaction_window);
  // Absent is global; any text but the two scopes is kept as given, for validation to refuse.
  out.scope = "global";
  if (input.scope) {
    const std::string lowered = ascii_lower(core::trim_white_space(*input.scope));
    out.scope = lowered == "global" || lowered == "project" ? lowered : *input.scope;
  }
  if (*out.scope == "project") out.project_id = normalize_optional(input.project_id);
  out.thinking_level = normalize_optional(input.thinking_level);
  if (out.thinking_level) out.thinking_level = ascii_lower(*out.thinking_level);
  out.policy_ids = normalize_string_list(input.policy_ids);
  out.direct_permissions = normalize_string_list(input.direct_permissions);
  return out;
}

core::Outcome<records::AgentDefinition> get_agent(const core::sqlite::Connection& connection,
                                                  std::string_view agent_id) {
  auto fail = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to query agent {}", agent_id));
  };
  auto statement = connection.prepare(fmt::format("SELECT {} FROM agents WHERE id = ?1", agent_columns));
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, agent_id); !bound) return fail(bound.error());
  auto found = statement->step();
  if (!found) return fail(found.error());
  if (!*found) return core::failure(core::FailureCode::not_found, fmt::format("Agent {} was not found", agent_id));
  auto row = read_agent_row(*statement);
  if (!row) return fail(row.error().text);
  TESSELLAR_TRY(complete_agent(connection, *row));
  return std::move(row->agent);
}

core::Outcome<records::AgentDefinition> get_agent_by_id_or_slug(const core::sqlite::Connection& connection,
                                                                std::string_view reference) {
  auto statement = connection.prepare(std::string(core::agent_id_by_id_or_slug_sql));
  if (!statement) return core::with_context(statement.error(), fmt::format("Unable to query agent {}", reference));
  if (auto bound = statement->bind(1, reference); !bound)
    return core::with_context(bound.error(), fmt::format("Unable to query agent {}", reference));
  auto found = statement->step();
  if (!found) return core::with_context(found.error(), fmt::format("Unable to query agent {}", reference));
  if (!*found) return core::failure(core::FailureCode::not_found, fmt::format("Agent {} was not found", reference));
  return get_agent(connection, statement->column_text(0));
}

core::Outcome<std::vector<records::AgentSummary>> list_agents_for_project(
    const core::sqlite::Connection& connection, bool include_archived, const std::optional<std::string>& project_id) {
  auto statement = connection.prepare(fmt::format(
      "SELECT {} FROM agents WHERE (?1 = 1 OR archived = 0) AND (?2 IS NULL OR scope = 'global' OR "
      "(scope = 'project' AND project_id = ?2)) ORDER BY system DESC, CASE WHEN scope = 'global' THEN 0 ELSE 1 END, "
      "archived ASC, updated_at DESC, name ASC",
      agent_columns));
  if (!statement) return core::with_context(statement.error(), "Unable to prepare agent list query");
  if (auto bound = statement->bind_all(include_archived ? 1 : 0, project_id); !bound) {
    return core::with_context(bound.error(), "Unable to query agents");
  }
  std::vector<AgentRow> rows;
  for (;;) {
    auto found = statement->step();
    if (!found) return core::with_context(found.error(), "Unable to read agent rows");
    if (!*found) break;
    auto row = read_agent_row(*statement);
    if (!row) return core::with_context(row.error(), "Unable to read agent rows");
    rows.push_back(std::move(*row));
  }
  std::vector<records::AgentSummary> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    TESSELLAR_TRY(complete_agent(connection, row));
    auto& a = row.agent;
    out.push_back(records::AgentSummary{
        .id = std::move(a.id),
        .slug = std::move(a.slug),
        .name = std::move(a.name),
        .role_id = std::move(a.role_id),
        .scope = std::move(a.scope),
        .project_id = std::move(a.project_id),
        .thinking_level = std::move(a.thinking_level),
        .policy_ids = std::move(a.policy_ids),
        .direct_permissions = std::move(a.direct_permissions),
        .system = a.system,
        .immutable = a.immutable,
        .archived = a.archived,
        .created_at = std::move(a.created_at),
        .updated_at = std::move(a.updated_at),
    });
  }
  return out;
}

core::Outcome<records::AgentDefinition> require_agent_in_project(const core::sqlite::Connection& connection,
                                                                 std::string_view project_id,
                                                                 std::string_view agent_id) {
  auto agent = TESSELLAR_TRY(get_agent(connection, agent_id));
  if (agent.scope == "global" || agent.project_id == project_id) return agent;
  return core::failure(core::FailureCode::invalid,
                       fmt::format("Agent {} is scoped to project {} and cannot operate in project {}", agent.name,
                                   agent.project_id.value_or("<unknown>"), project_id));
}

core::Outcome<records::AgentValidationResult> validate_agent(const core::sqlite::Connection& connection,
                                                             const records::AgentUpsertInput& input) {
  auto errors = TESSELLAR_TRY(collect_errors(connection, normalize_agent_input(input), false));
  return records::make_validation_result(std::move(errors));
}

namespace {

// Commits a create or an update and reads the agent back with its memory files. `what` names the change in the
// commit error ("agent creation").
core::Outcome<records::AgentDefinition> commit_and_read_back(core::sqlite::Transaction& transaction,
                                                             const core::sqlite::Connection& connection,
                                                             std::string_view agent_id, std::string_view what) {
  if (auto committed = transaction.commit(); !committed) {
    return core::with_context(committed.error(), fmt::format("Unable to commit {}", what));
  }
  auto agent = TESSELLAR_TRY(get_agent(connection, agent_id));
  return with_memory_files(std::move(agent));
}

}  // namespace

core::Outcome<records::AgentDefinition> create_agent(const core::sqlite::Connection& connection,
                                                     const records::AgentUpsertInput& input) {
  auto validation = TESSELLAR_TRY(validate_agent(connection, input));
  if (!validation.valid)
    return core::failure(core::FailureCode::invalid, records::validation_failure_text(validation.errors));
  const auto in = normalize_agent_input(input);
  const std::string now = core::now_iso();
  const std::string id = core::generate_uuid_id("agent");
  auto slug = TESSELLAR_TRY(unique_agent_slug(connection, in.name));
  auto window = normalize_compaction_window_spec(in.compaction_window);
  if (!window) return core::with_context(window.error(), "Unable to normalize agent compaction window");
  auto direct = TESSELLAR_TRY(encode_string_list(in.direct_permissions));

  auto transaction = core::sqlite::Transaction::begin(connection);
  if (!transaction) {
    return core::with_context(transaction.error(), "Unable to start agent creation transaction");
  }
  auto insert = connection.prepare(
      "INSERT INTO agents (id, slug, name, description, system_prompt, provider, model, role_id, scope, project_id, "
      "thinking_level, compaction_window, direct_permissions, system, immutable, archived, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0, 0, 0, ?14, ?14)");
  auto ran = bind_run(insert, id, slug, in.name, in.description, in.system_prompt, in.provider, in.model, in.role_id,
                      *in.scope, in.project_id, in.thinking_level.value_or("off"), *window, direct, now);
  if (!ran) return core::with_context(ran.error(), "Unable to create agent");
  TESSELLAR_TRY(sync_assignment_policy_ids(connection, PolicyAssignmentTable::agent, id, in.policy_ids, now));
  return commit_and_read_back(*transaction, connection, id, "agent creation");
}

core::Outcome<records::AgentDefinition> update_agent(const core::sqlite::Connection& connection,
                                                     std::string_view agent_id,
                                                     const records::AgentUpsertInput& input) {
  auto existing = TESSELLAR_TRY(get_agent(connection, agent_id));
  const auto in = normalize_agent_input(with_stored_scope(input, existing));
  const bool protected_agent = is_protected(existing);
  auto errors = TESSELLAR_TRY(collect_errors(connection, in, protected_agent));
  if (!errors.empty()) return core::failure(core::FailureCode::invalid, records::validation_failure_text(errors));
  const std::string now = core::now_iso();
  auto window = normalize_compaction_window_spec(in.compaction_window);
  if (!window) return core::with_context(window.error(), "Unable to normalize agent compaction window");
  auto direct = TESSELLAR_TRY(encode_string_list(in.direct_permissions));

  auto transaction = core::sqlite::Transaction::begin(connection);
  if (!transaction) {
    return core::with_context(transaction.error(), "Unable to start agent update transaction");
  }
  if (protected_agent) {
    auto update = connection.prepare(
        "UPDATE agents SET provider = ?2, model = ?3, thinking_level = ?4, compaction_window = ?5, updated_at = ?6 "
        "WHERE id = ?1");
    auto ran = bind_run(update, agent_id, in.provider, in.model, in.thinking_level.value_or(existing.thinking_level),
                        *window, now);
    if (!ran) return core::with_context(ran.error(), fmt::format("Unable to update protected agent {}", agent_id));
  } else {
    auto update = connection.prepare(
        "UPDATE agents SET name = ?2, description = ?3, system_prompt = ?4, provider = ?5, model = ?6, role_id = ?7, "
        "scope = ?8, project_id = ?9, thinking_level = ?10, compaction_window = ?11, direct_permissions = ?12, "
        "updated_at = ?13 WHERE id = ?1");
    auto ran = bind_run(update, agent_id, in.name, in.description, in.system_prompt, in.provider, in.model, in.role_id,
                        *in.scope, in.project_id, in.thinking_level.value_or("off"), *window, direct, now);
    if (!ran) return core::with_context(ran.error(), fmt::format("Unable to update agent {}", agent_id));
    TESSELLAR_TRY(sync_assignment_policy_ids(connection, PolicyAssignmentTable::agent, agent_id, in.policy_ids, now));
  }
  return commit_and_read_back(*transaction, connection, agent_id, "agent update");
}

core::Outcome<records::AgentDefinition> archive_agent(const core::sqlite::Connection& connection,
                                                      std::string_view agent_id) {
  auto existing = TESSELLAR_TRY(get_agent(connection, agent_id));
  if (is_protected(existing)) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Agent {} is protected and cannot be archived", agent_id));
  }
  auto update = connection.prepare("UPDATE agents SET archived = 1, updated_at = ?2 WHERE id = ?1");
  auto ran = bind_run(update, agent_id, core::now_iso());
  if (!ran) return core::with_context(ran.error(), fmt::format("Unable to archive agent {}", agent_id));
  if (connection.changes() == 0)
    return core::failure(core::FailureCode::not_found, fmt::format("Agent {} was not found", agent_id));
  return get_agent(connection, agent_id);
}

core::Outcome<records::AgentMemoryInfo> get_agent_memory_info(const core::sqlite::Connection& connection,
                                                              std::string_view agent_id) {
  auto agent = TESSELLAR_TRY(get_agent(connection, agent_id));
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  return core::bootstrap_agent_files_in(root, agent.id, agent.slug, agent.name);
}

}  // namespace tessellar::access
