/*
 * Seeds skills in two shapes, a single local Markdown file or an external folder holding SKILL.md,
 * ties them to scopes and reads back the resulting status. The file is written before its row, so
 * a row's content_path exists on disk once a helper returns. targets() supplies the fixed ids that
 * bindings can point at, and bind() itself counts on one of them, wf-1, for lanes. The helpers
 * paste their arguments between single quotes in the SQL text, so an argument must not contain a
 * quote.
 */
#pragma once
// A fresh database and storage root, with helpers that write the rows and folders the skills tests need.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "skills/skill_bindings.hpp"
#include "skills/skill_catalogue.hpp"
#include "unit/core/storage_root_fixture.hpp"

namespace tessellar::skills {

class SkillsTest : public testing::StorageRootDatabaseTest {
 protected:
  static void write(const std::filesystem::path& path, const std::string& text) {
    // An ofstream does not create missing folders and would fail without a word, so the parent
    // folders come first.
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps line endings as given, so the bytes on disk match the text on every
    // platform. The temporary stream closes at the end of the statement, so the file is complete
    // on return.
    std::ofstream(path, std::ios::binary) << text;
  }

  // A local row with its file in the storage root; times are fixed so hashes can be compared.
  std::string local_skill(const std::string& slug, bool archived = false, const std::string& body = "# T\n\nBody.\n") {
    const auto file = root_ / "skills" / (slug + ".md");
    write(file, body);
    const std::string id = "skill-" + slug;
    exec(
        "INSERT INTO skills (id, slug, name, source_kind, source_path, content_path, archived, status, created_at, "
        "updated_at) VALUES ('" +
        id + "', '" + slug + "', 'Skill " + slug + "', 'local', '" + file.string() + "', '" + file.string() + "', " +
        (archived ? "1" : "0") + ", 'active', 't0', 't0')");
    return id;
  }

  // The caller picks the id apart from the slug, where local_skill derives it. Here source_path is
  // the folder and content_path the SKILL.md inside it; a local skill has the same file in both.
  std::string external_skill(const std::string& id, const std::string& slug, const std::string& relative,
                             const std::string& status = "active") {
    const auto folder = root_ / "ext" / relative;
    write(folder / "SKILL.md", "External " + slug + "\n");
    exec(
        "INSERT INTO skills (id, slug, name, source_kind, source_path, content_path, relative_source_path, "
        "archived, status, created_at, updated_at) VALUES ('" +
        id + "', '" + slug + "', '" + slug + "', 'external', '" + folder.string() + "', '" +
        (folder / "SKILL.md").string() + "', '" + relative + "', 0, '" + status + "', 't0', 't0')");
    return id;
  }

  void bind(const std::string& skill_id, const std::string& kind, const std::string& column = "",
            const std::string& target = "", const std::string& created = "t1") {
    // The counter runs on across the tests of one process, so ids stay distinct but depend on what
    // ran before; a test should not expect a particular binding id.
    static int counter = 0;
    const std::string id = "binding-" + std::to_string(++counter);
    std::string columns = "id, skill_id, scope_kind, created_at, updated_at";
    std::string values = "'" + id + "', '" + skill_id + "', '" + kind + "', '" + created + "', '" + created + "'";
    // An empty column gives a binding with no target, and the target argument is then ignored.
    if (!column.empty()) {
      columns += ", " + column;
      values += ", '" + target + "'";
    }
    // A lane binding also names its workflow, fixed to wf-1. That fits lane-a and lane-b of
    // targets(); lane-x belongs to wf-2.
    if (kind == "workflow_lane") {
      columns += ", workflow_id";
      values += ", 'wf-1'";
    }
    exec("INSERT INTO skill_scope_bindings (" + columns + ") VALUES (" + values + ")");
  }

  void targets() {
    exec(
        "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p-1', 'alpha', "
        "'Alpha', 'AL', 't', 't')");
    exec(
        "INSERT INTO roles (id, slug, name, created_at, updated_at) VALUES ('r-1', 'reviewer', 'Reviewer', 't', "
        "'t')");
    exec(
        "INSERT INTO agents (id, slug, name, role_id, created_at, updated_at) VALUES ('a-1', 'ada', 'Ada', 'r-1', "
        "'t', 't')");
    exec("INSERT INTO agents (id, slug, name, created_at, updated_at) VALUES ('a-2', 'bob', 'Bob', 't', 't')");
    exec("INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES ('wf-1', 'flow', 'Flow', 't', 't')");
    exec(
        "INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES ('wf-2', 'other', 'Other', 't', "
        "'t')");
    // Build is inserted before Plan although its lane_order is 1 against 0, so insertion order and
    // lane order differ.
    exec(
        "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, "
        "created_at, updated_at) VALUES ('lane-b', 'wf-1', 'build', 'Build', 1, 'user', 't', 't'), ('lane-a', "
        "'wf-1', 'plan', 'Plan', 0, 'user', 't', 't'), ('lane-x', 'wf-2', 'x', 'X', 0, 'user', 't', 't')");
  }

  // Gives the status alone, or the status, a colon and the id of the shadowing skill. A failed
  // lookup is recorded as a test failure and gives an empty string.
  std::string status_of(const std::string& id) {
    auto row = get_skill_row(db_, id);
    EXPECT_TRUE(row) << row.error().text;
    return row ? row->status + (row->shadowed_by_skill_id ? ":" + *row->shadowed_by_skill_id : "") : "";
  }
};

}  // namespace tessellar::skills
