/*
 * Fills a new database from a JSON catalogue, once per installation.
 * ensure_install_baseline_seeded parses the catalogue, looks for the bootstrap record, tests
 * whether the database is empty, and then does its inserts and the new record in one transaction.
 * The seed functions write on the connection they are given and neither begin nor commit, so the
 * caller owns the transaction. Failures travel back as Outcome values, mostly wrapped with the
 * name of the row or step that failed.
 */
#include "core/install_seed.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/schema.hpp"
#include "core/tessellar_paths.hpp"
#include "json/record.hpp"

TESSELLAR_JSON_RECORD(tessellar::core::SeedProject);
TESSELLAR_JSON_RECORD(tessellar::core::SeedRole);
TESSELLAR_JSON_RECORD(tessellar::core::SeedWorkflow);
TESSELLAR_JSON_RECORD(tessellar::core::DefaultInstallBaselineCatalog);

namespace tessellar::core {

namespace {

// Gives the list as JSON text for the single direct_permissions column. An encoding error leaves
// here as an exception, which seed_roles catches and turns into a failure naming the role.
std::string compact_list(const std::vector<std::string>& values) {
  std::string text;
  json::write_text(text, values);
  return text;
}

// Turns on the project's automation switch inside the caller's transaction. Only what the seed needs: the seeded
// project has just been inserted, so it has no runtime settings row of its own yet.
Outcome<void> enable_task_automation(const sqlite::Connection& connection, std::string_view project_slug) {
  // seed_project stores the slug exactly as the catalogue gives it, while this lookup uses the
  // sanitized form. A catalogue slug must therefore already be in sanitized form, or the project
  // is not found and the whole seed fails.
  const std::string slug = sanitize_slug(project_slug);
  auto find = connection.prepare("SELECT id FROM projects WHERE slug = ?1");
  if (!find)
    return core::with_context(find.error(), fmt::format("Unable to query runtime settings for project {}", slug));
  if (auto bound = find->bind(1, slug); !bound) {
    return core::with_context(bound.error(), fmt::format("Unable to query runtime settings for project {}", slug));
  }
  auto row = find->step();
  // Two levels to tell apart: the Outcome says whether the query ran, the bool inside it whether
  // there was a row.
  if (!row)
    return core::with_context(row.error(), fmt::format("Unable to query runtime settings for project {}", slug));
  if (!*row) return failure(FailureCode::not_found, fmt::format("Project slug {} was not found", slug));
  const std::string project_id = find->column_text(0);
  // If a row for the project exists, only the switch and updated_at change, so its other settings
  // survive. A new row leaves every column not named here to the schema's defaults.
  auto save = connection.prepare(
      "INSERT INTO project_runtime_settings (project_id, auto_dispatch_on_blocker_completion, updated_at) "
      "VALUES (?1, 1, ?2) ON CONFLICT(project_id) DO UPDATE SET "
      "auto_dispatch_on_blocker_completion = excluded.auto_dispatch_on_blocker_completion, "
      "updated_at = excluded.updated_at");
  // An error from running is stored in save, so a failed prepare and a failed run leave through
  // the same message below.
  if (save) {
    if (auto ran = save->run_with(project_id, now_iso()); ran)
      return {};
    else
      save = std::unexpected(ran.error());
  }
  return core::with_context(save.error(), fmt::format("Unable to save runtime settings for project {}", slug));
}

// Any row under the key counts. The stored version is selected but not compared, so raising the
// catalogue's version does not make it apply again.
Outcome<bool> bootstrap_record_exists(const sqlite::Connection& connection) {
  auto statement = TESSELLAR_TRY(connection.prepare("SELECT version FROM installation_bootstrap_state WHERE key = ?1"));
  TESSELLAR_TRY(statement.bind(1, install_baseline_key));
  return TESSELLAR_TRY(statement.step());
}

// One row in any of the three tables is enough to block the whole seed. With no projects but one
// role, the loop stops at "roles" and returns false, and not even the starter project is written.
Outcome<bool> database_is_empty(const sqlite::Connection& connection) {
  for (std::string_view table : {"projects", "roles", "workflows"}) {
    auto count = TESSELLAR_TRY(table_count(connection, table));
    if (count != 0) return false;
  }
  return true;
}

}  // namespace

Outcome<DefaultInstallBaselineCatalog> read_install_baseline_catalog(std::string_view text) {
  auto catalog = json::read_text<DefaultInstallBaselineCatalog>(text);
  if (!catalog) {
    return core::failure(fmt::format("Unable to parse default install baseline catalog: {}", catalog.error().message));
  }
  // Moved out, because the local result is about to go and a copy would duplicate every prompt and
  // lane text.
  return std::move(*catalog);
}

// A table name cannot be bound as an SQL parameter, which is why it is formatted into the text
// after the lookup in the schema.
Outcome<std::int64_t> table_count(const sqlite::Connection& connection, std::string_view table) {
  // The name goes into the statement text, so only the schema's own names are taken.
  if (schema::find_table(table) == nullptr) {
    return core::failure(fmt::format("Unable to count {}: no such table", table));
  }
  auto statement = connection.prepare(fmt::format("SELECT COUNT(*) FROM {}", table));
  if (!statement) return core::with_context(statement.error(), fmt::format("Unable to count {}", table));
  // COUNT(*) without grouping yields exactly one row even for an empty table, so only the error
  // needs a test and column 0 can be read straight away.
  auto row = statement->step();
  if (!row) return core::with_context(row.error(), fmt::format("Unable to count {}", table));
  return statement->column_int64(0);
}

Outcome<void> ensure_project_root_exists(std::string_view project_slug) {
  auto root = TESSELLAR_TRY(default_tessellar_root());
  const auto dir = project_root(root, project_slug);
  std::error_code ec;
  // A directory that is already there is not an error. The return value would be false in that
  // case too, so ec is what tells failure from nothing to do. The directory lies outside the
  // database transaction: if a later step fails it stays on disk, and the next attempt accepts it.
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::failure(fmt::format("Unable to create project directory {}: {}", dir.string(), ec.message()));
  return {};
}

Outcome<void> seed_project(const sqlite::Connection& connection, const SeedProject& project,
                           std::string_view seed_time) {
  // OR IGNORE skips a row that breaks a uniqueness constraint and still reports success, so a
  // return without error does not prove that a row was added. ?6 is used twice, which makes
  // created_at and updated_at equal. The project starts without a default repository.
  auto statement = connection.prepare(
      "INSERT OR IGNORE INTO projects (id, slug, name, description, task_prefix, default_repository_id, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?6)");
  if (statement) {
    if (auto ran = statement->run_with(project.id, project.slug, project.name, project.description, project.task_prefix,
                                       seed_time);
        ran) {
      return {};
    } else {
      // Puts the run error where a prepare error would be, so one return covers both.
      statement = std::unexpected(ran.error());
    }
  }
  return core::with_context(statement.error(), "Unable to seed default project");
}

Outcome<void> seed_roles(const sqlite::Connection& connection, const std::vector<SeedRole>& roles,
                         std::string_view seed_time) {
  // Prepared once for all roles. The result is tested inside the loop so that the message can name
  // a role; it follows that an empty list succeeds even if the prepare failed.
  auto statement = connection.prepare(
      "INSERT INTO roles (id, slug, name, description, system_prompt, provider, model, thinking_level, capacity, "
      "direct_permissions, archived, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, ?11, ?11)");
  for (const auto& role : roles) {
    // Kept exactly as the catalogue gives them: not trimmed, sorted or deduplicated.
    std::string permissions;
    // The encoder throws while the rest of this code returns Outcome, so the exception is
    // converted here and does not reach the callers.
    try {
      permissions = compact_list(role.direct_permissions);
    } catch (const std::exception& error) {
      return core::failure(fmt::format("Unable to encode permissions for role {}: {}", role.slug, error.what()));
    }
    if (!statement) return core::with_context(statement.error(), fmt::format("Unable to seed role {}", role.slug));
    // The statement has already been run for the previous role and must be reset before it takes
    // new values.
    statement->reset();
    auto ran = statement->run_with(role.id, role.slug, role.name, role.description, role.system_prompt, role.provider,
                                   role.model, role.thinking_level, role.capacity, permissions, seed_time);
    if (!ran) return core::with_context(ran.error(), fmt::format("Unable to seed role {}", role.slug));
  }
  return {};
}

// Writes each workflow row before its lanes, since the lanes carry the workflow's id. Both
// statements are prepared once and reused, and as in seed_roles a failed prepare is reported only
// when a row needs it. The first error ends the loops, leaving earlier rows in the caller's open
// transaction.
Outcome<void> seed_workflows(const sqlite::Connection& connection, const std::vector<SeedWorkflow>& workflows,
                             std::string_view seed_time) {
  auto workflow_insert = connection.prepare(
      "INSERT INTO workflows (id, slug, name, description, archived, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?5)");
  // There are 17 parameters for 19 columns: user_intervention_target_lane_id is a fixed NULL and
  // ?17 fills both timestamps. The arguments of run_with below go by position, so a new column
  // means changing the column list, the numbers and the argument order together.
  auto lane_insert = connection.prepare(
      "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, description, lane_order, assigned_entity_type, "
      "assigned_entity_id, entry_prompt_template, use_separate_worktree, require_user_approval_on_success, "
      "needs_work_target_lane_id, success_transition_type, success_target_lane_id, failure_transition_type, "
      "failure_target_lane_id, user_intervention_target_lane_id, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, NULL, ?17, ?17)");
  for (const auto& workflow : workflows) {
    if (!workflow_insert) {
      return core::with_context(workflow_insert.error(), fmt::format("Unable to seed workflow {}", workflow.slug));
    }
    workflow_insert->reset();
    if (auto ran =
            workflow_insert->run_with(workflow.id, workflow.slug, workflow.name, workflow.description, seed_time);
        !ran) {
      return core::with_context(ran.error(), fmt::format("Unable to seed workflow {}", workflow.slug));
    }
    for (const auto& lane : workflow.lanes) {
      if (!lane_insert) {
        return core::with_context(lane_insert.error(),
                                  fmt::format("Unable to seed workflow lane {} for {}", lane.key, workflow.slug));
      }
      lane_insert->reset();
      // Target lane ids are written as given, and they may name a lane not inserted yet: a first
      // lane that leads on to the second is stored while the second is still absent. Lane order in
      // the table comes from lane.order, not from the position in the list.
      auto ran = lane_insert->run_with(
          lane.id, workflow.id, lane.key, lane.name, lane.description, lane.order, lane.assigned_entity_type,
          lane.assigned_entity_id, lane.entry_prompt_template, lane.use_separate_worktree,
          lane.require_user_approval_on_success, lane.needs_work_target_lane_id, lane.success_transition_type,
          lane.success_target_lane_id, lane.failure_transition_type, lane.failure_target_lane_id, seed_time);
      if (!ran) {
        return core::with_context(ran.error(),
                                  fmt::format("Unable to seed workflow lane {} for {}", lane.key, workflow.slug));
      }
    }
  }
  return {};
}

Outcome<void> ensure_install_baseline_seeded(const sqlite::Connection& connection) {
  return ensure_install_baseline_seeded(connection, default_install_baseline_catalog_json());
}

Outcome<void> ensure_install_baseline_seeded(const sqlite::Connection& connection, std::string_view catalog_json) {
  // Parsed before the record is looked up, so a malformed catalogue fails the call even on an
  // installation that was seeded long ago.
  auto catalog = TESSELLAR_TRY(read_install_baseline_catalog(catalog_json));

  auto applied = bootstrap_record_exists(connection);
  if (!applied) return core::with_context(applied.error(), "Unable to query installation bootstrap state");
  // The usual path after the first run: nothing is written and no transaction is opened.
  if (*applied) return {};

  auto seed = TESSELLAR_TRY(database_is_empty(connection));

  // Taken once, so the project, roles, workflows, lanes and the bootstrap record share one
  // timestamp. The runtime settings row takes its own time in enable_task_automation.
  const std::string seed_time = now_iso();
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return core::with_context(transaction.error(), "Unable to start install seed transaction");

  // Any failure in this block returns before the commit and before the bootstrap record is
  // written.
  if (seed) {
    TESSELLAR_TRY(seed_project(connection, catalog.project, seed_time));
    TESSELLAR_TRY(seed_roles(connection, catalog.roles, seed_time));
    TESSELLAR_TRY(seed_workflows(connection, catalog.workflows, seed_time));
    TESSELLAR_TRY(default_tessellar_root());
    TESSELLAR_TRY(ensure_project_root_exists(catalog.project.slug));
    // Has to come after seed_project, because it finds the project's id by slug on the same
    // connection and sees the row not yet committed.
    TESSELLAR_TRY(enable_task_automation(connection, catalog.project.slug));
  }

  // Stands outside the seed block on purpose of the once-only rule: a database that already had
  // data is recorded too. Without that record, a user who later deleted every project, role and
  // workflow would get the catalogue on the next call. The version stored is the one from the
  // document, 1 for the built-in catalogue.
  auto record =
      connection.prepare("INSERT INTO installation_bootstrap_state (key, version, applied_at) VALUES (?1, ?2, ?3)");
  if (record) {
    if (auto ran = record->run_with(install_baseline_key, catalog.version, seed_time); !ran) {
      record = std::unexpected(ran.error());
    }
  }
  if (!record) return core::with_context(record.error(), "Unable to persist installation bootstrap state");

  // The rows and the record become permanent together, so there is no state where the catalogue is
  // in place but not marked as applied.
  if (auto committed = transaction->commit(); !committed) {
    return core::with_context(committed.error(), "Unable to commit install seed transaction");
  }
  return {};
}

}  // namespace tessellar::core
