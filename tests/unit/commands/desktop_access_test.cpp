// The access-control rows: argument keys and kinds, reaching the bodies, and the reply shapes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "core/auth_bootstrap.hpp"
#include "core/database.hpp"
#include "fixtures/temp_dirs.hpp"
#include "json/tree_text.hpp"

namespace tessellar::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One storage root for every case here, each starting from emptied tables.
const fs::path& shared_root() {
  // Function-local static, so the directory is made once, on the first call, and later cases get
  // the same path. Rows written by one case stay on disk until the next SetUp deletes them.
  static const fs::path root = tessellar::testing::temp_dir_removed_at_exit("tessellar-access-rows-");
  return root;
}

class AccessRowsTest : public ::testing::Test {
 protected:
  // The variable is set before open_connection, which takes no path of its own. A failed ASSERT
  // here makes gtest skip the test body, though TearDown still runs and unsets the variable.
  void SetUp() override {
    ::setenv("TESSELLAR_STORAGE_ROOT", shared_root().c_str(), 1);
    auto connection = core::open_connection();
    ASSERT_TRUE(connection) << connection.error().text;
    ASSERT_TRUE(
        connection->execute("DELETE FROM agent_queue_entries; DELETE FROM agent_runtime_states; "
                            "DELETE FROM roles; DELETE FROM agents; DELETE FROM projects"));
    // Has to follow the deletes, which have just emptied agents. The case below looks up
    // agent-supervisor without inserting it.
    ASSERT_TRUE(core::ensure_system_authorization_state(*connection));
    // Two projects, so that a reply carrying the wrong project id can be told from a right one.
    ASSERT_TRUE(connection->execute(
        "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES "
        "('tessellar', 'tessellar', 'Tessellar', 'TSL', 't', 't'), ('project-p', 'p', 'P', 'PP', 't', 't')"));
  }
  void TearDown() override { ::unsetenv("TESSELLAR_STORAGE_ROOT"); }

  // The outer optional says whether the name is known, the inner Reply whether the command
  // succeeded. An unknown name becomes an error Reply, so callers can test the result without
  // dereferencing an empty optional.
  Reply call(std::string_view name, const json& args) {
    auto reply = dispatch_desktop_command_for_test(app_, name, args);
    EXPECT_TRUE(reply.has_value()) << name << " is not a command";
    return reply ? *reply : Reply(std::unexpected(std::string("no such command")));
  }

  // Declared before app_, which is built from it. The random suffix gives each fixture its own log
  // path under the shared root.
  core::AppState state_{nullptr, shared_root() / ("log-" + std::to_string(std::random_device{}()))};
  core::AppHandle app_{state_, [](std::string_view, std::string_view, std::string_view) { return false; }};
};

TEST_F(AccessRowsTest, RowsReadTheirArgumentsAndReachTheBodies) {
  auto tools = call("list_tessellar_tools", json::object());
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_EQ(tessellar::json::parse_tree(*tools).size(), 142u);

  auto role = call("create_role", {{"input", {{"name", "Planner"}, {"capacity", 2}}}, {"authorization", nullptr}});
  ASSERT_TRUE(role) << role.error();
  const auto role_json = tessellar::json::parse_tree(*role);
  EXPECT_EQ(role_json["slug"], "planner");
  EXPECT_EQ(role_json["capacity"], 2);

  // One entry, because SetUp emptied roles and only Planner was created since.
  auto listed = call("list_roles", {{"includeArchived", nullptr}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(tessellar::json::parse_tree(*listed).size(), 1u);

  // The role id is valid, so the actor type alone causes the refusal. The text lacks the "invalid
  // args" prefix, which shows that the arguments were read and a later check refused them.
  auto refused =
      call("get_role", {{"roleId", role_json["id"]}, {"authorization", {{"actorType", "team"}, {"actorId", "x"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unsupported authorization actor type: team");

  auto missing = call("update_agent", {{"input", {{"name", "x"}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `agentId` for command `update_agent`: command update_agent missing required key agentId");

  auto agent = call("get_agent", {{"agentId", "agent-supervisor"}});
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ(tessellar::json::parse_tree(*agent)["slug"], "supervisor");

  // projectId sits beside input, not inside it, and the reply must still carry it.
  auto queued = call("enqueue_agent_work", {{"input",
                                             {{"agentId", "agent-supervisor"},
                                              {"sourceType", "manual"},
                                              {"deliveryMode", "steer"},
                                              {"title", "T"},
                                              {"message", "M"}}},
                                            {"projectId", "project-p"}});
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(tessellar::json::parse_tree(*queued)["projectId"], "project-p");

  // The entry queued for project-p is counted, yet runtimeState reports tessellar: the two parts
  // of the reply need not name the same project.
  auto operations = call("get_agent_operations", {{"agentId", "agent-supervisor"}, {"projectId", "project-p"}});
  ASSERT_TRUE(operations) << operations.error();
  const auto detail = tessellar::json::parse_tree(*operations);
  EXPECT_EQ(detail["queuedCount"], 1);
  EXPECT_EQ(detail["runtimeState"]["projectId"], "tessellar");
  EXPECT_EQ(detail["runtimeState"]["terminalAttached"], false);
}

}  // namespace
}  // namespace tessellar::commands
