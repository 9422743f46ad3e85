// Local skill operations, the catalogue views and the command bodies, on a real storage root.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "core/app_state.hpp"
#include "fixtures/scoped_env.hpp"
#include "platform/files.hpp"
#include "records/diagnostics.hpp"
#include "skills/local_skills.hpp"
#include "skills/skill_commands.hpp"
#include "skills/skill_conflicts.hpp"
#include "skills_fixture.hpp"

namespace tessellar::skills {
namespace {
namespace fs = std::filesystem;
using records::LocalSkillUpsertInput;

using LocalSkillsTest = SkillsTest;

TEST_F(LocalSkillsTest, CreateUpdateArchiveDelete) {
  // The external skill has the slug that the local one is about to derive from its name, so its
  // status shows whether each later change also reconciles the shadowing.
  external_skill("skill-ext", "code-review", "code-review");
  // One input covers the whole normalisation: the slug comes from the trimmed name, CRLF becomes
  // LF, and the description is taken from the paragraph after the heading.
  auto created = create_local_skill(db_, root_, {std::nullopt, "  Code Review ", "# H\r\n\r\nReviews code.\r\n"});
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_EQ(created->slug, "code-review");
  EXPECT_EQ(created->markdown_body, "# H\n\nReviews code.\n");
  EXPECT_EQ(created->description, "Reviews code.");
  EXPECT_TRUE(fs::exists(root_ / "skills" / "code-review.md"));
  EXPECT_EQ(status_of("skill-ext"), "shadowed:" + created->id);

  auto again = create_local_skill(db_, root_, {"code-review", "Other", "x"});
  EXPECT_EQ(again.error().text, "Local skill slug code-review is already used by skill " + created->id + ".");

  // The file is named after the slug, so changing the slug must write the new file and remove the
  // old one. It also frees code-review for the external skill.
  auto renamed = update_local_skill(db_, root_, created->id, {"review-2", "Code Review", "New body"});
  ASSERT_TRUE(renamed) << renamed.error().text;
  EXPECT_FALSE(fs::exists(root_ / "skills" / "code-review.md"));
  EXPECT_EQ(*platform::read_file(root_ / "skills" / "review-2.md"), "New body");
  EXPECT_EQ(status_of("skill-ext"), "active");

  // Update, archive and delete refuse an external skill with the same text, because its source is
  // the user's folder and not the catalogue.
  const std::string read_only = "Skill skill-ext is read-only because it is sourced from ~/.agents/skills";
  EXPECT_EQ(update_local_skill(db_, root_, "skill-ext", {std::nullopt, "N", "b"}).error().text, read_only);
  EXPECT_EQ(set_local_skill_archived(db_, "skill-ext", true).error().text, read_only);
  EXPECT_EQ(delete_local_skill(db_, root_, "skill-ext").error().text, read_only);

  // Two bindings at different scopes block the delete, and the message gives their number.
  bind(created->id, "global");
  bind(created->id, "role", "role_id", "r-9");
  EXPECT_EQ(delete_local_skill(db_, root_, created->id).error().text,
            "Local skill " + created->id + " cannot be deleted while 2 scope binding(s) still reference it.");
  exec("DELETE FROM skill_scope_bindings");
  auto deleted = delete_local_skill(db_, root_, created->id);
  ASSERT_TRUE(deleted) << deleted.error().text;
  // The outcome still carries the body although the file is gone, so the content has to be read
  // before the file is removed.
  EXPECT_EQ(deleted->markdown_body, "New body");
  EXPECT_FALSE(fs::exists(root_ / "skills" / "review-2.md"));
}

TEST_F(LocalSkillsTest, DeletingNeverRemovesAFileOutsideTheSkillsFolder) {
  const auto id = local_skill("loose");
  const auto outside = root_ / "precious.md";
  write(outside, "keep me");
  // The stored path is pointed at a file outside the skills folder. The delete must then drop the
  // row and leave the file, so a path in the database alone is not enough to remove something.
  exec("UPDATE skills SET content_path = '" + outside.string() + "' WHERE id = '" + id + "'");
  ASSERT_TRUE(delete_local_skill(db_, root_, id));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(LocalSkillsTest, TwoCreatesOfOneSlugAtOnceLeaveOneSkillAndItsFile) {
  constexpr int writers = 4;
  std::barrier start(writers);
  // Each slot starts as a failure and is written by one thread only, so the vector needs no lock,
  // and the results are read after the joins.
  std::vector<core::Outcome<records::SkillDetail>> results(writers, std::unexpected(core::Failure()));
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      // Every writer opens its own connection, so the creates compete through the database file
      // and not through a shared handle.
      auto db = core::open_connection_at(root_ / "tessellar.db");
      ASSERT_TRUE(db);
      // The barrier lets no writer go on until all four have a connection, which makes the creates
      // overlap as far as possible.
      start.arrive_and_wait();
      results[i] = create_local_skill(*db, root_, {"same", "Writer " + std::to_string(i), "body " + std::to_string(i)});
    });
  }
  for (auto& t : threads) t.join();
  int won = -1;
  for (int i = 0; i < writers; ++i) {
    if (results[i]) {
      EXPECT_EQ(won, -1) << "two creates won";
      won = i;
    }
  }
  ASSERT_NE(won, -1);
  for (int i = 0; i < writers; ++i) {
    if (i == won) continue;
    // A writer that loses the race gets the same message as one that comes later, naming the
    // winner's id.
    EXPECT_EQ(results[i].error().text, "Local skill slug same is already used by skill " + results[won]->id + ".");
  }
  // The file must hold the winner's body: a losing create may neither overwrite it nor delete it
  // while cleaning up.
  EXPECT_EQ(*platform::read_file(root_ / "skills" / "same.md"), "body " + std::to_string(won));
}

TEST_F(LocalSkillsTest, ConflictWarningsAndCatalogueDiagnostics) {
  const auto ext = external_skill("skill-ext", "review", "review");
  const auto local = local_skill("review");
  // The local skill is bound at a role while the external one of the same slug is found by default
  // discovery, so the conflict lies between two records. The skill named both conflicts with
  // itself, being bound globally and at a project.
  bind(local, "role", "role_id", "r-1");
  const auto self = local_skill("both");
  bind(self, "global");
  bind(self, "project", "project_id", "p-1");
  ASSERT_TRUE(reconcile_skill_shadowing(db_));

  auto listed = list_skills(db_, false);
  ASSERT_TRUE(listed) << listed.error().text;
  std::map<std::string, std::vector<records::SkillRuntimeWarning>> warnings;
  for (const auto& s : *listed) warnings[s.id] = s.runtime_warnings;
  ASSERT_EQ(warnings[ext].size(), 1u);
  EXPECT_EQ(warnings[ext][0].message,
            "Slug review is ambient via default ~/.agents/skills ambient discovery and also assigned to scoped "
            "bindings (role). Matching runtimes will reject that hybrid load until the slug conflict is removed or "
            "renamed.");
  // The same warning hangs on both sides of the conflict, and the external side gets it although
  // the reconcile has marked it shadowed.
  EXPECT_EQ(warnings[local], warnings[ext]);
  EXPECT_EQ(warnings[self].size(), 2u);
  // The single view gives no warning for a conflict with another record, unlike the list above,
  // but it does report the two that arise from a skill's own bindings.
  EXPECT_TRUE(get_skill(db_, local)->runtime_warnings.empty());
  EXPECT_EQ(get_skill(db_, self)->runtime_warnings.size(), 2u);

  testing::ScopedEnv env;
  env.set("HOME", "/home/someone");
  auto diagnostics = get_skills_catalog_diagnostics(db_);
  ASSERT_TRUE(diagnostics) << diagnostics.error().text;
  EXPECT_EQ(diagnostics->external_root_path, "/home/someone/.agents/skills");
  EXPECT_EQ(diagnostics->external_status_summary.shadowed, 1);
  // The count is by slug, review and both, and not by the number of warnings, which is higher.
  EXPECT_EQ(diagnostics->scoped_ambient_conflict_count, 2);
  EXPECT_TRUE(diagnostics->migration_callout);
}

TEST_F(LocalSkillsTest, CommandsCheckTheirCallerAndLogChanges) {
  using commands::SkillCaller;
  exec("INSERT INTO agents (id, slug, name, created_at, updated_at) VALUES ('a-1', 'ada', 'Ada', 't', 't')");
  core::AppState state(nullptr, root_);
  // The agent exists in the database but has been granted nothing, so the refusals below come from
  // the permission check and not from an unknown actor.
  const auto agent = SkillCaller::acting({"agent", "a-1"});
  EXPECT_EQ(commands::list_skills(false, agent).error().text,
            "Actor agent:a-1 does not have required permission skills.read");
  auto created =
      commands::create_local_skill(state, {std::nullopt, "Desk", "Body"}, SkillCaller::desktop(std::nullopt));
  ASSERT_TRUE(created) << created.error().text;
  bool logged = false;
  // The whole log is searched, so the test does not depend on what else is logged or in which
  // order.
  for (const auto& line : state.log_entries()) logged = logged || line.message == "Created local skill " + created->id;
  EXPECT_TRUE(logged);
  // Each command asks for its own permission: reading needed skills.read and deleting needs
  // skills.delete.
  EXPECT_EQ(commands::delete_local_skill(state, created->id, agent).error().text,
            "Actor agent:a-1 does not have required permission skills.delete");
}

}  // namespace
}  // namespace tessellar::skills
