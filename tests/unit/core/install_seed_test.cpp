/*
 * Seeds a database from the built-in catalogue of a project, roles and workflows, and checks what
 * was written, when it is written at all, and how the catalogue's JSON is read. A row in
 * installation_bootstrap_state decides the matter: once it is there, later calls add nothing,
 * whatever the other tables hold. The database tests start on the fixture's database with the
 * schema in place and compare SQL results as text; the catalogue test reads the built-in text
 * without a database.
 */
#include "core/install_seed.hpp"
#include "json/tree_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.hpp"
#include "unit/core/storage_root_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessellar;

// Adds helpers that turn query results into text to the fixture, which supplies the open database
// `db_`, its directory `root_` and `exec`.
class InstallSeedTest : public tessellar::testing::StorageRootDatabaseTest {
 protected:
  // Gives the first column of each row, with NULL as "(null)". A statement that cannot be prepared
  // fails the test and gives no rows; a step that fails ends the list like the last row would.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> values;
    auto statement = db_.prepare(sql);
    EXPECT_TRUE(statement) << sql << ": " << (statement ? "" : statement.error().text);
    while (statement && statement->step().value_or(false)) {
      values.push_back(statement->is_null(0) ? "(null)" : statement->column_text(0));
    }
    return values;
  }
  // "(none)" stands for no row at all, so it can be told from a row that holds NULL.
  std::string one(const std::string& sql) {
    auto values = column(sql);
    return values.empty() ? "(none)" : values.front();
  }
  void counts_are(int projects, int roles, int workflows, int lanes, int bootstrap_rows) {
    EXPECT_EQ(one("SELECT COUNT(*) FROM projects"), std::to_string(projects));
    EXPECT_EQ(one("SELECT COUNT(*) FROM roles"), std::to_string(roles));
    EXPECT_EQ(one("SELECT COUNT(*) FROM workflows"), std::to_string(workflows));
    EXPECT_EQ(one("SELECT COUNT(*) FROM workflow_lanes"), std::to_string(lanes));
    EXPECT_EQ(one("SELECT COUNT(*) FROM installation_bootstrap_state"), std::to_string(bootstrap_rows));
  }
};

// Walks through the first start of an empty installation: row counts, the project's directory, one
// shared timestamp, then samples of the stored values.
TEST_F(InstallSeedTest, AnEmptyDatabaseGetsTheWholeCatalogueAtOneSeedTime) {
  ASSERT_TRUE(core::ensure_install_baseline_seeded(db_));
  counts_are(1, 5, 3, 12, 1);
  EXPECT_EQ(one("SELECT version FROM installation_bootstrap_state WHERE key = 'default-install-baseline'"), "1");
  EXPECT_TRUE(fs::is_directory(root_ / "projects" / "tessellar"));
  EXPECT_EQ(one("SELECT auto_dispatch_on_blocker_completion FROM project_runtime_settings WHERE project_id = "
                "'tessellar'"),
            "1");
  // UNION drops equal values, so a single row proves that all these columns hold the same time.
  const auto times = column(
      "SELECT created_at FROM projects UNION SELECT updated_at FROM projects UNION SELECT created_at FROM roles "
      "UNION SELECT updated_at FROM roles UNION SELECT created_at FROM workflows UNION SELECT created_at FROM "
      "workflow_lanes UNION SELECT updated_at FROM workflow_lanes UNION SELECT applied_at FROM "
      "installation_bootstrap_state");
  EXPECT_EQ(times.size(), 1u);

  // In SQL, joining text with NULL gives NULL, so each column that may be NULL goes through IFNULL
  // first.
  EXPECT_EQ(one("SELECT name || '|' || task_prefix || '|' || IFNULL(default_repository_id, 'null') FROM projects"),
            "Tessellar|TSL|null");
  EXPECT_EQ(column("SELECT slug || ':' || thinking_level || ':' || capacity FROM roles ORDER BY rowid"),
            (std::vector<std::string>{"architect:high:1", "senior-developer:medium:2", "qa:medium:1",
                                      "product-owner:medium:1", "project-manager:low:1"}));
  EXPECT_EQ(one("SELECT direct_permissions FROM roles WHERE id = 'role-qa'"),
            R"(["tasks.read","tasks.create","tasks.update","tasks.comment","tasks.transition",)"
            R"("tasks.attachments.write","tasks.dependencies.write"])");
  EXPECT_EQ(one("SELECT IFNULL(provider, 'null') || IFNULL(model, 'null') || IFNULL(compaction_window, 'null') FROM "
                "roles WHERE id = 'role-architect'"),
            "nullnullnull");
  EXPECT_EQ(column("SELECT lane_key FROM workflow_lanes WHERE workflow_id = 'workflow-development' ORDER BY "
                   "lane_order"),
            (std::vector<std::string>{"plan", "implement", "verify", "review"}));
  // Here || joins texts and is no logical or: two zeros and two NULLs give "00nullnull".
  EXPECT_EQ(one("SELECT use_separate_worktree || require_user_approval_on_success || "
                "IFNULL(needs_work_target_lane_id, 'null') || IFNULL(user_intervention_target_lane_id, 'null') FROM "
                "workflow_lanes WHERE id = 'lane-planning-scope'"),
            "00nullnull");
  EXPECT_EQ(one("SELECT assigned_entity_type || ':' || IFNULL(assigned_entity_id, 'null') || ':' || "
                "success_transition_type || ':' || failure_transition_type || ':' || failure_target_lane_id FROM "
                "workflow_lanes WHERE id = 'lane-product-strategy-review'"),
            "user:null:end:lane:lane-product-strategy-opportunity");
}

TEST_F(InstallSeedTest, TheSecondCallWritesNothingAndDeletedRowsStayDeleted) {
  ASSERT_TRUE(core::ensure_install_baseline_seeded(db_));
  const auto applied = one("SELECT applied_at FROM installation_bootstrap_state");
  // The role is deleted between the calls; four roles afterwards show that the second call
  // restores nothing a user has removed.
  exec("DELETE FROM roles WHERE id = 'role-qa'");
  ASSERT_TRUE(core::ensure_install_baseline_seeded(db_));
  counts_are(1, 4, 3, 12, 1);
  EXPECT_EQ(one("SELECT applied_at FROM installation_bootstrap_state"), applied);
}

// The one role is archived and still counts as content, so the catalogue stays out and only the
// marker row is written. With the role deleted the database looks empty again, but the marker
// keeps the second call from seeding.
TEST_F(InstallSeedTest, AnInstallationWithSomethingAlreadyIsOnlyMarkedApplied) {
  exec(
      "INSERT INTO roles (id, slug, name, archived, created_at, updated_at) VALUES ('role-old', 'old', 'Old', 1, "
      "'t', 't')");
  ASSERT_TRUE(core::ensure_install_baseline_seeded(db_));
  counts_are(0, 1, 0, 0, 1);
  EXPECT_FALSE(fs::exists(root_ / "projects" / "tessellar"));
  exec("DELETE FROM roles");
  ASSERT_TRUE(core::ensure_install_baseline_seeded(db_));
  counts_are(0, 0, 0, 0, 1);
}

TEST_F(InstallSeedTest, ARecordedOtherVersionIsNotCompared) {
  exec(
      "INSERT INTO installation_bootstrap_state (key, version, applied_at) VALUES ('default-install-baseline', 7, "
      "'t')");
  ASSERT_TRUE(core::ensure_install_baseline_seeded(db_));
  counts_are(0, 0, 0, 0, 1);
  EXPECT_EQ(one("SELECT version FROM installation_bootstrap_state"), "7");
}

// By the time the third workflow's lane fails, the project, the roles and other lanes have been
// inserted, so the counts show whether all of it went in one transaction.
TEST_F(InstallSeedTest, AFailingLaneRollsEverythingBack) {
  // A stray lane row (left without its workflow) collides with the third workflow's second lane.
  exec("PRAGMA foreign_keys = OFF");
  exec(
      "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, created_at, "
      "updated_at) VALUES ('lane-planning-technical', 'workflow-planning', 'stray', 'Stray', 9, 'user', 't', 't')");
  exec("PRAGMA foreign_keys = ON");
  auto result = core::ensure_install_baseline_seeded(db_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text.starts_with("Unable to seed workflow lane technical-plan for planning: "))
      << result.error().text;
  // The one lane left is the stray row itself. No marker row remains either, so the failed run
  // does not pass for an applied one.
  counts_are(0, 0, 0, 1, 0);
}

// First come the lenient rules, on a catalogue that still seeds: an absent permission list reads
// as empty, an absent flag as false, and an unknown key is passed over. Then come the changes that
// must be refused.
TEST_F(InstallSeedTest, ReaderRulesOfTheCatalogue) {
  auto base = tessellar::json::parse_tree(core::default_install_baseline_catalog_json());
  auto catalogue = base;
  catalogue["roles"][0].erase("directPermissions");
  catalogue["workflows"][0]["lanes"][0].erase("useSeparateWorktree");
  catalogue["workflows"][0]["lanes"][0]["unknownKey"] = 1;
  ASSERT_TRUE(core::ensure_install_baseline_seeded(db_, catalogue.dump()));
  EXPECT_EQ(one("SELECT direct_permissions FROM roles WHERE id = 'role-architect'"), "[]");
  EXPECT_EQ(one("SELECT use_separate_worktree FROM workflow_lanes WHERE id = 'lane-development-plan'"), "0");

  struct Case {
    std::function<void(nlohmann::json&)> change;
    std::string contains;
  };
  // The second case sets to null the same kind of flag that may be left out above: leaving it out
  // gives the default, while null is an error.
  const std::vector<Case> cases = {
      {[](auto& c) { c.erase("version"); }, "missing field `version`"},
      {[](auto& c) { c["workflows"][1]["lanes"][2]["useSeparateWorktree"] = nullptr; },
       "invalid type: null, expected a boolean"},
      {[](auto& c) { c["roles"][0]["capacity"] = "one"; }, "invalid type: string \"one\", expected i64"},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so its error cannot come from the change before.
    auto broken = base;
    c.change(broken);
    auto read = core::read_install_baseline_catalog(broken.dump());
    ASSERT_FALSE(read) << c.contains;
    EXPECT_TRUE(read.error().text.starts_with("Unable to parse default install baseline catalog: "))
        << read.error().text;
    EXPECT_NE(read.error().text.find(c.contains), std::string::npos) << read.error().text;
  }
  // Written as raw text because a JSON tree holds a key once and could not carry the duplicate.
  auto twice = core::read_install_baseline_catalog(R"({"version":1,"version":1})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text.find("duplicate field `version`"), std::string::npos) << twice.error().text;
}

// Checks the built-in catalogue as data, so that an edit which breaks a reference between lanes
// fails here and not in an installation.
TEST(InstallSeedCatalogue, LanesPointWithinTheirWorkflowAndEndWhereTheyShould) {
  auto catalogue = core::read_install_baseline_catalog(core::default_install_baseline_catalog_json());
  ASSERT_TRUE(catalogue) << catalogue.error().text;
  EXPECT_EQ(catalogue->version, 1);
  std::set<std::string> lane_ids;
  for (const auto& workflow : catalogue->workflows) {
    ASSERT_EQ(workflow.lanes.size(), 4u) << workflow.slug;
    std::set<std::string> own_ids;
    std::set<std::string> keys;
    for (const auto& lane : workflow.lanes) {
      // Lane ids must differ across all workflows, lane keys just within their own.
      EXPECT_TRUE(lane_ids.insert(lane.id).second) << lane.id;
      own_ids.insert(lane.id);
      EXPECT_TRUE(keys.insert(lane.key).second) << lane.key;
      EXPECT_FALSE(lane.use_separate_worktree || lane.require_user_approval_on_success);
      EXPECT_FALSE(lane.needs_work_target_lane_id);
      // A lane names an entity exactly when a role owns it; a lane of the user has none.
      EXPECT_EQ(lane.assigned_entity_id.has_value(), lane.assigned_entity_type == "role") << lane.id;
    }
    // This needs a second pass, since a lane may point to one further on, and own_ids must hold
    // every lane of the workflow first.
    for (const auto& lane : workflow.lanes) {
      for (const auto& target : {lane.success_target_lane_id, lane.failure_target_lane_id}) {
        if (target) {
          EXPECT_TRUE(own_ids.contains(*target)) << lane.id << " -> " << *target;
        }
      }
    }
    EXPECT_EQ(workflow.lanes.front().failure_transition_type, "user_intervention");
    EXPECT_EQ(workflow.lanes.back().success_transition_type, "end");
    EXPECT_EQ(workflow.lanes.back().key, "review");
  }
  for (const auto& role : catalogue->roles) {
    ASSERT_TRUE(role.system_prompt) << role.slug;
    std::size_t breaks = 0;
    // Each search starts two characters on, behind the break just found. Three breaks mean four
    // paragraphs.
    for (std::size_t at = role.system_prompt->find("\n\n"); at != std::string::npos;
         at = role.system_prompt->find("\n\n", at + 2)) {
      ++breaks;
    }
    EXPECT_EQ(breaks, 3u) << role.slug;
    EXPECT_FALSE(role.system_prompt->ends_with("\n"));
    EXPECT_EQ(role.direct_permissions.size(), 7u);
  }
  EXPECT_NE(catalogue->roles[2].system_prompt->find("avoiding ambiguous \"looks good\" approvals."), std::string::npos);
}

TEST_F(InstallSeedTest, CountingTakesOnlyTheSchemasTables) {
  EXPECT_EQ(core::table_count(db_, "roles"), 0);
  // The name is refused with an error that quotes it, before a count is returned.
  auto refused = core::table_count(db_, "roles; DROP TABLE roles");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("Unable to count roles; DROP TABLE roles: "));
}

}  // namespace
