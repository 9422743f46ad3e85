// The catalogue rules, the row readers and the shadowing, on a real database.
#include <gtest/gtest.h>

#include "skills/skill_catalogue.hpp"
#include "skills_fixture.hpp"

namespace tessellar::skills {
namespace {

// The refused list breaks the rule in a different way each time: nothing at all, a dash at the
// start, at the end or doubled, capitals, underscore, dot, space, and a letter outside ASCII given
// as its two UTF-8 bytes.
TEST(SkillRulesTest, SlugRule) {
  for (const char* valid : {"a", "skill-2", "a1-b2-c3"}) EXPECT_TRUE(is_valid_skill_slug(valid)) << valid;
  for (const char* invalid : {"", "-a", "a-", "a--b", "My-Skill", "a_b", "a.b", "a b", "\xc3\xa9"}) {
    EXPECT_FALSE(is_valid_skill_slug(invalid)) << invalid;
  }
}

// The body is judged block by block, with blank lines as the separators. A block that opens with a
// heading is dropped whole, so text directly under a title yields no description at all, while
// text after a blank line does.
TEST(SkillRulesTest, DescriptionIsTheFirstPlainParagraph) {
  // A block of dashes alone is skipped, but front matter is one unbroken block holding more than
  // dashes, so it comes back joined into a line. List items are joined in the same way. The last
  // case uses the em space U+2003, which must be trimmed and collapsed like an ordinary space.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"# Title\n\nFirst line\nsecond  line\n", "First line second line"},
      {"# Title\nText right under it\n", std::nullopt},
      {"```\ncode\n```\n\nAfter the fence\n", "After the fence"},
      {"---\n\nAfter dashes\n", "After dashes"},
      {"- one\n- two\n", "- one - two"},
      {"---\nname: x\ndescription: y\n---\n", "--- name: x description: y ---"},
      {"Windows\r\nlines\r\n\r\nnext", "Windows lines"},
      {"\xe2\x80\x83 spaced\xe2\x80\x83 out \n", "spaced out"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(derive_skill_description(body), expected) << body;
}

TEST(SkillRulesTest, LocalInputIsCheckedInOrder) {
  struct Case {
    records::LocalSkillUpsertInput input;
    // Holds the expected slug when the input is accepted and the full error text when it is
    // refused, so one table serves both outcomes.
    std::string slug_or_error;
  };
  // An absent or empty slug is derived from the name: "  Code Review  " gives code-review, and
  // "***" leaves nothing usable and falls back to project. A given slug is only trimmed, so "
  // audit-2 " passes but Bad_Slug is refused instead of being repaired.
  const Case cases[] = {
      {{std::nullopt, "  Code Review  ", "Body"}, "code-review"},
      {{"  audit-2 ", "Audit", "Body"}, "audit-2"},
      {{std::nullopt, "***", "Body"}, "project"},
      {{"", "Name", "Body"}, "name"},
      {{std::nullopt, " \t", "Body"}, "Skill name is required."},
      {{std::nullopt, "Name", "  \r\n \r\n"}, "Skill markdown body must contain non-empty markdown content."},
      {{"Bad_Slug", "Name", "Body"},
       "Skill slug Bad_Slug is invalid. Use lowercase letters, numbers, and single dashes only."},
  };
  for (const auto& c : cases) {
    auto normalized = normalize_local_skill_input(c.input);
    EXPECT_EQ(normalized ? normalized->slug : normalized.error().text, c.slug_or_error) << c.input.name;
  }
  // Both CRLF and a lone CR become LF, so the stored body has one kind of line ending.
  auto crlf = normalize_local_skill_input({std::nullopt, "N", "a\r\nb\rc"});
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->markdown_body, "a\nb\nc");
}

using CatalogueTest = SkillsTest;

TEST_F(CatalogueTest, LocalSlugsAreHeldByArchivedSkillsButNotByExternalOnes) {
  const auto id = local_skill("review", true);
  external_skill("skill-ext", "lint", "lint");
  EXPECT_EQ(ensure_local_slug_available(db_, "review", std::nullopt).error().text,
            "Local skill slug review is already used by skill " + id + ".");
  // Passing the skill's own id leaves that row out of the check, which an update that keeps its
  // slug depends on.
  EXPECT_TRUE(ensure_local_slug_available(db_, "review", id));
  EXPECT_TRUE(ensure_local_slug_available(db_, "lint", std::nullopt));
}

TEST_F(CatalogueTest, ShadowingLetsALocalSkillWinThenTheFirstExternalFolder) {
  const auto local = local_skill("review");
  // The b folder is added before the a folder, so the later win of a/review cannot come from
  // insertion order.
  external_skill("skill-b", "review", "b/review");
  external_skill("skill-a", "review", "a/review");
  external_skill("skill-gone", "review", "c/review", "missing");
  ASSERT_TRUE(reconcile_skill_shadowing(db_));
  EXPECT_EQ(status_of("skill-a"), "shadowed:" + local);
  EXPECT_EQ(status_of("skill-b"), "shadowed:" + local);
  // A missing row keeps its status and takes no part in the contest for the slug.
  EXPECT_EQ(status_of("skill-gone"), "missing");
  EXPECT_EQ(get_skill_row(db_, "skill-a")->status_reason, "Shadowed by local Tessellar-managed skill slug review.");

  // Archiving by plain SQL takes the local skill out of the contest, but the statuses only follow
  // once the reconcile has run again.
  exec("UPDATE skills SET archived = 1 WHERE id = '" + local + "'");
  ASSERT_TRUE(reconcile_skill_shadowing(db_));
  EXPECT_EQ(status_of("skill-a"), "active");
  EXPECT_EQ(status_of("skill-b"), "shadowed:skill-a");
  EXPECT_EQ(get_skill_row(db_, "skill-b")->status_reason,
            "Shadowed by external skill at a/review after deterministic lexicographic collision resolution.");
}

TEST_F(CatalogueTest, ListingOrderAndArchivedFilter) {
  external_skill("skill-x", "zeta", "zeta");
  local_skill("beta");
  local_skill("alpha", true);
  auto visible = load_skill_summaries(db_, false);
  ASSERT_TRUE(visible) << visible.error().text;
  ASSERT_EQ(visible->size(), 2u);
  EXPECT_EQ((*visible)[0].slug, "beta");
  EXPECT_EQ((*visible)[1].slug, "zeta");
  auto all = load_skill_summaries(db_, true);
  // With archived rows included, alpha comes last although its slug sorts first: archived skills
  // follow the visible ones, and slug order applies within the visible group.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->back().slug, "alpha");
  EXPECT_EQ(get_skill_row(db_, "skill-none").error().text, "Skill skill-none was not found");
}

}  // namespace
}  // namespace tessellar::skills
