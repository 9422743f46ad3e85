// The note and project settings rows: argument reading, the permission check, the log lines and slug resolution,
// through the real table on a storage root of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>

#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "fixtures/database_template.hpp"
#include "json/tree_text.hpp"
#include "records/diagnostics.hpp"

namespace tessellar::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The constructor only computes the root and wires the handles; SetUp then points the environment
// at that root and seeds the database, and TearDown undoes both. The tests go through ok() or
// refused(), which both rest on call(), and check the log with logged(). The sink answers false
// and keeps nothing, since no test here looks at events.
class NotesAndSettingsRowsTest : public ::testing::Test {
 protected:
  NotesAndSettingsRowsTest()
      : root_(fs::temp_directory_path() / ("tessellar-notes-rows-" + std::to_string(std::random_device{}()))),
        state_(nullptr, root_),
        app_(state_, [](std::string_view, std::string_view, std::string_view) { return false; }) {}

  void SetUp() override {
    // The old value is copied into a string before setenv, because the pointer from getenv may no
    // longer be valid once the variable changes. An unset variable leaves previous_root_ empty.
    if (const char* previous = std::getenv("TESSELLAR_STORAGE_ROOT")) previous_root_ = previous;
    ::setenv("TESSELLAR_STORAGE_ROOT", root_.c_str(), 1);
    auto db = testing::open_fresh_database(root_ / "tessellar.db");
    ASSERT_TRUE(db) << db.error().text;
    // Two projects, so slug resolution has a choice to make: alpha's updated_at is a month later
    // than beta's, and the tests that give no slug expect alpha. The agent row backs the
    // permission checks.
    ASSERT_TRUE(
        db->execute("INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES "
                    "('project-a', 'alpha', 'Alpha', 'AL', 't', '2026-02-01T00:00:00+00:00'), "
                    "('project-b', 'beta', 'Beta', 'BE', 't', '2026-01-01T00:00:00+00:00'); "
                    "INSERT INTO agents (id, slug, name, created_at, updated_at) VALUES ('agent-x', 'x', 'X', 't', "
                    "'t')"));
  }
  void TearDown() override {
    // A variable that was unset before must be unset again; setting it to an empty string would
    // leave it defined for later tests in the process.
    if (previous_root_) {
      ::setenv("TESSELLAR_STORAGE_ROOT", previous_root_->c_str(), 1);
    } else {
      ::unsetenv("TESSELLAR_STORAGE_ROOT");
    }
    // The error_code overload reports failure through ec instead of throwing, so a failed cleanup
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Flattens the two layers of the dispatcher's answer: a name missing from the table fails the
  // test and becomes an ordinary refusal with the text "not found".
  Reply call(std::string_view name, const json& args) {
    auto reply = dispatch_desktop_command_for_test(app_, name, args);
    EXPECT_TRUE(reply) << name << " is not in the table";
    return reply.value_or(Reply(std::unexpected(std::string("not found"))));
  }

  // For calls that must succeed. The message after EXPECT_TRUE is evaluated only when the check
  // fails, so error() is not touched on a good reply. After a failure it returns a null value and
  // the test runs on.
  json ok(std::string_view name, const json& args) {
    auto reply = call(name, args);
    EXPECT_TRUE(reply) << name << ": " << reply.error();
    return reply ? tessellar::json::parse_tree(*reply) : json();
  }

  // The counterpart of ok(): returns the refusal text for an exact comparison, or an empty string,
  // after failing the test, when the command succeeded.
  std::string refused(std::string_view name, const json& args) {
    auto reply = call(name, args);
    EXPECT_FALSE(reply) << name << " answered " << reply.value_or("");
    return reply ? std::string() : reply.error();
  }

  // Both target and message must match exactly, in the same entry; its position in the log does
  // not matter.
  bool logged(std::string_view target, std::string_view message) {
    for (const auto& entry : state_.log_entries()) {
      if (entry.target == target && entry.message == message) return true;
    }
    return false;
  }

  fs::path root_;
  std::optional<std::string> previous_root_;
  core::AppState state_;
  core::AppHandle app_;
};

// Builds a location in project scope with an explicit null repositoryId; the tests vary only the
// path.
json note(std::string path) {
  return {{"scope", "project"}, {"repositoryId", nullptr}, {"path", std::move(path)}};
}

TEST_F(NotesAndSettingsRowsTest, NoteRowsWorkTheFilesAndLogEachChange) {
  // Reading a note that does not exist is not an error: it answers exists false and empty text.
  auto missing = ok("get_project_note", {{"projectId", "project-a"}, {"location", note("a.md")}});
  EXPECT_EQ(missing["exists"], false);
  EXPECT_EQ(missing["markdown"], "");

  // The path is given with spaces around it; both the reply and the log line carry the trimmed
  // "a.md".
  auto written =
      ok("update_project_note", {{"projectId", "project-a"}, {"location", note(" a.md ")}, {"markdown", "# A"}});
  EXPECT_EQ(written["location"]["path"], "a.md");
  EXPECT_TRUE(logged("notes.updated", "Updated note a.md in project project-a"));

  // The log names the destination, not the source. The steps build on each other: a.md becomes
  // b/a.md, directory b is copied to c, then b is deleted, which leaves only c/a.md for the
  // listing below.
  ok("move_project_note", {{"projectId", "project-a"}, {"source", note("a.md")}, {"destination", note("b/a.md")}});
  EXPECT_TRUE(logged("notes.moved", "Moved note b/a.md in project project-a"));
  ok("copy_project_notes_directory", {{"projectId", "project-a"}, {"source", note("b")}, {"destination", note("c")}});
  EXPECT_TRUE(logged("notes.directory_copied", "Copied note directory c in project project-a"));
  ok("delete_project_notes_directory", {{"projectId", "project-a"}, {"location", note("b")}});
  EXPECT_TRUE(logged("notes.directory_deleted", "Deleted note directory b in project project-a"));

  auto tree = ok("list_project_notes", {{"projectId", "project-a"}});
  // The size is asserted before indexing, so an unexpected tree stops the test here.
  ASSERT_EQ(tree["roots"].size(), 1u);
  EXPECT_EQ(tree["roots"][0]["children"][0]["name"], "c");
  EXPECT_EQ(tree["roots"][0]["children"][0]["children"][0]["path"], "c/a.md");
  // A note entry has no children key at all, rather than an empty list as a sign of being a leaf.
  EXPECT_FALSE(tree["roots"][0]["children"][0]["children"][0].contains("children"));
}

TEST_F(NotesAndSettingsRowsTest, NoteRowsRefuseBadArgumentsAndActorsWithoutPermission) {
  EXPECT_EQ(refused("get_project_note", {{"projectId", "project-a"}, {"location", note("x.txt")}}),
            "path: Note paths must end with .md.");
  EXPECT_EQ(refused("update_project_note", {{"projectId", "project-a"}, {"location", note("x.md")}}),
            "invalid args `markdown` for command `update_project_note`: command update_project_note missing "
            "required key markdown");
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the text
  // starts with this prefix. The wording after it, about what the source lacks, is left open.
  EXPECT_EQ(refused("copy_project_note", {{"projectId", "project-a"}, {"source", {{"scope", "project"}}}})
                .rfind("invalid args `source` for command `copy_project_note`: ", 0),
            0u);

  // agent-x exists in the database but was given no permissions, so the refusals below come from
  // the permission check.
  const json agent = {{"actorType", "agent"}, {"actorId", "agent-x"}};
  EXPECT_EQ(
      refused("update_project_note",
              {{"projectId", "project-a"}, {"location", note("x.md")}, {"markdown", "m"}, {"authorization", agent}}),
      "Actor agent:agent-x does not have required permission notes.write");
  // The permission check has to come before the write: a refused update must leave no file behind.
  EXPECT_FALSE(fs::exists(root_ / "projects" / "alpha" / "docs" / "x.md"));
  EXPECT_EQ(refused("list_project_notes", {{"projectId", "project-a"}, {"authorization", agent}}),
            "Actor agent:agent-x does not have required permission notes.read");
  // A null authorization is treated like one left out, so the same listing that agent-x was
  // refused goes through.
  ok("list_project_notes", {{"projectId", "project-a"}, {"authorization", nullptr}});
}

TEST_F(NotesAndSettingsRowsTest, SettingsRowsResolveTheProjectSlug) {
  // With no slug given the row picks a project itself, here alpha.
  auto prompt = ok("get_session_prompt_settings", json::object());
  EXPECT_EQ(prompt["projectSlug"], "alpha");
  EXPECT_EQ(prompt["template"], prompt["defaultTemplate"]);
  // A slug made only of spaces counts as not given and falls back to alpha.
  EXPECT_EQ(ok("get_task_automation_settings", {{"projectSlug", "  "}})["projectSlug"], "alpha");
  // A slug with other characters is not trimmed: " beta" is looked up as it stands and not found,
  // and the message shows it with its leading space, hence the two spaces after "slug".
  EXPECT_EQ(refused("get_worker_overlay", {{"projectSlug", " beta"}, {"workerType", "agent"}, {"workerSlug", "a"}}),
            "Project slug  beta was not found");
  EXPECT_EQ(refused("get_worker_overlay", {{"projectSlug", "beta"}, {"workerType", "user"}, {"workerSlug", "a"}}),
            "Worker type must be one of: agent, role.");
  // The switch is required on update; leaving it out is refused rather than read as "keep".
  EXPECT_EQ(refused("update_task_automation_settings", {{"projectSlug", "beta"}}),
            "invalid args `autoDispatchOnBlockerCompletion` for command `update_task_automation_settings`: command "
            "update_task_automation_settings missing required key autoDispatchOnBlockerCompletion");

  auto off = ok("update_task_automation_settings", {{"autoDispatchOnBlockerCompletion", false}});
  EXPECT_EQ(off["projectSlug"], "alpha");
  EXPECT_EQ(off["autoDispatchOnBlockerCompletion"], false);

  // The mixed-case worker type "Role" is accepted and the slug "QA" comes back as "qa". With no
  // prompt given, the overlay is still saved, with a null prompt and a timestamp.
  auto overlay = ok("update_worker_overlay", {{"projectSlug", "beta"}, {"workerType", "Role"}, {"workerSlug", "QA"}});
  EXPECT_EQ(overlay["workerSlug"], "qa");
  EXPECT_TRUE(overlay["prompt"].is_null());
  EXPECT_TRUE(overlay["updatedAt"].is_string());

  // The template left out of the request comes back as null, not as an empty string.
  auto project_identity =
      ok("update_project_source_control_settings", {{"projectSlug", "beta"}, {"gitUserNameTemplate", "{role} bot"}});
  EXPECT_EQ(project_identity["gitUserNameTemplate"], "{role} bot");
  EXPECT_TRUE(project_identity["gitEmailTemplate"].is_null());
}

TEST_F(NotesAndSettingsRowsTest, GlobalIdentityRowsNeedNoProject) {
  // Before any save the row answers a full record of nulls, so a reader can count on all three
  // keys.
  auto empty = ok("get_source_control_settings", json::object());
  EXPECT_EQ(empty,
            tessellar::json::parse_tree(R"({"gitUserNameTemplate":null,"gitEmailTemplate":null,"updatedAt":null})"));
  auto set = ok("update_source_control_settings", {{"gitUserNameTemplate", "{agent}"}});
  EXPECT_EQ(set["gitUserNameTemplate"], "{agent}");
  EXPECT_TRUE(set["gitEmailTemplate"].is_null());
  // Variables in a template are checked when it is saved; {x} is not one of the two supported
  // names.
  EXPECT_EQ(refused("update_source_control_settings", {{"gitEmailTemplate", "{x}"}}),
            "Unknown template variables in global git email template: {x}. Supported variables: {role}, {agent}.");

  // A second connection to the same database file removes both projects, so slug resolution has
  // nothing to fall back on and must refuse. The global rows above have no such need.
  auto db = core::open_connection_at(root_ / "tessellar.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("DELETE FROM projects"));
  EXPECT_EQ(refused("get_project_source_control_settings", json::object()),
            "Create a project first before editing project settings.");
}

}  // namespace
}  // namespace tessellar::commands
