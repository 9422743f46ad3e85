// The backfills of the migration pass: values that older versions left missing or wrote in an older form.
#include "core/migration_steps.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/database.hpp"
#include "core/schema.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"

namespace tessellar::core::migration {

// ---- project task prefixes ----

namespace {

// One row of projects, copied out so that the table can be updated after the reading query has
// ended. An empty task_prefix stands for NULL in the column.
struct ProjectRow {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> task_prefix;
};

// Drops every byte that is not an ASCII letter or digit, so "my-app 2" gives "MYAPP2" and a name
// written wholly in another script gives an empty string. Callers have to handle the empty result.
std::string compact_upper(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (is_ascii_alnum(c)) out += ascii_upper(c);
  }
  return out;
}

// Builds a prefix of two to eight ASCII capitals and digits that starts with a letter, the form
// normalize_task_prefix_candidate accepts, so a later pass keeps what this one stored. "Data Sync
// Tool" gives "DST" from its initials, and "Website" gives "WEB" from its first three characters.
std::string prefix_from_name(std::string_view name, std::string_view slug, const std::set<std::string>& taken) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : name) {
    if (is_ascii_alnum(c)) {
      word += ascii_upper(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is cleared before the next word is
      // gathered.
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
      // Reached when the name has fewer than two usable characters. The whole slug is taken here,
      // not three characters of it, and "PR" covers a slug with nothing usable either, so base is
      // never empty when front() is called below.
      base = compact_upper(slug);
      if (base.empty()) base = "PR";
    }
  }
  // The letter goes in before the length checks because it changes the length: "7 Days" gives "7D"
  // and then "P7D", while a lone "9" becomes "P9" and needs no 'X'.
  if (!is_ascii_letter(base.front())) base.insert(base.begin(), 'P');
  if (base.size() == 1) base += 'X';
  if (base.size() > 8) base.resize(8);

  std::string candidate = base;
  // Numbering starts at 2, and the base is shortened to make room for the suffix within eight
  // characters. With "WEB" taken the next try is "WEB2"; "ABCDEFGH" becomes "ABCDEFG2", and at
  // counter 10 "ABCDEF10". At least one character of the base stays, which keeps the leading
  // letter.
  for (int counter = 2; taken.contains(candidate); ++counter) {
    const std::string suffix = std::to_string(counter);
    const std::size_t keep = std::max<std::size_t>(1, suffix.size() < 8 ? 8 - suffix.size() : 1);
    candidate = base.substr(0, std::min(keep, base.size())) + suffix;
  }
  return candidate;
}

// Infers the prefix a project already uses from its task numbers. It answers only when the usable
// numbers agree: "WEB-1" and "WEB-2" give "WEB", while "WEB-1" and "APP-2" give nullopt. That
// nullopt is a successful "no answer", separate from a database error.
Outcome<std::optional<std::string>> prefix_from_task_numbers(const Connection& db, const std::string& project_id) {
  auto stmt = db.prepare("SELECT number FROM tasks WHERE project_id = ?1 ORDER BY sequence_number ASC, created_at ASC");
  if (!stmt)
    return with_context(stmt.error(), fmt::format("Unable to prepare task number query for project {}", project_id));
  if (auto bound = stmt->bind(1, project_id); !bound) {
    return with_context(bound.error(), fmt::format("Unable to query task numbers for project {}", project_id));
  }
  std::set<std::string> distinct;
  // Only selects the error text: a failure of the first step is reported as a failed query, a
  // later one as a failure while collecting rows.
  bool first = true;
  while (true) {
    auto row = stmt->step();
    if (!row) {
      return failure(row.error().code,
                     fmt::format(fmt::runtime(first ? "Unable to query task numbers for project {}: {}"
                                                    : "Unable to collect task numbers for project {}: {}"),
                                 project_id, row.error()));
    }
    first = false;
    if (!*row) break;
    auto number = stmt->get_text(0);
    if (!number) {
      return with_context(number.error(), fmt::format("Unable to collect task numbers for project {}", project_id));
    }
    auto prefix = task_prefix_from_number(*number);
    // "TSL" is the prefix that backfill_project_task_prefixes gives the tessellar project, so it
    // is no evidence for a project's own prefix. Numbers that do not parse are passed over in the
    // same way and do not spoil the agreement of the others.
    if (prefix && *prefix != "TSL") distinct.insert(std::move(*prefix));
  }
  if (distinct.size() == 1) return *distinct.begin();
  return std::nullopt;
}

}  // namespace

// Gives each project a distinct, normalized task prefix. The sources are tried in order: the
// stored value, the existing task numbers, "TSL" for the tessellar project, and last the name. The
// last step cannot come back empty, so every project ends with a prefix.
Result backfill_project_task_prefixes(const Connection& db) {
  // Row order settles clashes, since the first project to claim a prefix keeps it. The tessellar
  // project comes first so that no other project can claim "TSL" before it; the id breaks ties
  // between equal creation times to keep the result repeatable.
  auto stmt = db.prepare(
      "SELECT id, slug, name, task_prefix FROM projects ORDER BY CASE WHEN id = 'tessellar' OR slug = 'tessellar' "
      "THEN 0 ELSE 1 END, created_at ASC, id ASC");
  if (!stmt)
    return fail(stmt.error().code, fmt::format("Unable to prepare project prefix backfill query: {}", stmt.error()));
  std::vector<ProjectRow> projects;
  bool first = true;
  while (true) {
    auto row = stmt->step();
    if (!row) {
      return fail(row.error().code,
                  fmt::format(fmt::runtime(first ? "Unable to query projects for prefix backfill: {}"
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
      // Reports the leftmost column that failed. The chain has to test the same four values as the
      // condition above, because error() may only be read from one that failed.
      const Failure& error = !id ? id.error() : !slug ? slug.error() : !name ? name.error() : prefix.error();
      return fail(error.code, fmt::format("Unable to collect projects for prefix backfill: {}", error));
    }
    projects.push_back(ProjectRow{std::move(*id), std::move(*slug), std::move(*name), std::move(*prefix)});
  }

  // Holds the prefixes settled for the rows before the current one. Each choice is checked against
  // it and then added, which is what keeps the results distinct.
  std::set<std::string> taken;
  for (const auto& project : projects) {
    std::optional<std::string> chosen;
    if (project.task_prefix) {
      // A stored "web" is accepted as "WEB". A stored value that is malformed, or that an earlier
      // project already holds, is treated as missing and the next source is tried.
      auto stored = normalize_task_prefix_candidate(*project.task_prefix);
      if (stored && !taken.contains(*stored)) chosen = std::move(stored);
    }
    if (!chosen) {
      auto from_numbers = prefix_from_task_numbers(db, project.id);
      if (!from_numbers) return fail(std::move(from_numbers.error()));
      // Two levels of result: the outer one was checked for a database error just above, the inner
      // one says whether the task numbers agreed on a prefix.
      if (*from_numbers && !taken.contains(**from_numbers)) chosen = std::move(*from_numbers);
    }
    if (!chosen && (project.id == "tessellar" || project.slug == "tessellar") && !taken.contains("TSL")) {
      chosen = "TSL";
    }
    if (!chosen) chosen = prefix_from_name(project.name, project.slug, taken);
    taken.insert(*chosen);
    // Compares with the raw stored text, not its normalized form, so "web" is still rewritten as
    // "WEB" while an unchanged row costs no write.
    if (project.task_prefix && *project.task_prefix == *chosen) continue;

    auto update = db.prepare("UPDATE projects SET task_prefix = ?2 WHERE id = ?1");
    if (!update)
      return fail(update.error().code,
                  fmt::format("Unable to backfill task prefix for project {}: {}", project.id, update.error()));
    auto done = update->run_with(project.id, *chosen);
    if (!done)
      return fail(done.error().code,
                  fmt::format("Unable to backfill task prefix for project {}: {}", project.id, done.error()));
  }
  return {};
}

// ---- agent and role slugs ----

namespace {

// The words and SQL names that let one routine serve both tables. Table names and ORDER BY terms
// cannot be bound as parameters and are formatted straight into the SQL, so these must stay
// constants and never carry text from a user or a row.
struct SlugTexts {
  std::string_view table;
  std::string_view kind;    // "agent" / "role"
  std::string_view plural;  // "agents" / "roles"
  std::string_view index;
  std::string_view keeper_order;  // who keeps a slug that several rows share
};

// System and immutable agents sort first, so they keep a shared slug even against an older
// ordinary agent; among equals the oldest row wins.
constexpr SlugTexts agent_slugs{"agents", "agent", "agents", "idx_agents_slug",
                                "CASE WHEN system != 0 OR immutable != 0 THEN 0 ELSE 1 END, created_at ASC, id ASC"};
constexpr SlugTexts role_slugs{"roles", "role", "roles", "idx_roles_slug", "created_at ASC, id ASC"};

// Tries "dev", then "dev-2", "dev-3" and so on. The result is not recorded in `taken`; the caller
// has to insert it before asking for another slug, or two rows could get the same one.
std::string next_free_slug(const std::string& base, const std::set<std::string>& taken) {
  std::string candidate = base;
  for (int counter = 2; taken.contains(candidate); ++counter) candidate = base + "-" + std::to_string(counter);
  return candidate;
}

// `text` is the row's name when missing slugs are filled and its current slug when shared ones are
// split.
struct IdName {
  std::string id;
  std::string text;
};

// Reads (id, text) pairs; `prepare_error`, `query_error`, `collect_error` each take SQLite's message.
Outcome<std::vector<IdName>> read_pairs(const Connection& db, const std::string& sql, std::string_view prepare_error,
                                        std::string_view query_error, std::string_view collect_error) {
  auto stmt = db.prepare(sql);
  // Each message is itself a format string with one {} left for the error. Callers build it with
  // fmt::format and therefore write {{}}, which comes out as the {} needed here.
  if (!stmt) return failure(stmt.error().code, fmt::format(fmt::runtime(prepare_error), stmt.error()));
  std::vector<IdName> rows;
  bool first = true;
  while (true) {
    auto row = stmt->step();
    if (!row)
      return failure(row.error().code, fmt::format(fmt::runtime(first ? query_error : collect_error), row.error()));
    first = false;
    if (!*row) break;
    auto id = stmt->get_text(0);
    // Unlike the name, the id has to be readable, because the later UPDATE finds its row by it.
    if (!id) return failure(id.error().code, fmt::format(fmt::runtime(collect_error), id.error()));
    // A name that is not text (NULL in an older table) gives the fallback slug rather than a failed start.
    rows.push_back(IdName{std::move(*id), stmt->column_text(1)});
  }
  return rows;
}

Result update_slug(const Connection& db, const SlugTexts& texts, const std::string& id, const std::string& slug) {
  auto update = db.prepare(fmt::format("UPDATE {} SET slug = ?2 WHERE id = ?1", texts.table));
  // Folds a failed prepare into the same Outcome as a failed run, so both are reported with the
  // same message and the row's id.
  auto done = update ? update->run_with(id, slug) : Outcome<void>(std::unexpected(update.error()));
  if (!done)
    return fail(done.error().code, fmt::format("Unable to backfill {} slug for {}: {}", texts.kind, id, done.error()));
  return {};
}

// Works in an order that matters: collect the slugs in use, fill the missing ones, split the
// shared ones, then create the unique index. `taken` runs through all of it, so a slug made in one
// step cannot collide with one found or made in another.
Result backfill_slugs(const Connection& db, const SlugTexts& t, const Log& log) {
  std::set<std::string> taken;
  {
    // The statement lives in its own block, so it is gone before the updates of the same table
    // begin.
    auto stmt = db.prepare(fmt::format("SELECT slug FROM {} WHERE slug IS NOT NULL AND trim(slug) != ''", t.table));
    if (!stmt)
      return fail(stmt.error().code, fmt::format("Unable to prepare existing {} slug query: {}", t.kind, stmt.error()));
    bool first = true;
    while (true) {
      auto row = stmt->step();
      if (!row) {
        return fail(row.error().code, fmt::format(fmt::runtime(first ? "Unable to read existing {} slugs: {}"
                                                                     : "Unable to collect existing {} slugs: {}"),
                                                  t.kind, row.error()));
      }
      first = false;
      if (!*row) break;
      taken.insert(stmt->column_text(0));
    }
  }
  // Oldest first, so of two rows whose names lead to "dev" the older gets "dev" and the newer
  // "dev-2". The rows are read in full before any of them is updated.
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
    // Any name that sanitizes to "project" takes the kind as its base instead, so such agents
    // become "agent", "agent-2" and so on, and such roles "role", "role-2".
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
  // Points into `shared`, which is not changed during the loop, so the pointer stays valid. The
  // query sorts by slug and then by keeper order, so holders of one slug are adjacent. For a/dev,
  // b/dev, c/ops, d/ops, row a keeps "dev", b gets "dev-2", c starts a new group and d gets
  // "ops-2".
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
  // Has to stay last: SQLite refuses to create a unique index while two rows still share a slug.
  return create_migration_index(db, t.index, fmt::format("Unable to create unique {} slug index: {{}}", t.plural));
}

}  // namespace

Result backfill_agent_slugs(const Connection& db, const Log& log) {
  return backfill_slugs(db, agent_slugs, log);
}

Result backfill_role_slugs(const Connection& db, const Log& log) {
  return backfill_slugs(db, role_slugs, log);
}

// ---- task times ----

namespace {

// A table and up to six of its time columns. Unused places in the array are empty views, which the
// repair loop skips.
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

}  // namespace

// Gives completed tasks their missing completion time and schedules a worktree cleanup one day
// after it. The time comes from the task itself, else from its latest lane assignment, its latest
// lane run, or its last update. Rows are read in full first and updated afterwards.
Result backfill_completed_task_cleanup(const Connection& db, const Log& log) {
  // Selects a completed task that has no completion time, or one whose cleanup is neither
  // scheduled nor done. Once both are filled in, the row no longer matches, so later passes leave
  // it alone.
  auto stmt = db.prepare(
      "SELECT id, completed_at, "
      "(SELECT MAX(completed_at) FROM task_lane_assignments WHERE task_lane_assignments.task_id = tasks.id), "
      "(SELECT MAX(completed_at) FROM task_lane_runs WHERE task_lane_runs.task_id = tasks.id), "
      "updated_at FROM tasks WHERE status = 'completed' AND (completed_at IS NULL OR (worktree_cleanup_due_at IS NULL "
      "AND worktree_cleanup_completed_at IS NULL)) "
      "ORDER BY id");
  if (!stmt)
    return fail(stmt.error().code,
                fmt::format("Unable to prepare completed task worktree cleanup backfill query: {}", stmt.error()));
  struct Row {
    std::string id;
    std::vector<std::string> candidates;  // the non-NULL times, in order of preference
  };
  std::vector<Row> rows;
  bool first = true;
  while (true) {
    auto next = stmt->step();
    if (!next) {
      return fail(next.error().code,
                  fmt::format(fmt::runtime(first ? "Unable to query completed task worktree cleanup backfill rows: {}"
                                                 : "Unable to read completed task worktree cleanup backfill row: {}"),
                              next.error()));
    }
    first = false;
    if (!*next) break;
    auto id = stmt->get_text(0);
    if (!id)
      return fail(id.error().code,
                  fmt::format("Unable to read completed task worktree cleanup backfill row: {}", id.error()));
    Row row{std::move(*id), {}};
    // Columns 1 to 4 of the SELECT are the candidate times, best first. Reordering them in the
    // query changes which time wins.
    for (int column = 1; column <= 4; ++column) {
      if (!stmt->is_null(column)) row.candidates.push_back(stmt->column_text(column));
    }
    rows.push_back(std::move(row));
  }

  for (const auto& row : rows) {
    // The resolved time is the first candidate. One that is no RFC 3339 text used to fail every start; the next
    // candidate that parses dates the cleanup instead, and with none the row is left for a person to look at.
    const std::string* used = nullptr;
    std::optional<Rfc3339Time> parsed;
    for (const auto& candidate : row.candidates) {
      parsed = parse_rfc3339(candidate);
      if (parsed) {
        // `used` and `parsed` are set together: once the loop has stopped here, `parsed` holds the
        // time of the text that `used` points to. If no candidate parses, `used` stays null and
        // `parsed` is empty.
        used = &candidate;
        break;
      }
    }
    if (used == nullptr) {
      log.warn(
          fmt::format("Completed task {} has no RFC 3339 completion time ({}); its worktree cleanup is not "
                      "scheduled",
                      row.id, row.candidates.empty() ? std::string("none") : row.candidates.front()));
      // The row is left as it was, so it matches the query again and the warning returns on later
      // passes until its data changes.
      continue;
    }
    // Compares addresses, not text: any candidate but the first means that the preferred one was
    // present and did not parse. The list cannot be empty here, since `used` points into it.
    if (used != &row.candidates.front()) {
      log.warn(
          fmt::format("Completed task {} has a completion time that is not RFC 3339 ({}); its worktree cleanup is "
                      "dated from {}",
                      row.id, row.candidates.front(), *used));
    }
    // Existing values win through COALESCE. A task with a due time but no completion time gets
    // only the latter, and an unparsable completed_at stays as stored while the due time is
    // reckoned from `used`. A cleanup still pending also loses its last error.
    auto update = db.prepare(
        // A finished clean-up stays finished: only its missing completion time is filled in.
        "UPDATE tasks SET completed_at = COALESCE(completed_at, ?2), worktree_cleanup_due_at = CASE WHEN "
        "worktree_cleanup_completed_at IS NULL THEN COALESCE(worktree_cleanup_due_at, ?3) ELSE "
        "worktree_cleanup_due_at END, worktree_cleanup_last_error = CASE WHEN worktree_cleanup_completed_at IS NULL "
        "THEN NULL ELSE worktree_cleanup_last_error END WHERE id = ?1");
    auto done = update ? update->run_with(row.id, *used, one_day_later(*parsed))
                       : Outcome<void>(std::unexpected(update.error()));
    if (!done) {
      return fail(done.error().code,
                  fmt::format("Unable to backfill completed task worktree cleanup state for task {}: {}", row.id,
                              done.error()));
    }
  }
  return {};
}

// Takes the stray N out of times ending in "NZ". A time in that form is not RFC 3339, so
// backfill_completed_task_cleanup can use it only after this repair.
Result repair_legacy_macos_fractional_second_timestamps(const Connection& db) {
  for (const auto& entry : legacy_timestamp_columns) {
    auto existing = table_columns(db, entry.table);
    if (!existing) return fail(std::move(existing.error()));
    for (const auto column : entry.columns) {
      // Skips the unused places of the array and columns that this database's table does not have,
      // which would otherwise make the UPDATE fail.
      if (column.empty() || !existing->contains(std::string(column))) continue;
      // Cuts the last two characters and puts the Z back: "10:00:00.123NZ" has 14 characters, the
      // first 12 are "10:00:00.123", and the result is "10:00:00.123Z". NULL does not match LIKE
      // and stays NULL.
      const auto sql = fmt::format("UPDATE {0} SET {1} = substr({1}, 1, length({1}) - 2) || 'Z' WHERE {1} LIKE '%NZ'",
                                   entry.table, column);
      auto done = db.execute(sql);
      if (!done) {
        return fail(done.error().code, fmt::format("Unable to repair malformed legacy timestamps in {}.{}: {}",
                                                   entry.table, column, done.error()));
      }
    }
  }
  return {};
}

// ---- workflow lane transitions ----

namespace {

// SQLite adds a NOT NULL column to a filled table only with a non-NULL default. Rows that were
// already there therefore read 'end' as soon as a type column is added, not NULL, which is why the
// legacy conditions below look for 'end' as well.
constexpr std::array workflow_lanes_columns{
    ColumnDecl{"use_separate_worktree", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"require_user_approval_on_success", "INTEGER NOT NULL DEFAULT 0"},
    ColumnDecl{"needs_work_target_lane_id", "TEXT"},
    ColumnDecl{"success_transition_type", "TEXT NOT NULL DEFAULT 'end'"},
    ColumnDecl{"failure_transition_type", "TEXT NOT NULL DEFAULT 'end'"},
};

// Derives the type from the target lane where the type is NULL or blank. The text ends inside its
// WHERE, without a semicolon, so that the legacy condition can be appended as one more OR.
constexpr std::string_view success_semantics =
    "UPDATE workflow_lanes SET success_transition_type = CASE WHEN success_target_lane_id IS NOT NULL AND "
    "trim(success_target_lane_id) != '' THEN 'lane' ELSE 'end' END WHERE success_transition_type IS NULL OR "
    "trim(success_transition_type) = ''";
constexpr std::string_view success_legacy_end =
    " OR (success_transition_type = 'end' AND success_target_lane_id IS NOT NULL AND trim(success_target_lane_id) != "
    "'')";
// The order of the WHENs decides: a lane with both a user intervention target and a failure target
// becomes 'user_intervention', one with only a failure target 'lane', and one with neither 'end'.
constexpr std::string_view failure_semantics =
    "UPDATE workflow_lanes SET failure_transition_type = CASE WHEN user_intervention_target_lane_id IS NOT NULL AND "
    "trim(user_intervention_target_lane_id) != '' THEN 'user_intervention' WHEN failure_target_lane_id IS NOT NULL "
    "AND trim(failure_target_lane_id) != '' THEN 'lane' ELSE 'end' END WHERE failure_transition_type IS NULL OR "
    "trim(failure_transition_type) = ''";
// Covers either target, matching the two WHENs above. A lane at 'end' with no target is not
// selected, as the result would be 'end' again.
constexpr std::string_view failure_legacy_end =
    " OR (failure_transition_type = 'end' AND ((user_intervention_target_lane_id IS NOT NULL AND "
    "trim(user_intervention_target_lane_id) != '') OR (failure_target_lane_id IS NOT NULL AND "
    "trim(failure_target_lane_id) != '')))";

}  // namespace

// Adds the missing workflow_lanes columns and fills in the transition types. The check for blank
// types runs on every pass, the reading of 'end' as a legacy value only in the pass that adds the
// column.
Result migrate_workflow_transitions(const Connection& db) {
  auto existing = table_columns(db, "workflow_lanes");
  if (!existing) return fail(std::move(existing.error()));
  // "end" stored beside a target lane means "lane" only in a table from before the transition types existed, that
  // is in the pass that adds the type column. Later, "end" is the operator's choice and stays.
  const bool legacy_success = !existing->contains("success_transition_type");
  // Success and failure are judged separately, because a table may already have one type column
  // and lack the other. Both flags must be read before ensure_columns adds them.
  const bool legacy_failure = !existing->contains("failure_transition_type");
  bool any_missing = false;
  for (const auto& column : workflow_lanes_columns)
    any_missing = any_missing || !existing->contains(std::string(column.name));

  // Adding the type columns and reading the old meaning into them happen together or not at all.
  std::optional<sqlite::Savepoint> savepoint;
  // If the columns stayed but the conversion failed, the next pass would find the type columns
  // present, take each 'end' for the operator's choice and never convert the old lanes. With
  // nothing to add there is no such risk, and no savepoint is opened.
  if (any_missing) {
    auto begun = sqlite::Savepoint::begin(db, "tessellar_workflow_transitions");
    if (!begun)
      return fail(begun.error().code, fmt::format("Unable to add use_separate_worktree column: {}", begun.error()));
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
  // Reached only after both the new columns and the conversion have succeeded; each error return
  // above leaves before the release.
  if (savepoint) {
    if (auto released = savepoint->release(); !released) {
      return fail(released.error().code,
                  fmt::format("Unable to migrate legacy workflow transition semantics: {}", released.error()));
    }
  }
  return {};
}

}  // namespace tessellar::core::migration

namespace tessellar::core {

// Returns the trimmed, upper-cased prefix, or nullopt unless it has two to eight ASCII letters and
// digits and starts with a letter. " web " gives "WEB"; "W", "9AB" and "A-B" give nullopt.
std::optional<std::string> normalize_task_prefix_candidate(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  icu::UnicodeString value =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  // The root locale keeps the result the same on every machine; under Turkish rules "i" would
  // become a dotted capital and be rejected.
  value.toUpper(icu::Locale::getRoot());
  std::string upper;
  value.toUTF8String(upper);
  // Measured after upper-casing, which can change the length: "ß" becomes "SS". The size test
  // comes first so that front() is never called on an empty string.
  if (upper.size() < 2 || upper.size() > 8 || !is_ascii_letter(upper.front())) return std::nullopt;
  for (const char c : upper) {
    if (!is_ascii_alnum(c)) return std::nullopt;
  }
  return upper;
}

// Splits at the last dash and requires digits only after it. "WEB-12" gives "WEB"; "WEB-" and
// "WEB-1a" give nullopt. "A-B-3" leaves "A-B" and "-12" leaves nothing, both of which the
// normalizer turns down.
std::optional<std::string> task_prefix_from_number(std::string_view number) {
  const auto dash = number.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == number.size()) return std::nullopt;
  for (const char c : number.substr(dash + 1)) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  return normalize_task_prefix_candidate(number.substr(0, dash));
}

}  // namespace tessellar::core
