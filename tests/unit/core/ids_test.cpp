/*
 * Checks the texts the core makes for times and identifiers: ISO times in UTC, ids built from a
 * prefix and the clock, and UUIDs in their plain and hyphenated forms. Fixed inputs are compared
 * with exact texts, while values that depend on the clock are held between a reading taken before
 * the call and one taken after it. The burst test puts several threads on the id generator at
 * once, since uniqueness there cannot rest on the clock.
 */
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/text_pattern.hpp"

namespace {

using namespace std::chrono;
using tessellar::core::format_iso;

// Adds the time of day to the day's distance from the epoch. The cast is needed where the system
// clock counts in coarser units than nanoseconds.
system_clock::time_point at(sys_days day, nanoseconds since_midnight) {
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + since_midnight));
}

TEST(FormatIso, FractionUsesTheFewestGroupsOfThreeDigitsAndNoneWhenZero) {
  const sys_days day = 2026y / May / 10;
  const nanoseconds base = 8h + 15min + 30s;
  struct Case {
    nanoseconds offset;
    const char* expected;
  };
  // 120 microseconds are 120000 ns: three digits would lose them and nine are not needed, so the
  // fraction is .000120. 100 ms keep their zeros as .100, because digits come in whole groups.
  const Case cases[] = {
      {0ns, "2026-05-10T08:15:30+00:00"},
      {123ms, "2026-05-10T08:15:30.123+00:00"},
      {100ms, "2026-05-10T08:15:30.100+00:00"},
      {123456us, "2026-05-10T08:15:30.123456+00:00"},
      {120us, "2026-05-10T08:15:30.000120+00:00"},
      {1us, "2026-05-10T08:15:30.000001+00:00"},
      {123456789ns, "2026-05-10T08:15:30.123456789+00:00"},
      {1ns, "2026-05-10T08:15:30.000000001+00:00"},
      {999999999ns, "2026-05-10T08:15:30.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_iso(at(day, base + c.offset)), c.expected) << c.offset.count();
  }
}

TEST(FormatIso, CalendarEdges) {
  EXPECT_EQ(format_iso(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_iso(at(2024y / February / 29, 23h + 59min + 59s)), "2024-02-29T23:59:59+00:00");
  EXPECT_EQ(format_iso(at(2000y / January / 1, 0ns)), "2000-01-01T00:00:00+00:00");
  // Before the epoch the fields must still count forward from the start of the day and second.
  EXPECT_EQ(format_iso(system_clock::time_point{} - 1ns), "1969-12-31T23:59:59.999999999+00:00");
  // 1.5 seconds before the epoch lies in the second that began at -2 s, which is 23:59:58, with
  // 500 ms gone since; rounding toward zero would give the wrong second.
  EXPECT_EQ(format_iso(system_clock::time_point{} - 1500ms), "1969-12-31T23:59:58.500+00:00");
}

TEST(NowIso, IsRfc3339InUtcAtTheCurrentTime) {
  const auto before = floor<seconds>(system_clock::now());
  const std::string text = tessellar::core::now_iso();
  const auto after = system_clock::now();
  static const tessellar::core::TextPattern shape(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)");
  EXPECT_TRUE(shape.matches(text)) << text;
  // Text order is time order for these fixed-width texts down to the second.
  EXPECT_GE(text.substr(0, 19), format_iso(before).substr(0, 19));
  EXPECT_LE(text.substr(0, 19), format_iso(after).substr(0, 19));
}

TEST(GenerateId, IsPrefixHyphenAndUtcMicroseconds) {
  const auto micros = [] { return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count(); };
  const std::int64_t before = micros();
  const std::string id = tessellar::core::generate_id("domain-event");
  const std::int64_t after = micros();

  const std::string prefix = "domain-event-";
  // With position 0, rfind looks at the start of the text alone, so the prefix must stand there.
  ASSERT_EQ(id.rfind(prefix, 0), 0u) << id;
  const std::string digits = id.substr(prefix.size());
  ASSERT_FALSE(digits.empty());
  // Checked before stoll, which would throw on a text without digits and ignore anything after
  // them.
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << id;
  const std::int64_t value = std::stoll(digits);
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
}

TEST(GenerateId, NeverRepeatsUnderABurstFromSeveralThreads) {
  // Far more ids than microseconds pass: the clock alone would hand out the same value many times.
  constexpr int threads = 4, per_thread = 20000;
  std::vector<std::vector<std::string>> made(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Each worker appends to its own vector, and the outer one has its full size already, so no
    // lock is needed.
    workers.emplace_back([&made, t] {
      for (int i = 0; i < per_thread; ++i) made[t].push_back(tessellar::core::generate_id("mail-delivery"));
    });
  }
  for (auto& worker : workers) worker.join();
  std::set<std::string> all;
  for (const auto& ids : made) {
    // Comparing texts works as comparing numbers here because the prefix is the same and
    // microseconds since the epoch have 16 digits until the year 2286.
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]) << "ids of one thread keep their order";
    all.insert(ids.begin(), ids.end());
  }
  // The set drops repeats, so 4 * 20000 = 80000 entries remain only if no two threads ever got the
  // same id.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
}

TEST(Uuid, GeneratedOnesAreVersion4AndReadBackInTheirWrittenForms) {
  const std::string hex = tessellar::core::generate_uuid_hex();
  ASSERT_EQ(hex.size(), 32u);
  // Digit 12 holds the UUID's version; digit 16 holds the variant, whose two top bits 10 allow 8,
  // 9, a or b.
  EXPECT_EQ(hex[12], '4');
  EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos);
  const std::string text = tessellar::core::hyphenated_uuid(hex);
  EXPECT_EQ(tessellar::core::canonical_uuid(hex), text);
  EXPECT_EQ(tessellar::core::canonical_uuid(text), text);

  struct Case {
    std::string_view text;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {"0123ABCD-4567-89ab-CDEF-0123456789ab", "0123abcd-4567-89ab-cdef-0123456789ab"},
      {"0123ABCD456789abCDEF0123456789ab", "0123abcd-4567-89ab-cdef-0123456789ab"},
      {"0123abcd-4567-89ab-cdef-0123456789a", std::nullopt},   // one digit short
      {"0123abcd4567-89ab-cdef-0123456789abc", std::nullopt},  // a hyphen out of place
      {"0123abcd-4567-89ab-cdef-0123456789ag", std::nullopt},  // not hexadecimal
      {"{0123abcd-4567-89ab-cdef-0123456789ab}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tessellar::core::canonical_uuid(c.text), c.read) << c.text;
}

}  // namespace
