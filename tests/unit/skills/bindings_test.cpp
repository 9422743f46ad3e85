// Scope bindings: the validation of a replacement, the stored order and the link views.
#include <gtest/gtest.h>

#include "skills/skill_bindings.hpp"
#include "skills_fixture.hpp"

namespace tessellar::skills {
namespace {

using records::SkillBindingInput;

// GoogleTest builds a new fixture for each test, so skill_ holds the id of a skill freshly made
// after the targets it can be bound to.
class BindingsTest : public SkillsTest {
 protected:
  void SetUp() override {
    SkillsTest::SetUp();
    targets();
    skill_ = local_skill("review");
  }
  std::string skill_;
};

// Sets the kind and no target. On its own that is a complete binding only for "global"; for the
// other kinds it serves as an incomplete one.
SkillBindingInput kind(std::string k) {
  SkillBindingInput b;
  b.scope_kind = std::move(k);
  return b;
}
SkillBindingInput project(std::string id) {
  auto b = kind("project");
  b.project_id = std::move(id);
  return b;
}
// A lane binding needs both ids, because the lane is checked against the workflow named with it.
SkillBindingInput lane(std::string workflow, std::string lane_id) {
  auto b = kind("workflow_lane");
  b.workflow_id = std::move(workflow);
  b.workflow_lane_id = std::move(lane_id);
  return b;
}

TEST_F(BindingsTest, ReplacementsAreValidatedBeforeAnythingChanges) {
  auto role_and_project = project("p-1");
  role_and_project.role_id = "r-1";
  // A target made of spaces counts as missing, so this fails like a project binding without a
  // project.
  auto blank_project = project("   ");
  auto agent = kind("agent");
  agent.agent_id = "a-404";
  auto workflow = kind("workflow");
  workflow.workflow_id = "wf-404";
  using enum core::FailureCode;
  // One bad entry refuses the whole set, as with the valid p-1 beside the empty role. Where
  // workflow and agent are both unknown, the agent is reported although it is listed second, so
  // errors do not follow input order. For an unknown workflow with a lane, the workflow is
  // reported first.
  const std::tuple<std::vector<SkillBindingInput>, std::string, core::FailureCode> cases[] = {
      {{blank_project}, "Project bindings must include only a project target.", invalid},
      {{role_and_project}, "Project bindings must include only a project target.", invalid},
      {{kind("Global")}, "Unsupported skill binding scope kind: Global", invalid},
      {{project("p-1"), kind("role")}, "Role bindings must include only a role target.", invalid},
      {{kind("global"), project("p-1")},
       "A global binding is mutually exclusive with every narrower skill binding scope.",
       invalid},
      {{workflow, agent}, "Agent a-404 was not found.", not_found},
      {{lane("wf-1", "lane-x")}, "Workflow lane lane-x does not belong to workflow wf-1.", invalid},
      {{lane("wf-404", "lane-a")}, "Workflow wf-404 was not found.", not_found},
      {{kind("workflow_lane")}, "Workflow-lane bindings must include both a workflow and lane target only.", invalid},
  };
  // Stores one binding up front, so that each refused replacement has something it could wrongly
  // delete or change.
  ASSERT_TRUE(set_skill_bindings(db_, skill_, {project("p-1")}));
  const auto before = load_skill_bindings(db_, skill_);
  for (const auto& [inputs, message, code] : cases) {
    auto set = set_skill_bindings(db_, skill_, inputs);
    ASSERT_FALSE(set) << message;
    EXPECT_EQ(set.error().text, message);
    EXPECT_EQ(set.error().code, code) << message;
    EXPECT_EQ(load_skill_bindings(db_, skill_).value(), before.value());
  }
  // The skill is looked up even when the new set is empty.
  EXPECT_EQ(set_skill_bindings(db_, "skill-404", {}).error().text, "Skill skill-404 was not found.");
}

TEST_F(BindingsTest, SetsAreStoredDeduplicatedInRankOrder) {
  // The spaces show that kind and id are trimmed before they are compared or stored.
  auto role = kind(" role ");
  role.role_id = " r-1 ";
  auto workflow = kind("workflow");
  workflow.workflow_id = "wf-1";
  // Five entries go in with the role given twice, and four are stored. They come back as project,
  // role, workflow, lane, whatever order they were given in.
  ASSERT_TRUE(set_skill_bindings(db_, skill_, {workflow, lane("wf-1", "lane-a"), role, project("p-1"), role}));
  auto list = load_skill_bindings(db_, skill_);
  ASSERT_TRUE(list) << list.error().text;
  std::vector<std::string> kinds;
  // Joins whichever names are filled, to show each binding in one string. A lane carries its
  // workflow's name as well, so "Flow" and "plan" give "Flowplan".
  for (const auto& b : *list)
    kinds.push_back(b.scope_kind + ":" + b.project_name.value_or("") + b.role_name.value_or("") +
                    b.workflow_name.value_or("") + b.workflow_lane_key.value_or(""));
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"project:Alpha", "role:Reviewer", "workflow:Flow", "workflow_lane:Flowplan"}));
  auto summary = load_skill_binding_summary(db_, skill_);
  EXPECT_EQ(summary->total_count, 4);
  EXPECT_EQ(summary->scope_counts.front().scope_kind, "project");

  // The two entries differ only by a space and collapse into one, which also replaces the four
  // stored before.
  ASSERT_TRUE(set_skill_bindings(db_, skill_, {kind("global"), kind(" global")}));
  EXPECT_EQ(load_skill_bindings(db_, skill_)->size(), 1u);
  // An empty set is valid and removes every binding.
  ASSERT_TRUE(set_skill_bindings(db_, skill_, {}));
  EXPECT_EQ(load_skill_binding_summary(db_, skill_)->total_count, 0);
}

TEST_F(BindingsTest, LinkViewsShowOnlyTheirOwnKind) {
  // By name "aardvark" would sort before "review". It is archived, and the role view below still
  // lists it, but second.
  const auto archived = local_skill("aardvark", true);
  const auto other = local_skill("zebra");
  bind(skill_, "role", "role_id", "r-1");
  bind(archived, "role", "role_id", "r-1");
  bind(other, "agent", "agent_id", "a-1");
  bind(other, "global");
  bind(skill_, "workflow_lane", "workflow_lane_id", "lane-b");

  auto role = load_role_skill_links(db_, "r-1");
  ASSERT_TRUE(role) << role.error().text;
  ASSERT_EQ(role->skills.size(), 2u);
  EXPECT_EQ(role->skills[0].skill_id, skill_);
  EXPECT_TRUE(role->skills[1].skill_archived);

  auto agent = load_agent_skill_links(db_, "a-1");
  ASSERT_TRUE(agent) << agent.error().text;
  // Only the agent's own binding is direct. The global binding of the same skill is not counted,
  // and the skills of the role are listed separately as inherited.
  EXPECT_EQ(agent->direct_skills.size(), 1u);
  EXPECT_EQ(agent->inherited_role_name, "Reviewer");
  EXPECT_EQ(agent->inherited_role_skills.size(), 2u);
  // An agent without a role is a normal case with an empty inherited list, unlike the unknown
  // agent below, which is an error.
  auto lone = load_agent_skill_links(db_, "a-2");
  EXPECT_EQ(lone->inherited_role_id, std::nullopt);
  EXPECT_TRUE(lone->inherited_role_skills.empty());
  EXPECT_EQ(load_agent_skill_links(db_, "a-404").error().text, "Agent a-404 was not found.");

  auto workflow = load_workflow_skill_links(db_, "wf-1");
  ASSERT_TRUE(workflow) << workflow.error().text;
  // A binding to one of its lanes does not count as a binding of the workflow, so this list stays
  // empty while the lane list has one entry.
  EXPECT_TRUE(workflow->workflow_skills.empty());
  ASSERT_EQ(workflow->workflow_lane_skills.size(), 1u);
  EXPECT_EQ(workflow->workflow_lane_skills[0].workflow_lane_key, "build");
  EXPECT_EQ(load_role_skill_links(db_, "r-404").error().text, "Role r-404 was not found.");
}

}  // namespace
}  // namespace tessellar::skills
