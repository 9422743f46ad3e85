/*
 * Finds repository files by what a user types after "@" or "$" in a comment, and turns the
 * mentions in a message into file references of the task. Both uses first resolve the task's
 * repositories to directories on disk, then take a cached index of each directory from
 * repository_index, which lists the files with git when the cached one is missing or too old.
 * Typed text and listed paths pass through the same normalization and lower-casing, so they can be
 * compared byte by byte. Search matches prefixes of paths and file names, while a mention in a
 * message must match a whole path. The cache is shared by the whole process behind one mutex.
 */
#include "tasks/task_comment_file_mentions.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/text.hpp"
#include "projects/git.hpp"
#include "tasks/task_file_references.hpp"
#include "tasks/task_pull_requests.hpp"
#include "tasks/task_repositories.hpp"

namespace tessellar::tasks {

namespace fs = std::filesystem;
using core::sqlite::Connection;

namespace {

// Guards the map below. The indexes in it are const and held by shared pointer, so a caller goes
// on reading its index without the lock, even after a newer one has replaced it in the map.
std::mutex file_index_cache_mutex;
std::map<std::string, std::shared_ptr<const CachedRepositoryIndex>> file_index_cache;

// Returns the positions of files whose key starts with the prefix, in ascending order. `order`
// must be sorted by that same key, since then the matches form one unbroken run that begins at the
// lower bound. Say position 1 is "src/App.ts" and 2 is "src/app.css": by lower-case path the order
// is 2, 1, so the prefix "src/app" finds the run 2, 1 and returns 1, 2. An empty prefix matches
// all files.
std::vector<std::uint32_t> prefix_matches(const std::vector<IndexedFile>& files,
                                          const std::vector<std::uint32_t>& order, std::string IndexedFile::*key,
                                          std::string_view prefix) {
  auto lo = std::lower_bound(order.begin(), order.end(), prefix,
                             [&](std::uint32_t p, std::string_view v) { return files[p].*key < v; });
  std::vector<std::uint32_t> out;
  for (auto it = lo; it != order.end() && std::string_view(files[*it].*key).starts_with(prefix); ++it)
    out.push_back(*it);
  // The cut keeps the smallest positions, which are the first files in path order, and not the
  // first of the run. Partitioning before the sort avoids sorting a long run, such as the one an
  // empty prefix gives.
  if (out.size() > max_mention_prefix_matches) {
    std::nth_element(out.begin(), out.begin() + max_mention_prefix_matches, out.end());
    out.resize(max_mention_prefix_matches);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Slash, colon and full stop are absent here because they occur inside paths and in the
// "slug:path" form. A full stop that ends a sentence is stripped afterwards.
bool ends_mention(UChar32 c) {
  return u_isUWhiteSpace(c) || c == '"' || c == '\'' || c == ')' || c == ',' || c == ';' || c == '>' || c == ']' ||
         c == '}';
}

}  // namespace

std::vector<std::uint32_t> CachedRepositoryIndex::path_prefix_matches(std::string_view lower_prefix) const {
  return prefix_matches(files, by_lower_path, &IndexedFile::lower_path, lower_prefix);
}

std::vector<std::uint32_t> CachedRepositoryIndex::name_prefix_matches(std::string_view lower_prefix) const {
  return prefix_matches(files, by_lower_name, &IndexedFile::lower_name, lower_prefix);
}

std::string normalize_mention_path(std::string_view text) {
  std::string_view s = core::trim_white_space(text);
  while (s.starts_with('@')) s.remove_prefix(1);
  while (s.starts_with('$')) s.remove_prefix(1);
  while (s.starts_with("./")) s.remove_prefix(2);
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Splits "slug:path" at the first colon: "Web:src/a.ts" gives the filter "web" and the path
// "src/a.ts". With no colon, or with nothing but white space before it, there is no filter and the
// whole text is the path. The path still has to go through normalize_mention_path.
MentionQuery parse_query(std::string_view text) {
  std::string s(core::trim_white_space(text));
  std::replace(s.begin(), s.end(), '\\', '/');
  const auto colon = s.find(':');
  if (colon != std::string::npos) {
    const auto filter = core::trim_white_space(std::string_view(s).substr(0, colon));
    if (!filter.empty()) return {core::ascii_lower(filter), s.substr(colon + 1)};
  }
  return {std::nullopt, s};
}

// Returns the mentions in message order, without their sign and with repeats kept. After "$" any
// text counts, but after "@" it must contain a slash, colon or full stop, so "@anna" is left alone
// while "@main.cpp" and "$README" are taken.
std::vector<std::string> find_file_mentions(std::string_view message) {
  std::vector<std::string> out;
  const auto* data = reinterpret_cast<const std::uint8_t*>(message.data());
  const auto length = static_cast<std::int32_t>(message.size());
  std::int32_t i = 0;
  UChar32 previous = U_SENTINEL;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(data, i, length, c);
    const bool glued = previous != U_SENTINEL && (u_isalnum(previous) || previous == '-' || previous == '.' ||
                                                  previous == '/' || previous == '_');
    previous = c;
    if ((c != '@' && c != '$') || glued) continue;
    std::int32_t end = i;
    while (end < length) {
      std::int32_t next = end;
      UChar32 d;
      U8_NEXT(data, next, length, d);
      // U8_NEXT yields a negative value for malformed bytes. They are kept as part of the mention
      // and do not end it.
      if (d >= 0 && ends_mention(d)) break;
      end = next;
    }
    // The sign itself is left out, as `i` already stands behind it. In "see @src/a.ts." the scan
    // runs to the end of the message, and the loop below drops the final full stop, leaving
    // "src/a.ts".
    std::string_view text = message.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(end - i));
    while (!text.empty() && (text.back() == '!' || text.back() == '.' || text.back() == '?')) text.remove_suffix(1);
    text = core::trim_white_space(text);
    if (!text.empty() &&
        (message[static_cast<std::size_t>(start)] == '$' || text.find_first_of("/:.") != std::string_view::npos))
      out.emplace_back(text);
    // The mention's text is consumed; the scan goes on after it.
    if (end > i) {
      std::int32_t back = end;
      U8_PREV(data, 0, back, previous);
      i = end;
    }
  }
  return out;
}

// Builds the index from a listing whose names are separated by NUL. Paths are sorted first, so a
// file's position is also its rank in path order; the prefix searches rely on this when they cut
// and sort by position. An empty listing gives an empty index.
CachedRepositoryIndex build_repository_index(std::string_view listing) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < listing.size()) {
    auto end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string line(listing.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A name that is not UTF-8 as the review shows it, which opens by its bytes.
    auto path = shown_git_name(normalize_mention_path(line));
    if (!path.empty()) paths.push_back(std::move(path));
  }
  // Duplicates do occur: git lists a conflicted file once for each stage, and normalizing can make
  // two names equal. Sorting must come before both the removal, which sees just neighbours, and
  // the cut, which then keeps the first paths in order.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (paths.size() > max_indexed_repository_files) paths.resize(max_indexed_repository_files);

  CachedRepositoryIndex index;
  index.files.reserve(paths.size());
  for (auto& path : paths) {
    IndexedFile f;
    f.lower_path = core::ascii_lower(path);
    const fs::path as_path(path);
    const auto name = as_path.filename().string();
    if (!name.empty() && name != "." && name != "..") f.lower_name = core::ascii_lower(name);
    // The move comes last because the lower-case path and the file name are both taken from `path`
    // above.
    f.relative_path = std::move(path);
    index.files.push_back(std::move(f));
  }
  const auto count = static_cast<std::uint32_t>(index.files.size());
  index.by_lower_path.resize(count);
  index.by_lower_name.resize(count);
  index.path_positions.reserve(count);
  for (std::uint32_t p = 0; p < count; ++p) {
    index.by_lower_path[p] = index.by_lower_name[p] = p;
    // Paths that differ just in case share one key, and the later position replaces the earlier.
    // With "A.txt" at 0 and "a.txt" at 1, the key "a.txt" leads to 1.
    index.path_positions[index.files[p].lower_path] = p;
  }
  auto order_by = [&](std::string IndexedFile::*key) {
    return [&index, key](std::uint32_t a, std::uint32_t b) {
      const auto& ka = index.files[a].*key;
      const auto& kb = index.files[b].*key;
      // Equal keys are common among file names, for instance one "index.ts" per folder. Falling
      // back to the position gives a fixed order, which std::sort alone does not promise for equal
      // elements.
      return ka < kb || (ka == kb && a < b);
    };
  };
  std::sort(index.by_lower_path.begin(), index.by_lower_path.end(), order_by(&IndexedFile::lower_path));
  std::sort(index.by_lower_name.begin(), index.by_lower_name.end(), order_by(&IndexedFile::lower_name));
  index.built_at = std::chrono::steady_clock::now();
  return index;
}

// Answers from the cache while the index is no older than repository_index_max_age, and otherwise
// builds and stores a new one. Files created in between therefore do not show up until that age
// has passed.
core::Outcome<std::shared_ptr<const CachedRepositoryIndex>> repository_index(const std::string& root) {
  // Held across git as well, so that index builds run one at a time.
  std::lock_guard lock(file_index_cache_mutex);
  if (auto it = file_index_cache.find(root); it != file_index_cache.end()) {
    if (std::chrono::steady_clock::now() - it->second->built_at <= repository_index_max_age) return it->second;
  }
  auto ran = projects::run_git_reviewing(root, {"ls-files", "--cached", "--others", "--exclude-standard", "-z"});
  if (!ran) return core::with_context(ran.error(), fmt::format("Unable to enumerate repository files at {}", root));
  // Two failures are told apart: if git could not be run, the error goes out and nothing is
  // cached; if it ran but did not succeed, an empty index is stored and serves until it expires.
  auto index = std::make_shared<CachedRepositoryIndex>(ran->succeeded() ? build_repository_index(ran->stdout_text)
                                                                        : build_repository_index(""));
  file_index_cache[root] = index;
  return std::shared_ptr<const CachedRepositoryIndex>(std::move(index));
}

// Tries the task's own worktree first, so that files as they stand in the task are found, then the
// managed repository, then the source path if the source is local. The first that is an existing
// directory wins. The error code overload makes an unreachable path count as absent instead of
// throwing.
std::optional<RepositorySearchRoot> resolve_repository_search_root(const records::TaskRepository& repository) {
  std::vector<std::string> candidates;
  if (repository.task_worktree_path) candidates.push_back(*repository.task_worktree_path);
  if (repository.managed_repository_path) candidates.push_back(*repository.managed_repository_path);
  if (repository.source_path && repository.source_kind == "local") candidates.push_back(*repository.source_path);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec))
      return RepositorySearchRoot{repository.repository_id, repository.repository_name, repository.repository_slug,
                                  candidate};
  }
  return std::nullopt;
}

core::Outcome<std::vector<RepositorySearchRoot>> mention_search_repositories(const Connection& db,
                                                                             std::string_view task_id) {
  auto cwd = TESSELLAR_TRY(task_review_workspace(db, task_id));
  auto repositories = TESSELLAR_TRY(load_task_repositories(db, task_id, cwd));
  std::vector<RepositorySearchRoot> roots;
  // Repositories without a usable directory drop out here, so the number of roots can be smaller
  // than the number of the task's repositories.
  for (const auto& r : repositories)
    if (auto root = resolve_repository_search_root(r)) roots.push_back(std::move(*root));
  return roots;
}

// Fills the list repository by repository until the limit is reached, with path matches ahead of
// file name matches within each. Later repositories may thus contribute nothing. A failing index
// ends the whole search with its error.
core::Outcome<std::vector<records::TaskCommentFileMentionCandidate>> search_task_comment_file_mentions_with_limit(
    const Connection& db, std::string_view task_id, std::string_view query, std::size_t limit) {
  auto roots = TESSELLAR_TRY(mention_search_repositories(db, task_id));
  std::vector<records::TaskCommentFileMentionCandidate> out;
  if (roots.empty()) return out;
  const auto parsed = parse_query(query);
  const std::string lower = core::ascii_lower(normalize_mention_path(parsed.path));
  std::set<std::pair<std::string, std::string>> produced;
  for (const auto& root : roots) {
    if (parsed.repository_filter && *parsed.repository_filter != root.repository_slug) continue;
    auto index = TESSELLAR_TRY(repository_index(root.root));
    std::vector<std::uint32_t> taken;
    for (auto list : {index->path_prefix_matches(lower), index->name_prefix_matches(lower)}) {
      for (auto p : list) {
        // This leaves just the inner loop, but the name list then stops at the same test on its
        // first step. A file that matches by both path and name is taken once.
        if (taken.size() >= limit) break;
        if (std::find(taken.begin(), taken.end(), p) == taken.end()) taken.push_back(p);
      }
    }
    for (auto p : taken) {
      const auto& path = index->files[p].relative_path;
      // Guards against two roots of the same repository offering the same path twice.
      if (!produced.emplace(root.repository_id, path).second) continue;
      records::TaskCommentFileMentionCandidate c;
      c.repository_id = root.repository_id;
      c.repository_name = root.repository_name;
      c.repository_slug = root.repository_slug;
      c.relative_path = path;
      // Counts all roots, not those that pass the filter, so the inserted text stays unambiguous
      // for the whole task. With several roots, "$web:src/a.ts" is inserted, which
      // find_file_mentions and parse_query later split into "web" and "src/a.ts".
      if (roots.size() == 1) {
        c.display_text = path;
        c.insert_text = "$" + path;
      } else {
        c.display_text = fmt::format("{} \u2014 {}", path, root.repository_name);
        c.insert_text = fmt::format("${}:{}", root.repository_slug, path);
      }
      out.push_back(std::move(c));
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

// Adds a reference for each mention that leads to one clear file and returns just the new ones.
// Mentions that match nothing are passed over silently, while a failing index or insert ends the
// run with an error.
core::Outcome<std::vector<records::TaskFileReference>> add_file_references_for_comment_mentions(
    const Connection& db, std::string_view task_id, std::string_view message) {
  std::vector<records::TaskFileReference> added;
  auto roots = TESSELLAR_TRY(mention_search_repositories(db, task_id));
  if (roots.empty()) return added;
  auto cwd = TESSELLAR_TRY(task_review_workspace(db, task_id));
  auto existing = TESSELLAR_TRY(load_task_file_references(db, task_id, cwd));
  std::set<std::pair<std::string, std::string>> handled;
  // Starting from the references the task already has means that mentioning such a file adds
  // nothing; the same set catches repeats within the message.
  for (const auto& r : existing) handled.emplace(r.repository_id, r.relative_path);
  for (const auto& mention : find_file_mentions(message)) {
    const auto parsed = parse_query(mention);
    const std::string lower = core::ascii_lower(normalize_mention_path(parsed.path));
    // A mention such as "$web:" has a filter but no path and names no file.
    if (lower.empty()) continue;
    std::vector<std::pair<std::string, std::string>> hits;
    for (const auto& root : roots) {
      if (parsed.repository_filter && *parsed.repository_filter != root.repository_slug) continue;
      auto index = TESSELLAR_TRY(repository_index(root.root));
      if (auto it = index->path_positions.find(lower); it != index->path_positions.end())
        hits.emplace_back(root.repository_id, index->files[it->second].relative_path);
    }
    // Without a filter, exactly one repository may contain the path: if "README.md" exists in two,
    // the mention is ambiguous and skipped. With a filter the user has chosen, so the first hit is
    // taken.
    if (hits.empty() || (!parsed.repository_filter && hits.size() != 1)) continue;
    const auto& hit = hits.front();
    if (!handled.insert(hit).second) continue;
    auto reference = TESSELLAR_TRY(add_task_file_reference(db, task_id, {hit.first, hit.second}));
    added.push_back(std::move(reference));
  }
  return added;
}

}  // namespace tessellar::tasks
