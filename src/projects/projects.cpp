/*
 * Keeps projects as rows in a SQLite table and gives them directories named after their slugs.
 * Looking up a whole project by id or slug goes through one query helper, and the repositories are
 * then added to the summary to form the detail. Creating and updating first normalise the input,
 * then check prefix and slug against the other rows, and only then touch the row and the
 * directory, undoing the directory step when writing the project row fails. When no project is
 * asked for, the most recently updated one is used, and a built-in project is seeded into an empty
 * table. The functions share no state beyond the connection they are given and the storage root,
 * which is looked up on each use.
 */
#include "projects/projects.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "projects/git.hpp"
#include "projects/git_worktrees.hpp"
#include "projects/managed_checkouts.hpp"
#include "projects/project_settings.hpp"
#include "projects/repositories.hpp"
#include "projects/secrets.hpp"
#include "records/row_columns.hpp"

namespace tessellar::projects {
namespace fs = std::filesystem;

namespace {

using ProjectRow = records::ProjectSummary;

// Pairs each column with the member it fills. The SELECT list and the row reader are both derived
// from this one list, so the order of the selected columns and the order of reading cannot drift
// apart.
constexpr json::FieldList project_row{
    records::column("id", &ProjectRow::id),
    records::column("slug", &ProjectRow::slug),
    records::column("name", &ProjectRow::name),
    records::column("description", &ProjectRow::description),
    records::column("task_prefix", &ProjectRow::task_prefix),
    records::column("default_repository_id", &ProjectRow::default_repository_id),
    records::column("created_at", &ProjectRow::created_at),
    records::column("updated_at", &ProjectRow::updated_at),
};
constexpr std::string_view kProjectColumns = records::select_list<project_row>;

// Short enough that the folder name made from it (with a counter) stays far below the file system's 255 bytes.
constexpr std::size_t max_project_name_characters = 120;
constexpr std::string_view kPrefixRuleText = "Task prefix must start with a letter and contain only A-Z or 0-9.";

// The format is checked only at run time, so a wrong placeholder count is not caught by the
// compiler. It may use at most two placeholders, filled in order by the key and the error; a third
// would make fmt throw.
template <class T, class E>
std::unexpected<core::Failure> fail_with(std::string_view format, const T& first, const E& error) {
  return core::failure(fmt::format(fmt::runtime(format), first, error));
}

// The statement must stand on a row, so callers step it and test the result first.
core::Outcome<records::ProjectSummary> read_project_row(const core::sqlite::Statement& row) {
  records::ProjectSummary project;
  TESSELLAR_TRY(records::read_checked_columns(row, project_row, project));
  return project;
}

// Copies member by member, so a member added to the summary must be added here too, or the detail
// will carry its default value. Both arguments are taken by value and emptied by the moves.
records::ProjectDetail to_detail(records::ProjectSummary summary, std::vector<records::RepositoryRecord> repositories) {
  records::ProjectDetail detail;
  detail.id = std::move(summary.id);
  detail.slug = std::move(summary.slug);
  detail.name = std::move(summary.name);
  detail.description = std::move(summary.description);
  detail.task_prefix = std::move(summary.task_prefix);
  detail.default_repository_id = std::move(summary.default_repository_id);
  detail.repositories = std::move(repositories);
  detail.created_at = std::move(summary.created_at);
  detail.updated_at = std::move(summary.updated_at);
  return detail;
}

// One project row by a unique column, or none. `error_format` takes the key and the database error.
core::Outcome<std::optional<records::ProjectSummary>> query_one_project(const core::sqlite::Connection& connection,
                                                                        std::string_view where_column,
                                                                        std::string_view key,
                                                                        std::string_view error_format) {
  // The column name is pasted into the SQL text and must therefore be a fixed name from the code,
  // as "id" and "slug" are below. The key comes from callers and is bound as a parameter instead.
  const std::string sql = fmt::format("SELECT {} FROM projects WHERE {} = ?1", kProjectColumns, where_column);
  auto statement = connection.prepare(sql);
  if (!statement) return fail_with(error_format, key, statement.error());
  if (auto bound = statement->bind(1, key); !bound) return fail_with(error_format, key, bound.error());
  auto row = statement->step();
  if (!row) return fail_with(error_format, key, row.error());
  // Finding no row is a success with an empty value. The caller decides what it means: get_project
  // turns it into a not_found failure, while get_project_by_slug passes it on as none.
  if (!*row) return std::optional<records::ProjectSummary>();
  auto project = read_project_row(*statement);
  if (!project) return fail_with(error_format, key, project.error());
  return std::optional<records::ProjectSummary>(std::move(*project));
}

core::Outcome<records::ProjectDetail> with_repositories(const core::sqlite::Connection& connection,
                                                        records::ProjectSummary summary) {
  // The repositories are read while the summary still holds its id; the summary is moved away only
  // on the next line.
  auto repositories = TESSELLAR_TRY(list_repositories(connection, summary.id));
  return to_detail(std::move(summary), std::move(repositories));
}

// With the error code overload, a path that cannot be examined counts as no directory instead of
// throwing.
bool directory_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Moves the project directory of a renamed project so that nothing stays behind under the old slug. Returns whether
// anything moved.
core::Outcome<bool> move_project_directory(const fs::path& from, const fs::path& to) {
  // An unchanged path or a missing source is a success that moved nothing. The caller then has no
  // move to undo and no stored paths to rewrite.
  if (from == to || !platform::path_exists(from)) return false;
  // A rename can silently replace an empty directory on POSIX systems, so an existing destination
  // is refused before the move is tried.
  if (platform::path_exists(to)) {
    return core::failure(core::FailureCode::conflict,
                         fmt::format("Unable to move project directory {} to {}: the destination already exists",
                                     from.string(), to.string()));
  }
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  // The rename overwrites the error code of the line before. That loses nothing, because a parent
  // that could not be made makes the rename fail as well.
  fs::rename(from, to, ec);
  if (ec) {
    return core::failure(
        fmt::format("Unable to move project directory {} to {}: {}", from.string(), to.string(), ec.message()));
  }
  return true;
}

}  // namespace

// ---- reading ------------------------------------------------------------------------------------------------------

core::Outcome<std::optional<records::ProjectSummary>> find_project_summary(const core::sqlite::Connection& connection,
                                                                           std::string_view project_id) {
  return query_one_project(connection, "id", project_id, "Unable to query project {}: {}");
}

core::Outcome<std::optional<records::ProjectSummary>> find_project_summary_by_slug(
    const core::sqlite::Connection& connection, std::string_view slug) {
  return query_one_project(connection, "slug", slug, "Unable to query project slug {}: {}");
}

core::Outcome<records::ProjectDetail> get_project(const core::sqlite::Connection& connection,
                                                  std::string_view project_id) {
  auto found = find_project_summary(connection, project_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return core::failure(core::FailureCode::not_found, fmt::format("Project {} was not found", project_id));
  return with_repositories(connection, std::move(**found));
}

core::Outcome<std::optional<records::ProjectDetail>> get_project_by_slug(const core::sqlite::Connection& connection,
                                                                         std::string_view slug) {
  auto found = TESSELLAR_TRY(find_project_summary_by_slug(connection, slug));
  if (!found) return std::optional<records::ProjectDetail>();
  auto detail = TESSELLAR_TRY(with_repositories(connection, std::move(*found)));
  return std::optional<records::ProjectDetail>(std::move(detail));
}

// Answers only whether the id exists, without loading the row or its repositories. Absence is a
// not_found failure here, so callers can simply pass the result on.
core::Outcome<void> ensure_project_exists(const core::sqlite::Connection& connection, std::string_view project_id) {
  constexpr std::string_view error_format = "Unable to query project {}: {}";
  auto statement = connection.prepare("SELECT 1 FROM projects WHERE id = ?1 LIMIT 1");
  if (!statement) return fail_with(error_format, project_id, statement.error());
  if (auto bound = statement->bind(1, project_id); !bound) return fail_with(error_format, project_id, bound.error());
  auto row = statement->step();
  if (!row) return fail_with(error_format, project_id, row.error());
  if (!*row) return core::failure(core::FailureCode::not_found, fmt::format("Project {} was not found", project_id));
  return {};
}

core::Outcome<std::vector<records::ProjectSummary>> list_projects(const core::sqlite::Connection& connection) {
  // The newest change comes first and the name breaks ties. The default project is picked by the
  // same order with the id added, so the first entry here is also the default, except where both
  // time and name are equal.
  auto statement =
      connection.prepare(fmt::format("SELECT {} FROM projects ORDER BY updated_at DESC, name ASC", kProjectColumns));
  if (!statement) return core::with_context(statement.error(), "Unable to prepare projects query");
  std::vector<records::ProjectSummary> projects;
  while (true) {
    auto row = statement->step();
    if (!row) {
      // A failure on the first step means the query could not be started at all.
      if (projects.empty()) return core::with_context(row.error(), "Unable to query projects");
      return core::with_context(row.error(), "Unable to read project rows");
    }
    if (!*row) break;
    auto project = read_project_row(*statement);
    if (!project) return core::with_context(project.error(), "Unable to read project rows");
    projects.push_back(std::move(*project));
  }
  return projects;
}

// ---- identity rules -----------------------------------------------------------------------------------------------

core::Outcome<std::string> normalize_task_prefix(std::string_view prefix) {
  // Trimming and uppercasing come before the checks, so " ab1 " is accepted and returned as "AB1".
  // Callers must store and compare the returned value, not their input.
  const std::string_view trimmed = core::trim_white_space(prefix);
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())));
  // The root locale keeps the result independent of the user's language. Under Turkish rules "i"
  // would become a dotted capital, which the A-Z test below refuses.
  text.toUpper(icu::Locale::getRoot());
  std::string upper;
  text.toUTF8String(upper);
  // A blank prefix gets its own message, and this test also comes before front() is called, which
  // needs a non-empty string.
  if (upper.empty()) return core::failure(core::FailureCode::invalid, "Task prefix is required.");
  const auto is_letter = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length must be 2 to 8 and the first character a letter: "A1" passes, while "A" and "1A"
  // fail. Lengths are counted in bytes, which equal characters for everything accepted, since the
  // loop below refuses any byte outside A-Z and 0-9.
  bool valid = upper.size() >= 2 && upper.size() <= 8 && is_letter(upper.front());
  for (std::size_t i = 1; valid && i < upper.size(); ++i) valid = is_letter(upper[i]) || is_digit(upper[i]);
  if (!valid) return core::failure(core::FailureCode::invalid, std::string(kPrefixRuleText));
  return upper;
}

// The order of the checks decides which message the user sees: the name's length first, then the
// prefix, and a missing name last. Input with both name and prefix blank is thus reported as a
// missing prefix.
core::Outcome<records::ProjectUpsertInput> normalize_project_input(const records::ProjectUpsertInput& input) {
  records::ProjectUpsertInput normalized;
  normalized.name = core::trim_white_space(input.name);
  // The name becomes the project's folder name: a name no file system takes must be refused before anything is made.
  if (platform::code_point_count(normalized.name) > max_project_name_characters) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Project name must be at most {} characters.", max_project_name_characters));
  }
  // A description of nothing but white space is treated as no description, so readers need not
  // tell an empty text from an absent one.
  if (input.description) {
    std::string description(core::trim_white_space(*input.description));
    if (!description.empty()) normalized.description = std::move(description);
  }
  auto prefix = TESSELLAR_TRY(normalize_task_prefix(input.task_prefix));
  normalized.task_prefix = std::move(prefix);
  // An update is held to the rule a creation is: a project always has a name.
  if (normalized.name.empty()) return core::failure(core::FailureCode::invalid, "Project name is required.");
  return normalized;
}

// The prefix must already be normalised, because only the stored side is uppercased in the query.
// An update passes its own id as the excluded one; otherwise a project keeping its prefix would
// clash with itself.
core::Outcome<bool> task_prefix_exists(const core::sqlite::Connection& connection, std::string_view normalized_prefix,
                                       const std::optional<std::string>& excluded_project_id) {
  constexpr std::string_view error_format = "Unable to query task prefix {}: {}";
  // Without an excluded id, ?2 is NULL and the first half of the OR lets every row count. With
  // one, that project's row is left out.
  auto statement =
      connection.prepare("SELECT 1 FROM projects WHERE UPPER(task_prefix) = ?1 AND (?2 IS NULL OR id != ?2) LIMIT 1");
  if (!statement) return fail_with(error_format, normalized_prefix, statement.error());
  if (auto bound = statement->bind_all(normalized_prefix, excluded_project_id); !bound) {
    return fail_with(error_format, normalized_prefix, bound.error());
  }
  auto row = statement->step();
  if (!row) return fail_with(error_format, normalized_prefix, row.error());
  return *row;
}

// Tries the plain slug first and then numbered ones starting at 2. If "docs" and "docs-2" are
// taken, the result is "docs-3"; "docs-1" is never produced. Nothing is reserved, so the slug is
// only known to be free at the moment of the query.
core::Outcome<std::string> unique_project_slug(const core::sqlite::Connection& connection, std::string_view name,
                                               const std::optional<std::string>& excluded_project_id) {
  const std::string base = core::sanitize_slug(name);
  auto statement = connection.prepare("SELECT 1 FROM projects WHERE slug = ?1 AND (?2 IS NULL OR id != ?2) LIMIT 1");
  if (!statement)
    return core::with_context(statement.error(), fmt::format("Unable to query slug {} in projects", base));
  // The loop needs no upper limit: the table holds finitely many slugs, so some number is free.
  for (std::uint64_t counter = 1;; ++counter) {
    const std::string candidate = counter == 1 ? base : fmt::format("{}-{}", base, counter);
    // One prepared statement serves all candidates. SQLite refuses new bindings on a statement
    // that has been stepped and not reset, so the reset must come before the bind.
    statement->reset();
    auto bound = statement->bind_all(candidate, excluded_project_id);
    if (!bound) return core::with_context(bound.error(), fmt::format("Unable to query slug {} in projects", candidate));
    auto row = statement->step();
    if (!row) return core::with_context(row.error(), fmt::format("Unable to query slug {} in projects", candidate));
    if (!*row) return candidate;
  }
}

// ---- changes ------------------------------------------------------------------------------------------------------

core::Outcome<records::ProjectDetail> create_project(core::sqlite::Connection& connection,
                                                     const records::ProjectUpsertInput& input) {
  auto normalized = TESSELLAR_TRY(normalize_project_input(input));
  // Refusals by the rules come before the savepoint and the folder, so they leave nothing to undo.
  auto taken = TESSELLAR_TRY(task_prefix_exists(connection, normalized.task_prefix, std::nullopt));
  if (taken) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Task prefix {} is already used by another project.", normalized.task_prefix));
  }

  const std::string id = core::generate_uuid_id("project");
  auto slug = unique_project_slug(connection, normalized.name, std::nullopt);
  if (!slug) return std::unexpected(slug.error());
  const std::string now = core::now_iso();

  // The row, its folder and its settings are made together: a failure leaves neither row nor folder behind.
  auto savepoint = core::sqlite::Savepoint::begin(connection, "create_project");
  if (!savepoint) return core::with_context(savepoint.error(), "Unable to create project");
  auto insert = connection.prepare(
      "INSERT INTO projects (id, slug, name, description, task_prefix, default_repository_id, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?6)");
  if (!insert) return core::with_context(insert.error(), "Unable to create project");
  if (auto ran = insert->run_with(id, *slug, normalized.name, normalized.description, normalized.task_prefix, now);
      !ran) {
    return core::with_context(ran.error(), "Unable to create project");
  }

  // This may still return early without removing a folder, because none has been made yet.
  auto storage = TESSELLAR_TRY(core::default_tessellar_root());
  const fs::path directory = core::project_root(storage, *slug);
  std::error_code ec;
  // Must be read before the folder is made; afterwards it would always be true and a failed
  // creation would leave its new folder behind.
  const bool existed = fs::exists(directory, ec);
  // Removes the folder only if this call made it: a directory that already stood there may hold
  // files of its own and is kept. The row is not handled here; undoing the insert is left to the
  // savepoint. Errors while removing are ignored so that the first failure is the one reported.
  auto undo_folder = [&] {
    if (existed) return;
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  };
  if (auto root = ensure_project_root_exists(*slug); !root) {
    undo_folder();
    return std::unexpected(root.error());
  }
  // Comes after the insert, since it names the project by its slug and the new row is visible on
  // this same connection before release. No storage root is passed, so no older settings file is
  // imported for a new project.
  if (auto automation = update_task_automation_settings_with_connection(connection, std::nullopt, *slug, true);
      !automation) {
    undo_folder();
    return std::unexpected(automation.error());
  }
  // The release comes last, once folder and settings exist. Inside an outer transaction it only
  // merges the changes into that transaction, whose own commit still decides whether they last.
  if (auto released = savepoint->release(); !released) {
    undo_folder();
    return core::with_context(released.error(), "Unable to create project");
  }
  // Reading the project back returns what is really stored, in the same form as every other read.
  return get_project(connection, id);
}

core::Outcome<records::ProjectDetail> update_project(const core::sqlite::Connection& connection,
                                                     std::string_view project_id,
                                                     const records::ProjectUpsertInput& input) {
  auto normalized = TESSELLAR_TRY(normalize_project_input(input));
  auto current = TESSELLAR_TRY(get_project(connection, project_id));

  std::string slug = current.slug;
  // Compares the slugs of the old and new names, not the new one with the stored slug. A project
  // named "Docs" may be stored as "docs-2" because of a clash; comparing "docs" with that would
  // move its directory on every edit, even one that only changes the description.
  if (core::sanitize_slug(normalized.name) != core::sanitize_slug(current.name)) {
    auto fresh = TESSELLAR_TRY(unique_project_slug(connection, normalized.name, current.id));
    slug = std::move(fresh);
  }

  // The prefix is checked before any directory is moved, so a refusal here leaves the disk as it
  // was.
  auto taken = TESSELLAR_TRY(task_prefix_exists(connection, normalized.task_prefix, current.id));
  if (taken) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Task prefix {} is already used by another project.", normalized.task_prefix));
  }

  // A new slug takes the project directory with it; the row changes only once the move is done.
  std::optional<std::pair<fs::path, fs::path>> moved;
  if (slug != current.slug) {
    auto root = TESSELLAR_TRY(core::default_tessellar_root());
    fs::path from = core::project_root(root, current.slug);
    fs::path to = core::project_root(root, slug);
    auto did_move = TESSELLAR_TRY(move_project_directory(from, to));
    // Set only when a directory really moved. Both the undo step and the rewriting of repository
    // paths depend on it, so a project without a directory skips them.
    if (did_move) moved.emplace(std::move(from), std::move(to));
  }

  // Puts the directory back under the old slug, because the row still names that one when the
  // update fails. An error of this second rename is dropped, and the caller reports the database
  // failure that led here.
  const auto undo_move = [&] {
    if (!moved) return;
    std::error_code ec;
    fs::rename(moved->second, moved->first, ec);
  };

  // The default repository and the creation time are not in the list, so an update keeps them as
  // they are.
  auto update = connection.prepare(
      "UPDATE projects SET slug = ?2, name = ?3, description = ?4, task_prefix = ?5, updated_at = ?6 WHERE id = ?1");
  if (!update) {
    undo_move();
    return fail_with("Unable to update project {}: {}", project_id, update.error());
  }
  if (auto ran = update->run_with(current.id, slug, normalized.name, normalized.description, normalized.task_prefix,
                                  core::now_iso());
      !ran) {
    undo_move();
    return fail_with("Unable to update project {}: {}", project_id, ran.error());
  }

  if (moved) {
    // The checkouts moved with the directory: their stored paths and their worktrees' links follow.
    auto set_path = connection.prepare("UPDATE repositories SET local_path = ?2 WHERE id = ?1");
    if (!set_path) return fail_with("Unable to update project {}: {}", project_id, set_path.error());
    for (const auto& repository : current.repositories) {
      // A repository without a stored path has nothing to rewrite, and one for which no rebased
      // path comes back keeps the path it has.
      if (!repository.repository_path) continue;
      auto rebased = rebase_path(fs::path(*repository.repository_path), moved->first, moved->second);
      if (!rebased) continue;
      set_path->reset();
      if (auto ran = set_path->run_with(repository.id, rebased->string()); !ran) {
        return fail_with("Unable to update repository {}: {}", repository.id, ran.error());
      }
      // The stored path is corrected whether or not the checkout is on disk, but worktree links
      // can only be repaired where the directory is there.
      if (directory_exists(*rebased)) repair_moved_worktrees(*rebased, moved->first, moved->second);
    }
  }
  return get_project(connection, project_id);
}

core::Outcome<records::ProjectDetail> delete_project(const core::sqlite::Connection& connection,
                                                     std::string_view project_id) {
  // Loaded before anything is removed: the id and slug are needed for the later steps, and this
  // copy is what the caller gets back once the row is gone.
  auto project = get_project(connection, project_id);
  if (!project) return std::unexpected(project.error());
  auto root = TESSELLAR_TRY(core::default_tessellar_root());

  // Secret values live outside the database; the metadata rows go with the project by cascade.
  for (const auto& warning : cleanup_project_secrets_for_project_id(connection, root, project->id)) {
    std::fputs(fmt::format("[project.secret.cleanup.warning] project={} warning={}\n", project->slug, warning).c_str(),
               stderr);
  }

  auto statement = connection.prepare("DELETE FROM projects WHERE id = ?1");
  if (!statement) return fail_with("Unable to delete project {}: {}", project_id, statement.error());
  if (auto ran = statement->run_with(project->id); !ran) {
    return fail_with("Unable to delete project {}: {}", project_id, ran.error());
  }

  const fs::path directory = core::project_root(root, project->slug);
  std::error_code ec;
  // Looks at the entry itself and does not follow a symbolic link, so a link whose target is gone
  // still counts and is removed. A directory that was never made is no failure.
  if (fs::exists(fs::symlink_status(directory, ec))) {
    // For a symbolic link this removes the link and leaves its target alone.
    fs::remove_all(directory, ec);
    if (ec) return fail_with("Unable to remove project directory {}: {}", directory.string(), ec.message());
  }
  return project;
}

// ---- the default project ------------------------------------------------------------------------------------------

core::Outcome<std::optional<std::string>> resolve_default_project_id(const core::sqlite::Connection& connection) {
  // The id as last sort key makes the pick the same on each call even when time and name are
  // equal. An empty table gives none, not a failure.
  auto statement = connection.prepare("SELECT id FROM projects ORDER BY updated_at DESC, name ASC, id ASC LIMIT 1");
  if (!statement) return core::with_context(statement.error(), "Unable to resolve default project");
  auto row = statement->step();
  if (!row) return core::with_context(row.error(), "Unable to resolve default project");
  if (!*row) return std::optional<std::string>();
  auto id = statement->get_text(0);
  if (!id) return core::with_context(id.error(), "Unable to resolve default project");
  return std::optional<std::string>(std::move(*id));
}

core::Outcome<std::optional<std::string>> resolve_default_project_slug(const core::sqlite::Connection& connection) {
  auto id = TESSELLAR_TRY(resolve_default_project_id(connection));
  if (!id) return std::optional<std::string>();
  auto project = TESSELLAR_TRY(get_project(connection, *id));
  return std::optional<std::string>(std::move(project.slug));
}

// Trimming is used only to recognise a blank id. Any other id is looked up and returned exactly as
// given, so " abc" with its leading space is not taken for "abc". An unknown id is a failure and
// never falls back to the default.
core::Outcome<std::optional<std::string>> resolve_requested_or_default_project_id(
    const core::sqlite::Connection& connection, const std::optional<std::string>& requested_id) {
  if (!requested_id || core::trim_white_space(*requested_id).empty()) return resolve_default_project_id(connection);
  TESSELLAR_TRY(ensure_project_exists(connection, *requested_id));
  return requested_id;
}

// For callers that cannot go on without a project: the none of an empty table becomes a failure
// with the caller's own message.
core::Outcome<std::string> require_requested_or_default_project_id(const core::sqlite::Connection& connection,
                                                                   const std::optional<std::string>& requested_id,
                                                                   std::string_view missing_message) {
  auto id = TESSELLAR_TRY(resolve_requested_or_default_project_id(connection, requested_id));
  if (!id) return core::failure(std::string(missing_message));
  return std::move(*id);
}

core::Outcome<std::string> require_requested_or_default_project_slug(const core::sqlite::Connection& connection,
                                                                     const std::optional<std::string>& requested_slug,
                                                                     std::string_view missing_message) {
  // A slug that was asked for but does not exist fails with not_found; the default is used only
  // when the slug is absent or blank.
  if (requested_slug && !core::trim_white_space(*requested_slug).empty()) {
    auto project = TESSELLAR_TRY(get_project_by_slug(connection, *requested_slug));
    if (!project)
      return core::failure(core::FailureCode::not_found, fmt::format("Project slug {} was not found", *requested_slug));
    return std::move(project->slug);
  }
  auto slug = TESSELLAR_TRY(resolve_default_project_slug(connection));
  if (!slug) return core::failure(std::string(missing_message));
  return std::move(*slug);
}

// Works in two stages: an empty table gets the built-in project, and then, only where a
// development checkout is found, that project's repository is created or refreshed. The fixed ids
// make repeated calls update the same rows instead of adding new ones.
core::Outcome<void> ensure_default_project(const core::sqlite::Connection& connection) {
  auto count_statement = connection.prepare("SELECT COUNT(*) FROM projects");
  if (!count_statement) return core::with_context(count_statement.error(), "Unable to count projects");
  auto counted = count_statement->step();
  if (!counted) return core::with_context(counted.error(), "Unable to count projects");
  // COUNT(*) yields one row even for an empty table, so only a failed step needs testing before
  // the value is read.
  auto count = count_statement->get_int64(0);
  if (!count) return core::with_context(count.error(), "Unable to count projects");

  // The repository id is a fixed constant, so the project row can already name its repository
  // before that row is inserted further down. Without a development checkout the pointer stays
  // NULL.
  const auto dev_checkout = core::discover_dev_checkout_root();
  const std::optional<std::string> seeded_repository =
      dev_checkout ? std::optional<std::string>(default_project_repository_id) : std::nullopt;

  // Seeds only an empty table: once other projects exist, a deleted built-in project does not come
  // back.
  if (*count == 0) {
    // OR IGNORE accepts that another connection may have inserted the same project between the
    // count and this statement.
    auto insert = connection.prepare(
        "INSERT OR IGNORE INTO projects (id, slug, name, description, task_prefix, default_repository_id, created_at, "
        "updated_at) VALUES (?1, 'tessellar', 'Tessellar', 'Default Tessellar project', 'TSL', ?2, ?3, ?3)");
    if (!insert) return core::with_context(insert.error(), "Unable to seed default project");
    if (auto ran = insert->run_with(default_project_id, seeded_repository, core::now_iso()); !ran) {
      return core::with_context(ran.error(), "Unable to seed default project");
    }
  }

  // Asked again because a table that was not empty may lack the built-in project, and the
  // repository step below needs it.
  auto exists_statement = connection.prepare("SELECT 1 FROM projects WHERE id = 'tessellar' LIMIT 1");
  if (!exists_statement) return core::with_context(exists_statement.error(), "Unable to query default project");
  auto exists = exists_statement->step();
  if (!exists) return core::with_context(exists.error(), "Unable to query default project");
  if (!*exists || !dev_checkout) return {};

  auto project = get_project(connection, default_project_id);
  if (!project) return std::unexpected(project.error());
  const std::string source = dev_checkout->string();
  // The checkout is prepared before the repository row is written, so a failure here leaves that
  // row unchanged. The development checkout serves as the source and is stored as remote_url,
  // while local_path gets the managed copy.
  auto checkout = TESSELLAR_TRY(ensure_managed_repository_checkout(*project, default_project_slug, source, "main"));

  auto find = connection.prepare("SELECT id FROM repositories WHERE id = ?1 LIMIT 1");
  if (!find) return core::with_context(find.error(), "Unable to query default repository");
  if (auto bound = find->bind(1, default_project_repository_id); !bound) {
    return core::with_context(bound.error(), "Unable to query default repository");
  }
  auto found = find->step();
  if (!found) return core::with_context(found.error(), "Unable to query default repository");

  const std::string now = core::now_iso();
  // Refreshing an existing row leaves its project and creation time alone; only a new row sets
  // them.
  if (*found) {
    auto update = connection.prepare(
        "UPDATE repositories SET slug = 'tessellar', name = 'Tessellar repository', local_path = ?2, remote_url = ?3, "
        "mode = 'existing', default_branch = 'main', updated_at = ?4 WHERE id = ?1");
    if (!update) return core::with_context(update.error(), "Unable to migrate default repository");
    if (auto ran = update->run_with(default_project_repository_id, checkout.string(), source, now); !ran) {
      return core::with_context(ran.error(), "Unable to migrate default repository");
    }
  } else {
    auto insert = connection.prepare(
        "INSERT INTO repositories (id, project_id, slug, name, local_path, remote_url, mode, default_branch, "
        "created_at, updated_at) VALUES (?1, ?2, 'tessellar', 'Tessellar repository', ?3, ?4, 'existing', 'main', "
        "?5, ?5)");
    if (!insert) return core::with_context(insert.error(), "Unable to seed default repository");
    if (auto ran = insert->run_with(default_project_repository_id, default_project_id, checkout.string(), source, now);
        !ran) {
      return core::with_context(ran.error(), "Unable to seed default repository");
    }
  }

  // Comes after the repository row is in place. It also fills the pointer of a project that was
  // first seeded without a development checkout.
  auto pointer = connection.prepare("UPDATE projects SET default_repository_id = ?2, updated_at = ?3 WHERE id = ?1");
  if (!pointer) return core::with_context(pointer.error(), "Unable to update default project repository pointer");
  if (auto ran = pointer->run_with(default_project_id, default_project_repository_id, now); !ran) {
    return core::with_context(ran.error(), "Unable to update default project repository pointer");
  }
  return {};
}

core::Outcome<std::string> get_project_task_prefix(const core::sqlite::Connection& connection,
                                                   std::string_view project_id) {
  // Seeding first lets the built-in project's prefix be read from a fresh database.
  TESSELLAR_TRY(ensure_default_project(connection));
  constexpr std::string_view error_format = "Unable to query project {}: {}";
  auto statement = connection.prepare("SELECT task_prefix FROM projects WHERE id = ?1");
  if (!statement) return fail_with(error_format, project_id, statement.error());
  if (auto bound = statement->bind(1, project_id); !bound) return fail_with(error_format, project_id, bound.error());
  auto row = statement->step();
  if (!row) return fail_with(error_format, project_id, row.error());
  if (!*row) return core::failure(core::FailureCode::not_found, fmt::format("Project {} was not found", project_id));
  auto prefix = statement->get_text(0);
  if (!prefix) return fail_with(error_format, project_id, prefix.error());
  // The stored text goes through the same rule as new input: a lower-case "tsl" in the table is
  // returned as "TSL", and a stored value that breaks the rule is a failure here.
  return normalize_task_prefix(*prefix);
}

// ---- directories --------------------------------------------------------------------------------------------------

core::Outcome<fs::path> ensure_project_root_exists(std::string_view project_slug) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  fs::path directory = core::project_root(root, project_slug);
  std::error_code ec;
  // A directory that already exists is no error, so this can be called before every use.
  fs::create_directories(directory, ec);
  if (ec) return fail_with("Unable to create project directory {}: {}", directory.string(), ec.message());
  return directory;
}

// Only a failing query makes this fail. Running out of rows is the normal way out of the loop.
core::Outcome<void> ensure_project_folders(const core::sqlite::Connection& connection) {
  auto statement = connection.prepare("SELECT slug FROM projects ORDER BY slug");
  if (!statement) return core::with_context(statement.error(), "Unable to list project folders");
  while (true) {
    auto row = statement->step();
    if (!row) return core::with_context(row.error(), "Unable to list project folders");
    if (!*row) return {};
    auto slug = statement->get_text(0);
    if (!slug) return core::with_context(slug.error(), "Unable to list project folders");
    // A folder that cannot be made is the one project's trouble, met when it is used; start-up goes on.
    if (auto made = ensure_project_root_exists(*slug); !made) spdlog::warn("{}", made.error());
  }
}

// First match wins: the default repository's checkout, any other existing checkout, the development checkout when
// it is this project's, and last the project directory.
core::Outcome<fs::path> resolve_project_runtime_root(const core::sqlite::Connection& connection,
                                                     std::string_view project_slug) {
  auto project = TESSELLAR_TRY(get_project_by_slug(connection, project_slug));
  const auto dev_checkout = core::discover_dev_checkout_root();
  // A slug without a row is not a failure: it gets the development checkout if that belongs to it,
  // or else a directory of its own. The slug comes straight from the caller, so it is sanitised
  // before being compared.
  if (!project) {
    if (dev_checkout && core::infer_project_slug(*dev_checkout) == core::sanitize_slug(project_slug)) {
      return *dev_checkout;
    }
    return ensure_project_root_exists(project_slug);
  }
  const records::ProjectDetail& detail = *project;
  // The default repository is tried on its own first, since it may stand anywhere in the list. If
  // it yields no runtime root, the search goes on with the loop below, which takes the first
  // usable checkout in list order.
  if (detail.default_repository_id) {
    for (const auto& repository : detail.repositories) {
      if (repository.id != *detail.default_repository_id) continue;
      if (auto runtime_root = existing_repository_runtime_root(repository)) return *runtime_root;
    }
  }
  for (const auto& repository : detail.repositories) {
    if (auto runtime_root = existing_repository_runtime_root(repository)) return *runtime_root;
  }
  // Reached only when no repository has a usable checkout. The slug comes from the stored row, so
  // it is compared as it is.
  if (dev_checkout && core::infer_project_slug(*dev_checkout) == detail.slug) return *dev_checkout;
  return ensure_project_root_exists(detail.slug);
}

}  // namespace tessellar::projects
