/*
 * Checks how an actor's type and id are turned into a list of permissions, and how that list
 * decides single checks, the tools on offer and what may be granted to others. SetUp stores one
 * actor for each situation, and the tests refer to them by id. Two kinds of failure are kept apart
 * throughout: an actor that resolves but lacks a right is forbidden, while an actor that cannot be
 * resolved returns the error of the lookup itself.
 */
#include "access/command_authorization.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/authorization.hpp"
#include "access/policies.hpp"
#include "unit/access/access_fixture.hpp"

namespace {

using namespace tessellar;
using records::AuthorizationContext;

class CommandAuthorizationTest : public tessellar::testing::AccessDatabaseTest {
 protected:
  void SetUp() override {
    AccessDatabaseTest::SetUp();
    add_policy("policy-readers", "'[\"tasks.read\",\"notes.read\"]'");
    add_policy("policy-all", "'[\"*\"]'");
    add_policy("policy-star-area", "'[\"tasks.*\"]'");
    // The role's direct permission, its policy's two permissions and the direct permission of
    // agent-with-role are all different, so each check that passes shows which source supplied the
    // right.
    add_role("role-writer", "'[\"tasks.update\"]'");
    assign("role_policy_assignments", "role_id", "role-writer", "policy-readers");
    // Archived, and the sole holder of tasks.delete by that name, so a grant of it to an actor
    // tied to this role would mean that the role still counts.
    add_role("role-old", "'[\"tasks.delete\"]'", 1);
    add_agent("agent-plain", "'[\"sessions.read\"]'");
    add_agent("agent-with-role", "'[\"logs.read\"]'", "'role-writer'");
    add_agent("agent-star", "'[]'");
    assign("agent_policy_assignments", "agent_id", "agent-star", "policy-all");
    add_agent("agent-area-star");
    assign("agent_policy_assignments", "agent_id", "agent-area-star", "policy-star-area");
    add_agent("agent-archived", "'[\"tasks.read\"]'", "NULL", 1);
    add_agent("agent-of-archived-role", "'[\"logs.read\"]'", "'role-old'");
    // role-gone is never inserted. Resolving this agent must fail on the role and not quietly go
    // on without it.
    add_agent("agent-missing-role", "'[]'", "'role-gone'");
    add_agent("agent-empty");
    add_instance("instance-1", "role-writer", "failed");
    add_instance("instance-old", "role-old");
  }

  core::Outcome<void> check(const std::string& type, const std::string& id, const std::string& permission) {
    return access::require_permission(db_, AuthorizationContext{type, id}, permission);
  }
};

TEST_F(CommandAuthorizationTest, PermissionTable) {
  struct Case {
    std::string type, id, permission;
    bool allowed;
  };
  // The near misses around sessions.read pin an exact, case-sensitive match with no prefix rule: a
  // shorter name, a longer one and capitals are all refused. A user passes whatever the id and
  // even with an empty permission.
  const std::vector<Case> cases = {
      {"user", "desktop-user", "anything.at.all", true},
      {"user", "someone-else", "", true},
      {"agent", "agent-plain", "sessions.read", true},
      {"agent", "agent-plain", "sessions.rea", false},
      {"agent", "agent-plain", "sessions.read.more", false},
      {"agent", "agent-plain", "SESSIONS.READ", false},
      {"agent", "agent-with-role", "logs.read", true},     // direct
      {"agent", "agent-with-role", "tasks.update", true},  // the role's direct permissions
      {"agent", "agent-with-role", "notes.read", true},    // the role's policy
      {"agent", "agent-with-role", "tasks.delete", false},
      {"agent", "agent-star", "projects.secrets.use", true},
      {"agent", "agent-area-star", "tasks.read", false},  // only "*" is a wildcard
      {"agent", "agent-area-star", "tasks.*", true},
      {"agent", "agent-archived", "tasks.read", false},        // archived actors lose their rights
      {"agent", "agent-of-archived-role", "logs.read", true},  // its own permissions stay
      {"agent", "agent-of-archived-role", "tasks.delete", false},
      {"agent", "agent-empty", "tasks.read", false},
      {"role", "role-writer", "tasks.read", true},
      {"role", "role-writer", "logs.read", false},
      {"role", "role-old", "tasks.delete", false},
      {"role_instance", "instance-1", "tasks.update", true},  // the instance's status plays no part
      {"role_instance", "instance-old", "tasks.delete", false},
  };
  for (const auto& c : cases) {
    auto result = check(c.type, c.id, c.permission);
    EXPECT_EQ(result.has_value(), c.allowed) << c.type << ":" << c.id << " " << c.permission;
    // A case that is wrongly allowed is already reported above and has no error to read, so the
    // text is compared only when there is one.
    if (!c.allowed && !result) {
      EXPECT_EQ(result.error().text,
                "Actor " + c.type + ":" + c.id + " does not have required permission " + c.permission);
      EXPECT_EQ(result.error().code, core::FailureCode::forbidden);
    }
  }
}

TEST_F(CommandAuthorizationTest, NoContextPassesEverythingWithoutReading) {
  // With the table gone, a lookup of agent policies would fail, so the successes below show that a
  // call without a context does not depend on it.
  exec("DROP TABLE agent_policy_assignments");
  EXPECT_TRUE(access::require_permission(db_, std::nullopt, ""));
  EXPECT_TRUE(access::require_permission(db_, std::nullopt, "unknown.permission"));
  auto tools = access::list_allowed_tools(db_, std::nullopt);
  ASSERT_TRUE(tools);
  // The same number that a user gets below: with no context nothing is filtered out.
  EXPECT_EQ(tools->size(), 142u);
}

TEST_F(CommandAuthorizationTest, ResolutionErrorsComeBackUnchanged) {
  struct Case {
    std::string type, id, error;
    core::FailureCode code;
  };
  using enum core::FailureCode;
  // The type is matched as given, without trimming or lowercasing. The message repeats it
  // unchanged, which is why the second text has two spaces before "user".
  const std::vector<Case> cases = {
      {"User", "desktop-user", "Unsupported authorization actor type: User", invalid},
      {" user", "desktop-user", "Unsupported authorization actor type:  user", invalid},
      {"", "x", "Unsupported authorization actor type: ", invalid},
      {"agent", "agent-nobody", "Agent agent-nobody was not found", not_found},
      {"agent", "agent-missing-role", "Role role-gone was not found", not_found},
      {"role", "role-nobody", "Role role-nobody was not found", not_found},
      {"role_instance", "instance-nobody", "Role instance instance-nobody was not found", not_found},
  };
  for (const auto& c : cases) {
    auto result = check(c.type, c.id, "tasks.read");
    ASSERT_FALSE(result) << c.type;
    EXPECT_EQ(result.error().text, c.error);
    EXPECT_EQ(result.error().code, c.code) << c.error;
    // The tool list must pass on the same error and not turn it into an empty list, which would
    // look like an actor without rights.
    auto tools = access::list_allowed_tools(db_, AuthorizationContext{c.type, c.id});
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error().text, c.error);
  }
}

TEST_F(CommandAuthorizationTest, ResolvedPermissionsMergeRoleAndOwnPolicies) {
  // Gives the agent a policy of its own, so that ids from the role and from the agent have to be
  // merged.
  assign("agent_policy_assignments", "agent_id", "agent-with-role", "policy-star-area");
  auto resolved = access::resolve_permissions(db_, AuthorizationContext{"agent", "agent-with-role"});
  ASSERT_TRUE(resolved) << resolved.error().text;
  EXPECT_EQ(resolved->actor_type, "agent");
  EXPECT_EQ(resolved->inherited_role_id, "role-writer");
  EXPECT_EQ(resolved->policy_ids, (std::vector<std::string>{"policy-readers", "policy-star-area"}));
  // logs.read is the agent's own, tasks.update the role's, tasks.read and notes.read come through
  // policy-readers and tasks.* through policy-star-area. The merged list is sorted, and tasks.*
  // stays a plain entry that does not count as full access.
  EXPECT_EQ(resolved->permissions,
            (std::vector<std::string>{"logs.read", "notes.read", "tasks.*", "tasks.read", "tasks.update"}));
  EXPECT_FALSE(resolved->grants_full_access);

  // SetUp stores no user. The right comes from the actor type, as a single "*" with no policy
  // behind it.
  auto user = access::resolve_permissions(db_, AuthorizationContext{"user", "desktop-user"});
  ASSERT_TRUE(user);
  EXPECT_EQ(user->permissions, std::vector<std::string>{"*"});
  EXPECT_TRUE(user->grants_full_access);
  EXPECT_TRUE(user->policy_ids.empty());

  // An instance keeps its own type and id but takes its rights from its role. logs.read is missing
  // because it belongs to the agent, not to the role.
  auto instance = access::resolve_permissions(db_, AuthorizationContext{"role_instance", "instance-1"});
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->actor_type, "role_instance");
  EXPECT_EQ(instance->actor_id, "instance-1");
  EXPECT_EQ(instance->inherited_role_id, "role-writer");
  EXPECT_EQ(instance->permissions, (std::vector<std::string>{"notes.read", "tasks.read", "tasks.update"}));
}

TEST_F(CommandAuthorizationTest, ChangesCountFromTheNextCheck) {
  EXPECT_FALSE(check("agent", "agent-empty", "tasks.read"));
  // The same actor is asked three times: before the link, after it, and after the linked policy is
  // emptied. A result remembered from an earlier check would break the second or the third answer.
  assign("agent_policy_assignments", "agent_id", "agent-empty", "policy-readers");
  EXPECT_TRUE(check("agent", "agent-empty", "tasks.read"));
  exec("UPDATE policies SET permissions = '[]' WHERE id = 'policy-readers'");
  EXPECT_FALSE(check("agent", "agent-empty", "tasks.read"));
}

TEST_F(CommandAuthorizationTest, ToolsFollowExactPermissionsInCatalogueOrder) {
  // Having no rights is a success with an empty list, not an error.
  auto none = access::list_allowed_tools(db_, AuthorizationContext{"agent", "agent-empty"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto user = access::list_allowed_tools(db_, AuthorizationContext{"user", "desktop-user"});
  ASSERT_TRUE(user);
  // The size has to hold before front and back are read, since both are undefined on an empty
  // vector.
  ASSERT_EQ(user->size(), 142u);
  EXPECT_EQ(user->front().name, "list_agents");
  EXPECT_EQ(user->back().name, "clear_logs");
  EXPECT_EQ(user->back().required_permission, "logs.clear");

  add_agent("agent-reader", "'[\"tasks.read\"]'");
  auto reader = access::list_allowed_tools(db_, AuthorizationContext{"agent", "agent-reader"});
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->size(), 14u);
  EXPECT_EQ(reader->front().name, "list_tasks");
  EXPECT_EQ(reader->back().name, "list_task_file_references");
  // One permission can open many tools, and each tool in the list must ask for exactly the one
  // held.
  for (const auto& tool : *reader) EXPECT_EQ(tool.required_permission, "tasks.read") << tool.name;

  // The archived agent still resolves. It has tasks.read stored, yet gets no tools.
  auto archived = access::list_allowed_tools(db_, AuthorizationContext{"agent", "agent-archived"});
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->empty());
}

TEST_F(CommandAuthorizationTest, StoredPolicyListsAreNormalised) {
  // Despite the id, this stores an empty string and not NULL. Empty and blank text both read as an
  // empty list.
  add_policy("policy-null-like", "''");
  add_policy("policy-blank", "'   '");
  // Trimming makes the first two entries equal and the third is blank, so a single permission is
  // left.
  add_policy("policy-messy", "'[\" tasks.read \",\"tasks.read\",\"\"]'");
  add_policy("policy-broken", "'{\"a\":1}'");
  for (const std::string id : {"policy-null-like", "policy-blank"}) {
    auto policy = access::get_policy(db_, id);
    ASSERT_TRUE(policy) << policy.error().text;
    EXPECT_TRUE(policy->permissions.empty()) << id;
  }
  auto messy = access::get_policy(db_, "policy-messy");
  ASSERT_TRUE(messy);
  EXPECT_EQ(messy->permissions, std::vector<std::string>{"tasks.read"});

  // agent-plain holds sessions.read directly, but one unreadable policy fails the whole
  // resolution, so even a right from another source is not granted.
  assign("agent_policy_assignments", "agent_id", "agent-plain", "policy-broken");
  auto broken = check("agent", "agent-plain", "sessions.read");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("Unable to decode string list JSON: ")) << broken.error().text;

  auto missing = access::get_policy(db_, "policy-nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Policy policy-nope was not found");
}

TEST_F(CommandAuthorizationTest, AGrantIsLimitedToWhatTheActorHolds) {
  const std::optional<AuthorizationContext> agent = AuthorizationContext{"agent", "agent-with-role"};
  // Already held: fine. New and not held: refused, "*" included.
  EXPECT_TRUE(access::require_can_grant(db_, agent, {}, {"tasks.read", "logs.read"}));
  // The agent holds several permissions but not "*", and full access counts like any other
  // permission that it would have to hold itself.
  auto star = access::require_can_grant(db_, agent, {}, {"*"});
  ASSERT_FALSE(star);
  EXPECT_EQ(star.error().text, "Actor agent:agent-with-role cannot grant permission * that it does not hold");
  // A permission the target had before is not a new grant.
  EXPECT_TRUE(access::require_can_grant(db_, agent, {"projects.delete"}, {"projects.delete", "tasks.read"}));
  // The operator and full-access actors grant anything.
  EXPECT_TRUE(access::require_can_grant(db_, std::nullopt, {}, {"*"}));
  EXPECT_TRUE(access::require_can_grant(db_, AuthorizationContext{"agent", "agent-star"}, {}, {"*"}));

  // Collects what a target would end up with from policies, direct permissions and a role.
  // policy-all gives "*", x.y is direct, and role-writer adds tasks.update plus the two from
  // policy-readers. The "*" does not swallow the others, so they stay listed.
  auto granted = access::permissions_granted_by(db_, {"policy-all"}, {"x.y"}, std::string("role-writer"));
  ASSERT_TRUE(granted);
  EXPECT_EQ(*granted, (std::vector<std::string>{"*", "notes.read", "tasks.read", "tasks.update", "x.y"}));
}

}  // namespace
