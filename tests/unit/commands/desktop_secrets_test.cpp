// The project secret rows: slug resolution to the default project, argument texts, and replies that never carry
// a value.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "fixtures/security-stub/security_stub.hpp"
#include "json/tree_text.hpp"
#include "unit/core/storage_root_fixture.hpp"

namespace tessellar::commands {
namespace {

using nlohmann::json;

// Runs the desktop's project secret commands against the base fixture's database and checks the
// replies as JSON or error text. Each test seeds project rows with SQL, then sends a command name
// and arguments through call, which goes through the same dispatch function for reads and writes.
// The application state and its handle are built per test after the environment is set, and torn
// down in reverse. Secrets belong to one project, so the tests care as much about which project a
// command picks as about what it stores.
class ProjectSecretCommandsTest : public testing::StorageRootDatabaseTest {
 protected:
  void SetUp() override {
    StorageRootDatabaseTest::SetUp();
    // Both variables are settled before the application state is built below, so nothing built
    // from it can see the developer's own environment first.
    env_.set("TESSELLAR_SECRET_STORE", "file");
    env_.unset("TESSELLAR_DESKTOP_E2E");
    state_.emplace(nullptr, root_);
    // The handle is built from the state by reference, so the state has to exist first. The
    // callback stands in for a window and reports false each time.
    app_.emplace(*state_, [](std::string_view, std::string_view, std::string_view) { return false; });
  }
  void TearDown() override {
    // Reverse of SetUp: the handle goes before the state it was built from, and both go before the
    // base fixture takes its storage down.
    app_.reset();
    state_.reset();
    StorageRootDatabaseTest::TearDown();
  }

  void add_project(const std::string& id, const std::string& slug, const std::string& prefix,
                   const std::string& updated_at) {
    exec("INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('" + id + "', '" + slug +
         "', '" + slug + "', '" + prefix + "', '" + updated_at + "', '" + updated_at + "')");
  }

  // An unknown command name fails the test here but still yields an error reply, so the caller's
  // own checks can run on without reading an empty optional.
  Reply call(std::string_view name, const json& args) {
    auto reply = dispatch_desktop_command_for_test(*app_, name, args);
    EXPECT_TRUE(reply.has_value()) << name;
    return reply.value_or(std::unexpected(std::string("unknown command")));
  }

  testing::ScopedEnv env_;
  std::optional<core::AppState> state_;
  std::optional<core::AppHandle> app_;
};

TEST_F(ProjectSecretCommandsTest, WithoutProjectsThereIsNothingToActOn) {
  auto reply = call("get_project_secrets", json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Create a project first before editing project settings.");
}

TEST_F(ProjectSecretCommandsTest, RowsActOnTheNamedOrTheMostRecentlyUpdatedProject) {
  add_project("project-old", "old", "OLD", "2026-01-01T00:00:00+00:00");
  add_project("project-new", "new", "NEW", "2026-02-01T00:00:00+00:00");

  // No slug is given, so the project with the latest updated_at is taken: February beats January,
  // and the secret lands in "new".
  auto created = call("create_project_secret",
                      {{"input", {{"secretKey", "api_token"}, {"value", "hunter2-value"}, {"description", "api"}}}});
  ASSERT_TRUE(created) << created.error();
  // The raw reply text is searched before parsing, so the value would be caught in whichever field
  // it turned up.
  EXPECT_EQ(created->find("hunter2-value"), std::string::npos);
  const auto state = tessellar::json::parse_tree(*created);
  EXPECT_EQ(state["projectSlug"], "new");
  EXPECT_EQ(state["availability"]["status"], "available");
  ASSERT_EQ(state["secrets"].size(), 1u);
  // Keys are stored in upper case: api_token goes in and API_TOKEN comes back.
  EXPECT_EQ(state["secrets"][0]["secretKey"], "API_TOKEN");
  EXPECT_EQ(state["secrets"][0]["valueState"], "ready");
  EXPECT_FALSE(state.contains("debugStats"));

  // A blank slug is the default project; a named one is taken exactly as given.
  EXPECT_EQ(tessellar::json::parse_tree(*call("get_project_secrets", {{"projectSlug", "  "}}))["projectSlug"], "new");
  EXPECT_EQ(tessellar::json::parse_tree(*call("get_project_secrets", {{"projectSlug", "old"}}))["secrets"].size(), 0u);
  EXPECT_EQ(call("get_project_secrets", {{"projectSlug", " old"}}).error(), "Project slug  old was not found");

  // A null slug counts as no slug. The input leaves out the description, and the update then
  // clears the earlier "api" to null instead of keeping it.
  auto updated = call("update_project_secret", {{"projectSlug", nullptr}, {"input", {{"secretKey", "API_TOKEN"}}}});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(tessellar::json::parse_tree(*updated)["secrets"][0]["description"], nullptr);

  // The key exists in "new" but not in "old", so naming the other project must not reach it.
  EXPECT_EQ(call("delete_project_secret", {{"projectSlug", "old"}, {"secretKey", "API_TOKEN"}}).error(),
            "Project secret API_TOKEN was not found.");
  // The lookup folds case as creation does, so the lower-case key finds API_TOKEN.
  auto deleted = call("delete_project_secret", {{"projectSlug", "new"}, {"secretKey", "api_token"}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(tessellar::json::parse_tree(*deleted)["secrets"].size(), 0u);
}

TEST_F(ProjectSecretCommandsTest, ArgumentsAreReadBeforeAnythingRuns) {
  add_project("project-new", "new", "NEW", "2026-02-01T00:00:00+00:00");
  EXPECT_EQ(call("create_project_secret", json::object()).error(),
            "invalid args `input` for command `create_project_secret`: command create_project_secret missing required "
            "key input");
  EXPECT_EQ(call("delete_project_secret", {{"projectSlug", "new"}}).error(),
            "invalid args `secretKey` for command `delete_project_secret`: command delete_project_secret missing "
            "required key secretKey");
  // A number where a string belongs fails while the input is being read; just the prefix is
  // compared, leaving the reader's own wording free.
  auto wrong = call("update_project_secret", {{"input", {{"secretKey", 7}}}});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("invalid args `input` for command `update_project_secret`: ")) << wrong.error();
  // Service texts pass unchanged.
  EXPECT_EQ(call("create_project_secret", {{"input", {{"secretKey", "TOKEN"}}}}).error(),
            "Secret value is required when creating a project secret.");
}

}  // namespace
}  // namespace tessellar::commands
