/*
 * Turns lists of resolved skills into folders on disk. publish_global_skills and
 * materialize_scoped_snapshot follow one course: hash the records, take the runtime lock, hash the
 * source bytes, return early when the manifest on disk carries both hashes, and otherwise copy the
 * skills and write a new manifest. The global folder is built in staging and swapped in by rename,
 * while a snapshot is built in place under its hash with the manifest written last. A map of
 * leases in memory tells prune_skill_snapshots what to leave, and the prune reads it under the
 * same lock.
 */
#include "skills/skill_materialisation.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "json/api.hpp"
#include "json/tree_text.hpp"
#include "json/writer.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/secret_store.hpp"
#include "platform/utf8.hpp"
#include "skills/skill_catalogue.hpp"
#include "skills/skill_lock.hpp"

namespace tessellar::skills {
namespace fs = std::filesystem;
using records::ManifestSkillEntry;

namespace {

std::string new_uuid() {
  return core::generate_uuid_id("x").substr(2);
}

// Drops the error, since it clears leftovers such as an old backup, where a failed removal must
// not replace the caller's own result.
void remove_quietly(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
}

// Looks at the link itself, so a dangling link counts as existing and gets cleared like a folder
// would. A path whose status cannot be read counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// Pretty JSON in declared field order: the compact record text re-indented.
std::string pretty(const std::string& compact) {
  return json::parse_ordered_tree(compact).dump(2);
}

core::Outcome<void> write_json_text(const fs::path& path, const std::string& compact) {
  if (path.parent_path().empty()) {
    return core::failure(fmt::format("JSON output path {} has no parent directory", display_path(path)));
  }
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) {
    return core::failure(fmt::format("Unable to create JSON output directory {}: {}", display_path(path.parent_path()),
                                     error.message()));
  }
  std::string text;
  // Parsing and dumping can throw. The text is made complete before the file is opened, so a
  // failure here does not leave a truncated file behind.
  try {
    text = pretty(compact);
  } catch (const std::exception& e) {
    return core::failure(fmt::format("Unable to serialize JSON for {}: {}", display_path(path), e.what()));
  }
  // In place: the folder was just created or cleared by this module.
  platform::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // A write error takes precedence over a close error. The result of close counts too, because a
  // file system may report a failed write only at that point.
  const int failed = fd.valid() ? platform::write_all(fd.get(), text) : errno;
  const int closed = fd.valid() ? fd.close() : 0;
  if (failed != 0 || closed != 0) {
    return core::failure(fmt::format("Unable to write {}: {}", display_path(path),
                                     std::generic_category().message(failed != 0 ? failed : closed)));
  }
  return {};
}

// A missing, unreadable or unparsable manifest gives the same empty result, so the callers rebuild
// the folder instead of failing the launch.
template <class Manifest>
std::optional<Manifest> read_manifest(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  auto manifest = json::read_text<Manifest>(*text);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// Quoting escapes line breaks and quotation marks, so a file name cannot pass for an extra line in
// the hashed listing or break out of the front matter.
std::string json_quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// Files of a folder as copy_directory copies them: regular files and folders, by name, links skipped.
core::Outcome<void> hash_tree(const fs::path& folder, const std::string& prefix, std::string& out) {
  std::error_code error;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) entries.push_back(*it);
  if (error) return core::failure(error.message());
  // Directory iteration has no fixed order, so without the sort the same files could hash
  // differently from one run to the next. The comparison is by bytes: SKILL.md comes before docs.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
  for (const auto& entry : entries) {
    const auto type = entry.symlink_status(error).type();
    if (error) return core::failure(error.message());
    const std::string name = prefix + entry.path().filename().native();
    if (type == fs::file_type::regular) {
      auto bytes = TESSELLAR_TRY(platform::read_file(entry.path()));
      out += fmt::format("f {} {}\n", json_quoted(name), platform::sha256_hex(bytes));
    } else if (type == fs::file_type::directory) {
      // Folders get a line of their own, so adding an empty one changes the hash as well. A folder
      // with SKILL.md and docs/a.md gives three lines: f for SKILL.md, d for docs, f for
      // docs/a.md.
      out += fmt::format("d {}\n", json_quoted(name));
      TESSELLAR_TRY(hash_tree(entry.path(), name + "/", out));
    }
  }
  return {};
}

// Pi skips a SKILL.md without a name and a description in front matter, without a word; local skills are plain
// Markdown, so they get both (the JSON string form is also a YAML scalar).
std::string with_front_matter(const ResolvedRuntimeSkillCandidate& c, const std::string& body) {
  // The normalised text serves only to look for front matter and to derive the description; what
  // goes into the file is the body as it was read.
  const std::string normalized = normalize_markdown_body(body);
  if (normalized.starts_with("---\n")) return body;
  // With slug "lint", name "Lint rules" and no description to derive, the header carries name
  // "lint" and description "Lint rules", then a blank line and the body.
  return fmt::format("---\nname: {}\ndescription: {}\n---\n\n{}", json_quoted(c.slug),
                     json_quoted(derive_skill_description(normalized).value_or(c.name)), body);
}

// Publication, snapshot and prune all take this one lock, and none of them calls another while
// holding it. That has to stay so, because a second acquire on the same thread would wait for
// itself.
core::Outcome<SkillStorageLock> lock_runtime_skills(const fs::path& root) {
  return SkillStorageLock::acquire(SkillStorageLock::Area::runtime_skills, root / "runtime" / "pi" / ".skills.lock");
}

// Session id to the snapshot ids it holds. The mutex guards the map, so code that touches
// by_session takes it first.
struct Leases {
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> by_session;
};

Leases& leases() {
  static Leases instance;
  return instance;
}

}  // namespace

// Paths are raw bytes on POSIX, while messages and JSON need UTF-8. Bytes that are not valid UTF-8
// are replaced, so the result may not lead back to the same path.
std::string display_path(const fs::path& path) {
  return platform::utf8_lossy(path.native());
}

// Values are given by position and must follow the field order of the record. status and archived
// are left out, so a change in them alone does not alter a hash, while a new update time does,
// even when the skill's bytes are the same.
records::HashSkillEntry hash_skill_entry(const ResolvedRuntimeSkillCandidate& c) {
  return {c.binding_id,
          c.skill_id,
          c.slug,
          c.name,
          c.scope_kind,
          c.source_kind,
          c.source_path,
          c.content_path,
          c.relative_source_path,
          c.binding_created_at,
          c.binding_updated_at,
          c.skill_created_at,
          c.skill_updated_at};
}

// final_dir is where the skill will be found after publication, which for global skills differs
// from the staging folder it is being written to.
ManifestSkillEntry manifest_skill_entry(const ResolvedRuntimeSkillCandidate& c, const fs::path& final_dir) {
  return {c.binding_id,
          c.skill_id,
          c.slug,
          c.name,
          c.scope_kind,
          c.source_kind,
          c.source_path,
          c.content_path,
          c.relative_source_path,
          display_path(final_dir),
          c.binding_created_at,
          c.binding_updated_at,
          c.skill_created_at,
          c.skill_updated_at};
}

namespace {
std::vector<records::HashSkillEntry> hash_entries(const std::vector<ResolvedRuntimeSkillCandidate>& skills) {
  std::vector<records::HashSkillEntry> out;
  out.reserve(skills.size());
  for (const auto& c : skills) out.push_back(hash_skill_entry(c));
  return out;
}
}  // namespace

// Covers the context and the records of both lists in their given order, but no file contents:
// editing a skill's text without touching its record leaves this hash as it was.
// source_content_hash covers that case.
std::string context_hash(const ManagedSkillRuntimeContext& context,
                         const std::vector<ResolvedRuntimeSkillCandidate>& global_winners,
                         const std::vector<ResolvedRuntimeSkillCandidate>& scoped_winners) {
  return platform::sha256_hex(
      json::to_text(records::LaunchPlanHashInput{context, hash_entries(global_winners), hash_entries(scoped_winners)}));
}

core::Outcome<std::string> source_content_hash(const std::vector<ResolvedRuntimeSkillCandidate>& skills) {
  std::string listing;
  for (const auto& c : skills) {
    // The id and kind line comes before the content, so the same bytes under another skill, or the
    // same skills in another order, give another hash. A kind other than local or external adds
    // just this line; materialize_skill_directory is where it is refused.
    listing += fmt::format("skill {} {}\n", json_quoted(c.skill_id), json_quoted(c.source_kind));
    if (c.source_kind == "local") {
      auto bytes = TESSELLAR_TRY(platform::read_file(c.content_path));
      listing += platform::sha256_hex(bytes) + "\n";
    } else if (c.source_kind == "external") {
      TESSELLAR_TRY(hash_tree(c.source_path, "", listing));
    }
  }
  return platform::sha256_hex(listing);
}

// The target must already exist, because copy_file does not create parent folders.
// materialize_skill_directory creates the top one and the loop creates each subfolder before going
// into it.
core::Outcome<void> copy_directory(const fs::path& source, const fs::path& target) {
  std::error_code error;
  if (!fs::is_directory(source, error)) {
    return core::failure(
        fmt::format("Expected external skill directory at {}, but it was not a directory", display_path(source)));
  }
  fs::directory_iterator it(source, error);
  if (error) {
    return core::failure(
        fmt::format("Unable to read external skill directory {}: {}", display_path(source), error.message()));
  }
  // A failed increment moves the iterator to the end, so the error is reported by the check after
  // the loop.
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const fs::path entry = it->path();
    // The status is that of the entry itself. A link to a file or folder therefore has the type
    // symlink, matches neither branch below and is not followed out of the skill's folder.
    const auto status = it->symlink_status(error);
    if (error) {
      return core::failure(
          fmt::format("Unable to inspect external skill path {}: {}", display_path(entry), error.message()));
    }
    const fs::path to = target / entry.filename();
    if (status.type() == fs::file_type::regular) {
      fs::copy_file(entry, to, fs::copy_options::overwrite_existing, error);
      if (error) {
        return core::failure(fmt::format("Unable to copy external skill file {} to {}: {}", display_path(entry),
                                         display_path(to), error.message()));
      }
    } else if (status.type() == fs::file_type::directory) {
      fs::create_directories(to, error);
      if (error) {
        return core::failure(
            fmt::format("Unable to create external skill directory {}: {}", display_path(to), error.message()));
      }
      TESSELLAR_TRY(copy_directory(entry, to));
    }
  }
  if (error) {
    return core::failure(
        fmt::format("Unable to inspect external skill entry under {}: {}", display_path(source), error.message()));
  }
  return {};
}

// Starts from an empty target, so files that were dropped from the source do not survive from an
// earlier build. A failure can leave the target partly filled; callers write their manifest only
// after all skills have succeeded, so such a folder is not taken for a finished one.
core::Outcome<void> materialize_skill_directory(const ResolvedRuntimeSkillCandidate& c, const fs::path& target) {
  std::error_code error;
  // If the target is a link, even a dangling one, remove_all deletes the link and not what it
  // points to.
  if (exists_no_follow(target)) {
    fs::remove_all(target, error);
    if (error) {
      return core::failure(
          fmt::format("Unable to clear existing skill directory {}: {}", display_path(target), error.message()));
    }
  }
  fs::create_directories(target, error);
  if (error) {
    return core::failure(fmt::format("Unable to create skill directory {}: {}", display_path(target), error.message()));
  }
  if (c.source_kind == "external") return copy_directory(c.source_path, target);
  if (c.source_kind != "local") {
    return core::failure(fmt::format("Skill {} has unsupported source kind {}", c.skill_id, c.source_kind));
  }
  auto text = platform::read_file(c.content_path);
  // Text that is not UTF-8 is turned into a read failure, so it takes the same error path as a
  // file that could not be opened.
  if (text && !json::valid_utf8(text->data(), text->data() + text->size())) {
    text = std::unexpected(platform::SystemFailure{"stream did not contain valid UTF-8", ""});
  }
  if (!text) {
    return core::with_context(text.error(), fmt::format("Unable to read local skill markdown {}", c.content_path));
  }
  const fs::path markdown = target / "SKILL.md";
  const std::string skill_file = with_front_matter(c, *text);
  platform::FileDescriptor fd(::open(markdown.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const int failed = fd.valid() ? platform::write_all(fd.get(), skill_file) : errno;
  const int closed = fd.valid() ? fd.close() : 0;
  if (failed != 0 || closed != 0) {
    return core::failure(fmt::format("Unable to write materialized local skill {}: {}", display_path(markdown),
                                     std::generic_category().message(failed != 0 ? failed : closed)));
  }
  return {};
}

// Renaming onto a folder that has contents fails, so the old target is first moved to a backup
// beside it. Staging must be on the same file system as the target, since rename does not copy.
core::Outcome<void> replace_directory_atomically(const fs::path& staging, const fs::path& target) {
  if (target.parent_path().empty()) {
    return core::failure(fmt::format("Target directory {} has no parent directory", display_path(target)));
  }
  const fs::path backup = target.parent_path() / (".skills-backup-" + new_uuid());
  if (exists_no_follow(backup)) remove_quietly(backup);
  std::error_code error;
  const bool had_target = exists_no_follow(target);
  if (had_target) {
    fs::rename(target, backup, error);
    if (error) {
      return core::failure(
          fmt::format("Unable to move existing skill directory {} aside: {}", display_path(target), error.message()));
    }
  }
  fs::rename(staging, target, error);
  if (error) {
    // Puts the old folder back, so a failed swap leaves the former skills in place. A failure of
    // this second rename is dropped in favour of the error that caused it.
    if (had_target) {
      std::error_code ignored;
      fs::rename(backup, target, ignored);
    }
    return core::failure(
        fmt::format("Unable to publish skill directory {}: {}", display_path(target), error.message()));
  }
  // The new folder is already in place here, so a backup that cannot be removed does not turn the
  // publication into a failure.
  if (had_target) remove_quietly(backup);
  return {};
}

core::Outcome<fs::path> publish_global_skills(const fs::path& root,
                                              const std::vector<ResolvedRuntimeSkillCandidate>& winners,
                                              Materialisation mode) {
  const fs::path skills = core::tessellar_pi_agent_skills_dir(root);
  const fs::path agent = skills.parent_path();
  const fs::path manifest_path = skills / "manifest.json";
  if (agent.empty()) {
    return core::failure(fmt::format("Global skill publication path {} has no parent directory", display_path(skills)));
  }
  // A preview ends before anything is created or locked; the path it gives is the one a write
  // would return.
  if (mode == Materialisation::preview) return manifest_path;
  std::error_code error;
  fs::create_directories(agent, error);
  if (error) {
    return core::failure(
        fmt::format("Unable to create Tessellar Pi agent directory {}: {}", display_path(agent), error.message()));
  }
  const std::string hash = platform::sha256_hex(json::to_text(records::PublicationHashInput{hash_entries(winners)}));
  // Held until return, so the comparison with the manifest on disk and the swap that may follow
  // act on the same state.
  auto lock = TESSELLAR_TRY(lock_runtime_skills(root));
  // A source that cannot be read leaves this without a value. That rules out reuse, and the build
  // below then runs and reports the error of its own copy step.
  auto content = source_content_hash(winners);
  if (auto existing = read_manifest<records::PublicationManifest>(manifest_path);
      existing && existing->publication_hash == hash && content && existing->content_hash == *content) {
    return manifest_path;
  }
  // Beside the skills folder, which keeps the later rename within one parent directory. The fresh
  // id in the name keeps builds apart.
  const fs::path staging = agent / (".skills-staging-" + new_uuid());
  if (exists_no_follow(staging)) remove_quietly(staging);
  fs::create_directories(staging, error);
  if (error) {
    return core::failure(
        fmt::format("Unable to create staging directory {}: {}", display_path(staging), error.message()));
  }
  records::PublicationManifest manifest{hash, content.value_or(std::string{}), core::now_iso(), {}};
  for (const auto& c : winners) {
    TESSELLAR_TRY(materialize_skill_directory(c, staging / c.slug));
    // Files go to the staging folder, but the manifest names the final place: slug "lint" is
    // written to staging/lint and recorded as skills/lint.
    manifest.skills.push_back(manifest_skill_entry(c, skills / c.slug));
  }
  // The manifest goes into staging too, so the rename brings in skills and manifest together and
  // one never describes the other's older state.
  TESSELLAR_TRY(write_json_text(staging / "manifest.json", json::to_text(manifest)));
  TESSELLAR_TRY(replace_directory_atomically(staging, skills));
  return manifest_path;
}

core::Outcome<std::optional<MaterializedSkillSnapshot>> materialize_scoped_snapshot(
    const fs::path& root, const ManagedSkillRuntimeContext& context,
    const std::vector<ResolvedRuntimeSkillCandidate>& winners, Materialisation mode) {
  // Ahead of everything else, so a session without scoped skills leaves no folder, lock or lease
  // behind.
  if (winners.empty()) return std::nullopt;
  const fs::path snapshots = core::tessellar_pi_skill_snapshots_dir(root);
  // The context is part of the hash, so the same winners under another context get another folder.
  // Source bytes are not part of it, which is why an edited skill comes back to the same folder
  // and is caught by content_hash below.
  const std::string hash =
      platform::sha256_hex(json::to_text(records::SnapshotHashInput{context, hash_entries(winners)}));
  MaterializedSkillSnapshot snapshot{hash, snapshots / hash, snapshots / hash / "manifest.json", {}};
  const fs::path skills_dir = snapshot.snapshot_dir / "skills";
  for (std::size_t i = 0; i < winners.size(); ++i) {
    // The index keeps folders apart when scope and slug come out alike, and keeps the winners'
    // order visible. If sanitize_slug leaves "project" and "lint" as they are, the first winner
    // goes to 000-project-lint.
    snapshot.skill_paths.push_back(skills_dir / fmt::format("{:03}-{}-{}", i,
                                                            core::sanitize_slug(winners[i].scope_kind),
                                                            core::sanitize_slug(winners[i].slug)));
  }
  if (mode == Materialisation::preview) return snapshot;
  std::error_code error;
  fs::create_directories(snapshots, error);
  if (error) {
    return core::failure(
        fmt::format("Unable to create scoped snapshot root {}: {}", display_path(snapshots), error.message()));
  }
  auto lock = TESSELLAR_TRY(lock_runtime_skills(root));
  // Held before anything is written, so a prune running beside this never takes the session's snapshot away.
  if (context.session_id) lease_skill_snapshot(*context.session_id, hash);
  auto content = source_content_hash(winners);
  if (auto existing = read_manifest<records::SnapshotManifest>(snapshot.manifest_path);
      existing && existing->snapshot_hash == hash && content && existing->content_hash == *content) {
    return snapshot;
  }
  // Reached when the manifest is missing or does not match, as after a build that broke off or a
  // change in the source files. The folder has the right id but cannot be reused, so it is rebuilt
  // from nothing.
  if (exists_no_follow(snapshot.snapshot_dir)) {
    fs::remove_all(snapshot.snapshot_dir, error);
    if (error) {
      return core::failure(fmt::format("Unable to clear stale scoped snapshot {}: {}",
                                       display_path(snapshot.snapshot_dir), error.message()));
    }
  }
  fs::create_directories(skills_dir, error);
  if (error) {
    return core::failure(
        fmt::format("Unable to create scoped snapshot directory {}: {}", display_path(skills_dir), error.message()));
  }
  records::SnapshotManifest manifest{hash, hash, content.value_or(std::string{}), core::now_iso(), context, {}, {}};
  for (std::size_t i = 0; i < winners.size(); ++i) {
    TESSELLAR_TRY(materialize_skill_directory(winners[i], snapshot.skill_paths[i]));
    manifest.skills.push_back(manifest_skill_entry(winners[i], snapshot.skill_paths[i]));
    manifest.skill_args.push_back(display_path(snapshot.skill_paths[i]));
  }
  // Written last: until it exists, the check above does not accept the folder, so an interrupted
  // build is cleared and done again by the next call.
  TESSELLAR_TRY(write_json_text(snapshot.manifest_path, json::to_text(manifest)));
  return snapshot;
}

void lease_skill_snapshot(const std::string& session_id, const std::string& snapshot_id) {
  auto& l = leases();
  std::lock_guard lock(l.mutex);
  l.by_session[session_id].insert(snapshot_id);
}

// keep only preserves a lease that is already there and never adds one. A session holding a and b
// with keep b is left with b; with keep c, or none, it loses its whole entry.
void release_session_skill_snapshots(const std::string& session_id, const std::optional<std::string>& keep) {
  auto& l = leases();
  std::lock_guard lock(l.mutex);
  auto found = l.by_session.find(session_id);
  if (found == l.by_session.end()) return;
  if (keep && found->second.contains(*keep)) {
    found->second = {*keep};
  } else {
    l.by_session.erase(found);
  }
}

// Returns a merged copy, so the mutex is not held during the slow folder removal. A snapshot
// leased by two sessions stays in the set until both have released it.
std::set<std::string> leased_skill_snapshots() {
  auto& l = leases();
  std::lock_guard lock(l.mutex);
  std::set<std::string> out;
  for (const auto& [session, ids] : l.by_session) out.insert(ids.begin(), ids.end());
  return out;
}

core::Outcome<std::vector<std::string>> prune_skill_snapshots(const fs::path& root) {
  const fs::path snapshots = core::tessellar_pi_skill_snapshots_dir(root);
  std::error_code error;
  if (!fs::is_directory(snapshots, error)) return std::vector<std::string>{};
  auto lock = TESSELLAR_TRY(lock_runtime_skills(root));
  // Read only after the lock is held. materialize_scoped_snapshot takes its lease under the same
  // lock, so its snapshot is either in this set already or gets checked and built after the prune
  // has finished.
  const std::set<std::string> keep = leased_skill_snapshots();
  // Paths are gathered before anything is removed, because it is unspecified whether a running
  // iteration sees such changes.
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(snapshots, error), end; !error && it != end; it.increment(error)) {
    folders.push_back(it->path());
  }
  if (error) {
    return core::failure(
        fmt::format("Unable to read skill snapshots {}: {}", display_path(snapshots), error.message()));
  }
  std::vector<std::string> removed;
  for (const auto& folder : folders) {
    const std::string name = folder.filename().string();
    if (keep.contains(name)) continue;
    fs::remove_all(folder, error);
    if (error) {
      return core::failure(
          fmt::format("Unable to remove skill snapshot {}: {}", display_path(folder), error.message()));
    }
    removed.push_back(name);
  }
  // Directory order is arbitrary; sorting gives callers a stable list.
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace tessellar::skills
