/*
 * Runs git's worktree commands for a repository, and works out, creates and removes the runtime
 * directories of roles. Each git call goes through run_git with a leading -C: git_in serves the
 * commands where only success counts, while list_worktree_paths keeps the output and hands it to
 * parse_worktree_porcelain. repair_moved_worktrees joins these parts: it lists the worktrees, maps
 * the linked ones through rebase_path and gives git the new places. No state is held here, so the
 * disk and git's own records decide each result.
 */
#include "projects/git_worktrees.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "platform/utf8.hpp"
#include "projects/git.hpp"

namespace tessellar::projects {
namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) {
  return platform::utf8_lossy(path.string());
}

// git -C <repository> <args>; the error is git's trimmed standard error, or why it could not run.
core::Outcome<void> git_in(const fs::path& repository, std::vector<std::string> args) {
  // git_invocation reads -C as the working directory only while it leads the arguments, so the
  // pair goes before the subcommand.
  args.insert(args.begin(), {"-C", repository.string()});
  auto ran = run_git(args);
  if (!ran) return core::with_context(ran.error(), fmt::format("Unable to execute git in {}", shown(repository)));
  if (!ran->succeeded())
    return core::failure(std::string(core::trim_white_space(platform::utf8_lossy(ran->stderr_text))));
  return {};
}

// Any status error, a missing path included, gives false, which both dispose functions take as
// nothing left to remove.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

}  // namespace

core::Outcome<void> prune_worktrees(const fs::path& repository) {
  // Without "now", git would keep freshly stale entries until its configured grace period is over.
  auto pruned = git_in(repository, {"worktree", "prune", "--expire", "now"});
  if (!pruned) {
    return core::with_context(pruned.error(), fmt::format("Unable to prune git worktrees in {}", shown(repository)));
  }
  return {};
}

core::Outcome<void> dispose_worktree(const fs::path& repository, const fs::path& worktree) {
  if (!metadata_readable(worktree)) return {};
  // --force also removes a worktree with modified or untracked files, and "--" keeps a path that
  // begins with "-" from being read as an option.
  auto removed = git_in(repository, {"worktree", "remove", "--force", "--", worktree.string()});
  if (!removed) {
    return core::with_context(removed.error(), fmt::format("Unable to remove role worktree {}", shown(worktree)));
  }
  return {};
}

// Keeps the text after "worktree " and skips the other attribute lines: "worktree /a\nHEAD
// 1f\n\nworktree /b\n" gives "/a" and "/b", in git's order.
std::vector<std::string> parse_worktree_porcelain(std::string_view output) {
  constexpr std::string_view kMarker = "worktree ";
  std::vector<std::string> paths;
  std::size_t start = 0;
  // start may equal the size after a final newline; substr still accepts that and yields one empty
  // last line, which matches nothing.
  while (start <= output.size()) {
    const std::size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kMarker.size()) == kMarker) paths.emplace_back(line.substr(kMarker.size()));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return paths;
}

core::Outcome<std::vector<std::string>> list_worktree_paths(const fs::path& repository) {
  auto ran = run_git({"-C", repository.string(), "worktree", "list", "--porcelain"});
  if (!ran)
    return core::with_context(ran.error(), fmt::format("Unable to list git worktrees in {}", shown(repository)));
  if (!ran->succeeded())
    return core::failure(std::string(core::trim_white_space(platform::utf8_lossy(ran->stderr_text))));
  return parse_worktree_porcelain(platform::utf8_lossy(ran->stdout_text));
}

// Only computes the path. With base "/srv/app", a slug that stays "dev" and the id
// "role-1234567890", the part after the last hyphen is cut to "12345678", giving
// "/srv/role-runtimes/dev-12345678".
fs::path role_runtime_dir_path(const fs::path& base_path, std::string_view role_slug,
                               std::string_view role_instance_id) {
  const auto last_hyphen = role_instance_id.rfind('-');
  std::string_view instance_part =
      last_hyphen == std::string_view::npos ? role_instance_id : role_instance_id.substr(last_hyphen + 1);
  // The first 8 characters, not bytes: a multi-byte character is never cut.
  instance_part = instance_part.substr(0, platform::code_point_offset(instance_part, 8));

  fs::path base = base_path;
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();  // "a/b/" names "a/b"
  // The root and the empty path have no parent of their own; a single relative name has the empty parent.
  const bool has_parent = base.has_relative_path();
  // For "work" the parent is empty and the result is the relative "role-runtimes"; for "/" it is
  // "/role-runtimes".
  const fs::path runtime_root = (has_parent ? base.parent_path() : base) / "role-runtimes";
  return runtime_root / fmt::format("{}-{}", core::sanitize_slug(role_slug), instance_part);
}

core::Outcome<fs::path> ensure_role_runtime_dir(const fs::path& base_path, std::string_view role_slug,
                                                std::string_view role_instance_id) {
  fs::path directory = role_runtime_dir_path(base_path, role_slug, role_instance_id);
  std::error_code ec;
  // A directory that already exists is no error, so a repeated call returns the same path with its
  // contents kept.
  fs::create_directories(directory, ec);
  if (ec) {
    return core::failure(fmt::format("Unable to create role runtime dir {}: {}", shown(directory), ec.message()));
  }
  return directory;
}

core::Outcome<void> dispose_runtime_dir(const fs::path& directory) {
  if (!metadata_readable(directory)) return {};
  std::error_code ec;
  // remove_all deletes symbolic links themselves and does not follow them, so their targets stay.
  fs::remove_all(directory, ec);
  if (ec) return core::failure(fmt::format("Unable to remove runtime dir {}: {}", shown(directory), ec.message()));
  return {};
}

// Compares whole components, so "/a/bc" is not under "/a/b". From "/old" to "/new", "/old/x/wt"
// becomes "/new/x/wt", and "/old" itself becomes "/new". The work is purely lexical, since the old
// place may no longer exist on disk.
std::optional<fs::path> rebase_path(const fs::path& path, const fs::path& old_base, const fs::path& new_base) {
  const fs::path normal = path.lexically_normal();
  const fs::path base = old_base.lexically_normal();
  auto p = normal.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;  // the empty name after a trailing separator
    if (p == normal.end() || *p != *b) return std::nullopt;
    ++p;
  }
  fs::path rebased = new_base;
  for (; p != normal.end(); ++p) {
    // Appending an empty name would leave a trailing separator on the result.
    if (!p->empty()) rebased /= *p;
  }
  return rebased;
}

void repair_moved_worktrees(const fs::path& checkout, const fs::path& old_base, const fs::path& new_base) {
  // Git still lists the linked worktrees where they were before the move, which is why these paths
  // can be matched against old_base.
  auto listed = list_worktree_paths(checkout);
  if (!listed) return;
  std::vector<std::string> args{"worktree", "repair", "--"};
  for (std::size_t i = 1; i < listed->size(); ++i) {  // the first entry is the main working tree itself
    if (auto moved = rebase_path(fs::path((*listed)[i]), old_base, new_base)) args.push_back(moved->string());
  }
  // Without paths, repair still points the linked worktrees back at the moved repository.
  (void)git_in(checkout, args);
}

}  // namespace tessellar::projects
