/*
 * Pins the JSON form of skill records, from summaries and links to catalog and runtime
 * diagnostics, and the reading of the inputs that create skills and bindings. Two helpers supply a
 * filled-in local skill and a link, which the tests extend or compare as they are. Output is
 * checked for keeping the keys of empty values. Input is read from body text, where errors carry a
 * position, or from a parsed tree, where they do not.
 */
#include "json/tree_text.hpp"
#include "records/skills.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "unit/records/record_cases.hpp"

namespace {

using namespace tessellar;
using tessellar::testing::check_generic_cases;

bool skills_starts_with(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Sets the text fields of a local skill and leaves the lists, counts and optional parts untouched,
// so the same value serves as a base to extend and as the nearly empty case for writing.
records::SkillDetail local_skill() {
  records::SkillDetail skill;
  skill.id = "skill-1";
  skill.slug = "review";
  skill.name = "Review";
  skill.source_kind = "local";
  skill.source_path = "/r/skills/local/review.md";
  // Copies the path set just above, so it has to come after that assignment.
  skill.content_path = skill.source_path;
  skill.status = "active";
  skill.created_at = "t0";
  skill.updated_at = "t1";
  skill.markdown_body = "# Review\n";
  return skill;
}

// Only the id varies between links. The other values are matched to members by position, and the
// one left empty is the description.
records::SkillLinkSummary link(std::string id) {
  return {std::move(id), "role", "skill-1", "review", "Review", std::nullopt, "local", false, "active"};
}

TEST(SkillRecords, GenericCases) {
  records::SkillSummary summary;
  summary.id = "skill-2";
  summary.name = "Ext";
  summary.source_kind = "external";
  summary.relative_source_path = "ext";
  summary.status = "shadowed";
  summary.shadowed_by_skill_id = "skill-1";
  summary.runtime_warnings.push_back({"ambient_collision", "warning", "Ambient/scoped slug conflict", "m"});
  check_generic_cases(summary);

  records::SkillDetail detail = local_skill();
  // The total of 2 is the sum of the two scope counts, 1 and 1.
  detail.binding_summary = {2, {{"global", 1}, {"workflow_lane", 1}}};
  records::SkillBindingRecord binding;
  binding.id = "binding-1";
  binding.skill_id = "skill-1";
  binding.scope_kind = "workflow_lane";
  binding.workflow_id = "workflow-development";
  binding.workflow_lane_id = "lane-1";
  binding.workflow_lane_key = "build";
  detail.bindings.push_back(binding);
  check_generic_cases(detail);

  check_generic_cases(records::AgentSkillLinks{"agent-1", {link("b1")}, "role-architect", "Architect", {link("b2")}});
  check_generic_cases(records::WorkflowSkillLinks{"workflow-1", {link("b1")}, {{"lane-1", "Build", "build", {}}}});

  records::SkillsCatalogDiagnostics catalog;
  catalog.external_root_path = "/h/.agents/skills";
  catalog.has_discovered_external_skills = true;
  catalog.external_status_summary = {1, 0, 2, 0, 0};
  catalog.scoped_ambient_conflict_count = 1;
  catalog.scoped_ambient_conflicts.push_back(
      {"review", {"skill-2"}, {"skill-1"}, {"default ~/.agents/skills ambient discovery"}, {"agent", "role"}});
  catalog.migration_callout = records::SkillCatalogMigrationCallout{"Skills moved", "m", {"a", "b"}};
  check_generic_cases(catalog);

  records::ManagedSkillRuntimeDiagnostics runtime;
  runtime.state = "resolved";
  runtime.context = {"session-1",  "tessellar",  std::nullopt,        "agent-1",
                     std::nullopt, std::nullopt, "agent_main_session"};
  runtime.context_hash = std::string(64, 'a');
  runtime.ambient_skills.push_back(
      {"external", "ext", std::nullopt, std::nullopt, "/h/ext", "/h/ext/SKILL.md", "ext", std::nullopt});
  // This entry and the suppressed one below share the slug review. The suppressed entry names
  // skill-1 and binding-1, the ids used here, as what it lost to, so ids changed in one place need
  // changing in the other.
  runtime.resolved_skills.push_back({"binding-1", "skill-1", "review", "Review", "agent", "local", "scoped", "/s", "/s",
                                     std::nullopt, "/r/snap/review"});
  runtime.suppressed_skills.push_back({"binding-2", "skill-3", "review", "Other", "role", "local", "/o", "/o",
                                       std::nullopt, "same_slug_suppressed", "skill-1", "binding-1", "Lost."});
  // The skill path listed here is the same snapshot path that the resolved skill above ends with.
  runtime.scoped_snapshot =
      records::ManagedSkillRuntimeSnapshotSummary{"snap-1", "/r/snap", "/r/snap/manifest.json", {"/r/snap/review"}};
  runtime.notes = {"n"};
  check_generic_cases(runtime);

  // The members are in the order slug, name, body, which is not the order of the JSON form, where
  // the name comes first.
  check_generic_cases(records::LocalSkillUpsertInput{"review", "Review", ""});
  check_generic_cases(records::SkillBindingInput{"workflow_lane", "p", "r", "a", "w", "l"});
}

TEST(SkillRecords, WritesEveryKeyEvenWhenEmpty) {
  // Unlike a bare session row, an empty skill keeps all its keys: absent values become null, lists
  // become [], and the binding summary is written with a total of 0.
  records::SkillDetail skill = local_skill();
  EXPECT_EQ(json::to_text(skill),
            R"({"id":"skill-1","slug":"review","name":"Review","description":null,"sourceKind":"local",)"
            R"("sourcePath":"/r/skills/local/review.md","contentPath":"/r/skills/local/review.md",)"
            R"("relativeSourcePath":null,"archived":false,"status":"active","statusReason":null,)"
            R"("shadowedBySkillId":null,"lastSeenAt":null,"runtimeWarnings":[],"createdAt":"t0","updatedAt":"t1",)"
            R"("markdownBody":"# Review\n","bindingSummary":{"totalCount":0,"scopeCounts":[]},"bindings":[]})");
  EXPECT_EQ(json::to_text(records::AgentSkillLinks{"agent-1", {}, std::nullopt, std::nullopt, {}}),
            R"({"agentId":"agent-1","directSkills":[],"inheritedRoleId":null,"inheritedRoleName":null,)"
            R"("inheritedRoleSkills":[]})");
  records::SkillsCatalogDiagnostics catalog;
  catalog.external_root_path = "/h/.agents/skills";
  EXPECT_EQ(json::to_text(catalog),
            R"({"externalRootPath":"/h/.agents/skills","hasDiscoveredExternalSkills":false,)"
            R"("externalStatusSummary":{"active":0,"shadowed":0,"missing":0,"invalid":0,"unloadable":0},)"
            R"("scopedAmbientConflictCount":0,"scopedAmbientConflicts":[],"migrationCallout":null})");
  records::ManagedSkillRuntimeDiagnostics blocked;
  blocked.state = "error";
  blocked.error_message = "Mixed ambient and scoped load of slug review.";
  const auto text = json::to_text(blocked);
  // The searched text is one unbroken run of keys, so it checks their order as well as their
  // values. It stops after the error message and says nothing about what follows.
  EXPECT_NE(text.find(R"("scopedSnapshot":null,"globalPublicationManifestPath":null,"notes":[],"warnings":[],)"
                      R"("errorMessage":"Mixed ambient and scoped load of slug review.")"),
            std::string::npos)
      << text;
}

TEST(SkillRecords, InputReading) {
  // An unknown scope kind is read without complaint. Reading checks that the value is a string,
  // not that the scope exists, so code using the input cannot take a known kind for granted.
  auto binding = json::read_body<records::SkillBindingInput>(R"({"scopeKind":"galaxy"})");
  ASSERT_TRUE(binding);
  EXPECT_EQ(*binding, (records::SkillBindingInput{"galaxy", {}, {}, {}, {}, {}}));
  // A null slug reads the same as none at all, and an empty body is accepted, since the field is
  // required to be present but not to have content.
  auto local = json::read_body<records::LocalSkillUpsertInput>(R"({"name":"Review","slug":null,"markdownBody":""})");
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->slug);
  // The array form follows the JSON order of name, slug, body, so "Review" ends up as the name
  // even though the slug is the first member in the comparison below.
  auto array = json::read_text<records::LocalSkillUpsertInput>(R"(["Review","rev","# body"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (records::LocalSkillUpsertInput{"rev", "Review", "# body"}));

  // An empty list is valid input and gives no bindings. It is not treated as a missing value.
  auto none = json::read_body<records::SkillBindingInputList>("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // For a list, the error begins with the path to the fault. The index counts from 0, so a fault
  // in the second element gives [1], and a bad field adds its key, as in [0].projectId. An error
  // about the body as a whole has no path.
  const Case cases[] = {
      {R"([{"scopeKind":"global"},{"projectId":"p"}])", "[1]: missing field `scopeKind`"},
      {R"([{"scopeKind":"project","projectId":5}])", "[0].projectId: invalid type: integer `5`, expected a string"},
      {R"({"scopeKind":"global"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto read = json::read_body<records::SkillBindingInputList>(c.body);
    ASSERT_FALSE(read) << c.body;
    // The position follows the message in text read as a body. Only its line is pinned, not its
    // column.
    EXPECT_TRUE(skills_starts_with(read.error().message, std::string(c.error) + " at line 1 column "))
        << read.error().message;
  }
  // Both slug and markdownBody are absent, but only the body is required, so it is the one named.
  // The tree has no text position, which allows an exact comparison.
  auto no_body = json::read_payload<records::LocalSkillUpsertInput>(json::parse_tree(R"({"name":"x"})"));
  ASSERT_FALSE(no_body);
  EXPECT_EQ(no_body.error().message, "missing field `markdownBody`");
  auto not_object = json::read_payload<records::SkillBindingInput>(json::parse_tree("3"));
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message, "invalid type: integer `3`, expected struct SkillBindingInput");
}

}  // namespace
