#pragma once
// File mentions in comments: "@path" or "$path", optionally "slug:path". The picker searches the task's repositories
// by prefix of the whole path or of the file name; after a comment is stored, each mention that names exactly one
// repository file becomes a task file reference. Both read a per-repository index of `git ls-files`, kept for ten
// seconds in one process-wide cache whose lock also makes index builds run one at a time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/comments.hpp"
#include "records/tasks.hpp"

namespace tessellar::tasks {

inline constexpr std::size_t max_indexed_repository_files = 50'000;
inline constexpr std::size_t max_mention_prefix_matches = 32;
inline constexpr std::chrono::milliseconds repository_index_max_age{10'000};

struct RepositorySearchRoot {
  std::string repository_id;
  std::string repository_name;
  std::string repository_slug;
  std::string root;
};

struct IndexedFile {
  std::string relative_path;
  std::string lower_path;
  std::string lower_name;
};

// The files sorted by bytes; prefix lookups go through the two orders below, each file's position ascending within
// equal keys, so a prefix's first matches are the files earliest in sorted order.
struct CachedRepositoryIndex {
  std::vector<IndexedFile> files;
  std::vector<std::uint32_t> by_lower_path;
  std::vector<std::uint32_t> by_lower_name;
  std::unordered_map<std::string, std::uint32_t> path_positions;  // lower-case path -> last file with it
  std::chrono::steady_clock::time_point built_at;

  // The first `max_mention_prefix_matches` positions whose lower-case path (or name) starts with `lower_prefix`.
  std::vector<std::uint32_t> path_prefix_matches(std::string_view lower_prefix) const;
  std::vector<std::uint32_t> name_prefix_matches(std::string_view lower_prefix) const;
};

struct MentionQuery {
  std::optional<std::string> repository_filter;
  std::string path;
};

MentionQuery parse_query(std::string_view text);
// Trimmed; leading "@", then "$", then "./" removed; backslashes as "/".
std::string normalize_mention_path(std::string_view text);
// The mention texts of a message, in order (sigils and trailing punctuation removed).
std::vector<std::string> find_file_mentions(std::string_view message);

// Builds the index from the listed paths (as `git ls-files -z` prints them, NUL-separated).
CachedRepositoryIndex build_repository_index(std::string_view listing);
// Shared and never changed once built.
core::Outcome<std::shared_ptr<const CachedRepositoryIndex>> repository_index(const std::string& root);

std::optional<RepositorySearchRoot> resolve_repository_search_root(const records::TaskRepository& repository);
core::Outcome<std::vector<RepositorySearchRoot>> mention_search_repositories(const core::sqlite::Connection& db,
                                                                             std::string_view task_id);

core::Outcome<std::vector<records::TaskCommentFileMentionCandidate>> search_task_comment_file_mentions_with_limit(
    const core::sqlite::Connection& db, std::string_view task_id, std::string_view query, std::size_t limit);
core::Outcome<std::vector<records::TaskFileReference>> add_file_references_for_comment_mentions(
    const core::sqlite::Connection& db, std::string_view task_id, std::string_view message);

}  // namespace tessellar::tasks
