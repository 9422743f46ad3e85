#pragma once
// What the operator does with the catalogue: the two views and the local skill operations. Local skill writes of
// one storage root run one at a time, so two writers of one slug never overwrite or remove each other's file.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "records/skills.hpp"

namespace tessellar::skills {

std::expected<std::vector<records::SkillSummary>, std::string> list_skills(const core::sqlite::Connection& db,
                                                                           bool include_archived);
std::expected<records::SkillDetail, std::string> get_skill(const core::sqlite::Connection& db, std::string_view id);

std::expected<records::SkillDetail, std::string> create_local_skill(const core::sqlite::Connection& db,
                                                                    const std::filesystem::path& root,
                                                                    const records::LocalSkillUpsertInput& input);
std::expected<records::SkillDetail, std::string> update_local_skill(const core::sqlite::Connection& db,
                                                                    const std::filesystem::path& root,
                                                                    const std::string& id,
                                                                    const records::LocalSkillUpsertInput& input);
// The file is removed only when it lies in the storage root's skills folder.
std::expected<records::SkillDetail, std::string> delete_local_skill(const core::sqlite::Connection& db,
                                                                    const std::filesystem::path& root,
                                                                    const std::string& id);
std::expected<records::SkillDetail, std::string> set_local_skill_archived(const core::sqlite::Connection& db,
                                                                          const std::string& id, bool archived);

}  // namespace tessellar::skills
