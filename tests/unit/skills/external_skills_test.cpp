// Discovery of external skill folders into the catalogue, on a real tree and database.
#include <gtest/gtest.h>

#include <map>

#include "fixtures/scoped_env.hpp"
#include "skills/external_skills.hpp"
#include "skills_fixture.hpp"

namespace tessellar::skills {
namespace {
namespace fs = std::filesystem;

class ExternalSkillsTest : public SkillsTest {
 protected:
  // The two trees sit side by side under root_, so a link from ext_ to outside_ leaves the walked
  // root while staying inside the test's own storage.
  void SetUp() override {
    SkillsTest::SetUp();
    ext_ = root_ / "agents-skills";
    outside_ = root_ / "outside";
    write(ext_ / "alpha" / "SKILL.md", "# Alpha\n\nDoes alpha things.\n");
    write(ext_ / "beta" / "SKILL.md", "Beta body\n");
    write(ext_ / "notes.md", "not a skill\n");
    // A SKILL.md directly in the root does not make the root itself a skill; only folders below it
    // count.
    write(ext_ / "SKILL.md", "ignored at the root\n");
    write(ext_ / "group" / "tool" / "SKILL.md", "Tool\n");
    write(ext_ / "outer" / "SKILL.md", "Outer\n");
    write(ext_ / "outer" / "inner" / "SKILL.md", "Inner\n");
    // This folder breaks two rules at once, a bad name and an empty body, so that the joining of
    // both reasons can be checked.
    write(ext_ / "My_Skill" / "SKILL.md", "");
    write(ext_ / "broken" / "SKILL.md", "bad \xff bytes");
    // A single 0xff or 0xfe byte is not valid UTF-8. Two such folders are needed because both
    // names turn into the same replacement character when shown.
    write(ext_ / "\xff" / "SKILL.md", "latin one name\n");
    write(ext_ / "\xfe" / "SKILL.md", "another\n");
    write(outside_ / "elsewhere" / "SKILL.md", "Outside\n");
    write(outside_ / "secret.md", "Secret outside the root\n");
    // Three links probe the boundary: a folder link leading outside, a SKILL.md link leading
    // outside, and a SKILL.md link whose target stays inside the root. Only the last one may be
    // found.
    fs::create_directory_symlink(outside_ / "elsewhere", ext_ / "linked");
    fs::create_directories(ext_ / "sneaky");
    fs::create_symlink(outside_ / "secret.md", ext_ / "sneaky" / "SKILL.md");
    fs::create_directories(ext_ / "inward");
    fs::create_symlink(ext_ / "beta" / "SKILL.md", ext_ / "inward" / "SKILL.md");
  }

  // Rows are keyed by relative source path, with the name as fallback for rows that have none.
  // Archived rows are included, and two rows sharing a key would leave only the later one.
  std::map<std::string, records::SkillSummary> rows() {
    std::map<std::string, records::SkillSummary> out;
    auto all = load_skill_summaries(db_, true);
    EXPECT_TRUE(all) << all.error().text;
    for (auto& s : *all) out[s.relative_source_path.value_or(s.name)] = s;
    return out;
  }

  fs::path ext_, outside_;
};

TEST_F(ExternalSkillsTest, WalkStaysInsideTheRootAndNamesEverythingItFinds) {
  std::vector<fs::path> found;
  ASSERT_TRUE(walk_external_skill_directories(ext_, ext_, found));
  std::vector<std::string> relative;
  for (const auto& f : found) relative.push_back(f.lexically_relative(ext_).string());
  // The order is by bytes, which puts the capital M first and the two odd bytes last. The folder
  // group is absent because it has no SKILL.md of its own, while outer is listed and still
  // searched for inner. Unreadable content does not matter yet: broken is found here and judged by
  // the refresh.
  EXPECT_EQ(relative, (std::vector<std::string>{"My_Skill", "alpha", "beta", "broken", "group/tool", "inward", "outer",
                                                "outer/inner", "\xfe", "\xff"}));

  ASSERT_TRUE(refresh_external_skills(db_, ext_));
  auto r = rows();
  EXPECT_EQ(r["alpha"].status, "active");
  EXPECT_EQ(r["alpha"].description, "Does alpha things.");
  EXPECT_EQ(r["group/tool"].name, "tool");
  EXPECT_EQ(r["My_Skill"].status, "invalid");
  // A folder name that fails the slug rule leaves the row without a slug, whereas broken below
  // keeps its slug because only its content is bad.
  EXPECT_EQ(r["My_Skill"].slug, std::nullopt);
  EXPECT_EQ(r["My_Skill"].status_reason,
            "Directory name must use lowercase letters, numbers, and single dashes only. Skill markdown body must "
            "contain non-empty markdown content.");
  EXPECT_EQ(r["broken"].status, "unloadable");
  EXPECT_EQ(r["broken"].slug, "broken");
  EXPECT_TRUE(r["broken"].status_reason->starts_with("The external skill markdown file could not be read: "));
  // Two names that are not UTF-8 show alike; the first keeps the row and the refresh goes through.
  const auto& odd = r["\xef\xbf\xbd"];
  EXPECT_EQ(odd.status, "unloadable");
  EXPECT_EQ(odd.status_reason, "Unable to derive a UTF-8 skill slug from the external skill directory name.");
  EXPECT_FALSE(r.contains("linked"));
  EXPECT_FALSE(r.contains("sneaky"));
  EXPECT_EQ(r["inward"].status, "active");
}

TEST_F(ExternalSkillsTest, VanishedFoldersGoMissingAndComeBackWithTheirId) {
  fs::remove_all(ext_);
  // The slug comes from the last folder name, so both folders claim review, and a/review wins by
  // path.
  write(ext_ / "a" / "review" / "SKILL.md", "A\n");
  write(ext_ / "b" / "review" / "SKILL.md", "B\n");
  ASSERT_TRUE(refresh_external_skills(db_, ext_));
  auto r = rows();
  const std::string a_id = r["a/review"].id;
  EXPECT_EQ(r["a/review"].status, "active");
  EXPECT_EQ(r["b/review"].status, "shadowed");

  // Moving the folder out of ext_ makes it vanish from discovery without deleting it, so the same
  // folder can return later.
  fs::rename(ext_ / "a", root_ / "a-away");
  ASSERT_TRUE(refresh_external_skills(db_, ext_));
  r = rows();
  EXPECT_EQ(r["a/review"].status, "missing");
  EXPECT_EQ(r["a/review"].status_reason, "Skill directory was not found during the latest external discovery refresh.");
  // The missing row gives up the slug within the same refresh, so b/review becomes active without
  // a further call.
  EXPECT_EQ(r["b/review"].status, "active");

  fs::rename(root_ / "a-away", ext_ / "a");
  ASSERT_TRUE(refresh_external_skills(db_, ext_));
  // The returning folder is matched to its old row by path. A new id here would cut off whatever
  // refers to the skill by id.
  EXPECT_EQ(rows()["a/review"].id, a_id);
  EXPECT_EQ(rows()["a/review"].status, "active");
}

TEST_F(ExternalSkillsTest, AFailedRefreshChangesNothing) {
  fs::remove_all(ext_);
  write(ext_ / "kept" / "SKILL.md", "Kept\n");
  ASSERT_TRUE(refresh_external_skills(db_, ext_));
  const auto before = rows();

  fs::remove_all(ext_ / "kept");
  write(ext_ / "fresh" / "SKILL.md", "Fresh\n");
  // The trigger refuses only updates that set the status to missing. The insert of fresh is still
  // allowed, so the refresh fails with part of its work possibly done.
  exec(
      "CREATE TRIGGER refuse_missing BEFORE UPDATE ON skills WHEN NEW.status = 'missing' BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END");
  auto refreshed = refresh_external_skills(db_, ext_);
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refreshed.error().text.starts_with("Unable to mark missing external skill record at "))
      << refreshed.error().text;
  // Whole rows are compared: fresh must not have been added and kept must still have its earlier
  // status, which holds only if the refresh is undone as one unit.
  EXPECT_EQ(rows(), before);

  testing::ScopedEnv env;
  // Without HOME the default folder has nothing to start from, and the call returns an error
  // instead of some other path.
  env.unset("HOME");
  EXPECT_EQ(default_external_skills_dir().error().text, "HOME is not set; unable to resolve external skills directory");
}

}  // namespace
}  // namespace tessellar::skills
