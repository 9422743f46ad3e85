#pragma once
// What the operator does with the catalogue: the two views and the local skill operations. Local skill writes of
// one storage root run one at a time, so two writers of one slug never overwrite or remove each other's file.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/skills.hpp"

namespace tessellar::skills {

core::Outcome<std::vector<records::SkillSummary>> list_skills(const core::sqlite::Connection& db,
                                                              bool include_archived);
core::Outcome<records::SkillDetail> get_skill(const core::sqlite::Connection& db, std::string_view id);

core::Outcome<records::SkillDetail> create_local_skill(const core::sqlite::Connection& db,
                                                       const std::filesystem::path& root,
                                                       const records::LocalSkillUpsertInput& input);
core::Outcome<records::SkillDetail> update_local_skill(const core::sqlite::Connection& db,
                                                       const std::filesystem::path& root, const std::string& id,
                                                       const records::LocalSkillUpsertInput& input);
// The file is removed only when it lies in the storage root's skills folder.
core::Outcome<records::SkillDetail> delete_local_skill(const core::sqlite::Connection& db,
                                                       const std::filesystem::path& root, const std::string& id);
core::Outcome<records::SkillDetail> set_local_skill_archived(const core::sqlite::Connection& db, const std::string& id,
                                                             bool archived);

}  // namespace tessellar::skills
