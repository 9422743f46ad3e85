#pragma once
// The skill catalogue: the `skills` table, the rules for slugs, bodies and descriptions, the checked form of a local
// skill's input, the writing of its Markdown file, and the shadowing that decides which skill wins a shared slug.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

std::expected<NormalizedLocalSkillInput, std::string> normalize_local_skill_input(
    const records::LocalSkillUpsertInput& input);
std::expected<void, std::string> ensure_local_slug_available(const Connection& db, std::string_view slug,
                                                             const std::optional<std::string>& ignore_id);
std::expected<void, std::string> write_markdown_body_atomically(const std::filesystem::path& target,
                                                                std::string_view body);

// The fifteen columns in table order, for SELECTs that map rows with map_skill_summary_row.
extern const std::string_view skill_columns;
std::expected<records::SkillSummary, std::string> map_skill_summary_row(const core::sqlite::Statement& row);
std::expected<std::vector<records::SkillSummary>, std::string> load_skill_summaries(const Connection& db,
                                                                                    bool include_archived);
std::expected<records::SkillSummary, std::string> get_skill_row(const Connection& db, std::string_view id);

std::expected<void, std::string> reconcile_skill_shadowing(const Connection& db);

}  // namespace tessellar::skills
