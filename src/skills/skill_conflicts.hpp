#pragma once
// Slugs that a session could reach both ambiently and as a scoped skill, the warnings they put on skills, and the
// catalogue diagnostics.
#include <expected>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "records/skills.hpp"

namespace tessellar::skills {

std::expected<std::vector<records::SkillSlugConflictSummary>, std::string> build_slug_conflict_summaries(
    const core::sqlite::Connection& db, const std::vector<records::SkillSummary>& skills);

// Replaces every listed skill's runtime warnings; on failure the list is left unchanged.
std::expected<void, std::string> apply_runtime_warning_annotations(const core::sqlite::Connection& db,
                                                                   std::vector<records::SkillSummary>& skills);

std::expected<records::SkillsCatalogDiagnostics, std::string> get_skills_catalog_diagnostics(
    const core::sqlite::Connection& db);

}  // namespace tessellar::skills
