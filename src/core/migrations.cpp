#include "core/migrations.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/database.hpp"
#include "core/schema.hpp"
#include "core/task_counts.hpp"
#include "core/tessellar_paths.hpp"

namespace tessellar::core {

using sqlite::Connection;
using sqlite::Statement;

namespace {

constexpr std::string_view log_target = "storage.sqlite";

// ---- process-wide hooks ----

std::mutex& hooks_mutex() {
  static std::mutex mutex;
  return mutex;
}
DatabaseLogSink& global_sink() {
  static DatabaseLogSink sink;
  return sink;
}
SessionsBackfill& global_backfill() {
  static SessionsBackfill backfill;
  return backfill;
}

class Log {
 public:
  explicit Log(const DatabaseLogSink& given) {
    if (given) {
      sink_ = given;
    } else {
      std::lock_guard lock(hooks_mutex());
      sink_ = global_sink();
    }
  }
  void info(std::string_view message) const { write("info", message); }
  void warn(std::string_view message) const { write("warn", message); }

 private:
  void write(std::string_view level, std::string_view message) const {
    if (sink_) {
      sink_(level, log_target, message);
    } else if (level == "warn") {
      spdlog::warn("[{}] {}", log_target, message);
    } else {
      spdlog::info("[{}] {}", log_target, message);
    }
  }
  DatabaseLogSink sink_;
};

using Result = std::expected<void, std::string>;

Result fail(std::string text) {
  return std::unexpected(std::move(text));
}

// Runs fixed SQL; the error is `format` with SQLite's message in place of its one placeholder.
Result run_fixed(const Connection& db, std::string_view sql, std::string_view format) {
  auto done = db.execute(sql);
  if (!done) return fail(fmt::format(fmt::runtime(format), done.error()));
  return {};
}

std::string alter_add_column(std::string_view table, std::string_view column, std::string_view declaration) {
  return fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration);
}

struct ColumnDecl {
  std::string_view name;
  std::string_view declaration;
};

// Adds each missing column in order. `format` takes the column name as {0} and SQLite's message as {1}. `after` runs
// after each listed column (added or not), for normalisations tied to one column.
std::expected<std::set<std::string>, std::string> ensure_columns(
    const Connection& db, std::string_view table, std::span<const ColumnDecl> columns, std::string_view format,
    const std::function<Result(std::string_view column)>& after = {}) {
  auto existing = table_columns(db, table);
  if (!existing) return std::unexpected(std::move(existing.error()));
  std::set<std::string> added;
  for (const auto& column : columns) {
    if (!existing->contains(std::string(column.name))) {
      auto done = db.execute(alter_add_column(table, column.name, column.declaration));
      if (!done) return std::unexpected(fmt::format(fmt::runtime(format), column.name, done.error()));
      added.insert(std::string(column.name));
    }
    if (after) {
      auto next = after(column.name);
      if (!next) return std::unexpected(std::move(next.error()));
    }
  }
  return added;
}

Result create_migration_index(const Connection& db, std::string_view name, std::string_view format) {
  return run_fixed(db, schema::migration_index(name).sql, format);
}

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
constexpr std::array repositories_columns{ColumnDecl{"mode", "TEXT NOT NULL DEFAULT 'existing'"}};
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
constexpr std::array task_dependencies_columns{
    ColumnDecl{"blocker_workflow_id", "TEXT"},
    ColumnDecl{"blocker_lane_id", "TEXT"},
    ColumnDecl{"blocker_lane_order", "INTEGER"},
};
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
constexpr std::array project_secret_metadata_columns{ColumnDecl{"has_stored_value", "INTEGER NOT NULL DEFAULT 1"}};
constexpr std::array remote_access_settings_columns{
    ColumnDecl{"use_tailscale", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"vapid_public_key", "TEXT"},
    ColumnDecl{"vapid_private_key", "TEXT"},
};
constexpr std::array workflow_lanes_columns{
    ColumnDecl{"use_separate_worktree", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"require_user_approval_on_success", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"needs_work_target_lane_id", "TEXT"},
    ColumnDecl{"success_transition_type", "TEXT NOT NULL DEFAULT 'end'"},
    ColumnDecl{"failure_transition_type", "TEXT NOT NULL DEFAULT 'end'"},
};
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

struct TimestampColumns {
  std::string_view table;
  std::array<std::string_view, 6> columns;
};
constexpr std::array legacy_timestamp_columns{
    TimestampColumns{"tasks", {"created_at", "updated_at", "completed_at"}},
    TimestampColumns{"task_lane_assignments", {"started_at", "completed_at", "created_at", "updated_at"}},
    TimestampColumns{"task_lane_runs", {"started_at", "completed_at"}},
    TimestampColumns{"task_comments", {"created_at", "updated_at"}},
    TimestampColumns{"role_queue_entries", {"created_at", "updated_at", "started_at", "completed_at"}},
    TimestampColumns{"role_instances", {"last_heartbeat_at", "created_at", "updated_at"}},
    TimestampColumns{"sessions",
                     {"first_seen_at", "last_seen_at", "closed_at", "archived_at", "created_at", "updated_at"}},
};

// ---- the schema batch ----

std::expected<bool, std::string> table_exists(const Connection& db, std::string_view table) {
  auto stmt = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(1, table); !bound) return std::unexpected(std::move(bound.error()));
  return stmt->step();
}

Result run_schema_batch(const Connection& db) {
  constexpr std::string_view error = "Unable to initialize Tessellar database schema: {}";
  // The link table is filled from each task's single repository once, when the table is created; a link removed
  // later must stay removed.
  auto had_links = table_exists(db, "task_repositories");
  if (!had_links) return fail(fmt::format(error, had_links.error()));
  // One savepoint, so a half-run batch cannot leave the link table created but never filled.
  auto savepoint = sqlite::Savepoint::begin(db, "tessellar_schema_batch");
  if (!savepoint) return fail(fmt::format(error, savepoint.error()));
  if (auto done = run_fixed(db, schema::schema_batch(), error); !done) return done;
  if (!*had_links) {
    if (auto done = run_fixed(db, schema::task_repositories_backfill_sql, error); !done) return done;
  }
  if (auto released = savepoint->release(); !released) return fail(fmt::format(error, released.error()));
  return {};
}

// ---- project task prefixes ----

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_alnum(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c);
}
char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

struct ProjectRow {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> task_prefix;
};

std::string compact_upper(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (is_ascii_alnum(c)) out += ascii_upper(c);
  }
  return out;
}

std::string prefix_from_name(std::string_view name, std::string_view slug, const std::set<std::string>& taken) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : name) {
    if (is_ascii_alnum(c)) {
      word += ascii_upper(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));

  std::string base;
  if (words.size() >= 2) {
    for (const auto& w : words) base += w.front();
  } else {
    const std::string compact = compact_upper(name);
    if (compact.size() >= 2) {
      base = compact.substr(0, 3);
    } else {
      base = compact_upper(slug);
      if (base.empty()) base = "PR";
    }
  }
  if (!is_ascii_letter(base.front())) base.insert(base.begin(), 'P');
  if (base.size() == 1) base += 'X';
  if (base.size() > 8) base.resize(8);

  std::string candidate = base;
  for (int counter = 2; taken.contains(candidate); ++counter) {
    const std::string suffix = std::to_string(counter);
    const std::size_t keep = std::max<std::size_t>(1, suffix.size() < 8 ? 8 - suffix.size() : 1);
    candidate = base.substr(0, std::min(keep, base.size())) + suffix;
  }
  return candidate;
}

std::expected<std::optional<std::string>, std::string> prefix_from_task_numbers(const Connection& db,
                                                                                const std::string& project_id) {
  auto stmt = db.prepare("SELECT number FROM tasks WHERE project_id = ?1 ORDER BY sequence_number ASC, created_at ASC");
  if (!stmt)
    return std::unexpected(
        fmt::format("Unable to prepare task number query for project {}: {}", project_id, stmt.error()));
  if (auto bound = stmt->bind(1, project_id); !bound) {
    return std::unexpected(fmt::format("Unable to query task numbers for project {}: {}", project_id, bound.error()));
  }
  std::set<std::string> distinct;
  bool first = true;
  while (true) {
    auto row = stmt->step();
    if (!row) {
      return std::unexpected(fmt::format(fmt::runtime(first ? "Unable to query task numbers for project {}: {}"
                                                            : "Unable to collect task numbers for project {}: {}"),
                                         project_id, row.error()));
    }
    first = false;
    if (!*row) break;
    auto number = stmt->get_text(0);
    if (!number) {
      return std::unexpected(
          fmt::format("Unable to collect task numbers for project {}: {}", project_id, number.error()));
    }
    auto prefix = task_prefix_from_number(*number);
    if (prefix && *prefix != "TSL") distinct.insert(std::move(*prefix));
  }
  if (distinct.size() == 1) return *distinct.begin();
  return std::nullopt;
}

Result backfill_project_task_prefixes(const Connection& db) {
  auto stmt = db.prepare(
      "SELECT id, slug, name, task_prefix FROM projects ORDER BY CASE WHEN id = 'tessellar' OR slug = 'tessellar' "
      "THEN 0 ELSE 1 END, created_at ASC, id ASC");
  if (!stmt) return fail(fmt::format("Unable to prepare project prefix backfill query: {}", stmt.error()));
  std::vector<ProjectRow> projects;
  bool first = true;
  while (true) {
    auto row = stmt->step();
    if (!row) {
      return fail(fmt::format(fmt::runtime(first ? "Unable to query projects for prefix backfill: {}"
                                                 : "Unable to collect projects for prefix backfill: {}"),
                              row.error()));
    }
    first = false;
    if (!*row) break;
    auto id = stmt->get_text(0);
    auto slug = stmt->get_text(1);
    auto name = stmt->get_text(2);
    auto prefix = stmt->get_optional_text(3);
    if (!id || !slug || !name || !prefix) {
      const std::string& error = !id ? id.error() : !slug ? slug.error() : !name ? name.error() : prefix.error();
      return fail(fmt::format("Unable to collect projects for prefix backfill: {}", error));
    }
    projects.push_back(ProjectRow{std::move(*id), std::move(*slug), std::move(*name), std::move(*prefix)});
  }

  std::set<std::string> taken;
  for (const auto& project : projects) {
    std::optional<std::string> chosen;
    if (project.task_prefix) {
      auto stored = normalize_task_prefix_candidate(*project.task_prefix);
      if (stored && !taken.contains(*stored)) chosen = std::move(stored);
    }
    if (!chosen) {
      auto from_numbers = prefix_from_task_numbers(db, project.id);
      if (!from_numbers) return fail(std::move(from_numbers.error()));
      if (*from_numbers && !taken.contains(**from_numbers)) chosen = std::move(*from_numbers);
    }
    if (!chosen && (project.id == "tessellar" || project.slug == "tessellar") && !taken.contains("TSL")) {
      chosen = "TSL";
    }
    if (!chosen) chosen = prefix_from_name(project.name, project.slug, taken);
    taken.insert(*chosen);
    if (project.task_prefix && *project.task_prefix == *chosen) continue;

    auto update = db.prepare("UPDATE projects SET task_prefix = ?2 WHERE id = ?1");
    if (!update)
      return fail(fmt::format("Unable to backfill task prefix for project {}: {}", project.id, update.error()));
    auto done = update->run_with(project.id, *chosen);
    if (!done) return fail(fmt::format("Unable to backfill task prefix for project {}: {}", project.id, done.error()));
  }
  return {};
}

// ---- agent and role slugs ----

struct SlugTexts {
  std::string_view table;
  std::string_view kind;    // "agent" / "role"
  std::string_view plural;  // "agents" / "roles"
  std::string_view index;
  std::string_view keeper_order;  // who keeps a slug that several rows share
};

constexpr SlugTexts agent_slugs{"agents", "agent", "agents", "idx_agents_slug",
                                "CASE WHEN system != 0 OR immutable != 0 THEN 0 ELSE 1 END, created_at ASC, id ASC"};
constexpr SlugTexts role_slugs{"roles", "role", "roles", "idx_roles_slug", "created_at ASC, id ASC"};

std::string next_free_slug(const std::string& base, const std::set<std::string>& taken) {
  std::string candidate = base;
  for (int counter = 2; taken.contains(candidate); ++counter) candidate = base + "-" + std::to_string(counter);
  return candidate;
}

struct IdName {
  std::string id;
  std::string text;
};

// Reads (id, text) pairs; `prepare_error`, `query_error`, `collect_error` each take SQLite's message.
std::expected<std::vector<IdName>, std::string> read_pairs(const Connection& db, const std::string& sql,
                                                           std::string_view prepare_error, std::string_view query_error,
                                                           std::string_view collect_error) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(fmt::format(fmt::runtime(prepare_error), stmt.error()));
  std::vector<IdName> rows;
  bool first = true;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format(fmt::runtime(first ? query_error : collect_error), row.error()));
    first = false;
    if (!*row) break;
    auto id = stmt->get_text(0);
    if (!id) return std::unexpected(fmt::format(fmt::runtime(collect_error), id.error()));
    // A name that is not text (NULL in an older table) gives the fallback slug rather than a failed start.
    rows.push_back(IdName{std::move(*id), stmt->column_text(1)});
  }
  return rows;
}

Result update_slug(const Connection& db, const SlugTexts& texts, const std::string& id, const std::string& slug) {
  auto update = db.prepare(fmt::format("UPDATE {} SET slug = ?2 WHERE id = ?1", texts.table));
  auto done = update ? update->run_with(id, slug) : std::expected<void, std::string>(std::unexpected(update.error()));
  if (!done) return fail(fmt::format("Unable to backfill {} slug for {}: {}", texts.kind, id, done.error()));
  return {};
}

Result backfill_slugs(const Connection& db, const SlugTexts& t, const Log& log) {
  std::set<std::string> taken;
  {
    auto stmt = db.prepare(fmt::format("SELECT slug FROM {} WHERE slug IS NOT NULL AND trim(slug) != ''", t.table));
    if (!stmt) return fail(fmt::format("Unable to prepare existing {} slug query: {}", t.kind, stmt.error()));
    bool first = true;
    while (true) {
      auto row = stmt->step();
      if (!row) {
        return fail(fmt::format(
            fmt::runtime(first ? "Unable to read existing {} slugs: {}" : "Unable to collect existing {} slugs: {}"),
            t.kind, row.error()));
      }
      first = false;
      if (!*row) break;
      taken.insert(stmt->column_text(0));
    }
  }
  auto missing = read_pairs(
      db,
      fmt::format("SELECT id, name FROM {} WHERE slug IS NULL OR trim(slug) = '' ORDER BY created_at ASC, id ASC",
                  t.table),
      fmt::format("Unable to prepare missing {} slug query: {{}}", t.kind),
      fmt::format("Unable to query {} missing slugs: {{}}", t.plural),
      fmt::format("Unable to collect {} missing slugs: {{}}", t.plural));
  if (!missing) return fail(std::move(missing.error()));
  for (const auto& row : *missing) {
    std::string base = sanitize_slug(row.text);
    if (base == "project") base = std::string(t.kind);
    const std::string slug = next_free_slug(base, taken);
    taken.insert(slug);
    if (auto done = update_slug(db, t, row.id, slug); !done) return done;
  }

  // Older versions could store one slug twice, which would make the unique index fail at every start. The first
  // holder keeps it; the others get the next free "-N" form.
  auto shared = read_pairs(
      db,
      fmt::format("SELECT id, slug FROM {0} WHERE slug IN (SELECT slug FROM {0} GROUP BY slug HAVING COUNT(*) > 1) "
                  "ORDER BY slug, {1}",
                  t.table, t.keeper_order),
      fmt::format("Unable to prepare duplicate {} slug query: {{}}", t.kind),
      fmt::format("Unable to query duplicate {} slugs: {{}}", t.kind),
      fmt::format("Unable to collect duplicate {} slugs: {{}}", t.kind));
  if (!shared) return fail(std::move(shared.error()));
  const std::string* keeper_slug = nullptr;
  for (const auto& row : *shared) {
    if (keeper_slug != nullptr && *keeper_slug == row.text) {
      const std::string slug = next_free_slug(row.text, taken);
      taken.insert(slug);
      if (auto done = update_slug(db, t, row.id, slug); !done) return done;
      log.warn(fmt::format("The {} {} shared the slug {} with an older {}; its slug is now {}", t.kind, row.id,
                           row.text, t.kind, slug));
    } else {
      keeper_slug = &row.text;
    }
  }
  return create_migration_index(db, t.index, fmt::format("Unable to create unique {} slug index: {{}}", t.plural));
}

// ---- RFC 3339 times for the worktree cleanup backfill ----

struct Rfc3339 {
  std::chrono::year_month_day date;
  int hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  int offset_minutes = 0;  // east of UTC
};

std::optional<Rfc3339> parse_rfc3339(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    if (at + count > s.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (!is_ascii_digit(s[i])) return std::nullopt;
      value = value * 10 + (s[i] - '0');
    }
    return value;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  Rfc3339 out;
  out.date = std::chrono::year{*year} / std::chrono::month{static_cast<unsigned>(*month)} /
             std::chrono::day{static_cast<unsigned>(*day)};
  if (!out.date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  out.hour = *hour;
  out.minute = *minute;
  out.second = *second;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    std::int64_t scale = 100'000'000;
    while (at < s.size() && is_ascii_digit(s[at])) {
      out.nanos += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || at + 3 >= s.size() || s[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    out.offset_minutes = (s[at] == '-' ? -1 : 1) * (*oh * 60 + *om);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  return out;
}

// The same wall-clock time one day later: with a fixed offset, 86,400 seconds on is the next calendar day.
std::string one_day_later(const Rfc3339& t) {
  const std::chrono::year_month_day next{std::chrono::sys_days{t.date} + std::chrono::days{1}};
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(next.year()),
                  static_cast<unsigned>(next.month()), static_cast<unsigned>(next.day()), t.hour, t.minute, t.second);
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", t.nanos / 1'000'000);
    } else if (t.nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", t.nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", t.nanos);
    }
  }
  const int offset = t.offset_minutes;
  const int magnitude = offset < 0 ? -offset : offset;
  text += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

Result backfill_completed_task_cleanup(const Connection& db, const Log& log) {
  auto stmt = db.prepare(
      "SELECT id, completed_at, "
      "(SELECT MAX(completed_at) FROM task_lane_assignments WHERE task_lane_assignments.task_id = tasks.id), "
      "(SELECT MAX(completed_at) FROM task_lane_runs WHERE task_lane_runs.task_id = tasks.id), "
      "updated_at FROM tasks WHERE status = 'completed' AND (completed_at IS NULL OR worktree_cleanup_due_at IS NULL) "
      "ORDER BY id");
  if (!stmt)
    return fail(fmt::format("Unable to prepare completed task worktree cleanup backfill query: {}", stmt.error()));
  struct Row {
    std::string id;
    std::vector<std::string> candidates;  // the non-NULL times, in order of preference
  };
  std::vector<Row> rows;
  bool first = true;
  while (true) {
    auto next = stmt->step();
    if (!next) {
      return fail(fmt::format(fmt::runtime(first ? "Unable to query completed task worktree cleanup backfill rows: {}"
                                                 : "Unable to read completed task worktree cleanup backfill row: {}"),
                              next.error()));
    }
    first = false;
    if (!*next) break;
    auto id = stmt->get_text(0);
    if (!id) return fail(fmt::format("Unable to read completed task worktree cleanup backfill row: {}", id.error()));
    Row row{std::move(*id), {}};
    for (int column = 1; column <= 4; ++column) {
      if (!stmt->is_null(column)) row.candidates.push_back(stmt->column_text(column));
    }
    rows.push_back(std::move(row));
  }

  for (const auto& row : rows) {
    // The resolved time is the first candidate. One that is no RFC 3339 text used to fail every start; the next
    // candidate that parses dates the cleanup instead, and with none the row is left for a person to look at.
    const std::string* used = nullptr;
    std::optional<Rfc3339> parsed;
    for (const auto& candidate : row.candidates) {
      parsed = parse_rfc3339(candidate);
      if (parsed) {
        used = &candidate;
        break;
      }
    }
    if (used == nullptr) {
      log.warn(
          fmt::format("Completed task {} has no RFC 3339 completion time ({}); its worktree cleanup is not "
                      "scheduled",
                      row.id, row.candidates.empty() ? std::string("none") : row.candidates.front()));
      continue;
    }
    if (used != &row.candidates.front()) {
      log.warn(
          fmt::format("Completed task {} has a completion time that is not RFC 3339 ({}); its worktree cleanup is "
                      "dated from {}",
                      row.id, row.candidates.front(), *used));
    }
    auto update = db.prepare(
        "UPDATE tasks SET completed_at = COALESCE(completed_at, ?2), worktree_cleanup_due_at = "
        "COALESCE(worktree_cleanup_due_at, ?3), worktree_cleanup_completed_at = NULL, worktree_cleanup_last_error = "
        "NULL WHERE id = ?1");
    auto done = update ? update->run_with(row.id, *used, one_day_later(*parsed))
                       : std::expected<void, std::string>(std::unexpected(update.error()));
    if (!done) {
      return fail(fmt::format("Unable to backfill completed task worktree cleanup state for task {}: {}", row.id,
                              done.error()));
    }
  }
  return {};
}

Result repair_legacy_macos_fractional_second_timestamps(const Connection& db) {
  for (const auto& entry : legacy_timestamp_columns) {
    auto existing = table_columns(db, entry.table);
    if (!existing) return fail(std::move(existing.error()));
    for (const auto column : entry.columns) {
      if (column.empty() || !existing->contains(std::string(column))) continue;
      const auto sql = fmt::format("UPDATE {0} SET {1} = substr({1}, 1, length({1}) - 2) || 'Z' WHERE {1} LIKE '%NZ'",
                                   entry.table, column);
      auto done = db.execute(sql);
      if (!done) {
        return fail(fmt::format("Unable to repair malformed legacy timestamps in {}.{}: {}", entry.table, column,
                                done.error()));
      }
    }
  }
  return {};
}

// ---- workflow lane transitions ----

constexpr std::string_view success_semantics =
    "UPDATE workflow_lanes SET success_transition_type = CASE WHEN success_target_lane_id IS NOT NULL AND "
    "trim(success_target_lane_id) != '' THEN 'lane' ELSE 'end' END WHERE success_transition_type IS NULL OR "
    "trim(success_transition_type) = ''";
constexpr std::string_view success_legacy_end =
    " OR (success_transition_type = 'end' AND success_target_lane_id IS NOT NULL AND trim(success_target_lane_id) != "
    "'')";
constexpr std::string_view failure_semantics =
    "UPDATE workflow_lanes SET failure_transition_type = CASE WHEN user_intervention_target_lane_id IS NOT NULL AND "
    "trim(user_intervention_target_lane_id) != '' THEN 'user_intervention' WHEN failure_target_lane_id IS NOT NULL "
    "AND trim(failure_target_lane_id) != '' THEN 'lane' ELSE 'end' END WHERE failure_transition_type IS NULL OR "
    "trim(failure_transition_type) = ''";
constexpr std::string_view failure_legacy_end =
    " OR (failure_transition_type = 'end' AND ((user_intervention_target_lane_id IS NOT NULL AND "
    "trim(user_intervention_target_lane_id) != '') OR (failure_target_lane_id IS NOT NULL AND "
    "trim(failure_target_lane_id) != '')))";

Result migrate_workflow_transitions(const Connection& db) {
  auto existing = table_columns(db, "workflow_lanes");
  if (!existing) return fail(std::move(existing.error()));
  // "end" stored beside a target lane means "lane" only in a table from before the transition types existed, that
  // is in the pass that adds the type column. Later, "end" is the operator's choice and stays.
  const bool legacy_success = !existing->contains("success_transition_type");
  const bool legacy_failure = !existing->contains("failure_transition_type");
  bool any_missing = false;
  for (const auto& column : workflow_lanes_columns)
    any_missing = any_missing || !existing->contains(std::string(column.name));

  // Adding the type columns and reading the old meaning into them happen together or not at all.
  std::optional<sqlite::Savepoint> savepoint;
  if (any_missing) {
    auto begun = sqlite::Savepoint::begin(db, "tessellar_workflow_transitions");
    if (!begun) return fail(fmt::format("Unable to add use_separate_worktree column: {}", begun.error()));
    savepoint.emplace(std::move(*begun));
  }
  auto added = ensure_columns(db, "workflow_lanes", workflow_lanes_columns, "Unable to add {0} column: {1}");
  if (!added) return fail(std::move(added.error()));

  std::string script = std::string(success_semantics);
  if (legacy_success) script += success_legacy_end;
  script += ";\n";
  script += failure_semantics;
  if (legacy_failure) script += failure_legacy_end;
  if (auto done = run_fixed(db, script, "Unable to migrate legacy workflow transition semantics: {}"); !done)
    return done;
  if (savepoint) {
    if (auto released = savepoint->release(); !released) {
      return fail(fmt::format("Unable to migrate legacy workflow transition semantics: {}", released.error()));
    }
  }
  return {};
}

// ---- conforming older tables to the current layout ----

struct SchemaObject {
  std::string type;
  std::string table;
  std::optional<std::string> sql;
};

struct ReferenceSchema {
  std::map<std::string, SchemaObject> objects;                    // by name
  std::map<std::string, std::vector<std::string>> table_columns;  // by table, in order
};

std::expected<std::map<std::string, SchemaObject>, std::string> read_schema_objects(const Connection& db) {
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

std::expected<std::vector<std::string>, std::string> ordered_columns(const Connection& db, std::string_view table) {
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
std::expected<ReferenceSchema, std::string> build_reference_schema() {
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

const std::expected<ReferenceSchema, std::string>& reference_schema() {
  static const std::expected<ReferenceSchema, std::string> reference = build_reference_schema();
  return reference;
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
    auto done =
        stmt ? stmt->run_with(table.name, *sequence) : std::expected<void, std::string>(std::unexpected(stmt.error()));
    if (!done) return done;
    auto raise = db.prepare("UPDATE sqlite_sequence SET seq = ?2 WHERE name = ?1 AND seq < ?2");
    done = raise ? raise->run_with(table.name, *sequence)
                 : std::expected<void, std::string>(std::unexpected(raise.error()));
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
  if (!current) return fail(fmt::format("Unable to read the database layout: {}", current.error()));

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

// ---- Unicode helpers for task prefixes ----

std::string trim_unicode_whitespace(std::string_view text) {
  const icu::UnicodeString whole =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t start = 0;
  int32_t end = whole.length();
  while (start < end && u_isUWhiteSpace(whole.char32At(start))) start = whole.moveIndex32(start, 1);
  while (end > start) {
    const int32_t before = whole.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(whole.char32At(before))) break;
    end = before;
  }
  std::string out;
  whole.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

}  // namespace

void set_database_log_sink(DatabaseLogSink sink) {
  std::lock_guard lock(hooks_mutex());
  global_sink() = std::move(sink);
}

void set_sessions_backfill(SessionsBackfill backfill) {
  std::lock_guard lock(hooks_mutex());
  global_backfill() = std::move(backfill);
}

std::optional<std::string> normalize_task_prefix_candidate(std::string_view text) {
  const std::string trimmed = trim_unicode_whitespace(text);
  icu::UnicodeString value =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  value.toUpper(icu::Locale::getRoot());
  std::string upper;
  value.toUTF8String(upper);
  if (upper.size() < 2 || upper.size() > 8 || !is_ascii_letter(upper.front())) return std::nullopt;
  for (const char c : upper) {
    if (!is_ascii_alnum(c)) return std::nullopt;
  }
  return upper;
}

std::optional<std::string> task_prefix_from_number(std::string_view number) {
  const auto dash = number.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == number.size()) return std::nullopt;
  for (const char c : number.substr(dash + 1)) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  return normalize_task_prefix_candidate(number.substr(0, dash));
}

std::expected<void, std::string> apply_migrations(sqlite::Connection& connection, const DatabaseLogSink& log_sink) {
  const Connection& db = connection;
  const Log log(log_sink);

  // Tables and their batch indexes.
  if (auto done = run_schema_batch(db); !done) return done;

  // Projects: task prefixes, unique regardless of case.
  {
    constexpr std::array task_prefix{ColumnDecl{"task_prefix", "TEXT"}};
    auto added = ensure_columns(db, "projects", task_prefix, "Unable to add {0} column to projects table: {1}");
    if (!added) return fail(std::move(added.error()));
  }
  if (auto done = backfill_project_task_prefixes(db); !done) return done;
  if (auto done = create_migration_index(db, "idx_projects_task_prefix_unique",
                                         "Unable to create unique projects task prefix index: {}");
      !done) {
    return done;
  }

  // Agents. The guards on the last two statements keep a current database from being rewritten row by row.
  {
    auto added = ensure_columns(db, "agents", agents_columns, "Unable to add {0} column to agents table: {1}");
    if (!added) return fail(std::move(added.error()));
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

  if (auto done = backfill_slugs(db, agent_slugs, log); !done) return done;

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
    if (auto done = run_fixed(db,
                              "UPDATE roles SET direct_permissions = '[]' WHERE direct_permissions IS NULL OR "
                              "trim(direct_permissions) = ''",
                              "Unable to backfill direct_permissions for roles: {}");
        !done) {
      return done;
    }
  }
  if (auto done = backfill_slugs(db, role_slugs, log); !done) return done;

  // Tasks.
  {
    auto after = [&](std::string_view column) -> Result {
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

  // Sessions.
  {
    auto added =
        ensure_columns(db, "sessions", sessions_columns, "Unable to add sessions.{0} column during migration: {1}");
    if (!added) return fail(std::move(added.error()));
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

  // Tables that gained a few columns.
  struct SimpleStep {
    std::string_view table;
    std::span<const ColumnDecl> columns;
    std::string_view error;
  };
  const std::array<SimpleStep, 3> single_columns{{
      {"session_list_entries", session_list_entries_columns, "Unable to add {0} column to session_list_entries: {1}"},
      {"mailbox_message_deliveries", mailbox_message_deliveries_columns,
       "Unable to add {0} column to mailbox_message_deliveries: {1}"},
      {"task_lane_runs", task_lane_runs_columns, "Unable to add {0} column to task_lane_runs: {1}"},
  }};
  for (const auto& step : single_columns) {
    if (auto added = ensure_columns(db, step.table, step.columns, step.error); !added)
      return fail(std::move(added.error()));
  }
  {
    auto added = ensure_columns(db, "task_lane_assignments", task_lane_assignments_columns,
                                "Unable to add {0} column to task_lane_assignments: {1}");
    if (!added) return fail(std::move(added.error()));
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

  // Workflow lane owners by slug. A lane that already names a slug matches no id; the guard keeps an agent whose id is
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

  if (auto done = migrate_workflow_transitions(db); !done) return done;

  if (auto done = conform_to_current_layout(db, log); !done) return done;

  // After the rebuilds, which drop the triggers of a rebuilt table.
  if (auto done = ensure_task_count_triggers(db); !done) return done;

  // Last: the canonical session table from the older session tables.
  SessionsBackfill backfill;
  {
    std::lock_guard lock(hooks_mutex());
    backfill = global_backfill();
  }
  if (backfill) {
    if (auto done = backfill(connection); !done) return done;
  }
  return {};
}

}  // namespace tessellar::core
