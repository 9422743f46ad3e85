#pragma once
// The skill command bodies shared by the desktop rows, the tool bridge and the remote routes: the permission check,
// the service call and, after a change, one app log line and one audit line.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "records/agents.hpp"
#include "records/skills.hpp"

namespace tessellar::core {
class AppState;
}

namespace tessellar::skills::commands {

// Who is calling. Only the desktop door may call without an actor (the operator, allowed everything); the bridge and
// the remote routes have no way to make a caller without one.
class SkillCaller {
 public:
  static SkillCaller desktop(std::optional<records::AuthorizationContext> authorization) {
    return SkillCaller(std::move(authorization));
  }
  static SkillCaller acting(records::AuthorizationContext authorization) {
    return SkillCaller(std::optional(std::move(authorization)));
  }
  const std::optional<records::AuthorizationContext>& authorization() const { return authorization_; }

 private:
  explicit SkillCaller(std::optional<records::AuthorizationContext> authorization)
      : authorization_(std::move(authorization)) {}
  std::optional<records::AuthorizationContext> authorization_;
};

core::Outcome<std::vector<records::SkillSummary>> list_skills(bool include_archived, const SkillCaller& caller);
core::Outcome<records::SkillDetail> get_skill(const std::string& skill_id, const SkillCaller& caller);
core::Outcome<records::SkillsCatalogDiagnostics> get_skills_catalog_diagnostics(const SkillCaller& caller);

core::Outcome<records::SkillDetail> create_local_skill(core::AppState& state,
                                                       const records::LocalSkillUpsertInput& input,
                                                       const SkillCaller& caller);
core::Outcome<records::SkillDetail> update_local_skill(core::AppState& state, const std::string& skill_id,
                                                       const records::LocalSkillUpsertInput& input,
                                                       const SkillCaller& caller);
core::Outcome<records::SkillDetail> delete_local_skill(core::AppState& state, const std::string& skill_id,
                                                       const SkillCaller& caller);
core::Outcome<records::SkillDetail> archive_local_skill(core::AppState& state, const std::string& skill_id,
                                                        const SkillCaller& caller);
core::Outcome<records::SkillDetail> unarchive_local_skill(core::AppState& state, const std::string& skill_id,
                                                          const SkillCaller& caller);
core::Outcome<std::vector<records::SkillSummary>> refresh_external_skills(core::AppState& state,
                                                                          const SkillCaller& caller);
core::Outcome<records::SkillDetail> set_skill_bindings(core::AppState& state, const std::string& skill_id,
                                                       const std::vector<records::SkillBindingInput>& bindings,
                                                       const SkillCaller& caller);

core::Outcome<records::AgentSkillLinks> get_agent_skill_links(const std::string& agent_id, const SkillCaller& caller);
core::Outcome<records::RoleSkillLinks> get_role_skill_links(const std::string& role_id, const SkillCaller& caller);
core::Outcome<records::WorkflowSkillLinks> get_workflow_skill_links(const std::string& workflow_id,
                                                                    const SkillCaller& caller);

}  // namespace tessellar::skills::commands
