// The command bodies: checks before work, audit lines for grants and refusals, log lines, domain events, the grant
// limit of non-operator actors, and the project agent work is queued in.
#include "access/access_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "core/app_state.hpp"
#include "core/auth_bootstrap.hpp"
#include "core/database.hpp"
#include "core/domain_events.hpp"
#include "fixtures/temp_dirs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessellar;
using records::AuthorizationContext;
namespace body = access::commands;

// Every body test shares one storage root and starts from emptied tables.
class AccessCommandsTest : public ::testing::Test {
 protected:
  // One root for the process, removed when it exits.
  static const fs::path& shared_root() {
    // A function-local static, so the folder is made on the first call and each later test gets
    // the same path.
    static const fs::path root = tessellar::testing::temp_dir_removed_at_exit("tessellar-access-commands-");
    return root;
  }
  // SetUp sets the variable again before each test, so it needs removing only once, after the last
  // one. Left set, it would reach whatever suite runs next in the same process.
  static void TearDownTestSuite() { ::unsetenv("TESSELLAR_STORAGE_ROOT"); }
  void SetUp() override {
    ::setenv("TESSELLAR_STORAGE_ROOT", root_.c_str(), 1);
    // No path is passed here: the storage root reaches the connection through the environment, so
    // the variable has to be set first.
    auto connection = core::open_connection();
    ASSERT_TRUE(connection) << connection.error().text;
    db_ = std::move(*connection);
    // Rows that name others go before the rows they name: queue entries and runtime states before
    // agents, instances before roles, projects last.
    exec(
        "DELETE FROM agent_queue_entries; DELETE FROM agent_runtime_states; DELETE FROM role_queue_entries; "
        "DELETE FROM role_instances; DELETE FROM agents; DELETE FROM roles; DELETE FROM policies; "
        "DELETE FROM domain_events; DELETE FROM projects");
    // Has to follow the emptying, which would otherwise take its rows away again. The tests count
    // on what it puts back: agent-supervisor and policy-supervisor are in no insert below, yet
    // they are updated, assigned and expected in the lists.
    ASSERT_TRUE(core::ensure_system_authorization_state(db_));
    // Two projects, so that a test can tell the named one from the default: work queued without a
    // project lands in 'tessellar', and 'project-p' is the one named on purpose.
    exec(
        "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES "
        "('tessellar', 'tessellar', 'Tessellar', 'TSL', 't', 't'), ('project-p', 'p', 'P', 'PP', 't', 't')");
    // The first policy is the whole of what the editor holds. The second carries a permission
    // outside that set, so handing it out has to be refused.
    exec(
        "INSERT INTO policies (id, slug, name, permissions, created_at, updated_at) VALUES "
        "('policy-editor', 'editor', 'Editor', '[\"agents.update\",\"roles.update\",\"tasks.read\"]', 't', 't'), "
        "('policy-secrets', 'secrets', 'Secrets', '[\"projects.secrets.use\"]', 't', 't')");
    // One role holds nothing and may be changed by the editor; the other holds logs.clear, which
    // the editor lacks.
    exec(
        "INSERT INTO roles (id, slug, name, direct_permissions, created_at, updated_at) VALUES "
        "('role-target', 'target', 'Target', '[]', 't', 't'), "
        "('role-mighty', 'mighty', 'Mighty', '[\"logs.clear\"]', 't', 't')");
    // The agents are graded against the editor's three permissions: the target holds one of them,
    // the strong one holds projects.delete, which is outside them, and nobody holds none. The
    // editor's own direct list is empty, so what it may do comes through its policy alone.
    exec(
        "INSERT INTO agents (id, slug, name, direct_permissions, created_at, updated_at) VALUES "
        "('agent-editor', 'editor', 'Editor', '[]', 't', 't'), "
        "('agent-target', 'target', 'Target', '[\"tasks.read\"]', 't', 't'), "
        "('agent-strong', 'strong', 'Strong', '[\"projects.delete\"]', 't', 't'), "
        "('agent-nobody', 'nobody', 'Nobody', '[]', 't', 't')");
    exec(
        "INSERT INTO agent_policy_assignments (agent_id, policy_id, created_at) VALUES "
        "('agent-editor', 'policy-editor', 't')");
  }
  // Closed before the next test opens its own connection to the database under the same root.
  void TearDown() override { db_.close(); }

  // A manual prompt for the target agent.
  static records::AgentQueueEntryInput prompt_for_target() {
    // No project is set on the input. Tests give it to enqueue_agent_work as a separate argument,
    // so the same prompt serves for a named, an absent and an unknown project.
    records::AgentQueueEntryInput input;
    input.agent_id = "agent-target";
    input.source_type = "manual";
    input.delivery_mode = "prompt";
    input.title = "T";
    input.message = "M";
    return input;
  }
  // ASSERT needs a function returning void, and a failure leaves only this helper: the calling
  // test runs on with the failure recorded. Within SetUp a fatal failure keeps the test body from
  // running.
  void exec(const std::string& sql) {
    auto done = db_.execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text;
  }
  // The first column of the first row as text. Failures come back as marker words and not as an
  // assertion, so they show up as a mismatch in the caller's EXPECT_EQ. A step that fails reads
  // "(none)", just as an empty result does.
  std::string scalar(const std::string& sql) {
    auto statement = db_.prepare(sql);
    if (!statement) return "(error)";
    auto row = statement->step();
    if (!row || !*row) return "(none)";
    return statement->column_text(0);
  }
  // The messages logged under a target, newest first.
  std::vector<std::string> logged(const std::string& target) {
    // The target has to match exactly, and the order of log_entries is kept. Tests depend on that
    // order when they take the latest audit line with front().
    std::vector<std::string> out;
    for (const auto& entry : state_.log_entries()) {
      if (entry.target == target) out.push_back(entry.message);
    }
    return out;
  }
  // Returns an optional because that is what the command bodies take for the actor; an empty one
  // stands for the operator.
  static std::optional<AuthorizationContext> agent(std::string id) { return AuthorizationContext{"agent", id}; }
  static records::RoleUpsertInput role_input(std::string name) {
    records::RoleUpsertInput input;
    input.name = std::move(name);
    input.capacity = 1;
    return input;
  }
  // Scope, project, policies and permissions stay as the input type leaves them. Tests rely on the
  // scope being absent: a create then gives a global agent, and an update keeps the scope the
  // agent has.
  static records::AgentUpsertInput agent_input(std::string name) {
    records::AgentUpsertInput input;
    input.name = std::move(name);
    return input;
  }

  // Has to stay above state_: members are initialised in the order they are declared, and the
  // state's log path is built from this one.
  const fs::path root_ = shared_root();
  // The test's own view of the tables. The command bodies are given state_ and never this
  // connection, so what scalar reads here is what they really stored.
  core::sqlite::Connection db_;
  // A log of its own per test: the state loads the runtime log file it finds.
  core::AppState state_{nullptr, root_ / ("log-" + std::to_string(std::random_device{}()))};
};

// A refusal is checked from four sides: no row, no domain event, no "role.created" line, and
// exactly one audit line. Comparing the whole vector would also catch a second audit line.
TEST_F(AccessCommandsTest, ARefusalChangesNothingAndIsAudited) {
  auto refused = body::create_role(state_, role_input("Planner"), agent("agent-nobody"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Actor agent:agent-nobody does not have required permission roles.create");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM roles WHERE name = 'Planner'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM domain_events"), "0");
  EXPECT_TRUE(logged("role.created").empty());
  EXPECT_EQ(logged("auth.audit"), std::vector<std::string>{"action=create_role actor=agent:agent-nobody "
                                                           "permission=roles.create object=none outcome=denied"});
  // Archived actors are refused like any other.
  exec("UPDATE agents SET archived = 1 WHERE id = 'agent-editor'");
  auto archived = body::get_agent(state_, "agent-target", agent("agent-editor"));
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().text, "Actor agent:agent-editor does not have required permission agents.read");
}

TEST_F(AccessCommandsTest, WritesLogAuditAndRecordEvents) {
  // The name goes in with spaces around it and comes out trimmed: the event below carries
  // "Planner" and the slug "planner". The absent actor is written to the audit as
  // user:desktop-user.
  auto created = body::create_role(state_, role_input(" Planner "), std::nullopt);
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_EQ(logged("role.created"), std::vector<std::string>{"Created role " + created->id});
  auto archived = body::archive_role(state_, created->id, std::nullopt);
  ASSERT_TRUE(archived);
  EXPECT_EQ(logged("role.archived"), std::vector<std::string>{"Archived role " + created->id});
  // A role's definition is what its instances run on: its creation is audited as its archiving is.
  EXPECT_EQ(logged("auth.audit"),
            (std::vector<std::string>{"action=archive_role actor=user:desktop-user permission=roles.archive object=" +
                                          created->id + " outcome=success",
                                      "action=create_role actor=user:desktop-user permission=roles.create object=" +
                                          created->id + " outcome=success"}));
  EXPECT_EQ(scalar("SELECT payload_json FROM domain_events WHERE topic = 'role.created'"),
            "{\"name\":\"Planner\",\"roleId\":\"" + created->id + "\",\"slug\":\"planner\"}");

  // One agent without a project and one within project-p, to compare what their events carry.
  auto global = body::create_agent(state_, agent_input("Helper"), std::nullopt);
  ASSERT_TRUE(global) << global.error().text;
  auto scoped_input = agent_input("Local");
  scoped_input.scope = "project";
  scoped_input.project_id = "project-p";
  auto scoped = body::create_agent(state_, scoped_input, AuthorizationContext{"user", "desktop-user"});
  ASSERT_TRUE(scoped) << scoped.error().text;
  // In SQL, joining NULL to a text gives NULL, so without IFNULL the whole value would be lost for
  // a global agent. Its missing project is checked twice: in the event's own column and as null in
  // the payload.
  EXPECT_EQ(scalar("SELECT IFNULL(project_id, 'none') || ' ' || payload_json FROM domain_events WHERE entity_id = '" +
                   global->id + "'"),
            "none {\"agentId\":\"" + global->id + "\",\"name\":\"Helper\",\"projectId\":null,\"scope\":\"global\"}");
  EXPECT_EQ(scalar("SELECT project_id FROM domain_events WHERE entity_id = '" + scoped->id + "'"), "project-p");
  EXPECT_EQ(
      logged("auth.audit").front(),
      "action=create_agent actor=user:desktop-user permission=agents.create object=" + scoped->id + " outcome=success");
}

// The editor holds agents.update and roles.update, so it gets past the check of the command
// itself. The refusals here come from the second check, which compares what the worker would hold,
// or already holds, with what the caller holds.
TEST_F(AccessCommandsTest, NoActorGrantsWhatItDoesNotHold) {
  auto editor = agent("agent-editor");
  // Direct "*", a policy carrying "*" or a permission outside its set, and a role with more: all refused.
  auto star = agent_input("Target");
  star.direct_permissions = {"*"};
  auto direct = body::update_agent(state_, "agent-target", star, editor);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text, "Actor agent:agent-editor cannot grant permission * that it does not hold");
  // Audited under the actor, with the permission it would have handed out.
  EXPECT_EQ(logged("auth.audit").front(),
            "action=update_agent actor=agent:agent-editor permission=* object=agent-target outcome=denied");
  // The same limit reached by indirect ways: a policy carrying "*", a policy carrying
  // projects.secrets.use, and a role whose direct permission is logs.clear.
  auto by_policy = agent_input("Target");
  by_policy.policy_ids = {"policy-supervisor"};
  EXPECT_FALSE(body::update_agent(state_, "agent-target", by_policy, editor));
  auto secrets = agent_input("Target");
  secrets.policy_ids = {"policy-secrets"};
  EXPECT_FALSE(body::update_agent(state_, "agent-target", secrets, editor));
  auto by_role = agent_input("Target");
  by_role.role_id = "role-mighty";
  EXPECT_FALSE(body::update_agent(state_, "agent-target", by_role, editor));
  // Itself included.
  auto self = agent_input("Editor");
  // The editor's own policy is kept in the list, so only the supervisor's policy can be the reason
  // for the refusal.
  self.policy_ids = {"policy-editor", "policy-supervisor"};
  EXPECT_FALSE(body::update_agent(state_, "agent-editor", self, editor));
  // The one assignment was there from SetUp; the refused updates added none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_policy_assignments WHERE policy_id = 'policy-supervisor'"), "1");

  // What it holds passes.
  auto fine = agent_input("Target");
  // Given in one order and expected back in the other: the stored list is sorted.
  fine.direct_permissions = {"tasks.read", "agents.update"};
  auto updated = body::update_agent(state_, "agent-target", fine, editor);
  ASSERT_TRUE(updated) << updated.error().text;
  EXPECT_EQ(updated->direct_permissions, (std::vector<std::string>{"agents.update", "tasks.read"}));
  // A new definition hands the worker work: a target holding more is not the editor's to change, even to take
  // permissions away; nor is an agent's scope or a protected agent. Each refusal is audited.
  auto moved = agent_input("Target");
  moved.scope = "project";
  moved.project_id = "project-p";
  auto supervisor = agent_input("Supervisor");
  supervisor.model = "other";
  supervisor.provider = "fake";
  // Each case fails for a different reason. The input for agent-strong asks for no permission at
  // all, so projects.delete in its error can only come from what that agent already holds. The
  // other two hand out nothing the editor lacks, so their audit lines name the command's
  // permission, agents.update.
  const struct {
    std::string agent;
    records::AgentUpsertInput input;
    std::string error;
    std::string permission;  // the audit line's: the one a grant would hand out, else the command's
  } refusals[] = {
      {"agent-strong", agent_input("Strong"),
       "Actor agent:agent-editor cannot grant permission projects.delete that it does not hold", "projects.delete"},
      {"agent-target", moved, "Actor agent:agent-editor cannot change the scope or project of agent agent-target",
       "agents.update"},
      {"agent-supervisor", supervisor, "Actor agent:agent-editor cannot change protected agent agent-supervisor",
       "agents.update"},
  };
  for (const auto& refusal : refusals) {
    auto refused = body::update_agent(state_, refusal.agent, refusal.input, editor);
    ASSERT_FALSE(refused) << refusal.agent;
    EXPECT_EQ(refused.error().text, refusal.error);
    const std::string line = "action=update_agent actor=agent:agent-editor permission=" + refusal.permission +
                             " object=" + refusal.agent + " outcome=denied";
    const auto audit = logged("auth.audit");
    EXPECT_NE(std::ranges::find(audit, line), audit.end()) << line;
  }
  // The refused input had an empty permission list, so had it been applied this would read "[]".
  EXPECT_EQ(scalar("SELECT direct_permissions FROM agents WHERE id = 'agent-strong'"), "[\"projects.delete\"]");
  // The user moves agents.
  EXPECT_TRUE(body::update_agent(state_, "agent-target", moved, AuthorizationContext{"user", "desktop-user"}));

  // Roles are held to the same limit through their policies: the supervisor's brings "*" and is
  // refused, while the editor's brings only the three permissions the caller holds and passes.
  auto role = role_input("Target");
  role.policy_ids = {"policy-supervisor"};
  auto role_star = body::update_role(state_, "role-target", role, editor);
  ASSERT_FALSE(role_star);
  EXPECT_EQ(role_star.error().text, "Actor agent:agent-editor cannot grant permission * that it does not hold");
  role.policy_ids = {"policy-editor"};
  EXPECT_TRUE(body::update_role(state_, "role-target", role, editor));

  // The operator grants anything.
  EXPECT_TRUE(body::update_agent(state_, "agent-target", star, std::nullopt));
}

// Archiving takes a worker's work away, so it is held to the grant limit as a rewrite is: a worker holding more than
// the caller (the supervisor's policy included) stays, and the refusal is audited.
TEST_F(AccessCommandsTest, NoActorArchivesAWorkerHoldingMoreThanItHolds) {
  // Gives the editor both archive permissions, so that the commands' own checks pass and only the
  // grant limit can refuse. tasks.read covers what agent-target holds, which is why that one can
  // be archived at the end.
  exec(
      "UPDATE agents SET direct_permissions = '[\"agents.archive\",\"roles.archive\",\"tasks.read\"]' "
      "WHERE id = 'agent-editor'");
  // The agent's direct list stays empty and "*" comes only through the policy, so this case fails
  // if the limit looks at direct permissions alone.
  exec(
      "INSERT INTO agent_policy_assignments (agent_id, policy_id, created_at) VALUES "
      "('agent-nobody', 'policy-supervisor', 't')");
  auto editor = agent("agent-editor");
  // Agents and roles are archived by different commands, so each case wraps its call in a closure
  // that returns just whether it succeeded. The closures capture the editor and the fixture by
  // reference and are run within this test only.
  const struct {
    std::string name, error, audit;
    std::function<bool()> archive;
  } refusals[] = {
      {"agent-strong", "Actor agent:agent-editor cannot grant permission projects.delete that it does not hold",
       "action=archive_agent actor=agent:agent-editor permission=projects.delete object=agent-strong outcome=denied",
       [&] { return static_cast<bool>(body::archive_agent(state_, "agent-strong", editor)); }},
      {"agent-nobody", "Actor agent:agent-editor cannot grant permission * that it does not hold",
       "action=archive_agent actor=agent:agent-editor permission=* object=agent-nobody outcome=denied",
       [&] { return static_cast<bool>(body::archive_agent(state_, "agent-nobody", editor)); }},
      {"role-mighty", "Actor agent:agent-editor cannot grant permission logs.clear that it does not hold",
       "action=archive_role actor=agent:agent-editor permission=logs.clear object=role-mighty outcome=denied",
       [&] { return static_cast<bool>(body::archive_role(state_, "role-mighty", editor)); }},
  };
  // The audit is read newest first, so the front line belongs to the call just made. The check has
  // to follow its own archive call directly.
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    EXPECT_FALSE(refusal.archive());
    EXPECT_EQ(logged("auth.audit").front(), refusal.audit);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agents WHERE archived = 1"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM roles WHERE archived = 1"), "0");
  // The closures drop the error, so one case is run again to compare its text.
  auto refused = body::archive_agent(state_, "agent-strong", editor);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, refusals[0].error);
  // A weaker worker is the caller's to archive; the operator archives any.
  EXPECT_TRUE(body::archive_agent(state_, "agent-target", editor));
  EXPECT_TRUE(body::archive_role(state_, "role-target", editor));
  EXPECT_TRUE(body::archive_agent(state_, "agent-strong", std::nullopt));
}

// Only the two scopes are stored, whoever asks; an update that names none keeps the agent's scope and project.
TEST_F(AccessCommandsTest, AnAgentScopeIsGlobalOrProjectAndAbsentMeansUnchanged) {
  const std::string refused_text = "Agent scope must be one of: global, project.";
  // The empty and the blank scope are values that were given, not absent ones: both are refused
  // like an unknown word and do not fall back to the default or to the stored scope.
  for (const std::string scope : {"bogus", "", " ", "team"}) {
    SCOPED_TRACE("[" + scope + "]");
    auto input = agent_input("Scoped");
    input.scope = scope;
    auto created = body::create_agent(state_, input, std::nullopt);
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().text.find(refused_text), std::string::npos) << created.error().text;
    auto updated = body::update_agent(state_, "agent-target", input, std::nullopt);
    ASSERT_FALSE(updated);
    EXPECT_NE(updated.error().text.find(refused_text), std::string::npos) << updated.error().text;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agents WHERE name = 'Scoped'"), "0");

  auto scoped = agent_input("Target");
  // Spaces and capitals are accepted here: " Project " is stored as "project", as the last check
  // of this test shows.
  scoped.scope = " Project ";
  scoped.project_id = "project-p";
  ASSERT_TRUE(body::update_agent(state_, "agent-target", scoped, std::nullopt));
  // No scope named: still scoped to its project, for the operator and for an agent that may update it.
  exec("UPDATE agents SET direct_permissions = '[\"agents.update\",\"tasks.read\"]' WHERE id = 'agent-editor'");
  // The input names no scope, so it must not count as a scope change. For the agent actor that
  // would be refused, as the grant test shows; here both actors succeed and the project stays.
  for (const auto& actor : {std::optional<AuthorizationContext>{}, agent("agent-editor")}) {
    auto renamed = body::update_agent(state_, "agent-target", agent_input("Target"), actor);
    ASSERT_TRUE(renamed) << renamed.error().text;
    EXPECT_EQ(renamed->scope, "project");
    EXPECT_EQ(renamed->project_id, std::optional<std::string>("project-p"));
  }
  // Read from the table as well, since the loop looked only at the returned records.
  EXPECT_EQ(scalar("SELECT scope || ':' || project_id FROM agents WHERE id = 'agent-target'"), "project:project-p");
}

// Covers the three ways to give a project: a known one is used, none falls back to 'tessellar',
// and an unknown one is refused without queueing. Two successes therefore leave two
// "agent.queue.updated" lines.
TEST_F(AccessCommandsTest, AgentWorkIsQueuedInTheNamedProject) {
  const auto input = prompt_for_target();
  auto in_p = body::enqueue_agent_work(state_, input, std::string("project-p"));
  ASSERT_TRUE(in_p) << in_p.error().text;
  EXPECT_EQ(in_p->project_id, "project-p");
  auto by_default = body::enqueue_agent_work(state_, input, std::nullopt);
  ASSERT_TRUE(by_default);
  EXPECT_EQ(by_default->project_id, "tessellar");
  auto unknown = body::enqueue_agent_work(state_, input, std::string("project-gone"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "Project project-gone was not found");
  EXPECT_EQ(logged("agent.queue.updated").size(), 2u);

  auto operations = body::get_agent_operations(state_, "agent-target", std::string("project-p"));
  ASSERT_TRUE(operations) << operations.error().text;
  // The agent has two entries by now, one in each project. The count is 1 because only those of
  // project-p are taken.
  EXPECT_EQ(operations->queued_count, 1);
  EXPECT_FALSE(operations->runtime_state.terminal_attached);
  auto listed = body::list_agent_operations(state_, std::nullopt, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(listed->front().agent.id, "agent-supervisor");
}

// An actor without permissions is treated in two ways: the tool list succeeds and is empty, while
// the policy list is refused.
TEST_F(AccessCommandsTest, PolicyBodies) {
  auto tools = body::list_tessellar_tools(state_, agent("agent-nobody"));
  ASSERT_TRUE(tools);
  EXPECT_TRUE(tools->empty());
  auto refused = body::list_policies(state_, agent("agent-nobody"));
  ASSERT_FALSE(refused);
  auto policies = body::list_policies(state_, std::nullopt);
  ASSERT_TRUE(policies);
  EXPECT_EQ(policies->front().id, "policy-supervisor");
  auto permissions = body::get_agent_permissions(state_, "agent-editor", std::nullopt);
  ASSERT_TRUE(permissions);
  // The editor has no direct permissions, so these three show that policies are counted in.
  EXPECT_EQ(permissions->permissions, (std::vector<std::string>{"agents.update", "roles.update", "tasks.read"}));
  // The actor type itself is refused: the error names the type and not a missing permission.
  auto team = body::get_policy(state_, "policy-editor", AuthorizationContext{"team", "x"});
  ASSERT_FALSE(team);
  EXPECT_EQ(team.error().text, "Unsupported authorization actor type: team");
}

}  // namespace

namespace {

TEST_F(AccessCommandsTest, MainSessionUpdateKeepsTheRestOfTheState) {
  // The entry is queued first because its id goes into the runtime state, and the update below
  // needs a state row to change. That update fills every field the test later expects to be kept.
  const auto input = prompt_for_target();
  auto entry = body::enqueue_agent_work(state_, input, std::nullopt);
  ASSERT_TRUE(entry);
  exec("UPDATE agent_runtime_states SET status = 'running', current_queue_entry_id = '" + entry->id +
       "', last_dispatch_at = 'd'");
  // project-p is named, but the state that comes back is the one in 'tessellar' that was filled
  // above, with its status, current entry and dispatch time untouched.
  auto set = body::update_agent_main_session(state_, "agent-target", std::string("project-p"), std::string("s-1"));
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(set->project_id, "tessellar");
  EXPECT_EQ(set->main_session_id, "s-1");
  EXPECT_EQ(set->status, "running");
  EXPECT_EQ(set->current_queue_entry_id, entry->id);
  EXPECT_EQ(set->last_dispatch_at, "d");
  // An absent session id means unchanged, not cleared: s-1 stays.
  auto kept = body::update_agent_main_session(state_, "agent-target", std::nullopt, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->main_session_id, "s-1");

  // With no project left there is nothing to fall back on, so the call fails with a text of its
  // own, not with the one for an unknown project.
  exec("DELETE FROM projects");
  auto none = body::update_agent_main_session(state_, "agent-target", std::nullopt, std::string("s-2"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "Create a project first before managing agent sessions.");
}

}  // namespace
