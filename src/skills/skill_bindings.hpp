#pragma once
// The scope bindings of skills: which targets each scope kind takes, the replacement of a skill's whole set, the
// binding list and counts of a skill's detail, and the skills linked to a role, an agent or a workflow.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/skills.hpp"

namespace tessellar::skills {

// global 0, project 1, role 2, agent 3, workflow 4, workflow_lane 5, anything else 6.
int scope_order(std::string_view scope_kind);
std::optional<std::string> normalize_optional_id(const std::optional<std::string>& id);

// `table` is one of the fixed table names of this module, never input.
core::Outcome<void> ensure_target_exists(const core::sqlite::Connection& db, std::string_view table,
                                         std::string_view label, std::string_view id);

core::Outcome<std::vector<records::SkillBindingRecord>> load_skill_bindings(const core::sqlite::Connection& db,
                                                                            std::string_view skill_id);
core::Outcome<records::SkillBindingSummary> load_skill_binding_summary(const core::sqlite::Connection& db,
                                                                       std::string_view skill_id);
core::Outcome<void> set_skill_bindings(const core::sqlite::Connection& db, const std::string& skill_id,
                                       const std::vector<records::SkillBindingInput>& bindings);

core::Outcome<records::RoleSkillLinks> load_role_skill_links(const core::sqlite::Connection& db,
                                                             const std::string& role_id);
core::Outcome<records::AgentSkillLinks> load_agent_skill_links(const core::sqlite::Connection& db,
                                                               const std::string& agent_id);
core::Outcome<records::WorkflowSkillLinks> load_workflow_skill_links(const core::sqlite::Connection& db,
                                                                     const std::string& workflow_id);

}  // namespace tessellar::skills
