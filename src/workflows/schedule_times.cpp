// The zone reader takes the compiled zoneinfo files (TZif, RFC 8536) of the system's tzdata: this standard library
// has no time zone database of its own. Zone names are those that tzdata.zi lists as zones or links, so the helper
// files beside them ("posixrules", "zone.tab", "right/...") are no zones.
#include "workflows/schedule_times.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <variant>
#include <vector>

#include "core/text.hpp"
#include "core/time_text.hpp"
#include "records/workflows.hpp"

namespace tessellar::workflows {

using namespace std::chrono;

// Named rather than anonymous: the zone type below keeps a rule of these types.
namespace zone_rules {

constexpr std::string_view zoneinfo_root = "/usr/share/zoneinfo";
constexpr std::string_view zone_parse_error = "failed to parse timezone";

// ---- the POSIX TZ rule that the footer of a TZif file gives for times after its last transition ----

struct RuleDate {
  enum class Kind { julian_no_leap, zero_based, month_week_day } kind = Kind::month_week_day;
  int day = 0, month = 0, week = 0;  // Jn: day 1..365; n: day 0..365; Mm.w.d: month, week 1..5, day 0..6
  std::int64_t time = 7200;          // seconds after local midnight; may be negative or past 24 h
};

struct PosixRule {
  std::int64_t std_offset = 0;  // east of UTC
  std::optional<std::int64_t> dst_offset;
  RuleDate start, end;
};

class RuleReader {
 public:
  explicit RuleReader(std::string_view text) : s_(text) {}

  std::optional<PosixRule> read() {
    PosixRule rule;
    if (!name()) return std::nullopt;
    auto std_west = offset();
    if (!std_west) return std::nullopt;
    rule.std_offset = -*std_west;
    if (at_end()) return rule;
    if (!name()) return std::nullopt;
    rule.dst_offset = rule.std_offset + 3600;
    if (!at_end() && peek() != ',') {
      auto dst_west = offset();
      if (!dst_west) return std::nullopt;
      rule.dst_offset = -*dst_west;
    }
    if (at_end()) {
      // No rule given: the United States rule, as POSIX leaves it to the implementation.
      rule.start = {RuleDate::Kind::month_week_day, 0, 3, 2, 7200};
      rule.end = {RuleDate::Kind::month_week_day, 0, 11, 1, 7200};
      return rule;
    }
    if (!take(',')) return std::nullopt;
    auto start = date();
    if (!start || !take(',')) return std::nullopt;
    auto end = date();
    if (!end || !at_end()) return std::nullopt;
    rule.start = *start;
    rule.end = *end;
    return rule;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  bool take(char c) {
    if (at_end() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool name() {
    if (take('<')) {
      while (!at_end() && peek() != '>') ++i_;
      return take('>');
    }
    const std::size_t start = i_;
    while (!at_end() && ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z'))) ++i_;
    return i_ - start >= 3;
  }
  std::optional<std::int64_t> number() {
    const std::size_t start = i_;
    std::int64_t value = 0;
    while (!at_end() && core::is_ascii_digit(peek()) && i_ - start < 4) value = value * 10 + (s_[i_++] - '0');
    if (i_ == start) return std::nullopt;
    return value;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<std::int64_t> clock() {
    std::int64_t sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      take('+');
    }
    auto hours = number();
    if (!hours) return std::nullopt;
    std::int64_t total = *hours * 3600;
    if (take(':')) {
      auto minutes = number();
      if (!minutes) return std::nullopt;
      total += *minutes * 60;
      if (take(':')) {
        auto seconds = number();
        if (!seconds) return std::nullopt;
        total += *seconds;
      }
    }
    return sign * total;
  }
  std::optional<std::int64_t> offset() { return clock(); }
  std::optional<RuleDate> date() {
    RuleDate d;
    if (take('J')) {
      d.kind = RuleDate::Kind::julian_no_leap;
      auto n = number();
      if (!n || *n < 1 || *n > 365) return std::nullopt;
      d.day = static_cast<int>(*n);
    } else if (take('M')) {
      auto m = number();
      if (!m || !take('.')) return std::nullopt;
      auto w = number();
      if (!w || !take('.')) return std::nullopt;
      auto wd = number();
      if (!wd || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *wd > 6) return std::nullopt;
      d = {RuleDate::Kind::month_week_day, static_cast<int>(*wd), static_cast<int>(*m), static_cast<int>(*w), 7200};
    } else {
      d.kind = RuleDate::Kind::zero_based;
      auto n = number();
      if (!n || *n > 365) return std::nullopt;
      d.day = static_cast<int>(*n);
    }
    if (take('/')) {
      auto t = clock();
      if (!t) return std::nullopt;
      d.time = *t;
    }
    return d;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Local seconds since the epoch at which the rule date falls in `year`.
std::int64_t rule_local_seconds(const RuleDate& d, int y) {
  sys_days day;
  switch (d.kind) {
    case RuleDate::Kind::julian_no_leap: {
      day = sys_days{year{y} / January / 1} + days{d.day - 1};
      if (year{y}.is_leap() && d.day >= 60) day += days{1};
      break;
    }
    case RuleDate::Kind::zero_based:
      day = sys_days{year{y} / January / 1} + days{d.day};
      break;
    case RuleDate::Kind::month_week_day: {
      const weekday wd{static_cast<unsigned>(d.day)};
      const auto m = month{static_cast<unsigned>(d.month)};
      if (d.week == 5) {
        day = sys_days{year{y} / m / wd[last]};
      } else {
        day = sys_days{year{y} / m / wd[static_cast<unsigned>(d.week)]};
      }
      break;
    }
  }
  return day.time_since_epoch().count() * 86400 + d.time;
}

std::int64_t rule_offset_at(const PosixRule& rule, std::int64_t utc) {
  if (!rule.dst_offset) return rule.std_offset;
  const int y = static_cast<int>(year_month_day{floor<days>(sys_seconds{seconds{utc + rule.std_offset}})}.year());
  // Transitions of the year before and after too, so a rule whose time runs past a year's end still counts.
  std::int64_t offset = rule.std_offset;
  std::int64_t latest = std::numeric_limits<std::int64_t>::min();
  for (int candidate = y - 1; candidate <= y + 1; ++candidate) {
    const std::int64_t start = rule_local_seconds(rule.start, candidate) - rule.std_offset;
    const std::int64_t end = rule_local_seconds(rule.end, candidate) - *rule.dst_offset;
    if (start <= utc && start > latest) {
      latest = start;
      offset = *rule.dst_offset;
    }
    if (end <= utc && end > latest) {
      latest = end;
      offset = rule.std_offset;
    }
  }
  return offset;
}

// ---- names and files ----

const std::set<std::string, std::less<>>& zone_names() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    std::ifstream in(std::string(zoneinfo_root) + "/tzdata.zi");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("Z ")) {
        const auto end = line.find(' ', 2);
        out.insert(line.substr(2, end == std::string::npos ? std::string::npos : end - 2));
      } else if (line.starts_with("L ")) {
        const auto target_end = line.find(' ', 2);
        if (target_end != std::string::npos) out.insert(line.substr(target_end + 1));
      }
    }
    return out;
  }();
  return names;
}

std::int64_t be(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  if (bytes == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

}  // namespace zone_rules

using namespace zone_rules;

class TimeZone {
 public:
  std::vector<std::int64_t> transitions;  // UTC seconds, ascending
  std::vector<std::uint8_t> transition_types;
  std::vector<std::int64_t> type_offsets;
  std::optional<PosixRule> rule;

  std::int64_t offset_at(std::int64_t utc) const {
    if (transitions.empty() || utc < transitions.front()) {
      if (transitions.empty() && rule) return rule_offset_at(*rule, utc);
      return type_offsets.empty() ? 0 : type_offsets.front();
    }
    if (utc >= transitions.back() && rule) return rule_offset_at(*rule, utc);
    const auto it = std::upper_bound(transitions.begin(), transitions.end(), utc);
    const auto index = static_cast<std::size_t>(std::distance(transitions.begin(), it) - 1);
    return type_offsets.at(transition_types.at(index));
  }
};

namespace {

std::optional<TimeZone> read_tzif(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  auto counts = [&](std::size_t at) -> std::optional<std::array<std::int64_t, 6>> {
    if (at + 44 > size || bytes.compare(at, 4, "TZif") != 0) return std::nullopt;
    std::array<std::int64_t, 6> c{};
    for (int i = 0; i < 6; ++i) c[static_cast<std::size_t>(i)] = be(p + at + 20 + 4 * i, 4);
    return c;
  };
  auto first = counts(0);
  if (!first) return std::nullopt;
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  auto block = [](const std::array<std::int64_t, 6>& c, int time_size) {
    return c[3] * time_size + c[3] + c[4] * 6 + c[5] + c[2] * (time_size + 4) + c[1] + c[0];
  };
  std::size_t at = 44;
  std::array<std::int64_t, 6> c = *first;
  int time_size = 4;
  if (bytes[4] >= '2') {
    at += static_cast<std::size_t>(block(c, 4));
    auto second = counts(at);
    if (!second) return std::nullopt;
    c = *second;
    at += 44;
    time_size = 8;
  }
  if (at + static_cast<std::size_t>(block(c, time_size)) > size) return std::nullopt;
  TimeZone zone;
  for (std::int64_t i = 0; i < c[3]; ++i) zone.transitions.push_back(be(p + at + i * time_size, time_size));
  at += static_cast<std::size_t>(c[3] * time_size);
  for (std::int64_t i = 0; i < c[3]; ++i) zone.transition_types.push_back(p[at + static_cast<std::size_t>(i)]);
  at += static_cast<std::size_t>(c[3]);
  for (std::int64_t i = 0; i < c[4]; ++i) zone.type_offsets.push_back(be(p + at + i * 6, 4));
  at += static_cast<std::size_t>(c[4] * 6 + c[5] + c[2] * (time_size + 4) + c[1] + c[0]);
  for (auto type : zone.transition_types) {
    if (type >= zone.type_offsets.size()) return std::nullopt;
  }
  if (time_size == 8 && at < size && bytes[at] == '\n') {
    const auto end = bytes.find('\n', at + 1);
    if (end != std::string::npos && end > at + 1) {
      zone.rule = RuleReader(std::string_view(bytes).substr(at + 1, end - at - 1)).read();
      if (!zone.rule) return std::nullopt;
    }
  }
  return zone;
}

std::int64_t to_seconds(Instant t) { return floor<seconds>(t).time_since_epoch().count(); }

// A text quoted for messages: quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", ch);
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

std::string local_text(const LocalDateTime& local) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(local.date.year()),
                     static_cast<unsigned>(local.date.month()), static_cast<unsigned>(local.date.day()), local.hour,
                     local.minute, local.second);
}

// The instants a wall-clock time names in the zone, earliest first: none in a gap, two in a repeated hour.
std::vector<std::int64_t> instants_of(const TimeZone& zone, std::int64_t local) {
  std::set<std::int64_t> offsets{zone.offset_at(local - 86400), zone.offset_at(local), zone.offset_at(local + 86400)};
  std::vector<std::int64_t> out;
  for (auto offset : offsets) {
    const std::int64_t utc = local - offset;
    if (zone.offset_at(utc) == offset) out.push_back(utc);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::int64_t local_seconds(const LocalDateTime& l) {
  return sys_days{l.date}.time_since_epoch().count() * 86400 + l.hour * 3600 + l.minute * 60 + l.second;
}

// The largest period accepted: the next fire time of a greater one would leave the range the clock can write.
constexpr std::int64_t max_every_minutes = 100LL * 366 * 24 * 60;

struct WallClockTrigger {
  std::string_view time_of_day, timezone;
};

std::expected<Instant, std::string> next_wall_clock_fire(const WallClockTrigger& t, Instant after,
                                                          const records::TaskScheduleTimeTrigger& trigger) {
  auto zone = read_trigger_zone(t.timezone);
  if (!zone) return std::unexpected(zone.error());
  auto time = read_trigger_time_of_day(t.time_of_day);
  if (!time) return std::unexpected(time.error());
  const std::string zone_name(core::trim_white_space(t.timezone));
  const std::int64_t after_s = to_seconds(after);
  const year_month_day local_date{
      floor<days>(sys_seconds{seconds{after_s + (*zone)->offset_at(after_s)}})};
  auto attempt = [&](const year_month_day& date) -> std::expected<std::optional<Instant>, std::string> {
    auto instant = resolve_local_datetime(**zone, zone_name, LocalDateTime{date, time->first, time->second, 0});
    if (!instant) return std::unexpected(instant.error());
    if (*instant > after) return *instant;
    return std::nullopt;
  };
  return std::visit(
      [&](const auto& kind) -> std::expected<Instant, std::string> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, records::TaskScheduleTimeTrigger::Daily>) {
          for (int i = 0; i < 8; ++i) {
            auto found = attempt(year_month_day{sys_days{local_date} + days{i}});
            if (!found) return std::unexpected(found.error());
            if (*found) return **found;
          }
          return std::unexpected(std::string("Unable to calculate the next daily fire time."));
        } else if constexpr (std::is_same_v<K, records::TaskScheduleTimeTrigger::Weekly>) {
          for (int i = 0; i < 15; ++i) {
            const sys_days day = sys_days{local_date} + days{i};
            const unsigned number = weekday{day}.c_encoding();
            if (std::find(kind.days_of_week.begin(), kind.days_of_week.end(), number) == kind.days_of_week.end())
              continue;
            auto found = attempt(year_month_day{day});
            if (!found) return std::unexpected(found.error());
            if (*found) return **found;
          }
          return std::unexpected(std::string("Unable to calculate the next weekly fire time."));
        } else if constexpr (std::is_same_v<K, records::TaskScheduleTimeTrigger::Monthly>) {
          const year_month first_month{local_date.year(), local_date.month()};
          for (int i = 0; i < 25; ++i) {
            const year_month ym = first_month + months{i};
            const year_month next = ym + months{1};
            const year_month_day next_first{next.year(), next.month(), day{1}};
            if (!next_first.ok())
              return std::unexpected(fmt::format("Unable to calculate days in month for {}-{}",
                                                 static_cast<int>(ym.year()), static_cast<unsigned>(ym.month())));
            const unsigned length = static_cast<unsigned>(year_month_day{sys_days{next_first} - days{1}}.day());
            const unsigned d = std::min(kind.day_of_month, length);
            const year_month_day date{ym.year(), ym.month(), day{d}};
            if (!date.ok())
              return std::unexpected(fmt::format("Unable to build monthly schedule date for {}-{}-{}",
                                                 static_cast<int>(ym.year()), static_cast<unsigned>(ym.month()), d));
            auto found = attempt(date);
            if (!found) return std::unexpected(found.error());
            if (*found) return **found;
          }
          return std::unexpected(std::string("Unable to calculate the next monthly fire time."));
        } else {
          (void)trigger;
          return std::unexpected(std::string("Unable to calculate the next fire time."));
        }
      },
      trigger.value);
}

}  // namespace

std::expected<std::shared_ptr<const TimeZone>, std::string> locate_time_zone(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const TimeZone>, std::less<>> cache;
  const auto& names = zone_names();
  if (names.find(name) == names.end()) return std::unexpected(std::string(zone_parse_error));
  std::lock_guard lock(mutex);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  std::ifstream in(std::string(zoneinfo_root) + "/" + std::string(name), std::ios::binary);
  if (!in) return std::unexpected(std::string(zone_parse_error));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto zone = read_tzif(bytes);
  if (!zone) return std::unexpected(std::string(zone_parse_error));
  auto shared = std::make_shared<const TimeZone>(std::move(*zone));
  cache.emplace(std::string(name), shared);
  return shared;
}

std::chrono::seconds utc_offset_at(const TimeZone& zone, Instant at) {
  return seconds{zone.offset_at(to_seconds(at))};
}

std::expected<Instant, std::string> resolve_local_datetime(const TimeZone& zone, std::string_view zone_name,
                                                           const LocalDateTime& local) {
  const std::int64_t wall = local_seconds(local);
  for (int minute = 0; minute <= 180; ++minute) {
    const auto found = instants_of(zone, wall + minute * 60);
    if (!found.empty()) return Instant{seconds{found.front()}};
  }
  return std::unexpected(
      fmt::format("Unable to resolve local datetime {} in timezone {}", local_text(local), zone_name));
}

std::optional<Instant> parse_instant(std::string_view text) {
  const auto t = core::parse_rfc3339(text);
  if (!t) return std::nullopt;
  const auto wall = sys_days{t->date} + hours{t->hour} + minutes{t->minute} + seconds{t->second};
  return time_point_cast<Instant::duration>(wall - minutes{t->offset_minutes} + nanoseconds{t->nanos});
}

std::expected<std::shared_ptr<const TimeZone>, std::string> read_trigger_zone(std::string_view raw) {
  auto zone = locate_time_zone(core::trim_white_space(raw));
  if (!zone) return std::unexpected(fmt::format("trigger.timezone: Unknown timezone {}: {}", quoted(raw), zone.error()));
  return zone;
}

std::expected<std::pair<int, int>, std::string> read_trigger_time_of_day(std::string_view raw) {
  const std::string_view text = core::trim_white_space(raw);
  auto fail = [](std::string_view why) {
    return std::unexpected(fmt::format("trigger.timeOfDay: Expected HH:MM time: {}", why));
  };
  std::size_t i = 0;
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

std::expected<Instant, std::string> read_trigger_at(std::string_view raw) {
  auto instant = parse_instant(raw);
  if (!instant) {
    const auto why = raw.size() < 20 ? "premature end of input" : "input contains invalid characters";
    return std::unexpected(fmt::format("trigger.at: Expected an RFC3339 datetime: {}", why));
  }
  return *instant;
}

std::expected<std::optional<Instant>, std::string> next_time_fire_at(const records::TaskScheduleTrigger& trigger,
                                                                     Instant after) {
  const auto* time = std::get_if<records::TaskScheduleTimeTrigger>(&trigger.value);
  if (!time) return std::optional<Instant>{};
  using T = records::TaskScheduleTimeTrigger;
  if (const auto* once = std::get_if<T::Once>(&time->value)) {
    auto at = read_trigger_at(once->at);
    if (!at) return std::unexpected(at.error());
    return std::optional<Instant>{*at};
  }
  if (const auto* every = std::get_if<T::EveryMinutes>(&time->value)) {
    if (every->every_minutes > max_every_minutes)
      return std::unexpected(
          fmt::format("trigger.everyMinutes: Must be at most {} minutes.", max_every_minutes));
    return std::optional<Instant>{after + minutes{every->every_minutes}};
  }
  WallClockTrigger wall;
  if (const auto* daily = std::get_if<T::Daily>(&time->value)) wall = {daily->time_of_day, daily->timezone};
  if (const auto* weekly = std::get_if<T::Weekly>(&time->value)) wall = {weekly->time_of_day, weekly->timezone};
  if (const auto* monthly = std::get_if<T::Monthly>(&time->value)) wall = {monthly->time_of_day, monthly->timezone};
  auto next = next_wall_clock_fire(wall, after, *time);
  if (!next) return std::unexpected(next.error());
  return std::optional<Instant>{*next};
}

}  // namespace tessellar::workflows
