/*
 * Reads RFC 3339 text into its wall-clock fields and writes shifted times back as text.
 * parse_rfc3339 also does the reading for rfc3339_instant, which takes the offset off to reach
 * UTC; one_day_later and shifted_by work on the wall clock, leave the offset alone and share
 * format_wall_time.
 */
#include "core/time_text.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace tessellar::core {

std::optional<Rfc3339Time> parse_rfc3339(std::string_view s) {
  // Checks the bounds before it reads, so text that ends early gives nothing instead of an access
  // past the end.
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    if (at + count > s.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (!is_ascii_digit(s[i])) return std::nullopt;
      value = value * 10 + (s[i] - '0');
    }
    return value;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // All six fields were read, so there are at least 19 characters (17 + 2) and these fixed places
  // exist.
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  Rfc3339Time out;
  out.date = std::chrono::year{*year} / std::chrono::month{static_cast<unsigned>(*month)} /
             std::chrono::day{static_cast<unsigned>(*day)};
  // ok() refuses days the month lacks, such as 30 February.
  if (!out.date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  out.hour = *hour;
  out.minute = *minute;
  out.second = *second;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    // The first digit counts 100,000,000 ns: ".25" gives 200,000,000 + 50,000,000. From the tenth
    // digit on the scale is 0, so further digits are accepted but add nothing.
    std::int64_t scale = 100'000'000;
    while (at < s.size() && is_ascii_digit(s[at])) {
      out.nanos += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || at + 3 >= s.size() || s[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // "-05:30" gives -(5 * 60 + 30) = -330.
    out.offset_minutes = (s[at] == '-' ? -1 : 1) * (*oh * 60 + *om);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the offset refuses the whole text.
  if (at != s.size()) return std::nullopt;
  return out;
}

std::optional<std::chrono::system_clock::time_point> rfc3339_instant(std::string_view s) {
  using namespace std::chrono;
  const auto t = parse_rfc3339(s);
  if (!t) return std::nullopt;
  // East of UTC is ahead, so the offset is subtracted: 10:00 at +02:00 becomes 0 - 120 minutes
  // past 10, which is 08:00 UTC. A second of 60 runs on into the next minute.
  const sys_seconds at =
      sys_days{t->date} + hours{t->hour} + minutes{t->minute - t->offset_minutes} + seconds{t->second};
  // The clock's own range is about three centuries around 1970; a time beyond it names no instant it can hold.
  constexpr auto reach = duration_cast<seconds>(system_clock::duration::max()) - seconds{1};
  // Compared in whole seconds, before the cast to the clock's finer unit could overflow; the
  // second held back in `reach` leaves room for the fraction.
  if (at.time_since_epoch() > reach || at.time_since_epoch() < -reach) return std::nullopt;
  return time_point_cast<system_clock::duration>(at) + duration_cast<system_clock::duration>(nanoseconds{t->nanos});
}

// The same wall-clock time one day later: with a fixed offset, 86,400 seconds on is the next calendar day.
namespace {

std::string format_wall_time(const std::chrono::year_month_day& date, int hour, int minute, int second,
                             std::int64_t nanos, int offset) {
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), hour, minute, second);
  if (nanos != 0) {
    // 250,000,000 is written ".250", 1,000 as ".000001" and 1,500 as ".000001500".
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  // The sign is written apart because -30 / 60 is 0 and would lose it. An offset of zero always
  // comes out as "+00:00", also when the text read had "Z".
  const int magnitude = offset < 0 ? -offset : offset;
  text += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

}  // namespace

std::string one_day_later(const Rfc3339Time& t) {
  // Going through sys_days carries over the ends of months and years: 2024-02-28 gives 2024-02-29.
  const std::chrono::year_month_day next{std::chrono::sys_days{t.date} + std::chrono::days{1}};
  return format_wall_time(next, t.hour, t.minute, t.second, t.nanos, t.offset_minutes);
}

std::string shifted_by(const Rfc3339Time& t, std::chrono::seconds by) {
  const auto wall = std::chrono::sys_days{t.date} + std::chrono::hours{t.hour} + std::chrono::minutes{t.minute} +
                    std::chrono::seconds{t.second} + by;
  // floor, unlike a plain cast, goes to the earlier day before 1970 too, so `wall - day` stays
  // from 0 up to 24 hours. A second of 60 is carried here, while one_day_later writes it
  // unchanged.
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::hh_mm_ss clock{wall - day};
  return format_wall_time(std::chrono::year_month_day{day}, static_cast<int>(clock.hours().count()),
                          static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()), t.nanos,
                          t.offset_minutes);
}

}  // namespace tessellar::core
