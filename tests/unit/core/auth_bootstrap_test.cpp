/*
 * Checks how the built-in supervisor policy and agent are put into a database and onto disk, and
 * what becomes of rows that got there first. The tests on the fixture seed rows with plain SQL,
 * run the code under test on the same connection, then compare the returned state with the stored
 * rows and, in some cases, the files. The connection db_ and the folder root_ come from the
 * fixture's base, and agent files are looked for under root_/agents. Seeding has to come before
 * the bootstrap whose effect is checked; a few tests bootstrap twice to see what a repeat repairs
 * or leaves alone.
 */
#include "core/auth_bootstrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/database.hpp"
#include "unit/core/storage_root_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessellar;
using core::sqlite::Connection;

// Binary mode keeps the bytes as they stand, so comparisons also cover line ends. A file that
// cannot be opened reads as an empty string and shows up as a failed comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The helpers return values, so they report with EXPECT rather than ASSERT, which needs a void
// function, and hand back a fallback so that the test goes on.
class AuthBootstrapTest : public tessellar::testing::StorageRootDatabaseTest {
 protected:
  // Reads the first column of the first row. No row gives "(none)" and NULL gives "(null)", so
  // neither can pass for an empty text; a step that fails also reads as "(none)".
  std::string text(const std::string& sql) {
    auto statement = db_.prepare(sql);
    EXPECT_TRUE(statement) << sql;
    if (!statement) return {};
    auto row = statement->step();
    if (!row || !*row) return "(none)";
    return statement->is_null(0) ? "(null)" : statement->column_text(0);
  }
  // Gathers the first column of the rows in the order the query gives them. A failing step ends
  // the loop like the last row does, so an error midway shows as a shorter list.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> values;
    auto statement = db_.prepare(sql);
    EXPECT_TRUE(statement) << sql;
    while (statement && statement->step().value_or(false)) values.push_back(statement->column_text(0));
    return values;
  }
  // A failed run is recorded with its error text, and the caller then goes on with a default
  // state.
  core::SystemAuthorizationState bootstrap() {
    auto state = core::ensure_system_authorization_state(db_);
    EXPECT_TRUE(state) << (state ? "" : state.error().text);
    return state ? std::move(*state) : core::SystemAuthorizationState{};
  }
};

// Shared head of the agent inserts; the caller appends nine values in this order. The three
// numbers after the permissions are system, immutable and archived: "1, 1, 0" makes a protected
// built-in agent, "0, 0, 0" an ordinary user's one.
constexpr const char* user_agent_columns =
    "INSERT INTO agents (id, slug, name, direct_permissions, system, immutable, archived, created_at, updated_at) ";

// With nothing to take over, the returned state, the rows and the files must all carry the
// defaults. The permissions are checked twice, as the decoded vector and as the JSON text in the
// column.
TEST_F(AuthBootstrapTest, EmptyTablesGetThePolicyTheAgentOneAssignmentAndTheFiles) {
  const auto state = bootstrap();
  EXPECT_EQ(state.policy.id, "policy-supervisor");
  EXPECT_EQ(state.policy.slug, "supervisor");
  EXPECT_EQ(state.policy.name, "Supervisor");
  EXPECT_EQ(state.policy.description, std::optional<std::string>("Built-in protected Tessellar supervisor policy."));
  EXPECT_EQ(state.policy.permissions, std::vector<std::string>{"*"});
  EXPECT_TRUE(state.policy.system && state.policy.immutable);
  EXPECT_EQ(text("SELECT permissions FROM policies"), R"(["*"])");

  EXPECT_EQ(state.agent.id, "agent-supervisor");
  EXPECT_EQ(state.agent.slug, "supervisor");
  EXPECT_EQ(state.agent.description, std::optional<std::string>("Built-in protected Tessellar supervisor agent."));
  // Has to stop the test here, because the next lines dereference the optional.
  ASSERT_TRUE(state.agent.system_prompt);
  // Length, start and end together stand for the whole prompt. A change to its text that alters
  // the length must be followed here and in the repair test below.
  EXPECT_EQ(state.agent.system_prompt->size(), 1021u);
  EXPECT_TRUE(state.agent.system_prompt->starts_with("You are Tessellar's built-in supervisor agent."));
  EXPECT_TRUE(state.agent.system_prompt->ends_with("sessions, policies, overlays, and logs."));
  EXPECT_EQ(state.agent.thinking_level, "medium");
  EXPECT_EQ(state.agent.scope, "global");
  EXPECT_EQ(state.agent.provider, std::nullopt);
  EXPECT_EQ(state.agent.role_id, std::nullopt);
  EXPECT_TRUE(state.agent.direct_permissions.empty());
  // An empty list is stored as the JSON text [] and not as NULL or an empty string.
  EXPECT_EQ(text("SELECT direct_permissions FROM agents"), "[]");
  EXPECT_TRUE(state.agent.system && state.agent.immutable && !state.agent.archived);
  EXPECT_EQ(state.agent.policy_ids, std::vector<std::string>{"policy-supervisor"});
  EXPECT_EQ(text("SELECT COUNT(*) FROM agent_policy_assignments"), "1");
  EXPECT_TRUE(state.notices.empty());

  // The folder is named after the slug, not after the id agent-supervisor.
  const auto dir = root_ / "agents" / "supervisor";
  EXPECT_TRUE(fs::is_directory(dir / "memory"));
  EXPECT_EQ(read_file(dir / "IDENTITY.md"),
            "# Identity\n\n- Name: Supervisor\n- Slug: supervisor\n- Role: Persistent Tessellar agent\n");
  // The byte sizes pin the default contents. MEMORY.md, for example, is "# Memory" (8), two line
  // ends, "## Long-Term Memory" (19) and two line ends, which makes 31.
  EXPECT_EQ(fs::file_size(dir / "SOUL.md"), 145u);
  EXPECT_EQ(fs::file_size(dir / "MEMORY.md"), 31u);
  EXPECT_EQ(fs::file_size(dir / "TOOLS.md"), 47u);
  const auto agents = read_file(dir / "AGENTS.md");
  EXPECT_TRUE(agents.starts_with("# Tessellar Agent Context\n\nYou are Supervisor, a persistent Tessellar agent.\n"));
  EXPECT_TRUE(agents.ends_with("\nRead and maintain these files as your persistent context.\n"));
  // Counting line ends guards the middle part that the start and end checks above do not see.
  EXPECT_EQ(std::count(agents.begin(), agents.end(), '\n'), 27);
}

// Repeating the bootstrap must add no rows and keep both creation times.
TEST_F(AuthBootstrapTest, ASecondRunOnlyMovesTheTimes) {
  const auto first = bootstrap();
  // Lets the clock move on between the runs; two runs within one tick could write equal times and
  // fail the inequality below.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto second = bootstrap();
  EXPECT_EQ(text("SELECT COUNT(*) FROM policies"), "1");
  EXPECT_EQ(text("SELECT COUNT(*) FROM agents"), "1");
  EXPECT_EQ(text("SELECT COUNT(*) FROM agent_policy_assignments"), "1");
  EXPECT_EQ(second.policy.created_at, first.policy.created_at);
  EXPECT_EQ(second.agent.created_at, first.agent.created_at);
  EXPECT_NE(second.agent.updated_at, first.agent.updated_at);
  // The assignment carries the time of the second run, so it is written anew by a repeat, unlike
  // the policy and agent rows, which keep their created_at.
  EXPECT_EQ(text("SELECT created_at FROM agent_policy_assignments"), second.agent.updated_at);
}

// Spoils the agent after a good run and bootstraps again. Name, archived and immutable flags,
// role, direct permissions, prompt and policies go back to the defaults, while thinking level,
// provider and model stay as set.
TEST_F(AuthBootstrapTest, WhatMakesItTheSupervisorIsRepairedAndItsOwnSettingsKept) {
  bootstrap();
  exec(
      "INSERT INTO policies (id, slug, name, permissions, created_at, updated_at) "
      "VALUES ('policy-extra', 'extra', 'Extra', '[\"tasks.read\"]', 't', 't')");
  // An additional policy on the supervisor is taken off again: after the second run its list holds
  // policy-supervisor alone.
  exec(
      "INSERT INTO agent_policy_assignments (agent_id, policy_id, created_at) VALUES ('agent-supervisor', "
      "'policy-extra', 't')");
  exec(
      "UPDATE agents SET name = 'Boss', archived = 1, role_id = 'role-qa', thinking_level = 'high', "
      "provider = 'anthropic', model = 'big', direct_permissions = '[\"x\"]', immutable = 0, system_prompt = 'p' "
      "WHERE id = 'agent-supervisor'");
  const auto state = bootstrap();
  EXPECT_EQ(state.agent.name, "Supervisor");
  EXPECT_FALSE(state.agent.archived);
  EXPECT_TRUE(state.agent.immutable);
  EXPECT_EQ(state.agent.role_id, std::nullopt);
  EXPECT_TRUE(state.agent.direct_permissions.empty());
  EXPECT_EQ(state.agent.system_prompt->size(), 1021u);
  EXPECT_EQ(state.agent.policy_ids, std::vector<std::string>{"policy-supervisor"});
  EXPECT_EQ(state.agent.thinking_level, "high");
  EXPECT_EQ(state.agent.provider, std::optional<std::string>("anthropic"));
  EXPECT_EQ(state.agent.model, std::optional<std::string>("big"));
}

// The old row has the reserved slug, both protection flags and another id. The takeover must end
// with one policy under the fixed id, and whatever pointed at policy-old must point there.
TEST_F(AuthBootstrapTest, AnOlderSupervisorPolicyThatIsAssignedIsTakenOverWithItsAssignments) {
  exec(
      "INSERT INTO policies (id, slug, name, permissions, system, immutable, created_at, updated_at) "
      "VALUES ('policy-old', 'supervisor', 'Old', '[\"*\"]', 1, 1, 'created-then', 't')");
  exec("INSERT INTO roles (id, slug, name, created_at, updated_at) VALUES ('role-a', 'a', 'A', 't', 't')");
  exec("INSERT INTO role_policy_assignments (role_id, policy_id, created_at) VALUES ('role-a', 'policy-old', 't')");
  exec(std::string(user_agent_columns) + "VALUES ('agent-supervisor', 'supervisor', 'S', '[]', 1, 1, 0, 't', 't')");
  exec(
      "INSERT INTO agent_policy_assignments (agent_id, policy_id, created_at) "
      "VALUES ('agent-supervisor', 'policy-old', 't')");
  const auto state = bootstrap();
  EXPECT_EQ(state.policy.id, "policy-supervisor");
  // The creation time is carried over from the old row, so the takeover does not look like a newly
  // made policy.
  EXPECT_EQ(state.policy.created_at, "created-then");
  EXPECT_EQ(text("SELECT COUNT(*) FROM policies WHERE id = 'policy-old'"), "0");
  // Roles holding the old policy follow it to the new id; without this, role-a would lose its
  // rights when policy-old goes.
  EXPECT_EQ(column("SELECT policy_id FROM role_policy_assignments"), std::vector<std::string>{"policy-supervisor"});
  EXPECT_EQ(state.agent.policy_ids, std::vector<std::string>{"policy-supervisor"});
}

// Here the slug is held by a policy without the protection flags. Taking it over as in the
// previous test would turn agent-helper's tasks.read into "*", so the row is renamed and keeps its
// id, permissions and assignment.
TEST_F(AuthBootstrapTest, AUserPolicyUnderTheReservedSlugIsMovedAsideNotGivenEverything) {
  exec(
      "INSERT INTO policies (id, slug, name, permissions, created_at, updated_at) "
      "VALUES ('policy-mine', 'supervisor', 'Mine', '[\"tasks.read\"]', 't', 't')");
  exec(std::string(user_agent_columns) + "VALUES ('agent-helper', 'helper', 'Helper', '[]', 0, 0, 0, 't', 't')");
  exec(
      "INSERT INTO agent_policy_assignments (agent_id, policy_id, created_at) VALUES ('agent-helper', 'policy-mine', "
      "'t')");
  const auto state = bootstrap();
  EXPECT_EQ(state.policy.id, "policy-supervisor");
  EXPECT_EQ(text("SELECT slug FROM policies WHERE id = 'policy-mine'"), "supervisor-user");
  EXPECT_EQ(text("SELECT permissions FROM policies WHERE id = 'policy-mine'"), R"(["tasks.read"])");
  EXPECT_EQ(column("SELECT policy_id FROM agent_policy_assignments WHERE agent_id = 'agent-helper'"),
            std::vector<std::string>{"policy-mine"});
  // The size is asserted first because the next check indexes the list.
  ASSERT_EQ(state.notices.size(), 1u);
  EXPECT_EQ(state.notices[0],
            "Policy policy-mine held the reserved slug supervisor and was renamed to supervisor-user");
}

// The displaced agent keeps its direct permissions, gains no policy, and its folder moves along
// with its new slug.
TEST_F(AuthBootstrapTest, AUserAgentUnderTheReservedSlugKeepsItsRightsAndItsFiles) {
  exec(std::string(user_agent_columns) +
       "VALUES ('agent-mine', 'supervisor', 'Mine', '[\"tasks.read\"]', 0, 0, 0, 't', 't')");
  fs::create_directories(root_ / "agents" / "supervisor");
  // The temporary stream closes at the end of this statement, so the notes are on disk before the
  // bootstrap runs.
  std::ofstream(root_ / "agents" / "supervisor" / "MEMORY.md") << "my notes\n";
  const auto state = bootstrap();
  EXPECT_EQ(state.agent.id, "agent-supervisor");
  EXPECT_EQ(text("SELECT slug FROM agents WHERE id = 'agent-mine'"), "supervisor-user");
  EXPECT_EQ(text("SELECT direct_permissions FROM agents WHERE id = 'agent-mine'"), R"(["tasks.read"])");
  EXPECT_EQ(text("SELECT COUNT(*) FROM agent_policy_assignments WHERE agent_id = 'agent-mine'"), "0");
  EXPECT_EQ(read_file(root_ / "agents" / "supervisor-user" / "MEMORY.md"), "my notes\n");
  // The supervisor starts with default files in the vacated folder. Had the folder stayed in
  // place, it would have inherited the user's notes, since existing files are not overwritten.
  EXPECT_EQ(read_file(root_ / "agents" / "supervisor" / "MEMORY.md"), "# Memory\n\n## Long-Term Memory\n\n");
  ASSERT_EQ(state.notices.size(), 1u);
  EXPECT_EQ(state.notices[0], "Agent agent-mine held the reserved slug supervisor and was renamed to supervisor-user");
}

// The supervisor is found by its id although its slug is now boss, and it gets the reserved slug
// back from the agent that took it.
TEST_F(AuthBootstrapTest, AUserAgentThatTookTheSlugWhileTheSupervisorWasRenamedIsMovedAside) {
  bootstrap();
  exec("UPDATE agents SET slug = 'boss' WHERE id = 'agent-supervisor'");
  exec(std::string(user_agent_columns) + "VALUES ('agent-mine', 'supervisor', 'Mine', '[]', 0, 0, 0, 't', 't')");
  // Occupies the first replacement name. For agent-mine, supervisor-user is therefore taken and
  // the search goes on to supervisor-user-2.
  exec(std::string(user_agent_columns) + "VALUES ('agent-x', 'supervisor-user', 'X', '[]', 0, 0, 0, 't', 't')");
  const auto state = bootstrap();
  EXPECT_EQ(state.agent.id, "agent-supervisor");
  EXPECT_EQ(state.agent.slug, "supervisor");
  EXPECT_EQ(text("SELECT slug FROM agents WHERE id = 'agent-mine'"), "supervisor-user-2");
}

// Both protection flags mark the row as built in, so it is adopted and not moved aside. Unlike a
// taken-over policy, the agent keeps its old id, and no notice is given.
TEST_F(AuthBootstrapTest, AnOlderBuiltInSupervisorUnderAnotherIdIsTakenOverUnderItsOwnId) {
  exec(std::string(user_agent_columns) + "VALUES ('agent-legacy', 'supervisor', 'S', '[]', 1, 1, 0, 't', 't')");
  const auto state = bootstrap();
  EXPECT_EQ(state.agent.id, "agent-legacy");
  EXPECT_EQ(state.agent.policy_ids, std::vector<std::string>{"policy-supervisor"});
  EXPECT_EQ(text("SELECT COUNT(*) FROM agents"), "1");
  EXPECT_TRUE(state.notices.empty());
}

// The folder slug is made from the second argument, "My Agent" becoming my-agent, while the third
// is the name written into IDENTITY.md.
TEST_F(AuthBootstrapTest, AgentFilesAreWrittenOnlyWhereNothingStands) {
  const auto dir = root_ / "agents" / "my-agent";
  fs::create_directories(dir / "TOOLS.md");  // a directory where a file would go counts as present
  fs::create_directories(dir);
  std::ofstream(dir / "SOUL.md") << "edited\n";
  auto info = core::bootstrap_agent_files("agent-1", "My Agent", "Helper");
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->slug, "my-agent");
  EXPECT_EQ(info->root_dir, dir.string());
  EXPECT_EQ(read_file(dir / "SOUL.md"), "edited\n");
  EXPECT_TRUE(fs::is_directory(dir / "TOOLS.md"));
  EXPECT_EQ(read_file(dir / "IDENTITY.md"),
            "# Identity\n\n- Name: Helper\n- Slug: my-agent\n- Role: Persistent Tessellar agent\n");
  // A later call with another name leaves IDENTITY.md alone, so the file still says Helper.
  auto again = core::bootstrap_agent_files("agent-1", "My Agent", "Renamed");
  ASSERT_TRUE(again);
  EXPECT_NE(read_file(dir / "IDENTITY.md").find("Helper"), std::string::npos);
}

// The two blank entries fall away, and " tasks.read " is trimmed before duplicates are removed, so
// it merges with its plain twin. Sorting by character puts * before a and t, and the quote inside
// a"b is escaped for JSON.
TEST(EncodeStringList, TrimsDropsSortsAndDeduplicates) {
  EXPECT_EQ(core::encode_string_list({" tasks.read ", "", "  ", "*", "tasks.read", "a\"b"}),
            std::string(R"(["*","a\"b","tasks.read"])"));
  EXPECT_EQ(core::encode_string_list({}), std::string("[]"));
}

// The running state turns idle and loses its current queue entry; the waiting one keeps both
// values. IFNULL prints a cleared entry as "-", which gives "idle:-" for project p.
TEST_F(AuthBootstrapTest, RunningAgentStatesBecomeIdle) {
  bootstrap();
  exec(
      "INSERT INTO agent_runtime_states (project_id, agent_id, status, current_queue_entry_id, created_at, "
      "updated_at) VALUES ('p', 'agent-supervisor', 'running', 'q1', 't', 't'), ('p2', 'agent-supervisor', 'waiting', "
      "'q2', 't', 't')");
  ASSERT_TRUE(core::reconcile_agent_runtime_states(db_));
  EXPECT_EQ(column("SELECT status || ':' || IFNULL(current_queue_entry_id, '-') FROM agent_runtime_states ORDER BY "
                   "project_id"),
            (std::vector<std::string>{"idle:-", "waiting:q2"}));
}

}  // namespace

namespace {

// The bootstrap reads a policy's list as stored: no normalising, and a blank list is an error rather than empty.
TEST_F(AuthBootstrapTest, ThePolicyReaderKeepsTheStoredListAsItIs) {
  // The messy list is unsorted, has padding and repeats b: encode_string_list would turn it into a
  // and b, while the reader must return all three entries untouched.
  exec(
      "INSERT INTO policies (id, slug, name, permissions, system, immutable, created_at, updated_at) VALUES "
      "('policy-messy', 'messy', 'Messy', '[\"b\",\" a \",\"b\"]', 0, 0, 'c', 'u'), "
      "('policy-blank', 'blank', 'Blank', '  ', 0, 0, 'c', 'u')");
  auto messy = core::get_policy(db_, "policy-messy");
  ASSERT_TRUE(messy) << messy.error().text;
  EXPECT_EQ(messy->permissions, (std::vector<std::string>{"b", " a ", "b"}));
  EXPECT_EQ(messy->slug, "messy");
  EXPECT_EQ(messy->updated_at, "u");

  auto blank = core::get_policy(db_, "policy-blank");
  ASSERT_FALSE(blank);
  // Three spaces end the message: one belongs to the text and two are the stored value itself.
  EXPECT_EQ(blank.error().text, "Unable to query policy policy-blank: invalid JSON string list:   ");

  // An absent policy has a code of its own, so callers can tell it from an unreadable one without
  // comparing words.
  auto missing = core::get_policy(db_, "policy-nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, core::FailureCode::not_found);
  EXPECT_EQ(missing.error().text, "Policy policy-nope was not found");
}

}  // namespace
