// Zones come from the system's time zone database through date-tz, which reads its compiled zoneinfo files, so
// the rules are the tzdata Debian keeps current. Those files list transitions only up to 2037 and leave the years
// after to a POSIX rule that date-tz does not apply; there ICU's rule for the zone carries on, taken only when ICU
// agrees with the file on the zone's last two transitions (ICU's own data is older than the system's, and a zone
// that changed since has a different rule there).
#include "workflows/schedule_times.hpp"

#include <date/tz.h>
#include <fmt/format.h>
#include <unicode/basictz.h>
#include <unicode/tztrans.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <variant>
#include <vector>

#include "core/text.hpp"
#include "core/time_text.hpp"
#include "json/writer.hpp"
#include "records/workflows.hpp"

namespace tessellar::workflows {

using namespace std::chrono;

namespace {

constexpr std::string_view zone_parse_error = "failed to parse timezone";

// ICU measures time as a double of milliseconds since 1970. Whole seconds convert exactly over the
// range used here, which lets icu_agrees_at compare with ==.
double icu_millis(std::int64_t utc) {
  return static_cast<double>(utc) * 1000.0;
}

// ICU's offset from UTC in seconds. The `false` says that the time passed in is UTC, not local.
// Standard offset and daylight saving come separately in milliseconds: 3600000 + 3600000 gives
// 7200.
std::int64_t icu_offset_at(const icu::BasicTimeZone& zone, std::int64_t utc) {
  std::int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  zone.getOffset(icu_millis(utc), false, raw, dst, status);
  return (static_cast<std::int64_t>(raw) + dst) / 1000;
}

// Whether ICU's zone has the file's transition that begins `info` at the same instant, from `before` to the same
// offset.
bool icu_agrees_at(const icu::BasicTimeZone& zone, const date::sys_info& info, std::int64_t before) {
  const std::int64_t at = info.begin.time_since_epoch().count();
  icu::TimeZoneTransition transition;
  // The `true` includes a transition at exactly `at`; without it ICU would answer with the one
  // before and the comparison would fail.
  if (!zone.getPreviousTransition(icu_millis(at), true, transition)) return false;
  // One second before the transition the old offset must still hold, and at the transition itself
  // the new one.
  return transition.getTime() == icu_millis(at) && icu_offset_at(zone, at - 1) == before &&
         icu_offset_at(zone, at) == info.offset.count();
}

// Gives ICU's rule for the time after the file's last transition, or null when it cannot be
// confirmed. Two transitions are compared because a daylight saving rule has two changes a year,
// and one match would say nothing about the other.
std::unique_ptr<icu::BasicTimeZone> icu_rule_after(std::string_view name, const date::time_zone& zone,
                                                   std::int64_t last_transition) {
  // For an unknown name ICU returns a placeholder zone rather than null; having no transitions, it
  // is turned down by the comparison below.
  std::unique_ptr<icu::TimeZone> icu_zone(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size()))));
  // Transitions can be queried only on BasicTimeZone, so a zone of another class is refused.
  auto* basic = dynamic_cast<icu::BasicTimeZone*>(icu_zone.get());
  if (!basic) return nullptr;
  // A period begins with its transition, so stepping back one second from its begin lands in the
  // period before it.
  const auto last = zone.get_info(sys_seconds{seconds{last_transition}});
  const auto before_last = zone.get_info(last.begin - seconds{1});
  // A previous period reaching back before 1900 offers no recent second transition to compare.
  if (before_last.begin < sys_seconds{sys_days{year{1900} / January / 1}}) return nullptr;
  const auto before_that = zone.get_info(before_last.begin - seconds{1});
  if (!icu_agrees_at(*basic, last, before_last.offset.count()) ||
      !icu_agrees_at(*basic, before_last, before_that.offset.count()))
    return nullptr;
  // `basic` points to the same object, so the first owner lets go before the second takes over;
  // otherwise it would be deleted twice.
  icu_zone.release();
  return std::unique_ptr<icu::BasicTimeZone>(basic);
}

}  // namespace

// A zone as the rest of the code uses it: the system's file up to its last transition and, where
// one was confirmed, ICU's rule from there on.
class TimeZone {
 public:
  // Belongs to date-tz's own database and is not freed here.
  const date::time_zone* zone = nullptr;
  std::int64_t last_transition = 0;           // the last one the zoneinfo file lists
  std::unique_ptr<icu::BasicTimeZone> after;  // the rule past it, when the file stops at its horizon

  std::int64_t offset_at(std::int64_t utc) const {
    // At the last transition itself both sources give the same offset, as icu_agrees_at has
    // checked, so there is no jump at the changeover.
    if (after && utc >= last_transition) return icu_offset_at(*after, utc);
    return zone->get_info(sys_seconds{seconds{utc}}).offset.count();
  }
};

namespace {

// Rounds down, also before 1970: half a second before the epoch becomes -1, where a plain cast
// would give 0.
std::int64_t to_seconds(Instant t) {
  return floor<seconds>(t).time_since_epoch().count();
}

// A text quoted for messages: quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  json::append_debug_escaped(out, text);
  return out + "\"";
}

std::string local_text(const LocalDateTime& local) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(local.date.year()),
                     static_cast<unsigned>(local.date.month()), static_cast<unsigned>(local.date.day()), local.hour,
                     local.minute, local.second);
}

// The instants a wall-clock time names in the zone, earliest first: none in a gap, two in a repeated hour.
std::vector<std::int64_t> instants_of(const TimeZone& zone, std::int64_t local) {
  // The wall time is used as if it were UTC, and a day either way exceeds any zone's offset, so
  // the offsets before and after a nearby change are both collected. The set drops equal ones.
  std::set<std::int64_t> offsets{zone.offset_at(local - 86400), zone.offset_at(local), zone.offset_at(local + 86400)};
  std::vector<std::int64_t> out;
  for (auto offset : offsets) {
    const std::int64_t utc = local - offset;
    // Keeps a candidate only if the zone really has that offset then. Where +1 h becomes +2 h at
    // 01:00 UTC, local 02:30 gives 00:30 and 01:30 UTC, both with the wrong offset, so nothing is
    // left. Where +2 h falls back to +1 h at 01:00 UTC, both candidates hold.
    if (zone.offset_at(utc) == offset) out.push_back(utc);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Counts the wall-clock time as though it were UTC; it becomes a real instant only after a zone
// offset is subtracted.
std::int64_t local_seconds(const LocalDateTime& l) {
  return sys_days{l.date}.time_since_epoch().count() * 86400 + l.hour * 3600 + l.minute * 60 + l.second;
}

// The largest period accepted: the next fire time of a greater one would leave the range the clock can write.
constexpr std::int64_t max_every_minutes = 100LL * 366 * 24 * 60;

// The two fields the daily, weekly and monthly triggers share. They are views into the trigger,
// which must outlive this object.
struct WallClockTrigger {
  std::string_view time_of_day, timezone;
};

// Walks through calendar dates from the local date of `after` and returns the first matching one
// whose wall-clock time lies later. Each date is resolved in the zone on its own, so the local
// time stays the same across daylight saving changes while the UTC time shifts.
core::Outcome<Instant> next_wall_clock_fire(const WallClockTrigger& t, Instant after,
                                            const records::TaskScheduleTimeTrigger& trigger) {
  auto zone = TESSELLAR_TRY(read_trigger_zone(t.timezone));
  auto time = read_trigger_time_of_day(t.time_of_day);
  if (!time) return std::unexpected(time.error());
  const std::string zone_name(core::trim_white_space(t.timezone));
  const std::int64_t after_s = to_seconds(after);
  // The date as seen in the zone, not in UTC: 23:30 UTC at an offset of +2 h is 01:30 on the next
  // day, and the search begins on that day.
  const year_month_day local_date{floor<days>(sys_seconds{seconds{after_s + zone->offset_at(after_s)}})};
  auto attempt = [&](const year_month_day& date) -> core::Outcome<std::optional<Instant>> {
    auto instant =
        TESSELLAR_TRY(resolve_local_datetime(*zone, zone_name, LocalDateTime{date, time->first, time->second, 0}));
    // Strictly later, so a schedule fired at exactly its own time is not given the same instant
    // again.
    if (instant > after) return instant;
    return std::nullopt;
  };
  return std::visit(
      [&](const auto& kind) -> core::Outcome<Instant> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, records::TaskScheduleTimeTrigger::Daily>) {
          // Today's time may have passed, in which case tomorrow normally answers; the further
          // days are a margin.
          for (int i = 0; i < 8; ++i) {
            auto found = TESSELLAR_TRY(attempt(year_month_day{sys_days{local_date} + days{i}}));
            if (found) return *found;
          }
          return core::failure(std::string("Unable to calculate the next daily fire time."));
        } else if constexpr (std::is_same_v<K, records::TaskScheduleTimeTrigger::Weekly>) {
          // A weekday turns up again on day 7 and day 14, so a single listed day whose time has
          // passed today is still found. An empty list matches no day and ends in the failure
          // below.
          for (int i = 0; i < 15; ++i) {
            const sys_days day = sys_days{local_date} + days{i};
            // Sunday is 0 and Saturday 6, and days_of_week has to use the same numbering.
            const unsigned number = weekday{day}.c_encoding();
            if (std::find(kind.days_of_week.begin(), kind.days_of_week.end(), number) == kind.days_of_week.end())
              continue;
            auto found = TESSELLAR_TRY(attempt(year_month_day{day}));
            if (found) return *found;
          }
          return core::failure(std::string("Unable to calculate the next weekly fire time."));
        } else if constexpr (std::is_same_v<K, records::TaskScheduleTimeTrigger::Monthly>) {
          const year_month first_month{local_date.year(), local_date.month()};
          // Covers this month and the 24 after it.
          for (int i = 0; i < 25; ++i) {
            const year_month ym = first_month + months{i};
            const year_month next = ym + months{1};
            const year_month_day next_first{next.year(), next.month(), day{1}};
            if (!next_first.ok())
              return core::failure(fmt::format("Unable to calculate days in month for {}-{}",
                                               static_cast<int>(ym.year()), static_cast<unsigned>(ym.month())));
            // The day before the first of the next month is this month's last, which takes care of
            // leap years.
            const unsigned length = static_cast<unsigned>(year_month_day{sys_days{next_first} - days{1}}.day());
            // A day the month lacks falls on its last one: 31 becomes 30 in April and 28 or 29 in
            // February. The configured day itself is unchanged, so May is back to 31.
            const unsigned d = std::min(kind.day_of_month, length);
            const year_month_day date{ym.year(), ym.month(), day{d}};
            if (!date.ok())
              return core::failure(fmt::format("Unable to build monthly schedule date for {}-{}-{}",
                                               static_cast<int>(ym.year()), static_cast<unsigned>(ym.month()), d));
            auto found = TESSELLAR_TRY(attempt(date));
            if (found) return *found;
          }
          return core::failure(std::string("Unable to calculate the next monthly fire time."));
        } else {
          (void)trigger;
          // Not reached through next_time_fire_at, which answers the other trigger kinds before it
          // calls this function.
          return core::failure(std::string("Unable to calculate the next fire time."));
        }
      },
      trigger.value);
}

}  // namespace

// Finds a zone by name and keeps it for the life of the process. Unknown names are not remembered,
// so each request for one searches again.
core::Outcome<std::shared_ptr<const TimeZone>> locate_time_zone(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const TimeZone>, std::less<>> cache;
  // "localtime" is the machine's own zone linked into the folder, not a name of the database.
  if (name.empty() || name == "localtime")
    return core::failure(core::FailureCode::invalid, std::string(zone_parse_error));
  // Held during the lookup as well, so two threads asking for the same new zone do not both build
  // it.
  std::lock_guard lock(mutex);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  auto zone = std::make_shared<TimeZone>();
  try {
    // Throws for an unknown name, which the handler turns into an invalid-input failure.
    zone->zone = date::locate_zone(name);
    // The begin of the period in force at the end of time is the last transition listed.
    const auto last = zone->zone->get_info(sys_days{year{9999} / January / 1});
    // A zone that gave up daylight saving years ago has an old instant here, stays below the 2037
    // test and keeps the file's last offset without ICU.
    zone->last_transition = last.begin.time_since_epoch().count();
  } catch (const std::exception&) {
    return core::failure(core::FailureCode::invalid, std::string(zone_parse_error));
  }
  // Transitions up to the horizon of the file's generation mean daylight saving still runs past it.
  if (zone->last_transition >= sys_seconds{sys_days{year{2037} / January / 1}}.time_since_epoch().count())
    zone->after = icu_rule_after(name, *zone->zone, zone->last_transition);
  // Made const before it is shared, as callers on several threads may hold the same zone.
  std::shared_ptr<const TimeZone> shared = std::move(zone);
  cache.emplace(std::string(name), shared);
  return shared;
}

std::chrono::seconds utc_offset_at(const TimeZone& zone, Instant at) {
  return seconds{zone.offset_at(to_seconds(at))};
}

// Turns a wall-clock time into one instant. A time in a gap moves on minute by minute to the first
// that exists: with 02:00 to 03:00 left out, 02:30 resolves as 03:00. In a repeated hour the
// earlier instant is taken. Failure means that nothing within 180 minutes exists.
core::Outcome<Instant> resolve_local_datetime(const TimeZone& zone, std::string_view zone_name,
                                              const LocalDateTime& local) {
  const std::int64_t wall = local_seconds(local);
  for (int minute = 0; minute <= 180; ++minute) {
    const auto found = instants_of(zone, wall + minute * 60);
    if (!found.empty()) return Instant{seconds{found.front()}};
  }
  return core::failure(fmt::format("Unable to resolve local datetime {} in timezone {}", local_text(local), zone_name));
}

std::optional<Instant> parse_instant(std::string_view text) {
  return core::rfc3339_instant(text);
}

// Surrounding white space is ignored for the lookup, but the message quotes the text as it was
// given.
core::Outcome<std::shared_ptr<const TimeZone>> read_trigger_zone(std::string_view raw) {
  auto zone = locate_time_zone(core::trim_white_space(raw));
  if (!zone) return core::with_context(zone.error(), fmt::format("trigger.timezone: Unknown timezone {}", quoted(raw)));
  return zone;
}

// Reads hour and minute of one or two digits each, so "9:5" is 09:05. "09:30:00" fails as trailing
// input and "24:00" as out of range.
core::Outcome<std::pair<int, int>> read_trigger_time_of_day(std::string_view raw) {
  const std::string_view text = core::trim_white_space(raw);
  auto fail = [](std::string_view why) {
    return core::failure(core::FailureCode::invalid, fmt::format("trigger.timeOfDay: Expected HH:MM time: {}", why));
  };
  std::size_t i = 0;
  // Takes at most two digits and moves `i` past them. In "123:00" the 3 is left over and fails the
  // colon check.
  auto two_digits = [&](int& value) -> std::optional<std::string_view> {
    if (i >= text.size()) return "premature end of input";
    if (!core::is_ascii_digit(text[i])) return "input contains invalid characters";
    value = text[i++] - '0';
    if (i < text.size() && core::is_ascii_digit(text[i])) value = value * 10 + (text[i++] - '0');
    return std::nullopt;
  };
  int hour = 0, minute = 0;
  if (auto why = two_digits(hour)) return fail(*why);
  if (i >= text.size()) return fail("premature end of input");
  if (text[i] != ':') return fail("input contains invalid characters");
  ++i;
  if (auto why = two_digits(minute)) return fail(*why);
  if (i != text.size()) return fail("trailing input");
  if (hour > 23 || minute > 59) return fail("input is out of range");
  return std::pair{hour, minute};
}

core::Outcome<Instant> read_trigger_at(std::string_view raw) {
  auto instant = parse_instant(raw);
  if (!instant) {
    // The shortest RFC 3339 date-time, such as 2025-01-01T00:00:00Z, has 20 characters, so
    // anything shorter is reported as cut off.
    const auto why = raw.size() < 20 ? "premature end of input" : "input contains invalid characters";
    return core::failure(core::FailureCode::invalid, fmt::format("trigger.at: Expected an RFC3339 datetime: {}", why));
  }
  return *instant;
}

// The next fire time of a trigger, or none for an event trigger, which has no clock time.
core::Outcome<std::optional<Instant>> next_time_fire_at(const records::TaskScheduleTrigger& trigger, Instant after) {
  const auto* time = std::get_if<records::TaskScheduleTimeTrigger>(&trigger.value);
  if (!time) return std::optional<Instant>{};
  using T = records::TaskScheduleTimeTrigger;
  // Returned as stored even when it lies before `after`; a caller that needs a future time has to
  // compare for itself.
  if (const auto* once = std::get_if<T::Once>(&time->value)) {
    auto at = TESSELLAR_TRY(read_trigger_at(once->at));
    return std::optional<Instant>{at};
  }
  if (const auto* every = std::get_if<T::EveryMinutes>(&time->value)) {
    // Checked before the addition below, so the sum stays in range. The limit works out at
    // 52704000 minutes.
    if (every->every_minutes > max_every_minutes)
      return core::failure(core::FailureCode::invalid,
                           fmt::format("trigger.everyMinutes: Must be at most {} minutes.", max_every_minutes));
    return std::optional<Instant>{after + minutes{every->every_minutes}};
  }
  // One of the three kinds below fills this in, since the other two have already returned.
  WallClockTrigger wall;
  if (const auto* daily = std::get_if<T::Daily>(&time->value)) wall = {daily->time_of_day, daily->timezone};
  if (const auto* weekly = std::get_if<T::Weekly>(&time->value)) wall = {weekly->time_of_day, weekly->timezone};
  if (const auto* monthly = std::get_if<T::Monthly>(&time->value)) wall = {monthly->time_of_day, monthly->timezone};
  auto next = TESSELLAR_TRY(next_wall_clock_fire(wall, after, *time));
  return std::optional<Instant>{next};
}

}  // namespace tessellar::workflows
