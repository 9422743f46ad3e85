#pragma once
// The skill catalogue: the `skills` table, the rules for slugs, bodies and descriptions, the checked form of a local
// skill's input, the writing of its Markdown file, and the shadowing that decides which skill wins a shared slug.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/skills.hpp"

namespace tessellar::skills {

using core::sqlite::Connection;

// One or more runs of a-z and 0-9 joined by single hyphens.
bool is_valid_skill_slug(std::string_view text);
// "\r\n" and then every lone "\r" become "\n"; nothing else changes.
std::string normalize_markdown_body(std::string_view text);
// Runs of Unicode white space become one space; none is left at either end.
std::string collapse_whitespace(std::string_view text);
// The first paragraph outside code fences that is not a heading and holds more than dashes.
std::optional<std::string> derive_skill_description(std::string_view body);

struct NormalizedLocalSkillInput {
  std::string name;
  std::string slug;
  std::string markdown_body;
  std::optional<std::string> description;
};

core::Outcome<NormalizedLocalSkillInput> normalize_local_skill_input(const records::LocalSkillUpsertInput& input);
core::Outcome<void> ensure_local_slug_available(const Connection& db, std::string_view slug,
                                                const std::optional<std::string>& ignore_id);
core::Outcome<void> write_markdown_body_atomically(const std::filesystem::path& target, std::string_view body);

// The fifteen columns in table order, for SELECTs that map rows with map_skill_summary_row.
extern const std::string_view skill_columns;
core::Outcome<records::SkillSummary> map_skill_summary_row(const core::sqlite::Statement& row);
core::Outcome<std::vector<records::SkillSummary>> load_skill_summaries(const Connection& db, bool include_archived);
core::Outcome<records::SkillSummary> get_skill_row(const Connection& db, std::string_view id);

core::Outcome<void> reconcile_skill_shadowing(const Connection& db);

}  // namespace tessellar::skills
