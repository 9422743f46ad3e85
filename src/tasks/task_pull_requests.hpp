#pragma once
// A task's changes shown as a pull request: per linked repository, the files changed since the work branched off
// the default branch, each committed, uncommitted or both, with its patch. Computed from git on every request and
// never stored. git runs with the user's output settings neutralised and every ref after "--end-of-options".
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/tasks.hpp"

namespace tessellar::tasks {

// The base of a repository without commits: git's empty tree.
inline constexpr std::string_view git_empty_tree_id = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// Untracked text files larger than this are listed with their line count but without their patch, and say so.
inline constexpr std::int64_t max_untracked_patch_bytes = 1024 * 1024;
// How far git looks for a NUL byte to call a file binary.
inline constexpr std::size_t git_binary_probe_bytes = 8000;

// Whether git calls these bytes binary: a NUL among the first ones it looks at.
inline bool looks_binary_to_git(std::string_view bytes) {
  return bytes.substr(0, git_binary_probe_bytes).find('\0') != std::string_view::npos;
}

struct ReviewRepositoryTarget {
  std::string repository_id;
  std::string repository_name;
  std::string repository_slug;
  std::optional<std::string> managed_repository_path;
  std::optional<std::string> task_worktree_path;
  std::optional<std::string> default_branch;
};

struct NameStatusEntry {
  std::string change_type;
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
};

struct ParsedPatchSegment {
  std::string change_type;
  std::string display_path;
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  std::string patch;
  std::int64_t additions = 0;
  std::int64_t deletions = 0;
  bool is_binary = false;
};

// The task's workspace as its review sees it: that of the assignment working its current lane, else (between worker
// lanes, the user's review among them) that of the last worker's lane, where the work was left. None when no worker
// has had the task, or the task is finished. File references, the task's repositories and the file viewer resolve
// against the same one.
core::Outcome<std::optional<std::string>> task_review_workspace(const core::sqlite::Connection& db,
                                                                std::string_view task_id);

core::Outcome<records::TaskPullRequestDetail> get_task_pull_request(const core::sqlite::Connection& db,
                                                                    std::string_view task_id);
core::Outcome<records::TaskPullRequestRepository> build_repository_pull_request_detail(
    const ReviewRepositoryTarget& target);
records::TaskPullRequestRepository build_unavailable_repository(const ReviewRepositoryTarget& target,
                                                                std::string reason);

core::Outcome<std::string> git_stdout(const std::string& directory, const std::vector<std::string>& args);
core::Outcome<std::optional<std::string>> git_optional_trimmed_stdout(const std::string& directory,
                                                                      const std::vector<std::string>& args);

core::Outcome<std::vector<NameStatusEntry>> parse_name_status_entries(std::string_view text);
std::vector<NameStatusEntry> dedupe_name_status_entries(std::vector<NameStatusEntry> entries);
core::Outcome<std::vector<ParsedPatchSegment>> parse_patch_segments(std::string_view text);
// The same, the text taken in pieces of `piece` bytes as git's output comes through its pipe, a segment's boundary
// anywhere among them.
core::Outcome<std::vector<ParsedPatchSegment>> parse_patch_segments(std::string_view text, std::size_t piece);
core::Outcome<ParsedPatchSegment> parse_patch_segment(std::string_view text);
std::optional<std::string> normalize_patch_side_path(std::string_view text);
std::string normalize_repo_relative_path(std::string_view text);
std::string classify_origin(const std::string& key, const std::set<std::string>& committed,
                            const std::set<std::string>& uncommitted);
std::string file_key(const std::optional<std::string>& old_path, const std::optional<std::string>& new_path);
// A name as git writes it into a patch by default: as it is, or in double quotes with its control characters, double
// quotes and back slashes escaped C-style and every byte from 0x7f up as an octal escape.
std::string git_quoted_path(std::string_view name);
// A name as a review row shows it: as it is when it is UTF-8 text, else as git quotes it (which names its bytes).
std::string shown_git_name(std::string_view name);
// The name on disk that `path` stands for: where it ends in git's quoted form of a name that is not UTF-8 (as
// shown_git_name shows it, below a folder or alone), that name's bytes; else `path` as it is.
std::string git_name_on_disk(std::string_view path);
// The row of an untracked file at `path` that could not be read, saying why.
records::TaskPullRequestFile unreadable_untracked_file(const std::string& path, const core::Failure& why);
// An untracked file of the checkout at `root` as git shows it once intended to add (git add -N), without the index
// line: its mode, line count, binary flag and patch.
core::Outcome<records::TaskPullRequestFile> untracked_file(const std::string& root, const std::string& path);

}  // namespace tessellar::tasks
