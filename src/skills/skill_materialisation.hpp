#pragma once
// Puts the skills chosen for a session where Pi loads them: global winners published into the managed agent
// directory's skills folder, scoped winners copied into a snapshot of their own whose directories go to Pi after
// "--skill". Both carry a manifest with the hash of the records and of the bytes they were built from; a folder is
// reused only while both match. All writers of one storage root take one lock, so a publication never half-swaps
// under another.
#include <compare>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "records/skills.hpp"

namespace tessellar::skills {

using ManagedSkillRuntimeContext = records::ManagedSkillRuntimeContextSummary;

struct ResolvedRuntimeSkillCandidate {
  std::string binding_id;
  std::string skill_id;
  std::string slug;
  std::string name;
  std::string scope_kind;
  std::string source_kind;
  std::string source_path;
  std::string content_path;
  std::string status;
  std::string binding_created_at;
  std::string binding_updated_at;
  std::string skill_created_at;
  std::string skill_updated_at;
  std::optional<std::string> relative_source_path;
  bool archived = false;
};

struct MaterializedSkillSnapshot {
  std::string snapshot_id;
  std::filesystem::path snapshot_dir;
  std::filesystem::path manifest_path;
  std::vector<std::filesystem::path> skill_paths;
};

// `write` builds what is missing or stale; `preview` only works out the paths a launch would use.
enum class Materialisation { write, preview };

std::string display_path(const std::filesystem::path& path);
records::HashSkillEntry hash_skill_entry(const ResolvedRuntimeSkillCandidate& candidate);
records::ManifestSkillEntry manifest_skill_entry(const ResolvedRuntimeSkillCandidate& candidate,
                                                 const std::filesystem::path& final_dir);
std::string context_hash(const ManagedSkillRuntimeContext& context,
                         const std::vector<ResolvedRuntimeSkillCandidate>& global_winners,
                         const std::vector<ResolvedRuntimeSkillCandidate>& scoped_winners);
// Over every byte a materialisation copies, in order; fails when a source cannot be read.
core::Outcome<std::string> source_content_hash(const std::vector<ResolvedRuntimeSkillCandidate>& skills);

// The published folder's manifest path.
core::Outcome<std::filesystem::path> publish_global_skills(
    const std::filesystem::path& root, const std::vector<ResolvedRuntimeSkillCandidate>& global_winners,
    Materialisation mode);
// None without scoped winners. Writing holds the snapshot for the context's session.
core::Outcome<std::optional<MaterializedSkillSnapshot>> materialize_scoped_snapshot(
    const std::filesystem::path& root, const ManagedSkillRuntimeContext& context,
    const std::vector<ResolvedRuntimeSkillCandidate>& scoped_winners, Materialisation mode);

core::Outcome<void> materialize_skill_directory(const ResolvedRuntimeSkillCandidate& candidate,
                                                const std::filesystem::path& target);
// Regular files and folders, recursively; links and special files are skipped.
core::Outcome<void> copy_directory(const std::filesystem::path& source, const std::filesystem::path& target);
core::Outcome<void> replace_directory_atomically(const std::filesystem::path& staging,
                                                 const std::filesystem::path& target);

// Snapshots handed to a session's launch stay until released; a prune removes every other snapshot folder.
void lease_skill_snapshot(const std::string& session_id, const std::string& snapshot_id);
// Drops the session's leases except `keep` (the snapshot its running process uses, if any).
void release_session_skill_snapshots(const std::string& session_id, const std::optional<std::string>& keep);
std::set<std::string> leased_skill_snapshots();
// Removes the snapshot folders that no session holds; returns their ids.
core::Outcome<std::vector<std::string>> prune_skill_snapshots(const std::filesystem::path& root);

}  // namespace tessellar::skills
