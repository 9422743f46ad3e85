/*
 * Feeds JSON text to the session stats payload parser and checks both things it gives back: the
 * stats, or an error text, and the diagnostic entries it reports through a callback. A shared
 * helper parses the text for a fixed session and gathers the entries, so one call serves both
 * checks. The tests move from payloads that fail as a whole, through the reading of single
 * numbers, to the resolution of context usage. The last two are tables of cases whose input is
 * spliced into a JSON string, so each fragment must be valid JSON by itself.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/tree_text.hpp"
#include "pi/session_stats.hpp"
#include "records/session_diagnostics.hpp"

namespace tessellar::pi {
namespace {

using records::SessionContextResolutionStatus;
using records::SessionContextUsage;

struct Parsed {
  core::Outcome<records::SessionStats> stats;
  std::vector<records::SessionDiagnosticEvent> entries;
};

// Runs the parser for session "s1" and collects every entry it reports, in order. The failure that
// stats starts with is only a placeholder, overwritten by the next statement.
Parsed parse(const std::string& text) {
  Parsed out{core::failure(std::string()), {}};
  out.stats = parse_session_stats_payload(json::JsonValue(json::parse_tree(text)), "s1",
                                          [&](const records::SessionDiagnosticEvent& e) { out.entries.push_back(e); });
  return out;
}

TEST(SessionStatsPayload, OnlyMissingDataOrTokenTotalsFail) {
  EXPECT_EQ(parse(R"({"type":"response"})").stats.error().text, "Session stats response for s1 is missing data");
  // A null data is present, but holds no token totals.
  EXPECT_EQ(parse(R"({"data":null})").stats.error().text, "Session stats response for s1 is missing token totals");
  EXPECT_EQ(parse(R"({"data":{"totalMessages":2}})").stats.error().text,
            "Session stats response for s1 is missing token totals");
  // A tokens member that is null counts as present, unlike a missing one: the parse succeeds and
  // the totals equal a default-constructed usage.
  auto null_tokens = parse(R"({"data":{"tokens":null}})");
  ASSERT_TRUE(null_tokens.stats);
  EXPECT_EQ(null_tokens.stats->tokens, records::SessionTokenUsage{});
}

TEST(SessionStatsPayload, WholeNumbersAreTruncatedSaturatedOrZero) {
  struct Case {
    const char* tokens;
    const char* user_messages;
    std::int64_t want_total;
    std::int64_t want_user;
  };
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // The first member present decides: a total of "120" is a string and gives 0 instead of falling
  // back to the 150 of totalTokens. Fractions are cut towards zero, so 3.9 gives 3 and -2.7 gives
  // -2. 9223372036854775808, one above the 64-bit maximum, is held at the maximum, while the next
  // integer, 9.3e18 and 1e30 give 0.
  const std::vector<Case> cases{
      {R"({"total":120,"totalTokens":150})", "3.9", 120, 3},   {R"({"totalTokens":150})", "-2", 150, -2},
      {R"({"total":"120","totalTokens":150})", "-2.7", 0, -2}, {R"({"total":9223372036854775808})", "1e30", max, 0},
      {R"({"total":9223372036854775809})", "\"3\"", 0, 0},     {R"({"total":9.3e18})", "null", 0, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse(std::string(R"({"data":{"tokens":)") + c.tokens + R"(,"userMessages":)" + c.user_messages +
                        R"(,"cost":0.25}})");
    ASSERT_TRUE(parsed.stats) << c.tokens;
    EXPECT_EQ(parsed.stats->tokens.total, c.want_total) << c.tokens;
    EXPECT_EQ(parsed.stats->user_messages, c.want_user) << c.user_messages;
    EXPECT_EQ(parsed.stats->tool_calls, 0);
    EXPECT_EQ(parsed.stats->cost, 0.25);
  }
}

TEST(SessionStatsPayload, ContextUsageIsReportedDerivedOrUnavailableWithOneLogEntry) {
  struct Case {
    const char* context;  // the contextUsage member, or nothing
    int total_messages;
    SessionContextResolutionStatus status;
    std::optional<std::string> reason;
    std::optional<SessionContextUsage> usage;
    std::optional<std::string> entry_code;
    // Left null in the cases that expect no entry, where it is not compared.
    nlohmann::json entry_details;
  };
  using S = SessionContextResolutionStatus;
  // The first case derives 50000 / 200000 = 25 percent and logs it. With no messages yet the same
  // input still derives 25 percent but logs nothing, and an unavailable usage gets the reason
  // "not_started" whatever is wrong with it, even a window of -5. A missing token count keeps the
  // window in the usage; an invalid or missing window leaves no usage at all.
  const std::vector<Case> cases{
      {R"({"tokens":50000,"contextWindow":200000})",
       4,
       S::derived,
       "percent_missing",
       SessionContextUsage{50000, 200000, 25.0},
       "stats.context_usage_percent_derived",
       {{"contextWindow", 200000}, {"derivedPercent", 25.0}, {"tokens", 50000}, {"totalMessages", 4}}},
      {R"({"tokens":50000,"contextWindow":200000})", 0, S::derived, "percent_missing",
       SessionContextUsage{50000, 200000, 25.0}, std::nullopt, nullptr},
      {R"({"percent":12.5,"contextWindow":200000})", 4, S::reported, std::nullopt,
       SessionContextUsage{std::nullopt, 200000, 12.5}, std::nullopt, nullptr},
      {R"({"percent":10,"contextWindow":0})",
       4,
       S::unavailable,
       "context_window_invalid",
       std::nullopt,
       "stats.context_usage_unavailable",
       {{"contextWindow", 0}, {"percent", 10}, {"tokens", nullptr}, {"totalMessages", 4}}},
      {R"({"percent":10,"contextWindow":null})",
       4,
       S::unavailable,
       "context_window_missing",
       std::nullopt,
       "stats.context_usage_unavailable",
       {{"contextWindow", nullptr}, {"percent", 10}, {"tokens", nullptr}, {"totalMessages", 4}}},
      {R"({"percent":10,"contextWindow":-5})", 0, S::unavailable, "not_started", std::nullopt, std::nullopt, nullptr},
      {R"({"contextWindow":200000,"tokens":null})",
       4,
       S::unavailable,
       "context_tokens_missing",
       SessionContextUsage{std::nullopt, 200000, std::nullopt},
       "stats.context_usage_unavailable",
       {{"contextWindow", 200000}, {"percent", nullptr}, {"tokens", nullptr}, {"totalMessages", 4}}},
      {R"({"contextWindow":200000})", 0, S::unavailable, "not_started",
       SessionContextUsage{std::nullopt, 200000, std::nullopt}, std::nullopt, nullptr},
      {nullptr, 0, S::unavailable, "not_started", std::nullopt, std::nullopt, nullptr},
      {nullptr,
       3,
       S::unavailable,
       "context_usage_missing",
       std::nullopt,
       "stats.context_usage_missing",
       {{"totalMessages", 3}}},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.context ? c.context : "(none)") + " M=" + std::to_string(c.total_messages);
    std::string text =
        R"({"data":{"sessionId":"pi-own","tokens":{},"totalMessages":)" + std::to_string(c.total_messages);
    // A null pointer leaves the contextUsage member out of the payload altogether.
    if (c.context) text += std::string(R"(,"contextUsage":)") + c.context;
    auto parsed = parse(text + "}}");
    ASSERT_TRUE(parsed.stats) << label;
    // Pi's own id stays in the record; the log is the given session's.
    EXPECT_EQ(parsed.stats->session_id, "pi-own");
    ASSERT_TRUE(parsed.stats->context_resolution) << label;
    EXPECT_EQ(parsed.stats->context_resolution->status, c.status) << label;
    EXPECT_EQ(parsed.stats->context_resolution->reason, c.reason) << label;
    EXPECT_EQ(parsed.stats->context_usage, c.usage) << label;
    // Cases without a code must report nothing at all, so an unexpected entry fails here.
    if (!c.entry_code) {
      EXPECT_TRUE(parsed.entries.empty()) << label;
      continue;
    }
    ASSERT_EQ(parsed.entries.size(), 1u) << label;
    const auto& entry = parsed.entries[0];
    EXPECT_EQ(entry.code, *c.entry_code) << label;
    EXPECT_EQ(entry.level, c.status == S::derived ? "info" : "warning") << label;
    EXPECT_EQ(entry.session_id, "s1");
    EXPECT_FALSE(entry.run_id);
    EXPECT_EQ(entry.details.get(), c.entry_details) << label;
    // The entry carries the same status and reason as the stats, so the log and the record cannot
    // disagree.
    EXPECT_EQ(entry.context_resolution, parsed.stats->context_resolution) << label;
  }
}

}  // namespace
}  // namespace tessellar::pi
