#pragma once
// External skills: the folders of ~/.agents/skills, discovered on request into the catalogue as read-only rows.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"

namespace tessellar::skills {

struct ExternalSkillScanRecord {
  std::string name;
  std::string source_path;
  std::string content_path;
  std::string status;  // "active", "invalid" or "unloadable"
  std::string last_seen_at;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::optional<std::string> relative_source_path;
  std::optional<std::string> status_reason;
};

// $HOME/.agents/skills; the folder need not exist.
core::Outcome<std::filesystem::path> default_external_skills_dir();

// Appends every skill folder below `root` in depth-first order, siblings in byte order of their names. Links inside
// the root are never followed, and a SKILL.md that resolves outside the root does not make a skill folder.
core::Outcome<void> walk_external_skill_directories(const std::filesystem::path& root,
                                                    const std::filesystem::path& directory,
                                                    std::vector<std::filesystem::path>& found);

ExternalSkillScanRecord inspect_external_skill_directory(const std::filesystem::path& root,
                                                         const std::filesystem::path& folder, const std::string& now);

// Scans, then writes every row and the shadowing in one transaction: all or nothing.
core::Outcome<void> refresh_external_skills(const core::sqlite::Connection& db, const std::filesystem::path& root);

}  // namespace tessellar::skills
