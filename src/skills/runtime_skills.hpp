#pragma once
// Which skills an agent session gets before its Pi process starts: the candidates of its bindings, ordered by scope
// precedence (lane, workflow, agent, role, project, global; local before external), deduplicated, checked for slug
// collisions with the ambient skills, then published and snapshotted. The launch plan carries the "--skill"
// directories and a hash that changes whenever the session's skills change.
#include <compare>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/skills.hpp"
#include "skills/skill_materialisation.hpp"

namespace tessellar::skills {

// What session ownership knows of a session's work.
struct SessionWorkerContext {
  std::string kind;  // "project_session", "agent_main_session", "task_assignment", ...
  std::string project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> workflow_id;
  std::optional<std::string> workflow_lane_id;
};

// Session ownership lives above this folder and puts its lookup in the state's services; none when the session
// cannot be placed in a project.
class SessionWorkerContexts {
 public:
  virtual ~SessionWorkerContexts() = default;
  virtual core::Outcome<std::optional<SessionWorkerContext>> find(const core::sqlite::Connection& db,
                                                                  std::string_view session_id) const = 0;
};

struct SuppressedRuntimeSkillCandidate {
  ResolvedRuntimeSkillCandidate candidate;
  std::string reason;
  std::string explanation;
  std::optional<std::string> winner_skill_id;
  std::optional<std::string> winner_binding_id;
};

struct EffectiveRuntimeSkills {
  std::vector<ResolvedRuntimeSkillCandidate> global_winners;
  std::vector<ResolvedRuntimeSkillCandidate> scoped_winners;
  std::vector<SuppressedRuntimeSkillCandidate> suppressed;
};

struct ManagedPiSkillLaunchPlan {
  ManagedSkillRuntimeContext context;
  std::string context_hash;
  std::filesystem::path global_publication_manifest_path;
  std::vector<std::filesystem::path> skill_dirs;
  std::vector<std::string> global_skill_slugs;
  std::vector<std::string> scoped_skill_slugs;
  std::optional<MaterializedSkillSnapshot> scoped_snapshot;
  records::ManagedSkillRuntimeDiagnostics diagnostics;
};

struct ManagedPiSkillResolution {
  records::ManagedSkillRuntimeDiagnostics diagnostics;
  std::optional<ManagedPiSkillLaunchPlan> plan;  // only when the state is "resolved"
};

int scope_rank(std::string_view scope_kind);
std::strong_ordering compare_runtime_skill_candidates(const ResolvedRuntimeSkillCandidate& a,
                                                      const ResolvedRuntimeSkillCandidate& b);
// Eligibility, precedence, record and slug deduplication, and the global/scoped split, over candidate rows.
EffectiveRuntimeSkills effective_runtime_skills(std::vector<ResolvedRuntimeSkillCandidate> rows);
std::vector<records::ManagedSkillRuntimeAmbientEntry> global_ambient_entries(
    const std::filesystem::path& root, const std::vector<ResolvedRuntimeSkillCandidate>& global_winners);
std::optional<std::vector<std::string>> find_slug_collisions(
    const std::vector<ResolvedRuntimeSkillCandidate>& scoped_winners, const std::set<std::string>& ambient_slugs);

// Without a lookup no session can be placed.
core::Outcome<ManagedSkillRuntimeContext> resolve_managed_runtime_context_for_connection(
    const core::sqlite::Connection& db, std::string_view session_id, const SessionWorkerContexts* contexts);
// With `preview` nothing is written: the result names the folders a launch would use.
core::Outcome<ManagedPiSkillResolution> build_managed_pi_skill_resolution(const core::sqlite::Connection& db,
                                                                          const std::filesystem::path& root,
                                                                          ManagedSkillRuntimeContext context,
                                                                          Materialisation mode);

// What a launch would use, computed without publishing or writing a snapshot.
core::Outcome<records::ManagedSkillRuntimeDiagnostics> get_managed_pi_skill_runtime_diagnostics(
    std::string_view session_id, const SessionWorkerContexts* contexts);
// Publishes, snapshots and holds the session's snapshot for it; snapshots nobody holds are then removed.
core::Outcome<ManagedPiSkillLaunchPlan> resolve_managed_pi_skill_launch_plan(std::string_view session_id,
                                                                             const SessionWorkerContexts* contexts);
// The same on the caller's connection, which sees what its open unit wrote.
core::Outcome<ManagedPiSkillLaunchPlan> resolve_managed_pi_skill_launch_plan(const core::sqlite::Connection& db,
                                                                             std::string_view session_id,
                                                                             const SessionWorkerContexts* contexts);

// "--skill" and the directory, once per scoped skill, in plan order.
std::vector<std::string> skill_launch_arguments(const ManagedPiSkillLaunchPlan& plan);

}  // namespace tessellar::skills
