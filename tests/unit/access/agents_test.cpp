/*
 * Drives the agent functions through a database that SetUp seeds with the system authorization
 * state, two projects, two policies and a role. Most inputs start from named(), change a few
 * fields and go to validation, creation or update; the outcome is compared with the returned
 * record, the error text or the files under root_. The seeding counts in the expectations: the
 * supervisor exists before a test creates anything, so it takes part in listings and in the choice
 * of slugs.
 */
#include "access/agents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/auth_bootstrap.hpp"
#include "unit/access/access_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessellar;
using records::AgentUpsertInput;

// Binary mode keeps line endings as stored, which the byte counts below depend on. A file that
// cannot be opened reads as an empty string, so it shows up as a failed comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AgentsTest : public tessellar::testing::AccessDatabaseTest {
 protected:
  void SetUp() override {
    AccessDatabaseTest::SetUp();
    // This has to come before the tests touch agent-supervisor or policy-supervisor, which no
    // helper here inserts. A fatal failure in SetUp keeps the test body from running.
    auto seeded = core::ensure_system_authorization_state(db_);
    ASSERT_TRUE(seeded) << seeded.error().text;
    exec(
        "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES "
        "('project-p', 'p', 'P', 'PP', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00'), "
        "('project-q', 'q', 'Q', 'QQ', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    // The lists stay empty because these tests only need policies that can be referred to.
    add_policy("policy-a", "'[]'");
    add_policy("policy-b", "'[]'");
    add_role("role-r");
  }
  static AgentUpsertInput named(std::string name) {
    AgentUpsertInput input;
    input.name = std::move(name);
    return input;
  }
  // Joins the errors as path=code with ";" between them, so one comparison covers which errors
  // came, how many and in what order. An empty string means the input is valid.
  std::string errors_of(const AgentUpsertInput& input) {
    auto result = access::validate_agent(db_, input);
    EXPECT_TRUE(result) << result.error().text;
    std::string out;
    for (const auto& e : result->errors) out += (out.empty() ? "" : ";") + e.path + "=" + e.code;
    return out;
  }
};

TEST_F(AgentsTest, ValidationRules) {
  // Each case changes its own copy of an input that is valid by itself, so the reported error
  // comes from that change alone.
  auto with = [](auto change) {
    AgentUpsertInput input = named("Reviewer");
    change(input);
    return input;
  };
  EXPECT_EQ(errors_of(named("Reviewer")), "");
  // A name of blanks counts as no name.
  EXPECT_EQ(errors_of(named("  ")), "name=required");
  // role-r exists and passes, which leaves the model without a provider as the only error.
  EXPECT_EQ(errors_of(with([](auto& i) {
              i.role_id = "role-r";
              i.model = "m";
            })),
            "provider=required");
  EXPECT_EQ(errors_of(with([](auto& i) { i.role_id = "role-gone"; })), "roleId=invalid_reference");
  // A project-scoped agent without a project ends the checks there.
  EXPECT_EQ(errors_of(with([](auto& i) {
              i.scope = "project";
              // "max" is an error of its own, as the create_agent case at the end of this test
              // shows, so its absence here proves the early stop.
              i.thinking_level = "max";
            })),
            "projectId=required");
  EXPECT_EQ(errors_of(with([](auto& i) {
              i.scope = "project";
              i.project_id = "project-none";
            })),
            "projectId=invalid_reference");
  EXPECT_EQ(errors_of(with([](auto& i) {
              // The supervisor's name is recognised in mixed case. The same scope and project are
              // accepted further down for an agent named Scoped.
              i.name = "SuperVisor";
              i.system_prompt = "x";
              i.scope = "project";
              i.project_id = "project-p";
            })),
            "scope=invalid");
  EXPECT_EQ(errors_of(with([](auto& i) { i.compaction_window = "200%"; })), "compactionWindow=invalid");
  EXPECT_EQ(errors_of(with([](auto& i) {
              // The index refers to the cleaned list, not to the input. Trimming, dropping the
              // blank, removing the duplicate and sorting give policy-a, policy-b, policy-zzz, so
              // the unknown id is reported at 2 although it was passed at 1.
              i.policy_ids = {" policy-b ", "policy-zzz", "policy-a", "policy-a", ""};
            })),
            "policyIds[2]=invalid_reference");

  // Creation runs the same checks and folds all errors into one text, each as path and message,
  // joined by "; ".
  auto failed = access::create_agent(db_, with([](auto& i) {
                                       i.name = "";
                                       i.thinking_level = "max";
                                     }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text,
            "Agent validation failed: name: Agent name is required.; thinkingLevel: Thinking level must be one of: "
            "off, minimal, low, medium, high, xhigh.");
}

TEST_F(AgentsTest, CreateNormalisesAndGivesUniqueSlugs) {
  std::vector<std::string> slugs;
  // A taken slug gets a number starting at 2. "!!!" leaves nothing to build a slug from and falls
  // back to agent; Project ends up on the same fallback, which is taken by then, and becomes
  // agent-2.
  for (auto name : {"Reviewer", "Reviewer", "Reviewer", "!!!", "Project", "Supervisor"}) {
    auto agent = access::create_agent(db_, named(name));
    ASSERT_TRUE(agent) << agent.error().text;
    slugs.push_back(agent->slug);
  }
  // "supervisor" stays with the built-in agent.
  EXPECT_EQ(slugs,
            (std::vector<std::string>{"reviewer", "reviewer-2", "reviewer-3", "agent", "agent-2", "supervisor-2"}));

  AgentUpsertInput input = named(" Scoped ");
  // Scope is trimmed and lowercased before it is checked, and the project id is trimmed, so both
  // are stored in their plain form.
  input.scope = " PROJECT ";
  input.project_id = " project-p ";
  // Comes back trimmed, without the duplicate and sorted.
  input.policy_ids = {" policy-b", "policy-a", "policy-a"};
  auto scoped = access::create_agent(db_, input);
  ASSERT_TRUE(scoped) << scoped.error().text;
  EXPECT_EQ(scoped->scope, "project");
  EXPECT_EQ(scoped->project_id, "project-p");
  EXPECT_EQ(scoped->policy_ids, (std::vector<std::string>{"policy-a", "policy-b"}));
  // Left unset in the input, so this is the default.
  EXPECT_EQ(scoped->thinking_level, "off");

  // A scope that is neither is refused rather than read as global.
  input.scope = "team";
  auto team = access::create_agent(db_, input);
  ASSERT_FALSE(team);
  EXPECT_EQ(team.error().text, "Agent validation failed: scope: Agent scope must be one of: global, project.");
}

TEST_F(AgentsTest, TheSupervisorIsProtected) {
  // The update asks for a new name, prompt and policy list along with a provider. The provider is
  // taken over, while the name, slug, prompt and policies stay as seeded, and the call still
  // succeeds.
  AgentUpsertInput input = named("Renamed");
  input.system_prompt = "other";
  input.provider = "prov";
  input.model = "mod";
  input.policy_ids = {};
  auto updated = access::update_agent(db_, "agent-supervisor", input);
  ASSERT_TRUE(updated) << updated.error().text;
  EXPECT_EQ(updated->name, "Supervisor");
  EXPECT_EQ(updated->slug, "supervisor");
  EXPECT_EQ(updated->provider, "prov");
  // The input carries no level, yet the supervisor does not fall to the "off" that an ordinary new
  // agent gets.
  EXPECT_EQ(updated->thinking_level, "medium");
  EXPECT_EQ(updated->policy_ids, std::vector<std::string>{"policy-supervisor"});
  EXPECT_NE(updated->system_prompt, "other");

  auto archived = access::archive_agent(db_, "agent-supervisor");
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().text, "Agent agent-supervisor is protected and cannot be archived");
}

TEST_F(AgentsTest, ListingAndProjectRule) {
  AgentUpsertInput in_p = named("In P");
  in_p.scope = "project";
  in_p.project_id = "project-p";
  AgentUpsertInput in_q = in_p;
  in_q.name = "In Q";
  in_q.project_id = "project-q";
  auto p = access::create_agent(db_, in_p);
  auto q = access::create_agent(db_, in_q);
  auto global = access::create_agent(db_, named("Global"));
  ASSERT_TRUE(p && q && global);
  auto listed = access::list_agents_for_project(db_, false, std::string("project-p"));
  ASSERT_TRUE(listed) << listed.error().text;
  std::vector<std::string> names;
  for (const auto& a : *listed) names.push_back(a.name);
  // A project's list holds its own agents and the global ones. The order is not that of creation:
  // Global comes before In P although it was created after it.
  EXPECT_EQ(names, (std::vector<std::string>{"Supervisor", "Global", "In P"}));
  // Without a project nothing is filtered out: Supervisor, Global, In P and In Q make four.
  auto everyone = access::list_agents_for_project(db_, false, std::nullopt);
  ASSERT_TRUE(everyone);
  EXPECT_EQ(everyone->size(), 4u);

  // A global agent may work in project-q, while one scoped to project-p is refused there.
  EXPECT_TRUE(access::require_agent_in_project(db_, "project-q", global->id));
  auto refused = access::require_agent_in_project(db_, "project-q", p->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Agent In P is scoped to project project-p and cannot operate in project project-q");

  ASSERT_TRUE(access::archive_agent(db_, global->id));
  // The archived Global drops out, which leaves Supervisor and In P.
  auto active = access::list_agents_for_project(db_, false, std::string("project-p"));
  ASSERT_TRUE(active);
  EXPECT_EQ(active->size(), 2u);
}

TEST_F(AgentsTest, MemoryFilesAreWrittenOnlyWhenMissing) {
  auto agent = access::create_agent(db_, named("Reviewer"));
  ASSERT_TRUE(agent) << agent.error().text;
  // The folder is named after the slug. The slug survives a rename, so the agent keeps its folder
  // and notes.
  const fs::path dir = root_ / "agents" / "reviewer";
  EXPECT_TRUE(fs::is_directory(dir / "memory"));
  EXPECT_EQ(read_file(dir / "IDENTITY.md"),
            "# Identity\n\n- Name: Reviewer\n- Slug: reviewer\n- Role: Persistent Tessellar agent\n");
  EXPECT_EQ(read_file(dir / "MEMORY.md").size(), 31u);
  EXPECT_EQ(read_file(dir / "SOUL.md").size(), 145u);

  { std::ofstream(dir / "SOUL.md") << "edited"; }
  // One file is now edited and one is gone, so the update below has to leave the first alone and
  // write the second again.
  fs::remove(dir / "TOOLS.md");
  auto renamed = access::update_agent(db_, agent->id, named("Critic"));
  ASSERT_TRUE(renamed) << renamed.error().text;
  EXPECT_EQ(renamed->slug, "reviewer");
  EXPECT_EQ(read_file(dir / "SOUL.md"), "edited");
  // The old name stays in this file because it already existed when the agent was renamed.
  EXPECT_NE(read_file(dir / "IDENTITY.md").find("Name: Reviewer"), std::string::npos);
  EXPECT_EQ(read_file(dir / "TOOLS.md"), "# Tools\n\n- Add durable operational notes here.\n");

  // Asking for the memory paths also writes missing files, and the new AGENTS.md uses the current
  // name, Critic.
  fs::remove(dir / "AGENTS.md");
  auto info = access::get_agent_memory_info(db_, agent->id);
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->agents_path, (dir / "AGENTS.md").string());
  EXPECT_EQ(info->daily_memory_dir, (dir / "memory").string());
  EXPECT_NE(read_file(dir / "AGENTS.md").find("You are Critic, a persistent Tessellar agent."), std::string::npos);
}

}  // namespace
