/*
 * Builds and recognises the directory paths of task workspaces, and loads the repositories linked
 * to a task. The path builders stack on one another: a base gives a workspace root, and that root
 * gives the worktree path of one repository. They join text without checking that anything exists;
 * resolve_task_workspace_root_from_bases probes the disk on top of them. Worktree paths are also
 * taken apart by rebuilding them with the same builders, so a layout change there affects both
 * directions.
 */
#include "tasks/task_repositories.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "projects/projects.hpp"
#include "projects/repositories.hpp"
#include "records/row_columns.hpp"

namespace tessellar::tasks {

namespace fs = std::filesystem;

// The name has to be relative: operator/ drops the base when its right side is an absolute path.
std::string task_workspace_root(std::string_view base, std::string_view dir_name) {
  return (fs::path(base) / "tasks" / fs::path(dir_name)).string();
}

std::string task_repositories_root(std::string_view workspace_root) {
  return (fs::path(workspace_root) / "repos").string();
}

std::string task_repository_worktree_path(std::string_view workspace_root, std::string_view repository_dir) {
  return (fs::path(workspace_root) / "repos" / fs::path(repository_dir)).string();
}

std::string shared_task_workspaces_root(std::string_view base) {
  return (fs::path(base) / "task-workspaces").string();
}

// A failed project lookup and an unavailable storage root both come back as none, so a caller
// cannot tell them apart.
std::optional<std::string> project_shared_task_workspaces_root(const core::sqlite::Connection& db,
                                                               std::string_view project_id) {
  auto project = projects::get_project(db, project_id);
  auto root = core::default_tessellar_root();
  if (!project || !root) return std::nullopt;
  return shared_task_workspaces_root(core::project_root(*root, project->slug).string());
}

// The result is itself a base: given to task_workspace_root with the name "12" it yields
// `<shared_root>/agents/<slug>/tasks/12`.
std::string agent_task_workspaces_base(std::string_view shared_root, std::string_view agent_slug) {
  return (fs::path(shared_root) / "agents" / core::sanitize_slug(agent_slug)).string();
}

// Trimming comes before the test, so " 12 " gives "12" and a number of blanks falls back to the
// id.
std::string preferred_task_workspace_dir_name(std::string_view task_number, std::string_view task_id) {
  const auto trimmed = core::trim_white_space(task_number);
  return std::string(trimmed.empty() ? task_id : trimmed);
}

// With a blank number the preferred name already is the id, and the list holds one entry rather
// than a duplicate.
std::vector<std::string> task_workspace_dir_names(std::string_view task_number, std::string_view task_id) {
  std::vector<std::string> names{preferred_task_workspace_dir_name(task_number, task_id)};
  if (names.front() != task_id) names.emplace_back(task_id);
  return names;
}

// Splits the path, rebuilds it with the builders above and accepts it only if the text comes out
// the same. `/b/tasks/12/repos/app` gives `/b/tasks/12`; `/b/work/12/repos/app` is refused because
// its root rebuilds as `/b/tasks/12`.
std::optional<std::string> task_workspace_root_of_worktree(std::string_view worktree_path) {
  const fs::path path(worktree_path);
  const fs::path root = path.parent_path().parent_path();
  // A trailing slash leaves an empty filename, so such a path is refused here.
  if (path.filename().empty() || root.filename().empty()) return std::nullopt;
  if (task_repository_worktree_path(root.string(), path.filename().string()) != path.string()) return std::nullopt;
  if (task_workspace_root(root.parent_path().parent_path().string(), root.filename().string()) != root.string())
    return std::nullopt;
  return root.string();
}

std::vector<std::string> task_workspace_root_candidates(std::string_view base, std::string_view task_number,
                                                        std::string_view task_id) {
  std::vector<std::string> out;
  for (const auto& name : task_workspace_dir_names(task_number, task_id))
    out.push_back(task_workspace_root(base, name));
  return out;
}

// Bases take priority over names: with bases A and B, number 12 and id t1, the order is
// A/tasks/12, A/tasks/t1, B/tasks/12, B/tasks/t1. If none exists the answer is A/tasks/12, a path
// the caller may still have to create.
std::string resolve_task_workspace_root_from_bases(const std::vector<std::string>& bases, std::string_view task_number,
                                                   std::string_view task_id) {
  if (bases.empty()) return task_workspace_root("", preferred_task_workspace_dir_name(task_number, task_id));
  for (const auto& base : bases) {
    for (const auto& candidate : task_workspace_root_candidates(base, task_number, task_id)) {
      // The error_code overload does not throw on a file system error; a path that cannot be
      // examined counts as absent and the search goes on.
      std::error_code ec;
      if (fs::exists(candidate, ec)) return candidate;
    }
  }
  return task_workspace_root(bases.front(), preferred_task_workspace_dir_name(task_number, task_id));
}

namespace {

using TaskRepositoryRow = records::TaskRepository;

// Over task_repositories `tr` joined with their repository `repo`; the source kind and worktree are worked out after.
constexpr json::FieldList task_repository_row{
    records::column("tr.task_id", &TaskRepositoryRow::task_id),
    records::column("tr.repository_id", &TaskRepositoryRow::repository_id),
    records::column("repo.name", &TaskRepositoryRow::repository_name),
    records::column("repo.slug", &TaskRepositoryRow::repository_slug),
    records::column("repo.local_path", &TaskRepositoryRow::managed_repository_path),
    records::column("repo.default_branch", &TaskRepositoryRow::default_branch),
    records::column("repo.remote_url", &TaskRepositoryRow::source_path),
    records::column("tr.created_at", &TaskRepositoryRow::created_at),
};

}  // namespace

core::Outcome<std::vector<records::TaskRepository>> load_task_repositories(
    const core::sqlite::Connection& db, std::string_view task_id, const std::optional<std::string>& workspace_root) {
  // The inner join leaves out links whose repository row is gone. The text has no per-call parts,
  // so it is built once.
  static const std::string sql = fmt::format(
      "SELECT {} FROM task_repositories tr JOIN repositories repo ON repo.id = tr.repository_id WHERE "
      "tr.task_id = ?1 ORDER BY tr.created_at ASC, repo.name ASC",
      records::select_list<task_repository_row>);
  auto stmt = db.prepare(sql);
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare task repository query");
  if (auto b = stmt->bind(1, task_id); !b)
    return core::with_context(b.error(), fmt::format("Unable to query task repositories for {}", task_id));
  std::vector<records::TaskRepository> out;
  while (true) {
    auto more = stmt->step();
    if (!more)
      return core::with_context(more.error(), fmt::format("Unable to collect task repositories for {}", task_id));
    if (!*more) break;
    records::TaskRepository r;
    records::read_columns(*stmt, task_repository_row, r);
    // source_path is read from remote_url; when that is null, source_kind keeps its default.
    if (r.source_path) r.source_kind = projects::is_remote_repository_path(*r.source_path) ? "remote" : "local";
    out.push_back(std::move(r));
  }
  // The worktree path is derived from the slug and is not checked on disk.
  if (workspace_root) {
    for (auto& r : out) r.task_worktree_path = task_repository_worktree_path(*workspace_root, r.repository_slug);
  }
  return out;
}

std::optional<std::string> confined_path(const std::string& root, std::string_view relative) {
  std::string rel(relative);
  // Backslashes become separators first, so that `a\..\b` splits into parts and its ".." is seen
  // on every platform.
  for (auto& c : rel)
    if (c == '\\') c = '/';
  const fs::path rel_path(rel);
  if (rel_path.is_absolute() || rel_path.has_root_name()) return std::nullopt;
  // Any ".." part is refused, even in `a/../b`, which would stay inside the root.
  for (const auto& part : rel_path)
    if (part == "..") return std::nullopt;
  if (!platform::resolved_path_lies_within(fs::path(root) / rel_path, root)) return std::nullopt;
  // The plain join is returned, with symbolic links left as they are; resolution serves only the
  // check above.
  return (fs::path(root) / rel_path).string();
}

}  // namespace tessellar::tasks
