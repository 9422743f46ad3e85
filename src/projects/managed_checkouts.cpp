/*
 * Provides the checkout the application keeps for each project repository, by reusing it, cloning
 * a source or seeding a new repository. All three ways end in normalize_managed_checkout_branch,
 * which moves the checkout from the default branch to managed_working_branch. Git lets a branch be
 * checked out in only one worktree at a time by default, so this frees the default branch for
 * others. The fresh_checkout flag sets how strict that step is: a new checkout must end up on the
 * working branch, while a reused one is often left as found.
 */
#include "projects/managed_checkouts.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "projects/git.hpp"
#include "projects/repositories.hpp"

namespace tessellar::projects {
namespace fs = std::filesystem;

namespace {

// symlink_status looks at the entry itself, so a .git directory, a .git file as linked worktrees
// have, and a link all count. A status error reads as no entry.
bool has_git_entry(const fs::path& directory) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(directory / ".git", ec));
}

// A bare repository has no ".git" entry but is as much a repository to clone from.
bool is_bare_repository(const fs::path& directory) {
  // Judges by layout alone and starts no git; an error on one of the three entries reads as not a
  // repository.
  std::error_code ec;
  return fs::is_regular_file(directory / "HEAD", ec) && fs::is_directory(directory / "objects", ec) &&
         fs::is_directory(directory / "refs", ec);
}

// Runs git in the checkout and ignores how it went: identity and seed commits of a new repository are best effort.
void run_git_ignoring_outcome(const std::vector<std::string>& args, const fs::path& checkout) {
  (void)run_git(args, checkout);
}

std::string git_path(const fs::path& path) {
  return path.string();
}

}  // namespace

core::Outcome<void> require_existing_repository_source(std::string_view source) {
  // A remote source is accepted without contacting it, so a wrong one shows only when the clone
  // fails. The test comes first because the checks below treat the text as a local path.
  if (is_remote_repository_path(source)) return {};
  const fs::path path{std::string(source)};
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return core::failure(core::FailureCode::invalid, fmt::format("Repository path {} does not exist.", source));
  }
  if (!has_git_entry(path) && !is_bare_repository(path)) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Repository path {} is not a git repository.", source));
  }
  return {};
}

// The .invalid top-level domain is reserved and never resolves, so the seed commit carries an
// address that belongs to nobody.
std::string managed_repository_git_email() {
  return "managed-repository@tessellar.invalid";
}

// The placeholders are filled by position: the working branch takes the third, the default branch
// the second, fourth and fifth. Rewording the text must keep that order.
std::string managed_checkout_normalization_blocked_error(const fs::path& checkout, std::string_view default_branch) {
  return fmt::format(
      "Managed repository {} is still checked out on default branch {} with uncommitted changes. Tessellar cannot "
      "move it onto {} safely until you commit, stash, or discard those changes (or manually switch the checkout off "
      "{}). Until you repair that checkout, it still blocks worktrees that need {}.",
      checkout.string(), default_branch, managed_working_branch, default_branch, default_branch);
}

// --verify wants the full name, such as "refs/heads/main", so a tag called "main" cannot match.
// The answer comes from the exit code: an error means git could not be run there, and any
// unsuccessful run reads as false.
core::Outcome<bool> git_has_ref(const fs::path& repository, std::string_view ref_name) {
  auto ran = run_git({"-C", git_path(repository), "show-ref", "--verify", "--quiet", std::string(ref_name)});
  if (!ran) {
    return core::with_context(ran.error(),
                              fmt::format("Unable to inspect git ref {} in {}", ref_name, repository.string()));
  }
  return ran->succeeded();
}

core::Outcome<void> normalize_managed_checkout_branch(const fs::path& checkout, std::string_view default_branch,
                                                      bool fresh_checkout) {
  const std::string branch(core::trim_white_space(default_branch));
  // With no default branch named, or with the working branch as the default, there is no branch to
  // free.
  if (branch.empty() || branch == managed_working_branch) return {};
  const std::string repo = git_path(checkout);

  // On a detached HEAD this exits with a failure and prints nothing, which leaves current empty.
  // On a branch without commits it still gives the name.
  auto head = run_git({"-C", repo, "symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!head) {
    return core::with_context(head.error(), fmt::format("Unable to inspect current branch for {}", repo));
  }
  std::optional<std::string> current;
  if (head->succeeded()) current = std::string(core::trim_white_space(platform::utf8_lossy(head->stdout_text)));
  // A checkout on another branch (its working branch, as it mostly is) is left as it is, clean or not.
  if (!fresh_checkout && current && current != branch) return {};

  auto status = run_git({"-C", repo, "status", "--porcelain"});
  if (!status) {
    return core::with_context(status.error(), fmt::format("Unable to inspect managed repository status for {}", repo));
  }
  if (!status->succeeded())
    return core::failure(fmt::format("Unable to inspect managed repository status for {}", repo));
  // Untracked files are listed by status as well, so they too make the checkout dirty.
  const bool dirty = !core::trim_white_space(platform::utf8_lossy(status->stdout_text)).empty();

  if (dirty) {
    // Uncommitted changes are never carried to another branch. They are an error only on the
    // default branch, which stays occupied; with a detached HEAD, or a fresh checkout on another
    // branch, the checkout is left alone.
    if (current == branch) return core::failure(managed_checkout_normalization_blocked_error(checkout, branch));
    return {};
  }
  // A reused checkout on another named branch has already returned, so this stops only the one
  // with a detached HEAD.
  if (!fresh_checkout && current != branch) return {};

  // The local branch is preferred to the remote-tracking one. In a fresh clone whose source had
  // "develop" checked out, a default of "main" exists only as refs/remotes/origin/main, so the
  // working branch starts there.
  const std::string local_ref = fmt::format("refs/heads/{}", branch);
  const std::string remote_ref = fmt::format("refs/remotes/origin/{}", branch);
  std::optional<std::string> start_point;
  auto has_local = git_has_ref(checkout, local_ref);
  if (!has_local) {
    if (fresh_checkout) return std::unexpected(has_local.error());
    return {};
  }
  if (*has_local) {
    start_point = local_ref;
  } else {
    auto has_remote = git_has_ref(checkout, remote_ref);
    if (!has_remote) {
      if (fresh_checkout) return std::unexpected(has_remote.error());
      return {};
    }
    if (*has_remote) start_point = remote_ref;
  }
  if (!start_point) {
    // A fresh checkout with neither ref, such as a clone of an empty repository, has no commit to
    // start from.
    if (fresh_checkout) {
      return core::failure(fmt::format("Managed repository {} does not have default branch {}", repo, branch));
    }
    return {};
  }

  const std::string working_ref = fmt::format("refs/heads/{}", managed_working_branch);
  bool keep_existing_working_branch = false;
  // "checkout -B" resets an existing branch to the start point, which would drop the commits made
  // on the working branch of a reused checkout. That one is therefore switched to as it is, and -B
  // is kept for a fresh checkout or a missing branch.
  if (!fresh_checkout) {
    auto has_working = TESSELLAR_TRY(git_has_ref(checkout, working_ref));
    keep_existing_working_branch = has_working;
  }
  // The trailing "--" keeps git from reading a branch name as a path.
  const std::vector<std::string> switch_args =
      keep_existing_working_branch
          ? std::vector<std::string>{"-C", repo, "checkout", std::string(managed_working_branch), "--"}
          : std::vector<std::string>{"-C",         repo, "checkout", "-B", std::string(managed_working_branch),
                                     *start_point, "--"};
  auto switched = run_git(switch_args);
  if (!switched) {
    return core::with_context(
        switched.error(), fmt::format("Unable to switch managed repository {} onto {}", repo, managed_working_branch));
  }
  if (!switched->succeeded()) {
    return core::failure(fmt::format("Unable to switch managed repository {} onto {}", repo, managed_working_branch));
  }

  // A repository seeded locally has no origin, so no upstream is set there. Elsewhere the working
  // branch tracks the default branch of origin, and a failure to set this does not undo the
  // switch.
  auto has_upstream = TESSELLAR_TRY(git_has_ref(checkout, remote_ref));
  if (has_upstream) {
    (void)run_git({"-C", repo, "branch", "--set-upstream-to", fmt::format("origin/{}", branch),
                   std::string(managed_working_branch)});
  }
  return {};
}

core::Outcome<fs::path> ensure_managed_repository_checkout(const records::ProjectDetail& project,
                                                           std::string_view repository_slug,
                                                           const std::optional<std::string>& source,
                                                           std::string_view default_branch) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  const fs::path checkout = core::managed_repository_checkout_dir(root, project.slug, repository_slug);
  const fs::path parent = checkout.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    return core::failure(
        fmt::format("Unable to create managed repository parent {}: {}", parent.string(), ec.message()));
  }

  // An existing .git entry settles the matter: source is not looked at again, and the checkout is
  // neither cloned nor seeded a second time.
  if (has_git_entry(checkout)) {
    TESSELLAR_TRY(normalize_managed_checkout_branch(checkout, default_branch, false));
    return checkout;
  }

  // No source, or one that is none of these, leads to a new seeded repository below;
  // require_existing_repository_source is the check that turns such a source away.
  const bool clone = source && (is_remote_repository_path(*source) || has_git_entry(fs::path(*source)) ||
                                is_bare_repository(fs::path(*source)));
  if (clone) {
    auto ran = run_git_clone(*source, git_path(checkout));
    if (!ran) return core::with_context(ran.error(), fmt::format("Unable to clone repository from {}", *source));
    if (!ran->succeeded()) {
      return core::failure(fmt::format("Unable to clone repository from {} into {}", *source, checkout.string()));
    }
    TESSELLAR_TRY(normalize_managed_checkout_branch(checkout, default_branch, true));
    return checkout;
  }

  fs::create_directories(checkout, ec);
  if (ec) {
    return core::failure(
        fmt::format("Unable to create managed repository directory {}: {}", checkout.string(), ec.message()));
  }
  // -b fixes the name of the first branch whatever the user's init.defaultBranch says, so the seed
  // commit creates the ref that is looked up later.
  auto init = run_git({"init", "-b", std::string(default_branch)}, checkout);
  if (!init) {
    return core::with_context(init.error(),
                              fmt::format("Unable to initialize managed repository {}", checkout.string()));
  }
  if (!init->succeeded())
    return core::failure(fmt::format("Unable to initialize managed repository {}", checkout.string()));

  // The identity has to be set before the commit, which git can refuse without a name and an
  // email. It goes into this repository's own configuration and leaves the user's global one
  // unchanged.
  run_git_ignoring_outcome({"config", "user.email", managed_repository_git_email()}, checkout);
  run_git_ignoring_outcome({"config", "user.name", std::string(managed_repository_git_name)}, checkout);
  // The file gives the first commit some content; git refuses a plain commit with nothing staged,
  // and without a commit the default branch has no ref.
  if (auto written = platform::atomic_write_file(checkout / "README.md", fmt::format("# {}\n", project.name));
      !written) {
    return core::with_context(written.error(),
                              fmt::format("Unable to seed managed repository README in {}", checkout.string()));
  }
  run_git_ignoring_outcome({"add", "--", "README.md"}, checkout);
  // A failed commit still surfaces when the default branch differs from the working one: README.md
  // stays uncommitted, so the call below finds a dirty default branch and returns the error.
  run_git_ignoring_outcome({"commit", "-m", "Initialize managed repository"}, checkout);

  TESSELLAR_TRY(normalize_managed_checkout_branch(checkout, default_branch, true));
  return checkout;
}

}  // namespace tessellar::projects
