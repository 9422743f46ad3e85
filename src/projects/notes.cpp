/*
 * Lists, reads, writes, copies, moves and deletes markdown notes kept in the docs directories of a
 * project and its repositories. An operation on a location first normalises it as text, then looks
 * up the project in the database, maps the location to a path and checks with links resolved that
 * the path stays inside docs; only then does it touch the file. Copies and moves prepare both ends
 * this way before they change anything. Nothing is cached between calls: the database supplies
 * ids, slugs and local paths, and the file system holds the notes. Failures travel back as Outcome
 * values, and successful changes return the normalised location.
 */
#include "projects/notes.hpp"

#include <fcntl.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "projects/projects.hpp"

namespace tessellar::projects {
namespace fs = std::filesystem;
using records::NoteDetail;
using records::NoteLocation;
using records::NoteTreeNode;

namespace {

// Shared by the textual check for ".." and the later check with links resolved, so both refusals
// read the same.
constexpr std::string_view outside_docs_error = "path: Paths must stay inside docs/.";
constexpr std::string_view descendant_error =
    "path: Destination cannot be the same directory or a descendant of the source directory.";
constexpr std::string_view invalid_utf8_error = "stream did not contain valid UTF-8";

// Lowercases by Unicode rules under the root locale, so the result does not vary with the
// machine's language settings. It serves as a sort key for listings and to compare names in
// same_entry; "README.MD" becomes "readme.md".
std::string lower(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// Tests the last three bytes in either letter case, so "plan.MD" passes and "plan.markdown" does
// not. The length check comes first because size() - 3 would wrap around for a shorter name.
bool ends_with_markdown(std::string_view name) {
  if (name.size() < 3) return false;
  const auto tail = name.substr(name.size() - 3);
  return tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') && (tail[2] == 'd' || tail[2] == 'D');
}

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

// A hidden name beside `path` for a rename in two steps.
fs::path temporary_sibling(const fs::path& path) {
  // Staying in the same directory keeps the rename on one file system, and the leading dot makes
  // list_tree_nodes skip the entry if it is ever left behind. For "a.md" the name has the form
  // ".a.md.tmp-<pid>-<uuid>".
  fs::path temporary = path;
  temporary.replace_filename(
      fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), core::generate_uuid_hex()));
  return temporary;
}

// ---- the project and its roots ----------------------------------------------------------------------------------

// The project with the repository fields that locate a working tree.
core::Outcome<records::ProjectDetail> lookup_project(core::sqlite::Connection& connection,
                                                     std::string_view project_id) {
  auto query_error = [&](const auto& cause) {
    return core::with_context(cause, fmt::format("Unable to query project {}", project_id));
  };
  // Two levels of result: the outer one fails when the query fails, the inner one is empty when no
  // such project exists. The second case becomes not_found.
  auto found = find_project_summary(connection, project_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return core::failure(core::FailureCode::not_found, fmt::format("Project {} was not found", project_id));
  records::ProjectDetail project;
  project.id = std::move((*found)->id);
  project.slug = std::move((*found)->slug);
  project.name = std::move((*found)->name);

  // Only the fields that locate a working tree, with this lookup's own error text.
  auto repositories = connection.prepare(
      "SELECT id, slug, name, local_path FROM repositories WHERE project_id = ?1 ORDER BY updated_at DESC, name ASC");
  if (!repositories) return query_error(repositories.error());
  if (auto bound = repositories->bind_all(project_id); !bound) return query_error(bound.error());
  // step() yields an error, true for a row, or false after the last row; a project without
  // repositories leaves the list empty.
  while (true) {
    auto next = repositories->step();
    if (!next) return query_error(next.error());
    if (!*next) break;
    records::RepositoryRecord repository;
    repository.id = repositories->column_text(0);
    repository.project_id = project.id;
    repository.slug = repositories->column_text(1);
    repository.name = repositories->column_text(2);
    // Stays empty when the column is NULL, which is what sends repository_docs to the managed
    // checkout.
    repository.repository_path = repositories->column_optional_text(3);
    project.repositories.push_back(std::move(repository));
  }
  return project;
}

// A recorded local path wins over the managed checkout: with "/work/app" the notes are in
// "/work/app/docs". The directory need not exist.
fs::path repository_docs(const fs::path& root, const records::ProjectDetail& project,
                         const records::RepositoryRecord& repository) {
  const fs::path tree = repository.repository_path
                            ? fs::path(*repository.repository_path)
                            : core::managed_repository_checkout_dir(root, project.slug, repository.slug);
  return tree / "docs";
}

// Both paths are kept as built, with symbolic links unresolved, so that later deletes and renames
// act on the name itself and not on a link's target. For an empty location path the two are equal.
struct ResolvedLocation {
  fs::path docs;  // the scope's docs directory
  fs::path path;  // the location inside it
};

// Splits at each slash and keeps empty pieces: "a//b/" gives "a", "", "b", "", while an empty path
// gives no pieces at all. The loop runs while start <= size so that the empty piece after a
// trailing slash is still produced. The views point into the argument, which must outlive them.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    segments.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// The location's path, refused when, with every symbolic link resolved, it would lie outside its docs directory.
core::Outcome<ResolvedLocation> resolve_location_path(core::sqlite::Connection& connection, std::string_view project_id,
                                                      const NoteLocation& location) {
  auto project = lookup_project(connection, project_id);
  if (!project) return std::unexpected(std::move(project.error()));
  auto root = TESSELLAR_TRY(core::default_tessellar_root());

  ResolvedLocation resolved;
  if (location.scope == "project") {
    resolved.docs = core::project_root(root, project->slug) / "docs";
  } else {
    if (!location.repository_id)
      return core::failure(core::FailureCode::invalid, "repositoryId: Repository notes require repositoryId.");
    // The id is searched only among this project's repositories, so a location cannot reach the
    // notes of another project's repository.
    const auto repository = std::find_if(project->repositories.begin(), project->repositories.end(),
                                         [&](const auto& r) { return r.id == *location.repository_id; });
    if (repository == project->repositories.end()) {
      return core::failure(core::FailureCode::invalid, fmt::format("Repository {} does not belong to project {}",
                                                                   *location.repository_id, project_id));
    }
    resolved.docs = repository_docs(root, *project, *repository);
  }
  resolved.path = resolved.docs;
  // No segment contains a slash, so none can be an absolute path, which operator/= would let
  // replace the docs prefix.
  for (const auto segment : segments_of(location.path)) resolved.path /= std::string(segment);

  std::error_code ec;
  // weakly_canonical resolves the part of a path that exists and appends the rest, so a note that
  // is yet to be created can be checked too. The docs directory is resolved as well, because it
  // may itself be reached through a link and both sides must be compared in the same form.
  const fs::path real_docs = fs::weakly_canonical(resolved.docs, ec);
  if (ec) return core::failure(fmt::format("Unable to resolve note path {}: {}", resolved.docs.string(), ec.message()));
  const fs::path real_path = fs::weakly_canonical(resolved.path, ec);
  if (ec) return core::failure(fmt::format("Unable to resolve note path {}: {}", resolved.path.string(), ec.message()));
  // With a link docs/x that points to /srv/other, the location "x/a.md" passes the textual checks
  // but resolves to /srv/other/a.md and is refused here.
  if (!platform::path_lies_within(real_path, real_docs))
    return core::failure(core::FailureCode::invalid, std::string(outside_docs_error));
  return resolved;
}

// The repository id is ignored for project scope, since normalize_note_location keeps an id that
// was given there although it has no effect on the path.
bool same_root(const NoteLocation& a, const NoteLocation& b) {
  if (a.scope != b.scope) return false;
  return a.scope == "project" || a.repository_id == b.repository_id;
}

// ---- files ------------------------------------------------------------------------------------------------------

struct ReadFailure {
  // Set only when open reports ENOENT. A path that runs through a regular file gives ENOTDIR and
  // counts as an ordinary error.
  bool missing = false;
  std::string reason;
};

// Reads to the end of the file and only then validates, so a character split between two 64 KiB
// chunks is judged whole. A directory can be opened read-only, but the read that follows fails, so
// it comes back as an error and not as empty text.
std::expected<std::string, ReadFailure> read_utf8(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadFailure{errno == ENOENT, errno_text(errno)});
  std::string bytes;
  char buffer[65536];
  int error = 0;
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before it delivered data; trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved at once, because close() below may overwrite errno.
      error = errno;
      break;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (error != 0) return std::unexpected(ReadFailure{false, errno_text(error)});
  if (!json::valid_utf8(bytes.data(), bytes.data() + bytes.size())) {
    return std::unexpected(ReadFailure{false, std::string(invalid_utf8_error)});
  }
  return bytes;
}

// Missing parent directories are created, so a note can be written straight into a new folder.
// They remain if the write itself then fails.
core::Outcome<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) {
    return core::failure(fmt::format("Path {} has no parent directory", path.string()));
  }
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return core::failure(fmt::format("Unable to create note directory {}: {}", parent.string(), ec.message()));
  // Only a file is replaced: a directory at the note's path stays, and the failure names the note.
  if (struct stat existing{}; ::lstat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    return core::failure(fmt::format("Unable to replace note {}: {}", path.string(), errno_text(EISDIR)));
  }
  // Temporary file beside, synced, renamed over the old note: a reader sees the old note or the new one.
  TESSELLAR_TRY(platform::atomic_write_named_file(path, bytes, "note"));
  return {};
}

// A file that is already gone counts as deleted, so the call can be repeated. unlink acts on the
// name: for a symbolic link it removes the link and leaves the target.
core::Outcome<void> remove_note_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::failure(fmt::format("Unable to delete note {}: {}", path.string(), errno_text(errno)));
  }
  return {};
}

// Renames `from` to `to` by way of a hidden name beside `from`, so that two names of one file (letters differing
// only in case on a case-insensitive file system) end as the destination name without the file being deleted.
core::Outcome<void> rename_through_temporary(const fs::path& from, const fs::path& to, std::string_view kind) {
  const fs::path temporary = temporary_sibling(from);
  std::error_code ec;
  fs::rename(from, temporary, ec);
  if (ec) {
    return core::failure(fmt::format("Unable to move {} {} to {}: {}", kind, from.string(), to.string(), ec.message()));
  }
  fs::rename(temporary, to, ec);
  if (ec) {
    // Puts the entry back under its old name. The outcome goes into a separate error code so that
    // the message below still reports why the rename to the destination failed.
    std::error_code ignored;
    fs::rename(temporary, from, ignored);
    return core::failure(fmt::format("Unable to move {} {} to {}: {}", kind, from.string(), to.string(), ec.message()));
  }
  // Two hard links of one file: the rename above leaves both names in place.
  std::error_code ignored;
  // POSIX rename does nothing and reports success when both names are already links to the same
  // file, so the hidden name would stay behind. After an ordinary rename it no longer exists and
  // this condition is false.
  if (fs::exists(temporary, ignored) && fs::equivalent(temporary, to, ignored)) fs::remove(temporary, ignored);
  return {};
}

// Looks at the entry itself without following it; a missing path is not a link.
bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// Whether the two paths name one directory entry: the same path, or names that differ in letter case only on a
// file system that ignores case, or the same name under two names of one directory. Removing the source of a copy
// onto such a destination removes the destination too.
bool same_entry(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Equal text settles the question before any disk access, so it holds for paths that do not
  // exist too.
  if (a == b) return true;
  // A symbolic link is an entry of its own even when it leads to the other path, because removing
  // one does not remove the other's name.
  if (!fs::exists(a, ec) || !fs::exists(b, ec) || is_link(a) || is_link(b)) return false;
  // equivalent() is also true for hard links, hence the further tests on parent and name. Hard
  // links "a.md" and "b.md" in one directory are two entries, while "Plan.md" and "plan.md" that
  // reach the same file are treated as one.
  if (!fs::equivalent(a, b, ec) || ec) return false;
  if (!fs::equivalent(a.parent_path(), b.parent_path(), ec) || ec) return false;
  return lower(a.filename().string()) == lower(b.filename().string());
}

// Whether `destination`, or a directory above it, is the directory `source` under any of its names.
bool within_source_directory(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return false;
  // Climbs from the destination towards the root and compares by file identity, skipping levels
  // that do not exist yet. On a file system that ignores case, source docs/a and destination
  // docs/A/new match at docs/A.
  for (fs::path p = destination; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec) && fs::equivalent(p, source, ec)) return true;
    // The root directory is its own parent, so without this stop an absolute path would loop for
    // ever.
    if (p == p.parent_path()) break;
  }
  return false;
}

// Replaces a symbolic link at `path` by nothing, so a copy never writes through a link.
core::Outcome<void> drop_link(const fs::path& path, const fs::path& source_file) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (!ec && fs::is_symlink(status) && ::unlink(path.c_str()) != 0) {
    return core::failure(
        fmt::format("Unable to copy {} to {}: {}", source_file.string(), path.string(), errno_text(errno)));
  }
  return {};
}

// Merges into an existing destination: files with the same name are overwritten, others stay. The
// caller must first rule out a destination inside the source, since the recursion has no guard of
// its own. The first failure ends the copy and leaves what was already written.
core::Outcome<void> copy_directory_recursively(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (!fs::exists(source, ec))
    return core::failure(core::FailureCode::not_found,
                         fmt::format("Source directory {} was not found.", source.string()));

  if (auto dropped = drop_link(destination, source); !dropped) return dropped;
  fs::create_directories(destination, ec);
  if (ec) {
    return core::failure(
        fmt::format("Unable to create destination directory {}: {}", destination.string(), ec.message()));
  }
  fs::directory_iterator entries(source, ec);
  if (ec) return core::failure(fmt::format("Unable to read source directory {}: {}", source.string(), ec.message()));
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::failure(fmt::format("Unable to read directory entry: {}", ec.message()));
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    // Links are not followed here. They and other special entries match neither branch below and
    // are not copied.
    const auto status = it->symlink_status(ec);
    if (ec) return core::failure(fmt::format("Unable to inspect directory entry {}: {}", from.string(), ec.message()));
    if (fs::is_regular_file(status)) {
      // copy_file would otherwise follow a link standing at the target name and overwrite the file
      // it points to.
      if (auto dropped = drop_link(to, from); !dropped) return dropped;
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        return core::failure(fmt::format("Unable to copy {} to {}: {}", from.string(), to.string(), ec.message()));
      }
    } else if (fs::is_directory(status)) {
      if (auto copied = copy_directory_recursively(from, to); !copied) return copied;
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if all
  // entries had been read; only ec tells the two apart.
  if (ec) return core::failure(fmt::format("Unable to read directory entry: {}", ec.message()));
  return {};
}

core::Outcome<void> remove_note_directory(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // Tested before ec, because a missing path can set the error code as well, and here it means
  // there is nothing to delete.
  if (status.type() == fs::file_type::not_found) return {};
  // A regular file is refused with ENOTDIR. A symbolic link is let through, and remove_all then
  // removes the link and not the directory behind it.
  if (!ec && !fs::is_directory(status) && !fs::is_symlink(status)) {
    return core::failure(fmt::format("Unable to delete note directory {}: {}", path.string(), errno_text(ENOTDIR)));
  }
  if (!ec) fs::remove_all(path, ec);
  // An entry that vanishes while the tree is being deleted is no failure, since the goal is its
  // absence.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return core::failure(fmt::format("Unable to delete note directory {}: {}", path.string(), ec.message()));
  }
  return {};
}

// ---- listing ----------------------------------------------------------------------------------------------------

core::Outcome<std::vector<NoteTreeNode>> list_tree_nodes(const fs::path& directory, const std::string& prefix) {
  // Builds one level and recurses for subdirectories, carrying the path relative to docs in
  // `prefix`. Directories come before notes, each group sorted by lowercased name.
  std::vector<NoteTreeNode> nodes;
  std::error_code ec;
  // A project or repository that has no docs directory yet lists as empty instead of failing.
  if (!fs::exists(directory, ec)) return nodes;
  auto read_error = [&](const std::error_code& error) {
    return core::failure(fmt::format("Unable to read notes directory {}: {}", directory.string(), error.message()));
  };
  fs::directory_iterator entries(directory, ec);
  if (ec) return read_error(ec);

  // Holds the lowercased name beside the node so it is computed once per entry and not in every
  // comparison.
  struct Named {
    std::string key;
    NoteTreeNode node;
  };
  std::vector<Named> directories;
  std::vector<Named> notes;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return read_error(ec);
    const std::string name = platform::utf8_lossy(it->path().filename().native());
    // Also hides the temporary names made by temporary_sibling.
    if (name.starts_with('.')) continue;
    // With prefix "guides" and name "a.md" the node's path is "guides/a.md", the same form that a
    // NoteLocation path takes.
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    // Since links are not followed, a link back to a parent directory cannot cause endless
    // recursion; links are left out of the listing.
    const auto status = it->symlink_status(ec);
    if (ec) return read_error(ec);
    if (fs::is_directory(status)) {
      auto children = TESSELLAR_TRY(list_tree_nodes(it->path(), path));
      // A directory is listed even when it holds no notes, with an empty child list; a note has no
      // child list at all.
      directories.push_back({lower(name), NoteTreeNode{"directory", name, path, std::move(children)}});
    } else if (fs::is_regular_file(status) && ends_with_markdown(name)) {
      notes.push_back({lower(name), NoteTreeNode{"note", name, path, std::nullopt}});
    }
  }
  if (ec) return read_error(ec);
  const auto by_key = [](const Named& a, const Named& b) { return a.key < b.key; };
  std::stable_sort(directories.begin(), directories.end(), by_key);
  std::stable_sort(notes.begin(), notes.end(), by_key);
  for (auto& entry : directories) nodes.push_back(std::move(entry.node));
  for (auto& entry : notes) nodes.push_back(std::move(entry.node));
  return nodes;
}

core::Outcome<records::NotesRoot> build_notes_root(std::string scope, std::optional<std::string> repository_id,
                                                   std::string label, const fs::path& docs) {
  records::NotesRoot root;
  root.scope = std::move(scope);
  root.repository_id = std::move(repository_id);
  root.label = std::move(label);
  std::error_code ec;
  root.docs_exists = fs::symlink_status(docs, ec).type() != fs::file_type::not_found && !ec;
  auto children = TESSELLAR_TRY(list_tree_nodes(docs, ""));
  root.children = std::move(children);
  return root;
}

// ---- the steps shared by the operations -------------------------------------------------------------------------

struct Target {
  // The normalised location goes back to the caller, while the resolved paths are used for the
  // work on disk.
  NoteLocation location;
  ResolvedLocation resolved;
};

// Normalising comes first, so malformed input is refused before any database query.
core::Outcome<Target> prepare(core::sqlite::Connection& connection, std::string_view project_id,
                              const NoteLocation& location, bool allow_empty_path, bool require_markdown) {
  auto normalized = TESSELLAR_TRY(normalize_note_location(location, allow_empty_path, require_markdown));
  auto resolved = TESSELLAR_TRY(resolve_location_path(connection, project_id, normalized));
  return Target{std::move(normalized), std::move(resolved)};
}

struct Pair {
  Target source;
  Target destination;
};

// Both locations are normalised before either is resolved; a bad source is reported first.
core::Outcome<Pair> prepare_pair(core::sqlite::Connection& connection, std::string_view project_id,
                                 const NoteLocation& source, const NoteLocation& destination, bool directories) {
  // Directory operations drop the demand for an .md ending. An empty path is refused either way,
  // so docs itself can be neither source nor destination.
  auto from = TESSELLAR_TRY(normalize_note_location(source, false, !directories));
  auto to = TESSELLAR_TRY(normalize_note_location(destination, false, !directories));
  // The added slash limits the match to whole segments: from "a", the destination "a/b" is refused
  // but "ab" is allowed.
  if (directories && same_root(from, to) && (to.path == from.path || to.path.starts_with(from.path + "/"))) {
    return core::failure(core::FailureCode::invalid, std::string(descendant_error));
  }
  auto from_path = TESSELLAR_TRY(resolve_location_path(connection, project_id, from));
  auto to_path = TESSELLAR_TRY(resolve_location_path(connection, project_id, to));
  return Pair{{std::move(from), std::move(from_path)}, {std::move(to), std::move(to_path)}};
}

}  // namespace

core::Outcome<NoteLocation> normalize_note_location(const NoteLocation& location, bool allow_empty_path,
                                                    bool require_markdown) {
  NoteLocation result;
  const auto scope = core::trim_white_space(location.scope);
  if (scope != "repository" && scope != "project") {
    return core::failure(core::FailureCode::invalid, fmt::format("scope: Unsupported note scope {}.", scope));
  }
  result.scope = std::string(scope);

  if (location.repository_id) {
    const auto id = core::trim_white_space(*location.repository_id);
    // An id of white space only counts as not given.
    if (!id.empty()) result.repository_id = std::string(id);
  }
  if (result.scope == "repository" && !result.repository_id) {
    return core::failure(core::FailureCode::invalid, "repositoryId: Repository notes require repositoryId.");
  }

  const auto path = core::trim_white_space(location.path);
  if (path.empty()) {
    if (allow_empty_path) return result;
    return core::failure(core::FailureCode::invalid, "path: Path is required.");
  }
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // Only a leading "~/" is refused; a name that merely begins with a tilde, such as "~draft.md",
  // is an ordinary segment.
  if (slashed.starts_with('/') || slashed.starts_with("~/")) {
    return core::failure(core::FailureCode::invalid, "path: Paths must stay relative to docs/.");
  }
  // These views point into `slashed`, which must stay unchanged until the path is joined below.
  std::vector<std::string_view> kept;
  for (const auto segment : segments_of(slashed)) {
    const auto trimmed = core::trim_white_space(segment);
    if (trimmed.empty() || trimmed == ".") continue;
    // Refused wherever it stands, so even "a/../b.md", which would stay inside docs, is rejected.
    if (trimmed == "..") return core::failure(core::FailureCode::invalid, std::string(outside_docs_error));
    kept.push_back(trimmed);
  }
  // Input such as "." or "a path of blanks between slashes" is not empty at first but leaves no
  // segment, so it gets the same treatment as an empty path.
  if (kept.empty()) {
    if (allow_empty_path) return result;
    return core::failure(core::FailureCode::invalid, "path: Path is required.");
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) result.path += '/';
    result.path += kept[i];
  }
  if (require_markdown && !ends_with_markdown(result.path)) {
    return core::failure(core::FailureCode::invalid, "path: Note paths must end with .md.");
  }
  return result;
}

core::Outcome<records::NotesTree> list_project_notes(core::sqlite::Connection& connection,
                                                     std::string_view project_id) {
  auto project = lookup_project(connection, project_id);
  if (!project) return std::unexpected(std::move(project.error()));
  auto root = TESSELLAR_TRY(core::default_tessellar_root());

  records::NotesTree tree;
  tree.project_id = std::string(project_id);
  auto own = TESSELLAR_TRY(
      build_notes_root("project", std::nullopt, "Project", core::project_root(root, project->slug) / "docs"));
  tree.roots.push_back(std::move(own));

  // The pointers refer to elements of project->repositories, which must not grow or be reordered
  // while they are in use.
  std::vector<const records::RepositoryRecord*> repositories;
  for (const auto& repository : project->repositories) repositories.push_back(&repository);
  // The sort is stable, so repositories whose names differ only in case keep the query's order,
  // the most recently updated first.
  std::stable_sort(repositories.begin(), repositories.end(),
                   [](const auto* a, const auto* b) { return lower(a->name) < lower(b->name); });
  for (const auto* repository : repositories) {
    auto notes_root =
        build_notes_root("repository", repository->id, repository->name, repository_docs(root, *project, *repository));
    // One docs directory that cannot be read fails the whole listing; no partial tree is returned.
    if (!notes_root) return std::unexpected(std::move(notes_root.error()));
    tree.roots.push_back(std::move(*notes_root));
  }
  return tree;
}

core::Outcome<NoteDetail> get_project_note(core::sqlite::Connection& connection, std::string_view project_id,
                                           const NoteLocation& location) {
  auto target = TESSELLAR_TRY(prepare(connection, project_id, location, false, true));
  auto text = read_utf8(target.resolved.path);
  if (!text) {
    // A missing note is a normal answer, with empty text and the last field false; other read
    // failures are errors.
    if (text.error().missing) return NoteDetail{std::move(target.location), "", false};
    return core::failure(fmt::format("Unable to read note {}: {}", target.resolved.path.string(), text.error().reason));
  }
  return NoteDetail{std::move(target.location), std::move(*text), true};
}

core::Outcome<NoteDetail> update_project_note(core::sqlite::Connection& connection, std::string_view project_id,
                                              const NoteLocation& location, std::string_view markdown) {
  auto target = TESSELLAR_TRY(prepare(connection, project_id, location, false, true));
  TESSELLAR_TRY(write_file_atomically(target.resolved.path, markdown));
  return NoteDetail{std::move(target.location), std::string(markdown), true};
}

core::Outcome<NoteDetail> copy_project_note(core::sqlite::Connection& connection, std::string_view project_id,
                                            const NoteLocation& source, const NoteLocation& destination) {
  auto pair = TESSELLAR_TRY(prepare_pair(connection, project_id, source, destination, false));
  const fs::path& from = pair.source.resolved.path;
  auto text = read_utf8(from);
  // Unlike in get_project_note, a missing source is an error here.
  if (!text) return core::failure(fmt::format("Unable to read source note {}: {}", from.string(), text.error().reason));
  // An existing destination note is replaced without a question. The source text is already fully
  // in memory, so even a copy onto itself keeps the content.
  TESSELLAR_TRY(write_file_atomically(pair.destination.resolved.path, *text));
  return NoteDetail{std::move(pair.destination.location), std::move(*text), true};
}

core::Outcome<NoteDetail> move_project_note(core::sqlite::Connection& connection, std::string_view project_id,
                                            const NoteLocation& source, const NoteLocation& destination) {
  auto pair = TESSELLAR_TRY(prepare_pair(connection, project_id, source, destination, false));
  const fs::path& from = pair.source.resolved.path;
  const fs::path& to = pair.destination.resolved.path;
  // Read before anything changes, so a source that is missing or not valid UTF-8 stops the move
  // with both paths untouched. The text is also part of the result when the note is only renamed.
  auto text = read_utf8(from);
  if (!text) return core::failure(fmt::format("Unable to read source note {}: {}", from.string(), text.error().reason));

  if (same_entry(from, to)) {
    // Copying onto itself and deleting the source would delete the note.
    if (from != to) {
      TESSELLAR_TRY(rename_through_temporary(from, to, "note"));
    }
    return NoteDetail{std::move(pair.destination.location), std::move(*text), true};
  }
  // The source is removed only after the destination is written. If the write fails the source
  // remains; if the removal fails both notes exist.
  TESSELLAR_TRY(write_file_atomically(to, *text));
  TESSELLAR_TRY(remove_note_file(from));
  return NoteDetail{std::move(pair.destination.location), std::move(*text), true};
}

core::Outcome<NoteLocation> delete_project_note(core::sqlite::Connection& connection, std::string_view project_id,
                                                const NoteLocation& location) {
  auto target = TESSELLAR_TRY(prepare(connection, project_id, location, false, true));
  TESSELLAR_TRY(remove_note_file(target.resolved.path));
  return std::move(target.location);
}

core::Outcome<NoteLocation> create_project_notes_directory(core::sqlite::Connection& connection,
                                                           std::string_view project_id, const NoteLocation& location) {
  // An empty path is allowed here and creates the docs directory itself. A directory that already
  // exists is a success.
  auto target = TESSELLAR_TRY(prepare(connection, project_id, location, true, false));
  std::error_code ec;
  fs::create_directories(target.resolved.path, ec);
  if (ec) {
    return core::failure(
        fmt::format("Unable to create note directory {}: {}", target.resolved.path.string(), ec.message()));
  }
  return std::move(target.location);
}

// The destination may exist and is then merged into. Another letter case of the source's own name
// is refused on a file system that ignores case, whereas move_project_notes_directory treats it as
// a rename.
core::Outcome<NoteLocation> copy_project_notes_directory(core::sqlite::Connection& connection,
                                                         std::string_view project_id, const NoteLocation& source,
                                                         const NoteLocation& destination) {
  auto pair = TESSELLAR_TRY(prepare_pair(connection, project_id, source, destination, true));
  const fs::path& from = pair.source.resolved.path;
  const fs::path& to = pair.destination.resolved.path;
  // The textual check above misses other names of the same directory (letter case, links): copying a directory
  // into itself would never end.
  if (within_source_directory(from, to))
    return core::failure(core::FailureCode::invalid, std::string(descendant_error));
  TESSELLAR_TRY(copy_directory_recursively(from, to));
  return std::move(pair.destination.location);
}

core::Outcome<NoteLocation> move_project_notes_directory(core::sqlite::Connection& connection,
                                                         std::string_view project_id, const NoteLocation& source,
                                                         const NoteLocation& destination) {
  auto pair = TESSELLAR_TRY(prepare_pair(connection, project_id, source, destination, true));
  const fs::path& from = pair.source.resolved.path;
  const fs::path& to = pair.destination.resolved.path;
  // Must come before within_source_directory, which is also true when the destination is the
  // source itself and would refuse a change from "Guides" to "guides". Identical paths skip the
  // rename and are refused below if the directory exists.
  if (from != to && same_entry(from, to)) {
    // Another name of the same directory: copying and deleting the source would delete it.
    TESSELLAR_TRY(rename_through_temporary(from, to, "note directory"));
    return std::move(pair.destination.location);
  }
  if (within_source_directory(from, to))
    return core::failure(core::FailureCode::invalid, std::string(descendant_error));
  TESSELLAR_TRY(copy_directory_recursively(from, to));
  // Reached only after the copy reported success, so a failed copy leaves the source in place
  // beside a partly filled destination.
  TESSELLAR_TRY(remove_note_directory(from));
  return std::move(pair.destination.location);
}

core::Outcome<NoteLocation> delete_project_notes_directory(core::sqlite::Connection& connection,
                                                           std::string_view project_id, const NoteLocation& location) {
  // The empty path is refused, so this call cannot be given the docs directory itself.
  auto target = TESSELLAR_TRY(prepare(connection, project_id, location, false, false));
  TESSELLAR_TRY(remove_note_directory(target.resolved.path));
  return std::move(target.location);
}

}  // namespace tessellar::projects
