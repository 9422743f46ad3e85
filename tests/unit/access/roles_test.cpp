/*
 * Exercises role validation, creation, update, archiving and lookup, plus the canonical text of
 * compaction windows. The role tests go through the access functions on one database connection
 * and then check either the returned role or the stored row. They count on a roles table that
 * starts empty, because several queries have no WHERE clause and the expected slugs start
 * unnumbered. The compaction window test calls a function that takes only the text, so it needs no
 * database.
 */
#include "access/roles.hpp"

#include <gtest/gtest.h>

#include "access/compaction_window.hpp"
#include "core/text_pattern.hpp"
#include "unit/access/access_fixture.hpp"

namespace {

using namespace tessellar;
using records::RoleUpsertInput;

class RolesTest : public tessellar::testing::AccessDatabaseTest {
 protected:
  // The base set-up goes first because the policies are inserted into the database it prepares.
  // With "a" and "b" present, those ids pass the policy check, while "zz" stays unknown.
  void SetUp() override {
    AccessDatabaseTest::SetUp();
    add_policy("a", "'[]'");
    add_policy("b", "'[]'");
  }
  // The default capacity of 1 is the lowest that passes, so a name alone makes a valid input and a
  // test changes just the field it is about.
  static RoleUpsertInput named(std::string name, std::int64_t capacity = 1) {
    RoleUpsertInput input;
    input.name = std::move(name);
    input.capacity = capacity;
    return input;
  }
};

TEST_F(RolesTest, ValidationRules) {
  struct Case {
    RoleUpsertInput input;
    std::string paths;  // the failing paths in rule order
  };
  // Starts from a valid role and applies one change, so a failing path can only come from that
  // change.
  auto with = [](auto change) {
    RoleUpsertInput input = named("Reviewer");
    change(input);
    return input;
  };
  const std::vector<Case> cases = {
      {named("Reviewer"), ""},
      {named("   "), "name"},
      {named("Reviewer", 0), "capacity"},
      {named("Reviewer", -3), "capacity"},
      {named("", 0), "name,capacity"},
      {with([](auto& i) { i.model = "m"; }), "provider"},
      {with([](auto& i) { i.provider = "p"; }), "model"},
      {with([](auto& i) {
         // A blank provider counts as absent: the result is the same as for a model given alone.
         i.provider = "  ";
         i.model = "m";
       }),
       "provider"},
      {with([](auto& i) {
         i.provider = "p";
         i.model = "m";
       }),
       ""},
      {with([](auto& i) { i.thinking_level = " HIGH "; }), ""},
      {with([](auto& i) { i.thinking_level = "max"; }), "thinkingLevel"},
      {with([](auto& i) { i.compaction_window = "0%"; }), "compactionWindow"},
      {with([](auto& i) { i.compaction_window = "  "; }), ""},
      {with([](auto& i) {
         // The index refers to the cleaned list, not to the input. Trimming and dropping the blank
         // and the repeated "a" leave b, a and zz, so zz is at 2, although it stands at 4 in the
         // input.
         i.policy_ids = {" b ", "a", "a", "", "zz"};
       }),
       "policyIds[2]"},
  };
  for (const auto& c : cases) {
    auto result = access::validate_role(db_, c.input);
    // Invalid input is still a successful call: the findings are in the result's errors, and a
    // failed outcome would mean that the check itself did not run to its end.
    ASSERT_TRUE(result) << result.error().text;
    std::string paths;
    for (const auto& error : result->errors) paths += (paths.empty() ? "" : ",") + error.path;
    EXPECT_EQ(paths, c.paths) << c.input.name;
    EXPECT_EQ(result->valid, c.paths.empty());
  }
  // Creating validates first. The failure text joins the errors as "path: message" with "; "
  // between them, in the same rule order as above, and no row is written.
  auto failed = access::create_role(db_, named("", 0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text,
            "Role validation failed: name: Role name is required.; capacity: Role capacity must be at least 1.");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM roles"), "0");
}

TEST_F(RolesTest, CreateStoresTheNormalisedInput) {
  RoleUpsertInput input = named("\u00a0 Code Reviewer \u3000", 2);  // Unicode blanks are trimmed too
  input.description = "   ";
  input.thinking_level = " HIGH ";
  // Blanks, the plus sign and the leading zero all go, which leaves "25%".
  input.compaction_window = " +025% ";
  input.policy_ids = {" b ", "a", "a", ""};
  input.direct_permissions = {" tasks.read", "tasks.read", ""};
  auto role = access::create_role(db_, input);
  ASSERT_TRUE(role) << role.error().text;
  EXPECT_TRUE(tessellar::core::TextPattern("role-[0-9a-f]{32}").matches(role->id)) << role->id;
  EXPECT_EQ(role->name, "Code Reviewer");
  EXPECT_EQ(role->slug, "code-reviewer");
  EXPECT_EQ(role->description, std::nullopt);
  EXPECT_EQ(role->thinking_level, "high");
  EXPECT_EQ(role->compaction_window, "25%");
  EXPECT_EQ(role->capacity, 2);
  // Given as " b ", "a", "a", "", the ids come back trimmed, without the repeat and the blank, and
  // with "a" before "b".
  EXPECT_EQ(role->policy_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(role->direct_permissions, std::vector<std::string>{"tasks.read"});
  // The column holds the list as JSON text. The query names no role, so it must run while this is
  // the only one in the table.
  EXPECT_EQ(scalar("SELECT direct_permissions FROM roles"), "[\"tasks.read\"]");

  // With no thinking level given, the role reads back as "off" rather than as absent.
  auto plain = access::create_role(db_, named("Planner"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->thinking_level, "off");
}

// A taken slug gets the next free number, starting at 2. "!!!" has nothing usable for a slug and
// falls back to "role"; "Project" ends up on the same base, so it becomes "role-2" and the second
// "!!!" becomes "role-3".
TEST_F(RolesTest, SlugsAreUniqueAndKeptAcrossSameNameRenames) {
  std::vector<std::string> slugs;
  for (auto name : {"Code Reviewer", "Code Reviewer", "Code Reviewer", "!!!", "Project", "!!!"}) {
    auto role = access::create_role(db_, named(name));
    ASSERT_TRUE(role) << role.error().text;
    slugs.push_back(role->slug);
  }
  EXPECT_EQ(slugs, (std::vector<std::string>{"code-reviewer", "code-reviewer-2", "code-reviewer-3", "role", "role-2",
                                             "role-3"}));
  const std::string second = scalar("SELECT id FROM roles WHERE slug = 'code-reviewer-2'");
  // The new name differs only in case and gives the same base slug, so the role keeps its "-2"
  // instead of being numbered afresh.
  auto renamed = access::update_role(db_, second, named("code reviewer"));
  ASSERT_TRUE(renamed) << renamed.error().text;
  EXPECT_EQ(renamed->slug, "code-reviewer-2");
  auto planner = access::update_role(db_, second, named("Planner"));
  ASSERT_TRUE(planner);
  EXPECT_EQ(planner->slug, "planner");
  auto back = access::update_role(db_, second, named("Code Reviewer"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->slug, "code-reviewer-2");  // its own old slug is free again, the others are taken
}

TEST_F(RolesTest, UpdateReplacesEveryFieldAndArchivingIsOneWay) {
  RoleUpsertInput input = named("Architect");
  input.policy_ids = {"a"};
  input.direct_permissions = {"tasks.read"};
  input.system_prompt = "prompt";
  auto role = access::create_role(db_, input);
  ASSERT_TRUE(role);

  // The input is invalid as well, so the error text shows that the id is looked up before the
  // fields are validated.
  auto missing = access::update_role(db_, "role-nope", named("", 0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Role role-nope was not found");

  // An update is not a merge: fields left out of the input are cleared, so a caller must send the
  // whole role. The creation time survives.
  auto updated = access::update_role(db_, role->id, named("Architect"));
  ASSERT_TRUE(updated);
  EXPECT_TRUE(updated->policy_ids.empty());
  EXPECT_TRUE(updated->direct_permissions.empty());
  EXPECT_EQ(updated->system_prompt, std::nullopt);
  EXPECT_EQ(updated->created_at, role->created_at);

  auto other = access::create_role(db_, named("Builder"));
  ASSERT_TRUE(other);
  auto archived = access::archive_role(db_, role->id);
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->archived);
  // Archiving an archived role succeeds again, whereas an unknown id is an error.
  EXPECT_TRUE(access::archive_role(db_, role->id));
  auto unknown = access::archive_role(db_, "role-nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "Role role-nope was not found");

  auto active = access::list_roles(db_, false);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->front().name, "Builder");
  auto all = access::list_roles(db_, true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Architect is older than Builder and comes before it in the alphabet, yet the archived role is
  // expected last.
  EXPECT_EQ(all->back().id, role->id);

  // An archived role can still be edited, and the update does not bring it back.
  auto still = access::update_role(db_, role->id, named("Architect"));
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->archived);
}

TEST_F(RolesTest, BlankStoredListsReadAsEmpty) {
  // The second argument is an SQL literal, quotes included, so the column holds two blanks, which
  // is not valid JSON.
  add_role("role-blank", "'  '");
  auto role = access::get_role(db_, "role-blank");
  ASSERT_TRUE(role) << role.error().text;
  EXPECT_TRUE(role->direct_permissions.empty());
  // Ids are matched exactly, without trimming, and the message repeats the id as given, hence the
  // two spaces.
  auto spaced = access::get_role(db_, " role-blank");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().text, "Role  role-blank was not found");
}

TEST(CompactionWindowTest, CanonicalForms) {
  struct Case {
    std::optional<std::string> in;
    std::string out;  // canonical text, "(none)", or the error
  };
  // The two forms treat a minus sign differently: "-5%" is rejected as malformed, while "-4" is
  // read as a number and then fails the range check. Percentages are valid from 1 to 99, and a
  // token reserve must be above 0.
  const std::vector<Case> cases = {
      {std::nullopt, "(none)"},
      {"   ", "(none)"},
      {" OFF ", "off"},
      {"25%", "25%"},
      {"+25%", "25%"},
      {"025%", "25%"},
      {"99%", "99%"},
      {"0%", "Compaction window percentage must be between 1% and 99%"},
      {"100%", "Compaction window percentage must be between 1% and 99%"},
      {"x%", "Invalid compaction window percentage: x%"},
      {"-5%", "Invalid compaction window percentage: -5%"},
      {" 8000 ", "8000"},
      {"+8000", "8000"},
      {"0", "Compaction window token reserve must be greater than 0"},
      {"-4", "Compaction window token reserve must be greater than 0"},
      {"12abc", "Invalid compaction window token reserve: 12abc"},
      {"+", "Invalid compaction window token reserve: +"},
  };
  for (const auto& c : cases) {
    auto out = access::normalize_compaction_window_spec(c.in);
    // Folds the three possible results into one string: the canonical text, "(none)" for a success
    // without a value, or the error text.
    const std::string shown = out ? out->value_or("(none)") : out.error().text;
    EXPECT_EQ(shown, c.out) << c.in.value_or("<absent>");
  }
}

}  // namespace
