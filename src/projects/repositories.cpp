/*
 * Stores a project's repositories as rows and keeps a managed checkout of each on disk in step
 * with them. Input is normalised and checked first: sources, branch names and remote names must
 * pass the rules here before they reach git. Create and update then ensure the checkout, write the
 * row and read it back through the same reader that the queries use. Rows and directories share
 * one key, the repository's slug within its project, so a new slug means moving a directory. No
 * transaction is opened here, so the order of disk and database steps decides what a failure
 * leaves behind.
 */
#include "projects/repositories.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "projects/git.hpp"
#include "projects/git_worktrees.hpp"
#include "projects/managed_checkouts.hpp"
#include "projects/projects.hpp"

namespace tessellar::projects {
namespace fs = std::filesystem;

namespace {

// The mode assumed when neither the input nor the stored row gives one. It is the one mode in
// which a source path is mandatory and is recorded in `remote_url` on create.
constexpr std::string_view kExistingMode = "existing";
// Used for the checkout alone when no branch is known. The row keeps a null `default_branch` in
// that case, so "main" is never written as if the user had chosen it.
constexpr std::string_view kDefaultBranch = "main";

// `substr` clamps its length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "<scheme>://..." gives the scheme in lower case.
std::optional<std::string> url_scheme(std::string_view text) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, separator);
  // The casts matter: the <cctype> functions are undefined for negative values, which a plain char
  // can hold for bytes above 0x7F.
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
  const bool plain = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
  if (!plain) return std::nullopt;
  std::string lowered(scheme);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// git's "<transport>::<address>" form, which hands the address to a helper program (ext:: runs a command).
bool uses_transport_helper(std::string_view text) {
  const auto separator = text.find("::");
  if (separator == std::string_view::npos || separator == 0) return false;
  const std::string_view transport = text.substr(0, separator);
  return std::all_of(transport.begin(), transport.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == '_';
  });
}

core::Outcome<records::ProjectDetail> project_of(const core::sqlite::Connection& connection,
                                                 const records::RepositoryRecord& repository) {
  return get_project(connection, repository.project_id);
}

// Moves a renamed repository's directory (its checkout included) to the new slug. Returns whether anything moved.
core::Outcome<bool> move_repository_directory(const fs::path& from, const fs::path& to) {
  // Nothing on disk to move is a normal outcome, not an error; the caller then has no move to
  // undo.
  if (from == to || !platform::path_exists(from)) return false;
  // Checked before the rename because a POSIX rename silently replaces an empty directory at the
  // destination.
  if (platform::path_exists(to)) {
    return core::failure(core::FailureCode::conflict,
                         fmt::format("Unable to move repository directory {} to {}: the destination already exists",
                                     from.string(), to.string()));
  }
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    return core::failure(
        fmt::format("Unable to move repository directory {} to {}: {}", from.string(), to.string(), ec.message()));
  }
  // Git records absolute paths between a checkout and its linked worktrees, so they would point at
  // the old directory after the rename. The checkout sits in "repository" below the moved
  // directory.
  repair_moved_worktrees(to / "repository", from, to);
  return true;
}

}  // namespace

// ---- the source rule ----------------------------------------------------------------------------------------------

bool is_remote_repository_path(std::string_view text) {
  // Classifies by spelling alone, without touching the disk or network. The tests run from the
  // surest sign to the weakest, and text that matches none of them is local. This decides only the
  // kind; whether a source is allowed is up to `validate_repository_source`, which accepts fewer
  // schemes.
  for (std::string_view scheme : {"http://", "https://", "ssh://", "git://"}) {
    if (starts_with(text, scheme)) return true;
  }
  const bool has_colon = text.find(':') != std::string_view::npos;
  // The scp-like form "git@host:team/app" is remote. A leading slash wins over it, so the
  // directory "/srv/a@b:c" stays local.
  if (text.find('@') != std::string_view::npos && has_colon) return !starts_with(text, "/");
  if (starts_with(text, "/") || text.find('\\') != std::string_view::npos) return false;
  if (!has_colon) return false;
  const auto colon = text.find(':');
  // A single ASCII letter before the colon is a Windows drive: "C:/work/app" is local, although
  // the slash after its colon would otherwise make it remote below. The 0x80 test keeps a locale's
  // extra letters out.
  if (colon == 1 && std::isalpha(static_cast<unsigned char>(text.front())) &&
      static_cast<unsigned char>(text[0]) < 0x80) {
    return false;
  }
  const std::string_view rest = text.substr(colon + 1);
  if (rest.empty()) return false;
  if (rest.find('/') != std::string_view::npos) return true;
  return rest.size() >= 4 && rest.substr(rest.size() - 4) == ".git";
}

// Derived from the source on each read and not stored, so a change to the classification rule
// applies to existing rows at once. No source gives no kind.
std::optional<std::string> repository_source_kind(const std::optional<std::string>& source) {
  if (!source) return std::nullopt;
  return std::string(is_remote_repository_path(*source) ? "remote" : "local");
}

// `what` opens the error message, so one rule serves both the repository path and the remote URL.
// Text without a scheme, such as a local path or "host:team/app", passes; whether anything exists
// there is not checked here.
core::Outcome<void> validate_repository_source(std::string_view source, std::string_view what) {
  // Git would read such a value as an option when it appears among its arguments.
  if (starts_with(source, "-"))
    return core::failure(core::FailureCode::invalid, fmt::format("{} must not begin with \"-\".", what));
  bool allowed = !uses_transport_helper(source);
  if (allowed) {
    if (auto scheme = url_scheme(source)) {
      allowed = *scheme == "https" || *scheme == "ssh" || *scheme == "git" || *scheme == "file" ||
                *scheme == "git+ssh" || *scheme == "ssh+git";
    }
  }
  if (!allowed) {
    return core::failure(
        core::FailureCode::invalid,
        fmt::format("{} {} uses an unsupported scheme; use an https, ssh, git or file URL, or a local path.", what,
                    source));
  }
  return {};
}

namespace {

// Longer names than a file name can hold never make a ref.
constexpr std::size_t max_ref_name_bytes = 255;

// Whether git takes `name` as a branch name by its own rule (`git check-ref-format --branch`, outside any repository: a
// name with
// "@{" is refused before git could read it as a reflog or previous-branch expression of one).
core::Outcome<bool> git_accepts_branch_name(std::string_view name) {
  if (name.size() > max_ref_name_bytes || name.find("@{") != std::string_view::npos) return false;
  std::vector<std::string> args{"check-ref-format", "--branch", std::string(name)};
  std::error_code ec;
  auto checked = TESSELLAR_TRY(run_git(args, fs::temp_directory_path(ec)));
  return checked.succeeded();
}

}  // namespace

// Runs git once for a name that passes the cheap tests. A failure to start git is returned as its
// own error and not reported as an invalid name.
core::Outcome<void> validate_branch_name(std::string_view branch) {
  // Tested before git is called, so a name such as "-x" never lands on its command line. Names
  // over 255 bytes or containing "@{" are likewise refused without starting git.
  if (starts_with(branch, "-"))
    return core::failure(core::FailureCode::invalid, "Default branch must not begin with \"-\".");
  if (!TESSELLAR_TRY(git_accepts_branch_name(branch)))
    return core::failure(
        core::FailureCode::invalid,
        fmt::format("Default branch must be a branch name git accepts (at most {} characters).", max_ref_name_bytes));
  return {};
}

core::Outcome<void> validate_remote_name(std::string_view name) {
  // Git takes a name after "--" as given, an option's spelling included; any other name git refuses itself.
  if (starts_with(name, "-"))
    return core::failure(core::FailureCode::invalid, "Remote name must not begin with \"-\".");
  return {};
}

// ---- reading ------------------------------------------------------------------------------------------------------

core::Outcome<records::RepositoryRecord> read_repository(const core::sqlite::Statement& row) {
  // Reads by position, so the order of `repository_columns` is part of this function's contract:
  // id, project, slug, name, local path, remote URL, mode, branch, created, updated. A column
  // added or moved there must be matched here. The first four and the two timestamps are read as
  // required text, the others may be null.
  records::RepositoryRecord repository;
  std::string* required[] = {&repository.id, &repository.project_id, &repository.slug, &repository.name};
  for (int column = 0; column < 4; ++column) {
    auto value = TESSELLAR_TRY(row.get_text(column));
    *required[column] = std::move(value);
  }
  auto local_path = TESSELLAR_TRY(row.get_optional_text(4));
  auto remote_url = TESSELLAR_TRY(row.get_optional_text(5));
  auto mode = TESSELLAR_TRY(row.get_optional_text(6));
  auto branch = TESSELLAR_TRY(row.get_optional_text(7));
  auto created = TESSELLAR_TRY(row.get_text(8));
  auto updated = TESSELLAR_TRY(row.get_text(9));
  // The record's names differ from the columns: `repository_path` is the checkout in `local_path`,
  // while `source_path` is the origin in `remote_url`.
  repository.repository_path = std::move(local_path);
  // Must run before the next line, which moves the URL out of `remote_url`.
  repository.source_kind = repository_source_kind(remote_url);
  repository.source_path = std::move(remote_url);
  repository.mode = std::move(mode);
  repository.default_branch = std::move(branch);
  repository.created_at = std::move(created);
  repository.updated_at = std::move(updated);
  return repository;
}

core::Outcome<records::RepositoryRecord> get_repository(const core::sqlite::Connection& connection,
                                                        std::string_view repository_id) {
  // Takes any error type because it is called both with failures and with a failure's bare text.
  const auto failed = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to query repository {}", repository_id));
  };
  auto statement = connection.prepare(fmt::format("SELECT {} FROM repositories WHERE id = ?1", repository_columns));
  if (!statement) return failed(statement.error());
  if (auto bound = statement->bind(1, repository_id); !bound) return failed(bound.error());
  auto row = statement->step();
  if (!row) return failed(row.error());
  if (!*row)
    return core::failure(core::FailureCode::not_found, fmt::format("Repository {} was not found", repository_id));
  auto repository = read_repository(*statement);
  if (!repository) return failed(repository.error().text);
  return repository;
}

core::Outcome<std::vector<records::RepositoryRecord>> list_repositories(const core::sqlite::Connection& connection,
                                                                        const std::optional<std::string>& project_id) {
  // Makes an unknown project an error; the query alone would return an empty list, the same as for
  // a project without repositories.
  if (project_id) {
    TESSELLAR_TRY(ensure_project_exists(connection, *project_id));
  }
  const std::string sql =
      project_id ? fmt::format("SELECT {} FROM repositories WHERE project_id = ?1 ORDER BY updated_at DESC, name ASC",
                               repository_columns)
                 : fmt::format("SELECT {} FROM repositories ORDER BY updated_at DESC, name ASC", repository_columns);
  auto statement = connection.prepare(sql);
  if (!statement) return core::with_context(statement.error(), "Unable to prepare repository query");
  const auto start_failed = [&](const core::Failure& error) {
    if (project_id) {
      return core::with_context(error, fmt::format("Unable to query repositories for project {}", *project_id));
    }
    return core::failure("Unable to query repositories: " + error.text);
  };
  if (project_id) {
    if (auto bound = statement->bind(1, *project_id); !bound) return start_failed(bound.error());
  }
  std::vector<records::RepositoryRecord> repositories;
  // SQLite runs a query as it is stepped, so a failure of the first step is reported as a failed
  // query and a later one as a failed read of the rows.
  bool first = true;
  while (true) {
    auto row = statement->step();
    if (!row) {
      if (first) return start_failed(row.error());
      return core::with_context(row.error(), "Unable to read repository rows");
    }
    first = false;
    if (!*row) break;
    auto repository = read_repository(*statement);
    if (!repository) return core::with_context(repository.error(), "Unable to read repository rows");
    repositories.push_back(std::move(*repository));
  }
  return repositories;
}

// Gives the stored checkout path only if it is a directory at this moment. A null path, a missing
// directory, a plain file and a file system error all give none, and nothing is thrown.
std::optional<fs::path> existing_repository_runtime_root(const records::RepositoryRecord& repository) {
  if (!repository.repository_path) return std::nullopt;
  fs::path path(*repository.repository_path);
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return std::nullopt;
  return path;
}

// ---- input --------------------------------------------------------------------------------------------------------

core::Outcome<records::RepositoryUpsertInput> normalize_repository_input(const records::RepositoryUpsertInput& input) {
  // The name is a plain string, so a blank one arrives at create and update as empty and is
  // refused there. The other fields are optional, and none means "not given": create falls back to
  // defaults, update to the stored values.
  records::RepositoryUpsertInput normalized;
  normalized.name = core::trim_white_space(input.name);
  normalized.mode = core::trim_white_space_or_none(input.mode);
  // Local paths keep their characters as given; remote ones are trimmed text like the rest.
  normalized.repository_path = core::trim_white_space_or_none(input.repository_path);
  normalized.default_branch = core::trim_white_space_or_none(input.default_branch);
  return normalized;
}

core::Outcome<std::string> unique_repository_slug(const core::sqlite::Connection& connection,
                                                  std::string_view project_id, std::string_view name,
                                                  const std::optional<std::string>& excluded_repository_id) {
  // Slugs need to be unique within one project only. With base "app" and both "app" and "app-2"
  // taken, the loop tries those two and returns "app-3". A null excluded id switches that filter
  // off; an update passes its own id so that its current row does not count as a clash.
  const std::string base = core::sanitize_slug(name);
  auto statement = connection.prepare(
      "SELECT 1 FROM repositories WHERE project_id = ?1 AND slug = ?2 AND (?3 IS NULL OR id != ?3) LIMIT 1");
  if (!statement) return core::with_context(statement.error(), fmt::format("Unable to query repository slug {}", base));
  for (std::uint64_t counter = 1;; ++counter) {
    const std::string candidate = counter == 1 ? base : fmt::format("{}-{}", base, counter);
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    statement->reset();
    auto bound = statement->bind_all(project_id, candidate, excluded_repository_id);
    if (!bound) return core::with_context(bound.error(), fmt::format("Unable to query repository slug {}", candidate));
    auto row = statement->step();
    if (!row) return core::with_context(row.error(), fmt::format("Unable to query repository slug {}", candidate));
    if (!*row) return candidate;
  }
}

// ---- changes ------------------------------------------------------------------------------------------------------

core::Outcome<records::RepositoryRecord> create_repository(const core::sqlite::Connection& connection,
                                                           std::string_view project_id,
                                                           const records::RepositoryUpsertInput& input) {
  // All input checks come before the checkout, so refused input leaves neither a directory nor a
  // row.
  auto normalized = TESSELLAR_TRY(normalize_repository_input(input));
  if (normalized.name.empty()) return core::failure(core::FailureCode::invalid, "Repository name is required.");
  const std::string mode = normalized.mode.value_or(std::string(kExistingMode));
  // This check is what allows the path to be dereferenced in the later step for the same mode.
  if (mode == kExistingMode && !normalized.repository_path) {
    return core::failure(core::FailureCode::invalid, "Repository path is required when adding an existing repository.");
  }
  if (normalized.repository_path) {
    TESSELLAR_TRY(validate_repository_source(*normalized.repository_path, "Repository path"));
  }
  // A path that names no repository would otherwise become an empty managed repository that agents work in.
  if (mode == kExistingMode) TESSELLAR_TRY(require_existing_repository_source(*normalized.repository_path));
  if (normalized.default_branch) {
    TESSELLAR_TRY(validate_branch_name(*normalized.default_branch));
  }

  auto project = get_project(connection, project_id);
  if (!project) return std::unexpected(project.error());
  // The slug has to be settled before the checkout, since the checkout's directory is named after
  // it.
  const std::string id = core::generate_uuid_id("repo");
  auto slug = unique_repository_slug(connection, project->id, normalized.name, std::nullopt);
  if (!slug) return std::unexpected(slug.error());

  auto checkout = TESSELLAR_TRY(ensure_managed_repository_checkout(
      *project, *slug, normalized.repository_path, normalized.default_branch.value_or(std::string(kDefaultBranch))));

  // In other modes the path is still handed to the checkout step, but the row records no source.
  const std::optional<std::string> remote_url =
      mode == kExistingMode ? normalized.repository_path : std::optional<std::string>();
  const std::string now = core::now_iso();
  auto insert = connection.prepare(
      "INSERT INTO repositories (id, project_id, slug, name, local_path, remote_url, mode, default_branch, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)");
  if (!insert) return core::with_context(insert.error(), "Unable to create repository");
  if (auto ran = insert->run_with(id, project->id, *slug, normalized.name, checkout.string(), remote_url, mode,
                                  normalized.default_branch, now);
      !ran) {
    return core::with_context(ran.error(), "Unable to create repository");
  }

  // A project's first repository becomes its default, as does the next one added after the default
  // was cleared. Otherwise the project row, its `updated_at` included, stays as it was.
  if (!project->default_repository_id) {
    auto pointer = connection.prepare("UPDATE projects SET default_repository_id = ?2, updated_at = ?3 WHERE id = ?1");
    const auto failed = [&](const auto& error) {
      return core::with_context(error, fmt::format("Unable to set default repository for project {}", project->id));
    };
    if (!pointer) return failed(pointer.error());
    if (auto ran = pointer->run_with(project->id, id, now); !ran) return failed(ran.error());
  }
  return get_repository(connection, id);
}

core::Outcome<records::RepositoryRecord> update_repository(const core::sqlite::Connection& connection,
                                                           std::string_view repository_id,
                                                           const records::RepositoryUpsertInput& input) {
  auto current = TESSELLAR_TRY(get_repository(connection, repository_id));
  auto project = TESSELLAR_TRY(project_of(connection, current));
  auto normalized = TESSELLAR_TRY(normalize_repository_input(input));
  // A blank name would leave the repository nameless and its slug empty, as a create refuses.
  if (normalized.name.empty()) return core::failure(core::FailureCode::invalid, "Repository name is required.");

  std::string slug = current.slug;
  // Compares sanitized names, not slugs. A repository with slug "app-2" keeps it when the new name
  // sanitizes to the same base, so a mere change of spelling moves no directory.
  if (core::sanitize_slug(normalized.name) != core::sanitize_slug(current.name)) {
    auto fresh = TESSELLAR_TRY(unique_repository_slug(connection, project.id, normalized.name, current.id));
    slug = std::move(fresh);
  }

  const std::string mode = normalized.mode ? *normalized.mode : current.mode.value_or(std::string(kExistingMode));
  // Three cases: in "existing" mode a new path replaces the stored source, and no path keeps it;
  // in other modes the stored source stays in the row but `source` is none, so the checkout step
  // gets no source.
  std::optional<std::string> remote_url = current.source_path;
  std::optional<std::string> source;
  if (mode == kExistingMode) {
    if (normalized.repository_path) {
      TESSELLAR_TRY(validate_repository_source(*normalized.repository_path, "Repository path"));
      remote_url = normalized.repository_path;
    }
    if (!remote_url)
      return core::failure(core::FailureCode::invalid,
                           "Repository path is required when updating an existing repository.");
    source = remote_url;
  }
  if (normalized.default_branch) {
    TESSELLAR_TRY(validate_branch_name(*normalized.default_branch));
  }
  const std::optional<std::string> branch =
      normalized.default_branch ? normalized.default_branch : current.default_branch;

  // A renamed repository keeps its checkout: the directory moves to the new slug before the checkout is ensured.
  std::optional<std::pair<fs::path, fs::path>> moved;
  // Everything that can refuse the input has run by now, so only the checkout and the database
  // steps have a move to undo.
  if (slug != current.slug) {
    auto root = TESSELLAR_TRY(core::default_tessellar_root());
    fs::path from = core::managed_repository_root(root, project.slug, current.slug);
    fs::path to = core::managed_repository_root(root, project.slug, slug);
    auto did_move = TESSELLAR_TRY(move_repository_directory(from, to));
    if (did_move) moved.emplace(std::move(from), std::move(to));
  }
  // Does nothing unless a directory was really moved. Its own rename error is dropped, because the
  // caller is already returning the failure that led here. The worktree links are repaired again,
  // with the paths swapped.
  const auto undo_move = [&] {
    if (!moved) return;
    std::error_code ec;
    fs::rename(moved->second, moved->first, ec);
    if (!ec) repair_moved_worktrees(moved->first / "repository", moved->second, moved->first);
  };

  auto checkout =
      ensure_managed_repository_checkout(project, slug, source, branch.value_or(std::string(kDefaultBranch)));
  if (!checkout) {
    undo_move();
    return std::unexpected(checkout.error());
  }

  // Each database failure up to the UPDATE goes through here, so the directory returns to the slug
  // the row still holds. Once the UPDATE has succeeded the move must stand, which is why the final
  // read does not use it.
  const auto failed = [&](const auto& error) {
    undo_move();
    return core::with_context(error, fmt::format("Unable to update repository {}", repository_id));
  };
  auto update = connection.prepare(
      "UPDATE repositories SET slug = ?2, name = ?3, local_path = ?4, remote_url = ?5, mode = ?6, default_branch = ?7, "
      "updated_at = ?8 WHERE id = ?1");
  if (!update) return failed(update.error());
  if (auto ran = update->run_with(current.id, slug, normalized.name, checkout->string(), remote_url, mode, branch,
                                  core::now_iso());
      !ran) {
    return failed(ran.error());
  }
  return get_repository(connection, repository_id);
}

core::Outcome<records::RepositoryRecord> delete_repository(const core::sqlite::Connection& connection,
                                                           std::string_view repository_id) {
  auto repository = get_repository(connection, repository_id);
  if (!repository) return std::unexpected(repository.error());
  auto project = project_of(connection, *repository);
  if (!project) return std::unexpected(project.error());
  // Resolved before the first write, so a missing storage root fails the call with the database
  // unchanged.
  auto root = TESSELLAR_TRY(core::default_tessellar_root());

  // Deleting the default passes the role to the first other repository in the project's list, or
  // to none if this was the last. With default A and repositories A, B, C, deleting A gives B;
  // deleting C leaves A.
  std::optional<std::string> next_default = project->default_repository_id;
  if (next_default == repository->id) {
    next_default.reset();
    for (const auto& other : project->repositories) {
      if (other.id == repository->id) continue;
      next_default = other.id;
      break;
    }
  }

  const std::string now = core::now_iso();
  // References are cleared before the row they point to is deleted: first the tasks, then the
  // project's default. Tasks survive the deletion without a repository.
  auto clear_tasks =
      connection.prepare("UPDATE tasks SET repository_id = NULL, updated_at = ?2 WHERE repository_id = ?1");
  const auto clear_failed = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to clear task repository references for {}", repository->id));
  };
  if (!clear_tasks) return clear_failed(clear_tasks.error());
  if (auto ran = clear_tasks->run_with(repository->id, now); !ran) return clear_failed(ran.error());

  auto pointer = connection.prepare("UPDATE projects SET default_repository_id = ?2, updated_at = ?3 WHERE id = ?1");
  if (!pointer) {
    return core::with_context(pointer.error(), "Unable to update project default repository before deletion");
  }
  if (auto ran = pointer->run_with(project->id, next_default, now); !ran) {
    return core::with_context(ran.error(), "Unable to update project default repository before deletion");
  }

  auto remove = connection.prepare("DELETE FROM repositories WHERE id = ?1");
  const auto delete_failed = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to delete repository {}", repository->id));
  };
  if (!remove) return delete_failed(remove.error());
  if (auto ran = remove->run_with(repository->id); !ran) return delete_failed(ran.error());

  // Built from the slugs and not from the row's `local_path`, so only the managed directory under
  // the storage root is removed, whatever path the row holds.
  const fs::path directory = core::managed_repository_root(root, project->slug, repository->slug);
  std::error_code ec;
  // `symlink_status` does not follow links, so a dangling link counts as present too; `remove_all`
  // then deletes the link itself and not its target.
  if (fs::exists(fs::symlink_status(directory, ec))) {
    fs::remove_all(directory, ec);
    if (ec) {
      return core::failure(
          fmt::format("Unable to remove managed repository directory {}: {}", directory.string(), ec.message()));
    }
  }
  return repository;
}

core::Outcome<records::RepositoryRecord> ensure_repository_belongs_to_project(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view repository_id) {
  // An unknown repository gives the lookup's not-found error, while one owned by another project
  // gives `invalid`, so callers can tell the two apart.
  auto repository = get_repository(connection, repository_id);
  if (!repository) return std::unexpected(repository.error());
  if (repository->project_id != project_id) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Repository {} does not belong to project {}", repository_id, project_id));
  }
  return repository;
}

core::Outcome<records::ProjectDetail> set_project_default_repository(const core::sqlite::Connection& connection,
                                                                     std::string_view project_id,
                                                                     const std::optional<std::string>& repository_id) {
  // Needed because an UPDATE that matches no row still succeeds in SQLite. A repository id of none
  // is valid and clears the default.
  TESSELLAR_TRY(ensure_project_exists(connection, project_id));
  if (repository_id) {
    TESSELLAR_TRY(ensure_repository_belongs_to_project(connection, project_id, *repository_id));
  }
  auto pointer = connection.prepare("UPDATE projects SET default_repository_id = ?2, updated_at = ?3 WHERE id = ?1");
  if (!pointer) return core::with_context(pointer.error(), "Unable to update project default repository");
  if (auto ran = pointer->run_with(project_id, repository_id, core::now_iso()); !ran) {
    return core::with_context(ran.error(), "Unable to update project default repository");
  }
  return get_project(connection, project_id);
}

core::Outcome<records::RepositoryRecord> attach_repository_remote(const core::sqlite::Connection& connection,
                                                                  std::string_view repository_id,
                                                                  const records::RepositoryRemoteInput& input) {
  auto repository = get_repository(connection, repository_id);
  if (!repository) return std::unexpected(repository.error());
  if (!repository->repository_path) {
    return core::failure(fmt::format("Repository {} does not have a managed repository path", repository_id));
  }
  const std::string url(core::trim_white_space(input.remote_url));
  if (url.empty()) return core::failure(core::FailureCode::invalid, "Remote URL is required.");
  TESSELLAR_TRY(validate_repository_source(url, "Remote URL"));
  // A missing or blank remote name becomes "origin".
  std::string name = input.remote_name ? std::string(core::trim_white_space(*input.remote_name)) : std::string();
  if (name.empty()) name = "origin";
  TESSELLAR_TRY(validate_remote_name(name));

  const fs::path checkout(*repository->repository_path);
  // Only a successful `get-url` counts as an existing remote. If git cannot be started, the
  // probe's error is ignored and the `add` branch meets and reports the same trouble.
  auto probe = run_git({"remote", "get-url", "--", name}, checkout);
  const bool exists = probe && probe->succeeded();
  if (exists) {
    auto ran = run_git({"remote", "set-url", "--", name, url}, checkout);
    if (!ran) return core::with_context(ran.error(), "Unable to update repository remote");
    if (!ran->succeeded()) {
      return core::failure(fmt::format("Unable to configure remote {} for repository {}", name, repository->name));
    }
  } else {
    auto ran = run_git({"remote", "add", "--", name, url}, checkout);
    if (!ran) return core::with_context(ran.error(), "Unable to add repository remote");
    if (!ran->succeeded()) {
      return core::failure(fmt::format("Unable to configure remote {} for repository {}", name, repository->name));
    }
  }

  // Written after git has accepted the change, so a URL git refused is never stored. The row holds
  // a single URL: attaching under any remote name replaces it, and `source_kind` and later updates
  // in "existing" mode follow the new value.
  auto update = connection.prepare("UPDATE repositories SET remote_url = ?2, updated_at = ?3 WHERE id = ?1");
  const auto failed = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to persist repository remote for {}", repository_id));
  };
  if (!update) return failed(update.error());
  if (auto ran = update->run_with(repository->id, url, core::now_iso()); !ran) return failed(ran.error());
  return get_repository(connection, repository_id);
}

}  // namespace tessellar::projects
