#pragma once
// Slugs that a session could reach both ambiently and as a scoped skill, the warnings they put on skills, and the
// catalogue diagnostics.
#include <expected>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/skills.hpp"

namespace tessellar::skills {

core::Outcome<std::vector<records::SkillSlugConflictSummary>> build_slug_conflict_summaries(
    const core::sqlite::Connection& db, const std::vector<records::SkillSummary>& skills);

// Replaces every listed skill's runtime warnings; on failure the list is left unchanged.
core::Outcome<void> apply_runtime_warning_annotations(const core::sqlite::Connection& db,
                                                      std::vector<records::SkillSummary>& skills);

core::Outcome<records::SkillsCatalogDiagnostics> get_skills_catalog_diagnostics(const core::sqlite::Connection& db);

}  // namespace tessellar::skills
