/*
 * Completes the JSON support for the skill records by applying TESSELLAR_JSON_RECORD to each type
 * the header declares with TESSELLAR_JSON_RECORD_EXTERN. The two lists hold the same types in the
 * same order, which makes it easy to see that neither has an entry the other lacks. The records
 * themselves, with their keys and member tables, are defined in the header; a new record needs its
 * struct there and a line in both lists.
 */
#include "records/skills.hpp"

#include "json/record.hpp"

TESSELLAR_JSON_RECORD(tessellar::records::SkillRuntimeWarning);
TESSELLAR_JSON_RECORD(tessellar::records::SkillSummary);
TESSELLAR_JSON_RECORD(tessellar::records::SkillBindingRecord);
TESSELLAR_JSON_RECORD(tessellar::records::SkillBindingScopeCount);
TESSELLAR_JSON_RECORD(tessellar::records::SkillBindingSummary);
TESSELLAR_JSON_RECORD(tessellar::records::SkillDetail);
TESSELLAR_JSON_RECORD(tessellar::records::SkillLinkSummary);
TESSELLAR_JSON_RECORD(tessellar::records::RoleSkillLinks);
TESSELLAR_JSON_RECORD(tessellar::records::AgentSkillLinks);
TESSELLAR_JSON_RECORD(tessellar::records::WorkflowLaneSkillLinks);
TESSELLAR_JSON_RECORD(tessellar::records::WorkflowSkillLinks);
TESSELLAR_JSON_RECORD(tessellar::records::SkillCatalogStatusSummary);
TESSELLAR_JSON_RECORD(tessellar::records::SkillSlugConflictSummary);
TESSELLAR_JSON_RECORD(tessellar::records::SkillCatalogMigrationCallout);
TESSELLAR_JSON_RECORD(tessellar::records::SkillsCatalogDiagnostics);
TESSELLAR_JSON_RECORD(tessellar::records::ManagedSkillRuntimeContextSummary);
TESSELLAR_JSON_RECORD(tessellar::records::ManagedSkillRuntimeAmbientEntry);
TESSELLAR_JSON_RECORD(tessellar::records::ManagedSkillRuntimeResolvedEntry);
TESSELLAR_JSON_RECORD(tessellar::records::ManagedSkillRuntimeSuppressedEntry);
TESSELLAR_JSON_RECORD(tessellar::records::ManagedSkillRuntimeSnapshotSummary);
TESSELLAR_JSON_RECORD(tessellar::records::ManagedSkillRuntimeDiagnostics);
TESSELLAR_JSON_RECORD(tessellar::records::HashSkillEntry);
TESSELLAR_JSON_RECORD(tessellar::records::ManifestSkillEntry);
TESSELLAR_JSON_RECORD(tessellar::records::PublicationManifest);
TESSELLAR_JSON_RECORD(tessellar::records::SnapshotManifest);
TESSELLAR_JSON_RECORD(tessellar::records::LaunchPlanHashInput);
TESSELLAR_JSON_RECORD(tessellar::records::PublicationHashInput);
TESSELLAR_JSON_RECORD(tessellar::records::SnapshotHashInput);
TESSELLAR_JSON_RECORD(tessellar::records::LocalSkillUpsertInput);
TESSELLAR_JSON_RECORD(tessellar::records::SkillBindingInput);
// An alias of std::vector<SkillBindingInput>, not a struct with its own json_fields. It has an
// entry beside its element type because a request body can be the bare array.
TESSELLAR_JSON_RECORD(tessellar::records::SkillBindingInputList);
