#include "core/time_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using tessellar::core::one_day_later;
using tessellar::core::parse_rfc3339;

// Each accepted text with the text one day later: the date rolls over months, years and leap days, the offset
// stays, and the fraction is written with 3, 6 or 9 digits.
TEST(Rfc3339Text, AcceptedTimesMoveOnOneCalendarDay) {
  struct Case {
    std::string_view text;
    std::string_view next_day;
  };
  const Case cases[] = {
      {"2026-05-10T08:15:30Z", "2026-05-11T08:15:30+00:00"},
      {"2026-05-10t08:15:30z", "2026-05-11T08:15:30+00:00"},
      {"2026-05-10 08:15:30+00:00", "2026-05-11T08:15:30+00:00"},
      {"2026-01-31T23:59:59-05:30", "2026-02-01T23:59:59-05:30"},
      {"2025-12-31T00:00:00+14:00", "2026-01-01T00:00:00+14:00"},
      {"2024-02-28T12:00:00Z", "2024-02-29T12:00:00+00:00"},
      {"2023-02-28T12:00:00Z", "2023-03-01T12:00:00+00:00"},
      {"2026-06-30T23:59:60Z", "2026-07-01T23:59:60+00:00"},
      {"2026-05-10T08:15:30.1Z", "2026-05-11T08:15:30.100+00:00"},
      {"2026-05-10T08:15:30.0001Z", "2026-05-11T08:15:30.000100+00:00"},
      {"2026-05-10T08:15:30.123456789Z", "2026-05-11T08:15:30.123456789+00:00"},
      {"2026-05-10T08:15:30.1234567891Z", "2026-05-11T08:15:30.123456789+00:00"},
      {"2026-05-10T08:15:30.000Z", "2026-05-11T08:15:30+00:00"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(one_day_later(*parsed), c.next_day) << c.text;
  }
}

TEST(Rfc3339Text, RejectsAnythingElse) {
  for (const std::string_view text : {
           "",                           // empty
           "2026-05-10",                 // no time
           "2026-05-10T08:15:30",        // no offset
           "2026-05-10T08:15:30.Z",      // a point without digits
           "2026-05-10T08:15:30+0000",   // offset without a colon
           "2026-05-10T08:15:30+24:00",  // offset hour
           "2026-05-10T08:15:30+01:60",  // offset minute
           "2026-05-10T08:15:30Z ",      // trailing text
           " 2026-05-10T08:15:30Z",      // leading blank
           "2026-02-30T08:15:30Z",       // no such day
           "2026-13-10T08:15:30Z",       // no such month
           "2026-05-10T24:00:00Z",       // hour
           "2026-05-10T08:60:00Z",       // minute
           "2026-05-10T08:15:61Z",       // second
           "2026/05/10T08:15:30Z",       // separators
           "2026-05-10X08:15:30Z",       // date and time separator
           "2026-05-10T08:15:30.5NZ",    // the older macOS form the repair step rewrites
           "２026-05-10T08:15:30Z",      // a non-ASCII digit
       }) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

}  // namespace
