/*
 * Checks how the text of a compaction window is parsed and which setting decides the window of a
 * given session. The first test runs a table straight through the parser and needs no database;
 * the second stores agents, a role and sessions, then resolves them by session id. Both fold
 * success and failure into one string, so a single comparison covers the value as well as the
 * exact error text.
 */
#include "sessions/compaction_policy.hpp"

#include "access/compaction_window.hpp"
#include "sessions_test_support.hpp"

namespace tessellar::sessions {
namespace {

TEST(CompactionWindowSpecs, ParseAndNormalizeTable) {
  struct Case {
    std::string input;
    std::string expected;  // canonical text, or the error
  };
  // The sign and the size decide which error is given: "100%" is a number out of range, while
  // "256%" and "-5%" are refused as malformed. Without the percent sign "-5" does parse and fails
  // the minimum instead. A leading plus and leading zeros are accepted but dropped from the
  // canonical text.
  for (const Case& c : std::vector<Case>{
           {" off ", "off"},
           {"OFF", "off"},
           {"25%", "25%"},
           {"+25%", "25%"},
           {"025%", "25%"},
           {"99%", "99%"},
           {"0%", "Compaction window percentage must be between 1% and 99%"},
           {"100%", "Compaction window percentage must be between 1% and 99%"},
           {"256%", "Invalid compaction window percentage: 256%"},
           {"-5%", "Invalid compaction window percentage: -5%"},
           {"%", "Invalid compaction window percentage: %"},
           {"10 %", "Invalid compaction window percentage: 10 %"},
           {"Ten%", "Invalid compaction window percentage: Ten%"},
           {" 8000 ", "8000"},
           {"+8000", "8000"},
           {"0", "Compaction window token reserve must be greater than 0"},
           {"-5", "Compaction window token reserve must be greater than 0"},
           {"+", "Invalid compaction window token reserve: +"},
           {"1e3", "Invalid compaction window token reserve: 1e3"},
           {"9223372036854775808", "Invalid compaction window token reserve: 9223372036854775808"},
           {"  ", "Compaction window cannot be empty"},
       }) {
    auto parsed = access::parse_compaction_window_spec(c.input);
    EXPECT_EQ(parsed ? parsed->canonical_text() : parsed.error().text, c.expected) << c.input;
  }
  // The parser treats blank text as an error, but normalizing it succeeds with no value: the star
  // opens the result, and what lies inside is an empty optional.
  EXPECT_EQ(*access::normalize_compaction_window_spec(std::string("  ")), std::nullopt);
}

class CompactionPolicyTest : public testing::SessionsDbTest {};

TEST_F(CompactionPolicyTest, AgentThenRoleThenGlobalDefault) {
  add_project("p1", "alpha");
  add_workflow("w1", "l1");
  add_task("t1", "p1", "in_progress", std::string("w1"), std::string("l1"));
  add_role("r-half", std::string("50%"));
  add_agent("a-plain", std::string("r-half"));
  // Has a role with 50% as well as its own 20000, so the "20000/agent" below shows the agent's
  // value winning over its role's.
  add_agent("a-own", std::string("r-half"), std::string("20000"));
  add_agent("a-bad", std::nullopt, std::string("abc"));
  add_session_row("by-role", ", project_id, agent_id", ", 'p1', 'a-plain'");
  add_session_row("by-agent", ", project_id, agent_id", ", 'p1', 'a-own'");
  add_session_row("bad", ", project_id, agent_id", ", 'p1', 'a-bad'");
  // A lane of an agent that no longer exists: the global default applies.
  exec("PRAGMA foreign_keys = OFF");
  // With foreign keys enforced, the worker id "deleted" has no agent row to point to, hence the
  // switch around this insert.
  add_assignment("as1", "t1", "w1", "l1", "agent", std::string("deleted"), "active", std::string("lane"));
  exec("PRAGMA foreign_keys = ON");

  auto policy = [&](const std::string& id, const std::optional<std::string>& global) {
    auto resolved = resolve_session_compaction_policy(db_, id, global);
    return resolved ? resolved->window + "/" + resolved->source : resolved.error().text;
  };
  EXPECT_EQ(policy("nobody", std::nullopt), "10%/global");
  EXPECT_EQ(policy("nobody", std::string("OFF")), "off/global");
  EXPECT_EQ(policy("by-role", std::nullopt), "50%/role");
  EXPECT_EQ(policy("by-agent", std::nullopt), "20000/agent");
  // An unreadable agent value ends the lookup with its error; it does not fall through to the
  // global default.
  EXPECT_EQ(policy("bad", std::nullopt), "Invalid compaction window token reserve: abc");
  EXPECT_EQ(policy("lane", std::string("30%")), "30%/global");
  EXPECT_EQ(policy("nobody", std::string("0%")), "Compaction window percentage must be between 1% and 99%");
  // The scope keeps the agent id it was given even though no such agent is stored.
  auto scope = scope_from_worker_assignment(db_, "agent", std::string("deleted"), std::nullopt);
  ASSERT_TRUE(scope);
  EXPECT_EQ(*scope, (CompactionScope{std::string("deleted"), std::nullopt}));
}

}  // namespace
}  // namespace tessellar::sessions
