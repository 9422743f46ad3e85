/*
 * Defines plain value structs that carry skill data between C++ and JSON. Each struct holds its
 * data members, a memberwise equality and a compile-time table that ties every JSON key to a
 * member, so the struct is the one place where its wire form is described. Records nest by value:
 * warnings sit inside skills, link summaries inside role, agent and workflow views, and hash
 * entries inside the hash inputs. No struct checks its contents or computes one member from
 * another, so the code that fills a record is responsible for keeping related members in step. The
 * declarations at the end name every record outside the namespace, and skills.cpp holds their
 * counterparts.
 */
#pragma once
// The skill catalogue and what hangs on it: skills, their scope bindings, the skills linked to roles,
// agents, workflows and lanes, the catalogue diagnostics and the preparation of skills for one agent
// session, with the two inputs that create a local skill and set a skill's bindings. No key is ever
// left out; absent values are written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/api.hpp"
#include "json/fields.hpp"

namespace tessellar::records {

// ---- skills -------------------------------------------------------------------------------------

struct SkillRuntimeWarning {
  // Both code and tone are open strings, not enums, so the compiler does not reject a misspelt
  // value. A new value needs only a change where warnings are made, but every reader that compares
  // these strings has to learn it too.
  std::string code;  // "ambient_collision"
  std::string tone;  // "warning"
  std::string title;
  std::string message;

  // Compares all members in declaration order, and C++20 derives != from it. A member added to a
  // struct joins the comparison without further work, but it does not join json_fields by itself.
  friend bool operator==(const SkillRuntimeWarning&, const SkillRuntimeWarning&) = default;

  static constexpr std::string_view json_name = "SkillRuntimeWarning";
  // Pairs each key with a pointer to member, so one table can serve both directions: reading
  // through the pointer gives the value to write, and assigning through it stores a value that was
  // read. The key is a separate literal, so renaming the C++ member leaves the JSON unchanged,
  // while changing the literal changes the format for every consumer. A member missing from this
  // list would still take part in ==, yet would have no key.
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("code", &SkillRuntimeWarning::code),
        json::field("tone", &SkillRuntimeWarning::tone),
        json::field("title", &SkillRuntimeWarning::title),
        json::field("message", &SkillRuntimeWarning::message),
    };
  }
};

struct SkillSummary {
  std::string id;
  // Optional here, although the entries prepared for a session hold slug as a plain string. Code
  // that builds those entries from a summary has to decide what an absent slug becomes; the
  // suppression reason "empty_slug" covers a skill without a usable one.
  std::optional<std::string> slug;
  std::string name;
  std::optional<std::string> description;
  std::string source_kind;  // "local" or "external"
  std::string source_path;
  std::string content_path;
  std::optional<std::string> relative_source_path;  // null for a local skill
  // Kept apart from status, so a skill can be archived and still carry "active" as its status.
  // Code that wants usable skills has to look at both members.
  bool archived = false;
  std::string status;  // "active", "shadowed", "invalid", "unloadable" or "missing"
  std::optional<std::string> status_reason;
  // The id of another skill, held as a string and not as an owning link. Nothing in the record
  // ties it to status, so the code that sets "shadowed" also has to fill this in, and has to clear
  // it when the status changes.
  std::optional<std::string> shadowed_by_skill_id;
  std::optional<std::string> last_seen_at;  // null for a local skill
  // Held by value and in order. An empty vector means there is no warning, which is why the member
  // is not optional. Two summaries with the same warnings in a different order compare unequal.
  std::vector<SkillRuntimeWarning> runtime_warnings;
  // Timestamps are strings and are compared as text by ==. The same instant written in two formats
  // would therefore count as a difference.
  std::string created_at;
  std::string updated_at;

  // An absent optional differs from one that holds an empty string: a summary whose description is
  // null is not equal to one whose description is "". Since updated_at also takes part, two
  // readings of a skill are equal only when nothing in the row, timestamps included, has changed.
  friend bool operator==(const SkillSummary&, const SkillSummary&) = default;

  static constexpr std::string_view json_name = "SkillSummary";
  static constexpr auto json_fields() {
    // The literals are camel case while the members are snake case, as in "shadowedBySkillId" for
    // shadowed_by_skill_id. No conversion is done in this table, so each key has to be spelt out
    // by hand and a slip shows up only in the JSON.
    return json::FieldList{
        json::field("id", &SkillSummary::id),
        json::field("slug", &SkillSummary::slug),
        json::field("name", &SkillSummary::name),
        json::field("description", &SkillSummary::description),
        json::field("sourceKind", &SkillSummary::source_kind),
        json::field("sourcePath", &SkillSummary::source_path),
        json::field("contentPath", &SkillSummary::content_path),
        json::field("relativeSourcePath", &SkillSummary::relative_source_path),
        json::field("archived", &SkillSummary::archived),
        json::field("status", &SkillSummary::status),
        json::field("statusReason", &SkillSummary::status_reason),
        json::field("shadowedBySkillId", &SkillSummary::shadowed_by_skill_id),
        json::field("lastSeenAt", &SkillSummary::last_seen_at),
        json::field("runtimeWarnings", &SkillSummary::runtime_warnings),
        json::field("createdAt", &SkillSummary::created_at),
        json::field("updatedAt", &SkillSummary::updated_at),
    };
  }
};

// ---- bindings -----------------------------------------------------------------------------------

struct SkillBindingRecord {
  // Identifies the binding, not the skill. One skill bound to two roles gives two records with
  // different id values and the same skill_id.
  std::string id;
  std::string skill_id;
  std::string scope_kind;  // "global", "project", "role", "agent", "workflow" or "workflow_lane"
  // The five target ids are all optional because one struct serves every scope kind. A "role"
  // binding, for example, can carry role_id and leave workflow_lane_id null, and a "global" one
  // has no need of a target. The struct does not enforce which ids go with which scope_kind, so a
  // reader should look at scope_kind first and not infer the scope from the ids that happen to be
  // set.
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> workflow_id;
  std::optional<std::string> workflow_lane_id;
  // Names and slugs of the targets are carried beside the ids, so a list of bindings can be shown
  // without a further lookup per row. They are copies: after a project or role is renamed, a
  // record built earlier keeps the old text, and the ids remain the members to match on.
  std::optional<std::string> project_name;
  std::optional<std::string> project_slug;
  std::optional<std::string> role_name;
  std::optional<std::string> role_slug;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_slug;
  std::optional<std::string> workflow_name;
  std::optional<std::string> workflow_slug;
  std::optional<std::string> workflow_lane_name;
  // A lane has a key where the other targets have a slug, so code that treats the targets alike
  // needs a separate case for it. The same naming recurs in WorkflowLaneSkillLinks.
  std::optional<std::string> workflow_lane_key;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const SkillBindingRecord&, const SkillBindingRecord&) = default;

  static constexpr std::string_view json_name = "SkillBindingRecord";
  static constexpr auto json_fields() {
    // Every target key is listed whatever the scope kind is. A consumer therefore sees one fixed
    // shape of twenty keys and tests for null, not for a missing key.
    return json::FieldList{
        json::field("id", &SkillBindingRecord::id),
        json::field("skillId", &SkillBindingRecord::skill_id),
        json::field("scopeKind", &SkillBindingRecord::scope_kind),
        json::field("projectId", &SkillBindingRecord::project_id),
        json::field("roleId", &SkillBindingRecord::role_id),
        json::field("agentId", &SkillBindingRecord::agent_id),
        json::field("workflowId", &SkillBindingRecord::workflow_id),
        json::field("workflowLaneId", &SkillBindingRecord::workflow_lane_id),
        json::field("projectName", &SkillBindingRecord::project_name),
        json::field("projectSlug", &SkillBindingRecord::project_slug),
        json::field("roleName", &SkillBindingRecord::role_name),
        json::field("roleSlug", &SkillBindingRecord::role_slug),
        json::field("agentName", &SkillBindingRecord::agent_name),
        json::field("agentSlug", &SkillBindingRecord::agent_slug),
        json::field("workflowName", &SkillBindingRecord::workflow_name),
        json::field("workflowSlug", &SkillBindingRecord::workflow_slug),
        json::field("workflowLaneName", &SkillBindingRecord::workflow_lane_name),
        json::field("workflowLaneKey", &SkillBindingRecord::workflow_lane_key),
        json::field("createdAt", &SkillBindingRecord::created_at),
        json::field("updatedAt", &SkillBindingRecord::updated_at),
    };
  }
};

// One row of a per-scope tally, kept as a list element and not as a fixed set of counters. A new
// scope kind then adds a row and leaves the JSON shape alone, unlike SkillCatalogStatusSummary,
// where each status is a key of its own.
struct SkillBindingScopeCount {
  std::string scope_kind;
  std::int64_t count = 0;

  friend bool operator==(const SkillBindingScopeCount&, const SkillBindingScopeCount&) = default;

  static constexpr std::string_view json_name = "SkillBindingScopeCount";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("scopeKind", &SkillBindingScopeCount::scope_kind),
        json::field("count", &SkillBindingScopeCount::count),
    };
  }
};

struct SkillBindingSummary {
  // A member of its own and not a sum taken on demand, so whoever fills the record sets both it
  // and scope_counts. With three "project" bindings and two "role" bindings, the rows are 3 and 2
  // and the total is 5.
  std::int64_t total_count = 0;
  // The vector allows repeated scope kinds and any order. A reader that needs one figure has to
  // search by scope_kind and not by position, and == treats a reordered list as different.
  std::vector<SkillBindingScopeCount> scope_counts;

  friend bool operator==(const SkillBindingSummary&, const SkillBindingSummary&) = default;

  static constexpr std::string_view json_name = "SkillBindingSummary";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("totalCount", &SkillBindingSummary::total_count),
        json::field("scopeCounts", &SkillBindingSummary::scope_counts),
    };
  }
};

// The sixteen keys of SkillSummary, then the markdown and the bindings.
struct SkillDetail {
  // The members of SkillSummary are repeated here and not held in a nested summary, which keeps
  // the JSON flat: a consumer finds "id" and "status" at the top level in both records. The cost
  // is that the two structs are unrelated types. A member added to SkillSummary has to be added
  // here as well, in the data members and in json_fields, and code that turns one into the other
  // has to copy it.
  std::string id;
  std::optional<std::string> slug;
  std::string name;
  std::optional<std::string> description;
  std::string source_kind;
  std::string source_path;
  std::string content_path;
  std::optional<std::string> relative_source_path;
  bool archived = false;
  std::string status;
  std::optional<std::string> status_reason;
  std::optional<std::string> shadowed_by_skill_id;
  std::optional<std::string> last_seen_at;
  std::vector<SkillRuntimeWarning> runtime_warnings;
  std::string created_at;
  std::string updated_at;
  // Optional, so a skill whose text is not available can still be described: null says there is no
  // text to show, while an empty string says the text is there and empty. LocalSkillUpsertInput
  // has the same key as a plain string, because a local skill is created with its body.
  std::optional<std::string> markdown_body;
  // A tally of the same bindings that the next member lists in full. The two are filled
  // separately, so a change to bindings on an existing SkillDetail leaves this summary as it was
  // until it is set again.
  SkillBindingSummary binding_summary;
  std::vector<SkillBindingRecord> bindings;

  friend bool operator==(const SkillDetail&, const SkillDetail&) = default;

  static constexpr std::string_view json_name = "SkillDetail";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &SkillDetail::id),
        json::field("slug", &SkillDetail::slug),
        json::field("name", &SkillDetail::name),
        json::field("description", &SkillDetail::description),
        json::field("sourceKind", &SkillDetail::source_kind),
        json::field("sourcePath", &SkillDetail::source_path),
        json::field("contentPath", &SkillDetail::content_path),
        json::field("relativeSourcePath", &SkillDetail::relative_source_path),
        json::field("archived", &SkillDetail::archived),
        json::field("status", &SkillDetail::status),
        json::field("statusReason", &SkillDetail::status_reason),
        json::field("shadowedBySkillId", &SkillDetail::shadowed_by_skill_id),
        json::field("lastSeenAt", &SkillDetail::last_seen_at),
        json::field("runtimeWarnings", &SkillDetail::runtime_warnings),
        json::field("createdAt", &SkillDetail::created_at),
        json::field("updatedAt", &SkillDetail::updated_at),
        json::field("markdownBody", &SkillDetail::markdown_body),
        json::field("bindingSummary", &SkillDetail::binding_summary),
        json::field("bindings", &SkillDetail::bindings),
    };
  }
};

// A binding and the skill it points to, flattened into one row. The skill's members take the
// prefix skill_ so that they do not clash with those of the binding; scope_kind belongs to the
// binding, while skill_source_kind and skill_status belong to the skill. Paths, timestamps and
// warnings are left to SkillSummary, so a caller that needs them has to look the skill up by
// skill_id.
struct SkillLinkSummary {
  std::string binding_id;
  std::string scope_kind;
  std::string skill_id;
  std::optional<std::string> skill_slug;
  std::string skill_name;
  std::optional<std::string> skill_description;
  std::string skill_source_kind;
  // Archived and unloadable skills can be represented in a link, so presence in a list of links
  // does not mean that the skill is usable. A caller has to test this flag and skill_status.
  bool skill_archived = false;
  std::string skill_status;

  friend bool operator==(const SkillLinkSummary&, const SkillLinkSummary&) = default;

  static constexpr std::string_view json_name = "SkillLinkSummary";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("bindingId", &SkillLinkSummary::binding_id),
        json::field("scopeKind", &SkillLinkSummary::scope_kind),
        json::field("skillId", &SkillLinkSummary::skill_id),
        json::field("skillSlug", &SkillLinkSummary::skill_slug),
        json::field("skillName", &SkillLinkSummary::skill_name),
        json::field("skillDescription", &SkillLinkSummary::skill_description),
        json::field("skillSourceKind", &SkillLinkSummary::skill_source_kind),
        json::field("skillArchived", &SkillLinkSummary::skill_archived),
        json::field("skillStatus", &SkillLinkSummary::skill_status),
    };
  }
};

// Carries the role id beside the list, so a role with no skills still gives a complete answer: the
// id and an empty vector.
struct RoleSkillLinks {
  std::string role_id;
  std::vector<SkillLinkSummary> skills;

  friend bool operator==(const RoleSkillLinks&, const RoleSkillLinks&) = default;

  static constexpr std::string_view json_name = "RoleSkillLinks";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("roleId", &RoleSkillLinks::role_id),
        json::field("skills", &RoleSkillLinks::skills),
    };
  }
};

// Separates the skills bound to the agent from those that reach it through a role. The lists are
// not merged, and a skill bound in both places can appear in each, with a different binding_id.
// Code that wants one combined set has to remove such duplicates itself, for instance by skill_id.
struct AgentSkillLinks {
  std::string agent_id;
  std::vector<SkillLinkSummary> direct_skills;
  // Absent when there is no role to inherit from. That case differs from a role that has no
  // skills: in the first, this id is null; in the second, it is set and inherited_role_skills is
  // empty. The vector alone cannot tell the two apart.
  std::optional<std::string> inherited_role_id;
  std::optional<std::string> inherited_role_name;
  std::vector<SkillLinkSummary> inherited_role_skills;

  friend bool operator==(const AgentSkillLinks&, const AgentSkillLinks&) = default;

  static constexpr std::string_view json_name = "AgentSkillLinks";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("agentId", &AgentSkillLinks::agent_id),
        json::field("directSkills", &AgentSkillLinks::direct_skills),
        json::field("inheritedRoleId", &AgentSkillLinks::inherited_role_id),
        json::field("inheritedRoleName", &AgentSkillLinks::inherited_role_name),
        json::field("inheritedRoleSkills", &AgentSkillLinks::inherited_role_skills),
    };
  }
};

// Names the lane as well as its skills, so it can stand as an element of WorkflowSkillLinks
// without a separate lane lookup. It has to be declared before that struct, whose defaulted
// equality and member table both use it.
struct WorkflowLaneSkillLinks {
  std::string workflow_lane_id;
  std::string workflow_lane_name;
  std::string workflow_lane_key;
  std::vector<SkillLinkSummary> skills;

  friend bool operator==(const WorkflowLaneSkillLinks&, const WorkflowLaneSkillLinks&) = default;

  static constexpr std::string_view json_name = "WorkflowLaneSkillLinks";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("workflowLaneId", &WorkflowLaneSkillLinks::workflow_lane_id),
        json::field("workflowLaneName", &WorkflowLaneSkillLinks::workflow_lane_name),
        json::field("workflowLaneKey", &WorkflowLaneSkillLinks::workflow_lane_key),
        json::field("skills", &WorkflowLaneSkillLinks::skills),
    };
  }
};

struct WorkflowSkillLinks {
  std::string workflow_id;
  // Holds the skills linked to the workflow itself, apart from those of its lanes. A total for the
  // whole workflow needs this list and the skills of every element below: two links here and lanes
  // with one and three links make six.
  std::vector<SkillLinkSummary> workflow_skills;
  // Nested by value, so copying a WorkflowSkillLinks copies every lane and every link in it. Pass
  // it by reference, or move it, where no second copy is wanted.
  std::vector<WorkflowLaneSkillLinks> workflow_lane_skills;

  friend bool operator==(const WorkflowSkillLinks&, const WorkflowSkillLinks&) = default;

  static constexpr std::string_view json_name = "WorkflowSkillLinks";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("workflowId", &WorkflowSkillLinks::workflow_id),
        json::field("workflowSkills", &WorkflowSkillLinks::workflow_skills),
        json::field("workflowLaneSkills", &WorkflowSkillLinks::workflow_lane_skills),
    };
  }
};

// ---- catalogue diagnostics ----------------------------------------------------------------------

struct SkillCatalogStatusSummary {
  // One counter for each status that SkillSummary can hold, each starting at zero so that a fresh
  // record can be incremented directly. The order differs from the list beside
  // SkillSummary::status: missing comes before invalid here. All five have the same type, so a
  // positional initialiser in the wrong order compiles without complaint; designated initialisers
  // avoid that. A new status needs a member and a key here, or it goes uncounted.
  std::int64_t active = 0;
  std::int64_t shadowed = 0;
  std::int64_t missing = 0;
  std::int64_t invalid = 0;
  std::int64_t unloadable = 0;

  friend bool operator==(const SkillCatalogStatusSummary&, const SkillCatalogStatusSummary&) = default;

  static constexpr std::string_view json_name = "SkillCatalogStatusSummary";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("active", &SkillCatalogStatusSummary::active),
        json::field("shadowed", &SkillCatalogStatusSummary::shadowed),
        json::field("missing", &SkillCatalogStatusSummary::missing),
        json::field("invalid", &SkillCatalogStatusSummary::invalid),
        json::field("unloadable", &SkillCatalogStatusSummary::unloadable),
    };
  }
};

// Describes one slug that is claimed on both the ambient and the scoped side. Ids are held as
// lists because several skills on either side can share the slug.
struct SkillSlugConflictSummary {
  std::string slug;
  std::vector<std::string> ambient_skill_ids;
  std::vector<std::string> scoped_skill_ids;
  // A vector separate from ambient_skill_ids, with no length or index relation that the type
  // guarantees. The same holds for scoped_scopes and scoped_skill_ids, so do not pair elements by
  // position without checking the code that fills them.
  std::vector<std::string> ambient_sources;
  std::vector<std::string> scoped_scopes;

  friend bool operator==(const SkillSlugConflictSummary&, const SkillSlugConflictSummary&) = default;

  static constexpr std::string_view json_name = "SkillSlugConflictSummary";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("slug", &SkillSlugConflictSummary::slug),
        json::field("ambientSkillIds", &SkillSlugConflictSummary::ambient_skill_ids),
        json::field("scopedSkillIds", &SkillSlugConflictSummary::scoped_skill_ids),
        json::field("ambientSources", &SkillSlugConflictSummary::ambient_sources),
        json::field("scopedScopes", &SkillSlugConflictSummary::scoped_scopes),
    };
  }
};

// Ready-made text for display: a heading, a message and a list of points. An empty bullets vector
// is a valid value and leaves just the first two.
struct SkillCatalogMigrationCallout {
  std::string title;
  std::string message;
  std::vector<std::string> bullets;

  friend bool operator==(const SkillCatalogMigrationCallout&, const SkillCatalogMigrationCallout&) = default;

  static constexpr std::string_view json_name = "SkillCatalogMigrationCallout";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("title", &SkillCatalogMigrationCallout::title),
        json::field("message", &SkillCatalogMigrationCallout::message),
        json::field("bullets", &SkillCatalogMigrationCallout::bullets),
    };
  }
};

// Gathers the catalogue-wide findings in one value. The nested status summary is not optional, so
// it is there with zeros even when has_discovered_external_skills is false; the callout is the
// part that can be absent.
struct SkillsCatalogDiagnostics {
  std::string external_root_path;
  bool has_discovered_external_skills = false;
  SkillCatalogStatusSummary external_status_summary;
  // Stored beside the list and not derived from it, so both have to be updated together. Each
  // element of the list stands for one slug, however many skills share it: one slug with two
  // ambient and three scoped skills is one element, not five.
  std::int64_t scoped_ambient_conflict_count = 0;
  std::vector<SkillSlugConflictSummary> scoped_ambient_conflicts;
  // Present exactly when external skills were discovered.
  std::optional<SkillCatalogMigrationCallout> migration_callout;

  friend bool operator==(const SkillsCatalogDiagnostics&, const SkillsCatalogDiagnostics&) = default;

  static constexpr std::string_view json_name = "SkillsCatalogDiagnostics";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("externalRootPath", &SkillsCatalogDiagnostics::external_root_path),
        json::field("hasDiscoveredExternalSkills", &SkillsCatalogDiagnostics::has_discovered_external_skills),
        json::field("externalStatusSummary", &SkillsCatalogDiagnostics::external_status_summary),
        json::field("scopedAmbientConflictCount", &SkillsCatalogDiagnostics::scoped_ambient_conflict_count),
        json::field("scopedAmbientConflicts", &SkillsCatalogDiagnostics::scoped_ambient_conflicts),
        json::field("migrationCallout", &SkillsCatalogDiagnostics::migration_callout),
    };
  }
};

// ---- skills prepared for a session --------------------------------------------------------------

struct ManagedSkillRuntimeContextSummary {
  // Optional, so a context can be described before or without a session. Since this member takes
  // part in == and has a key like the rest, two contexts that agree on project, role and agent but
  // name different sessions are different values, also where the context is part of a hash input.
  std::optional<std::string> session_id;
  // The one id in the context that is not optional. Unlike a binding, which may be global and have
  // no project, a prepared session is described within a project.
  std::string project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> workflow_id;
  std::optional<std::string> workflow_lane_id;
  // "task_assignment", "task_session", "agent_main_session", "role_instance_session" or
  // "project_session"
  std::string context_source;

  // Also compares context_source, so the same ids reached by a different route make an unequal
  // context.
  friend bool operator==(const ManagedSkillRuntimeContextSummary&, const ManagedSkillRuntimeContextSummary&) = default;

  static constexpr std::string_view json_name = "ManagedSkillRuntimeContextSummary";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("sessionId", &ManagedSkillRuntimeContextSummary::session_id),
        json::field("projectId", &ManagedSkillRuntimeContextSummary::project_id),
        json::field("roleId", &ManagedSkillRuntimeContextSummary::role_id),
        json::field("agentId", &ManagedSkillRuntimeContextSummary::agent_id),
        json::field("workflowId", &ManagedSkillRuntimeContextSummary::workflow_id),
        json::field("workflowLaneId", &ManagedSkillRuntimeContextSummary::workflow_lane_id),
        json::field("contextSource", &ManagedSkillRuntimeContextSummary::context_source),
    };
  }
};

// A skill on the ambient side, where little may be known about it. Only the source kind and the
// slug are required; the catalogue id, the name and the paths may each be null, so an entry can
// stand for something that has no catalogue row. Match such entries by slug, and test skill_id
// before looking a skill up.
struct ManagedSkillRuntimeAmbientEntry {
  std::string source_kind;
  std::string slug;
  std::optional<std::string> skill_id;
  std::optional<std::string> skill_name;
  std::optional<std::string> source_path;
  std::optional<std::string> content_path;
  std::optional<std::string> relative_source_path;
  std::optional<std::string> materialized_dir;

  friend bool operator==(const ManagedSkillRuntimeAmbientEntry&, const ManagedSkillRuntimeAmbientEntry&) = default;

  static constexpr std::string_view json_name = "ManagedSkillRuntimeAmbientEntry";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("sourceKind", &ManagedSkillRuntimeAmbientEntry::source_kind),
        json::field("slug", &ManagedSkillRuntimeAmbientEntry::slug),
        json::field("skillId", &ManagedSkillRuntimeAmbientEntry::skill_id),
        json::field("skillName", &ManagedSkillRuntimeAmbientEntry::skill_name),
        json::field("sourcePath", &ManagedSkillRuntimeAmbientEntry::source_path),
        json::field("contentPath", &ManagedSkillRuntimeAmbientEntry::content_path),
        json::field("relativeSourcePath", &ManagedSkillRuntimeAmbientEntry::relative_source_path),
        json::field("materializedDir", &ManagedSkillRuntimeAmbientEntry::materialized_dir),
    };
  }
};

// A binding that made it into the prepared set. Id, slug, name and both main paths are plain
// strings, so unlike an ambient entry it has to be filled from a known binding and a known skill.
struct ManagedSkillRuntimeResolvedEntry {
  std::string binding_id;
  std::string skill_id;
  std::string slug;
  std::string name;
  std::string scope_kind;
  std::string source_kind;
  // Tells by which of the two routes the skill is loaded, and is separate from scope_kind, which
  // tells where the binding was made, and from source_kind, which tells where the skill came from.
  // The three should not be substituted for each other.
  std::string load_mode;  // "ambient" or "scoped"
  std::string source_path;
  std::string content_path;
  std::optional<std::string> relative_source_path;
  // Null when the entry has no copied directory to name. ManifestSkillEntry holds the same path as
  // a plain string because it describes a skill that has been materialised, so code moving from
  // this record to that one has to handle the null.
  std::optional<std::string> materialized_dir;

  friend bool operator==(const ManagedSkillRuntimeResolvedEntry&, const ManagedSkillRuntimeResolvedEntry&) = default;

  static constexpr std::string_view json_name = "ManagedSkillRuntimeResolvedEntry";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("bindingId", &ManagedSkillRuntimeResolvedEntry::binding_id),
        json::field("skillId", &ManagedSkillRuntimeResolvedEntry::skill_id),
        json::field("slug", &ManagedSkillRuntimeResolvedEntry::slug),
        json::field("name", &ManagedSkillRuntimeResolvedEntry::name),
        json::field("scopeKind", &ManagedSkillRuntimeResolvedEntry::scope_kind),
        json::field("sourceKind", &ManagedSkillRuntimeResolvedEntry::source_kind),
        json::field("loadMode", &ManagedSkillRuntimeResolvedEntry::load_mode),
        json::field("sourcePath", &ManagedSkillRuntimeResolvedEntry::source_path),
        json::field("contentPath", &ManagedSkillRuntimeResolvedEntry::content_path),
        json::field("relativeSourcePath", &ManagedSkillRuntimeResolvedEntry::relative_source_path),
        json::field("materializedDir", &ManagedSkillRuntimeResolvedEntry::materialized_dir),
    };
  }
};

// A binding that was left out, with the reason. It repeats the identifying members of a resolved
// entry but has neither load_mode nor materialized_dir, as nothing is loaded for it. Together with
// the resolved list it lets a reader see what became of a binding and not just that it is absent.
struct ManagedSkillRuntimeSuppressedEntry {
  std::string binding_id;
  std::string skill_id;
  std::string slug;
  std::string name;
  std::string scope_kind;
  std::string source_kind;
  std::string source_path;
  std::string content_path;
  std::optional<std::string> relative_source_path;
  // "archived", "empty_slug", "unloadable", "missing", "invalid", "same_record_deduped" or
  // "same_slug_suppressed"; the winner is named for the last two.
  std::string suppression_reason;
  // Both winner ids are null for reasons that concern the skill alone, such as "archived". Where
  // two bindings compete for the slug "lint" and binding A prevails, the entry for binding B has
  // "same_slug_suppressed" as its reason and A in winner_binding_id. The binding id is needed
  // beside the skill id because one skill may have several bindings, and the skill id would not
  // say which of them won.
  std::optional<std::string> winner_skill_id;
  std::optional<std::string> winner_binding_id;
  // Text for people, in addition to suppression_reason. Program logic should test the reason,
  // whose values are a fixed set, and leave this wording free to change.
  std::string explanation;

  friend bool operator==(const ManagedSkillRuntimeSuppressedEntry&,
                         const ManagedSkillRuntimeSuppressedEntry&) = default;

  static constexpr std::string_view json_name = "ManagedSkillRuntimeSuppressedEntry";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("bindingId", &ManagedSkillRuntimeSuppressedEntry::binding_id),
        json::field("skillId", &ManagedSkillRuntimeSuppressedEntry::skill_id),
        json::field("slug", &ManagedSkillRuntimeSuppressedEntry::slug),
        json::field("name", &ManagedSkillRuntimeSuppressedEntry::name),
        json::field("scopeKind", &ManagedSkillRuntimeSuppressedEntry::scope_kind),
        json::field("sourceKind", &ManagedSkillRuntimeSuppressedEntry::source_kind),
        json::field("sourcePath", &ManagedSkillRuntimeSuppressedEntry::source_path),
        json::field("contentPath", &ManagedSkillRuntimeSuppressedEntry::content_path),
        json::field("relativeSourcePath", &ManagedSkillRuntimeSuppressedEntry::relative_source_path),
        json::field("suppressionReason", &ManagedSkillRuntimeSuppressedEntry::suppression_reason),
        json::field("winnerSkillId", &ManagedSkillRuntimeSuppressedEntry::winner_skill_id),
        json::field("winnerBindingId", &ManagedSkillRuntimeSuppressedEntry::winner_binding_id),
        json::field("explanation", &ManagedSkillRuntimeSuppressedEntry::explanation),
    };
  }
};

// Points to a snapshot on disk through an id and paths; it owns none of those files, and
// destroying or copying the record leaves them untouched. The contents are described by the
// manifest at manifest_path, whose form is SnapshotManifest.
struct ManagedSkillRuntimeSnapshotSummary {
  std::string snapshot_id;
  std::string snapshot_dir;
  std::string manifest_path;
  // Order is kept and counts in ==. Sorting the list for display should be done on a copy if the
  // record is to be compared afterwards.
  std::vector<std::string> skill_paths;

  friend bool operator==(const ManagedSkillRuntimeSnapshotSummary&,
                         const ManagedSkillRuntimeSnapshotSummary&) = default;

  static constexpr std::string_view json_name = "ManagedSkillRuntimeSnapshotSummary";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("snapshotId", &ManagedSkillRuntimeSnapshotSummary::snapshot_id),
        json::field("snapshotDir", &ManagedSkillRuntimeSnapshotSummary::snapshot_dir),
        json::field("manifestPath", &ManagedSkillRuntimeSnapshotSummary::manifest_path),
        json::field("skillPaths", &ManagedSkillRuntimeSnapshotSummary::skill_paths),
    };
  }
};

// The full account of one preparation: the context it was made for, what was found, what was
// chosen, what was dropped and where the result lies. The same record serves success and failure,
// so a consumer has to read state before it relies on the lists: an empty resolved_skills can mean
// that no skill applied or that the work failed.
struct ManagedSkillRuntimeDiagnostics {
  std::string state;  // "resolved" or "error"
  ManagedSkillRuntimeContextSummary context;
  // A SHA-256 in hexadecimal has 64 characters, two for each of its 32 bytes. Lower case matters
  // because the member is compared as text, and the same digest in upper case would not match.
  std::string context_hash;  // lowercase hexadecimal SHA-256
  std::vector<ManagedSkillRuntimeAmbientEntry> ambient_skills;
  std::vector<ManagedSkillRuntimeResolvedEntry> resolved_skills;
  std::vector<ManagedSkillRuntimeSuppressedEntry> suppressed_skills;
  // Null when there is no scoped snapshot to report, so test it before reading its paths. The
  // global publication has its own optional path in the next member, and either of the two can be
  // present without the other.
  std::optional<ManagedSkillRuntimeSnapshotSummary> scoped_snapshot;
  std::optional<std::string> global_publication_manifest_path;
  // Notes and warnings are separate lists of plain text, and neither changes state: a "resolved"
  // result may still carry warnings, so check this pair even after success.
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
  std::optional<std::string> error_message;  // set when `state` is "error"

  friend bool operator==(const ManagedSkillRuntimeDiagnostics&, const ManagedSkillRuntimeDiagnostics&) = default;

  static constexpr std::string_view json_name = "ManagedSkillRuntimeDiagnostics";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("state", &ManagedSkillRuntimeDiagnostics::state),
        json::field("context", &ManagedSkillRuntimeDiagnostics::context),
        json::field("contextHash", &ManagedSkillRuntimeDiagnostics::context_hash),
        json::field("ambientSkills", &ManagedSkillRuntimeDiagnostics::ambient_skills),
        json::field("resolvedSkills", &ManagedSkillRuntimeDiagnostics::resolved_skills),
        json::field("suppressedSkills", &ManagedSkillRuntimeDiagnostics::suppressed_skills),
        json::field("scopedSnapshot", &ManagedSkillRuntimeDiagnostics::scoped_snapshot),
        json::field("globalPublicationManifestPath", &ManagedSkillRuntimeDiagnostics::global_publication_manifest_path),
        json::field("notes", &ManagedSkillRuntimeDiagnostics::notes),
        json::field("warnings", &ManagedSkillRuntimeDiagnostics::warnings),
        json::field("errorMessage", &ManagedSkillRuntimeDiagnostics::error_message),
    };
  }
};

// ---- what the skills prepared for a session are built from, and the manifests beside them --------------------------

// The skill of one binding as it enters a hash.
struct HashSkillEntry {
  // Every member here feeds the hash inputs below, so adding, removing or renaming a key alters
  // what is hashed for unchanged skills. Hashes stored earlier would then no longer match. Values
  // that differ from run to run, such as a time of generation, do not belong here for the same
  // reason.
  std::string binding_id;
  std::string skill_id;
  std::string slug;
  std::string name;
  std::string scope_kind;
  std::string source_kind;
  std::string source_path;
  std::string content_path;
  std::optional<std::string> relative_source_path;
  // The binding and the skill each bring their own pair of timestamps. An edit that moves only
  // skill_updated_at, with slug, name and paths all as before, still makes the entry different,
  // and so does a binding that is deleted and made again with a new id or time. The text of the
  // skill is not among the members.
  std::string binding_created_at;
  std::string binding_updated_at;
  std::string skill_created_at;
  std::string skill_updated_at;

  friend bool operator==(const HashSkillEntry&, const HashSkillEntry&) = default;

  static constexpr std::string_view json_name = "HashSkillEntry";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("bindingId", &HashSkillEntry::binding_id),
        json::field("skillId", &HashSkillEntry::skill_id),
        json::field("slug", &HashSkillEntry::slug),
        json::field("name", &HashSkillEntry::name),
        json::field("scopeKind", &HashSkillEntry::scope_kind),
        json::field("sourceKind", &HashSkillEntry::source_kind),
        json::field("sourcePath", &HashSkillEntry::source_path),
        json::field("contentPath", &HashSkillEntry::content_path),
        json::field("relativeSourcePath", &HashSkillEntry::relative_source_path),
        json::field("bindingCreatedAt", &HashSkillEntry::binding_created_at),
        json::field("bindingUpdatedAt", &HashSkillEntry::binding_updated_at),
        json::field("skillCreatedAt", &HashSkillEntry::skill_created_at),
        json::field("skillUpdatedAt", &HashSkillEntry::skill_updated_at),
    };
  }
};

// One skill materialised for Pi, with the directory it has in its final place.
struct ManifestSkillEntry {
  // Has the thirteen members of HashSkillEntry and adds materialized_dir after
  // relative_source_path. The structs are independent, so a member added to one has to be added to
  // the other by hand where the manifest is to record everything that was hashed.
  std::string binding_id;
  std::string skill_id;
  std::string slug;
  std::string name;
  std::string scope_kind;
  std::string source_kind;
  std::string source_path;
  std::string content_path;
  std::optional<std::string> relative_source_path;
  // Kept out of HashSkillEntry, so the place a skill is copied to does not influence the hash
  // inputs. If it did, a directory whose name came from the hash would make the hash depend on
  // itself.
  std::string materialized_dir;
  std::string binding_created_at;
  std::string binding_updated_at;
  std::string skill_created_at;
  std::string skill_updated_at;

  friend bool operator==(const ManifestSkillEntry&, const ManifestSkillEntry&) = default;

  static constexpr std::string_view json_name = "ManifestSkillEntry";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("bindingId", &ManifestSkillEntry::binding_id),
        json::field("skillId", &ManifestSkillEntry::skill_id),
        json::field("slug", &ManifestSkillEntry::slug),
        json::field("name", &ManifestSkillEntry::name),
        json::field("scopeKind", &ManifestSkillEntry::scope_kind),
        json::field("sourceKind", &ManifestSkillEntry::source_kind),
        json::field("sourcePath", &ManifestSkillEntry::source_path),
        json::field("contentPath", &ManifestSkillEntry::content_path),
        json::field("relativeSourcePath", &ManifestSkillEntry::relative_source_path),
        json::field("materializedDir", &ManifestSkillEntry::materialized_dir),
        json::field("bindingCreatedAt", &ManifestSkillEntry::binding_created_at),
        json::field("bindingUpdatedAt", &ManifestSkillEntry::binding_updated_at),
        json::field("skillCreatedAt", &ManifestSkillEntry::skill_created_at),
        json::field("skillUpdatedAt", &ManifestSkillEntry::skill_updated_at),
    };
  }
};

// `contentHash` covers the bytes the skills were copied from, so a folder changed on disk is copied again even
// when its catalogue row is unchanged.
struct PublicationManifest {
  // Stands apart from content_hash because the two notice different changes: the entries that go
  // into PublicationHashInput hold ids, paths and timestamps but no file contents. A check for an
  // up-to-date publication has to compare both hashes.
  std::string publication_hash;
  std::string content_hash;
  // Takes part in ==, so two manifests of the same skills written at different times are unequal.
  // To ask whether the published skills are the same, compare the two hashes and not the whole
  // record.
  std::string generated_at;
  std::vector<ManifestSkillEntry> skills;

  friend bool operator==(const PublicationManifest&, const PublicationManifest&) = default;

  static constexpr std::string_view json_name = "PublicationManifest";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("publicationHash", &PublicationManifest::publication_hash),
        json::field("contentHash", &PublicationManifest::content_hash),
        json::field("generatedAt", &PublicationManifest::generated_at),
        json::field("skills", &PublicationManifest::skills),
    };
  }
};

// The counterpart of PublicationManifest for a snapshot made for one context. It adds an id of its
// own, the context and the argument list, since a snapshot belongs to particular ids while a
// publication holds no context at all.
struct SnapshotManifest {
  std::string snapshot_id;
  std::string snapshot_hash;
  std::string content_hash;
  std::string generated_at;
  // Stored in full beside the hash, because a digest cannot be turned back into the ids it was
  // made from. This lets a reader of the manifest see which project, role or agent the snapshot
  // was prepared for.
  ManagedSkillRuntimeContextSummary context;
  std::vector<ManifestSkillEntry> skills;
  // An ordered list of separate strings. Keeping each argument as its own element means that a
  // path with a space in it needs no quoting or splitting.
  std::vector<std::string> skill_args;

  friend bool operator==(const SnapshotManifest&, const SnapshotManifest&) = default;

  static constexpr std::string_view json_name = "SnapshotManifest";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("snapshotId", &SnapshotManifest::snapshot_id),
        json::field("snapshotHash", &SnapshotManifest::snapshot_hash),
        json::field("contentHash", &SnapshotManifest::content_hash),
        json::field("generatedAt", &SnapshotManifest::generated_at),
        json::field("context", &SnapshotManifest::context),
        json::field("skills", &SnapshotManifest::skills),
        json::field("skillArgs", &SnapshotManifest::skill_args),
    };
  }
};

// The widest of the three hash inputs: context, global skills and scoped skills together. A change
// in any of them makes the plan's input different, while the two narrower inputs below react only
// to their own part.
struct LaunchPlanHashInput {
  ManagedSkillRuntimeContextSummary context;
  // Order matters, since the vector is compared, and listed, element by element. The same skills
  // in the order A, B and then B, A give unequal inputs, so the code that fills these lists needs
  // a stable order if equal sets are to hash alike.
  std::vector<HashSkillEntry> global_skills;
  std::vector<HashSkillEntry> scoped_skills;

  friend bool operator==(const LaunchPlanHashInput&, const LaunchPlanHashInput&) = default;

  static constexpr std::string_view json_name = "LaunchPlanHashInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("context", &LaunchPlanHashInput::context),
        json::field("globalSkills", &LaunchPlanHashInput::global_skills),
        json::field("scopedSkills", &LaunchPlanHashInput::scoped_skills),
    };
  }
};

// Leaves out the context, so sessions with different projects, roles or agents but the same global
// skills have equal inputs and can share one publication. Adding a context member here would tie
// the publication to a single session's ids.
struct PublicationHashInput {
  std::vector<HashSkillEntry> global_skills;

  friend bool operator==(const PublicationHashInput&, const PublicationHashInput&) = default;

  static constexpr std::string_view json_name = "PublicationHashInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("globalSkills", &PublicationHashInput::global_skills)};
  }
};

// Leaves out the global skills. Suppose updated_at moves on one globally bound skill: its entry
// changes PublicationHashInput and LaunchPlanHashInput, while this input stays equal and an
// existing snapshot still matches by its hash. A change to a scoped skill does the reverse and
// leaves the publication input alone.
struct SnapshotHashInput {
  ManagedSkillRuntimeContextSummary context;
  std::vector<HashSkillEntry> scoped_skills;

  friend bool operator==(const SnapshotHashInput&, const SnapshotHashInput&) = default;

  static constexpr std::string_view json_name = "SnapshotHashInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("context", &SnapshotHashInput::context),
        json::field("scopedSkills", &SnapshotHashInput::scoped_skills),
    };
  }
};

// ---- inputs -------------------------------------------------------------------------------------

struct LocalSkillUpsertInput {
  // Absent and empty are different inputs: null asks for a slug to be derived, whereas "" is a
  // value that was given. The record carries no skill id, so code that updates an existing skill
  // has to get the id from elsewhere.
  std::optional<std::string> slug;  // derived from the name by the skills service when absent
  std::string name;
  std::string markdown_body;

  friend bool operator==(const LocalSkillUpsertInput&, const LocalSkillUpsertInput&) = default;

  static constexpr std::string_view json_name = "LocalSkillUpsertInput";
  static constexpr auto json_fields() {
    // Lists name before slug, while the struct declares slug first. Keys are bound to members by
    // pointer, so this has no effect on which value goes where, but a positional initialiser
    // follows the declaration: the first value is the slug, the second the name. As a string
    // converts to the optional slug, swapping the two would compile.
    return json::FieldList{
        json::field("name", &LocalSkillUpsertInput::name),
        json::field("slug", &LocalSkillUpsertInput::slug),
        json::field("markdownBody", &LocalSkillUpsertInput::markdown_body),
    };
  }
};

// Which targets a scope kind takes is the skills service's check; the reader takes any combination.
struct SkillBindingInput {
  // The same scope kinds and target ids as SkillBindingRecord, without the binding id, the skill
  // id, the display names and the timestamps. A caller therefore cannot set those through this
  // record, and the skill the bindings belong to has to be known from outside the array.
  std::string scope_kind;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> workflow_id;
  std::optional<std::string> workflow_lane_id;

  // Lets duplicates in a request be found by plain comparison. Two inputs with the scope "role"
  // and the same role_id are equal only if their other target ids agree as well, including which
  // of them are null.
  friend bool operator==(const SkillBindingInput&, const SkillBindingInput&) = default;

  static constexpr std::string_view json_name = "SkillBindingInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("scopeKind", &SkillBindingInput::scope_kind),
        json::field("projectId", &SkillBindingInput::project_id),
        json::field("roleId", &SkillBindingInput::role_id),
        json::field("agentId", &SkillBindingInput::agent_id),
        json::field("workflowId", &SkillBindingInput::workflow_id),
        json::field("workflowLaneId", &SkillBindingInput::workflow_lane_id),
    };
  }
};

// The body of a request that replaces every binding of one skill: a JSON array of bindings.
using SkillBindingInputList = std::vector<SkillBindingInput>;

}  // namespace tessellar::records

// These lines stand outside the namespace and so use fully qualified names. They come after all
// the structs because each names a type that has to be declared first. Every entry has its
// TESSELLAR_JSON_RECORD counterpart in skills.cpp; add or remove the two together.
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SkillRuntimeWarning);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SkillSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SkillBindingRecord);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SkillBindingScopeCount);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SkillBindingSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SkillDetail);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SkillLinkSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RoleSkillLinks);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::AgentSkillLinks);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::WorkflowLaneSkillLinks);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::WorkflowSkillLinks);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SkillCatalogStatusSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SkillSlugConflictSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SkillCatalogMigrationCallout);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SkillsCatalogDiagnostics);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ManagedSkillRuntimeContextSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ManagedSkillRuntimeAmbientEntry);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ManagedSkillRuntimeResolvedEntry);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ManagedSkillRuntimeSuppressedEntry);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ManagedSkillRuntimeSnapshotSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ManagedSkillRuntimeDiagnostics);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::HashSkillEntry);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ManifestSkillEntry);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PublicationManifest);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SnapshotManifest);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::LaunchPlanHashInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PublicationHashInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SnapshotHashInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::LocalSkillUpsertInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SkillBindingInput);
// The only entry that names a vector and not a struct. It has no json_name or json_fields of its
// own; the keys of its elements come from SkillBindingInput.
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SkillBindingInputList);
