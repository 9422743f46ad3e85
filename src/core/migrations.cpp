/*
 * Brings a database to the current layout by running fixed SQL steps in a set order, stopping at
 * the first failure. The schema batch creates tables, then the step functions add missing columns
 * through ensure_columns, normalise old rows and create indexes that need those columns. Worker
 * slugs are filled before workflow lanes are switched from ids to slugs. Rebuilding, count
 * triggers and the registered sessions backfill close the pass. The log sink and that backfill are
 * process-wide hooks behind one mutex, and a pass copies them before use.
 */
#include "core/migrations.hpp"

#include <array>
#include <mutex>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/database.hpp"
#include "core/migration_steps.hpp"
#include "core/schema.hpp"
#include "core/task_counts.hpp"

namespace tessellar::core {

namespace {

// Handed to a sink as its target argument, and printed in brackets by the spdlog fallback, so both
// routes label a line the same way.
constexpr std::string_view log_target = "storage.sqlite";

// ---- process-wide hooks ----

// Never destroyed: migrations may run on a thread that outlives the statics' destructors at exit.
std::mutex& hooks_mutex() {
  // A function-local static is initialised once even when several threads arrive together. The
  // pointer is static but the mutex is on the heap, so no destructor runs for it at exit.
  static auto* mutex = new std::mutex();
  return *mutex;
}
// Starts as an empty std::function, which Log treats as having no sink. The reference is unguarded
// by itself, so a caller must hold hooks_mutex() for as long as it reads or writes through it.
DatabaseLogSink& global_sink() {
  static auto* sink = new DatabaseLogSink();
  return *sink;
}
// Follows the same rule as global_sink(): hold hooks_mutex() while using the reference. Empty
// means that no backfill is registered, and apply_migrations then skips that step.
SessionsBackfill& global_backfill() {
  static auto* backfill = new SessionsBackfill();
  return *backfill;
}

}  // namespace

namespace migration {

// The choice of sink is made once, at construction, and stored as a copy. A later
// set_database_log_sink call therefore does not redirect a pass that is already running.
Log::Log(const DatabaseLogSink& given) {
  if (given) {
    sink_ = given;
  } else {
    // The lock covers the copy alone. Messages are written later without it, so a sink may itself
    // call set_database_log_sink without blocking on this non-recursive mutex.
    std::lock_guard lock(hooks_mutex());
    sink_ = global_sink();
  }
}

// With a sink, the level goes through unchanged. In the spdlog fallback, "warn" is the one level
// told apart, and any other text is logged as info.
void Log::write(std::string_view level, std::string_view message) const {
  if (sink_) {
    sink_(level, log_target, message);
  } else if (level == "warn") {
    spdlog::warn("[{}] {}", log_target, message);
  } else {
    spdlog::info("[{}] {}", log_target, message);
  }
}

// The SQL may hold several statements separated by semicolons, as the lane update in
// migrate_workflows does. Nothing is bound, so row values must never be spliced into it. The
// failure keeps its original code, and only the text is wrapped, so callers can still tell kinds
// of failure apart.
Result run_fixed(const Connection& db, std::string_view sql, std::string_view format) {
  auto done = db.execute(sql);
  // The format arrives as a parameter, so fmt cannot check it at compile time. A malformed format,
  // or one asking for a second argument, would throw here instead of returning a failure.
  if (!done) return fail(done.error().code, fmt::format(fmt::runtime(format), done.error()));
  return {};
}

// SQL parameters cannot stand for identifiers or declarations, so all three parts are pasted in
// unquoted and must come from constants. For tasks and comment_count this gives "ALTER TABLE tasks
// ADD COLUMN comment_count INTEGER NOT NULL DEFAULT 0".
std::string alter_add_column(std::string_view table, std::string_view column, std::string_view declaration) {
  return fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration);
}

// The result names the columns this call added, and is empty when the table already had them all.
// A failure stops the loop, but columns added earlier stay unless an enclosing transaction is
// rolled back; the next run finds them present and carries on from there.
Outcome<std::set<std::string>> ensure_columns(const Connection& db, std::string_view table,
                                              std::span<const ColumnDecl> columns, std::string_view format,
                                              const std::function<Result(std::string_view column)>& after) {
  // The column names are read once and not refreshed inside the loop. A list must therefore name a
  // column once: a second entry for a column just added would still look missing, and its ALTER
  // TABLE would fail as a duplicate.
  auto existing = table_columns(db, table);
  if (!existing) return std::unexpected(std::move(existing.error()));
  std::set<std::string> added;
  for (const auto& column : columns) {
    if (!existing->contains(std::string(column.name))) {
      auto done = db.execute(alter_add_column(table, column.name, column.declaration));
      if (!done) return failure(done.error().code, fmt::format(fmt::runtime(format), column.name, done.error()));
      added.insert(std::string(column.name));
    }
    // This sits outside the "missing" branch on purpose: a column that existed before can still
    // hold old values that need normalising. Because it also runs on a current table, the
    // callback's SQL should match only rows that need a change.
    if (after) {
      auto next = after(column.name);
      if (!next) return std::unexpected(std::move(next.error()));
    }
  }
  return added;
}

// The index SQL is looked up in the schema by name, so its definition is not repeated here. Call
// this after ensure_columns for the same table, since SQLite refuses an index on a column that
// does not exist yet.
Result create_migration_index(const Connection& db, std::string_view name, std::string_view format) {
  return run_fixed(db, schema::migration_index(name).sql, format);
}

// Matches entries of type 'table', so an index or view with the same name does not count. The
// comparison is case-sensitive, so pass the name exactly as it was spelled when the table was
// created.
Outcome<bool> table_exists(const Connection& db, std::string_view table) {
  auto stmt = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(1, table); !bound) return std::unexpected(std::move(bound.error()));
  // A row means the table exists. No row is a normal false, not a failure.
  return stmt->step();
}

}  // namespace migration

using namespace migration;

namespace {

// ---- columns that older tables lack, in the order they are added ----

constexpr std::array agents_columns{
    ColumnDecl{"slug", "TEXT"},
    ColumnDecl{"description", "TEXT"},
    ColumnDecl{"system_prompt", "TEXT"},
    ColumnDecl{"provider", "TEXT"},
    ColumnDecl{"model", "TEXT"},
    ColumnDecl{"role_id", "TEXT"},
    ColumnDecl{"scope", "TEXT NOT NULL DEFAULT 'global'"},
    ColumnDecl{"project_id", "TEXT"},
    ColumnDecl{"thinking_level", "TEXT NOT NULL DEFAULT 'off'"},
    ColumnDecl{"direct_permissions", "TEXT NOT NULL DEFAULT '[]'"},
    ColumnDecl{"compaction_window", "TEXT"},
    ColumnDecl{"system", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"immutable", "INTEGER NOT NULL DEFAULT 0"},
};
// SQLite accepts a NOT NULL column in ADD COLUMN only with a non-null default. That is why each
// NOT NULL entry in these tables carries one, and rows already stored read back as that default,
// here 'existing'.
constexpr std::array repositories_columns{ColumnDecl{"mode", "TEXT NOT NULL DEFAULT 'existing'"}};
// The slug is added as nullable because no constant could serve as a distinct name for each stored
// role. migrate_workers calls backfill_role_slugs after these columns are in place.
constexpr std::array roles_columns{
    ColumnDecl{"slug", "TEXT"},
    ColumnDecl{"description", "TEXT"},
    ColumnDecl{"system_prompt", "TEXT"},
    ColumnDecl{"provider", "TEXT"},
    ColumnDecl{"model", "TEXT"},
    ColumnDecl{"thinking_level", "TEXT NOT NULL DEFAULT 'off'"},
    ColumnDecl{"capacity", "INTEGER NOT NULL DEFAULT 1"},
    ColumnDecl{"direct_permissions", "TEXT NOT NULL DEFAULT '[]'"},
    ColumnDecl{"compaction_window", "TEXT"},
};
// The callback in migrate_tasks recognises whip_max_attempts and auto_blocked_by_dependencies by
// these exact names. Renaming one here alone would silently skip its normalisation. The count
// columns start at 0 on stored rows.
constexpr std::array tasks_columns{
    ColumnDecl{"whip_max_attempts", "INTEGER NOT NULL DEFAULT 10"},
    ColumnDecl{"auto_blocked_by_dependencies", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"source_schedule_id", "TEXT"},
    ColumnDecl{"source_schedule_occurrence_id", "TEXT"},
    ColumnDecl{"completed_at", "TEXT"},
    ColumnDecl{"worktree_cleanup_due_at", "TEXT"},
    ColumnDecl{"worktree_cleanup_completed_at", "TEXT"},
    ColumnDecl{"worktree_cleanup_last_error", "TEXT"},
    ColumnDecl{"comment_count", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"unread_comment_count", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"lane_run_count", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"child_count", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"completed_child_count", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"in_progress_child_count", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"open_child_count", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"blocked_by_count", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"blocking_count", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"open_blocker_count", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"attachment_count", "INTEGER NOT NULL DEFAULT 0"},
};
// These are nullable with no default, so dependencies stored earlier read as NULL here rather than
// as a made-up lane or order.
constexpr std::array task_dependencies_columns{
    ColumnDecl{"blocker_workflow_id", "TEXT"},
    ColumnDecl{"blocker_lane_id", "TEXT"},
    ColumnDecl{"blocker_lane_order", "INTEGER"},
};
// Comments already stored become origin_type 'user' when that column is added. The other columns
// are nullable, so an old comment simply has no file position or anchor.
constexpr std::array task_comments_columns{
    ColumnDecl{"parent_comment_id", "TEXT"},  ColumnDecl{"repository_id", "TEXT"},
    ColumnDecl{"relative_path", "TEXT"},      ColumnDecl{"origin_type", "TEXT NOT NULL DEFAULT 'user'"},
    ColumnDecl{"origin_id", "TEXT"},          ColumnDecl{"line_start", "INTEGER"},
    ColumnDecl{"line_end", "INTEGER"},        ColumnDecl{"column_start", "INTEGER"},
    ColumnDecl{"column_end", "INTEGER"},      ColumnDecl{"selected_text", "TEXT"},
    ColumnDecl{"anchor_commit_hash", "TEXT"}, ColumnDecl{"anchor_has_uncommitted_changes", "INTEGER"},
    ColumnDecl{"anchor_kind", "TEXT"},        ColumnDecl{"anchor_payload_json", "TEXT"},
    ColumnDecl{"diff_anchor_json", "TEXT"},
};
constexpr std::array session_list_entries_columns{ColumnDecl{"hidden_reason", "TEXT"}};
constexpr std::array mailbox_message_deliveries_columns{ColumnDecl{"archived_at", "TEXT"}};
constexpr std::array task_lane_runs_columns{ColumnDecl{"summary", "TEXT"}};
// When Telegram lets a waiting outbound message go again, how many of its sends Telegram may have taken unseen, the
// Telegram update an inbound row came from, and how many pieces of a split text Telegram confirmed.
constexpr std::array channel_activity_columns{
    ColumnDecl{"held_until", "TEXT"}, ColumnDecl{"unconfirmed_sends", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"update_id", "INTEGER"}, ColumnDecl{"confirmed_pieces", "INTEGER NOT NULL DEFAULT 0"}};
constexpr std::array task_lane_assignments_columns{
    ColumnDecl{"pending_outcome", "TEXT"},
    ColumnDecl{"completion_summary", "TEXT"},
    ColumnDecl{"completion_notes", "TEXT"},
    ColumnDecl{"whip_count", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"unanswered_whip_count", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"last_whip_at", "TEXT"},
};
constexpr std::array task_browser_sessions_columns{
    ColumnDecl{"inspect_mode", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"dom_revision", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"last_mutation_at", "TEXT"},
    ColumnDecl{"last_ready_state", "TEXT"},
    ColumnDecl{"last_selected_anchor_json", "TEXT"},
};
constexpr std::array task_file_references_columns{ColumnDecl{"is_default", "INTEGER NOT NULL DEFAULT 0"}};
// Unlike the other flags here, which start at 0, this one starts at 1: a row that predates the
// column is taken to have a stored value.
constexpr std::array project_secret_metadata_columns{ColumnDecl{"has_stored_value", "INTEGER NOT NULL DEFAULT 1"}};
constexpr std::array remote_access_settings_columns{
    ColumnDecl{"use_tailscale", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"vapid_public_key", "TEXT"},
    ColumnDecl{"vapid_private_key", "TEXT"},
};
// Stored rows get an empty string, not NULL, in required text columns such as session_path, title
// and created_at. A reader looking for a value that was never filled must test for '' there and
// for NULL in the nullable columns. transcript_exists starts at 1.
constexpr std::array sessions_columns{
    ColumnDecl{"project_id", "TEXT"},
    ColumnDecl{"session_path", "TEXT NOT NULL DEFAULT ''"},
    ColumnDecl{"transcript_path", "TEXT"},
    ColumnDecl{"title", "TEXT NOT NULL DEFAULT ''"},
    ColumnDecl{"session_kind", "TEXT NOT NULL DEFAULT 'standalone'"},
    ColumnDecl{"session_status", "TEXT NOT NULL DEFAULT 'active'"},
    ColumnDecl{"list_visibility", "TEXT NOT NULL DEFAULT 'active'"},
    ColumnDecl{"hidden_reason", "TEXT"},
    ColumnDecl{"dismissed_at", "TEXT"},
    ColumnDecl{"first_seen_at", "TEXT NOT NULL DEFAULT ''"},
    ColumnDecl{"last_seen_at", "TEXT NOT NULL DEFAULT ''"},
    ColumnDecl{"owner_worker_type", "TEXT"},
    ColumnDecl{"owner_worker_id", "TEXT"},
    ColumnDecl{"agent_id", "TEXT"},
    ColumnDecl{"role_id", "TEXT"},
    ColumnDecl{"role_instance_id", "TEXT"},
    ColumnDecl{"task_id", "TEXT"},
    ColumnDecl{"workflow_id", "TEXT"},
    ColumnDecl{"lane_id", "TEXT"},
    ColumnDecl{"assignment_id", "TEXT"},
    ColumnDecl{"primary_task_id", "TEXT"},
    ColumnDecl{"primary_workflow_id", "TEXT"},
    ColumnDecl{"primary_lane_id", "TEXT"},
    ColumnDecl{"primary_assignment_id", "TEXT"},
    ColumnDecl{"worker_type", "TEXT"},
    ColumnDecl{"worker_id", "TEXT"},
    ColumnDecl{"runtime_cwd", "TEXT"},
    ColumnDecl{"transcript_cwd", "TEXT"},
    ColumnDecl{"transcript_exists", "INTEGER NOT NULL DEFAULT 1"},
    ColumnDecl{"file_size", "INTEGER"},
    ColumnDecl{"file_mtime_ms", "INTEGER"},
    ColumnDecl{"last_indexed_at", "TEXT"},
    ColumnDecl{"lifecycle_state", "TEXT NOT NULL DEFAULT 'active'"},
    ColumnDecl{"supersedes_session_id", "TEXT"},
    ColumnDecl{"superseded_by_session_id", "TEXT"},
    ColumnDecl{"closed_at", "TEXT"},
    ColumnDecl{"archived_at", "TEXT"},
    ColumnDecl{"created_at", "TEXT NOT NULL DEFAULT ''"},
    ColumnDecl{"updated_at", "TEXT NOT NULL DEFAULT ''"},
};

// The name is the key for create_migration_index, and the error is a format with a single {} for
// SQLite's message, unlike the column formats, which take {0} and {1}.
struct IndexStep {
  std::string_view name;
  std::string_view error;
};
constexpr std::array sessions_index_steps{
    IndexStep{"idx_sessions_transcript_path", "Unable to create sessions transcript index: {}"},
    IndexStep{"idx_sessions_project_updated", "Unable to create sessions project index: {}"},
    IndexStep{"idx_sessions_project_visibility", "Unable to create sessions project visibility index: {}"},
    IndexStep{"idx_sessions_task_updated", "Unable to create sessions task index: {}"},
    IndexStep{"idx_sessions_primary_task", "Unable to create sessions primary-task index: {}"},
    IndexStep{"idx_sessions_primary_task_lane", "Unable to create sessions primary-task lane index: {}"},
    IndexStep{"idx_sessions_assignment", "Unable to create sessions assignment index: {}"},
    IndexStep{"idx_sessions_agent", "Unable to create sessions agent index: {}"},
    IndexStep{"idx_sessions_agent_main", "Unable to create sessions agent-main index: {}"},
    IndexStep{"idx_sessions_role_instance", "Unable to create sessions role-instance index: {}"},
    IndexStep{"idx_sessions_owner_worker", "Unable to create sessions owner-worker index: {}"},
    IndexStep{"idx_sessions_lifecycle_updated", "Unable to create sessions lifecycle index: {}"},
};

// ---- the schema batch ----

Result run_schema_batch(const Connection& db) {
  constexpr std::string_view error = "Unable to initialize Tessellar database schema: {}";
  // The link table is filled from each task's single repository once, when the table is created; a link removed
  // later must stay removed.
  auto had_links = table_exists(db, "task_repositories");
  // This must be asked before the batch runs, because afterwards the table exists in either case.
  // On an older file the first pass sees false and fills the links; the second sees true and
  // leaves them alone.
  if (!had_links) return fail(had_links.error().code, fmt::format(error, had_links.error()));
  // One savepoint, so a half-run batch cannot leave the link table created but never filled.
  auto savepoint = sqlite::Savepoint::begin(db, "tessellar_schema_batch");
  if (!savepoint) return fail(savepoint.error().code, fmt::format(error, savepoint.error()));
  if (auto done = run_fixed(db, schema::schema_batch(), error); !done) return done;
  if (!*had_links) {
    if (auto done = run_fixed(db, schema::task_repositories_backfill_sql, error); !done) return done;
  }
  // Releasing can fail too: when no transaction is open around it, releasing the outermost
  // savepoint is the commit. The batch counts as done only once this succeeds.
  if (auto released = savepoint->release(); !released)
    return fail(released.error().code, fmt::format(error, released.error()));
  return {};
}

// Projects: task prefixes, unique regardless of case.
Result migrate_projects(const Connection& db) {
  {
    // Added without a default, so stored projects start with a NULL prefix. SQLite cannot add a
    // column as UNIQUE, so uniqueness comes from the separate index below.
    constexpr std::array task_prefix{ColumnDecl{"task_prefix", "TEXT"}};
    auto added = ensure_columns(db, "projects", task_prefix, "Unable to add {0} column to projects table: {1}");
    if (!added) return fail(std::move(added.error()));
  }
  // The prefixes must be settled before the unique index is created, since creating it over
  // duplicate values would fail and end the pass.
  if (auto done = backfill_project_task_prefixes(db); !done) return done;
  if (auto done = create_migration_index(db, "idx_projects_task_prefix_unique",
                                         "Unable to create unique projects task prefix index: {}");
      !done) {
    return done;
  }
  return {};
}

// Agents, repositories and roles, and the task owners that name them by slug.
Result migrate_workers(const Connection& db, const Log& log) {
  // Agents. The guards on the last two statements keep a current database from being rewritten row by row.
  {
    auto added = ensure_columns(db, "agents", agents_columns, "Unable to add {0} column to agents table: {1}");
    if (!added) return fail(std::move(added.error()));
    // The order matters. In the third statement a NULL scope would make "scope != 'project'" NULL
    // and skip the row, so the second statement first reduces scope to 'global' or 'project'. For
    // example, scope 'team' with project_id 'p1' becomes 'global', and then its project_id is
    // cleared. The fourth uses IS NOT, which also treats NULL as different from 'global'.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> agent_normalisations{{
        {"UPDATE agents SET direct_permissions = '[]' WHERE direct_permissions IS NULL OR trim(direct_permissions) = "
         "''",
         "Unable to backfill direct_permissions for agents: {}"},
        {"UPDATE agents SET scope = 'global' WHERE scope IS NULL OR trim(scope) = '' OR scope NOT IN ('global', "
         "'project')",
         "Unable to backfill agent scope values: {}"},
        {"UPDATE agents SET project_id = NULL WHERE scope != 'project' AND project_id IS NOT NULL",
         "Unable to clear project ids for global agents: {}"},
        {"UPDATE agents SET scope = 'global', project_id = NULL WHERE (system != 0 OR immutable != 0 OR slug = "
         "'supervisor') AND (scope IS NOT 'global' OR project_id IS NOT NULL)",
         "Unable to enforce global supervisor agent scope: {}"},
    }};
    for (const auto& [sql, error] : agent_normalisations) {
      if (auto done = run_fixed(db, sql, error); !done) return done;
    }
  }

  // Runs before the assignee update further down and before migrate_workflows, because both
  // replace an agent's id with its slug.
  if (auto done = backfill_agent_slugs(db, log); !done) return done;

  // Repositories.
  if (auto added =
          ensure_columns(db, "repositories", repositories_columns, "Unable to add {0} column to repositories: {1}");
      !added) {
    return fail(std::move(added.error()));
  }

  // Roles.
  {
    auto added = ensure_columns(db, "roles", roles_columns, "Unable to add {0} column to roles table: {1}");
    if (!added) return fail(std::move(added.error()));
    // trim() removes spaces, so NULL, '' and '  ' all become the empty JSON list '[]'. A row that
    // already holds a list is not matched, so a repeated pass does not rewrite it.
    if (auto done = run_fixed(db,
                              "UPDATE roles SET direct_permissions = '[]' WHERE direct_permissions IS NULL OR "
                              "trim(direct_permissions) = ''",
                              "Unable to backfill direct_permissions for roles: {}");
        !done) {
      return done;
    }
  }
  // The role assignee update below reads roles.slug, so missing slugs have to be filled first.
  if (auto done = backfill_role_slugs(db, log); !done) return done;
  // A task names its agent or role owner by slug, as its lane does; older lane runtimes wrote the worker's id there.
  if (auto done =
          run_fixed(db,
                    "UPDATE tasks SET assignee_id = (SELECT a.slug FROM agents a WHERE a.id = tasks.assignee_id) "
                    "WHERE assignee_type = 'agent' AND EXISTS (SELECT 1 FROM agents a WHERE a.id = "
                    "tasks.assignee_id AND a.slug <> a.id) AND NOT EXISTS (SELECT 1 FROM agents b WHERE b.slug "
                    "= tasks.assignee_id)",
                    "Unable to backfill agent assignee slugs for tasks: {}");
      !done) {
    return done;
  }
  // Works like the agent update above. A task owned by role id 'r1' whose slug is 'builder' gets
  // 'builder'; on the next pass 'builder' is no role's id, so nothing changes. If 'r1' is also
  // some role's slug, NOT EXISTS leaves the task alone, as the value may already be a slug. A NULL
  // slug makes r.slug <> r.id NULL, so NULL is never written as an owner.
  if (auto done =
          run_fixed(db,
                    "UPDATE tasks SET assignee_id = (SELECT r.slug FROM roles r WHERE r.id = tasks.assignee_id) "
                    "WHERE assignee_type = 'role' AND EXISTS (SELECT 1 FROM roles r WHERE r.id = "
                    "tasks.assignee_id AND r.slug <> r.id) AND NOT EXISTS (SELECT 1 FROM roles b WHERE b.slug = "
                    "tasks.assignee_id)",
                    "Unable to backfill role assignee slugs for tasks: {}");
      !done) {
    return done;
  }
  return {};
}

// Tasks and their dependencies.
Result migrate_tasks(const Connection& db, const Log& log) {
  {
    // ensure_columns calls this after each entry of tasks_columns, when the named column is
    // certain to exist. An error returned here ends the column loop and becomes the error of the
    // whole step.
    auto after = [&](std::string_view column) -> Result {
      // NULL and negative limits become 10, while a stored 0 is kept as a valid value: -1 turns
      // into 10, 0 stays 0 and 3 stays 3.
      if (column == "whip_max_attempts") {
        return run_fixed(
            db, "UPDATE tasks SET whip_max_attempts = 10 WHERE whip_max_attempts IS NULL OR whip_max_attempts < 0",
            "Unable to backfill whip_max_attempts for tasks: {}");
      }
      if (column == "auto_blocked_by_dependencies") {
        return run_fixed(db,
                         "UPDATE tasks SET auto_blocked_by_dependencies = 0 WHERE auto_blocked_by_dependencies IS NULL",
                         "Unable to backfill auto_blocked_by_dependencies for tasks: {}");
      }
      return {};
    };
    auto added = ensure_columns(db, "tasks", tasks_columns, "Unable to add {0} column to tasks table: {1}", after);
    if (!added) return fail(std::move(added.error()));
    // Both task indexes wait until the column loop is done, because an older tasks table lacks
    // columns such as source_schedule_id and worktree_cleanup_due_at until then.
    if (auto done = create_migration_index(db, "idx_tasks_source_schedule_id",
                                           "Unable to create tasks source_schedule_id index: {}");
        !done) {
      return done;
    }
    if (auto done = create_migration_index(db, "idx_tasks_worktree_cleanup_due",
                                           "Unable to create tasks worktree cleanup index: {}");
        !done) {
      return done;
    }
    // A task that is not completed must carry no completion or cleanup state. The four columns are
    // cleared together, so one leftover value is enough to reset the row. The IS NOT NULL tests
    // keep rows that are already clear from being written again.
    if (auto done =
            run_fixed(db,
                      "UPDATE tasks SET completed_at = NULL, worktree_cleanup_due_at = NULL, "
                      "worktree_cleanup_completed_at = NULL, "
                      "worktree_cleanup_last_error = NULL WHERE status != 'completed' AND (completed_at IS NOT NULL OR "
                      "worktree_cleanup_due_at IS NOT NULL OR worktree_cleanup_completed_at IS NOT NULL OR "
                      "worktree_cleanup_last_error IS NOT NULL)",
                      "Unable to clear stale worktree cleanup state for non-completed tasks: {}");
        !done) {
      return done;
    }
    if (auto done = repair_legacy_macos_fractional_second_timestamps(db); !done) return done;
    if (auto done = backfill_completed_task_cleanup(db, log); !done) return done;
  }

  // Task dependencies.
  if (auto added = ensure_columns(db, "task_dependencies", task_dependencies_columns,
                                  "Unable to add {0} column to task_dependencies table: {1}");
      !added) {
    return fail(std::move(added.error()));
  }
  return {};
}

// Sessions and task comments.
Result migrate_sessions_and_comments(const Connection& db) {
  // Sessions.
  {
    auto added =
        ensure_columns(db, "sessions", sessions_columns, "Unable to add sessions.{0} column during migration: {1}");
    if (!added) return fail(std::move(added.error()));
    // Comes after the column loop for the same reason as the task indexes. Each entry has its own
    // error text, so a failure names the index that could not be created, and later entries are
    // not tried.
    for (const auto& index : sessions_index_steps) {
      if (auto done = create_migration_index(db, index.name, index.error); !done) return done;
    }
  }

  // Task comments.
  {
    auto added =
        ensure_columns(db, "task_comments", task_comments_columns, "Unable to add {0} column to task_comments: {1}");
    if (!added) return fail(std::move(added.error()));
    if (auto done = create_migration_index(db, "idx_task_comments_parent_comment_id",
                                           "Unable to create task comment parent index after migration: {}");
        !done) {
      return done;
    }
    if (auto done = create_migration_index(db, "idx_task_comments_anchor",
                                           "Unable to create task comment anchor index after migration: {}");
        !done) {
      return done;
    }
  }
  return {};
}

// Tables that gained a few columns.
Result migrate_added_columns(const Connection& db) {
  // The span lets column lists of different lengths share one array type. It only points at the
  // list, which is fine here because the lists are namespace-scope constants that outlive the
  // loop.
  struct SimpleStep {
    std::string_view table;
    std::span<const ColumnDecl> columns;
    std::string_view error;
  };
  const std::array<SimpleStep, 4> single_columns{{
      {"session_list_entries", session_list_entries_columns, "Unable to add {0} column to session_list_entries: {1}"},
      {"mailbox_message_deliveries", mailbox_message_deliveries_columns,
       "Unable to add {0} column to mailbox_message_deliveries: {1}"},
      {"task_lane_runs", task_lane_runs_columns, "Unable to add {0} column to task_lane_runs: {1}"},
      {"channel_activity", channel_activity_columns, "Unable to add {0} column to channel_activity: {1}"},
  }};
  for (const auto& step : single_columns) {
    if (auto added = ensure_columns(db, step.table, step.columns, step.error); !added)
      return fail(std::move(added.error()));
  }
  // Has to follow the loop above, which gives channel_activity its later columns, update_id among
  // them.
  if (auto done = create_migration_index(db, "idx_channel_activity_update",
                                         "Unable to create channel activity update index: {}");
      !done) {
    return done;
  }
  {
    // Handled apart from the table-driven steps because its two counters also need their stored
    // values normalised once the columns exist.
    auto added = ensure_columns(db, "task_lane_assignments", task_lane_assignments_columns,
                                "Unable to add {0} column to task_lane_assignments: {1}");
    if (!added) return fail(std::move(added.error()));
    // A count cannot be negative or unknown, so NULL or -1 becomes 0 and 3 stays 3. The next
    // update applies the same rule to unanswered_whip_count separately, so one bad counter does
    // not reset the other.
    if (auto done =
            run_fixed(db, "UPDATE task_lane_assignments SET whip_count = 0 WHERE whip_count IS NULL OR whip_count < 0",
                      "Unable to backfill whip_count for task_lane_assignments: {}");
        !done) {
      return done;
    }
    if (auto done =
            run_fixed(db,
                      "UPDATE task_lane_assignments SET unanswered_whip_count = 0 WHERE unanswered_whip_count IS "
                      "NULL OR unanswered_whip_count < 0",
                      "Unable to backfill unanswered_whip_count for task_lane_assignments: {}");
        !done) {
      return done;
    }
  }
  const std::array<SimpleStep, 4> more_columns{{
      {"task_browser_sessions", task_browser_sessions_columns,
       "Unable to add {0} column to task_browser_sessions: {1}"},
      {"task_file_references", task_file_references_columns, "Unable to add {0} column to task_file_references: {1}"},
      {"project_secret_metadata", project_secret_metadata_columns,
       "Unable to add {0} column to project_secret_metadata table: {1}"},
      {"remote_access_settings", remote_access_settings_columns,
       "Unable to add {0} column to remote_access_settings: {1}"},
  }};
  for (const auto& step : more_columns) {
    if (auto added = ensure_columns(db, step.table, step.columns, step.error); !added)
      return fail(std::move(added.error()));
  }
  // A pairing code is kept only as its hash: a code an older build stored in clear is masked.
  return run_fixed(db, "UPDATE remote_pairing_codes SET display_code = '****-****' WHERE display_code != '****-****'",
                   "Unable to mask stored pairing codes: {}");
}

// Workflow lane owners by slug, and the lane transitions.
Result migrate_workflows(const Connection& db) {
  // A lane that already names a slug matches no id; the guard keeps an agent whose id is
  // its own slug from being rewritten on every pass.
  if (auto done = run_fixed(
          db,
          "UPDATE workflow_lanes SET assigned_entity_id = (SELECT slug FROM agents WHERE agents.id = "
          "workflow_lanes.assigned_entity_id) WHERE assigned_entity_type = 'agent' AND assigned_entity_id IS NOT NULL "
          "AND EXISTS (SELECT 1 FROM agents WHERE agents.id = workflow_lanes.assigned_entity_id AND agents.slug IS NOT "
          "NULL AND agents.slug != workflow_lanes.assigned_entity_id);\n"
          "UPDATE workflow_lanes SET assigned_entity_id = (SELECT slug FROM roles WHERE roles.id = "
          "workflow_lanes.assigned_entity_id) WHERE assigned_entity_type = 'role' AND assigned_entity_id IS NOT NULL "
          "AND EXISTS (SELECT 1 FROM roles WHERE roles.id = workflow_lanes.assigned_entity_id AND roles.slug IS NOT "
          "NULL AND roles.slug != workflow_lanes.assigned_entity_id)",
          "Unable to migrate workflow worker references to slugs: {}");
      !done) {
    return done;
  }

  // The transitions come after the lane owners are settled, and still before apply_migrations
  // compares tables with the current layout.
  if (auto done = migrate_workflow_transitions(db); !done) return done;
  return {};
}

}  // namespace

// Replaces any earlier sink. Passing an empty function removes it, so passes started later without
// their own sink fall back to spdlog.
void set_database_log_sink(DatabaseLogSink sink) {
  std::lock_guard lock(hooks_mutex());
  global_sink() = std::move(sink);
}

// A single backfill is kept, so a second call replaces the first, and an empty function turns the
// step off. A pass picks it up only when it reaches its last step, so registering during a pass
// can still take effect.
void set_sessions_backfill(SessionsBackfill backfill) {
  std::lock_guard lock(hooks_mutex());
  global_backfill() = std::move(backfill);
}

// No transaction is opened around the whole pass here. After a failure the work of earlier steps
// can remain in the file, and running the pass again relies on each step accepting work already
// done.
Outcome<void> apply_migrations(sqlite::Connection& connection, const DatabaseLogSink& log_sink) {
  const Connection& db = connection;
  const Log log(log_sink);

  // Tables and their batch indexes, then the columns, rows and indexes each later layout added.
  if (auto done = run_schema_batch(db); !done) return done;
  // The steps from here on alter and update tables without checking that they exist, so they
  // depend on the schema batch having succeeded.
  if (auto done = migrate_projects(db); !done) return done;
  // Must stay ahead of migrate_workflows, which turns lane owner ids into slugs and skips a worker
  // whose slug is still NULL.
  if (auto done = migrate_workers(db, log); !done) return done;
  if (auto done = migrate_tasks(db, log); !done) return done;
  if (auto done = migrate_sessions_and_comments(db); !done) return done;
  if (auto done = migrate_added_columns(db); !done) return done;
  if (auto done = migrate_workflows(db); !done) return done;
  // Follows every column step because ALTER TABLE appends to a table's stored definition, so a
  // table extended above can still differ in text from the current one. Rebuilding earlier would
  // compare tables that later steps go on to change.
  if (auto done = conform_to_current_layout(db, log); !done) return done;

  // After the rebuilds, which drop the triggers of a rebuilt table.
  if (auto done = ensure_task_count_triggers(db); !done) return done;

  // Last: the canonical session table from the older session tables.
  SessionsBackfill backfill;
  {
    // The hook is copied under the lock and called after it is released. A long backfill then does
    // not block other threads that use the hooks, and the callback may use them itself without
    // deadlocking.
    std::lock_guard lock(hooks_mutex());
    backfill = global_backfill();
  }
  if (backfill) {
    // Receives the caller's non-const connection, whereas the steps above take the const view. Its
    // failure is returned as it stands, so the pass counts as failed even though the layout is
    // already current.
    if (auto done = backfill(connection); !done) return done;
  }
  return {};
}

}  // namespace tessellar::core
