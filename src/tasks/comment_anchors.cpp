/*
 * Turns what a caller says a task comment is attached to into one checked anchor, together with
 * the commit and uncommitted-changes flag it was made against. The dispatcher at the end picks one
 * of three paths: a pull request diff, a file, or an element of a browser page. Each path checks
 * the caller's text against what is recorded for the task, and reads those records through a
 * process-wide set of replaceable functions guarded by a mutex. File anchors get their git state
 * by running git beside the file, diff anchors take it from the pull request view, and page
 * anchors carry none.
 */
#include "tasks/comment_anchors.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/lane_status_sql.hpp"
#include "core/record_lookups.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "projects/git.hpp"
#include "tasks/comment_text.hpp"
#include "tasks/task_comment_file_mentions.hpp"
#include "tasks/task_file_references.hpp"
#include "tasks/task_pull_requests.hpp"

namespace tessellar::tasks {

namespace fs = std::filesystem;
using core::sqlite::Connection;
using records::TaskCommentAnchor;
using records::TaskCommentDomAnchor;
using records::TaskCommentFileAnchor;
using records::TaskDiffCommentAnchor;

namespace {

// ---- built-in sources ---------------------------------------------------------------------------

core::Outcome<std::vector<records::TaskFileReference>> stored_file_references(const Connection& db,
                                                                              const std::string& task_id) {
  auto workspace = TESSELLAR_TRY(task_review_workspace(db, task_id));
  return load_task_file_references(db, task_id, workspace);
}

// A task without a browser session is a success holding nothing, so the caller can word its own
// not-found message. Failures of the statement itself keep their code and gain the prefix.
core::Outcome<std::optional<std::string>> stored_browser_session_id(const Connection& db, const std::string& task_id) {
  const std::string prefix = "Unable to load task browser session for " + task_id + ": ";
  auto stmt = db.prepare("SELECT id FROM task_browser_sessions WHERE task_id = ?1");
  if (!stmt) return core::failure(stmt.error().code, prefix + stmt.error().text);
  if (auto bound = stmt->bind(1, task_id); !bound)
    return core::failure(bound.error().code, prefix + bound.error().text);
  auto row = stmt->step();
  if (!row) return core::failure(row.error().code, prefix + row.error().text);
  if (!*row) return std::optional<std::string>();
  auto id = stmt->get_text(0);
  if (!id) return core::failure(id.error().code, prefix + id.error().text);
  return std::optional<std::string>(std::move(*id));
}

// Guards `installed_sources`. It is held only while the set is copied in or out, not while one of
// the functions runs.
std::mutex sources_mutex;
CommentSources installed_sources;

// ---- confining a caller's absolute path ---------------------------------------------------------

fs::path canonical_or_lexical(const fs::path& path) {
  // Resolves symlinks in the part of the path that exists and normalizes the rest, so a file that
  // is not on disk still gets an answer. If the file system reports an error, ".." and "." are
  // folded by text alone, without following links.
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return path.lexically_normal();
  return resolved;
}

// Adds one candidate per name: base `/w`, name `12` and slug `api` give `/w/tasks/12/repos/api`.
// Nothing here looks at the disk, so a candidate may not exist.
void add_workspace_checkouts(std::vector<fs::path>& roots, const fs::path& base, const std::vector<std::string>& names,
                             const std::string& repository_slug) {
  for (const auto& name : names) roots.push_back(base / "tasks" / name / "repos" / repository_slug);
}

// The directories in which the task's repositories live: their own checkouts, their local sources,
// and the task workspaces (shared, and those of the task's open lane assignments).
core::Outcome<std::vector<fs::path>> task_repository_roots(const Connection& db, const std::string& task_id,
                                                           const std::string& anchored_repository_id) {
  const std::string prefix = "Unable to resolve repositories of task " + task_id + ": ";
  auto task = db.prepare("SELECT t.number, p.slug FROM tasks t JOIN projects p ON p.id = t.project_id WHERE t.id = ?1");
  if (!task) return core::failure(task.error().code, prefix + task.error().text);
  if (auto bound = task->bind(1, task_id); !bound)
    return core::failure(bound.error().code, prefix + bound.error().text);
  auto found = task->step();
  if (!found) return core::failure(found.error().code, prefix + found.error().text);
  if (!*found) return core::failure(core::FailureCode::not_found, "Task " + task_id + " was not found");
  std::vector<std::string> names;
  // A checkout directory may be named after the task's number or its id, so both are tried: number
  // 12 and id `t9` give `12` and `t9`. A blank number is left out, and a number equal to the id is
  // listed once.
  if (std::string number(core::trim_white_space(task->column_text(0))); !number.empty()) names.push_back(number);
  if (names.empty() || names.front() != task_id) names.push_back(task_id);
  const std::string project_slug = task->column_text(1);

  std::vector<fs::path> bases;
  // Without a storage root this base is left out and the lookup goes on; the lanes' directories
  // and the repositories' own paths can still match.
  if (auto storage = core::default_tessellar_root()) {
    bases.push_back(core::project_root(*storage, project_slug) / "task-workspaces");
  }
  // Only open assignments count, so the directory of a closed or canceled one adds no roots.
  auto cwd = db.prepare(fmt::format(
      "SELECT DISTINCT runtime_cwd FROM task_lane_assignments WHERE task_id = ?1 AND runtime_cwd IS NOT NULL AND "
      "status IN {}",
      core::lane_status_sql::open_list()));
  if (!cwd) return core::failure(cwd.error().code, prefix + cwd.error().text);
  if (auto bound = cwd->bind(1, task_id); !bound) return core::failure(bound.error().code, prefix + bound.error().text);
  while (true) {
    auto row = cwd->step();
    if (!row) return core::failure(row.error().code, prefix + row.error().text);
    if (!*row) break;
    const fs::path base = cwd->column_text(0);
    // A lane's recorded directory is tried both as the workspace itself and as the parent of a
    // `task-workspaces` directory.
    bases.push_back(base);
    bases.push_back(base / "task-workspaces");
  }

  // The anchored repository is taken by its id even when `task_repositories` has no row for it.
  // One that matches both conditions still comes back as a single row.
  auto repos = db.prepare(
      "SELECT repo.slug, repo.local_path, repo.remote_url FROM repositories repo WHERE repo.id = ?2 OR repo.id IN "
      "(SELECT repository_id FROM task_repositories WHERE task_id = ?1)");
  if (!repos) return core::failure(repos.error().code, prefix + repos.error().text);
  if (auto bound = repos->bind_all(task_id, anchored_repository_id); !bound)
    return core::failure(bound.error().code, prefix + bound.error().text);
  std::vector<fs::path> roots;
  while (true) {
    auto row = repos->step();
    if (!row) return core::failure(row.error().code, prefix + row.error().text);
    if (!*row) break;
    const std::string slug = repos->column_text(0);
    if (auto local = repos->column_optional_text(1)) roots.emplace_back(*local);
    // A source that is an absolute local path is a checkout too; a remote URL never is.
    if (auto source = repos->column_optional_text(2); source && fs::path(*source).is_absolute()) {
      roots.emplace_back(*source);
    }
    // Every base is combined with every name: the storage base and one lane directory make three
    // bases, which with two names give six candidates for this repository, besides its local path
    // and source.
    for (const auto& base : bases) add_workspace_checkouts(roots, base, names, slug);
  }
  return roots;
}

// A caller's absolute path may only name a file inside one of the task's repositories, so that it
// never steers git into another directory.
core::Outcome<std::string> confine_absolute_path(const Connection& db, const std::string& task_id,
                                                 const std::string& repository_id, const std::string& absolute_path) {
  // Built up front because a relative path and a path outside the roots are refused with the same
  // words.
  const std::string refused =
      "absolutePath: " + absolute_path + " does not lie inside a repository of task " + task_id + ".";
  const fs::path given(absolute_path);
  // Refused before any query: a relative path would otherwise be read against the process's
  // working directory.
  if (!given.is_absolute()) return core::failure(core::FailureCode::invalid, refused);
  auto roots = TESSELLAR_TRY(task_repository_roots(db, task_id, repository_id));
  // The path and the roots go through the same resolution before they are compared, so a ".." or a
  // symlink is judged by where it leads and not by its spelling.
  const fs::path resolved = canonical_or_lexical(given);
  for (const auto& root : roots) {
    // A stored path that is empty or relative names no fixed directory; resolving it would depend
    // on where the process was started.
    if (root.empty() || !root.is_absolute()) continue;
    // The resolved form is returned, so git later runs on the very path that was compared and not
    // on the caller's spelling of it.
    if (platform::path_lies_within(resolved, canonical_or_lexical(root))) return resolved.string();
  }
  return core::failure(core::FailureCode::invalid, refused);
}

// Separates a lookup that failed, which keeps its error with context added, from a task that does
// not exist, which becomes `not_found`.
core::Outcome<std::string> task_project_id(const Connection& db, const std::string& task_id) {
  auto project = core::project_of_task(db, task_id);
  if (!project) return core::with_context(project.error(), "Unable to load task " + task_id);
  if (!*project) return core::failure(core::FailureCode::not_found, "Task " + task_id + " was not found");
  return std::move(**project);
}

// ---- git ----------------------------------------------------------------------------------------

std::string debug_optional(const std::optional<std::string>& value) {
  // Gives `None` or `Some("a.cpp")` for the message about an unmatched diff file, so an absent
  // path can be told from an empty one. The value is not escaped.
  if (!value) return "None";
  return "Some(\"" + *value + "\")";
}

// ---- rules --------------------------------------------------------------------------------------

std::optional<std::string> non_empty(const std::string& text) {
  // An anchor holds plain strings where the loose request fields are optional. Mapping an empty
  // one to nothing makes both forms fail with the same "require" message. Text made only of spaces
  // is kept as it is.
  if (text.empty()) return std::nullopt;
  return text;
}

// Checks the anchor's required text first, then that its session is the one attached to the task.
// The anchor is kept exactly as given and the result's git fields stay at their defaults.
core::Outcome<ResolvedCommentAnchor> resolve_dom_anchor(const Connection& db, const std::string& task_id,
                                                        const TaskCommentDomAnchor& dom) {
  if (core::trim_white_space(dom.browser_session_id).empty()) {
    return core::failure(core::FailureCode::invalid,
                         "anchor.browserSessionId: DOM-anchored comments require a browser session id.");
  }
  if (core::trim_white_space(dom.url).empty())
    return core::failure(core::FailureCode::invalid, "anchor.url: DOM-anchored comments require a page URL.");
  if (core::trim_white_space(dom.snapshot.tag_name).empty()) {
    return core::failure(core::FailureCode::invalid,
                         "anchor.snapshot.tagName: DOM-anchored comments require a tag name.");
  }
  auto source = comment_sources().browser_session_id;
  auto session = TESSELLAR_TRY(source(db, task_id));
  if (!session)
    return core::failure(core::FailureCode::not_found, "Task browser session for " + task_id + " was not found");
  // Compared without trimming: an id with a space around it passes the blank check above but does
  // not match here.
  if (*session != dom.browser_session_id) {
    return core::failure(core::FailureCode::invalid, "anchor.browserSessionId: Browser session " +
                                                         dom.browser_session_id + " is not attached to task " +
                                                         task_id + ".");
  }
  ResolvedCommentAnchor resolved;
  resolved.anchor = TaskCommentAnchor{dom};
  return resolved;
}

}  // namespace

// Replaces the whole set at once. A member left empty means the built-in source, so installing a
// default-constructed set restores all of them. A caller that already holds a copy goes on using
// the old functions.
void set_comment_sources(CommentSources sources) {
  std::lock_guard lock(sources_mutex);
  installed_sources = std::move(sources);
}

// Hands out a copy with its gaps filled by the built-in sources; the installed set keeps its gaps.
// The lock is released before the caller runs any source, so a source may call back into these two
// functions without a deadlock.
CommentSources comment_sources() {
  CommentSources sources;
  {
    std::lock_guard lock(sources_mutex);
    sources = installed_sources;
  }
  if (!sources.file_references) sources.file_references = stored_file_references;
  if (!sources.pull_request) {
    sources.pull_request = [](const Connection& db, const std::string& task_id) {
      return get_task_pull_request(db, task_id);
    };
  }
  if (!sources.browser_session_id) sources.browser_session_id = stored_browser_session_id;
  if (!sources.link_file_mentions)
    // The comment stands whatever the linking finds.
    sources.link_file_mentions = [](const Connection& db, const std::string& task_id, const std::string& message) {
      (void)add_file_references_for_comment_mentions(db, task_id, message);
    };
  return sources;
}

// Git that cannot be run is an error, while git that runs and exits with a failure only leaves the
// matching field at its default. A file outside a repository therefore still gives a state, and
// one in a repository without commits lacks the hash but still has its changes checked.
core::Outcome<CommentAnchorGitState> resolve_comment_anchor_metadata(const std::string& absolute_path) {
  CommentAnchorGitState state;
  const fs::path path(absolute_path);
  const fs::path parent = path.parent_path();
  // Git needs a directory to start in. A bare name such as `a.cpp` has an empty parent, and the
  // file system root is its own parent.
  if (parent.empty() || parent == path) return state;

  auto toplevel = projects::run_git_reviewing(parent, {"rev-parse", "--show-toplevel"});
  if (!toplevel) return core::with_context(toplevel.error(), "Unable to inspect git root for " + absolute_path);
  if (!toplevel->succeeded()) return state;
  const std::string root_text(core::trim_white_space(toplevel->stdout_text));
  if (root_text.empty()) return state;
  const fs::path root(root_text);

  // The status command runs in the root, so the path is given relative to it. A path that is not
  // found below the root, for instance because it is spelled through a symlink, is passed whole.
  const fs::path relative = platform::path_below(path, root).value_or(path);

  auto head = projects::run_git_reviewing(root, {"rev-parse", "HEAD"});
  if (!head) return core::with_context(head.error(), "Unable to read git head for " + absolute_path);
  if (head->succeeded()) {
    if (std::string hash(core::trim_white_space(head->stdout_text)); !hash.empty()) state.commit_hash = hash;
  }

  // The `--` keeps a file name that starts with a dash from being read as an option.
  auto status = projects::run_git_reviewing(root, {"status", "--porcelain", "--", relative.string()});
  if (!status) return core::with_context(status.error(), "Unable to read git status for " + absolute_path);
  if (status->succeeded()) state.has_uncommitted_changes = !core::trim_white_space(status->stdout_text).empty();
  return state;
}

// Runs in order of cost: the request's own fields, then the task and its tracked references in the
// database, then git. Only a file already tracked for the task can be anchored.
core::Outcome<ResolvedCommentAnchor> resolve_file_comment_anchor(
    const Connection& db, const std::string& task_id, const std::optional<std::string>& repository_id,
    const std::optional<std::string>& relative_path, const std::optional<std::string>& absolute_path,
    std::optional<std::int64_t> line_start, std::optional<std::int64_t> line_end,
    std::optional<std::int64_t> column_start, std::optional<std::int64_t> column_end,
    const std::optional<std::string>& selected_text) {
  if (!repository_id)
    return core::failure(core::FailureCode::invalid, "repositoryId: File-anchored comments require a repository id.");
  if (!relative_path)
    return core::failure(core::FailureCode::invalid, "relativePath: File-anchored comments require a relative path.");
  if (!line_start)
    return core::failure(core::FailureCode::invalid,
                         "lineStart: File-anchored comments require a starting line number.");
  if (*line_start < 1)
    return core::failure(core::FailureCode::invalid,
                         "lineStart: File-anchored comments require a positive starting line.");
  // A missing end means a single line: start 12 alone gives 12 to 12.
  const std::int64_t end = line_end.value_or(*line_start);
  if (end < *line_start)
    return core::failure(core::FailureCode::invalid,
                         "lineEnd: File-anchored comments must end on or after the starting line.");
  // Both or neither. The checks below rely on this when they read `column_end` after testing only
  // `column_start`.
  if (column_start.has_value() != column_end.has_value()) {
    return core::failure(core::FailureCode::invalid,
                         "columnStart/columnEnd: Column anchors must provide both start and end values.");
  }
  if (column_start) {
    if (*column_start < 1)
      return core::failure(core::FailureCode::invalid, "columnStart: Column anchors must be positive.");
    if (*column_end < 1)
      return core::failure(core::FailureCode::invalid, "columnEnd: Column anchors must be positive.");
    if (*line_start == end && *column_end < *column_start) {
      return core::failure(core::FailureCode::invalid,
                           "columnEnd: Column end must be on or after the starting column.");
    }
  } else if (selected_text) {
    // Selected text needs columns to place it, while columns without the text are accepted.
    return core::failure(core::FailureCode::invalid,
                         "selectedText: Text selections require both start and end columns.");
  }

  // The project id is not used; the call is here to fail with `not_found` for an unknown task
  // before the sources are asked.
  TESSELLAR_TRY(task_project_id(db, task_id));
  auto references = TESSELLAR_TRY(comment_sources().file_references(db, task_id));
  // Points into `references`, which has to stay alive and unchanged for as long as this is read.
  const records::TaskFileReference* match = nullptr;
  for (const auto& reference : references) {
    if (reference.repository_id == *repository_id && reference.relative_path == *relative_path) {
      match = &reference;
      break;
    }
  }
  if (!match) {
    return core::failure(core::FailureCode::invalid, "relativePath: No tracked task file reference matched " +
                                                         *relative_path + " in repository " + *repository_id + ".");
  }

  // The path recorded with the reference wins. The caller's path is used only when none is
  // recorded, and only after it was confined to the task's repositories. With neither, git is not
  // asked and the anchor carries the default state.
  std::optional<std::string> file_path = match->absolute_path;
  if (!file_path && absolute_path) {
    file_path = TESSELLAR_TRY(confine_absolute_path(db, task_id, *repository_id, *absolute_path));
  }
  CommentAnchorGitState git;
  if (file_path) {
    git = TESSELLAR_TRY(resolve_comment_anchor_metadata(*file_path));
  }

  TaskCommentFileAnchor file;
  file.repository_id = *repository_id;
  file.relative_path = *relative_path;
  file.line_start = *line_start;
  file.line_end = end;
  file.column_start = column_start;
  file.column_end = column_end;
  file.selected_text = selected_text;
  // The git state is written both into the anchor and beside it in the result; the two must agree.
  file.commit_hash = git.commit_hash;
  file.has_uncommitted_changes = git.has_uncommitted_changes;
  ResolvedCommentAnchor resolved;
  resolved.anchor = TaskCommentAnchor{std::move(file)};
  resolved.commit_hash = git.commit_hash;
  resolved.has_uncommitted_changes = git.has_uncommitted_changes;
  return resolved;
}

// Finds the commented file in the task's current pull request view and derives an ordinary file
// anchor from it, with the diff anchor kept alongside. Git is not run here: the commit and the
// uncommitted-changes flag come from the request and the view.
core::Outcome<ResolvedCommentAnchor> resolve_pr_comment_anchor(const Connection& db, const std::string& task_id,
                                                               const TaskDiffCommentAnchor& diff_anchor,
                                                               std::optional<std::int64_t> column_start,
                                                               std::optional<std::int64_t> column_end,
                                                               const std::optional<std::string>& selected_text) {
  // The kind is compared after trimming, the side below exactly as given.
  if (core::trim_white_space(diff_anchor.kind) != "task_pr") {
    return core::failure(core::FailureCode::invalid, "diffAnchor.kind: PR comments currently support only `task_pr`.");
  }
  const bool old_side = diff_anchor.side == "old";
  if (!old_side && diff_anchor.side != "new") {
    return core::failure(core::FailureCode::invalid,
                         "diffAnchor.side: PR comments must target the `old` or `new` side.");
  }
  if (column_start.has_value() != column_end.has_value()) {
    return core::failure(core::FailureCode::invalid,
                         "columnStart/columnEnd: Column anchors must provide both start and end values.");
  }
  if (column_start && *column_start < 1)
    return core::failure(core::FailureCode::invalid, "columnStart: Column anchors must be positive.");
  if (column_end && *column_end < 1)
    return core::failure(core::FailureCode::invalid, "columnEnd: Column anchors must be positive.");

  auto view = TESSELLAR_TRY(comment_sources().pull_request(db, task_id));
  // This and `file` below point into `view`, which must outlive them.
  const records::TaskPullRequestRepository* repository = nullptr;
  for (const auto& entry : view.repositories) {
    if (entry.repository_id == diff_anchor.repository_id) {
      repository = &entry;
      break;
    }
  }
  if (!repository) {
    return core::failure(core::FailureCode::invalid, "diffAnchor.repositoryId: Repository " +
                                                         diff_anchor.repository_id + " is not associated with task " +
                                                         task_id + ".");
  }
  // The first pass wants both paths equal, absence included: an added file without an old path
  // matches only an anchor without one.
  const records::TaskPullRequestFile* file = nullptr;
  if (diff_anchor.old_path || diff_anchor.new_path) {
    for (const auto& candidate : repository->files) {
      if (candidate.old_path == diff_anchor.old_path && candidate.new_path == diff_anchor.new_path) {
        file = &candidate;
        break;
      }
    }
  }
  if (!file) {
    // The second pass is for an anchor whose pair did not match, such as one naming only `b.cpp`
    // for a file renamed from `a.cpp`. It compares the new path, or else the old one, with the
    // name the view displays.
    const std::string display = diff_anchor.new_path.value_or(diff_anchor.old_path.value_or(""));
    for (const auto& candidate : repository->files) {
      if (candidate.display_path == display) {
        file = &candidate;
        break;
      }
    }
  }
  if (!file) {
    return core::failure(core::FailureCode::invalid, "diffAnchor: No current PR diff file matched " +
                                                         debug_optional(diff_anchor.old_path) + " / " +
                                                         debug_optional(diff_anchor.new_path) + " in repository " +
                                                         diff_anchor.repository_id + ".");
  }

  // Only the line numbers of the chosen side are read; those of the other side are neither checked
  // nor used for the derived anchor.
  const auto start = old_side ? diff_anchor.old_line_start : diff_anchor.new_line_start;
  if (!start) {
    return core::failure(core::FailureCode::invalid,
                         old_side ? "diffAnchor.oldLineStart: PR comments on the old side require a starting line."
                                  : "diffAnchor.newLineStart: PR comments on the new side require a starting line.");
  }
  // As with file anchors, a missing end means the starting line alone.
  const std::int64_t end = (old_side ? diff_anchor.old_line_end : diff_anchor.new_line_end).value_or(*start);
  if (*start < 1)
    return core::failure(core::FailureCode::invalid, "diffAnchor: PR comment line anchors must be positive.");
  if (end < *start)
    return core::failure(core::FailureCode::invalid,
                         "diffAnchor: PR comment line ranges must end on or after the start.");
  if (column_start && column_end && *start == end && *column_end < *column_start) {
    return core::failure(core::FailureCode::invalid, "columnEnd: Column end must be on or after the starting column.");
  }

  TaskCommentFileAnchor derived;
  derived.repository_id = diff_anchor.repository_id;
  // The new path is preferred even for a comment on the old side, so a file renamed from `a.cpp`
  // to `b.cpp` is anchored at `b.cpp`. A deleted file without a new path falls back to its old
  // one, and the displayed name comes last.
  derived.relative_path = file->new_path.value_or(file->old_path.value_or(file->display_path));
  derived.line_start = *start;
  derived.line_end = end;
  derived.column_start = column_start;
  derived.column_end = column_end;
  derived.selected_text = selected_text;
  // The head commit named by the caller wins over the view's, so a comment written on an earlier
  // diff keeps that diff's commit after the branch has moved.
  derived.commit_hash = diff_anchor.head_commit_hash ? diff_anchor.head_commit_hash : repository->head_commit_hash;
  derived.has_uncommitted_changes = repository->has_uncommitted_changes;

  ResolvedCommentAnchor resolved;
  // These copies must come before `derived` is moved into the anchor, which may leave its hash
  // empty.
  resolved.commit_hash = derived.commit_hash;
  resolved.has_uncommitted_changes = derived.has_uncommitted_changes;
  resolved.anchor = TaskCommentAnchor{std::move(derived)};
  // Kept because the derived anchor does not record which side its line numbers belong to.
  resolved.diff_anchor = diff_anchor;
  return resolved;
}

// Chooses the resolver by what the request holds: a diff anchor, then a standard anchor, then the
// loose fields. The first form found decides, and the fields of a later form are not merged into
// it.
core::Outcome<ResolvedCommentAnchor> resolve_comment_anchor(const Connection& db, const std::string& task_id,
                                                            const CommentAnchorRequest& request) {
  if (request.anchor && request.diff_anchor) {
    return core::failure(
        core::FailureCode::invalid,
        "anchor/diffAnchor: Comments must target either a standard anchor or a PR diff anchor, not both.");
  }
  if (request.diff_anchor) {
    return resolve_pr_comment_anchor(db, task_id, *request.diff_anchor, request.column_start, request.column_end,
                                     request.selected_text);
  }
  if (request.anchor) {
    if (const auto* file = std::get_if<TaskCommentFileAnchor>(&request.anchor->value)) {
      // The range and selected text come from the anchor itself; of the loose fields only the
      // absolute path is used here.
      return resolve_file_comment_anchor(db, task_id, non_empty(file->repository_id), non_empty(file->relative_path),
                                         request.absolute_path, file->line_start, file->line_end, file->column_start,
                                         file->column_end, file->selected_text);
    }
    // `std::get` throws on a mismatch, so this line relies on the page anchor being the only other
    // alternative. A new kind of anchor needs its own branch above.
    return resolve_dom_anchor(db, task_id, std::get<TaskCommentDomAnchor>(request.anchor->value));
  }
  // One loose field is enough to ask for a file anchor, so an incomplete request, say only an
  // ending line, fails by naming what is missing instead of losing its position. An absolute path
  // alone does not count and falls through.
  if (request.repository_id || request.relative_path || request.selected_text || request.line_start ||
      request.line_end || request.column_start || request.column_end) {
    return resolve_file_comment_anchor(db, task_id, request.repository_id, request.relative_path, request.absolute_path,
                                       request.line_start, request.line_end, request.column_start, request.column_end,
                                       request.selected_text);
  }
  // Nothing to anchor is a success: the comment belongs to the task without a position.
  return ResolvedCommentAnchor{};
}

}  // namespace tessellar::tasks
